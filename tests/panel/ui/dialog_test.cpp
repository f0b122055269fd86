// The framework on the headless backend: modal runs, commands, data exchange, handlers,
// timers, the wheel filter, message boxes, geometry and the desktop operations.
#include <algorithm>

#include "test_dialog.h"

namespace uitest {
namespace {

using ui::headless::DialogDriver;
using Log = std::vector<std::string>;

// Drives dialogs on the headless screen and checks what the framework does with them. A typical
// test queues a user script with PlayUser, then calls DoModal, which opens the dialog, runs the
// script against it and returns the result, so the script has to be queued first. Scripts and
// hooks run inside that call, which is why they may capture locals by reference. ProbeDialog
// writes the events it handles to its log; the checks after DoModal read that log and the records
// the screen keeps. Time passes when a test advances it, so periods are exact.
bool Contains(const Log& log, const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) != log.end();
}

// ---- modal run ----

TEST_F(HeadlessTest, ModalRunReturnsTheResultTheDialogEndsWith) {
    ProbeDialog dlg;
    // Clicking OK ends the dialog at once, so IsOpen is already false on the next script line
    // while the script itself carries on. The refused click on kButton leaves no "button" entry in
    // the log.
    screen.PlayUser([](DialogDriver& d) {
        EXPECT_TRUE(d.IsOpen());
        EXPECT_EQ(d.Title(), L"Probe");
        EXPECT_TRUE(d.Click(ui::kIdOk));
        EXPECT_FALSE(d.IsOpen());
        EXPECT_FALSE(d.Click(kButton));  // nothing to click once it has ended
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
    ASSERT_EQ(screen.Dialogs().size(), 1u);
    EXPECT_EQ(screen.Dialogs()[0].templateId, kLayoutId);
    EXPECT_EQ(screen.Dialogs()[0].result, ui::kIdOk);
    EXPECT_TRUE(screen.Dialogs()[0].shownToUser);
    EXPECT_FALSE(screen.Dialogs()[0].abandoned);
    EXPECT_FALSE(dlg.IsOpen());
    EXPECT_EQ(dlg.log, (Log{"init", "ok"}));
}

TEST_F(HeadlessTest, UnknownLayoutCannotRun) {
    // No layout has the id 12345, so there is nothing to build: DoModal returns -1 and leaves no
    // record.
    class Nameless : public ui::Dialog {
      public:
        Nameless() : ui::Dialog(12345) {}
    } dlg;
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_TRUE(screen.Dialogs().empty());
}

TEST_F(HeadlessTest, DialogLeftOpenByTheUserIsAbandoned) {
    ProbeDialog dlg;
    // With no script queued nobody ends the dialog, and the headless run gives up with -1 instead
    // of blocking. The record with its abandoned flag tells this apart from a layout that could
    // not be opened.
    EXPECT_EQ(dlg.DoModal(), -1);
    ASSERT_EQ(screen.Dialogs().size(), 1u);
    EXPECT_TRUE(screen.Dialogs()[0].abandoned);
}

TEST_F(HeadlessTest, DialogEndedDuringInitialisationNeverReachesTheUser) {
    ProbeDialog dlg;
    dlg.onInit = [](ProbeDialog& self) {
        // The result is settled before the dialog is shown, so returning true afterwards does not
        // bring it up.
        self.EndDialog(ui::kIdCancel);
        return true;
    };
    bool scriptRan = false;
    screen.PlayUser([&](DialogDriver&) { scriptRan = true; });
    EXPECT_EQ(dlg.DoModal(), ui::kIdCancel);
    EXPECT_FALSE(scriptRan);
    EXPECT_EQ(screen.PendingScripts(), 1u);  // kept for the next dialog the user sees
    EXPECT_FALSE(screen.Dialogs()[0].shownToUser);
}

TEST_F(HeadlessTest, CancelEndsOnlyWhenTheDialogSaysSo) {
    ProbeDialog dlg;
    // Cancel is now logged without closing the dialog. Escape and the Cancel button both end up in
    // the same handler, hence two "cancel" entries. Click still returns true, as it reports the
    // delivered click and not the end of the dialog.
    dlg.cancelEnds = false;
    screen.PlayUser([](DialogDriver& d) {
        EXPECT_TRUE(d.PressEscape());
        EXPECT_TRUE(d.Click(ui::kIdCancel));
        EXPECT_TRUE(d.IsOpen());
        d.Click(ui::kIdOk);
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
    EXPECT_EQ(dlg.log, (Log{"init", "cancel", "cancel", "ok"}));
}

TEST_F(HeadlessTest, StandardCancelEndsWithTheCancelResult) {
    ProbeDialog dlg;
    screen.PlayUser([](DialogDriver& d) { d.PressEscape(); });
    EXPECT_EQ(dlg.DoModal(), ui::kIdCancel);
    EXPECT_EQ(dlg.log.back(), "cancel");
}

TEST_F(HeadlessTest, EnterPressesTheFocusedButtonOrElseTheDefaultButton) {
    ProbeDialog dlg;
    screen.PlayUser([](DialogDriver& d) {
        // With a button focused, Enter clicks that button and the dialog stays open. The slider is
        // no button, so the second Enter falls through to the default button and ends the run.
        ASSERT_TRUE(d.SetFocusTo(kButton));
        d.PressEnter();
        EXPECT_TRUE(d.IsOpen());
        ASSERT_TRUE(d.SetFocusTo(kSlider));
        d.PressEnter();
        EXPECT_FALSE(d.IsOpen());
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
    EXPECT_EQ(dlg.log, (Log{"init", "button", "ok"}));
}

TEST_F(HeadlessTest, NestedDialogsTakeTheScriptsInTheOrderTheyOpen) {
    ProbeDialog outer;
    ProbeDialog inner;
    // The inner run happens inside the outer script's click, so that Click returns after the inner
    // dialog has closed. The outer dialog takes the first queued script and the inner one the
    // second; swapping the PlayUser calls would give each the wrong user.
    outer.onButton = [&](ProbeDialog&) { inner.DoModal(); };
    screen.PlayUser([&](DialogDriver& d) {
        d.Click(kButton);
        EXPECT_TRUE(d.IsOpen());
        EXPECT_EQ(screen.Top(), &d);
        d.Click(ui::kIdOk);
    });
    screen.PlayUser([&](DialogDriver& d) {
        EXPECT_EQ(screen.Top(), &d);
        // Both dialogs are open at this point, because the outer one is still inside its button
        // handler.
        EXPECT_EQ(screen.WindowTitlesTopFirst().size(), 2u);
        d.PressEscape();
    });
    EXPECT_EQ(outer.DoModal(), ui::kIdOk);
    ASSERT_EQ(screen.Dialogs().size(), 2u);
    EXPECT_EQ(screen.Dialogs()[0].result, ui::kIdCancel);  // the inner one closed first
    EXPECT_EQ(screen.Dialogs()[1].result, ui::kIdOk);
    EXPECT_EQ(screen.Top(), nullptr);
}

// ---- data exchange ----

TEST_F(HeadlessTest, InitialisationMovesMembersToControlsAndOkMovesThemBack) {
    ProbeDialog dlg;
    // The value makes a round trip: 1 ticks the box at initialisation, the user's click unticks
    // it, and OK copies 0 back into the member.
    dlg.checked = 1;
    screen.PlayUser([](DialogDriver& d) {
        EXPECT_EQ(d.Text(kLabel), L"from member");
        EXPECT_TRUE(d.IsChecked(kCheck));
        d.Click(kCheck);
        EXPECT_FALSE(d.IsChecked(kCheck));
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
    EXPECT_EQ(dlg.checked, 0);
}

TEST_F(HeadlessTest, UpdateDataGoesBothWays) {
    ProbeDialog dlg;
    screen.PlayUser([&](DialogDriver& d) {
        d.Click(kCheck);  // ticked by the user
        // True copies from the controls to the members, false from the members to the controls.
        EXPECT_TRUE(dlg.UpdateData(true));
        EXPECT_EQ(dlg.checked, 1);
        dlg.checked = 0;
        dlg.labelText = L"changed";
        EXPECT_TRUE(dlg.UpdateData(false));
        EXPECT_FALSE(d.IsChecked(kCheck));
        EXPECT_EQ(d.Text(kLabel), L"changed");
        d.Click(ui::kIdCancel);
    });
    dlg.DoModal();
}

TEST_F(HeadlessTest, ExchangeWithAControlTheLayoutLacksFails) {
    // The exchange names a control the layout does not have, so it fails whenever it runs, both
    // when called directly and when OK triggers it.
    class Broken : public ProbeDialog {
        void DoDataExchange(ui::DataExchange& dx) override {
            int value = 0;
            dx.Check(4711, value);
        }
    } dlg;
    // Starts as true so that the final check proves the failed exchange wrote false here.
    bool result = true;
    screen.PlayUser([&](DialogDriver& d) {
        result = dlg.UpdateData(true);
        d.Click(ui::kIdOk);
        EXPECT_TRUE(d.IsOpen());  // the standard OK stops when the exchange fails
        d.PressEscape();
    });
    dlg.DoModal();
    EXPECT_FALSE(result);
}

TEST_F(HeadlessTest, BoundControlsWorkWhileOpenAndAreInertAfterwards) {
    ProbeDialog dlg;
    screen.PlayUser([&](DialogDriver& d) {
        EXPECT_TRUE(dlg.slider.Exists());
        dlg.slider.SetRange(0, 9);
        dlg.slider.SetPos(12);
        EXPECT_EQ(d.SliderPos(kSlider), 9);  // kept inside the range
        EXPECT_EQ(dlg.slider.RangeMax(), 9);
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
    // Once DoModal has returned, the bound objects have no control behind them. Reads then give
    // fixed defaults, 0 for the position and -1 for the selection, although the slider stood at 9
    // while the dialog was open.
    EXPECT_FALSE(dlg.slider.Exists());
    dlg.slider.SetPos(3);  // harmless
    EXPECT_EQ(dlg.slider.Pos(), 0);
    EXPECT_EQ(dlg.list.CurSel(), -1);
}

TEST_F(HeadlessTest, ControlsByIdReportMissingOnes) {
    ProbeDialog dlg;
    screen.PlayUser([&](DialogDriver& d) {
        EXPECT_TRUE(dlg.HasControl(kLabel));
        EXPECT_FALSE(dlg.HasControl(1069));
        // Item returns an object even when no control has the id. Writing to it does nothing and
        // reading gives empty text or false, so a caller who needs to know has to ask Exists or
        // HasControl.
        ui::Control missing = dlg.Item(1069);
        missing.SetText(L"x");
        EXPECT_FALSE(missing.Exists());
        EXPECT_EQ(missing.Text(), L"");
        EXPECT_FALSE(missing.IsVisible());
        ui::Control label = dlg.Item(kLabel);
        label.SetText(L"new");
        label.Enable(false);
        ui::Control hidden = dlg.Item(kHiddenLabel);
        EXPECT_FALSE(hidden.IsVisible());
        hidden.Show(true);
        EXPECT_EQ(d.Text(kLabel), L"new");
        EXPECT_FALSE(d.IsEnabled(kLabel));
        EXPECT_TRUE(d.IsVisible(kHiddenLabel));
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
}

// ---- handlers ----

TEST_F(HeadlessTest, CommandsReachTheFirstMatchingHandlerOnly) {
    ProbeDialog dlg;
    screen.PlayUser([](DialogDriver& d) {
        // Click reports whether the user could click the control at all. Accepted clicks show up
        // in the log in order, refused ones leave no entry.
        EXPECT_TRUE(d.Click(kButton));
        EXPECT_FALSE(d.Click(kDisabledButton));  // the user cannot click a disabled button
        EXPECT_FALSE(d.Click(kHiddenLabel));
        EXPECT_FALSE(d.Click(kLabel));  // labels are no buttons
        d.Click(kCheck);
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
    EXPECT_EQ(dlg.log, (Log{"init", "button", "check", "ok"}));
}

TEST_F(HeadlessTest, SliderReportsEveryScrollWithTheNewPosition) {
    ProbeDialog dlg;
    dlg.onInit = [](ProbeDialog& self) {
        self.UpdateData(false);
        self.slider.SetRange(0, 9);
        self.slider.SetPos(5);
        return true;
    };
    screen.PlayUser([](DialogDriver& d) {
        // A drag reports three scrolls, all with the position already updated. Steps report one
        // scroll each and a single end: two steps up from 7 pass 8 and 9, one step down gives 8.
        // The drag to -3 ends at 0.
        d.DragSlider(kSlider, 7);
        d.StepSlider(kSlider, 2);   // 8, 9
        d.StepSlider(kSlider, -1);  // 8
        d.DragSlider(kSlider, -3);  // kept at the minimum
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
    const Log expected{"init",
                       "scroll 50 5 pos 7",  // thumb track
                       "scroll 50 4 pos 7",  // thumb position
                       "scroll 50 8 pos 7",  // end of track
                       "scroll 50 1 pos 8",  // line down
                       "scroll 50 1 pos 9",
                       "scroll 50 8 pos 9",
                       "scroll 50 0 pos 8",  // line up
                       "scroll 50 8 pos 8",
                       "scroll 50 5 pos 0",
                       "scroll 50 4 pos 0",
                       "scroll 50 8 pos 0",
                       "ok"};
    EXPECT_EQ(dlg.log, expected);
}

TEST_F(HeadlessTest, DropDownListNotifiesAndKeepsItemsAndData) {
    ProbeDialog dlg;
    screen.PlayUser([&](DialogDriver& d) {
        EXPECT_EQ(d.Items(kList), (std::vector<std::wstring>{L"a", L"b", L"c"}));
        EXPECT_EQ(d.Selection(kList), -1);
        // Choose plays the whole visit, which logs "dropdown", "selchange 1" and "closeup". The
        // failed Select and CloseUp after it log nothing; index 3 is past the last item, 2.
        EXPECT_TRUE(d.Choose(kList, 1));
        EXPECT_EQ(d.SelectedText(kList), L"b");
        EXPECT_FALSE(d.Select(kList, 3));
        EXPECT_FALSE(d.CloseUp(kList));  // not dropped down

        // From here the program changes the list instead of the user, and that does not notify:
        // the log has no second selchange despite SetCurSel(1).
        dlg.list.ResetContent();
        EXPECT_EQ(dlg.list.CurSel(), -1);
        EXPECT_EQ(dlg.list.AddString(L" 44100 Hz"), 0);
        EXPECT_EQ(dlg.list.AddString(L" 48000 Hz"), 1);
        EXPECT_TRUE(dlg.list.SetItemData(1, 48000));
        EXPECT_FALSE(dlg.list.SetItemData(2, 1));
        EXPECT_EQ(dlg.list.GetItemData(1), 48000);
        // An index without an item reads as -1, so data stored as -1 could not be told from a
        // missing item.
        EXPECT_EQ(dlg.list.GetItemData(7), -1);
        EXPECT_TRUE(dlg.list.SetCurSel(1));
        EXPECT_EQ(dlg.list.ItemText(dlg.list.CurSel()), L" 48000 Hz");
        // Passing -1 clears the selection and yet returns false, so a false result does not mean
        // that the selection stayed as it was.
        EXPECT_FALSE(dlg.list.SetCurSel(-1));
        EXPECT_EQ(dlg.list.CurSel(), -1);
        EXPECT_EQ(dlg.list.Count(), 2);

        EXPECT_TRUE(d.DropDown(kList));
        EXPECT_TRUE(dlg.list.IsDroppedDown());
        d.CloseUp(kList);
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
    EXPECT_EQ(dlg.log,
              (Log{"init", "dropdown", "selchange 1", "closeup", "dropdown", "closeup", "ok"}));
}

TEST_F(HeadlessTest, ColouringHandlerDecidesTheLabelColour) {
    ProbeDialog dlg;
    screen.PlayUser([&](DialogDriver& d) {
        EXPECT_EQ(d.TextColor(kColouredLabel), ui::kBlack);
        // The handler is asked again at each TextColor call, so the changed member shows without a
        // redraw. The plain label stays black because the handler colours just the one label.
        dlg.colour = ui::kRed;
        EXPECT_EQ(d.TextColor(kColouredLabel), ui::kRed);
        EXPECT_EQ(d.TextColor(kLabel), ui::kBlack);
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
}

// ---- timers ----

TEST_F(HeadlessTest, TimersTickAtTheirPeriodUntilKilled) {
    ProbeDialog dlg;
    dlg.onInit = [](ProbeDialog& self) {
        // Success returns the timer's id; 0 is the failure value, as the test without an open
        // dialog shows.
        EXPECT_EQ(self.SetTimer(1, 330), 1u);
        return true;
    };
    screen.PlayUser([&](DialogDriver& d) {
        EXPECT_EQ(d.TimerPeriod(1), 330u);
        // Nothing fires at 329 ms and the first tick comes at 330. Another 660 ms reach 990, which
        // is three periods, so the count becomes 3.
        d.AdvanceTime(329);
        EXPECT_FALSE(Contains(dlg.log, "timer 1"));
        d.AdvanceTime(1);
        EXPECT_EQ(std::count(dlg.log.begin(), dlg.log.end(), "timer 1"), 1);
        d.AdvanceTime(660);
        EXPECT_EQ(std::count(dlg.log.begin(), dlg.log.end(), "timer 1"), 3);
        EXPECT_TRUE(dlg.KillTimer(1));
        EXPECT_FALSE(dlg.KillTimer(1));
        EXPECT_FALSE(d.FireTimer(1));
        // Left running, the timer would have ticked three more times in this stretch, at 1320,
        // 1650 and 1980 ms.
        d.AdvanceTime(1000);
        EXPECT_EQ(std::count(dlg.log.begin(), dlg.log.end(), "timer 1"), 3);
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
}

TEST_F(HeadlessTest, RestartingATimerStartsItsPeriodAgain) {
    ProbeDialog dlg;
    dlg.onInit = [](ProbeDialog& self) {
        self.SetTimer(1, 330);
        return true;
    };
    screen.PlayUser([&](DialogDriver& d) {
        d.AdvanceTime(300);
        // Setting the same id again replaces the running timer. The tick due at 330 ms moves to
        // 300 + 330 = 630, so 600 ms stay silent and the last 30 bring it.
        dlg.SetTimer(1, 330);  // as the close-up of a list does
        d.AdvanceTime(300);
        EXPECT_FALSE(Contains(dlg.log, "timer 1"));
        d.AdvanceTime(30);
        EXPECT_TRUE(Contains(dlg.log, "timer 1"));
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
}

TEST_F(HeadlessTest, HandlerThatStopsItsTimerGetsNoFurtherTicks) {
    ProbeDialog dlg;
    dlg.onInit = [](ProbeDialog& self) {
        self.SetTimer(7, 100);
        return true;
    };
    dlg.onTimer = [](ProbeDialog& self, ui::TimerId id) { self.KillTimer(id); };
    screen.PlayUser([&](DialogDriver& d) {
        // One jump spans ten periods of 100 ms. The handler kills the timer in the first tick, so
        // the clock has to recheck the timer after each tick instead of delivering all ten.
        d.AdvanceTime(1000);
        EXPECT_EQ(std::count(dlg.log.begin(), dlg.log.end(), "timer 7"), 1);
        EXPECT_EQ(d.RunningTimerCount(), 0u);
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
}

TEST_F(HeadlessTest, EndingTheDialogStopsItsTimers) {
    ProbeDialog dlg;
    dlg.onInit = [](ProbeDialog& self) {
        self.SetTimer(1, 100);
        return true;
    };
    // Ending the dialog from within a tick must stop the timer just as KillTimer does, although
    // 1000 ms hold ten periods.
    dlg.onTimer = [](ProbeDialog& self, ui::TimerId) { self.EndDialog(5); };
    screen.PlayUser([&](DialogDriver& d) {
        d.AdvanceTime(1000);
        EXPECT_FALSE(d.TimerRunning(1));
    });
    EXPECT_EQ(dlg.DoModal(), 5);
    EXPECT_EQ(std::count(dlg.log.begin(), dlg.log.end(), "timer 1"), 1);
}

TEST_F(HeadlessTest, NoTimerWithoutAnOpenDialog) {
    ProbeDialog dlg;
    EXPECT_EQ(dlg.SetTimer(1, 330), 0u);
}

// ---- mouse wheel ----

struct WheelCase {
    // The filter setting is the input; the two fields after it are the outcomes expected from it.
    bool filter;
    bool sliderMoves;
    bool listMoves;
};

// Joins the headless fixture with the parameter support of GoogleTest, so the test body has both
// the screen and GetParam and runs once for each WheelCase listed below.
class WheelTest : public HeadlessTest, public ::testing::WithParamInterface<WheelCase> {};

TEST_P(WheelTest, WheelChangesControlsOnlyWithoutTheFilter) {
    ProbeDialog dlg;
    dlg.dropWheel = GetParam().filter;
    dlg.onInit = [](ProbeDialog& self) {
        self.UpdateData(false);
        self.slider.SetRange(0, 9);
        // Starting at 5, and at item 1 of the list, leaves room to move. At the end of a range, a
        // turn that got through would look the same as a blocked one.
        self.slider.SetPos(5);
        self.list.SetCurSel(1);
        return true;
    };
    screen.PlayUser([&](DialogDriver& d) {
        // Wheel returns whether the message got past the filter. A turn of -120 moves one step up
        // in value: the slider from 5 to 6, the list from 1 to 2.
        EXPECT_EQ(d.Wheel(kSlider, -120), !GetParam().filter);
        EXPECT_EQ(d.Wheel(kList, -120), !GetParam().filter);
        EXPECT_EQ(d.Wheel(ui::kNoId, 120), !GetParam().filter);
        EXPECT_EQ(d.SliderPos(kSlider), GetParam().sliderMoves ? 6 : 5);
        EXPECT_EQ(d.Selection(kList), GetParam().listMoves ? 2 : 1);
        // Everything else still gets through.
        EXPECT_TRUE(d.DragSlider(kSlider, 2));
        EXPECT_EQ(d.SliderPos(kSlider), 2);
        d.Click(ui::kIdOk);
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
    // A selection changed by the wheel notifies the dialog like a choice by the user.
    EXPECT_EQ(Contains(dlg.log, "selchange 2"), GetParam().listMoves);
}

INSTANTIATE_TEST_SUITE_P(Filter, WheelTest,
                         ::testing::Values(WheelCase{false, true, true},
                                           WheelCase{true, false, false}));

TEST(WheelFilter, MatchesWheelMessagesForTheDialogAndItsControlsOnly) {
    // The using declaration makes the filter function callable from the test. It is called without
    // an object, so no dialog is built.
    struct Probe : ui::Dialog {
        using ui::Dialog::IsMouseWheelForDialog;
    };
    using K = ui::Message::Kind;
    using T = ui::Message::Target;
    EXPECT_TRUE(Probe::IsMouseWheelForDialog({K::MouseWheel, T::Dialog, ui::kNoId}));
    EXPECT_TRUE(Probe::IsMouseWheelForDialog({K::MouseWheel, T::Control, 1012}));
    // Kind and target both have to match: a wheel message aimed elsewhere is refused, and so is
    // another message for a control.
    EXPECT_FALSE(Probe::IsMouseWheelForDialog({K::MouseWheel, T::Elsewhere, ui::kNoId}));
    EXPECT_FALSE(Probe::IsMouseWheelForDialog({K::Other, T::Control, 1012}));
}

// ---- message boxes ----

TEST_F(HeadlessTest, MessageBoxesCarryTheTitleCaptionAndTheIconOfTheirButtons) {
    ProbeDialog dlg;
    // One answer is queued for two questions. The OK box does not take it, the first question gets
    // Yes, and the second finds the queue empty, gets No and is marked unanswered.
    screen.AnswerNext(ui::Answer::Yes);
    std::vector<ui::Answer> answers;
    dlg.onButton = [&](ProbeDialog& self) {
        answers.push_back(self.ShowMessage(L"warned", ui::Buttons::Ok));
        answers.push_back(self.ShowMessage(L"asked", ui::Buttons::YesNo));
        answers.push_back(self.ShowMessage(L"asked again", ui::Buttons::YesNo));
    };
    screen.PlayUser([](DialogDriver& d) {
        d.Click(kButton);
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
    EXPECT_EQ(answers, (std::vector<ui::Answer>{ui::Answer::Ok, ui::Answer::Yes, ui::Answer::No}));
    const auto& shown = screen.Messages();
    ASSERT_EQ(shown.size(), 3u);
    for (const auto& m : shown) {
        EXPECT_EQ(m.caption, L" ");
        EXPECT_EQ(m.ownerTitle, L"Probe");
    }
    EXPECT_EQ(shown[0].icon, ui::MessageIcon::Warning);
    EXPECT_EQ(shown[1].icon, ui::MessageIcon::Question);
    EXPECT_FALSE(shown[1].unanswered);
    EXPECT_TRUE(shown[2].unanswered);
    EXPECT_EQ(shown[2].text, L"asked again");
}

TEST_F(HeadlessTest, OkBoxesLeaveQueuedAnswersForTheQuestions) {
    screen.AnswerNext(ui::Answer::Yes);
    // The free function is called with no dialog open, so the recorded owner title is empty.
    EXPECT_EQ(ui::ShowMessage(L"note", ui::Buttons::Ok), ui::Answer::Ok);
    EXPECT_EQ(ui::ShowMessage(L"sure?", ui::Buttons::YesNo), ui::Answer::Yes);
    EXPECT_EQ(screen.Messages()[0].ownerTitle, L"");
}

TEST_F(HeadlessTest, TimersRunWhileAMessageBoxIsOpen) {
    ProbeDialog dlg;
    dlg.onInit = [](ProbeDialog& self) {
        self.SetTimer(1, 330);
        return true;
    };
    dlg.onButton = [](ProbeDialog& self) { self.ShowMessage(L"wait", ui::Buttons::Ok); };
    // The hook runs while the box is open. Advancing by a full period there fires the timer before
    // ShowMessage returns, which puts "timer 1" between "button" and "ok".
    screen.SetMessageHook([&](const ui::headless::ShownMessage&) { screen.AdvanceTime(330); });
    screen.PlayUser([](DialogDriver& d) {
        d.Click(kButton);
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
    EXPECT_EQ(dlg.log, (Log{"init", "button", "timer 1", "ok"}));
}

TEST(MessageCaption, IsOneBlankEvenWithoutTheTitleString) {
    // With no resource module there is no string to look up, and the caption still has to be the
    // blank.
    ui::SetResourceModule(nullptr);
    EXPECT_EQ(ui::MessageCaption(), L" ");
}

// ---- geometry and focus ----

TEST_F(HeadlessTest, ControlsArePlacedFromDialogUnitsOfTheDialogFont) {
    ProbeDialog dlg;
    screen.PlayUser([&](DialogDriver& d) {
        // 130 x 18 units at 10, 30 with base units 6 x 13.
        const ui::PixelRect r = d.ClientRect(kSlider);
        // Horizontal units are multiplied by 6 / 4 and vertical ones by 13 / 8, then rounded to
        // the nearest pixel: 10 gives 15, 30 gives 48.75 and so 49, 130 gives 195, 18 gives 29.25
        // and so 29.
        EXPECT_EQ(r.left, 15);
        EXPECT_EQ(r.top, 49);
        EXPECT_EQ(r.Width(), 195);
        EXPECT_EQ(r.Height(), 29);
        const ui::PixelRect s = dlg.slider.ScreenRect();
        EXPECT_EQ(s.left - r.left, ui::headless::kClientOriginX);
        EXPECT_EQ(s.top - r.top, ui::headless::kClientOriginY);
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
}

TEST_F(HeadlessTest, MovingAControlKeepsItsSizeAndTakesClientCoordinates) {
    ProbeDialog dlg;
    screen.PlayUser([&](DialogDriver& d) {
        ui::Control label = dlg.Item(kLabel);
        const ui::PixelRect before = d.ClientRect(kLabel);
        // The round trip a dialog makes: screen rectangle back to client coordinates.
        const ui::Point topLeft = dlg.ScreenToClient({label.ScreenRect().left, 0});
        // Only x is meaningful here, since the y passed in was 0 and not the label's top.
        EXPECT_EQ(topLeft.x, before.left);
        label.MoveTo(topLeft.x + 7, before.top);
        const ui::PixelRect after = d.ClientRect(kLabel);
        EXPECT_EQ(after.left, before.left + 7);
        EXPECT_EQ(after.top, before.top);
        EXPECT_EQ(after.Width(), before.Width());
        EXPECT_EQ(after.Height(), before.Height());
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
}

TEST_F(HeadlessTest, SliderTicksSitEvenlyInsideTheSliderAndOnlyWhereMarked) {
    ProbeDialog dlg;
    screen.PlayUser([&](DialogDriver& d) {
        dlg.slider.SetRange(0, 9);
        EXPECT_GE(dlg.slider.TickPixel(0), 0);  // first and last are always marked
        EXPECT_GE(dlg.slider.TickPixel(9), 0);
        // An unmarked position answers -1, so a caller has to check the result before using it as
        // a coordinate.
        EXPECT_EQ(dlg.slider.TickPixel(4), -1);
        dlg.slider.SetTick(4);
        EXPECT_GE(dlg.slider.TickPixel(4), 0);
        dlg.slider.ClearTicks();
        EXPECT_EQ(dlg.slider.TickPixel(4), -1);
        // Marks the whole range so that none of the ten reads below returns -1.
        for (int i = 0; i <= 9; ++i)
            dlg.slider.SetTick(i);
        const int width = d.ClientRect(kSlider).Width();
        std::vector<int> px;
        for (int i = 0; i <= 9; ++i)
            px.push_back(dlg.slider.TickPixel(i));
        EXPECT_GT(px.front(), 0);
        EXPECT_LT(px.back(), width);
        for (int i = 1; i <= 9; ++i) {
            // Nine gaps share the span in whole pixels, so each is the rounded-down average or one
            // more. A span of 174, for example, allows gaps of 19 and 20.
            const int gap = px[i] - px[i - 1];
            EXPECT_GE(gap, (px.back() - px.front()) / 9);
            EXPECT_LE(gap, (px.back() - px.front()) / 9 + 1);
        }
        // In screen coordinates the tick lies inside the slider's window.
        const ui::Point p = dlg.slider.ClientToScreen({px[5], 0});
        EXPECT_GT(p.x, dlg.slider.ScreenRect().left);
        EXPECT_LT(p.x, dlg.slider.ScreenRect().right);
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
}

TEST_F(HeadlessTest, InitialFocusGoesToTheFirstTabStopUnlessTheDialogChoseOne) {
    ProbeDialog plain;
    screen.PlayUser([](DialogDriver& d) {
        EXPECT_EQ(d.FocusedId(), kSlider);
        d.Click(ui::kIdOk);
    });
    plain.DoModal();

    ProbeDialog chooser;
    // Returning false keeps the focus chosen in this hook. Otherwise it would go to the first tab
    // stop, the slider, as in the first half of the test.
    chooser.onInit = [](ProbeDialog& self) {
        self.SetFocus(kDisabledButton);  // refused: disabled
        self.SetFocus(kButton);
        return false;
    };
    screen.PlayUser([](DialogDriver& d) {
        EXPECT_EQ(d.FocusedId(), kButton);
        d.Click(ui::kIdOk);
    });
    chooser.DoModal();
}

TEST_F(HeadlessTest, FinalStateOfTheControlsIsKeptWithTheRecord) {
    ProbeDialog dlg;
    screen.PlayUser([&](DialogDriver& d) {
        dlg.Item(kLabel).SetText(L"last words");
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
    // The dialog has closed by now, so the text is read from the state kept in its record.
    const ui::headless::ControlState* label = screen.Dialogs()[0].Find(kLabel);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text, L"last words");
}

// ---- window and program operations ----

TEST_F(HeadlessTest, IconAndSystemMenuOfTheWindow) {
    ProbeDialog dlg;
    dlg.onInit = [](ProbeDialog& self) {
        // A failed load is reported through the valid flag of the returned icon, as id 129 shows.
        const ui::Icon icon = ui::LoadAppIcon(128);
        EXPECT_TRUE(icon.valid);
        EXPECT_FALSE(ui::LoadAppIcon(129).valid);
        self.RemoveSystemMenu();
        self.SetIcon(icon, ui::IconSize::Big);
        self.SetIcon(icon, ui::IconSize::Small);
        self.SetTitle(L"Renamed");
        return true;
    };
    screen.PlayUser([](DialogDriver& d) {
        EXPECT_FALSE(d.HasSystemMenu());
        EXPECT_EQ(d.IconId(ui::IconSize::Big), 128);
        EXPECT_EQ(d.IconId(ui::IconSize::Small), 128);
        EXPECT_EQ(d.Title(), L"Renamed");
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
    EXPECT_EQ(screen.Dialogs()[0].title, L"Renamed");
}

TEST_F(HeadlessTest, TopLevelWindowsAreListedTopmostFirstAndCanBeBroughtForward) {
    // Added before the dialog opens, this window ends up below it, while the one added inside the
    // script lands on top. The expected order rests on that.
    screen.AddForeignWindow(L"Editor");
    ProbeDialog dlg;
    screen.PlayUser([&](DialogDriver& d) {
        screen.AddForeignWindow(L"Probe in another program");
        std::vector<std::wstring> titles;
        // The number limits the title length. Cut to 5 characters, "Editor" becomes "Edito", and
        // the foreign window can no longer be told from the dialog itself.
        ui::EnumerateTopLevelWindows(5, [&](const ui::TopLevelWindow& w) {
            titles.push_back(w.title);
            return true;
        });
        EXPECT_EQ(titles, (std::vector<std::wstring>{L"Probe", L"Probe", L"Edito"}));

        // Stop at the first window whose title begins with "Probe": the foreign one.
        ui::EnumerateTopLevelWindows(515, [&](const ui::TopLevelWindow& w) {
            if (w.title.compare(0, 5, L"Probe") != 0)
                return true;
            ui::BringToFront(w.window);
            return false;
        });
        EXPECT_EQ(screen.BroughtToFront(),
                  (std::vector<std::wstring>{L"Probe in another program"}));

        // Comparing the whole title needs the larger limit; a title cut to 5 characters would
        // never equal "Editor". Returning false stops the walk right after the window order has
        // changed.
        ui::EnumerateTopLevelWindows(515, [&](const ui::TopLevelWindow& w) {
            if (w.title != L"Editor")
                return true;
            ui::BringToFront(w.window);
            return false;
        });
        EXPECT_EQ(screen.WindowTitlesTopFirst().front(), L"Editor");
        d.Click(ui::kIdOk);
    });
    dlg.DoModal();
    // The closed dialog has left the list, while the new order of the foreign windows remains.
    EXPECT_EQ(screen.WindowTitlesTopFirst(),
              (std::vector<std::wstring>{L"Editor", L"Probe in another program"}));
}

TEST_F(HeadlessTest, ProgramOperationsAreRecorded) {
    ui::InitCommonControls();
    EXPECT_EQ(screen.CommonControlsInitialised(), 1);
    std::wstring seen;
    // The opener is called in addition to the recording, so a test can react to the path.
    screen.SetDocumentOpener([&](const std::wstring& path) { seen = path; });
    ui::OpenDocument(L"C:\\Kavelo\\Readme\\Readme_EN.htm");
    EXPECT_EQ(screen.OpenedDocuments(),
              (std::vector<std::wstring>{L"C:\\Kavelo\\Readme\\Readme_EN.htm"}));
    EXPECT_EQ(seen, L"C:\\Kavelo\\Readme\\Readme_EN.htm");
}

// ---- text helpers ----

TEST(TextHelpers, FormatAndReplace) {
    // The widths pad with blanks on the left: 256 in five places gets two, 48000 in six gets one.
    EXPECT_EQ(ui::Format(L"%5d samples (%6d Hz)", 256, 48000), L"  256 samples ( 48000 Hz)");
    EXPECT_EQ(ui::Format(L"%ls(%d)", L"KAVELO-6", 2), L"KAVELO-6(2)");
    EXPECT_EQ(ui::Format(L"%6dHz", 44100), L" 44100Hz");
    // Longer results are cut, here from 2000 to 1024 characters.
    EXPECT_EQ(ui::Format(L"%ls", std::wstring(2000, L'x').c_str()).size(), 1024u);
    EXPECT_EQ(ui::ReplaceAll(L"__MODEL__ Driver __MODEL__", L"__MODEL__", L"KAVELO-6"),
              L"KAVELO-6 Driver KAVELO-6");
    // The replacement contains the search text. The search has to continue behind what it
    // inserted, or it would never finish.
    EXPECT_EQ(ui::ReplaceAll(L"__X__", L"__X__", L"__X__ again"), L"__X__ again");
    EXPECT_EQ(ui::ReplaceAll(L"abc", L"", L"z"), L"abc");
}

}  // namespace
}  // namespace uitest
