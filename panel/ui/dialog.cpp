// Backend-independent part of the framework: controls forward to the open dialog's window,
// data exchange, the handler table, and the routing of what the backend reports.
#include "panel/ui/dialog.h"

#include "panel/ui/backend.h"
#include "panel/ui/resources.h"

namespace ui {

namespace {
// Connects dialog code to whichever window system is installed. A dialog finds its layout and has
// the current backend run it; while the window is open, the backend's peer is stored in the
// dialog, and every control call looks it up there. Events come back through DialogEvents, which
// sends them to the dialog's virtual methods or its handler table. Without a peer, calls do
// nothing or return a fallback value. The installed backend is one plain global without locking,
// so it should be changed from one thread only.
Backend* installedBackend = nullptr;
}  // namespace

// The choice is made anew on each call, so a newly installed backend serves the next operation,
// while a dialog already open stays with its own peer.
Backend& CurrentBackend() {
    return installedBackend != nullptr ? *installedBackend : PlatformBackend();
}

// Only the pointer is kept, so the caller still owns the backend and must keep it alive while it
// is installed.
void SetBackend(Backend* backend) {
    installedBackend = backend;
}

// The previous backend is saved in the initialiser list, before the body overwrites the global.
// Null is saved too and later brings back the platform's own.
ScopedBackend::ScopedBackend(Backend& backend) : previous_(installedBackend) {
    installedBackend = &backend;
}

// Nested scopes must end in reverse order, or an outer one restores its backend while the inner
// one is still in use. A SetBackend call made within the scope is undone here as well.
ScopedBackend::~ScopedBackend() {
    installedBackend = previous_;
}

std::wstring MessageCaption() {
    // A missing title string still gives the one-blank caption rather than the platform's
    // default caption.
    return LoadText(kAppTitleString).value_or(L" ");
}

// ---- Control ----

WindowPeer* Control::Peer() const {
    // Every control call passes this check: null means unbound, dialog not open, or no such id in
    // the window. As the lookup is repeated each time, a control object may outlive the window,
    // but not the dialog it points to.
    if (owner_ == nullptr || owner_->peer_ == nullptr)
        return nullptr;
    if (!owner_->peer_->Exists(id_))
        return nullptr;
    return owner_->peer_;
}

bool Control::Exists() const {
    return Peer() != nullptr;
}

void Control::SetText(const std::wstring& text) {
    if (WindowPeer* p = Peer())
        p->SetText(id_, text);
}

std::wstring Control::Text() const {
    WindowPeer* p = Peer();
    return p != nullptr ? p->Text(id_) : std::wstring();
}

void Control::Enable(bool enable) {
    if (WindowPeer* p = Peer())
        p->Enable(id_, enable);
}

bool Control::IsEnabled() const {
    WindowPeer* p = Peer();
    return p != nullptr && p->IsEnabled(id_);
}

void Control::Show(bool show) {
    if (WindowPeer* p = Peer())
        p->Show(id_, show);
}

bool Control::IsVisible() const {
    WindowPeer* p = Peer();
    return p != nullptr && p->IsVisible(id_);
}

PixelRect Control::ScreenRect() const {
    WindowPeer* p = Peer();
    return p != nullptr ? p->ScreenRect(id_) : PixelRect{};
}

// Without a window the point comes back unconverted, so a caller that needs real screen
// coordinates should check Exists first.
Point Control::ClientToScreen(Point point) const {
    WindowPeer* p = Peer();
    return p != nullptr ? p->ClientToScreen(id_, point) : point;
}

void Control::MoveTo(int x, int y) {
    if (WindowPeer* p = Peer())
        p->MoveTo(id_, x, y);
}

bool CheckBox::IsChecked() const {
    WindowPeer* p = Peer();
    return p != nullptr && p->IsChecked(Id());
}

void CheckBox::SetChecked(bool checked) {
    if (WindowPeer* p = Peer())
        p->SetChecked(Id(), checked);
}

void Slider::SetRange(int min, int max, bool redraw) {
    if (WindowPeer* p = Peer())
        p->SetRange(Id(), min, max, redraw);
}

int Slider::RangeMin() const {
    WindowPeer* p = Peer();
    return p != nullptr ? p->RangeMin(Id()) : 0;
}

int Slider::RangeMax() const {
    WindowPeer* p = Peer();
    return p != nullptr ? p->RangeMax(Id()) : 0;
}

void Slider::SetPos(int pos, bool redraw) {
    if (WindowPeer* p = Peer())
        p->SetPos(Id(), pos, redraw);
}

int Slider::Pos() const {
    WindowPeer* p = Peer();
    return p != nullptr ? p->Pos(Id()) : 0;
}

void Slider::ClearTicks(bool redraw) {
    if (WindowPeer* p = Peer())
        p->ClearTicks(Id(), redraw);
}

void Slider::SetTick(int pos) {
    if (WindowPeer* p = Peer())
        p->SetTick(Id(), pos);
}

int Slider::TickPixel(int pos) const {
    WindowPeer* p = Peer();
    return p != nullptr ? p->TickPixel(Id(), pos) : -1;
}

void ComboBox::ResetContent() {
    if (WindowPeer* p = Peer())
        p->ResetContent(Id());
}

int ComboBox::AddString(const std::wstring& text) {
    WindowPeer* p = Peer();
    return p != nullptr ? p->AddString(Id(), text) : -1;
}

bool ComboBox::SetItemData(int index, ItemData data) {
    WindowPeer* p = Peer();
    return p != nullptr && p->SetItemData(Id(), index, data);
}

// The fallback -1 looks the same as an item whose stored data is -1.
ItemData ComboBox::GetItemData(int index) const {
    WindowPeer* p = Peer();
    return p != nullptr ? p->GetItemData(Id(), index) : -1;
}

int ComboBox::Count() const {
    WindowPeer* p = Peer();
    return p != nullptr ? p->Count(Id()) : 0;
}

std::wstring ComboBox::ItemText(int index) const {
    WindowPeer* p = Peer();
    return p != nullptr ? p->ItemText(Id(), index) : std::wstring();
}

int ComboBox::CurSel() const {
    WindowPeer* p = Peer();
    return p != nullptr ? p->CurSel(Id()) : -1;
}

bool ComboBox::SetCurSel(int index) {
    WindowPeer* p = Peer();
    return p != nullptr && p->SetCurSel(Id(), index);
}

bool ComboBox::IsDroppedDown() const {
    WindowPeer* p = Peer();
    return p != nullptr && p->IsDroppedDown(Id());
}

// ---- DataExchange ----

void DataExchange::Bind(int id, Control& control) {
    // A control already bound to this dialog and id returns before the existence check, so a
    // missing control marks as failed only the exchange that first binds it.
    if (control.owner_ == &dialog_ && control.id_ == id)
        return;
    // Owner and id must be set before Exists is asked, because it finds the window through them.
    control.owner_ = &dialog_;
    control.id_ = id;
    if (!control.Exists())
        failed_ = true;
}

// The temporary box is unbound, so a missing control fails the exchange each time and leaves the
// value untouched. Any nonzero value loads as checked and is saved as 1: 5 comes back as 1.
void DataExchange::Check(int id, int& value) {
    CheckBox box;
    Bind(id, box);
    if (!box.Exists())
        return;
    if (saving_) {
        value = box.IsChecked() ? 1 : 0;
    } else {
        box.SetChecked(value != 0);
    }
}

void DataExchange::Text(int id, std::wstring& value) {
    Control control;
    Bind(id, control);
    if (!control.Exists())
        return;
    if (saving_) {
        value = control.Text();
    } else {
        control.SetText(value);
    }
}

// The peer clamps positions, so the range must be set before loading: with a range of 0 to 10, a
// value of 12 loads as 10 and is saved as 10.
void DataExchange::SliderPos(int id, int& value) {
    Slider slider;
    Bind(id, slider);
    if (!slider.Exists())
        return;
    if (saving_) {
        value = slider.Pos();
    } else {
        slider.SetPos(value);
    }
}

// An index outside the list clears the selection when loaded, and the next save then stores -1.
// The list has to be filled before the exchange.
void DataExchange::Selection(int id, int& value) {
    ComboBox list;
    Bind(id, list);
    if (!list.Exists())
        return;
    if (saving_) {
        value = list.CurSel();
    } else {
        list.SetCurSel(value);
    }
}

// ---- HandlerTable ----

void HandlerTable::OnCommand(int controlId, Notify code, CommandHandler handler) {
    // Entries are appended without a check for duplicates; Command runs the first match, so the
    // earliest registration wins.
    commands_.push_back(CommandEntry{controlId, code, std::move(handler)});
}

void HandlerTable::OnHScroll(ScrollHandler handler) {
    // The first non-empty handler stays and later ones are ignored. The timer and colour slots
    // work the same way.
    if (!hscroll_)
        hscroll_ = std::move(handler);
}

void HandlerTable::OnTimer(TimerHandler handler) {
    if (!timer_)
        timer_ = std::move(handler);
}

void HandlerTable::OnControlColor(ColorHandler handler) {
    if (!color_)
        color_ = std::move(handler);
}

bool HandlerTable::Command(int controlId, Notify code) const {
    for (const CommandEntry& entry : commands_) {
        // An entry with an empty handler is passed over, so a later one for the same id and code
        // can still run.
        if (entry.id == controlId && entry.code == code && entry.handler) {
            entry.handler();
            return true;
        }
    }
    return false;
}

bool HandlerTable::HScroll(int controlId, ScrollCode code) const {
    if (!hscroll_)
        return false;
    hscroll_(controlId, code);
    return true;
}

bool HandlerTable::Timer(TimerId id) const {
    if (!timer_)
        return false;
    timer_(id);
    return true;
}

// No value means either that no handler is set or that the handler chose no colour.
std::optional<Color> HandlerTable::ControlColor(int controlId) const {
    if (!color_)
        return std::nullopt;
    return color_(controlId);
}

bool HandlerTable::Empty() const {
    return commands_.empty() && !hscroll_ && !timer_ && !color_;
}

// ---- Dialog ----

Dialog::Dialog(int templateId) : templateId_(templateId) {}

Dialog::~Dialog() = default;

// Returns -1 if the dialog is already open, no resource module is set or the layout is unknown.
// EndDialog can also pass -1, so that result alone doesn't prove the window never opened.
int Dialog::DoModal() {
    if (IsOpen())
        return -1;  // a dialog object runs once at a time
    const ResourceModule* module = CurrentResourceModule();
    const DialogTemplate* layout = module != nullptr ? module->FindDialog(templateId_) : nullptr;
    if (layout == nullptr)
        return -1;
    // Handlers are declared once per object, since a second run would append the same commands
    // again. Doing it here rather than in the constructor lets the derived class's override be
    // called.
    if (!handlersDeclared_) {
        DeclareHandlers(handlers_);
        handlersDeclared_ = true;
    }
    return CurrentBackend().RunModal(*this, *layout);
}

void Dialog::EndDialog(int result) {
    if (peer_ != nullptr)
        peer_->EndDialog(result);
}

// True copies from the controls to the variables, false the other way. Nothing is rolled back on
// failure: values exchanged before or after the missing control keep their new contents.
bool Dialog::UpdateData(bool saving) {
    if (peer_ == nullptr)
        return false;
    DataExchange dx(*this, saving);
    DoDataExchange(dx);
    return !dx.Failed();
}

Control Dialog::Item(int id) {
    Control control;
    control.owner_ = this;
    control.id_ = id;
    return control;
}

bool Dialog::HasControl(int id) const {
    return peer_ != nullptr && peer_->Exists(id);
}

// Ids missing from this layout are skipped, so one list can serve several layouts, and a string
// that can't be loaded leaves the control's text as it was.
void Dialog::SetControlTexts(const ControlText* texts, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!HasControl(texts[i].controlId))
            continue;
        if (std::optional<std::wstring> text = LoadText(texts[i].stringId))
            Item(texts[i].controlId).SetText(*text);
    }
}

