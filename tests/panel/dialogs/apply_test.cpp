// Apply, Revert, Default, the check box and Close: what reaches the device and what the user
// is told.
#include "panel/resources/ids.h"
#include "panel_fixture.h"
#include "protocol/tables.h"

namespace paneltest {
namespace {

// The slider position is the buffer level itself: dragging to 2 and applying stores bufferLevel 2.
constexpr int kSlider = res::IDC_BUFFER_SLIDER;

// The option is stored inverted: rateMatchOff 0 shows as a ticked box, 1 as an unticked one. The
// level indexes levelOutputMode directly, so it must be below kLevelCount.
sim::Config Stored(int32_t level, uint32_t rateMatchOff) {
    sim::Config config = Device({1});
    config.instances[0].settings.bufferLevel = level;
    config.instances[0].settings.rateMatchOff = rateMatchOff;
    // As the panel writes it: the output mode follows the level.
    config.instances[0].settings.outputMode = protocol::levelOutputMode[level];
    return config;
}

// Each test plugs a simulated device, then hands RunSettings a script that works the open dialog.
// RunSettings returns the id the dialog ended with, and the messages and the device's record are
// checked after that. In tests that loop, the write count starts again with each Plug, while the
// screen's messages pile up over the rounds.
class ApplyTest : public PanelTest {
  protected:
    uint64_t Writes() const { return Requests(1, "IOCTL_SET_SETTINGS"); }
    protocol::SettingsRecord Device1Settings() const { return sim->State(1).settings; }
};

// Close is the button with kIdOk. Without a difference from the device it ends the dialog
// directly.
TEST_F(ApplyTest, CloseWithNothingChangedWritesNothingAndAsksNothing) {
    Plug(Stored(5, 0));
    EXPECT_EQ(RunSettings([](DialogDriver& d) { EXPECT_TRUE(d.Click(ui::kIdOk)); }), ui::kIdOk);
    EXPECT_TRUE(screen.Messages().empty());
    EXPECT_EQ(Writes(), 0u);
}

// A configuration file that names only the level, as the README's example does: the device's
// output mode must be the one the panel derives, or Close would ask about a change nobody made.
TEST_F(ApplyTest, CloseAsksNothingWhenTheConfigurationGivesOnlyTheLevel) {
    // Every level is tried because the derived output mode depends on it.
    for (int level = 0; level < protocol::kLevelCount; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        sim::Config config;
        std::string error;
        // The number is spliced into the JSON text, and the tail closes the settings, the
        // instance, the list and the whole object, in that order.
        ASSERT_TRUE(
            sim::ParseConfig(R"({"clock":"manual","instances":[{"settings":{"bufferLevel":)" +
                                 std::to_string(level) + "}}]}",
                             "level.json", &config, &error))
            << error;
        Plug(config);
        // Messages from earlier rounds are still listed, so the size is compared with this one
        // rather than with zero.
        const size_t shown = screen.Messages().size();
        EXPECT_EQ(RunSettings([](DialogDriver& d) { EXPECT_TRUE(d.Click(ui::kIdOk)); }), ui::kIdOk);
        EXPECT_EQ(screen.Messages().size(), shown);
        EXPECT_EQ(Writes(), 0u);
    }
}

// Apply is enabled by touching a control, but Close compares values: 5 to 8 and back to 5 leaves
// nothing to ask about.
TEST_F(ApplyTest, SliderMovedAndBackAsksNothingAtClose) {
    Plug(Stored(5, 0));
    RunSettings([](DialogDriver& d) {
        d.DragSlider(kSlider, 8);
        d.DragSlider(kSlider, 5);
        EXPECT_TRUE(d.IsEnabled(res::IDC_APPLY));  // touched, though nothing differs
        d.Click(ui::kIdOk);
    });
    EXPECT_TRUE(screen.Messages().empty());
    EXPECT_EQ(Writes(), 0u);
}

TEST_F(ApplyTest, CloseAfterTheSliderAsksAndWritesOnlyOnYes) {
    for (ui::Answer answer : {ui::Answer::No, ui::Answer::Yes}) {
        SCOPED_TRACE(answer == ui::Answer::Yes ? "yes" : "no");
        Plug(Stored(5, 0));
        // Queued before the dialog runs, since the question comes up inside the click on Close and
        // needs its answer there.
        screen.AnswerNext(answer);
        const size_t shown = screen.Messages().size();
        bool closed = false;
        EXPECT_EQ(RunSettings([&](DialogDriver& d) {
                      d.DragSlider(kSlider, 2);
                      d.Click(ui::kIdOk);
                      // Taken inside the script, right after the click, to show that Close ended
                      // the dialog under either answer.
                      closed = !d.IsOpen();
                  }),
                  ui::kIdOk);
        EXPECT_TRUE(closed);
        ASSERT_EQ(screen.Messages().size(), shown + 1);  // the question; outcome 1, idle: quiet
        const auto& question = screen.Messages()[shown];
        EXPECT_EQ(question.text, Text(res::IDS_APPLY_QUESTION));
        EXPECT_EQ(question.buttons, ui::Buttons::YesNo);
        EXPECT_EQ(question.icon, ui::MessageIcon::Question);
        if (answer == ui::Answer::No) {
            EXPECT_EQ(Writes(), 0u);
            EXPECT_EQ(Device1Settings().bufferLevel, 5);
        } else {
            EXPECT_EQ(Writes(), 1u);
            EXPECT_EQ(Device1Settings().bufferLevel, 2);
            // The device started at level 5 with mode 0, so the write must carry the newly derived
            // mode along with the level.
            EXPECT_EQ(Device1Settings().outputMode, 1u);  // levels 0 to 4
        }
    }
}

TEST_F(ApplyTest, CloseStopsTheTimerBeforeItAsks) {
    Plug(Stored(5, 0));
    // Starts as true so that the test fails if the hook is never called.
    bool timerDuringQuestion = true;
    // The hook runs while the question is being shown, the one moment at which the timer's state
    // matters here.
    screen.SetMessageHook([&](const ui::headless::ShownMessage&) {
        timerDuringQuestion = screen.Top() != nullptr &&
                              screen.Top()->TimerRunning(panel::CDrvPropDlg::kRefreshTimerId);
    });
    screen.AnswerNext(ui::Answer::No);
    RunSettings([](DialogDriver& d) {
        d.DragSlider(kSlider, 1);
        d.Click(ui::kIdOk);
    });
    ASSERT_EQ(screen.Messages().size(), 1u);
    EXPECT_FALSE(timerDuringQuestion);
}

// Apply keeps the dialog open and its timer running. The slider and the check box travel in a
// single write, and the applied values become the ones that Close compares with.
TEST_F(ApplyTest, ApplyWritesDisablesItselfAndFocusesClose) {
    Plug(Stored(5, 0));
    RunSettings([&](DialogDriver& d) {
        d.DragSlider(kSlider, 7);
        d.Click(res::IDC_MATCH_RATE);  // untick
        EXPECT_TRUE(d.Click(res::IDC_APPLY));
        EXPECT_TRUE(d.IsOpen());
        EXPECT_FALSE(d.IsEnabled(res::IDC_APPLY));
        // The button just clicked is now disabled, so the focus has to move to another control.
        EXPECT_EQ(d.FocusedId(), ui::kIdOk);
        EXPECT_TRUE(d.TimerRunning(panel::CDrvPropDlg::kRefreshTimerId));
        d.Click(ui::kIdOk);  // applied: nothing to ask
    });
    EXPECT_EQ(Writes(), 1u);
    EXPECT_TRUE(screen.Messages().empty());
    const auto stored = Device1Settings();
    EXPECT_EQ(stored.bufferLevel, 7);
    EXPECT_EQ(stored.rateMatchOff, 1u);
    EXPECT_EQ(stored.outputMode, 0u);
}

// No answer is queued, so this checks only that the question appears, not what follows from it.
TEST_F(ApplyTest, CheckBoxClickEnablesApply) {
    Plug(Stored(5, 0));
    RunSettings([](DialogDriver& d) {
        EXPECT_TRUE(d.IsChecked(res::IDC_MATCH_RATE));
        d.Click(res::IDC_MATCH_RATE);
        EXPECT_TRUE(d.IsEnabled(res::IDC_APPLY));
        EXPECT_FALSE(d.IsChecked(res::IDC_MATCH_RATE));
        d.Click(ui::kIdOk);
    });
    // The question at Close: the option differs from what the device holds.
    ASSERT_EQ(screen.Messages().size(), 1u);
    EXPECT_EQ(screen.Messages()[0].text, Text(res::IDS_APPLY_QUESTION));
}

// Revert is the button with kIdCancel, and it does not end the dialog. It goes back to the last
// applied values: the device began at 5, 2 was applied, and 8 is dropped in favour of 2.
TEST_F(ApplyTest, RevertAfterApplyReturnsToTheAppliedValues) {
    Plug(Stored(5, 0));
    RunSettings([](DialogDriver& d) {
        d.DragSlider(kSlider, 2);
        d.Click(res::IDC_APPLY);
        d.DragSlider(kSlider, 8);
        d.Click(res::IDC_MATCH_RATE);
        EXPECT_TRUE(d.Click(ui::kIdCancel));
        EXPECT_TRUE(d.IsOpen());
        EXPECT_EQ(d.SliderPos(kSlider), 2);
        EXPECT_TRUE(d.IsChecked(res::IDC_MATCH_RATE));
        EXPECT_FALSE(d.IsEnabled(res::IDC_APPLY));
        // The read-out follows at the next tick.
        d.AdvanceTime(330);
        // 64 samples belongs to level 2. The dropped level 8 must leave no trace in the read-out.
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"   64 samples ( 48000 Hz)");
        d.Click(ui::kIdOk);
    });
    EXPECT_EQ(Writes(), 1u);  // Close found nothing to apply
    EXPECT_TRUE(screen.Messages().empty());
}

// Default changes only the controls, to level 5 with the box ticked. The device keeps level 3
// until Apply, which is why Revert can return to it and no write is counted.
TEST_F(ApplyTest, DefaultThenRevertRestoresTheAppliedSettings) {
    Plug(Stored(3, 1));
    RunSettings([](DialogDriver& d) {
        EXPECT_FALSE(d.IsChecked(res::IDC_MATCH_RATE));
        EXPECT_TRUE(d.Click(res::IDC_DEFAULT));
        EXPECT_EQ(d.SliderPos(kSlider), 5);
        EXPECT_TRUE(d.IsChecked(res::IDC_MATCH_RATE));
        EXPECT_TRUE(d.IsEnabled(res::IDC_APPLY));
        d.AdvanceTime(330);
        // The read-out follows the slider, not the device: it shows the size for level 5 although
        // level 3 is still stored.
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"  256 samples ( 48000 Hz)");
        EXPECT_TRUE(d.Click(ui::kIdCancel));
        EXPECT_EQ(d.SliderPos(kSlider), 3);
        EXPECT_FALSE(d.IsChecked(res::IDC_MATCH_RATE));
        EXPECT_FALSE(d.IsEnabled(res::IDC_APPLY));
        d.Click(ui::kIdOk);
    });
    EXPECT_EQ(Writes(), 0u);
    EXPECT_TRUE(screen.Messages().empty());
}

