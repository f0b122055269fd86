/*
 * Runs dialogs entirely in memory so that a scripted user can drive them. Screen::RunModal builds
 * a Window from a layout, attaches it to the dialog as its peer, initialises the dialog, hands the
 * window's DialogDriver to the next queued script and finally stores a DialogRecord of the
 * outcome. The driver's input methods change the window's control state first and then notify the
 * dialog through DialogEvents, while the dialog's own calls come back through the WindowPeer
 * overrides and send no notifications. Screen also keeps the stacking order, the queued answers
 * and a simulated clock that moves when AdvanceTime is called.
 */
#include "panel/ui/headless/headless.h"

#include <algorithm>
#include <map>

#include "panel/ui/resources.h"

namespace ui::headless {

namespace {

// The trackbar keeps half a thumb plus a small border free at each end of its channel.
constexpr int kSliderMargin = 13;
// The platform's shortest timer period; shorter requests are raised to it.
constexpr unsigned kMinimumTimerPeriod = 10;

}  // namespace

// Maps a slider position linearly onto the channel between the two margins, dropping the fraction.
// With width 126 the span is 126 - 26 = 100, so position 3 of the range 0..10 lands at 13 + 3 *
// 100 / 10 = 43.
int SliderPixel(int width, int min, int max, int pos) {
    const int span = width - 2 * kSliderMargin;
    // An empty or inverted range would divide by zero or run backwards, and a narrow slider has no
    // channel left; both give the left margin.
    if (max <= min || span <= 0)
        return kSliderMargin;
    // The product is formed in 64 bits because a wide range times the span can exceed an int
    // before the division brings it down.
    return kSliderMargin + static_cast<int>(static_cast<long long>(pos - min) * span / (max - min));
}

const ControlState* DialogRecord::Find(int id) const {
    // Fixed captions and frames are stored with kNoId too, so without this test a search for kNoId
    // would return whichever of them comes first.
    if (id == kNoId)
        return nullptr;
    for (const ControlState& c : controls) {
        if (c.id == id)
            return &c;
    }
    return nullptr;
}

// One open dialog: the in-memory window and the controls built from its layout.
class Window : public WindowPeer {
  public:
    // Copies the layout into mutable control state, so changes made while the dialog runs leave
    // the template as it was. The list of controls is filled here and not resized afterwards,
    // which is why the driver may hold a ControlState pointer across calls into the dialog's
    // handlers.
    Window(Screen& screen, Dialog& dialog, const DialogTemplate& layout, std::uintptr_t handle)
        : screen_(screen), dialog_(dialog), driver_(*this), handle_(handle) {
        templateId_ = layout.id;
        title_ = layout.caption;
        systemMenu_ = layout.systemMenu;
        for (const ControlTemplate& t : layout.controls) {
            ControlState c;
            c.id = t.id;
            c.kind = t.kind;
            c.align = t.align;
            c.flags = t.flags;
            c.text = t.text;
            c.enabled = (t.flags & style::kDisabled) == 0;
            c.visible = (t.flags & style::kHidden) == 0;
            // Control rectangles are kept in pixels relative to the dialog's client area;
            // ScreenRect and ClientToScreen add the client origin on the way out.
            c.rect = DluToPixels(t.rect, kBaseUnitX, kBaseUnitY);
            c.items = t.items;
            // itemData runs parallel to items, one entry per item, and the index checks elsewhere
            // test the size of items alone. Code that adds or removes items must change both.
            c.itemData.assign(t.items.size(), 0);
            controls_.push_back(c);
        }
    }

    // ---- state used by the screen and the driver ----
    Dialog& dialog() { return dialog_; }
    Screen& screen() { return screen_; }
    DialogDriver& driver() { return driver_; }
    std::uintptr_t handle() const { return handle_; }
    int templateId() const { return templateId_; }
    bool ended() const { return ended_; }
    int result() const { return result_; }
    const std::vector<ControlState>& controls() const { return controls_; }
    bool systemMenu() const { return systemMenu_; }
    int iconId(IconSize size) const { return size == IconSize::Big ? bigIcon_ : smallIcon_; }
    int focused() const { return focused_; }

    ControlState* Find(int id) {
        if (id == kNoId)
            return nullptr;
        for (ControlState& c : controls_) {
            if (c.id == id)
                return &c;
        }
        return nullptr;
    }
    // Shares the search with the overload above; casting const away is harmless because that
    // search modifies nothing.
    const ControlState* Find(int id) const { return const_cast<Window*>(this)->Find(id); }

