// The dialog framework: a modal dialog built from a layout, its controls addressed by id, data
// exchange between controls and members, a table of handlers, timers and message boxes.
// Dialogs are written against this header only; a backend (real windows or the headless one
// that tests drive) gives them life while they run. Everything here belongs to the
// user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "panel/ui/dialog_template.h"
#include "panel/ui/strings.h"

namespace ui {

class Dialog;
class WindowPeer;

using TimerId = std::uintptr_t;
using ItemData = std::intptr_t;

struct Point {
    int x = 0;
    int y = 0;
};

struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Color& o) const { return !(*this == o); }
};
constexpr Color kBlack{0, 0, 0};
constexpr Color kRed{255, 0, 0};

// Notifications that arrive as commands together with the control id.
enum class Notify { Clicked, SelChange, DropDown, CloseUp };

// What a slider reports with a horizontal-scroll message.
enum class ScrollCode {
    LineUp,
    LineDown,
    PageUp,
    PageDown,
    ThumbPosition,
    ThumbTrack,
    Top,
    Bottom,
    EndTrack
};

// Message boxes: OK boxes carry the warning icon, yes/no questions the question icon.
enum class Buttons { Ok, YesNo };
enum class Answer { Ok, Yes, No };
enum class MessageIcon { Warning, Question };
inline MessageIcon IconFor(Buttons buttons) {
    return buttons == Buttons::Ok ? MessageIcon::Warning : MessageIcon::Question;
}
// String of the application title, the caption of every message box.
constexpr unsigned kAppTitleString = 57344;

// A message before dispatch, as the pre-dispatch step sees it.
struct Message {
    enum class Kind { MouseWheel, Other };
    enum class Target { Dialog, Control, Elsewhere };
    Kind kind = Kind::Other;
    Target target = Target::Elsewhere;
    int controlId = kNoId;  // Target::Control: the dialog's control the message is for
};

struct Icon {
    int id = 0;
    void* handle = nullptr;  // the platform's icon; null in the headless backend
    bool valid = false;
};
enum class IconSize { Big, Small };

// A control of an open dialog, addressed by id. A control that is not bound (no open dialog,
// or an id the layout lacks) ignores changes and reads as empty, disabled and hidden.
class Control {
  public:
    Control() = default;
    int Id() const { return id_; }
    bool Exists() const;

    void SetText(const std::wstring& text);
    std::wstring Text() const;
    void Enable(bool enable);
    bool IsEnabled() const;
    void Show(bool show);
    bool IsVisible() const;  // the control's own visibility flag

    // Geometry in pixels: the window rectangle in screen coordinates, a point of the control's
    // client area in screen coordinates, and a move of the top-left corner to a point of the
    // dialog's client area keeping size and stacking order.
    PixelRect ScreenRect() const;
    Point ClientToScreen(Point point) const;
    void MoveTo(int x, int y);

  protected:
    WindowPeer* Peer() const;

  private:
    friend class Dialog;
    friend class DataExchange;
    Dialog* owner_ = nullptr;
    int id_ = kNoId;
};

class CheckBox : public Control {
  public:
    bool IsChecked() const;
    void SetChecked(bool checked);
};

class Slider : public Control {
  public:
    void SetRange(int min, int max, bool redraw = true);
    int RangeMin() const;
    int RangeMax() const;
    void SetPos(int pos, bool redraw = true);
    int Pos() const;
    // Tick marks: the slider always marks its first and last position; ClearTicks removes
    // the others, SetTick adds one.
    void ClearTicks(bool redraw = false);
    void SetTick(int pos);
    // Horizontal position in the slider's client area of the tick mark at `pos`, -1 when
    // there is none.
    int TickPixel(int pos) const;
};

class ComboBox : public Control {
  public:
    void ResetContent();
    int AddString(const std::wstring& text);  // index of the new item, -1 on failure
    bool SetItemData(int index, ItemData data);
    ItemData GetItemData(int index) const;  // -1 for an index out of range
    int Count() const;
    std::wstring ItemText(int index) const;
    int CurSel() const;         // -1: no selection
    bool SetCurSel(int index);  // -1 clears the selection
    bool IsDroppedDown() const;
};

// Moves values between the controls and members. Saving(): from the controls to the members.
class DataExchange {
  public:
    DataExchange(Dialog& dialog, bool saving) : dialog_(dialog), saving_(saving) {}
    bool Saving() const { return saving_; }
    // Binds a control member to the control with that id (the first exchange binds; later
    // ones leave it as it is).
    void Bind(int id, Control& control);
    void Check(int id, int& value);  // check box: ticked 1, not ticked 0
    void Text(int id, std::wstring& value);
    void SliderPos(int id, int& value);
    void Selection(int id, int& value);      // drop-down list: selected index, -1 none
    bool Failed() const { return failed_; }  // a control the layout lacks

