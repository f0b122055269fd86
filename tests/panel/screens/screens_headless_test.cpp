// The panel's dialogs on the headless backend, checked with the same expectations and
// scenarios as the real windows (screens_win32_test.cpp).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "panel/device/device.h"
#include "panel/dialogs/drv_prop_dlg.h"
#include "panel/dialogs/no_dev_dlg.h"
#include "panel/resources/panel_resources.h"
#include "tests/panel/screens/dialog_view.h"

namespace {

using ui::headless::DialogDriver;

// Lets the shared scenarios reach their picture steps without capturing anything.
const screens::Snapshot kNoPictures = [](const std::string&) {};

// Owns the simulated device and the headless screen for one test. The constructor body installs
// the resources after the members exist, and the destructor body clears them before the members
// go.
class HeadlessScreens : public ::testing::Test {
  protected:
    HeadlessScreens() { ui::SetResourceModule(&res::PanelResources()); }
    ~HeadlessScreens() override { ui::SetResourceModule(nullptr); }

    // Runs the user's part inside the dialog and ends it from there.
    void Run(ui::Dialog& dialog, std::function<void(DialogDriver&)> body) {
        bool ran = false;
        // PlayUser must come before DoModal, which blocks until the dialog ends. The lambda
        // captures locals by reference, which holds because DoModal returns before Run does.
        screen_.PlayUser([&](DialogDriver& d) {
            ran = true;
            body(d);
            dialog.EndDialog(ui::kIdCancel);
        });
        EXPECT_EQ(dialog.DoModal(), ui::kIdCancel);
        EXPECT_TRUE(ran) << "the dialog never reached the user";
        EXPECT_TRUE(screen_.Messages().empty()) << "unexpected message box";
    }

    // Declaration order matters: the backend refers to the screen and the port to the device, so
    // each is built after what it uses and destroyed before it.
    ui::headless::Screen screen_;
    ui::ScopedBackend backend_{screen_};
    sim::Component device_{screens::ScenarioDevice()};
    sim::ScopedPort port_{device_};
    ui::ScopedLanguage english_{ui::Language::English};
};

TEST_F(HeadlessScreens, SettingsDialogAtLevelFiveThenNewRateThenLevelNine) {
    panel::CDrvPropDlg dialog;
    panel::FillDevicePathTable(dialog.Paths());
    Run(dialog, [](DialogDriver& d) {
        screens::HeadlessView view(d);
        screens::HeadlessUser user(d);
        screens::SettingsScenario(view, user, kNoPictures);
    });
    screens::ExpectDeviceAfterSettingsScenario(device_);
}

TEST_F(HeadlessScreens, SettingsDialogInGermanAndJapanese) {
    const std::pair<ui::Language, const char*> languages[] = {
        {ui::Language::German, "settings-de"}, {ui::Language::Japanese, "settings-ja"}};
    for (const auto& [language, name] : languages) {
        // Overrides the fixture's English before the dialog is built, for this pass only.
        ui::ScopedLanguage scoped(language);
        panel::CDrvPropDlg dialog;
        panel::FillDevicePathTable(dialog.Paths());
        // The init-capture is needed because C++17 lambdas cannot capture a structured binding
        // directly.
        Run(dialog, [&, name = name](DialogDriver& d) {
            screens::HeadlessView view(d);
            screens::LanguageScenario(view, kNoPictures, name);
            // English is requested explicitly while the other language is active, so a label left
            // in English would compare equal and fail.
            EXPECT_NE(view.Text(res::IDC_MATCH_RATE),
                      ui::LoadText(res::IDS_MATCH_RATE, ui::Language::English).value_or(L""))
                << name;
        });
    }
}

TEST_F(HeadlessScreens, NoDeviceDialog) {
    panel::CDrvPropNoDevDlg dialog;
    Run(dialog, [](DialogDriver& d) {
        screens::HeadlessView view(d);
        screens::NoDeviceScenario(view, kNoPictures);
    });
}

}  // namespace