// Default replaces the level and the rate option, and the output mode follows from the level. The
// other fields are written back as they were loaded: 9 and -30 were cut to 3 and -3 on loading at
// level 1, and those values stay when level 5 is written.
TEST_F(ApplyTest, DefaultWrittenByApplyCarriesTheDerivedFields) {
    sim::Config config = Stored(1, 1);
    config.instances[0].settings.adjustA = 9;  // beyond level 1's bound of 3
    config.instances[0].settings.adjustB = -30;
    config.instances[0].settings.optionF = 77;
    Plug(config);
    RunSettings([](DialogDriver& d) {
        d.Click(res::IDC_DEFAULT);
        d.Click(res::IDC_APPLY);
        d.Click(ui::kIdOk);
    });
    const auto stored = Device1Settings();
    EXPECT_EQ(stored.bufferLevel, 5);
    EXPECT_EQ(stored.rateMatchOff, 0u);
    EXPECT_EQ(stored.outputMode, 0u);
    EXPECT_EQ(stored.adjustA, 3);  // clamped at load for level 1 (bound 3)
    EXPECT_EQ(stored.adjustB, -3);
    EXPECT_EQ(stored.optionF, 77u);  // carried
}

// Escape acts like the Revert button: the slider returns from 0 to 5 and the dialog stays open.
TEST_F(ApplyTest, EscapeRevertsAndKeepsTheDialogOpen) {
    Plug(Stored(5, 0));
    RunSettings([](DialogDriver& d) {
        d.DragSlider(kSlider, 0);
        EXPECT_TRUE(d.PressEscape());
        EXPECT_TRUE(d.IsOpen());
        EXPECT_EQ(d.SliderPos(kSlider), 5);
        EXPECT_FALSE(d.IsEnabled(res::IDC_APPLY));
        d.Click(ui::kIdOk);
    });
    EXPECT_EQ(Writes(), 0u);
}