  private:
    Dialog& dialog_;
    bool saving_;
    bool failed_ = false;
};

// The messages a dialog handles, in table order: the first matching entry wins. Commands of
// the OK and cancel buttons (ids 1 and 2, clicked) go to OnOK and OnCancel instead.
class HandlerTable {
  public:
    using CommandHandler = std::function<void()>;
    using ScrollHandler = std::function<void(int controlId, ScrollCode code)>;
    using TimerHandler = std::function<void(TimerId id)>;
    // Text colour of a label while it is drawn; std::nullopt leaves the platform's colour.
    using ColorHandler = std::function<std::optional<Color>(int controlId)>;

    void OnCommand(int controlId, Notify code, CommandHandler handler);
    void OnHScroll(ScrollHandler handler);
    void OnTimer(TimerHandler handler);
    void OnControlColor(ColorHandler handler);

    template <class D>
    void OnCommand(int controlId, Notify code, D* self, void (D::*fn)()) {
        OnCommand(controlId, code, [self, fn] { (self->*fn)(); });
    }
    template <class D>
    void OnHScroll(D* self, void (D::*fn)(int, ScrollCode)) {
        OnHScroll([self, fn](int id, ScrollCode code) { (self->*fn)(id, code); });
    }
    template <class D>
    void OnTimer(D* self, void (D::*fn)(TimerId)) {
        OnTimer([self, fn](TimerId id) { (self->*fn)(id); });
    }
    template <class D>
    void OnControlColor(D* self, std::optional<Color> (D::*fn)(int)) {
        OnControlColor([self, fn](int id) { return (self->*fn)(id); });
    }

    bool Command(int controlId, Notify code) const;
    bool HScroll(int controlId, ScrollCode code) const;
    bool Timer(TimerId id) const;
    std::optional<Color> ControlColor(int controlId) const;
    bool Empty() const;

  private:
    struct CommandEntry {
        int id;
        Notify code;
        CommandHandler handler;
    };
    std::vector<CommandEntry> commands_;
    ScrollHandler hscroll_;
    TimerHandler timer_;
    ColorHandler color_;
};

class Dialog {
  public:
    explicit Dialog(int templateId);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    int TemplateId() const { return templateId_; }

    // Runs the dialog modally on the installed backend and returns the result it ended with;
    // -1 when it could not be created (no such layout).
    int DoModal();
    bool IsOpen() const { return peer_ != nullptr; }

    // While the dialog is open:
    void EndDialog(int result);  // the dialog closes when the current handler returns
    bool UpdateData(bool saving = true);
    Control Item(int id);
    bool HasControl(int id) const;
    void SetTitle(const std::wstring& title);
    std::wstring Title() const;
    // Each listed control the layout has takes its string; one that does not load leaves the
    // layout's text.
    void SetControlTexts(const ControlText* texts, size_t count);
    template <size_t N>
    void SetControlTexts(const ControlText (&texts)[N]) {
        SetControlTexts(texts, N);
    }
    // Starts (or restarts) timer `id`; returns the id, 0 when no timer could be started.
    TimerId SetTimer(TimerId id, unsigned periodMs);
    bool KillTimer(TimerId id);
    void SetFocus(int controlId);
    void RemoveSystemMenu();
    void SetIcon(const Icon& icon, IconSize size);
    Point ScreenToClient(Point point) const;
    // A message box owned by this dialog, captioned with the application title.
    Answer ShowMessage(const std::wstring& text, Buttons buttons);

  protected:
    // Overridable steps, called by the framework.
    virtual void DeclareHandlers(HandlerTable& table);
    virtual void DoDataExchange(DataExchange& dx);
    // True drops the message before dispatch; false lets the standard dialog processing
    // (keyboard navigation, default button) and dispatch have it.
    virtual bool PreTranslateMessage(const Message& message);
    // Default: a data exchange towards the controls. True leaves the initial focus to the
    // platform (the first tab stop).
    virtual bool OnInitDialog();
    virtual void OnOK();      // default: a data exchange from the controls, then end with 1
    virtual void OnCancel();  // default: end with 2

    // The pre-dispatch filter for the mouse wheel: true for a wheel message addressed to this
    // dialog or to any of its controls.
    static bool IsMouseWheelForDialog(const Message& message);

  private:
    friend class DialogEvents;
    friend class Control;
    friend class DataExchange;

    int templateId_;
    HandlerTable handlers_;
    bool handlersDeclared_ = false;
    WindowPeer* peer_ = nullptr;
};

// A message box without an owner window, captioned with the application title.
Answer ShowMessage(const std::wstring& text, Buttons buttons);

}  // namespace ui