    // A control the user can reach with the mouse or the keyboard.
    ControlState* Usable(int id) {
        // Once the dialog has ended no control takes input, even though the window and its state
        // still exist until RunModal returns.
        if (ended_)
            return nullptr;
        ControlState* c = Find(id);
        if (c == nullptr || !c->visible || !c->enabled)
            return nullptr;
        return c;
    }

    // Takes the first control in tab order that is a visible, enabled tab stop. If there is none,
    // the focus stays where it was.
    void FocusFirstTabStop() {
        for (const ControlState& c : controls_) {
            if ((c.flags & style::kTabStop) != 0 && c.visible && c.enabled) {
                focused_ = c.id;
                return;
            }
        }
    }

    // Every message of the user passes the dialog's pre-dispatch step first.
    bool PassesPreDispatch(Message::Kind kind, int targetId) {
        Message m;
        m.kind = kind;
        if (targetId == kNoId) {
            m.target = Message::Target::Dialog;
        } else {
            m.target = Message::Target::Control;
            m.controlId = targetId;
        }
        return !DialogEvents::PreTranslate(dialog_, m);
    }

    // Command and Scroll notify the dialog directly. The driver calls PassesPreDispatch itself
    // beforehand where the simulated input has to go through the filter.
    void Command(int id, Notify code) { DialogEvents::Command(dialog_, id, code); }
    void Scroll(int id, ScrollCode code) { DialogEvents::HScroll(dialog_, id, code); }

    struct TimerState {
        unsigned period;
        // An absolute time on the screen's clock, not a remaining delay.
        unsigned long long due;
    };
    std::map<TimerId, TimerState>& timers() { return timers_; }

    // ---- WindowPeer ----
    void EndDialog(int result) override {
        // The first result stands: a handler that ends the dialog with 1 and then calls
        // EndDialog(2) still yields 1.
        if (ended_)
            return;
        ended_ = true;
        result_ = result;
        // A dialog that has ended must not receive further timer calls, and SetTimer refuses to
        // start new ones from here on.
        timers_.clear();
    }
    void SetTitle(const std::wstring& title) override { title_ = title; }
    std::wstring Title() const override { return title_; }
    bool SetTimer(TimerId id, unsigned periodMs) override {
        if (ended_)
            return false;
        const unsigned period = std::max(periodMs, kMinimumTimerPeriod);
        // Setting a running timer again replaces its period and restarts the wait from now. At
        // time 100 a request for 3 ms is stored with period 10 and falls due at 110.
        timers_[id] = TimerState{period, screen_.now_ + period};
        return true;
    }
    bool KillTimer(TimerId id) override { return timers_.erase(id) > 0; }
    void SetFocus(int controlId) override {
        const ControlState* c = Find(controlId);
        // A request for a missing, hidden or disabled control leaves the focus where it is.
        if (c != nullptr && c->visible && c->enabled)
            focused_ = controlId;
    }
    void RemoveSystemMenu() override { systemMenu_ = false; }
    void SetIcon(const Icon& icon, IconSize size) override {
        (size == IconSize::Big ? bigIcon_ : smallIcon_) = icon.id;
    }
    Point ScreenToClient(Point p) const override {
        return Point{p.x - kClientOriginX, p.y - kClientOriginY};
    }
    Answer ShowMessage(const std::wstring& text, const std::wstring& caption,
                       Buttons buttons) override {
        // The box is recorded with the dialog's title as it is at this moment, including any
        // change made by SetTitle.
        return screen_.Show(title_, text, caption, buttons);
    }