void Dialog::SetTitle(const std::wstring& title) {
    if (peer_ != nullptr)
        peer_->SetTitle(title);
}

std::wstring Dialog::Title() const {
    return peer_ != nullptr ? peer_->Title() : std::wstring();
}

// Zero is the failure result, so it is refused as a timer id.
TimerId Dialog::SetTimer(TimerId id, unsigned periodMs) {
    if (peer_ == nullptr || id == 0)
        return 0;
    return peer_->SetTimer(id, periodMs) ? id : 0;
}

bool Dialog::KillTimer(TimerId id) {
    return peer_ != nullptr && peer_->KillTimer(id);
}

void Dialog::SetFocus(int controlId) {
    if (peer_ != nullptr)
        peer_->SetFocus(controlId);
}

void Dialog::RemoveSystemMenu() {
    if (peer_ != nullptr)
        peer_->RemoveSystemMenu();
}

void Dialog::SetIcon(const Icon& icon, IconSize size) {
    if (peer_ != nullptr && icon.valid)
        peer_->SetIcon(icon, size);
}

Point Dialog::ScreenToClient(Point point) const {
    return peer_ != nullptr ? peer_->ScreenToClient(point) : point;
}

Answer Dialog::ShowMessage(const std::wstring& text, Buttons buttons) {
    if (peer_ != nullptr)
        return peer_->ShowMessage(text, MessageCaption(), buttons);
    // The ui:: prefix is needed: the bare name would find this method again and recurse.
    return ui::ShowMessage(text, buttons);
}

