/*
 * Runs the framework's dialogs as real Win32 windows. A layout is serialised into an in-memory
 * extended dialog template, the system creates a modeless window from it, and a private message
 * loop makes it behave modally until the window object is marked ended. The dialog procedure finds
 * that object through the window's user slot and passes messages on as dialog events; calls from
 * the dialog travel back through the peer interface, mostly as control messages. The peer must be
 * attached before creation, because initialisation runs inside the creation call, and is detached
 * before the window object leaves scope.
 */
#include "panel/ui/win32/win32_backend.h"

#include <vector>

#include "platform/winapi.h"

namespace ui::win32 {

namespace {

// ---- in-memory dialog template ----

// Words of the extended template format: its signature after the version, and the marker
// before a predefined class's atom.
constexpr unsigned kExtendedTemplateVersion = 1;
constexpr unsigned kExtendedTemplateSignature = 0xFFFF;
constexpr unsigned kAtomFollows = 0xFFFF;

// Builds the template as a sequence of 16-bit words, so only double-word alignment ever needs
// padding. Offsets count from the start of the vector.
class TemplateWriter {
  public:
    void Word(unsigned value) { words_.push_back(static_cast<unsigned short>(value & 0xFFFF)); }
    // Low word first, as little-endian memory needs: 0x80C80000 is stored as 0x0000, 0x80C8.
    void Dword(unsigned long value) {
        Word(static_cast<unsigned>(value & 0xFFFF));
        Word(static_cast<unsigned>((value >> 16) & 0xFFFF));
    }
    // Goes through unsigned short so that a negative coordinate keeps its 16-bit pattern: -1
    // becomes 0xFFFF.
    void Short(int value) { Word(static_cast<unsigned>(static_cast<unsigned short>(value))); }
    void Text(const std::wstring& text) {
        for (wchar_t c : text)
            Word(static_cast<unsigned>(c));
        Word(0);
    }
    // An odd word count means the offset is not a multiple of four bytes: 7 words are 14 bytes,
    // and one padding word makes 16.
    void AlignDword() {
        if (words_.size() % 2 != 0)
            Word(0);
    }
    std::vector<unsigned short> Take() { return std::move(words_); }

  private:
    std::vector<unsigned short> words_;
};

// Predefined window classes are named by atom in a template.
constexpr unsigned kButtonAtom = 0x0080;
constexpr unsigned kStaticAtom = 0x0082;
constexpr unsigned kComboBoxAtom = 0x0085;

// A control class is given either by atom or by name; a non-null className wins when the template
// is written.
struct ControlStyle {
    DWORD style = 0;
    DWORD exStyle = 0;
    unsigned atom = 0;
    const wchar_t* className = nullptr;
};

ControlStyle StyleOf(const ControlTemplate& c) {
    ControlStyle s;
    switch (c.kind) {
        case ControlKind::Label:
            s.atom = kStaticAtom;
            s.style = c.align == Align::Center  ? SS_CENTER
                      : c.align == Align::Right ? SS_RIGHT
                                                : SS_LEFT;
            if ((c.flags & style::kSunken) != 0)
                s.style |= SS_SUNKEN;
            break;
        case ControlKind::PushButton:
            s.atom = kButtonAtom;
            s.style = BS_PUSHBUTTON;
            break;
        case ControlKind::DefaultButton:
            s.atom = kButtonAtom;
            s.style = BS_DEFPUSHBUTTON;
            break;
        case ControlKind::CheckBox:
            s.atom = kButtonAtom;
            // The auto variant toggles its own check mark before it notifies the dialog, so a
            // click handler already reads the new state.
            s.style = BS_AUTOCHECKBOX;
            break;
        case ControlKind::GroupBox:
            s.atom = kButtonAtom;
            s.style = BS_GROUPBOX;
            break;
        case ControlKind::EtchedFrame:
            s.atom = kStaticAtom;
            s.style = SS_ETCHEDFRAME;
            break;
        case ControlKind::Slider:
            // The trackbar has no predefined atom and is named by its class. That class must be
            // registered by the common controls initialisation before a dialog with a slider is
            // created, or the creation fails.
            s.className = TRACKBAR_CLASSW;
            s.style = TBS_HORZ | TBS_BOTTOM;
            break;
        case ControlKind::DropDownList:
            s.atom = kComboBoxAtom;
            s.style = CBS_DROPDOWNLIST;
            break;
    }
    s.style |= WS_CHILD;
    if ((c.flags & style::kHidden) == 0)
        s.style |= WS_VISIBLE;
    if ((c.flags & style::kDisabled) != 0)
        s.style |= WS_DISABLED;
    if ((c.flags & style::kTabStop) != 0)
        s.style |= WS_TABSTOP;
    if ((c.flags & style::kVScroll) != 0)
        s.style |= WS_VSCROLL;
    return s;
}

// ---- the open dialog ----

class Win32Window : public WindowPeer {
  public:
    // Keeps references only, so the dialog and its layout must outlive this object. The handle
    // stays null until WM_INITDIALOG arrives.
    Win32Window(Dialog& dialog, const DialogTemplate& layout) : dialog_(dialog), layout_(layout) {}

