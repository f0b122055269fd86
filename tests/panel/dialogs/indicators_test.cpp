// The clock, current-rate and rate-change indicators, on a port of the layout that shows them.
#include "panel/resources/ids.h"
#include "panel_fixture.h"

namespace paneltest {
namespace {

// Checks the clock state text, the current rate with its colour and the rate-change notice against
// what the simulated device reports. The constructor copies the settings layout, reveals the clock
// state control, adds the two labels and installs a resource module that points at the copy, all
// before a dialog is created. SetClock then changes the device, and advancing the time by 330 ms
// lets the dialog's refresh timer pick the change up. The last test runs on the unchanged layout
// instead.
class IndicatorTest : public PanelTest {
  protected:
    IndicatorTest() {
        layout_ = res::SettingsLayout();
        for (ui::ControlTemplate& c : layout_.controls) {
            if (c.id == res::IDC_CLOCK_STATE)
                c.flags &= ~(ui::style::kHidden | ui::style::kDisabled);
        }
        auto label = [this](int id, ui::DluRect rect) {
            ui::ControlTemplate c;
            c.id = id;
            c.kind = ui::ControlKind::Label;
            c.rect = rect;
            c.text = L"";
            layout_.controls.push_back(c);
        };
        label(res::IDC_CURRENT_RATE, {150, 26, 60, 8});
        label(res::IDC_RATE_NOTICE, {12, 36, 200, 8});
        module_ = res::PanelResources();
        // The entry is taken by reference, so the assignment redirects the module's own pointer;
        // layout_ must stay alive while dialogs are created from it.
        for (const ui::DialogTemplate*& d : module_.dialogs) {
            if (d->id == res::IDD_DRVPROP)
                d = &layout_;
        }
        // Replaces the module that the base constructor installed.
        ui::SetResourceModule(&module_);
    }

    void SetClock(uint32_t running, uint32_t selected, int external, int locked) {
        ASSERT_TRUE(sim->component.Set(1, "clockState",
                                       "{\"runningRate\": " + std::to_string(running) +
                                           ", \"selectedRate\": " + std::to_string(selected) +
                                           ", \"external\": " + std::to_string(external) +
                                           ", \"locked\": " + std::to_string(locked) + "}"));
    }

  private:
    ui::DialogTemplate layout_;
    ui::ResourceModule module_;
};

TEST_F(IndicatorTest, IndicatorsFollowTheClockState) {
    Plug(Device({1}));
    RunSettings([&](DialogDriver& d) {
        EXPECT_EQ(d.Text(res::IDC_CURRENT_RATE), L" 48000Hz");
        EXPECT_EQ(d.TextColor(res::IDC_CURRENT_RATE), ui::kBlack);
        EXPECT_EQ(d.Text(res::IDC_RATE_NOTICE), L"");
        EXPECT_TRUE(d.IsVisible(res::IDC_RATE_NOTICE));
        EXPECT_EQ(d.Text(res::IDC_CLOCK_STATE), L"INTERNAL");

        // Running at 44100 with 48000 selected: the label keeps the selected rate and turns red,
        // while the notice and the clock state name the running one.
        SetClock(44100, 48000, 1, 1);
        d.AdvanceTime(330);
        EXPECT_EQ(d.Text(res::IDC_CURRENT_RATE), L" 48000Hz");
        EXPECT_EQ(d.TextColor(res::IDC_CURRENT_RATE), ui::kRed);
        EXPECT_EQ(d.Text(res::IDC_RATE_NOTICE),
                  ui::Format(Text(res::IDS_RATE_CHANGED).c_str(), 44100));
        // The comparison above builds its expectation from the same string resource, so this line
        // makes sure that the number really appears in it.
        EXPECT_NE(d.Text(res::IDC_RATE_NOTICE).find(L" 44100 Hz"), std::wstring::npos);
        EXPECT_EQ(d.Text(res::IDC_CLOCK_STATE), L"EXTERNAL ( 44100 Hz)");
        // Only the current-rate label gets a colour of its own.
        EXPECT_NE(d.TextColor(res::IDC_RATE_NOTICE), ui::kRed);

        // Equal rates clear the colour and the notice, and the missing lock replaces the rate in
        // the clock text.
        SetClock(48000, 48000, 1, 0);
        d.AdvanceTime(330);
        EXPECT_EQ(d.Text(res::IDC_CLOCK_STATE), L"EXTERNAL (Unlock)");
        EXPECT_EQ(d.TextColor(res::IDC_CURRENT_RATE), ui::kBlack);
        EXPECT_EQ(d.Text(res::IDC_RATE_NOTICE), L"");

        ASSERT_TRUE(sim->component.Unplug(1));
        d.AdvanceTime(330);
        EXPECT_EQ(d.Text(res::IDC_CLOCK_STATE), L"---");
        EXPECT_FALSE(d.IsEnabled(res::IDC_CLOCK_STATE));
        EXPECT_EQ(d.Text(res::IDC_CURRENT_RATE), L"---");
        EXPECT_FALSE(d.IsEnabled(res::IDC_CURRENT_RATE));
        d.Click(ui::kIdOk);
    });
}

TEST_F(PanelTest, ReferenceLayoutShowsNoIndicator) {
    sim::Config config = Device({1});
    // An external clock would give the dialog something to write, so finding the layout's own
    // text, which ends in "Unlocked" and not "Unlock", shows that the hidden control was left
    // alone.
    config.instances[0].clockState.external = 1;
    Plug(config);
    RunSettings([&](DialogDriver& d) {
        EXPECT_FALSE(d.Exists(res::IDC_CURRENT_RATE));
        EXPECT_FALSE(d.Exists(res::IDC_RATE_NOTICE));
        EXPECT_FALSE(d.IsVisible(res::IDC_CLOCK_STATE));
        EXPECT_EQ(d.Text(res::IDC_CLOCK_STATE), L"EXTERNAL (Unlocked)");  // the layout's text
        d.Click(ui::kIdOk);
    });
}

}  // namespace
}  // namespace paneltest
