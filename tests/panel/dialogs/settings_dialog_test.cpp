// The settings dialog against the simulated device: initialisation, the slider and its
// read-outs, the device and rate lists, and the refresh timer.
#include <algorithm>

#include "panel/resources/ids.h"
#include "panel_fixture.h"
#include "protocol/requests.h"
#include "protocol/tables.h"

namespace paneltest {
namespace {

using ui::headless::SliderPixel;

// Drives the settings dialog as a user would and compares its controls with the state of a
// simulated device and the requests that reached it. A test plugs in a configuration, adjusted
// beforehand by WithLevel or WithRate, and RunSettings then plays its script while the dialog is
// open. Changes made to the device in a script show up only when the refresh timer fires, so
// scripts advance the time by its 330 ms period before they look. Request counts taken before and
// after a step show whether the dialog asked or changed anything.
sim::Config WithLevel(sim::Config config, int32_t level, uint32_t rateMatchOff = 0) {
    for (auto& instance : config.instances) {
        instance.settings.bufferLevel = level;
        instance.settings.rateMatchOff = rateMatchOff;
        // The output mode is looked up by level to keep the two settings consistent, so the level
        // must be a valid index of that table.
        instance.settings.outputMode = protocol::levelOutputMode[level];
    }
    return config;
}

// Works on a copy, so calls can be nested around Device().
sim::Config WithRate(sim::Config config, uint32_t rate) {
    for (auto& instance : config.instances)
        instance.rate = rate;
    return config;
}

// ---- initialisation ----

TEST_F(PanelTest, InitialisationShowsTheStoredSettingsWithTheTimerRunning) {
    // Level 3 differs from the 5 that a plain Device() starts with, so the slider can only have it
    // from the stored settings.
    Plug(WithLevel(Device({1}), 3, 1));
    const int result = RunSettings([&](DialogDriver& d) {
        EXPECT_EQ(d.Title(), L"KAVELO-6 Driver Settings");
        EXPECT_EQ(d.SliderPos(res::IDC_BUFFER_SLIDER), 3);
        EXPECT_EQ(d.State(res::IDC_BUFFER_SLIDER)->rangeMin, 0);
        EXPECT_EQ(d.State(res::IDC_BUFFER_SLIDER)->rangeMax, 9);
        EXPECT_FALSE(d.IsChecked(res::IDC_MATCH_RATE));  // rateMatchOff 1
        EXPECT_FALSE(d.IsEnabled(res::IDC_APPLY));
        EXPECT_TRUE(d.TimerRunning(panel::CDrvPropDlg::kRefreshTimerId));
        EXPECT_EQ(d.TimerPeriod(panel::CDrvPropDlg::kRefreshTimerId), 330u);
        EXPECT_EQ(d.RunningTimerCount(), 1u);
        // The layout's placeholder items are gone after the first refresh.
        EXPECT_EQ(d.Items(res::IDC_DEVICE_LIST), std::vector<std::wstring>{L"KAVELO-6"});
        EXPECT_EQ(d.Selection(res::IDC_DEVICE_LIST), 0);
        // Rates are padded to six characters, which lines up five-digit and six-digit values.
        EXPECT_EQ(d.Items(res::IDC_RATE_LIST),
                  (std::vector<std::wstring>{L" 44100 Hz", L" 48000 Hz", L" 88200 Hz", L" 96000 Hz",
                                             L"176400 Hz", L"192000 Hz", L"352800 Hz"}));
        EXPECT_EQ(d.SelectedText(res::IDC_RATE_LIST), L" 48000 Hz");
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"   96 samples ( 48000 Hz)");
        // The real-time row has ten minus the level marks and the stability row has the level plus
        // one, so level 3 gives 7 and 4.
        EXPECT_EQ(d.Text(res::IDC_REALTIME_ROW), L"OOOOOOO");
        EXPECT_EQ(d.Text(res::IDC_STABILITY_ROW), L"OOOO");
        // Texts from the string table; the rate caption and tick labels stay as laid out.
        EXPECT_EQ(d.Text(ui::kIdCancel), L"Revert");
        EXPECT_EQ(d.Text(ui::kIdOk), L"Close");
        EXPECT_EQ(d.Text(res::IDC_BUFFER_GROUP), L"Audio Buffer Size");
        EXPECT_EQ(d.Text(res::IDC_TICK_FIRST), L"1");
        d.Click(ui::kIdOk);
    });
    EXPECT_EQ(result, ui::kIdOk);
    EXPECT_TRUE(screen.Messages().empty());
    // Opening and closing the dialog without a change must not write the settings back.
    EXPECT_EQ(Requests(1, "IOCTL_SET_SETTINGS"), 0u);
}

TEST_F(PanelTest, UnreadableSettingsEndTheDialogBeforeTheUserSeesIt) {
    // Two ways to fail: the request succeeds but reports status 0, or the request itself fails.
    // Both must end the dialog in the same way.
    for (const char* how : {"status", "failure"}) {
        SCOPED_TRACE(how);
        Plug(Device({1}));
        if (std::string(how) == "status")
            ASSERT_TRUE(sim->component.Set(1, "settingsStatus", "0"));
        else
            ASSERT_TRUE(sim->component.Fail(1, "IOCTL_GET_SETTINGS"));
        // The screen keeps the dialogs of both rounds, so the new one is counted from here.
        const size_t before = screen.Dialogs().size();
        // Run without a user script, because the dialog has to end by itself before a user could
        // act.
        panel::CDrvPropDlg dlg;
        panel::FillDevicePathTable(dlg.Paths());
        EXPECT_EQ(dlg.DoModal(), ui::kIdCancel);
        ASSERT_EQ(screen.Dialogs().size(), before + 1);
        EXPECT_FALSE(screen.Dialogs().back().shownToUser);
        ASSERT_FALSE(screen.Messages().empty());
        EXPECT_EQ(screen.Messages().back().text, Text(res::IDS_CONNECT_DEVICE));
        EXPECT_EQ(screen.Messages().back().caption, L" ");
        EXPECT_EQ(screen.Messages().back().icon, ui::MessageIcon::Warning);
        // Closed before it filled anything from the device.
        const auto* list = screen.Dialogs().back().Find(res::IDC_DEVICE_LIST);
        ASSERT_NE(list, nullptr);
        // The first refresh would have replaced these items, so finding them shows that
        // initialisation stopped earlier.
        EXPECT_EQ(list->items.size(), 4u);  // the layout's placeholders
    }
}

TEST_F(PanelTest, MouseWheelChangesNothing) {
    Plug(Device({1}));
    RunSettings([&](DialogDriver& d) {
        const int sel = d.Selection(res::IDC_RATE_LIST);
        // kNoId stands for a wheel turn over no particular control.
        for (int id : {res::IDC_BUFFER_SLIDER, res::IDC_RATE_LIST, res::IDC_DEVICE_LIST,
                       static_cast<int>(ui::kNoId)}) {
            EXPECT_FALSE(d.Wheel(id, -120)) << id;
            EXPECT_FALSE(d.Wheel(id, 120)) << id;
        }
        EXPECT_EQ(d.SliderPos(res::IDC_BUFFER_SLIDER), 5);
        EXPECT_EQ(d.Selection(res::IDC_RATE_LIST), sel);
        EXPECT_EQ(d.Selection(res::IDC_DEVICE_LIST), 0);
        EXPECT_FALSE(d.IsEnabled(res::IDC_APPLY));
        d.Click(ui::kIdOk);
    });
    // A wheel turn that moved the rate list could have switched the device's rate, so the requests
    // are checked as well as the selection.
    EXPECT_EQ(Requests(1, "IOCTL_SET_DEVICE_RATE"), 0u);
}

// ---- slider and read-outs ----

TEST_F(PanelTest, SliderLabelsSitCentredUnderTheirTicks) {
    Plug(Device({1}));
    RunSettings([&](DialogDriver& d) {
        const ui::PixelRect slider = d.ScreenRect(res::IDC_BUFFER_SLIDER);
        // SliderPixel gives the offset of a position within the slider for the range 0 to 9;
        // adding the slider's left edge makes it a screen coordinate comparable with ScreenRect.
        auto tickX = [&](int pos) { return slider.left + SliderPixel(slider.Width(), 0, 9, pos); };
        for (int i = 0; i <= 9; ++i) {
            const int id = res::IDC_TICK_FIRST + i;
            SCOPED_TRACE(id);
            EXPECT_TRUE(d.IsVisible(id));
            const ui::PixelRect r = d.ScreenRect(id);
            // Half the label's width to the left of the tick, in whole pixels: a label 10 pixels
            // wide starts 5 before it.
            EXPECT_EQ(r.left, tickX(i) - r.Width() / 2);
            EXPECT_EQ(r.top, d.ScreenRect(res::IDC_TICK_FIRST).top);  // the layout's row
        }
        // The slider's ten positions use up the first ten labels, so the last one has no tick to
        // stand under.
        EXPECT_FALSE(d.IsVisible(res::IDC_TICK_LAST));  // "11"
        const ui::PixelRect mark = d.ScreenRect(res::IDC_DEFAULT_MARK);
        EXPECT_EQ(mark.left, tickX(5) - mark.Width() / 2);
        EXPECT_GT(mark.top, d.ScreenRect(res::IDC_TICK_FIRST).top);
        const auto& ticks = d.State(res::IDC_BUFFER_SLIDER)->ticks;
        // Only the inner positions 1 to 8 are looked for, not the two ends of the range.
        for (int p = 1; p < 9; ++p)
            EXPECT_NE(std::find(ticks.begin(), ticks.end(), p), ticks.end()) << p;
        d.Click(ui::kIdOk);
    });
}

TEST_F(PanelTest, SliderPositionsSetTheRowsAndTheSizeAtOnce) {
    struct Case {
        uint32_t rate;
        int position;
        const wchar_t* size;
        const wchar_t* realTime;
        const wchar_t* stability;
    };
    // The size depends on both rate and position: 2048 samples at 48000 Hz become 8192 at 176400
    // Hz, and 48 become 384 at 384000 Hz. The rows depend on the position alone.
    const Case cases[] = {
        {48000, 0, L"   48 samples ( 48000 Hz)", L"OOOOOOOOOO", L"O"},
        {48000, 9, L" 2048 samples ( 48000 Hz)", L"O", L"OOOOOOOOOO"},
        {176400, 9, L" 8192 samples (176400 Hz)", L"O", L"OOOOOOOOOO"},
        {384000, 0, L"  384 samples (384000 Hz)", L"OOOOOOOOOO", L"O"},
        {44100, 5, L"  256 samples ( 44100 Hz)", L"OOOOO", L"OOOOOO"},
        // Above the table: 3.4 ms of samples at every level.
        {400000, 0, L" 1360 samples (400000 Hz)", L"OOOOOOOOOO", L"O"},
        {400000, 9, L" 1360 samples (400000 Hz)", L"O", L"OOOOOOOOOO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " at " + std::to_string(c.position));
        Plug(WithRate(Device({1}), c.rate));
        RunSettings([&](DialogDriver& d) {
            // The slider starts at 5, so the case that ends there goes to 4 first; otherwise its
            // second drag would move nothing and there would be no movement to test.
            EXPECT_TRUE(d.DragSlider(res::IDC_BUFFER_SLIDER, c.position == 5 ? 4 : 5));
            EXPECT_TRUE(d.DragSlider(res::IDC_BUFFER_SLIDER, c.position));
            // No timer tick: the movement itself updates the read-out and enables Apply.
            EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), c.size);
            EXPECT_EQ(d.Text(res::IDC_REALTIME_ROW), c.realTime);
            EXPECT_EQ(d.Text(res::IDC_STABILITY_ROW), c.stability);
            EXPECT_TRUE(d.IsEnabled(res::IDC_APPLY));
            d.Click(ui::kIdOk);
        });
    }
}