void Dialog::DeclareHandlers(HandlerTable&) {}

void Dialog::DoDataExchange(DataExchange&) {}

bool Dialog::PreTranslateMessage(const Message&) {
    return false;
}

// An override should call this first to load the controls, as the exchange needs the open window.
// A failed exchange doesn't stop the dialog here.
bool Dialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

// The dialog stays open if the exchange fails. Saving comes before EndDialog, while the controls
// can still be read.
void Dialog::OnOK() {
    if (UpdateData(true))
        EndDialog(kIdOk);
}

void Dialog::OnCancel() {
    EndDialog(kIdCancel);
}

bool Dialog::IsMouseWheelForDialog(const Message& message) {
    return message.kind == Message::Kind::MouseWheel &&
           message.target != Message::Target::Elsewhere;
}

Answer ShowMessage(const std::wstring& text, Buttons buttons) {
    return CurrentBackend().ShowMessage(text, MessageCaption(), buttons);
}

// ---- DialogEvents ----

void DialogEvents::Attach(Dialog& dialog, WindowPeer* peer) {
    // The dialog borrows the peer without owning it, so the backend must call Detach before
    // destroying it.
    dialog.peer_ = peer;
}

void DialogEvents::Detach(Dialog& dialog) {
    dialog.peer_ = nullptr;
}

