// The Win32 backend: real dialog windows built from the in-memory layouts, with the common
// controls (trackbar, combo box) of comctl32.
#pragma once

#include "panel/ui/backend.h"

namespace ui::win32 {

class Win32Backend : public Backend {
  public:
    int RunModal(Dialog& dialog, const DialogTemplate& layout) override;
    Answer ShowMessage(const std::wstring& text, const std::wstring& caption,
                       Buttons buttons) override;
    void InitCommonControls() override;
    void EnumerateTopLevelWindows(size_t maxTitleChars,
                                  const std::function<bool(const TopLevelWindow&)>& visit) override;
    void BringToFront(WindowHandle window) override;
    Icon LoadAppIcon(int id) override;
    void OpenDocument(const std::wstring& path) override;
};

}  // namespace ui::win32