TEST_F(PanelTest, ReadOutPrefersTheAsioDriversRate) {
    Plug(Device({1}));
    // Stores a rate on the device as the ASIO driver's, different from the 48000 Hz the device
    // itself runs at, before the dialog opens.
    protocol::AsioStateRecord asio{};
    asio.deviceCount = 1;
    asio.sampleRate = 44100;
    panel::DevicePathTable paths;
    panel::FillDevicePathTable(paths);
    ASSERT_TRUE(panel::SendRequest(paths, 0, protocol::IOCTL_SET_ASIO_STATE, &asio, sizeof asio));
    RunSettings([&](DialogDriver& d) {
        // Level 5 gives 256 samples at 44100 Hz and at 48000 Hz alike, so only the rate in
        // brackets tells which one was used.
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"  256 samples ( 44100 Hz)");
        EXPECT_EQ(d.SelectedText(res::IDC_RATE_LIST), L" 48000 Hz");  // the device's own
        d.Click(ui::kIdOk);
    });
}

TEST_F(PanelTest, WithoutInstancesTheReadOutHasNoRateAndTheListsAreDisabled) {
    Plug(Device({1}));
    RunSettings([&](DialogDriver& d) {
        // The rows follow the slider and not the device, so they must survive the unplugging
        // unchanged.
        const std::wstring rows = d.Text(res::IDC_REALTIME_ROW);
        ASSERT_TRUE(sim->component.Unplug(1));
        // Fires the timer directly, without advancing the clock.
        EXPECT_TRUE(d.FireTimer(panel::CDrvPropDlg::kRefreshTimerId));
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"--- samples (--- Hz)");
        EXPECT_EQ(d.Text(res::IDC_REALTIME_ROW), rows);
        EXPECT_FALSE(d.IsEnabled(res::IDC_DEVICE_LIST));
        EXPECT_FALSE(d.IsEnabled(res::IDC_RATE_LIST));
        // The device list mirrors the (empty) set; the rate list keeps what it showed.
        EXPECT_TRUE(d.Items(res::IDC_DEVICE_LIST).empty());
        EXPECT_EQ(d.Items(res::IDC_RATE_LIST).size(), 7u);
        // Back again: the list is rebuilt and the instance chosen.
        ASSERT_TRUE(sim->component.Plug(1));
        d.AdvanceTime(330);
        EXPECT_TRUE(d.IsEnabled(res::IDC_DEVICE_LIST));
        EXPECT_EQ(d.Selection(res::IDC_DEVICE_LIST), 0);
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"  256 samples ( 48000 Hz)");
        d.Click(ui::kIdOk);
    });
}

