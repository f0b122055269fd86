// Test and tool hooks of the POSIX platform subset. Nothing here exists on Windows.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/posix/win32_types.h"

namespace posix_platform {

// Handles currently open in the handle table (events, threads, ...).
size_t OpenHandleCount();

// Waits blocked right now on the object of a handle (0 for a handle nobody can wait on).
size_t BlockedWaits(HANDLE handle);

// Global memory blocks not yet freed.
size_t LiveGlobalBlocks();

// Makes timeGetTime() read `value` now and count on from there, e.g. just below the wrap.
void SetTickBase(DWORD value);

// Receives every MessageBoxA/W call (texts as UTF-8) and returns the button pressed.
// The default handler writes the box to standard error and answers IDOK.
using MessageBoxHandler =
    std::function<int(const std::string& text, const std::string& caption, UINT type)>;
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// The registry store: an SQLite file named by MERVA_REGISTRY, by default
// $XDG_DATA_HOME/merva/registry.sqlite (~/.local/share/... without XDG_DATA_HOME).
// Setting a path closes the current store; the next registry call opens the new one.
void SetRegistryPath(const std::string& path);
std::string RegistryPath();

// Makes a key read-only (writes, subkey creation, deletion and write-access opens then fail
// with ERROR_ACCESS_DENIED), or writable again. Returns a registry error code.
LONG SetRegistryKeyReadOnly(HKEY root, const char* subKey, bool readOnly);

// Registry keys currently open.
size_t OpenRegistryKeyCount();

// The folder GetSystemDirectoryA answers: MERVA_SYSTEM_DIR, or this setting, or by default
// the folder of the module that contains the platform code.
void SetSystemDirectory(const std::string& folder);

}  // namespace posix_platform
