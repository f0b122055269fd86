// A small dialog with one control of every kind, and the fixture that runs dialogs on a
// headless screen with a resource module of its own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "panel/ui/backend.h"
#include "panel/ui/desktop.h"
#include "panel/ui/dialog.h"
#include "panel/ui/headless/headless.h"
#include "panel/ui/resources.h"

namespace uitest {

// Handlers and data exchange address controls by these ids, so each must stay unique within the
// layout.
constexpr int kLayoutId = 900;
constexpr int kLabel = 10;
constexpr int kColouredLabel = 11;
constexpr int kButton = 20;
constexpr int kCheck = 30;
constexpr int kGroup = 40;
constexpr int kSlider = 50;
constexpr int kList = 60;
constexpr int kHiddenLabel = 70;
constexpr int kDisabledButton = 80;

inline ui::DialogTemplate MakeTestLayout() {
    using ui::ControlKind;
    namespace style = ui::style;
    ui::DialogTemplate d;
    d.id = kLayoutId;
    d.cx = 200;
    d.cy = 120;
    d.caption = L"Probe";
    // Returns a pointer into the vector so that a caller can set further fields. The next
    // push_back may move the elements, so the pointer may be used only within the same statement.
    auto add = [&](int id, ControlKind kind, ui::DluRect rect, const wchar_t* text,
                   unsigned flags = style::kNone) {
        ui::ControlTemplate c;
        c.id = id;
        c.kind = kind;
        c.rect = rect;
        c.text = text;
        c.flags = flags;
        d.controls.push_back(c);
        return &d.controls.back();
    };
    add(ui::kNoId, ControlKind::EtchedFrame, {2, 2, 196, 20}, L"");
    add(kLabel, ControlKind::Label, {10, 10, 60, 8}, L"label");
    add(kColouredLabel, ControlKind::Label, {80, 10, 60, 12}, L"rate", style::kSunken)->align =
        ui::Align::Center;
    add(kGroup, ControlKind::GroupBox, {4, 24, 190, 40}, L"group");
    add(kSlider, ControlKind::Slider, {10, 30, 130, 18}, L"", style::kTabStop);
    add(kList, ControlKind::DropDownList, {150, 30, 40, 40}, L"", style::kTabStop | style::kVScroll)
        ->items = {L"a", L"b", L"c"};
    add(kCheck, ControlKind::CheckBox, {10, 70, 100, 10}, L"check", style::kTabStop);
    add(kButton, ControlKind::PushButton, {10, 90, 50, 14}, L"button", style::kTabStop);
    add(kHiddenLabel, ControlKind::Label, {70, 90, 20, 8}, L"hidden", style::kHidden);
    // Has a click handler in ProbeDialog although it is disabled, so a click that gets through
    // shows up in the log as "disabled".
    add(kDisabledButton, ControlKind::PushButton, {100, 90, 20, 14}, L"off",
        style::kDisabled | style::kTabStop);
    add(ui::kIdCancel, ControlKind::PushButton, {130, 100, 30, 14}, L"Cancel", style::kTabStop);
    add(ui::kIdOk, ControlKind::DefaultButton, {165, 100, 30, 14}, L"OK", style::kTabStop);
    return d;
}

// Records what the framework hands it.
class ProbeDialog : public ui::Dialog {
  public:
    // The id is looked up in the installed resource module, so a module with this layout must be
    // in place, as HeadlessTest arranges.
    ProbeDialog() : ui::Dialog(kLayoutId) {}

    // Entries are added in the order of the calls, so a test can check the sequence as well as the
    // calls themselves.
    std::vector<std::string> log;
    ui::Slider slider;
    ui::ComboBox list;
    int checked = 0;
    // Differs from the template's "label", which shows whether data exchange put the member's text
    // into the control.
    std::wstring labelText = L"from member";
    bool dropWheel = false;
    // When false, a cancel is logged but the dialog stays open.
    bool cancelEnds = true;
    std::function<bool(ProbeDialog&)> onInit;                // replaces the default init
    std::function<void(ProbeDialog&, ui::TimerId)> onTimer;  // besides logging
    std::function<void(ProbeDialog&)> onButton;
    // While empty, even the coloured label gets no colour from the handler.
    std::optional<ui::Color> colour;