// ---- device and rate lists ----

TEST_F(PanelTest, OnlyInstanceThreeIsListedChosenAndAsked) {
    Plug(Device({3}));
    RunSettings([&](DialogDriver& d) {
        EXPECT_EQ(d.Items(res::IDC_DEVICE_LIST), std::vector<std::wstring>{L"KAVELO-6(3)"});
        EXPECT_EQ(d.Selection(res::IDC_DEVICE_LIST), 0);
        EXPECT_GT(Requests(3, "IOCTL_GET_CLOCK_STATE"), 0u);
        // One request for each of the seven rates the list can hold. The count is taken before any
        // time passes, since later refreshes may ask again.
        EXPECT_EQ(Requests(3, "IOCTL_CHECK_DEVICE_RATE"), 7u);
        const int item = static_cast<int>(d.Items(res::IDC_RATE_LIST).size()) - 1;  // 352800
        EXPECT_TRUE(d.Choose(res::IDC_RATE_LIST, item));
        EXPECT_FALSE(d.IsEnabled(res::IDC_APPLY));  // a rate is no setting
        d.Click(ui::kIdOk);
    });
    EXPECT_EQ(Requests(3, "IOCTL_SET_DEVICE_RATE"), 1u);
    // The choice took effect on the device at once, without Apply.
    EXPECT_EQ(sim->State(3).streamRate, 352800u);
    EXPECT_EQ(Requests(3, "IOCTL_SET_SETTINGS"), 0u);
}

