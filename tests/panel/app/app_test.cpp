// The start routine on the headless screen: the single-instance lock, the hand-over to a
// running panel, and the choice between the settings and the no-device dialog.
#include "panel/app/app.h"
#include "panel/resources/ids.h"
#include "tests/panel/dialogs/panel_fixture.h"

namespace paneltest {
namespace {

// A start runs its dialog to the end before it returns, so a test acts on an open panel from
// inside the script and checks the screen's records afterwards.
class AppTest : public PanelTest {
  protected:
    // A start of the panel; the dialog it opens gets `script` as its user.
    bool Start(std::function<void(DialogDriver&)> script = nullptr) {
        // A start that should open no dialog passes no script, so nothing stays queued for a later
        // one.
        if (script)
            screen.PlayUser(std::move(script));
        // The application object ends with this call, which lets a test start the panel several
        // times in one process.
        panel::CDrvPropApp app;
        return app.InitInstance();
    }

    // Another panel's lock, held for the test.
    struct HeldLock {
        // The mutex is created without being owned. That the name exists is enough for a start to
        // take the panel as running.
        HeldLock() : handle(CreateMutexW(nullptr, FALSE, panel::kSingleInstanceMutexName)) {}
        ~HeldLock() {
            if (handle != nullptr)
                CloseHandle(handle);
        }
        HANDLE handle;
    };
};

TEST_F(AppTest, WithAnInstanceTheSettingsDialogRuns) {
    struct Case {
        const char* name;
        std::initializer_list<int> instances;
        const wchar_t* firstItem;
    };
    // The first instance is listed by the bare model name and the others with their number, so {2,
    // 3} must preselect "KAVELO-6(2)", the lowest one present.
    const Case cases[] = {{"instance 1", {1}, L"KAVELO-6"},
                          {"only instance 4", {4}, L"KAVELO-6(4)"},
                          {"instances 2 and 3", {2, 3}, L"KAVELO-6(2)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(Device(c.instances));
        // The screen keeps its dialogs across the cases, so each case compares with the count
        // before its own start.
        const size_t before = screen.Dialogs().size();
        std::wstring selected;
        EXPECT_FALSE(Start([&](DialogDriver& d) {
            selected = d.SelectedText(res::IDC_DEVICE_LIST);
            d.Click(ui::kIdOk);
        }));
        ASSERT_EQ(screen.Dialogs().size(), before + 1);  // one dialog only
        EXPECT_EQ(screen.Dialogs().back().templateId, res::IDD_DRVPROP);
        EXPECT_EQ(selected, c.firstItem);
        // Takes this case's component away before the next round plugs in another.
        sim.reset();
    }
    // One initialisation for each of the three starts.
    EXPECT_EQ(screen.CommonControlsInitialised(), 3);
}

TEST_F(AppTest, WithoutInstancesTheNoDeviceDialogRuns) {
    Plug(Device({1}));
    // The instance is configured and then unplugged, not left out, so that the script below can
    // plug it in again while the dialog is open.
    ASSERT_TRUE(sim->component.Unplug(1));
    EXPECT_FALSE(Start([&](DialogDriver& d) {
        EXPECT_EQ(d.TemplateId(), res::IDD_NODEVICE);
        EXPECT_EQ(d.Title(), L"KAVELO-6 Driver Settings");
        EXPECT_FALSE(d.HasSystemMenu());
        EXPECT_EQ(d.IconId(ui::IconSize::Big), res::IDI_APP);
        EXPECT_EQ(d.IconId(ui::IconSize::Small), res::IDI_APP);
        EXPECT_EQ(d.Text(res::IDC_NODEVICE_TEXT), Text(res::IDS_STR_NO_DEV));
        EXPECT_EQ(d.Text(res::IDC_README), Text(res::IDS_README));
        EXPECT_EQ(d.Text(ui::kIdOk), L"OK");
        // Plugging the device in changes nothing until the panel starts again.
        ASSERT_TRUE(sim->component.Plug(1));
        // No timer runs in this dialog, so advancing the clock gives it no occasion to look for
        // the device again.
        d.AdvanceTime(1000);
        EXPECT_EQ(d.TemplateId(), res::IDD_NODEVICE);
        EXPECT_EQ(d.RunningTimerCount(), 0u);
        EXPECT_TRUE(d.PressEscape());
        EXPECT_FALSE(d.IsOpen());
    }));
    ASSERT_EQ(screen.Dialogs().size(), 1u);
    EXPECT_EQ(screen.Dialogs()[0].result, ui::kIdCancel);
    EXPECT_TRUE(screen.Messages().empty());
}

TEST_F(AppTest, SecondStartBringsTheFirstPanelForwardAndShowsNothing) {
    Plug(Device({1}));
    screen.AddForeignWindow(L"Editor");
    // The second start is nested in the first one's script, so the first InitInstance has not
    // returned and still holds the lock.
    EXPECT_FALSE(Start([&](DialogDriver& d) {
        // The user starts the panel again while this one is open.
        const size_t dialogs = screen.Dialogs().size();
        EXPECT_FALSE(Start());
        EXPECT_EQ(screen.Dialogs().size(), dialogs);
        EXPECT_EQ(screen.Top(), &d);  // no second dialog
        EXPECT_EQ(screen.BroughtToFront(), std::vector<std::wstring>{L"KAVELO-6 Driver Settings"});
        EXPECT_EQ(screen.WindowTitlesTopFirst().front(), L"KAVELO-6 Driver Settings");
        d.Click(ui::kIdOk);
    }));
    EXPECT_TRUE(screen.Messages().empty());
    // The lock went with the first panel: the next start runs a dialog again.
    screen.PlayUser([](DialogDriver& d) { d.Click(ui::kIdOk); });
    EXPECT_FALSE(Start());
    EXPECT_EQ(screen.Dialogs().size(), 2u);
}

// The wanted title is "KAVELO-6 Driver Settings". With " (copy)" behind it the window still
// matches; one letter short or in lower case it does not.
TEST_F(AppTest, SecondStartMatchesTheTitleAsAPrefixAndStopsAtTheFirst) {
    Plug(Device({1}));
    // Stands in for a running panel without a dialog of its own, so the foreign windows are the
    // only candidates.
    HeldLock running;
    ASSERT_NE(running.handle, nullptr);
    screen.AddForeignWindow(L"KAVELO-6 Driver Settings (copy)");
    screen.AddForeignWindow(L"KAVELO-6 Driver Setting");   // too short
    screen.AddForeignWindow(L"kavelo-6 driver settings");  // case differs
    EXPECT_FALSE(Start());
    EXPECT_TRUE(screen.Dialogs().empty());
    EXPECT_EQ(screen.BroughtToFront(),
              std::vector<std::wstring>{L"KAVELO-6 Driver Settings (copy)"});
    EXPECT_EQ(Requests(1, "IOCTL_GET_SETTINGS"), 0u);  // no device access either
    // The common controls are initialised even by a start that only hands over.
    EXPECT_EQ(screen.CommonControlsInitialised(), 1);
}

// The title searched for is loaded in the language of the new start. A German start passes over
// the English window, and because the lock is held it still ends without a dialog of its own.
TEST_F(AppTest, SecondStartFindsOnlyATitleOfItsOwnLanguage) {
    Plug(Device({1}));
    HeldLock running;
    ui::ScopedLanguage german(ui::Language::German);
    screen.AddForeignWindow(L"KAVELO-6 Driver Settings");
    EXPECT_FALSE(Start());
    EXPECT_TRUE(screen.BroughtToFront().empty());
    screen.AddForeignWindow(L"KAVELO-6 Treibereinstellungen");
    EXPECT_FALSE(Start());
    EXPECT_EQ(screen.BroughtToFront(), std::vector<std::wstring>{L"KAVELO-6 Treibereinstellungen"});
    EXPECT_TRUE(screen.Dialogs().empty());
}

// Both dialogs carry the same title, so the search by title also reaches a panel that is showing
// the no-device dialog.
TEST_F(AppTest, SecondStartFindsTheNoDeviceDialog) {
    Plug(Device({}));
    EXPECT_FALSE(Start([&](DialogDriver& d) {
        EXPECT_FALSE(Start());
        EXPECT_EQ(screen.BroughtToFront(), std::vector<std::wstring>{L"KAVELO-6 Driver Settings"});
        d.Click(ui::kIdOk);
    }));
    EXPECT_EQ(screen.Dialogs().size(), 1u);
}

// The close button is compared with the German text and also against the English one, which shows
// that the two differ and that the test can tell them apart.
TEST_F(AppTest, DialogTextsComeFromTheUsersLanguage) {
    Plug(Device({1}));
    ui::ScopedLanguage german(ui::Language::German);
    EXPECT_FALSE(Start([&](DialogDriver& d) {
        EXPECT_EQ(d.Title(), L"KAVELO-6 Treibereinstellungen");
        EXPECT_EQ(d.Text(ui::kIdOk), ui::LoadText(res::IDS_CLOSE, ui::Language::German));
        EXPECT_NE(d.Text(ui::kIdOk), ui::LoadText(res::IDS_CLOSE, ui::Language::English));
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"  256 Samples ( 48000 Hz)");
        // Same in every language: the rate caption and the tick labels.
        EXPECT_EQ(d.Text(res::IDC_TICK_FIRST + 5), L"6");
        d.Click(ui::kIdOk);
    }));
}

TEST_F(AppTest, UnreadableSettingsEndTheProgramAfterTheMessage) {
    sim::Config config = Device({1});
    // With status 0 the request itself succeeds but the record counts as unusable, so this start
    // differs from one without a device.
    config.instances[0].settingsStatus = 0;
    Plug(config);
    bool userSawIt = false;
    // Must stay false: the dialog is recorded with the result Cancel, but it ends before a user
    // could act in it.
    screen.PlayUser([&](DialogDriver&) { userSawIt = true; });
    panel::CDrvPropApp app;
    EXPECT_FALSE(app.InitInstance());
    EXPECT_FALSE(userSawIt);
    ASSERT_EQ(screen.Dialogs().size(), 1u);  // and no no-device dialog after it
    EXPECT_EQ(screen.Dialogs()[0].result, ui::kIdCancel);
    EXPECT_EQ(MessageTexts(), std::vector<std::wstring>{Text(res::IDS_CONNECT_DEVICE)});
}

}  // namespace
}  // namespace paneltest
