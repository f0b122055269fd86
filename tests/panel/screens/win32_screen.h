// The real Win32 controls of an open dialog behind the shared view and user interfaces, and
// screenshots of the dialog as PNG files.
#pragma once

#include <string>

#include "platform/winapi.h"
#include "tests/panel/screens/dialog_view.h"

namespace screens {

class Win32View : public DialogView {
  public:
    explicit Win32View(HWND dialog) : dialog_(dialog) {}
    std::wstring Title() const override;
    bool Exists(int id) const override;
    std::wstring Text(int id) const override;
    bool IsEnabled(int id) const override;
    bool IsVisible(int id) const override;
    bool IsChecked(int id) const override;
    ui::PixelRect ScreenRect(int id) const override;
    std::vector<std::wstring> Items(int id) const override;
    int Selection(int id) const override;
    int SliderPos(int id) const override;
    int SliderMax(int id) const override;
    int TickScreenX(int id, int pos) const override;
    // Centre of the slider's thumb in screen coordinates.
    int ThumbScreenX(int id) const;

  private:
    LRESULT Send(int id, UINT message, WPARAM w, LPARAM l) const;
    HWND dialog_;
};

// Plays the user with the messages the real controls send to their dialog.
class Win32User : public DialogUser {
  public:
    explicit Win32User(HWND dialog) : dialog_(dialog) {}
    void DragSlider(int id, int pos) override;
    void Choose(int id, int index) override;
    void Tick(ui::TimerId timerId) override;

  private:
    HWND dialog_;
};

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // top row first
    // Every pixel of the rectangle (in picture coordinates) has the same colour: nothing was
    // drawn there.
    bool UniformIn(int left, int top, int right, int bottom) const;
};

// The window as it is on the screen, after it has painted everything pending.
Picture Capture(HWND window);

// Where screenshots go: MERVA_SCREENSHOT_DIR, empty when unset (no pictures taken).
std::string ScreenshotDir();

}  // namespace screens