    bool Exists(int id) const override { return Find(id) != nullptr; }
    void SetText(int id, const std::wstring& text) override {
        if (ControlState* c = Find(id))
            c->text = text;
    }
    std::wstring Text(int id) const override {
        const ControlState* c = Find(id);
        return c != nullptr ? c->text : std::wstring();
    }
    void Enable(int id, bool enable) override {
        if (ControlState* c = Find(id))
            c->enabled = enable;
    }
    bool IsEnabled(int id) const override {
        const ControlState* c = Find(id);
        return c != nullptr && c->enabled;
    }
    void Show(int id, bool show) override {
        if (ControlState* c = Find(id))
            c->visible = show;
    }
    bool IsVisible(int id) const override {
        const ControlState* c = Find(id);
        return c != nullptr && c->visible;
    }
    PixelRect ScreenRect(int id) const override {
        const ControlState* c = Find(id);
        if (c == nullptr)
            return PixelRect{};
        PixelRect r = c->rect;
        r.left += kClientOriginX;
        r.right += kClientOriginX;
        r.top += kClientOriginY;
        r.bottom += kClientOriginY;
        return r;
    }
    Point ClientToScreen(int id, Point p) const override {
        const ControlState* c = Find(id);
        if (c == nullptr)
            return p;
        // The point is relative to the control, so both the control's corner and the client origin
        // are added. For a control at left 20, x = 5 becomes 25 plus kClientOriginX.
        return Point{p.x + c->rect.left + kClientOriginX, p.y + c->rect.top + kClientOriginY};
    }
    void MoveTo(int id, int x, int y) override {
        ControlState* c = Find(id);
        if (c == nullptr)
            return;
        // Width and height are read before the rectangle is overwritten, since they are derived
        // from its edges.
        const int w = c->rect.Width();
        const int h = c->rect.Height();
        c->rect = PixelRect{x, y, x + w, y + h};
    }

    bool IsChecked(int id) const override {
        const ControlState* c = Find(id);
        return c != nullptr && c->checked;
    }
    void SetChecked(int id, bool checked) override {
        ControlState* c = Find(id);
        // The kind is checked so that a tick cannot be put on a control that is not a check box.
        if (c != nullptr && c->kind == ControlKind::CheckBox)
            c->checked = checked;
    }

    // Filters by kind as well as id, so the slider calls below treat an id that belongs to another
    // kind of control like an unknown one. ListState does the same for drop-down lists.
    ControlState* SliderState(int id) {
        ControlState* c = Find(id);
        return c != nullptr && c->kind == ControlKind::Slider ? c : nullptr;
    }
    const ControlState* SliderState(int id) const {
        return const_cast<Window*>(this)->SliderState(id);
    }
    void SetRange(int id, int min, int max, bool) override {
        if (ControlState* s = SliderState(id)) {
            s->rangeMin = min;
            s->rangeMax = max;
            // A position outside the new range is pulled to its nearer end: 8 in 0..10 becomes 5
            // when the range shrinks to 0..5. std::clamp needs its upper bound not to be below the
            // lower, so an inverted range is treated as the single position min.
            s->pos = std::clamp(s->pos, min, std::max(min, max));
        }
    }
    int RangeMin(int id) const override {
        const ControlState* s = SliderState(id);
        return s != nullptr ? s->rangeMin : 0;
    }
    int RangeMax(int id) const override {
        const ControlState* s = SliderState(id);
        return s != nullptr ? s->rangeMax : 0;
    }
    void SetPos(int id, int pos, bool) override {
        if (ControlState* s = SliderState(id)) {
            s->pos = std::clamp(pos, s->rangeMin, std::max(s->rangeMin, s->rangeMax));
        }
    }
    int Pos(int id) const override {
        const ControlState* s = SliderState(id);
        return s != nullptr ? s->pos : 0;
    }
    void ClearTicks(int id, bool) override {
        if (ControlState* s = SliderState(id))
            s->ticks.clear();
    }
    void SetTick(int id, int pos) override {
        ControlState* s = SliderState(id);
        // Ticks outside the current range are ignored, so the range has to be set before the
        // ticks.
        if (s == nullptr || pos < s->rangeMin || pos > s->rangeMax)
            return;
        if (std::find(s->ticks.begin(), s->ticks.end(), pos) == s->ticks.end()) {
            s->ticks.push_back(pos);
        }
    }
    int TickPixel(int id, int pos) const override {
        const ControlState* s = SliderState(id);
        if (s == nullptr)
            return -1;
        // Both ends of the range count as marked without being stored, which is why ClearTicks can
        // empty the list and the end ticks still have a pixel position.
        const bool marked = pos == s->rangeMin || pos == s->rangeMax ||
                            std::find(s->ticks.begin(), s->ticks.end(), pos) != s->ticks.end();
        if (!marked)
            return -1;
        return SliderPixel(s->rect.Width(), s->rangeMin, s->rangeMax, pos);
    }