TEST_F(PanelTest, UnpluggingTheChosenInstanceChoosesTheLowestPresentOne) {
    Plug(Device({1, 2, 4}));
    RunSettings([&](DialogDriver& d) {
        EXPECT_EQ(d.Items(res::IDC_DEVICE_LIST),
                  (std::vector<std::wstring>{L"KAVELO-6", L"KAVELO-6(2)", L"KAVELO-6(4)"}));
        // Item 2 is instance 4: places in the list and instance numbers part ways as soon as a
        // number is absent.
        EXPECT_TRUE(d.Choose(res::IDC_DEVICE_LIST, 2));
        EXPECT_EQ(d.SelectedText(res::IDC_DEVICE_LIST), L"KAVELO-6(4)");
        const uint64_t polls = Requests(4, "IOCTL_GET_CLOCK_STATE");
        d.AdvanceTime(330);
        // Each tick asks the chosen instance for its clock state exactly once, which makes this
        // count a sign of which instance is being followed.
        EXPECT_EQ(Requests(4, "IOCTL_GET_CLOCK_STATE"), polls + 1);

        ASSERT_TRUE(sim->component.Unplug(4));
        d.AdvanceTime(330);
        EXPECT_EQ(d.Items(res::IDC_DEVICE_LIST),
                  (std::vector<std::wstring>{L"KAVELO-6", L"KAVELO-6(2)"}));
        EXPECT_EQ(d.SelectedText(res::IDC_DEVICE_LIST), L"KAVELO-6");
        // Read after the tick that switched the choice, so that the next tick adds exactly one.
        const uint64_t first = Requests(1, "IOCTL_GET_CLOCK_STATE");
        d.AdvanceTime(330);
        EXPECT_EQ(Requests(1, "IOCTL_GET_CLOCK_STATE"), first + 1);

        // A change elsewhere in the set keeps a choice that is still present.
        EXPECT_TRUE(d.Choose(res::IDC_DEVICE_LIST, 1));
        ASSERT_TRUE(sim->component.Plug(4));
        d.AdvanceTime(330);
        EXPECT_EQ(d.Items(res::IDC_DEVICE_LIST).size(), 3u);
        // The choice is kept by instance and not reset to the first item, although the list was
        // rebuilt around it.
        EXPECT_EQ(d.SelectedText(res::IDC_DEVICE_LIST), L"KAVELO-6(2)");
        d.Click(ui::kIdOk);
    });
}

