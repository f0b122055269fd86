// The headless backend: dialogs live in memory and a test plays the user. The test queues one
// script per modal dialog (PlayUser); when a dialog opens, its script gets a DialogDriver with
// which it clicks, scrolls, selects, ticks timers and reads what the dialog shows. Message
// boxes are recorded and answered from a queue.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "panel/ui/backend.h"

namespace ui::headless {

// Base units of the dialog font in this backend: "MS Shell Dlg" 8 point at 96 dots per inch.
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;
// Where a dialog's client area sits on the screen. Not at the origin, so that screen and
// client coordinates cannot be mixed up unnoticed.
constexpr int kClientOriginX = 120;
constexpr int kClientOriginY = 90;

// One control as the user would see it.
struct ControlState {
    int id = kNoId;
    ControlKind kind = ControlKind::Label;
    Align align = Align::Left;
    unsigned flags = style::kNone;  // the layout's flags
    std::wstring text;
    bool enabled = true;
    bool visible = true;
    PixelRect rect;  // in the dialog's client area
    bool checked = false;
    int rangeMin = 0;
    int rangeMax = 100;
    int pos = 0;
    std::vector<int> ticks;  // tick marks set besides the first and last position
    std::vector<std::wstring> items;
    std::vector<ItemData> itemData;
    int curSel = -1;
    bool droppedDown = false;
};

struct ShownMessage {
    std::wstring text;
    std::wstring caption;
    Buttons buttons = Buttons::Ok;
    MessageIcon icon = MessageIcon::Warning;
    Answer answer = Answer::Ok;
    std::wstring ownerTitle;  // empty: no owner
    bool unanswered = false;  // a question with no queued answer (answered No)
};

// A dialog that has closed, with its controls as they were at the end.
struct DialogRecord {
    int templateId = 0;
    std::wstring title;
    int result = 0;
    bool shownToUser = false;  // it survived its initialisation and the user saw it
    bool abandoned = false;    // the user's script ended while it was still open
    std::vector<ControlState> controls;
    const ControlState* Find(int id) const;
};

class Screen;
class Window;

// The test's hands and eyes on one open dialog. Actions return false when the user could not
// do them: the dialog has ended, or the control is missing, hidden or disabled.
class DialogDriver {
  public:
    bool IsOpen() const;
    int TemplateId() const;
    std::wstring Title() const;

    // ---- user actions ----
    bool Click(int id);  // buttons and check boxes
    bool PressEnter();   // the focused push button, otherwise the default button
    bool PressEscape();  // the cancel command
    // Dragging the thumb to `pos`: track, position, end-of-track notifications.
    bool DragSlider(int id, int pos);
    // Arrow keys on the slider: one line notification per step, then end of track.
    bool StepSlider(int id, int steps);
    bool DropDown(int id);
    bool CloseUp(int id);
    bool Select(int id, int index);  // selection change, with the list open or closed
    bool Choose(int id, int index);  // drop down, select, close up
    // A wheel turn over a control (kNoId: over the dialog itself). The message goes through
    // the pre-dispatch step first; returns whether it got past it.
    bool Wheel(int id, int delta);
    bool SetFocusTo(int id);        // tabbing or clicking into a control
    bool FireTimer(TimerId id);     // one tick of a running timer, now
    void AdvanceTime(unsigned ms);  // every timer of every open dialog ticks when due

    // ---- what the dialog shows ----
    bool Exists(int id) const;
    const ControlState* State(int id) const;  // nullptr when missing
    std::wstring Text(int id) const;
    bool IsEnabled(int id) const;
    bool IsVisible(int id) const;
    PixelRect ClientRect(int id) const;
    PixelRect ScreenRect(int id) const;
    bool IsChecked(int id) const;
    int SliderPos(int id) const;
    std::vector<std::wstring> Items(int id) const;
    int Selection(int id) const;
    std::wstring SelectedText(int id) const;
    // The colour the label is drawn in now (asks the dialog's colouring handler).
    Color TextColor(int id) const;
    int FocusedId() const;  // kNoId: none
    bool HasSystemMenu() const;
    int IconId(IconSize size) const;  // 0: none set
    bool TimerRunning(TimerId id) const;
    unsigned TimerPeriod(TimerId id) const;  // 0 when it does not run
    size_t RunningTimerCount() const;