    ControlState* ListState(int id) {
        ControlState* c = Find(id);
        return c != nullptr && c->kind == ControlKind::DropDownList ? c : nullptr;
    }
    const ControlState* ListState(int id) const { return const_cast<Window*>(this)->ListState(id); }
    void ResetContent(int id) override {
        if (ControlState* l = ListState(id)) {
            l->items.clear();
            l->itemData.clear();
            // The old index would refer to an item that no longer exists.
            l->curSel = -1;
        }
    }
    int AddString(int id, const std::wstring& text) override {
        ControlState* l = ListState(id);
        if (l == nullptr)
            return -1;
        l->items.push_back(text);
        // Keeps itemData in step with items; an item carries 0 until SetItemData gives it a value.
        l->itemData.push_back(0);
        return static_cast<int>(l->items.size()) - 1;
    }
    bool SetItemData(int id, int index, ItemData data) override {
        ControlState* l = ListState(id);
        if (l == nullptr || index < 0 || index >= static_cast<int>(l->items.size()))
            return false;
        l->itemData[static_cast<size_t>(index)] = data;
        return true;
    }
    ItemData GetItemData(int id, int index) const override {
        const ControlState* l = ListState(id);
        // The -1 returned here can also be a value stored by SetItemData, so a caller that needs
        // to tell them apart has to check the index against Count.
        if (l == nullptr || index < 0 || index >= static_cast<int>(l->items.size()))
            return -1;
        return l->itemData[static_cast<size_t>(index)];
    }
    int Count(int id) const override {
        const ControlState* l = ListState(id);
        return l != nullptr ? static_cast<int>(l->items.size()) : 0;
    }
    std::wstring ItemText(int id, int index) const override {
        const ControlState* l = ListState(id);
        if (l == nullptr || index < 0 || index >= static_cast<int>(l->items.size()))
            return {};
        return l->items[static_cast<size_t>(index)];
    }
    int CurSel(int id) const override {
        const ControlState* l = ListState(id);
        return l != nullptr ? l->curSel : -1;
    }
    bool SetCurSel(int id, int index) override {
        ControlState* l = ListState(id);
        if (l == nullptr)
            return false;
        if (index < -1 || index >= static_cast<int>(l->items.size())) {
            // Like the platform: an index out of range clears the selection and fails.
            l->curSel = -1;
            return false;
        }
        l->curSel = index;
        // Clearing the selection with -1 takes effect but also returns false, so false alone does
        // not mean that the index was out of range.
        return index != -1;
    }
    bool IsDroppedDown(int id) const override {
        const ControlState* l = ListState(id);
        return l != nullptr && l->droppedDown;
    }

