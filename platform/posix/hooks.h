// Test and tool hooks of the POSIX platform subset. Nothing here exists on Windows.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/posix/win32_types.h"

namespace posix_platform {

// Handles currently open in the handle table (events, threads, ...).
size_t OpenHandleCount();

// Global memory blocks not yet freed.
size_t LiveGlobalBlocks();

// Makes timeGetTime() read `value` now and count on from there, e.g. just below the wrap.
void SetTickBase(DWORD value);

// Receives every MessageBoxA/W call (texts as UTF-8) and returns the button pressed.
// The default handler writes the box to standard error and answers IDOK.
using MessageBoxHandler =
    std::function<int(const std::string& text, const std::string& caption, UINT type)>;
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

}  // namespace posix_platform
