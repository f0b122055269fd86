// Program-level window operations: common controls, the desktop's top-level windows, icons
// and documents. They go to the installed backend like everything else of the framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "panel/ui/dialog.h"

namespace ui {

// Registers every standard control class of the platform's common controls.
void InitCommonControls();

struct WindowHandle {
    std::uintptr_t value = 0;
};

struct TopLevelWindow {
    WindowHandle window;
    std::wstring title;  // at most the number of characters asked for
};

// Visits the desktop's top-level windows in stacking order, topmost first, until the visitor
// returns false.
void EnumerateTopLevelWindows(size_t maxTitleChars,
                              const std::function<bool(const TopLevelWindow&)>& visit);

// Shows a window as it is (a minimised one stays minimised), puts it at the top of the
// stacking order and makes it the foreground window.
void BringToFront(WindowHandle window);

// The program's icon resource `id`; not valid when the program has no such icon.
Icon LoadAppIcon(int id);

// Hands a document to the user's program for its type (the shell's "open").
void OpenDocument(const std::wstring& path);

}  // namespace ui