  private:
    Screen& screen_;
    Dialog& dialog_;
    DialogDriver driver_;
    std::uintptr_t handle_;
    int templateId_ = 0;
    std::wstring title_;
    bool systemMenu_ = false;
    std::vector<ControlState> controls_;
    bool ended_ = false;
    int result_ = 0;
    int focused_ = kNoId;
    int bigIcon_ = 0;
    int smallIcon_ = 0;
    std::map<TimerId, TimerState> timers_;
};

// ---- DialogDriver ----

bool DialogDriver::IsOpen() const {
    return !window_.ended();
}
int DialogDriver::TemplateId() const {
    return window_.templateId();
}
std::wstring DialogDriver::Title() const {
    return window_.Title();
}

// False means the user could not have clicked here: the dialog has ended, the control is missing,
// hidden or disabled, or it is not a button or check box. A click that the pre-dispatch step
// swallows still returns true, though nothing changes and no command is sent.
bool DialogDriver::Click(int id) {
    ControlState* c = window_.Usable(id);
    if (c == nullptr)
        return false;
    const bool button = c->kind == ControlKind::PushButton ||
                        c->kind == ControlKind::DefaultButton || c->kind == ControlKind::CheckBox;
    if (!button)
        return false;
    if (!window_.PassesPreDispatch(Message::Kind::Other, id))
        return true;
    window_.SetFocus(id);
    // An automatic check box changes its state before the dialog hears of the click.
    if (c->kind == ControlKind::CheckBox)
        c->checked = !c->checked;
    window_.Command(id, Notify::Clicked);
    return true;
}

// Enter goes to the focused push button if there is one, otherwise to the first default button of
// the layout, and to the OK command when the layout has no default button.
bool DialogDriver::PressEnter() {
    if (window_.ended())
        return false;
    // With no focused control the id is kNoId, and the message is addressed to the dialog itself.
    if (!window_.PassesPreDispatch(Message::Kind::Other, window_.focused()))
        return true;
    const ControlState* focused = window_.Find(window_.focused());
    if (focused != nullptr &&
        (focused->kind == ControlKind::PushButton || focused->kind == ControlKind::DefaultButton)) {
        window_.Command(focused->id, Notify::Clicked);
        return true;
    }
    for (const ControlState& c : window_.controls()) {
        if (c.kind == ControlKind::DefaultButton) {
            // A disabled default button swallows the key; it does not fall through to the OK
            // command below.
            if (!c.enabled)
                return false;
            window_.Command(c.id, Notify::Clicked);
            return true;
        }
    }
    window_.Command(kIdOk, Notify::Clicked);
    return true;
}

bool DialogDriver::PressEscape() {
    if (window_.ended())
        return false;
    if (!window_.PassesPreDispatch(Message::Kind::Other, window_.focused()))
        return true;
    // The cancel command is sent whether or not the layout contains a control with that id.
    window_.Command(kIdCancel, Notify::Clicked);
    return true;
}

bool DialogDriver::DragSlider(int id, int pos) {
    ControlState* s = window_.Usable(id);
    if (s == nullptr || s->kind != ControlKind::Slider)
        return false;
    if (!window_.PassesPreDispatch(Message::Kind::Other, id))
        return true;
    window_.SetFocus(id);
    // The position is stored before the scroll messages go out, so a handler that reads the slider
    // sees the new value. The drag is reported as one tracking message, the final position and the
    // end of tracking.
    s->pos = std::clamp(pos, s->rangeMin, std::max(s->rangeMin, s->rangeMax));
    window_.Scroll(id, ScrollCode::ThumbTrack);
    window_.Scroll(id, ScrollCode::ThumbPosition);
    window_.Scroll(id, ScrollCode::EndTrack);
    return true;
}

// Moves the slider one position at a time, as repeated arrow keys would: steps = -3 gives three
// LineUp messages, each one position lower, then one EndTrack. With steps = 0 only the EndTrack is
// sent.
bool DialogDriver::StepSlider(int id, int steps) {
    ControlState* s = window_.Usable(id);
    if (s == nullptr || s->kind != ControlKind::Slider)
        return false;
    window_.SetFocus(id);
    const int direction = steps < 0 ? -1 : 1;
    for (int i = 0; i != steps; i += direction) {
        // The handler of an earlier step may have ended the dialog, so this is tested again before
        // each one.
        if (window_.ended())
            return true;
        // A swallowed step is used up without moving the slider or sending a message.
        if (!window_.PassesPreDispatch(Message::Kind::Other, id))
            continue;
        // At the end of the range the position stays put but the line message is still sent,
        // unlike in Wheel, which is silent when nothing moves.
        s->pos = std::clamp(s->pos + direction, s->rangeMin, std::max(s->rangeMin, s->rangeMax));
        window_.Scroll(id, direction < 0 ? ScrollCode::LineUp : ScrollCode::LineDown);
    }
    if (!window_.ended())
        window_.Scroll(id, ScrollCode::EndTrack);
    return true;
}

bool DialogDriver::DropDown(int id) {
    ControlState* l = window_.Usable(id);
    if (l == nullptr || l->kind != ControlKind::DropDownList || l->droppedDown)
        return false;
    if (!window_.PassesPreDispatch(Message::Kind::Other, id))
        return true;
    window_.SetFocus(id);
    l->droppedDown = true;
    window_.Command(id, Notify::DropDown);
    return true;
}

// Looks the list up with Find rather than Usable, so a list that was disabled or hidden while open
// can still be closed.
bool DialogDriver::CloseUp(int id) {
    if (window_.ended())
        return false;
    ControlState* l = window_.Find(id);
    if (l == nullptr || !l->droppedDown)
        return false;
    l->droppedDown = false;
    window_.Command(id, Notify::CloseUp);
    return true;
}

bool DialogDriver::Select(int id, int index) {
    if (window_.ended())
        return false;
    ControlState* l = window_.Find(id);
    // An open list stays usable even if the dialog disables it meanwhile.
    if (l == nullptr || l->kind != ControlKind::DropDownList)
        return false;
    // A closed list has to be usable before an item can be picked from it.
    if (!l->droppedDown && window_.Usable(id) == nullptr)
        return false;
    if (index < 0 || index >= static_cast<int>(l->items.size()))
        return false;
    if (!window_.PassesPreDispatch(Message::Kind::Other, id))
        return true;
    // The command is sent even when the chosen item was already selected; Wheel, by contrast,
    // reports only real changes.
    l->curSel = index;
    window_.Command(id, Notify::SelChange);
    return true;
}

// Plays the whole gesture of opening, picking and closing, so the dialog hears DropDown, SelChange
// and CloseUp in that order when nothing is filtered. The list is closed even if the index was
// invalid, and the result is that of Select.
bool DialogDriver::Choose(int id, int index) {
    if (!DropDown(id))
        return false;
    const bool selected = Select(id, index);
    CloseUp(id);
    return selected;
}

// Here false also covers a wheel turn that the pre-dispatch step dropped, whereas the other input
// methods return true in that case. True means the turn got past the filter, not that a control
// moved.
bool DialogDriver::Wheel(int id, int delta) {
    if (window_.ended())
        return false;
    if (id != kNoId && window_.Find(id) == nullptr)
        return false;
    if (!window_.PassesPreDispatch(Message::Kind::MouseWheel, id))
        return false;
    // What the controls do with a wheel turn that reaches them: the slider moves one line,
    // a closed list moves its selection by one item.
    ControlState* c = window_.Usable(id);
    if (c == nullptr || delta == 0)
        return true;
    // Turning the wheel up (positive delta) moves towards lower values: a slider at 5 goes to 4,
    // and a list with item 2 selected goes to item 1. The size of delta has no influence.
    const int step = delta > 0 ? -1 : 1;
    if (c->kind == ControlKind::Slider) {
        const int pos = std::clamp(c->pos + step, c->rangeMin, std::max(c->rangeMin, c->rangeMax));
        if (pos != c->pos) {
            c->pos = pos;
            window_.Scroll(id, step < 0 ? ScrollCode::LineUp : ScrollCode::LineDown);
            window_.Scroll(id, ScrollCode::EndTrack);
        }
    } else if (c->kind == ControlKind::DropDownList && !c->droppedDown && !c->items.empty()) {
        const int last = static_cast<int>(c->items.size()) - 1;
        // With nothing selected, a turn in either direction selects the first item; otherwise the
        // selection stops at the first or last item without wrapping round.
        const int sel = c->curSel < 0 ? 0 : std::clamp(c->curSel + step, 0, last);
        if (sel != c->curSel) {
            c->curSel = sel;
            window_.Command(id, Notify::SelChange);
        }
    }
    return true;
}

bool DialogDriver::SetFocusTo(int id) {
    if (window_.Usable(id) == nullptr)
        return false;
    window_.SetFocus(id);
    return true;
}

// Calls the timer handler at once for a running timer. The clock and the timer's next due time are
// untouched, so AdvanceTime will still fire it on schedule.
bool DialogDriver::FireTimer(TimerId id) {
    if (window_.ended() || window_.timers().count(id) == 0)
        return false;
    DialogEvents::Timer(window_.dialog(), id);
    return true;
}

void DialogDriver::AdvanceTime(unsigned ms) {
    window_.screen().AdvanceTime(ms);
}

bool DialogDriver::Exists(int id) const {
    return window_.Find(id) != nullptr;
}
const ControlState* DialogDriver::State(int id) const {
    return window_.Find(id);
}
std::wstring DialogDriver::Text(int id) const {
    return window_.Text(id);
}
bool DialogDriver::IsEnabled(int id) const {
    return window_.IsEnabled(id);
}
bool DialogDriver::IsVisible(int id) const {
    return window_.IsVisible(id);
}

PixelRect DialogDriver::ClientRect(int id) const {
    const ControlState* c = window_.Find(id);
    return c != nullptr ? c->rect : PixelRect{};
}

PixelRect DialogDriver::ScreenRect(int id) const {
    return window_.ScreenRect(id);
}
bool DialogDriver::IsChecked(int id) const {
    return window_.IsChecked(id);
}
int DialogDriver::SliderPos(int id) const {
    return window_.Pos(id);
}

std::vector<std::wstring> DialogDriver::Items(int id) const {
    const ControlState* c = window_.Find(id);
    return c != nullptr ? c->items : std::vector<std::wstring>{};
}

int DialogDriver::Selection(int id) const {
    return window_.CurSel(id);
}

std::wstring DialogDriver::SelectedText(int id) const {
    // Without a selection the index is -1, for which ItemText returns an empty string.
    return window_.ItemText(id, window_.CurSel(id));
}

Color DialogDriver::TextColor(int id) const {
    if (window_.Find(id) == nullptr)
        return kBlack;
    // Asks the dialog's colour handler on each call, so the answer follows the dialog's current
    // state; black stands in for the platform's own colour.
    return DialogEvents::ControlColor(window_.dialog(), id).value_or(kBlack);
}

int DialogDriver::FocusedId() const {
    return window_.focused();
}
bool DialogDriver::HasSystemMenu() const {
    return window_.systemMenu();
}
int DialogDriver::IconId(IconSize size) const {
    return window_.iconId(size);
}

bool DialogDriver::TimerRunning(TimerId id) const {
    return window_.timers().count(id) != 0;
}

unsigned DialogDriver::TimerPeriod(TimerId id) const {
    auto it = window_.timers().find(id);
    // Reports the period actually in use, after raising to the minimum, and 0 for a timer that is
    // not running.
    return it != window_.timers().end() ? it->second.period : 0;
}

size_t DialogDriver::RunningTimerCount() const {
    return window_.timers().size();
}

// ---- Screen ----

Screen::Screen() = default;
Screen::~Screen() = default;

void Screen::PlayUser(UserScript script) {
    // Scripts are used in the order they were queued, one for each dialog that is still open after
    // its initialisation. A dialog opened from within a script takes the next one in the queue.
    scripts_.push_back(std::move(script));
}
void Screen::AnswerNext(Answer answer) {
    answers_.push_back(answer);
}

void Screen::SetMessageHook(std::function<void(const ShownMessage&)> hook) {
    messageHook_ = std::move(hook);
}

void Screen::SetDocumentOpener(std::function<void(const std::wstring&)> opener) {
    documentOpener_ = std::move(opener);
}

WindowHandle Screen::AddForeignWindow(const std::wstring& title) {
    const std::uintptr_t handle = nextHandle_++;
    // The front of the list is the top of the stacking order. A null window marks the entry as
    // foreign, which makes TitleOf use the fixed title instead of asking a dialog.
    desktop_.insert(desktop_.begin(), Desktop{handle, nullptr, title});
    return WindowHandle{handle};
}

std::wstring Screen::TitleOf(const Desktop& entry) const {
    return entry.window != nullptr ? entry.window->Title() : entry.foreignTitle;
}

std::vector<std::wstring> Screen::WindowTitlesTopFirst() const {
    std::vector<std::wstring> titles;
    for (const Desktop& entry : desktop_)
        titles.push_back(TitleOf(entry));
    return titles;
}

DialogDriver* Screen::Top() {
    // Nested dialogs are appended as they open, so the search runs backwards to find the innermost
    // one that has not ended.
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (!(*it)->ended())
            return &(*it)->driver();
    }
    return nullptr;
}