    Dialog& dialog() { return dialog_; }
    const DialogTemplate& layout() const { return layout_; }
    HWND hwnd() const { return hwnd_; }
    void set_hwnd(HWND hwnd) { hwnd_ = hwnd; }
    bool ended() const { return ended_; }
    int result() const { return result_; }

    // Null for an absent control, for kNoId and before the window exists. The control methods
    // below rely on this to do nothing or return a default.
    HWND Item(int id) const {
        if (hwnd_ == nullptr || id == kNoId)
            return nullptr;
        return GetDlgItem(hwnd_, id);
    }

    // Which of the dialog's controls a window belongs to; the list part of a dropped-down
    // combo box is a window of its own outside the dialog and counts as its combo box.
    Message::Target Locate(HWND target, int* controlId) const {
        *controlId = kNoId;
        if (target == hwnd_)
            return Message::Target::Dialog;
        if (target != nullptr && IsChild(hwnd_, target)) {
            HWND child = target;
            // The target can be nested inside a control, so climb to the dialog's direct child,
            // which carries the layout's id. The IsChild test guarantees that the climb ends.
            while (GetParent(child) != hwnd_)
                child = GetParent(child);
            *controlId = GetDlgCtrlID(child);
            return Message::Target::Control;
        }
        for (const ControlTemplate& c : layout_.controls) {
            if (c.kind != ControlKind::DropDownList)
                continue;
            COMBOBOXINFO info{};
            info.cbSize = sizeof(info);
            HWND combo = Item(c.id);
            if (combo != nullptr && GetComboBoxInfo(combo, &info) && info.hwndList == target) {
                *controlId = c.id;
                return Message::Target::Control;
            }
        }
        return Message::Target::Elsewhere;
    }