// The device goes away while the dialog is open, and Apply is what finds out. The user gets the
// connect message and the dialog ends by itself.
TEST_F(ApplyTest, ApplyWithTheDeviceUnpluggedEndsTheDialog) {
    Plug(Stored(5, 0));
    const int result = RunSettings([&](DialogDriver& d) {
        d.DragSlider(kSlider, 3);
        ASSERT_TRUE(sim->component.Unplug(1));
        EXPECT_TRUE(d.Click(res::IDC_APPLY));
        EXPECT_FALSE(d.IsOpen());
    });
    // As a result, kIdCancel marks a dialog that ended for want of a device. Close gives kIdOk,
    // and the button with the same id as this result only reverts.
    EXPECT_EQ(result, ui::kIdCancel);
    ASSERT_EQ(screen.Messages().size(), 1u);
    EXPECT_EQ(screen.Messages()[0].text, Text(res::IDS_CONNECT_DEVICE));
    EXPECT_EQ(Writes(), 0u);
}

// Here the device stays plugged in and refuses the request. The user sees the same message and the
// same ending as after unplugging.
TEST_F(ApplyTest, WriteRefusedByEveryInstanceEndsTheDialog) {
    Plug(Stored(5, 0));
    const int result = RunSettings([&](DialogDriver& d) {
        d.DragSlider(kSlider, 3);
        ASSERT_TRUE(sim->component.Fail(1, "IOCTL_SET_SETTINGS"));
        d.Click(res::IDC_APPLY);
        EXPECT_FALSE(d.IsOpen());
    });
    EXPECT_EQ(result, ui::kIdCancel);
    ASSERT_EQ(screen.Messages().size(), 1u);
    EXPECT_EQ(screen.Messages()[0].text, Text(res::IDS_CONNECT_DEVICE));
}

