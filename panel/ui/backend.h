// The seam between the framework and its backends. Dialog code never sees this header:
// backends implement it, the framework calls it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "panel/ui/desktop.h"
#include "panel/ui/dialog.h"
#include "panel/ui/dialog_template.h"

namespace ui {

// One open dialog window and its controls, as a backend provides them.
//
// What the framework guarantees a backend:
// - Every call comes on the thread that runs the dialog's modal loop, between the window's
//   creation and its destruction; the peer is never shared between windows.
// - Control ids are those of the layout the window was created from.
//
// What every backend must do, so that dialogs behave alike on real and headless windows:
// - A control id the window does not have is not an error: setters do nothing, getters answer
//   the empty value (empty text, false, 0, -1 for an index or an item's data, an empty rect).
//   Likewise a slider call on a control that is not a slider, or a list call on one that is not
//   a drop-down list.
// - Setters never report back to the dialog: no command or scroll notification comes from
//   SetText, SetChecked, SetPos or SetCurSel; notifications come only from the user.
// - EndDialog is final: the loop ends with the first result, later calls are ignored, and no
//   timer of the window fires after it. A timer with an id that already runs restarts with
//   the new period.
// - A slider's position stays within its range: SetRange pulls it in, SetPos clamps.
// - SetCurSel with an index outside the list clears the selection and returns false, as the
//   platform's drop-down list does.
// - ShowMessage is modal to this window and returns the button the user chose.
// - Coordinates: ScreenRect is in screen pixels; ClientToScreen takes a point in the control's
//   own client area; ScreenToClient gives a point in the dialog's client area.
class WindowPeer {
  public:
    virtual ~WindowPeer() = default;

    virtual void EndDialog(int result) = 0;
    virtual void SetTitle(const std::wstring& title) = 0;
    virtual std::wstring Title() const = 0;
    virtual bool SetTimer(TimerId id, unsigned periodMs) = 0;
    virtual bool KillTimer(TimerId id) = 0;
    virtual void SetFocus(int controlId) = 0;
    virtual void RemoveSystemMenu() = 0;
    virtual void SetIcon(const Icon& icon, IconSize size) = 0;
    virtual Point ScreenToClient(Point point) const = 0;
    virtual Answer ShowMessage(const std::wstring& text, const std::wstring& caption,
                               Buttons buttons) = 0;

    virtual bool Exists(int id) const = 0;
    virtual void SetText(int id, const std::wstring& text) = 0;
    virtual std::wstring Text(int id) const = 0;
    virtual void Enable(int id, bool enable) = 0;
    virtual bool IsEnabled(int id) const = 0;
    virtual void Show(int id, bool show) = 0;
    virtual bool IsVisible(int id) const = 0;
    virtual PixelRect ScreenRect(int id) const = 0;
    virtual Point ClientToScreen(int id, Point point) const = 0;
    virtual void MoveTo(int id, int x, int y) = 0;

    virtual bool IsChecked(int id) const = 0;
    virtual void SetChecked(int id, bool checked) = 0;

    virtual void SetRange(int id, int min, int max, bool redraw) = 0;
    virtual int RangeMin(int id) const = 0;
    virtual int RangeMax(int id) const = 0;
    virtual void SetPos(int id, int pos, bool redraw) = 0;
    virtual int Pos(int id) const = 0;
    virtual void ClearTicks(int id, bool redraw) = 0;
    virtual void SetTick(int id, int pos) = 0;
    virtual int TickPixel(int id, int pos) const = 0;

    virtual void ResetContent(int id) = 0;
    virtual int AddString(int id, const std::wstring& text) = 0;
    virtual bool SetItemData(int id, int index, ItemData data) = 0;
    virtual ItemData GetItemData(int id, int index) const = 0;
    virtual int Count(int id) const = 0;
    virtual std::wstring ItemText(int id, int index) const = 0;
    virtual int CurSel(int id) const = 0;
    virtual bool SetCurSel(int id, int index) = 0;
    virtual bool IsDroppedDown(int id) const = 0;
};

// A window system: runs dialogs and does the program-level operations.
class Backend {
  public:
    virtual ~Backend() = default;
    // Creates the dialog's window from `layout`, runs it until it ends and returns its result.
    virtual int RunModal(Dialog& dialog, const DialogTemplate& layout) = 0;
    // A message box without owner.
    virtual Answer ShowMessage(const std::wstring& text, const std::wstring& caption,
                               Buttons buttons) = 0;
    virtual void InitCommonControls() = 0;
    virtual void EnumerateTopLevelWindows(
        size_t maxTitleChars, const std::function<bool(const TopLevelWindow&)>& visit) = 0;
    virtual void BringToFront(WindowHandle window) = 0;
    virtual Icon LoadAppIcon(int id) = 0;
    virtual void OpenDocument(const std::wstring& path) = 0;
};

// The backend in use: the one installed last, otherwise the platform's own (real windows on
// Windows, a headless screen elsewhere).
Backend& CurrentBackend();
void SetBackend(Backend* backend);  // nullptr: back to the platform's own
Backend& PlatformBackend();         // defined once per platform

class ScopedBackend {
  public:
    explicit ScopedBackend(Backend& backend);
    ~ScopedBackend();
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;

  private:
    Backend* previous_;
};

// What a backend reports to a dialog while it runs.
class DialogEvents {
  public:
    static void Attach(Dialog& dialog, WindowPeer* peer);
    static void Detach(Dialog& dialog);
    static bool InitDialog(Dialog& dialog);
    static bool PreTranslate(Dialog& dialog, const Message& message);
    static void Command(Dialog& dialog, int controlId, Notify code);
    static void HScroll(Dialog& dialog, int controlId, ScrollCode code);
    static void Timer(Dialog& dialog, TimerId id);
    static std::optional<Color> ControlColor(Dialog& dialog, int controlId);
};

// The caption of every message box: the application title in the current language.
std::wstring MessageCaption();

}  // namespace ui