    // ---- WindowPeer ----
    void EndDialog(int result) override {
        // The first result stands: a second call, or an error after a normal end, does not
        // overwrite it.
        if (ended_)
            return;
        // Only marks the end. The modal run destroys the window later, so a handler may still use
        // its controls after this call.
        ended_ = true;
        result_ = result;
        if (hwnd_ != nullptr)
            PostMessageW(hwnd_, WM_NULL, 0, 0);  // wakes the modal loop
    }
    void SetTitle(const std::wstring& title) override { SetWindowTextW(hwnd_, title.c_str()); }
    std::wstring Title() const override { return WindowText(hwnd_); }
    bool SetTimer(TimerId id, unsigned periodMs) override {
        // The global prefix keeps this from calling itself. With a null callback the tick arrives
        // as WM_TIMER carrying this id, and setting a running id again replaces its timer.
        return ::SetTimer(hwnd_, static_cast<UINT_PTR>(id), periodMs, nullptr) != 0;
    }
    bool KillTimer(TimerId id) override {
        return ::KillTimer(hwnd_, static_cast<UINT_PTR>(id)) != 0;
    }
    void SetFocus(int controlId) override {
        if (HWND h = Item(controlId)) {
            // WM_NEXTDLGCTL moves the focus through the dialog manager, so the default button's
            // marking follows; a plain SetFocus would leave it behind.
            SendMessageW(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(h), TRUE);
        }
    }
    void RemoveSystemMenu() override {
        const LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
        SetWindowLongPtrW(hwnd_, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_SYSMENU));
        // Windows caches frame data, so the style change needs SWP_FRAMECHANGED to take effect;
        // the other flags leave position, size, stacking order and activation alone.
        SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    void SetIcon(const Icon& icon, IconSize size) override {
        const bool big = size == IconSize::Big;
        // Loads the icon at the size asked for; the handle already in `icon` is the fallback when
        // that fails. LR_SHARED images belong to the system, so nothing here destroys them.
        HANDLE image = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon.id), IMAGE_ICON,
                                  GetSystemMetrics(big ? SM_CXICON : SM_CXSMICON),
                                  GetSystemMetrics(big ? SM_CYICON : SM_CYSMICON), LR_SHARED);
        if (image == nullptr)
            image = icon.handle;
        if (image != nullptr) {
            SendMessageW(hwnd_, WM_SETICON, big ? ICON_BIG : ICON_SMALL,
                         reinterpret_cast<LPARAM>(image));
        }
    }
    Point ScreenToClient(Point p) const override {
        POINT pt{p.x, p.y};
        ::ScreenToClient(hwnd_, &pt);
        return Point{pt.x, pt.y};
    }
    Answer ShowMessage(const std::wstring& text, const std::wstring& caption,
                       Buttons buttons) override;