bool DialogEvents::InitDialog(Dialog& dialog) {
    return dialog.OnInitDialog();
}

bool DialogEvents::PreTranslate(Dialog& dialog, const Message& message) {
    return dialog.PreTranslateMessage(message);
}

// Clicks on OK and Cancel go to the virtual methods and never reach the handler table, so changing
// them means overriding OnOK or OnCancel. Other notifications with those ids still go to the
// table.
void DialogEvents::Command(Dialog& dialog, int controlId, Notify code) {
    if (code == Notify::Clicked && controlId == kIdOk) {
        dialog.OnOK();
        return;
    }
    if (code == Notify::Clicked && controlId == kIdCancel) {
        dialog.OnCancel();
        return;
    }
    dialog.handlers_.Command(controlId, code);
}

void DialogEvents::HScroll(Dialog& dialog, int controlId, ScrollCode code) {
    dialog.handlers_.HScroll(controlId, code);
}

void DialogEvents::Timer(Dialog& dialog, TimerId id) {
    dialog.handlers_.Timer(id);
}

std::optional<Color> DialogEvents::ControlColor(Dialog& dialog, int controlId) {
    return dialog.handlers_.ControlColor(controlId);
}

// ---- program-level operations ----

void InitCommonControls() {
    // Like the functions below, this needs no open dialog, but a replacement backend must be
    // installed beforehand to receive the call.
    CurrentBackend().InitCommonControls();
}

void EnumerateTopLevelWindows(size_t maxTitleChars,
                              const std::function<bool(const TopLevelWindow&)>& visit) {
    CurrentBackend().EnumerateTopLevelWindows(maxTitleChars, visit);
}

void BringToFront(WindowHandle window) {
    CurrentBackend().BringToFront(window);
}

Icon LoadAppIcon(int id) {
    return CurrentBackend().LoadAppIcon(id);
}

void OpenDocument(const std::wstring& path) {
    CurrentBackend().OpenDocument(path);
}

}  // namespace ui