  private:
    friend class Screen;
    friend class Window;
    explicit DialogDriver(Window& window) : window_(window) {}
    Window& window_;
};

class Screen : public Backend {
  public:
    using UserScript = std::function<void(DialogDriver&)>;

    Screen();
    ~Screen() override;

    // The user's part in the next modal dialog that survives its initialisation. A dialog
    // opened with no script queued is closed at once with result -1 and marked abandoned.
    void PlayUser(UserScript script);
    // Answers for questions, used in order. Boxes with a single OK button need none.
    void AnswerNext(Answer answer);
    // Called while each message box is shown (the owner dialog's timers still run).
    void SetMessageHook(std::function<void(const ShownMessage&)> hook);

    const std::vector<ShownMessage>& Messages() const { return messages_; }
    const std::vector<DialogRecord>& Dialogs() const { return dialogs_; }
    size_t PendingScripts() const { return scripts_.size(); }
    size_t PendingAnswers() const { return answers_.size(); }

    // The desktop: windows of other programs, stacking order, hand-over of focus.
    WindowHandle AddForeignWindow(const std::wstring& title);
    std::vector<std::wstring> WindowTitlesTopFirst() const;
    const std::vector<std::wstring>& BroughtToFront() const { return broughtToFront_; }
    int CommonControlsInitialised() const { return commonControlsInits_; }
    const std::vector<std::wstring>& OpenedDocuments() const { return openedDocuments_; }
    // Something to do besides recording a document (for instance launching a viewer).
    void SetDocumentOpener(std::function<void(const std::wstring&)> opener);

    // Time of this screen's timers, in milliseconds since it was made.
    unsigned long long Now() const { return now_; }
    void AdvanceTime(unsigned ms);
    // The driver of the topmost open dialog; nullptr when none is open.
    DialogDriver* Top();

    // Backend.
    int RunModal(Dialog& dialog, const DialogTemplate& layout) override;
    Answer ShowMessage(const std::wstring& text, const std::wstring& caption,
                       Buttons buttons) override;
    void InitCommonControls() override;
    void EnumerateTopLevelWindows(size_t maxTitleChars,
                                  const std::function<bool(const TopLevelWindow&)>& visit) override;
    void BringToFront(WindowHandle window) override;
    Icon LoadAppIcon(int id) override;
    void OpenDocument(const std::wstring& path) override;

  private:
    friend class Window;
    struct Desktop {
        std::uintptr_t handle;
        Window* window;             // one of our dialogs, or
        std::wstring foreignTitle;  // another program's window
    };
    Answer Show(const std::wstring& ownerTitle, const std::wstring& text,
                const std::wstring& caption, Buttons buttons);
    std::wstring TitleOf(const Desktop& entry) const;

    std::deque<UserScript> scripts_;
    std::deque<Answer> answers_;
    std::function<void(const ShownMessage&)> messageHook_;
    std::vector<ShownMessage> messages_;
    std::vector<DialogRecord> dialogs_;
    std::vector<Desktop> desktop_;  // topmost first
    std::uintptr_t nextHandle_ = 0x100;
    std::vector<std::wstring> broughtToFront_;
    std::vector<std::wstring> openedDocuments_;
    std::function<void(const std::wstring&)> documentOpener_;
    int commonControlsInits_ = 0;
    unsigned long long now_ = 0;
    std::vector<Window*> open_;  // innermost last
};

// The horizontal pixel of position `pos` on a slider `width` pixels wide, as this backend
// draws it.
int SliderPixel(int width, int min, int max, int pos);

}  // namespace ui::headless
