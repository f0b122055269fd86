// The two dialog layouts. Texts are the layouts' English ones; the dialogs replace most of
// them from the string table when they open.
#include "panel/resources/panel_resources.h"

namespace res {

namespace {

using ui::Align;
using ui::ControlKind;
using ui::ControlTemplate;
using ui::DluRect;
using ui::kNoId;
namespace style = ui::style;

// Fixes the kind to Label and is the one helper that sets an alignment; a plain left-aligned
// caption needs just number, rectangle and text.
ControlTemplate Label(int id, DluRect rect, const wchar_t* text, Align align = Align::Left,
                      unsigned flags = style::kNone) {
    ControlTemplate c;
    c.id = id;
    c.kind = ControlKind::Label;
    c.rect = rect;
    c.text = text;
    c.align = align;
    c.flags = flags;
    return c;
}

// For the remaining kinds of control. The alignment is not set here and keeps the default of
// ControlTemplate.
ControlTemplate Make(int id, ControlKind kind, DluRect rect, const wchar_t* text,
                     unsigned flags = style::kNone) {
    ControlTemplate c;
    c.id = id;
    c.kind = kind;
    c.rect = rect;
    c.text = text;
    c.flags = flags;
    return c;
}

// Lets a layout reuse a text of the English table instead of holding a second copy. A number the
// table lacks gives an empty text, not null, so the result can go straight into a control.
const wchar_t* English(unsigned id) {
    const wchar_t* text = EnglishStrings().Find(id);
    return text != nullptr ? text : L"";
}

// Rectangles are x, y, width and height in dialog units: the frame {6, 11, 216, 35} ends at 6 +
// 216 = 222 and so leaves 6 units on both sides of the width of 228. A control that is moved has
// to stay inside 228 by 310.
ui::DialogTemplate BuildSettings() {
    ui::DialogTemplate d;
    d.id = IDD_DRVPROP;
    d.cx = 228;
    d.cy = 310;
    d.caption = L"";
    d.ownTaskbarButton = true;
    d.systemMenu = false;
    auto& c = d.controls;

    c.push_back(Make(kNoId, ControlKind::EtchedFrame, {6, 11, 216, 35}, L""));
    // Built as a local because push_back stores a copy: items given to `devices` after that call
    // would not reach the layout.
    ControlTemplate devices = Make(IDC_DEVICE_LIST, ControlKind::DropDownList, {18, 5, 102, 30},
                                   L"", style::kVScroll | style::kTabStop);
    // Stand-ins until the first refresh fills the list from the device.
    devices.items = {L"KAVELO-6", L"KAVELO-6(2)", L"KAVELO-6(3)", L"KAVELO-6(4)"};
    c.push_back(devices);
    // Carries no number, so kSettingsControlTexts cannot name it and the string tables do not
    // translate this caption.
    c.push_back(Label(kNoId, {24, 26, 48, 8}, L"SAMPLE RATE:"));
    c.push_back(Make(IDC_RATE_LIST, ControlKind::DropDownList, {78, 23, 60, 30}, L"",
                     style::kVScroll | style::kTabStop));
    // The clock caption and its read-out sit to the right of the device list, which ends at 18 +
    // 102 = 120; both start hidden.
    c.push_back(Label(kNoId, {126, 7, 28, 8}, L"CLOCK:", Align::Left, style::kHidden));
    c.push_back(Label(IDC_CLOCK_STATE, {151, 7, 71, 8}, L"EXTERNAL (Unlocked)", Align::Left,
                      style::kHidden | style::kDisabled));

    // The second frame runs from 53 to 53 + 207 = 260, around everything down to the Default,
    // Revert and Apply row; the version line starts below it at 263.
    c.push_back(Make(kNoId, ControlKind::EtchedFrame, {6, 53, 216, 207}, L""));
    c.push_back(
        Make(IDC_BUFFER_GROUP, ControlKind::GroupBox, {12, 57, 204, 80}, L"Audio Buffer Size"));
    c.push_back(Label(IDC_SLIDER_MIN, {17, 72, 30, 8}, L"Min.", Align::Right));
    c.push_back(
        Make(IDC_BUFFER_SLIDER, ControlKind::Slider, {49, 65, 130, 18}, L"", style::kTabStop));
    c.push_back(Label(IDC_SLIDER_MAX, {185, 72, 30, 8}, L"Max."));
    // The steps between labels are uneven (10 at first, but 9, 11, 8 and 14 further on), so the
    // positions are a table and not a formula.
    static const int tickX[11] = {55, 65, 75, 85, 95, 104, 115, 125, 135, 143, 157};
    static const wchar_t* const tickText[11] = {L"1", L"2", L"3", L"4",  L"5", L"6",
                                                L"7", L"8", L"9", L"10", L"11"};
    // Control numbers follow the index: i = 0 gives 1050 with "1", i = 10 gives 1060 with "11".
    // Another tick needs both arrays, this bound and IDC_TICK_LAST changed, and 1061 is already
    // taken by the default mark.
    for (int i = 0; i < 11; ++i) {
        const int width = (i >= 9) ? 9 : 8;  // the two-digit labels are one unit wider
        c.push_back(
            Label(IDC_TICK_FIRST + i, {tickX[i], 83, width, 8}, tickText[i], Align::Center));
    }
    // Lies one row below the tick labels, under "6", whose label starts at x = 104.
    c.push_back(Label(IDC_DEFAULT_MARK, {105, 90, 8, 8}, L"^", Align::Center));
    c.push_back(Make(IDC_PERF_GROUP, ControlKind::GroupBox, {26, 98, 177, 33},
                     L"Audio Streaming Performance"));
    c.push_back(Label(IDC_REALTIME_CAPTION, {34, 109, 62, 8}, L"Real Time:", Align::Right));
    c.push_back(Label(IDC_STABILITY_CAPTION, {34, 119, 62, 8}, L"Stability:", Align::Right));
    // This row and the next share the left edge 103, so that their lengths can be compared by eye.
    c.push_back(Label(IDC_REALTIME_ROW, {103, 109, 89, 8}, L"OOOOOOOOOOO"));
    c.push_back(Label(IDC_STABILITY_ROW, {103, 119, 89, 8}, L"O"));

    c.push_back(Make(IDC_ASIO_GROUP, ControlKind::GroupBox, {12, 140, 204, 62}, L"ASIO Setting"));
    c.push_back(Label(IDC_ASIO_SIZE_CAPTION, {23, 153, 175, 8}, L"ASIO Buffer Size:"));
    c.push_back(
        Label(IDC_ASIO_SIZE, {41, 163, 105, 12}, L"--- samples", Align::Left, style::kSunken));
    // The text holds a line break, and the height of 19 leaves room for two lines of 8 units.
    c.push_back(Label(IDC_CREDIT, {89, 180, 126, 19}, English(IDS_CREDIT)));

    c.push_back(Make(IDC_WINSOUND_GROUP, ControlKind::GroupBox, {12, 206, 204, 27},
                     L"Windows sound Setting"));
    c.push_back(Make(IDC_MATCH_RATE, ControlKind::CheckBox, {23, 218, 192, 10},
                     L"Match with the ASIO sample rate", style::kTabStop));

    c.push_back(
        Make(IDC_DEFAULT, ControlKind::PushButton, {12, 240, 54, 14}, L"Default", style::kTabStop));
    // Uses the number ui::kIdCancel, which ties the button to OnCancel, the settings dialog's
    // Revert; the string table replaces the text "Cancel".
    c.push_back(
        Make(IDC_REVERT, ControlKind::PushButton, {102, 240, 54, 14}, L"Cancel", style::kTabStop));
    c.push_back(
        Make(IDC_APPLY, ControlKind::PushButton, {162, 240, 54, 14}, L"Apply", style::kTabStop));
    c.push_back(Label(IDC_VERSION, {7, 263, 215, 8}, L"__MODEL__ Driver Ver.x.x.x", Align::Center));
    c.push_back(Label(IDC_NOTICE, {7, 275, 215, 8}, English(IDS_NOTICE), Align::Center));
    c.push_back(Make(IDC_README, ControlKind::PushButton, {7, 290, 90, 14}, L"Show \"README\"",
                     style::kTabStop));
    c.push_back(
        Make(IDC_CLOSE, ControlKind::DefaultButton, {162, 290, 60, 14}, L"CLOSE", style::kTabStop));
    return d;
}

// Each of the three controls is listed in kNoDeviceControlTexts and the dialog sets its own title,
// so the texts here are overwritten when it opens.
ui::DialogTemplate BuildNoDevice() {
    ui::DialogTemplate d;
    d.id = IDD_NODEVICE;
    d.cx = 196;
    d.cy = 57;
    d.caption = L"__MODEL__ Driver Settings";
    d.ownTaskbarButton = false;
    d.systemMenu = false;
    auto& c = d.controls;
    c.push_back(Label(IDC_NODEVICE_TEXT, {12, 6, 174, 24},
                      L"To make settings, connect the device and then execute once again."));
    c.push_back(Make(IDC_README, ControlKind::PushButton, {18, 36, 90, 14}, L"Show \"README\"",
                     style::kTabStop));
    c.push_back(
        Make(ui::kIdOk, ControlKind::DefaultButton, {126, 36, 54, 14}, L"OK", style::kTabStop));
    return d;
}

}  // namespace

const ui::DialogTemplate& SettingsLayout() {
    // Built on the first call and then shared; the reference stays valid until the program ends.
    static const ui::DialogTemplate layout = BuildSettings();
    return layout;
}

const ui::DialogTemplate& NoDeviceLayout() {
    static const ui::DialogTemplate layout = BuildNoDevice();
    return layout;
}

const ui::ResourceModule& PanelResources() {
    // The module keeps the addresses of layouts and string tables, not copies, so what it points
    // to must live as long as the module; function-local statics do. A new language has to be
    // added to this list as well as declared in the header.
    static const ui::ResourceModule module = [] {
        ui::ResourceModule m;
        m.dialogs = {&SettingsLayout(), &NoDeviceLayout()};
        m.strings = {&GermanStrings(), &SpanishStrings(),    &FrenchStrings(),  &ItalianStrings(),
                     &DutchStrings(),  &PortugueseStrings(), &EnglishStrings(), &JapaneseStrings()};
        m.icons = {IDI_APP};
        return m;
    }();
    return module;
}

}  // namespace res