// Fires the timers one by one in order of due time. From 0 with a 10 ms timer, advancing by 25
// calls the handler at 10 and 20, leaves the clock at 25 and the next call due at 30.
void Screen::AdvanceTime(unsigned ms) {
    const unsigned long long end = now_ + ms;
    for (;;) {
        // The earliest due timer of any open dialog; handlers may start and stop timers.
        Window* window = nullptr;
        TimerId id = 0;
        // One past the end together with the strict comparison below lets a timer due exactly at
        // the end still fire. On a tie the dialog opened earlier goes first, then the lower timer
        // id.
        unsigned long long due = end + 1;
        for (Window* w : open_) {
            if (w->ended())
                continue;
            for (const auto& [timerId, timer] : w->timers()) {
                if (timer.due < due) {
                    due = timer.due;
                    window = w;
                    id = timerId;
                }
            }
        }
        if (window == nullptr)
            break;
        // The clock stands at the due time while the handler runs, so a timer it starts is
        // measured from that moment and may itself fire within this same advance.
        now_ = due;
        auto& timer = window->timers()[id];
        // The next due time is set before the handler runs, because the handler may kill the timer
        // or end the dialog and so remove this entry. Periods are at least kMinimumTimerPeriod, so
        // each firing moves the timer forward and the loop comes to an end.
        timer.due = due + timer.period;
        DialogEvents::Timer(window->dialog(), id);
    }
    now_ = end;
}