// Status 1 gives a message only when the device is busy, 2 and 3 give the power cycle message
// whether busy or not, and 0 gives none even when busy. In all five cases the dialog stays open
// and one write is counted.
TEST_F(ApplyTest, OutcomeOfTheWriteDecidesTheMessage) {
    struct Case {
        const char* name;
        uint32_t writeStatus;
        uint32_t busy;
        unsigned message;  // 0: none
    };
    const Case cases[] = {
        {"applied, idle", 1, 0, 0},
        {"applied, busy", 1, 1, res::IDS_CONF_WAVE},
        {"power cycle", 2, 0, res::IDS_CONF_MIDI},
        {"power cycle too", 3, 1, res::IDS_CONF_MIDI},
        {"nothing to report", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config config = Stored(5, 0);
        config.instances[0].writeStatus = c.writeStatus;
        config.instances[0].busy = c.busy;
        Plug(config);
        const size_t before = screen.Messages().size();
        bool openAfter = false;
        RunSettings([&](DialogDriver& d) {
            d.DragSlider(kSlider, 6);
            d.Click(res::IDC_APPLY);
            openAfter = d.IsOpen();
            d.Click(ui::kIdCancel);  // the write counts as applied whatever its outcome
            EXPECT_EQ(d.SliderPos(kSlider), 6);
            d.Click(ui::kIdOk);
        });
        EXPECT_TRUE(openAfter);
        EXPECT_EQ(Writes(), 1u);
        // The busy reminder at Close comes on top of the outcome's message. Status 1 with busy
        // therefore shows IDS_CONF_WAVE twice, status 3 with busy shows IDS_CONF_MIDI and then
        // IDS_CONF_WAVE, and status 0 with busy shows the reminder alone.
        std::vector<std::wstring> expected;
        if (c.message != 0)
            expected.push_back(Text(c.message));
        if (c.busy != 0)  // Close, nothing changed since: the reminder
            expected.push_back(Text(res::IDS_CONF_WAVE));
        // The list covers all rounds so far, so the comparison starts at the first message of this
        // round.
        const std::vector<std::wstring> all = MessageTexts();
        EXPECT_EQ(std::vector<std::wstring>(all.begin() + static_cast<long>(before), all.end()),
                  expected);
    }
}

// The reminder depends on the device being busy, not on a write in this session. It does not hold
// the dialog open.
TEST_F(ApplyTest, CloseWithoutChangesRemindsOfABusyDevice) {
    sim::Config config = Stored(5, 0);
    config.instances[0].busy = 1;
    Plug(config);
    EXPECT_EQ(RunSettings([](DialogDriver& d) { d.Click(ui::kIdOk); }), ui::kIdOk);
    ASSERT_EQ(screen.Messages().size(), 1u);
    EXPECT_EQ(screen.Messages()[0].text, Text(res::IDS_CONF_WAVE));
    EXPECT_EQ(Writes(), 0u);
}

// Yes at Close writes first and reports afterwards, so the order of the two messages matters. The
// device is not busy, so no reminder follows them.
TEST_F(ApplyTest, CloseAfterYesShowsTheOutcomeThenCloses) {
    sim::Config config = Stored(5, 0);
    config.instances[0].writeStatus = 2;
    Plug(config);
    screen.AnswerNext(ui::Answer::Yes);
    EXPECT_EQ(RunSettings([](DialogDriver& d) {
                  d.DragSlider(kSlider, 9);
                  d.Click(ui::kIdOk);
              }),
              ui::kIdOk);
    EXPECT_EQ(MessageTexts(),
              (std::vector<std::wstring>{Text(res::IDS_APPLY_QUESTION), Text(res::IDS_CONF_MIDI)}));
    EXPECT_EQ(Device1Settings().bufferLevel, 9);
}

}  // namespace
}  // namespace paneltest