TEST_F(PanelTest, RefusedRateIsReselectedWithinOneTick) {
    Plug(Device({1}));
    RunSettings([&](DialogDriver& d) {
        ASSERT_TRUE(sim->component.Fail(1, "IOCTL_SET_DEVICE_RATE"));
        EXPECT_TRUE(d.Choose(res::IDC_RATE_LIST, 3));
        // The list shows the user's choice at first; the next tick reads the device's real rate
        // and puts the selection back.
        EXPECT_EQ(d.SelectedText(res::IDC_RATE_LIST), L" 96000 Hz");
        d.AdvanceTime(330);
        EXPECT_EQ(d.SelectedText(res::IDC_RATE_LIST), L" 48000 Hz");
        EXPECT_TRUE(screen.Messages().empty());  // a refusal is silent
        d.Click(ui::kIdOk);
    });
    // Putting the old rate back in the list must not count as a choice and send a second request.
    EXPECT_EQ(Requests(1, "IOCTL_SET_DEVICE_RATE"), 1u);
}

TEST_F(PanelTest, RateListFollowsTheOfferedRates) {
    Plug(Device({1}));
    RunSettings([&](DialogDriver& d) {
        ASSERT_EQ(d.Items(res::IDC_RATE_LIST).size(), 7u);
        ASSERT_TRUE(sim->component.Set(1, "rates", "[44100, 48000, 96000, 192000]"));
        d.AdvanceTime(330);
        EXPECT_EQ(
            d.Items(res::IDC_RATE_LIST),
            (std::vector<std::wstring>{L" 44100 Hz", L" 48000 Hz", L" 96000 Hz", L"192000 Hz"}));
        EXPECT_EQ(d.SelectedText(res::IDC_RATE_LIST), L" 48000 Hz");
        // Neither rate is one the list can show, so it ends up empty with no selection, although
        // the device does offer rates.
        ASSERT_TRUE(sim->component.Set(1, "rates", "[32000, 384000]"));
        d.AdvanceTime(330);
        EXPECT_TRUE(d.Items(res::IDC_RATE_LIST).empty());
        EXPECT_EQ(d.Selection(res::IDC_RATE_LIST), -1);
        d.Click(ui::kIdOk);
    });
}

TEST_F(PanelTest, RateChangedElsewhereIsSelectedAndShownAtTheNextTick) {
    Plug(Device({1}));
    RunSettings([&](DialogDriver& d) {
        ASSERT_TRUE(sim->component.Set(1, "rate", "96000"));
        // The dialog learns of the change by polling, so nothing moves before the tick.
        EXPECT_EQ(d.SelectedText(res::IDC_RATE_LIST), L" 48000 Hz");
        d.AdvanceTime(330);
        // At level 5 the size doubles from 256 to 512 samples when the rate goes from 48000 to
        // 96000 Hz.
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"  512 samples ( 96000 Hz)");
        d.Click(ui::kIdOk);
    });
}

TEST_F(PanelTest, OpenRateListStopsEveryRefreshUntilItCloses) {
    Plug(Device({1}));
    RunSettings([&](DialogDriver& d) {
        // A refresh can rebuild the list or move its selection, which would disturb a user who is
        // choosing from it, so the timer stops while the list is open.
        EXPECT_TRUE(d.DropDown(res::IDC_RATE_LIST));
        EXPECT_FALSE(d.TimerRunning(panel::CDrvPropDlg::kRefreshTimerId));
        const uint64_t polls = Requests(1, "IOCTL_GET_CLOCK_STATE");
        ASSERT_TRUE(sim->component.Set(1, "rate", "96000"));
        // Long enough for nine ticks of 330 ms if the timer were still running.
        d.AdvanceTime(3000);
        EXPECT_EQ(Requests(1, "IOCTL_GET_CLOCK_STATE"), polls);
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"  256 samples ( 48000 Hz)");
        EXPECT_TRUE(d.CloseUp(res::IDC_RATE_LIST));
        EXPECT_TRUE(d.TimerRunning(panel::CDrvPropDlg::kRefreshTimerId));
        EXPECT_EQ(d.TimerPeriod(panel::CDrvPropDlg::kRefreshTimerId), 330u);
        // The change made while the list was open is not lost: the first tick after closing picks
        // it up.
        d.AdvanceTime(330);
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"  512 samples ( 96000 Hz)");
        EXPECT_EQ(d.SelectedText(res::IDC_RATE_LIST), L" 96000 Hz");
        d.Click(ui::kIdOk);
    });
}

}  // namespace
}  // namespace paneltest
