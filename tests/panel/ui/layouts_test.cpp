// The panel's two layouts: every listed control where it belongs, and what the headless
// backend builds from them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "panel/resources/panel_resources.h"
#include "panel/ui/headless/headless.h"

namespace {

using ui::Align;
using ui::ControlKind;
namespace style = ui::style;

// Compares the panel's layouts with tables of expected controls, then opens the settings layout on
// the headless backend. Expected is one table row, and ExpectControls looks up each row by id in a
// layout and compares kind, place, flags and alignment. Controls without an id cannot be found
// that way, so the settings test walks the layout for them. The last test checks that the opened
// dialog starts in the state the layout describes.
struct Expected {
    int id;
    ControlKind kind;
    ui::DluRect rect;
    unsigned flags;  // hidden, disabled, sunken, vertical scroll as listed
    Align align;
};

// Checks the rows against the layout, then that no id occurs twice. Controls that are not in the
// table pass unnoticed apart from the id check, so a test that wants an exact set also has to
// compare the count. A missing control ends this function early, but not the test that called it.
void ExpectControls(const ui::DialogTemplate& layout, const std::vector<Expected>& expected) {
    for (const Expected& e : expected) {
        const ui::ControlTemplate* c = layout.Find(e.id);
        ASSERT_NE(c, nullptr) << "control " << e.id;
        EXPECT_EQ(c->kind, e.kind) << e.id;
        EXPECT_EQ(c->rect.x, e.rect.x) << e.id;
        EXPECT_EQ(c->rect.y, e.rect.y) << e.id;
        EXPECT_EQ(c->rect.cx, e.rect.cx) << e.id;
        EXPECT_EQ(c->rect.cy, e.rect.cy) << e.id;
        // Only these four flags are compared. Other bits set in the layout are masked out and do
        // not fail a row.
        const unsigned listed =
            style::kHidden | style::kDisabled | style::kSunken | style::kVScroll;
        EXPECT_EQ(c->flags & listed, e.flags) << e.id;
        // Alignment counts for labels alone; in rows of other kinds, Align::Left is just a filler.
        if (e.kind == ControlKind::Label) {
            EXPECT_EQ(c->align, e.align) << e.id;
        }
    }
    std::set<int> ids;
    for (const ui::ControlTemplate& c : layout.controls) {
        // Controls without an id share kNoId, so they may repeat.
        if (c.id != ui::kNoId) {
            EXPECT_TRUE(ids.insert(c.id).second) << "id twice: " << c.id;
        }
    }
}

TEST(SettingsLayout, HasEveryListedControlInPlace) {
    const ui::DialogTemplate& d = res::SettingsLayout();
    EXPECT_EQ(d.id, 187);
    EXPECT_EQ(d.cx, 228);
    EXPECT_EQ(d.cy, 310);
    EXPECT_EQ(d.fontFace, L"MS Shell Dlg");
    EXPECT_EQ(d.fontPoints, 8);
    EXPECT_FALSE(d.systemMenu);
    EXPECT_TRUE(d.ownTaskbarButton);
    EXPECT_EQ(d.caption, L"");
    const auto L = ControlKind::Label;
    const auto G = ControlKind::GroupBox;
    const auto B = ControlKind::PushButton;
    const auto none = style::kNone;
    std::vector<Expected> expected = {
        {1136, ControlKind::DropDownList, {18, 5, 102, 30}, style::kVScroll, Align::Left},
        {1130, ControlKind::DropDownList, {78, 23, 60, 30}, style::kVScroll, Align::Left},
        {1129, L, {151, 7, 71, 8}, style::kHidden | style::kDisabled, Align::Left},
        {1038, G, {12, 57, 204, 80}, none, Align::Left},
        {1044, L, {17, 72, 30, 8}, none, Align::Right},
        {1012, ControlKind::Slider, {49, 65, 130, 18}, none, Align::Left},
        {1042, L, {185, 72, 30, 8}, none, Align::Left},
        {1061, L, {105, 90, 8, 8}, none, Align::Center},
        {1105, G, {26, 98, 177, 33}, none, Align::Left},
        {1103, L, {34, 109, 62, 8}, none, Align::Right},
        {1104, L, {34, 119, 62, 8}, none, Align::Right},
        {1101, L, {103, 109, 89, 8}, none, Align::Left},
        {1102, L, {103, 119, 89, 8}, none, Align::Left},
        {1037, G, {12, 140, 204, 62}, none, Align::Left},
        {1045, L, {23, 153, 175, 8}, none, Align::Left},
        {1046, L, {41, 163, 105, 12}, style::kSunken, Align::Left},
        {1034, L, {89, 180, 126, 19}, none, Align::Left},
        {1146, G, {12, 206, 204, 27}, none, Align::Left},
        {1147, ControlKind::CheckBox, {23, 218, 192, 10}, none, Align::Left},
        {1047, B, {12, 240, 54, 14}, none, Align::Left},
        {2, B, {102, 240, 54, 14}, none, Align::Left},
        {1043, B, {162, 240, 54, 14}, none, Align::Left},
        {1033, L, {7, 263, 215, 8}, none, Align::Center},
        {1032, L, {7, 275, 215, 8}, none, Align::Center},
        {1035, B, {7, 290, 90, 14}, none, Align::Left},
        {1, ControlKind::DefaultButton, {162, 290, 60, 14}, none, Align::Left},
    };
    // The numbers under the slider have ids 1050 to 1060 and texts 1 to 11. Their spacing is not
    // quite even, so each x is listed instead of computed. The last two, "10" and "11", are 9
    // units wide instead of 8.
    const int tickX[] = {55, 65, 75, 85, 95, 104, 115, 125, 135, 143, 157};
    for (int i = 0; i < 11; ++i) {
        expected.push_back({1050 + i, L, {tickX[i], 83, i >= 9 ? 9 : 8, 8}, none, Align::Center});
        EXPECT_EQ(d.Find(1050 + i)->text, std::to_wstring(i + 1));
    }
    ExpectControls(d, expected);

    EXPECT_EQ(d.Find(1136)->items.size(), 4u);  // placeholders until the first refresh
    EXPECT_EQ(d.Find(1147)->text, L"Match with the ASIO sample rate");
    EXPECT_EQ(d.Find(2)->text, L"Cancel");
    EXPECT_EQ(d.Find(1)->text, L"CLOSE");
    EXPECT_EQ(d.Find(1033)->text, L"__MODEL__ Driver Ver.x.x.x");

    // The unnamed ones: two etched frames, the rate caption and the hidden clock caption.
    std::map<std::wstring, const ui::ControlTemplate*> unnamed;
    int frames = 0;
    for (const ui::ControlTemplate& c : d.controls) {
        if (c.id != ui::kNoId)
            continue;
        if (c.kind == ControlKind::EtchedFrame)
            ++frames;
        // Keyed by text, since these labels have no id to look them up by.
        if (c.kind == ControlKind::Label)
            unnamed[c.text] = &c;
    }
    EXPECT_EQ(frames, 2);
    // The count is asserted before indexing because operator[] would add a null pointer for a
    // missing text, and the next line would dereference it.
    ASSERT_EQ(unnamed.count(L"SAMPLE RATE:"), 1u);
    EXPECT_EQ(unnamed[L"SAMPLE RATE:"]->rect.x, 24);
    EXPECT_EQ(unnamed[L"SAMPLE RATE:"]->rect.y, 26);
    ASSERT_EQ(unnamed.count(L"CLOCK:"), 1u);
    EXPECT_NE(unnamed[L"CLOCK:"]->flags & style::kHidden, 0u);
}

TEST(NoDeviceLayout, HasItsThreeControls) {
    const ui::DialogTemplate& d = res::NoDeviceLayout();
    EXPECT_EQ(d.id, 136);
    EXPECT_EQ(d.cx, 196);
    EXPECT_EQ(d.cy, 57);
    EXPECT_EQ(d.caption, L"__MODEL__ Driver Settings");
    EXPECT_FALSE(d.systemMenu);
    ExpectControls(d,
                   {{1041, ControlKind::Label, {12, 6, 174, 24}, style::kNone, Align::Left},
                    {1035, ControlKind::PushButton, {18, 36, 90, 14}, style::kNone, Align::Left},
                    {1, ControlKind::DefaultButton, {126, 36, 54, 14}, style::kNone, Align::Left}});
    // The table check does not notice extra controls; this count does.
    EXPECT_EQ(d.controls.size(), 3u);
}

TEST(PanelModule, FindsLayoutsTablesAndIcon) {
    const ui::ResourceModule& m = res::PanelResources();
    // Compares addresses: the module has to return the very object the layout function refers to,
    // not a copy. An unknown id gives null.
    EXPECT_EQ(m.FindDialog(187), &res::SettingsLayout());
    EXPECT_EQ(m.FindDialog(136), &res::NoDeviceLayout());
    EXPECT_EQ(m.FindDialog(188), nullptr);
    EXPECT_TRUE(m.HasIcon(128));
    EXPECT_EQ(m.strings.size(), 8u);
}

// The settings layout opened on the headless backend, by a dialog that does nothing else.
class OpenedLayout : public ::testing::Test {
  protected:
    // The screen is declared before the backend scope that uses it, so it is built first and
    // destroyed last. The resource module has to be set before a dialog opens, since its layouts
    // are looked up there, and the destructor clears it for later tests.
    OpenedLayout() : use_(screen_) { ui::SetResourceModule(&res::PanelResources()); }
    ~OpenedLayout() override { ui::SetResourceModule(nullptr); }

