/*
 * Checks what the settings and no-device dialogs show and plays the shared scenarios, reaching the
 * dialogs only through DialogView and DialogUser; the headless versions of both are completed here
 * too. Expected texts and numbers come from the string resources and the protocol's buffer table,
 * not from the dialog. A scenario keeps a SettingsShown record, performs a user action, updates
 * the record to match and compares the whole dialog again, so side effects on other controls show
 * up as well. The device check at the end presumes that SettingsScenario has already run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "panel/resources/ids.h"
#include "protocol/tables.h"
#include "tests/panel/screens/dialog_view.h"

namespace screens {

namespace {

// The settings dialog's refresh timer, which SettingsScenario ticks by hand; the headless user
// fails the test if no timer with this id runs.
constexpr int kTimerId = 1;

// A string that cannot be loaded is recorded as a failure, yet a placeholder comes back, so the
// caller's remaining comparisons still run.
std::wstring String(unsigned id) {
    const std::optional<std::wstring> text = ui::LoadText(id);
    EXPECT_TRUE(text.has_value()) << "string " << id;
    return text.value_or(L"<missing>");
}

std::wstring WindowTitle() {
    return ui::ReplaceAll(String(res::IDS_STR_TITLE), res::kModelPlaceholder, res::kModelName);
}

// Each row of the table serves a band of rates that includes its upper limit: 48000 reads row 0,
// 88200 and 96000 row 1, 192000 row 2 and 352800 row 3. The level is used as the column unchecked,
// so callers must pass one the table has.
int BufferSize(int level, int rate) {
    const int row = rate <= 48000 ? 0 : rate <= 96000 ? 1 : rate <= 192000 ? 2 : 3;
    return protocol::levelBufferSizes[row][level];
}

}  // namespace

// A missing control gives -1, which fails the caller's comparison with 9 instead of dereferencing
// null.
int HeadlessView::SliderMax(int id) const {
    const ui::headless::ControlState* s = d_.State(id);
    return s != nullptr ? s->rangeMax : -1;
}

int HeadlessView::TickScreenX(int id, int pos) const {
    const ui::headless::ControlState* s = d_.State(id);
    if (s == nullptr)
        return -1;
    // The two ends of the range count as marked even when the tick list lacks them, as a Win32
    // trackbar draws its first and last marks by itself.
    const bool marked = pos == s->rangeMin || pos == s->rangeMax ||
                        std::find(s->ticks.begin(), s->ticks.end(), pos) != s->ticks.end();
    if (!marked)
        return -1;
    // SliderPixel works from the control's width alone, so the control's left edge on the screen
    // is added to get a screen position.
    return d_.ScreenRect(id).left +
           ui::headless::SliderPixel(s->rect.Width(), s->rangeMin, s->rangeMax, pos);
}

void HeadlessUser::DragSlider(int id, int pos) {
    EXPECT_TRUE(d_.DragSlider(id, pos)) << id;
}

void HeadlessUser::Choose(int id, int index) {
    EXPECT_TRUE(d_.Choose(id, index)) << id;
}

void HeadlessUser::Tick(ui::TimerId timerId) {
    EXPECT_TRUE(d_.FireTimer(timerId)) << "timer " << timerId << " does not run";
}

sim::Config ScenarioDevice() {
    sim::Config config;
    config.clock = sim::ClockMode::Manual;
    return config;
}

void ExpectDeviceAfterSettingsScenario(const sim::Component& device) {
    sim::Component::State state;
    // The assertion leaves this function before an unfilled state is read.
    ASSERT_TRUE(device.GetState(1, &state));
    EXPECT_EQ(state.deviceRate, 96000u);
    // The scenario drags the slider to 9 but never clicks Apply, so the device must still hold
    // level 5.
    EXPECT_EQ(state.settings.bufferLevel, 5);
}

std::vector<int> PanelRates() {
    // The order counts: ExpectLists compares the rate list item by item with this sequence.
    return {44100, 48000, 88200, 96000, 176400, 192000, 352800};
}

int RateItemIndex(const DialogView& view, int rate) {
    const std::vector<std::wstring> items = view.Items(res::IDC_RATE_LIST);
    // The whole item text must match, padding included: 96000 is sought with one leading space,
    // 352800 with none.
    const auto it = std::find(items.begin(), items.end(), ui::Format(L"%6d Hz", rate));
    return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void ExpectSettingsTexts(const DialogView& view) {
    EXPECT_EQ(view.Title(), WindowTitle());
    // Not res::kSettingsControlTexts, on purpose: an independent statement to check that table.
    const std::pair<int, unsigned> texts[] = {
        {res::IDC_BUFFER_GROUP, res::IDS_BUFFER_GROUP},
        {res::IDC_SLIDER_MIN, res::IDS_MIN},
        {res::IDC_SLIDER_MAX, res::IDS_MAX},
        {res::IDC_PERF_GROUP, res::IDS_PERFORMANCE},
        {res::IDC_REALTIME_CAPTION, res::IDS_REAL_TIME},
        {res::IDC_STABILITY_CAPTION, res::IDS_STABILITY},
        {res::IDC_WINSOUND_GROUP, res::IDS_WINDOWS_SOUND},
        {res::IDC_MATCH_RATE, res::IDS_MATCH_RATE},
        {res::IDC_ASIO_GROUP, res::IDS_ASIO_SETTING},
        {res::IDC_ASIO_SIZE_CAPTION, res::IDS_ASIO_BUFFER_SIZE},
        {res::IDC_CREDIT, res::IDS_CREDIT},
        {res::IDC_README, res::IDS_README},
        {res::IDC_CLOSE, res::IDS_CLOSE},
        {res::IDC_REVERT, res::IDS_REVERT},
        {res::IDC_APPLY, res::IDS_APPLY},
        {res::IDC_DEFAULT, res::IDS_DEFAULT},
    };
    for (const auto& [id, string] : texts)
        EXPECT_EQ(view.Text(id), String(string)) << "control " << id;
    // No driver values are registered here: no version line, the notice from the table.
    EXPECT_EQ(view.Text(res::IDC_VERSION), L"");
    EXPECT_EQ(view.Text(res::IDC_NOTICE), String(res::IDS_NOTICE));
    // The scale is the same in every language.
    for (int id = res::IDC_TICK_FIRST; id <= res::IDC_TICK_LAST; ++id)
        EXPECT_EQ(view.Text(id), std::to_wstring(id - res::IDC_TICK_FIRST + 1));
    EXPECT_EQ(view.Text(res::IDC_DEFAULT_MARK), L"^");
}

// Slider positions 0 to 9 pair with the labels "1" to "10", so position 5 belongs to the label
// "6". An eleventh label exists but has no position and must stay hidden.
void ExpectSliderLabelsCentred(const DialogView& view) {
    ASSERT_EQ(view.SliderMax(res::IDC_BUFFER_SLIDER), 9);
    const ui::PixelRect slider = view.ScreenRect(res::IDC_BUFFER_SLIDER);
    const int top = view.ScreenRect(res::IDC_TICK_FIRST).top;
    // Starts below any valid mark, so the first one passes and each later mark must lie further
    // right than the one before.
    int previous = -1;
    for (int i = 0; i <= 9; ++i) {
        const int tick = view.TickScreenX(res::IDC_BUFFER_SLIDER, i);
        ASSERT_GE(tick, 0) << "no tick mark at " << i;
        EXPECT_GT(tick, previous) << i;
        EXPECT_GE(tick, slider.left) << i;
        EXPECT_LT(tick, slider.right) << i;
        previous = tick;
        const int id = res::IDC_TICK_FIRST + i;
        const ui::PixelRect label = view.ScreenRect(id);
        EXPECT_TRUE(view.IsVisible(id)) << id;
        // The half width is rounded down: a label 15 pixels wide at tick 100 must start at 93.
        EXPECT_EQ(label.left, tick - label.Width() / 2) << "label " << id << " at tick " << i;
        EXPECT_EQ(label.top, top) << id;
        EXPECT_GT(label.Width(), 0) << id;
    }
    EXPECT_FALSE(view.IsVisible(res::IDC_TICK_LAST));  // "11": the scale ends at 10
    const ui::PixelRect marker = view.ScreenRect(res::IDC_DEFAULT_MARK);
    EXPECT_TRUE(view.IsVisible(res::IDC_DEFAULT_MARK));
    EXPECT_EQ(marker.left, view.TickScreenX(res::IDC_BUFFER_SLIDER, 5) - marker.Width() / 2);
    EXPECT_GT(marker.top, top);  // below the labels, as laid out
}

void ExpectBufferReadout(const DialogView& view, int level, int rate) {
    EXPECT_EQ(view.SliderPos(res::IDC_BUFFER_SLIDER), level);
    EXPECT_EQ(view.Text(res::IDC_ASIO_SIZE), ui::Format(String(res::IDS_BUFFER_SIZE_FORMAT).c_str(),
                                                        BufferSize(level, rate), rate));
    // The two rows always total 11 letters: level 5 gives 5 and 6, level 9 gives 1 and 10. The
    // level must not exceed 10, or the cast would turn a negative count into a huge one.
    EXPECT_EQ(view.Text(res::IDC_REALTIME_ROW),
              std::wstring(static_cast<size_t>(10 - level), L'O'));
    EXPECT_EQ(view.Text(res::IDC_STABILITY_ROW),
              std::wstring(static_cast<size_t>(level + 1), L'O'));
}

void ExpectLists(const DialogView& view, const SettingsShown& shown) {
    EXPECT_EQ(view.Items(res::IDC_DEVICE_LIST), shown.devices);
    EXPECT_EQ(view.Selection(res::IDC_DEVICE_LIST), shown.selectedDevice);
    EXPECT_TRUE(view.IsEnabled(res::IDC_DEVICE_LIST));
    std::vector<std::wstring> rates;
    for (int rate : shown.offeredRates)
        rates.push_back(ui::Format(L"%6d Hz", rate));
    EXPECT_EQ(view.Items(res::IDC_RATE_LIST), rates);
    // Without this check an unlisted rate would give -1, which equals the view's value for no
    // selection, and the next comparison could pass.
    EXPECT_GE(RateItemIndex(view, shown.rate), 0) << shown.rate << " Hz not listed";
    EXPECT_EQ(view.Selection(res::IDC_RATE_LIST), RateItemIndex(view, shown.rate));
    EXPECT_TRUE(view.IsEnabled(res::IDC_RATE_LIST));
}

void ExpectSettingsDialog(const DialogView& view, const SettingsShown& shown) {
    ExpectSettingsTexts(view);
    ExpectSliderLabelsCentred(view);
    ExpectBufferReadout(view, shown.level, shown.rate);
    ExpectLists(view, shown);
    EXPECT_EQ(view.IsEnabled(res::IDC_APPLY), shown.applyEnabled);
    EXPECT_EQ(view.IsEnabled(res::IDC_README), shown.readmeEnabled);
    EXPECT_TRUE(view.IsEnabled(res::IDC_CLOSE));
    EXPECT_TRUE(view.IsEnabled(res::IDC_REVERT));
    EXPECT_TRUE(view.IsEnabled(res::IDC_DEFAULT));
    EXPECT_EQ(view.IsChecked(res::IDC_MATCH_RATE), shown.matchChecked);
    // The reference layout keeps the clock indicator hidden.
    EXPECT_FALSE(view.IsVisible(res::IDC_CLOCK_STATE));
}

void ExpectNoDeviceDialog(const DialogView& view) {
    EXPECT_EQ(view.Title(), WindowTitle());
    EXPECT_EQ(view.Text(res::IDC_NODEVICE_TEXT), String(res::IDS_STR_NO_DEV));
    EXPECT_EQ(view.Text(res::IDC_README), String(res::IDS_README));
    EXPECT_FALSE(view.IsEnabled(res::IDC_README));  // no install folder registered
    EXPECT_EQ(view.Text(ui::kIdOk), String(res::IDS_OK));
    EXPECT_TRUE(view.IsEnabled(ui::kIdOk));
}

void SettingsScenario(DialogView& view, DialogUser& user, const Snapshot& snapshot) {
    SettingsShown shown;
    shown.offeredRates = PanelRates();
    shown.devices = {res::kModelName};
    {
        SCOPED_TRACE("opened");
        ExpectSettingsDialog(view, shown);
    }
    snapshot("settings-level5");

    // A rate takes effect on the device at once; the read-out follows at the next refresh,
    // and Apply has nothing new to apply.
    const int index = RateItemIndex(view, 96000);
    // Stops the scenario here if 96000 Hz is not listed, so that -1 is never chosen as an item.
    ASSERT_GE(index, 0);
    user.Choose(res::IDC_RATE_LIST, index);
    EXPECT_EQ(view.Selection(res::IDC_RATE_LIST), index);
    // Between the choice and the tick only the list has changed: the read-out must still show
    // 48000 Hz. That is why the full dialog check waits until after the tick.
    ExpectBufferReadout(view, 5, 48000);
    user.Tick(kTimerId);
    shown.rate = 96000;
    {
        SCOPED_TRACE("after the rate change");
        ExpectSettingsDialog(view, shown);
    }
    snapshot("settings-rate-96000");

    // Comes after the rate change because an unapplied level enables Apply, while the check after
    // the rate change expects it disabled.
    user.DragSlider(res::IDC_BUFFER_SLIDER, 9);
    shown.level = 9;
    shown.applyEnabled = true;
    {
        SCOPED_TRACE("level 9");
        ExpectSettingsDialog(view, shown);
    }
    snapshot("settings-level9");
}

// The caller must have selected the language before the dialog was opened; the expected strings
// are loaded in whichever language is current. The trace carries the name, so a failure tells
// which language it belongs to.
void LanguageScenario(DialogView& view, const Snapshot& snapshot, const std::string& name) {
    SettingsShown shown;
    shown.offeredRates = PanelRates();
    shown.devices = {res::kModelName};
    SCOPED_TRACE(name);
    ExpectSettingsDialog(view, shown);
    snapshot(name);
}

void NoDeviceScenario(DialogView& view, const Snapshot& snapshot) {
    ExpectNoDeviceDialog(view);
    // Failed expectations do not end the scenario, so the picture is taken even when a text is
    // wrong.
    snapshot("no-device");
}

}  // namespace screens