    bool Exists(int id) const override { return Item(id) != nullptr; }
    void SetText(int id, const std::wstring& text) override {
        if (HWND h = Item(id))
            SetWindowTextW(h, text.c_str());
    }
    std::wstring Text(int id) const override { return WindowText(Item(id)); }
    void Enable(int id, bool enable) override {
        if (HWND h = Item(id))
            EnableWindow(h, enable ? TRUE : FALSE);
    }
    bool IsEnabled(int id) const override {
        HWND h = Item(id);
        return h != nullptr && IsWindowEnabled(h);
    }
    void Show(int id, bool show) override {
        if (HWND h = Item(id))
            ShowWindow(h, show ? SW_SHOW : SW_HIDE);
    }
    // Reads the control's own style bit. IsWindowVisible would also look at the parent and report
    // false while the dialog itself is still hidden, as it is during initialisation.
    bool IsVisible(int id) const override {
        HWND h = Item(id);
        return h != nullptr && (GetWindowLongPtrW(h, GWL_STYLE) & WS_VISIBLE) != 0;
    }
    PixelRect ScreenRect(int id) const override {
        RECT r{};
        if (HWND h = Item(id))
            GetWindowRect(h, &r);
        return PixelRect{r.left, r.top, r.right, r.bottom};
    }
    // `p` is relative to the control's client area, not the dialog's, and comes back unchanged
    // when the control is absent.
    Point ClientToScreen(int id, Point p) const override {
        POINT pt{p.x, p.y};
        if (HWND h = Item(id))
            ::ClientToScreen(h, &pt);
        return Point{pt.x, pt.y};
    }
    void MoveTo(int id, int x, int y) override {
        if (HWND h = Item(id)) {
            SetWindowPos(h, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }

    bool IsChecked(int id) const override { return Send(id, BM_GETCHECK, 0, 0) == BST_CHECKED; }
    void SetChecked(int id, bool checked) override {
        Send(id, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
    }

    void SetRange(int id, int min, int max, bool redraw) override {
        // The minimum is set without a redraw, so the slider is repainted at most once, with both
        // ends in place.
        Send(id, TBM_SETRANGEMIN, FALSE, min);
        Send(id, TBM_SETRANGEMAX, redraw ? TRUE : FALSE, max);
    }
    int RangeMin(int id) const override {
        return static_cast<int>(Send(id, TBM_GETRANGEMIN, 0, 0));
    }
    int RangeMax(int id) const override {
        return static_cast<int>(Send(id, TBM_GETRANGEMAX, 0, 0));
    }
    void SetPos(int id, int pos, bool redraw) override {
        Send(id, TBM_SETPOS, redraw ? TRUE : FALSE, pos);
    }
    int Pos(int id) const override { return static_cast<int>(Send(id, TBM_GETPOS, 0, 0)); }
    void ClearTicks(int id, bool redraw) override {
        Send(id, TBM_CLEARTICS, redraw ? TRUE : FALSE, 0);
    }
    void SetTick(int id, int pos) override { Send(id, TBM_SETTIC, 0, pos); }
    int TickPixel(int id, int pos) const override;

    void ResetContent(int id) override { Send(id, CB_RESETCONTENT, 0, 0); }
    int AddString(int id, const std::wstring& text) override {
        const LRESULT index = Send(id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        return index < 0 ? -1 : static_cast<int>(index);
    }
    bool SetItemData(int id, int index, ItemData data) override {
        // Send gives 0 for an absent control, which would pass for success here, so existence is
        // checked first.
        return Exists(id) && Send(id, CB_SETITEMDATA, static_cast<WPARAM>(index),
                                  static_cast<LPARAM>(data)) != CB_ERR;
    }
    ItemData GetItemData(int id, int index) const override {
        if (!Exists(id))
            return -1;
        return static_cast<ItemData>(Send(id, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
    }
    int Count(int id) const override {
        const LRESULT n = Send(id, CB_GETCOUNT, 0, 0);
        return n < 0 ? 0 : static_cast<int>(n);
    }
    std::wstring ItemText(int id, int index) const override {
        const LRESULT length = Send(id, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
        if (length <= 0)
            return {};
        // One extra character for the NUL that CB_GETLBTEXT writes; the reported length excludes
        // it. A text of 5 gets a buffer of 6 and is cut back to 5.
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        const LRESULT got =
            Send(id, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&text[0]));
        text.resize(got < 0 ? 0 : static_cast<size_t>(got));
        return text;
    }
    int CurSel(int id) const override {
        if (!Exists(id))
            return -1;
        const LRESULT sel = Send(id, CB_GETCURSEL, 0, 0);
        return sel < 0 ? -1 : static_cast<int>(sel);
    }
    bool SetCurSel(int id, int index) override {
        if (!Exists(id))
            return false;
        const LRESULT r = Send(id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        // Index -1 clears the selection, for which CB_SETCURSEL answers CB_ERR even though it
        // worked. False with -1 therefore does not mean that the old selection was kept.
        return index != -1 && r != CB_ERR;
    }
    bool IsDroppedDown(int id) const override { return Send(id, CB_GETDROPPEDSTATE, 0, 0) != 0; }

  private:
    // An absent control gives 0, just like a genuine zero result; CurSel, SetCurSel and the item
    // data methods check Exists first for that reason.
    LRESULT Send(int id, UINT message, WPARAM w, LPARAM l) const {
        HWND h = Item(id);
        return h != nullptr ? SendMessageW(h, message, w, l) : 0;
    }
    static std::wstring WindowText(HWND h) {
        if (h == nullptr)
            return {};
        const int length = GetWindowTextLengthW(h);
        if (length <= 0)
            return {};
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        const int got = GetWindowTextW(h, &text[0], length + 1);
        // GetWindowTextLengthW may report more than the real length, so the text is cut to what
        // was copied.
        text.resize(got < 0 ? 0 : static_cast<size_t>(got));
        return text;
    }

    Dialog& dialog_;
    const DialogTemplate& layout_;
    HWND hwnd_ = nullptr;
    bool ended_ = false;
    int result_ = 0;
};

Answer ShowBox(HWND owner, const std::wstring& text, const std::wstring& caption, Buttons buttons) {
    const UINT type =
        buttons == Buttons::Ok ? (MB_OK | MB_ICONEXCLAMATION) : (MB_YESNO | MB_ICONQUESTION);
    const int pressed = MessageBoxW(owner, text.c_str(), caption.c_str(), type);
    if (pressed == IDYES)
        return Answer::Yes;
    if (pressed == IDNO)
        return Answer::No;
    return Answer::Ok;
}

Answer Win32Window::ShowMessage(const std::wstring& text, const std::wstring& caption,
                                Buttons buttons) {
    // The dialog as owner is disabled while the box is up. The box runs its own message loop, so
    // timers still reach the dialog procedure, but the pre-dispatch step in RunModal does not see
    // those messages.
    return ShowBox(hwnd_, text, caption, buttons);
}

int Win32Window::TickPixel(int id, int pos) const {
    HWND h = Item(id);
    if (h == nullptr)
        return -1;
    // The trackbar reports positions of the tick marks set on it; its own first and last
    // marks it does not list, so those are found by extending the spacing of the others.
    const int min = static_cast<int>(SendMessageW(h, TBM_GETRANGEMIN, 0, 0));
    const int max = static_cast<int>(SendMessageW(h, TBM_GETRANGEMAX, 0, 0));
    // TBM_GETNUMTICS counts the first and last marks too, while the array and TBM_GETTICPOS cover
    // only those between: a count of 6 means 4 entries, indexed 0 to 3.
    const int count = static_cast<int>(SendMessageW(h, TBM_GETNUMTICS, 0, 0)) - 2;
    const DWORD* ticks = reinterpret_cast<const DWORD*>(SendMessageW(h, TBM_GETPTICS, 0, 0));
    std::vector<std::pair<int, int>> known;  // position, pixel
    for (int i = 0; ticks != nullptr && i < count; ++i) {
        const int tickPos = static_cast<int>(ticks[i]);
        const int pixel =
            static_cast<int>(SendMessageW(h, TBM_GETTICPOS, static_cast<WPARAM>(i), 0));
        if (tickPos == pos)
            return pixel;
        if (pixel >= 0)
            known.emplace_back(tickPos, pixel);
    }
    // Past the loop only the two range ends can still be worked out; another position without a
    // mark has no pixel to report.
    if (pos != min && pos != max)
        return -1;
    if (max <= min)
        return -1;
    if (known.size() >= 2) {
        // The outermost known marks give the longest baseline, so pixel rounding in them distorts
        // the extended spacing least.
        auto lo = known.front();
        auto hi = known.front();
        for (const auto& k : known) {
            if (k.first < lo.first)
                lo = k;
            if (k.first > hi.first)
                hi = k;
        }
        if (hi.first != lo.first) {
            const long long num = static_cast<long long>(pos - lo.first) * (hi.second - lo.second);
            const long long den = hi.first - lo.first;
            // Rounds to the nearest pixel, since integer division alone truncates toward zero.
            // With mark 10 at pixel 50 and mark 90 at pixel 207, position 0 gives num -1570 and
            // den 80, so the offset is -20 and the result 30.
            const long long offset = num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
            return lo.second + static_cast<int>(offset);
        }
    }
    // Too few marks to measure: the thumb's centre travels the channel less half a thumb
    // at each end.
    RECT channel{};
    RECT thumb{};
    SendMessageW(h, TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(&channel));
    SendMessageW(h, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
    const int half = (thumb.right - thumb.left) / 2;
    // `pos` is a range end here, so the result is one limit of the travel: with a channel from 8
    // to 208 and a thumb 10 wide, min gives 13 and max gives 13 + 190 = 203.
    const int first = channel.left + half;
    const int span = (channel.right - half) - first;
    return first + static_cast<int>(static_cast<long long>(pos - min) * span / (max - min));
}

// Translates a notification code by the sender's class, because the numbers overlap: 1 is
// CBN_SELCHANGE from a combo box but BN_PAINT from a button. When `known` comes back false, the
// returned Clicked is only a filler and must be ignored.
Notify CommandCode(HWND control, UINT code, bool* known) {
    *known = true;
    // Longer than any class name compared below.
    constexpr int kClassNameChars = 32;
    wchar_t className[kClassNameChars] = {};
    // Enter and Escape can produce a command without a control handle. The class name then stays
    // empty, and code 0 still passes as a click.
    if (control != nullptr)
        GetClassNameW(control, className, kClassNameChars);
    if (lstrcmpiW(className, L"ComboBox") == 0) {
        if (code == CBN_SELCHANGE)
            return Notify::SelChange;
        if (code == CBN_DROPDOWN)
            return Notify::DropDown;
        if (code == CBN_CLOSEUP)
            return Notify::CloseUp;
        *known = false;
        return Notify::Clicked;
    }
    if (code == BN_CLICKED)
        return Notify::Clicked;
    *known = false;
    return Notify::Clicked;
}

INT_PTR HandleMessage(Win32Window& window, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Dialog& dialog = window.dialog();
    switch (message) {
        case WM_COMMAND: {
            bool known = false;
            const Notify code = CommandCode(reinterpret_cast<HWND>(lParam), HIWORD(wParam), &known);
            if (!known)
                return FALSE;
            // The cast through short restores the sign of a negative id: 0xFFFF becomes -1.
            DialogEvents::Command(dialog, static_cast<int>(static_cast<short>(LOWORD(wParam))),
                                  code);
            return TRUE;
        }
        case WM_HSCROLL: {
            HWND control = reinterpret_cast<HWND>(lParam);
            // A null handle means a scroll bar of the window itself, not a slider. TB_ENDTRACK is
            // the highest trackbar code, and the cast below relies on ScrollCode using the same
            // numbers.
            if (control == nullptr || LOWORD(wParam) > TB_ENDTRACK)
                return FALSE;
            DialogEvents::HScroll(dialog, GetDlgCtrlID(control),
                                  static_cast<ScrollCode>(LOWORD(wParam)));
            return TRUE;
        }
        case WM_TIMER:
            DialogEvents::Timer(dialog, static_cast<TimerId>(wParam));
            return TRUE;
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            const std::optional<Color> color =
                DialogEvents::ControlColor(dialog, GetDlgCtrlID(reinterpret_cast<HWND>(lParam)));
            if (!color)
                return FALSE;
            // For this message the return value is the background brush itself, not TRUE. The text
            // background gets the same colour, so no box shows behind the letters, and a system
            // colour brush must not be deleted.
            SetTextColor(dc, RGB(color->r, color->g, color->b));
            SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
            return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
        }
        default:
            (void)hwnd;
            return FALSE;
    }
}

INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // No exception may leave a window procedure: it would have to unwind system frames.
    try {
        if (message == WM_INITDIALOG) {
            auto* window = reinterpret_cast<Win32Window*>(lParam);
            // lParam carries the pointer given to the creation call. Later messages find the
            // object through this slot, and the handle must be set before AddString and InitDialog
            // use the controls.
            SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(window));
            window->set_hwnd(hwnd);
            // Items a layout gives its lists are there before the dialog initialises.
            for (const ControlTemplate& c : window->layout().controls) {
                for (const std::wstring& item : c.items)
                    window->AddString(c.id, item);
            }
            // TRUE lets the dialog manager set the initial focus; FALSE leaves it where the
            // handler put it.
            return DialogEvents::InitDialog(window->dialog()) ? TRUE : FALSE;
        }
        auto* window = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, DWLP_USER));
        // Messages such as WM_SETFONT arrive before WM_INITDIALOG, while the slot is still empty.
        if (window == nullptr)
            return FALSE;
        return HandleMessage(*window, hwnd, message, wParam, lParam);
    } catch (...) {
        // If initialisation throws, the slot is already filled, so the window is marked ended and
        // RunModal returns without showing it.
        if (auto* window = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, DWLP_USER))) {
            window->EndDialog(-1);
        }
        return FALSE;
    }
}

// The layout as an extended dialog template, ready for the platform's in-memory creation.
std::vector<unsigned short> BuildDialogTemplate(const DialogTemplate& layout) {
    // The writes follow the field order and widths of the extended header and item structures; a
    // field moved, left out or written too wide shifts everything after it.
    TemplateWriter w;
    // DS_SETFONT is what makes the system expect the font fields after the caption, and DS_CENTER
    // makes the zero position below irrelevant.
    DWORD style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS | DS_CENTER;
    if (layout.systemMenu)
        style |= WS_SYSMENU;
    // Shown by the modal run once initialisation has not ended the dialog.
    const DWORD exStyle = layout.ownTaskbarButton ? WS_EX_APPWINDOW : 0;
    w.Word(kExtendedTemplateVersion);
    w.Word(kExtendedTemplateSignature);
    w.Dword(0);  // helpID
    w.Dword(exStyle);
    w.Dword(style);
    w.Word(static_cast<unsigned>(layout.controls.size()));
    w.Short(0);
    w.Short(0);
    w.Short(layout.cx);
    w.Short(layout.cy);
    w.Word(0);  // no menu
    w.Word(0);  // the standard dialog class
    w.Text(layout.caption);
    w.Word(static_cast<unsigned>(layout.fontPoints));
    w.Word(FW_NORMAL);
    w.Word(0);  // not italic, default character set
    w.Text(layout.fontFace);
    for (const ControlTemplate& c : layout.controls) {
        const ControlStyle s = StyleOf(c);
        // Each item must start on a double-word boundary, and the texts before it can have any
        // length. Without the padding the system would read styles and ids from the wrong offset.
        w.AlignDword();
        w.Dword(0);  // helpID
        w.Dword(s.exStyle);
        w.Dword(s.style);
        w.Short(c.rect.x);
        w.Short(c.rect.y);
        w.Short(c.rect.cx);
        w.Short(c.rect.cy);
        w.Dword(static_cast<unsigned long>(static_cast<DWORD>(c.id)));
        if (s.className != nullptr) {
            w.Text(s.className);
        } else {
            w.Word(kAtomFollows);
            w.Word(s.atom);
        }
        w.Text(c.text);
        w.Word(0);  // no creation data
    }
    return w.Take();
}

}  // namespace