  protected:
    void DeclareHandlers(ui::HandlerTable& t) override {
        t.OnCommand(kButton, ui::Notify::Clicked, this, &ProbeDialog::OnButton);
        // A second entry for the same command: the first one wins.
        t.OnCommand(kButton, ui::Notify::Clicked, [this] { log.push_back("second entry"); });
        t.OnCommand(kCheck, ui::Notify::Clicked, [this] { log.push_back("check"); });
        t.OnCommand(kDisabledButton, ui::Notify::Clicked, [this] { log.push_back("disabled"); });
        t.OnCommand(kList, ui::Notify::DropDown, [this] { log.push_back("dropdown"); });
        t.OnCommand(kList, ui::Notify::CloseUp, [this] { log.push_back("closeup"); });
        // Reads the selection while the notification is being handled, so the log shows what a
        // handler would see at that moment.
        t.OnCommand(kList, ui::Notify::SelChange,
                    [this] { log.push_back("selchange " + std::to_string(list.CurSel())); });
        t.OnHScroll(this, &ProbeDialog::OnScroll);
        t.OnTimer(this, &ProbeDialog::OnTick);
        t.OnControlColor(this, &ProbeDialog::OnColour);
    }
    void DoDataExchange(ui::DataExchange& dx) override {
        dx.Bind(kSlider, slider);
        dx.Bind(kList, list);
        dx.Check(kCheck, checked);
        dx.Text(kLabel, labelText);
    }
    // Returning true drops the message before it reaches a control. With dropWheel off the filter
    // is not even asked.
    bool PreTranslateMessage(const ui::Message& m) override {
        return dropWheel && IsMouseWheelForDialog(m);
    }
    bool OnInitDialog() override {
        log.push_back("init");
        // The hook's result becomes the result of the init, and the base class's init is then
        // skipped.
        if (onInit)
            return onInit(*this);
        return ui::Dialog::OnInitDialog();
    }
    void OnOK() override {
        log.push_back("ok");
        ui::Dialog::OnOK();
    }
    void OnCancel() override {
        log.push_back("cancel");
        if (cancelEnds)
            ui::Dialog::OnCancel();
    }

  private:
    void OnButton() {
        // Logged before the hook runs, so whatever the hook causes comes after "button" in the
        // log.
        log.push_back("button");
        if (onButton)
            onButton(*this);
    }
    // Id, code and position go into one entry: code 1 on the slider at position 6 gives "scroll 50
    // 1 pos 6".
    void OnScroll(int id, ui::ScrollCode code) {
        log.push_back("scroll " + std::to_string(id) + " " +
                      std::to_string(static_cast<int>(code)) + " pos " +
                      std::to_string(slider.Pos()));
    }
    void OnTick(ui::TimerId id) {
        log.push_back("timer " + std::to_string(id));
        if (onTimer)
            onTimer(*this, id);
    }
    std::optional<ui::Color> OnColour(int id) {
        if (id == kColouredLabel)
            return colour;
        return std::nullopt;
    }
};

// Gives each test a fresh screen and module. The module points at the layout and strings held
// here, and the destructor clears the global pointer before these members go away.
class HeadlessTest : public ::testing::Test {
  protected:
    HeadlessTest() : backend_(screen) {
        layout_ = MakeTestLayout();
        module_.dialogs = {&layout_};
        module_.strings = {&english_};
        module_.icons = {128};
        ui::SetResourceModule(&module_);
    }
    ~HeadlessTest() override { ui::SetResourceModule(nullptr); }

    // Must be declared before backend_, which is built on it: members are constructed in this
    // order and destroyed in reverse, so the screen outlives the backend.
    ui::headless::Screen screen;
    ui::ScopedLanguage language_{ui::Language::English};

  private:
    ui::ScopedBackend backend_;
    ui::DialogTemplate layout_;
    static constexpr ui::StringEntry kEntries[] = {{57344, L" "}, {1, L"one"}};
    ui::StringTable english_{ui::Language::English, kEntries, 2};
    ui::ResourceModule module_;
};

}  // namespace uitest