// The window lives in this stack frame. A handler or script that opens another dialog re-enters
// this function, so the inner dialog's record is stored before the outer one's.
int Screen::RunModal(Dialog& dialog, const DialogTemplate& layout) {
    const std::uintptr_t handle = nextHandle_++;
    Window window(*this, dialog, layout, handle);
    desktop_.insert(desktop_.begin(), Desktop{handle, &window, {}});
    open_.push_back(&window);
    // The dialog needs its peer before initialisation, since that is when it fills and changes its
    // controls.
    DialogEvents::Attach(dialog, &window);
    // Whatever way this frame is left, the dialog must not keep pointing at its window.
    struct Closing {
        Screen& screen;
        Dialog& dialog;
        Window& window;
        // Declared after the window, so this runs while the window still exists. The desktop entry
        // is searched for by window because BringToFront may have moved it.
        ~Closing() {
            DialogEvents::Detach(dialog);
            screen.open_.erase(std::find(screen.open_.begin(), screen.open_.end(), &window));
            screen.desktop_.erase(
                std::find_if(screen.desktop_.begin(), screen.desktop_.end(),
                             [&](const Desktop& d) { return d.window == &window; }));
        }
    } closing{*this, dialog, window};

    DialogRecord record;
    record.templateId = layout.id;
    // A false result means the dialog has placed the focus itself, so it is left alone.
    if (DialogEvents::InitDialog(dialog))
        window.FocusFirstTabStop();
    // A dialog that ended itself during initialisation is never shown and leaves the next script
    // in the queue for a later dialog.
    if (!window.ended()) {
        record.shownToUser = true;
        if (!scripts_.empty()) {
            UserScript script = std::move(scripts_.front());
            // The script is taken off the queue before it runs; otherwise a dialog opened inside
            // it would be given the same script again.
            scripts_.pop_front();
            script(window.driver());
        }
        // With no script, or one that returns without closing the dialog, nothing would ever end
        // it, so it is closed with -1 and marked as abandoned.
        if (!window.ended()) {
            record.abandoned = true;
            window.EndDialog(-1);
        }
    }

    record.title = window.Title();
    record.result = window.result();
    record.controls = window.controls();
    dialogs_.push_back(std::move(record));
    return dialogs_.back().result;
}