int Win32Backend::RunModal(Dialog& dialog, const DialogTemplate& layout) {
    const std::vector<unsigned short> bytes = BuildDialogTemplate(layout);
    Win32Window window(dialog, layout);
    DialogEvents::Attach(dialog, &window);
    HWND hwnd = CreateDialogIndirectParamW(GetModuleHandleW(nullptr),
                                           reinterpret_cast<LPCDLGTEMPLATEW>(bytes.data()), nullptr,
                                           DialogProc, reinterpret_cast<LPARAM>(&window));
    if (hwnd == nullptr) {
        // `window` is about to go out of scope, and the dialog must not keep a pointer to it.
        DialogEvents::Detach(dialog);
        return -1;
    }
    // Initialisation may already have ended the dialog. It is then never shown, the loop below is
    // skipped, and only the cleanup and the result remain.
    if (!window.ended()) {
        ShowWindow(hwnd, SW_SHOW);
        SetForegroundWindow(hwnd);
    }
    // Our own modal loop, so that the dialog's pre-dispatch step sees every message first.
    MSG msg{};
    while (!window.ended()) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // WM_QUIT is meant for the program's outer loop, but GetMessageW has just removed it. It
        // is posted again with its exit code, and the dialog closes as cancelled.
        if (got == 0) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            window.EndDialog(kIdCancel);
            break;
        }
        if (got < 0) {
            window.EndDialog(-1);
            break;
        }
        Message m;
        m.kind = (msg.message == WM_MOUSEWHEEL || msg.message == WM_MOUSEHWHEEL)
                     ? Message::Kind::MouseWheel
                     : Message::Kind::Other;
        m.target = window.Locate(msg.hwnd, &m.controlId);
        bool dropped = false;
        // This call runs outside the dialog procedure and its catch. An exception let through here
        // would leave RunModal with the window still open and the peer attached.
        try {
            dropped = DialogEvents::PreTranslate(dialog, m);
        } catch (...) {
            window.EndDialog(-1);
            break;
        }
        if (dropped)
            continue;
        // Handles keyboard navigation, Enter and Escape, and dispatches what it accepts by itself;
        // dispatching such a message again would deliver it twice.
        if (!IsDialogMessageW(hwnd, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // Destruction sends further messages to the dialog procedure, so it comes while the peer is
    // still attached and `window` is alive. Timers still running on the window go with it.
    DestroyWindow(hwnd);
    DialogEvents::Detach(dialog);
    return window.result();
}

Answer Win32Backend::ShowMessage(const std::wstring& text, const std::wstring& caption,
                                 Buttons buttons) {
    return ShowBox(nullptr, text, caption, buttons);
}

void Win32Backend::InitCommonControls() {
    INITCOMMONCONTROLSEX icc{};
    icc.dwSize = sizeof(icc);
    icc.dwICC = 0xFF;  // the whole standard set of control classes
    InitCommonControlsEx(&icc);
}

namespace {
// EnumWindows passes on a single value, so both arguments travel in this struct. Pointing at the
// caller's function is enough, because the enumeration finishes before the call returns.
struct EnumState {
    size_t maxTitleChars;
    const std::function<bool(const TopLevelWindow&)>* visit;
};

BOOL CALLBACK EnumProc(HWND hwnd, LPARAM lParam) {
    auto* state = reinterpret_cast<EnumState*>(lParam);
    try {
        // GetWindowTextW counts the NUL in its size: a limit of 10 gives a buffer of 11 and at
        // most 10 characters, with longer titles cut.
        std::wstring title(state->maxTitleChars + 1, L'\0');
        const int got = GetWindowTextW(hwnd, &title[0], static_cast<int>(title.size()));
        title.resize(got < 0 ? 0 : static_cast<size_t>(got));
        TopLevelWindow w;
        w.window = WindowHandle{reinterpret_cast<std::uintptr_t>(hwnd)};
        w.title = std::move(title);
        return (*state->visit)(w) ? TRUE : FALSE;
    } catch (...) {
        // An exception must not cross the system's frames; it ends the enumeration, and the caller
        // is not told.
        return FALSE;
    }
}
}  // namespace

void Win32Backend::EnumerateTopLevelWindows(
    size_t maxTitleChars, const std::function<bool(const TopLevelWindow&)>& visit) {
    EnumState state{maxTitleChars, &visit};
    EnumWindows(EnumProc, reinterpret_cast<LPARAM>(&state));
}

void Win32Backend::BringToFront(WindowHandle window) {
    HWND hwnd = reinterpret_cast<HWND>(window.value);
    ShowWindow(hwnd, SW_SHOW);
    BringWindowToTop(hwnd);
    SetForegroundWindow(hwnd);
}

Icon Win32Backend::LoadAppIcon(int id) {
    Icon icon;
    icon.id = id;
    // Zero sizes with LR_DEFAULTSIZE select the system's standard icon size. A missing icon comes
    // back as a null handle with `valid` false, not as an exception.
    icon.handle = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, 0, 0,
                             LR_DEFAULTSIZE | LR_SHARED);
    icon.valid = icon.handle != nullptr;
    return icon;
}

void Win32Backend::OpenDocument(const std::wstring& path) {
    // The "open" verb leaves the choice of program to the shell's file associations.
    ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace ui::win32