    ui::headless::Screen screen_;
    ui::ScopedBackend use_;
};

TEST_F(OpenedLayout, SettingsDialogStartsWithTheLayoutsStates) {
    class Plain : public ui::Dialog {
      public:
        Plain() : ui::Dialog(res::IDD_DRVPROP) {}
    } dlg;
    screen_.PlayUser([](ui::headless::DialogDriver& d) {
        EXPECT_EQ(d.FocusedId(), 1136);  // the first tab stop
        EXPECT_FALSE(d.IsVisible(1129));
        EXPECT_FALSE(d.IsEnabled(1129));
        EXPECT_TRUE(d.IsVisible(1060));
        EXPECT_EQ(d.Items(1136).size(), 4u);
        EXPECT_EQ(d.Selection(1136), -1);
        const ui::PixelRect slider = d.ClientRect(1012);
        // The expected rectangle comes from the same units as in the layout table, converted with
        // the backend's own base units, so it stays right if those change.
        const ui::PixelRect expected =
            ui::DluToPixels({49, 65, 130, 18}, ui::headless::kBaseUnitX, ui::headless::kBaseUnitY);
        EXPECT_EQ(slider.left, expected.left);
        EXPECT_EQ(slider.top, expected.top);
        EXPECT_EQ(slider.right, expected.right);
        EXPECT_EQ(slider.bottom, expected.bottom);
        // The focus is still on the drop-down list, which is no button, so Enter goes to the
        // default button with id 1 and DoModal returns kIdOk.
        EXPECT_TRUE(d.PressEnter());  // the default button: Close
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
}

}  // namespace