Answer Screen::Show(const std::wstring& ownerTitle, const std::wstring& text,
                    const std::wstring& caption, Buttons buttons) {
    ShownMessage shown;
    shown.text = text;
    shown.caption = caption;
    shown.buttons = buttons;
    shown.icon = IconFor(buttons);
    shown.ownerTitle = ownerTitle;
    // An OK box has just one possible answer and leaves the queue alone; queued answers are spent
    // on yes/no questions.
    if (buttons == Buttons::Ok) {
        shown.answer = Answer::Ok;
    } else if (!answers_.empty()) {
        shown.answer = answers_.front();
        answers_.pop_front();
    } else {
        // A question with no queued answer gets No and is flagged, so that the gap can be told
        // from a deliberate No.
        shown.answer = Answer::No;
        shown.unanswered = true;
    }
    // The hook sees the box with its answer already chosen and before it is recorded, so any box
    // shown from inside the hook appears earlier in the list.
    if (messageHook_)
        messageHook_(shown);
    messages_.push_back(shown);
    return shown.answer;
}

Answer Screen::ShowMessage(const std::wstring& text, const std::wstring& caption, Buttons buttons) {
    return Show(std::wstring(), text, caption, buttons);
}

void Screen::InitCommonControls() {
    ++commonControlsInits_;
}

void Screen::EnumerateTopLevelWindows(size_t maxTitleChars,
                                      const std::function<bool(const TopLevelWindow&)>& visit) {
    // A copy: the visitor may change the stacking order.
    const std::vector<Desktop> snapshot = desktop_;
    // Visits windows from top to bottom until the visitor returns false. Titles are cut to
    // maxTitleChars characters.
    for (const Desktop& entry : snapshot) {
        TopLevelWindow w;
        w.window = WindowHandle{entry.handle};
        w.title = TitleOf(entry).substr(0, maxTitleChars);
        if (!visit(w))
            return;
    }
}

void Screen::BringToFront(WindowHandle window) {
    auto it = std::find_if(desktop_.begin(), desktop_.end(),
                           [&](const Desktop& d) { return d.handle == window.value; });
    if (it == desktop_.end())
        return;
    // The entry is copied first because erasing it invalidates the iterator.
    Desktop entry = *it;
    desktop_.erase(it);
    desktop_.insert(desktop_.begin(), entry);
    broughtToFront_.push_back(TitleOf(entry));
}

Icon Screen::LoadAppIcon(int id) {
    const ResourceModule* module = CurrentResourceModule();
    Icon icon;
    icon.id = id;
    // An unknown icon still carries the requested id; valid is what tells whether the resource
    // module has it.
    icon.valid = module != nullptr && module->HasIcon(id);
    return icon;
}

void Screen::OpenDocument(const std::wstring& path) {
    // Recorded before the opener is called, so the path is listed even when no opener is set or
    // the opener throws.
    openedDocuments_.push_back(path);
    if (documentOpener_)
        documentOpener_(path);
}

}  // namespace ui::headless
