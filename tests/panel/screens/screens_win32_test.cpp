// The panel's real Win32 dialogs against the simulated device, under wine64 and Xvfb. The
// checks ask the real controls (texts, positions, states, list contents) and are the same
// expectations and scenarios that the headless backend passes (screens_headless_test.cpp).
// Screenshots go to MERVA_SCREENSHOT_DIR as PNG files.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "panel/device/device.h"
#include "panel/dialogs/drv_prop_dlg.h"
#include "panel/dialogs/no_dev_dlg.h"
#include "panel/resources/panel_resources.h"
#include "panel/ui/desktop.h"
#include "protocol/tables.h"
#include "tests/panel/screens/png_writer.h"
#include "tests/panel/screens/text_fit.h"
#include "tests/panel/screens/win32_screen.h"

namespace {

// The body to run inside the modal loop of the dialog that is about to open.
struct Inside {
    ui::Dialog* dialog = nullptr;
    std::function<void(HWND)> body;
    bool ran = false;
    int waits = 0;
};
Inside* pending = nullptr;

struct Found {
    std::wstring title;
    HWND dialog = nullptr;
    HWND messageBox = nullptr;  // captioned with the application title, one blank
};

BOOL CALLBACK FindDialogWindow(HWND hwnd, LPARAM lParam) {
    auto* found = reinterpret_cast<Found*>(lParam);
    wchar_t name[16] = {};
    GetClassNameW(hwnd, name, 16);
    if (!IsWindowVisible(hwnd) || std::wstring(name) != L"#32770")
        return TRUE;
    wchar_t title[128] = {};
    GetWindowTextW(hwnd, title, 128);
    if (title == found->title)
        found->dialog = hwnd;
    else if (std::wstring(title) == L" ")
        found->messageBox = hwnd;
    return TRUE;
}

// A thread timer: the dialog's own modal loop dispatches it like any other message, so the
// body runs while the dialog is open, between two of its messages.
void CALLBACK OnInsideTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    Inside* inside = pending;
    if (inside == nullptr || inside->ran)
        return;
    Found found;
    if (inside->dialog->IsOpen())
        found.title = inside->dialog->Title();
    EnumThreadWindows(GetCurrentThreadId(), FindDialogWindow, reinterpret_cast<LPARAM>(&found));
    if (found.messageBox != nullptr) {
        // Nothing here should ask the user anything; answer so that the test can go on.
        ADD_FAILURE() << "unexpected message box";
        PostMessageW(found.messageBox, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        PostMessageW(found.messageBox, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
        return;
    }
    if (found.dialog == nullptr) {
        if (++inside->waits < 50)
            return;
        KillTimer(nullptr, timer);
        ADD_FAILURE() << "the dialog did not show";
        inside->dialog->EndDialog(-3);
        return;
    }
    KillTimer(nullptr, timer);
    inside->ran = true;
    try {
        inside->body(found.dialog);
    } catch (...) {
        ADD_FAILURE() << "exception inside the dialog";
    }
    inside->dialog->EndDialog(ui::kIdCancel);
}

int RunInside(ui::Dialog& dialog, std::function<void(HWND)> body) {
    Inside inside;
    inside.dialog = &dialog;
    inside.body = std::move(body);
    pending = &inside;
    const UINT_PTR timer = SetTimer(nullptr, 0, 100, OnInsideTimer);
    const int result = dialog.DoModal();
    pending = nullptr;
    KillTimer(nullptr, timer);
    EXPECT_TRUE(inside.ran) << "the dialog never reached the test";
    return result;
}

// Takes the dialog's picture: it must show something, and is kept as a PNG when asked.
screens::Snapshot Pictures(HWND dialog) {
    return [dialog](const std::string& name) {
        const screens::Picture picture = screens::Capture(dialog);
        ASSERT_GT(picture.width, 0) << name;
        // Every visible control with a text has drawn something where it stands.
        RECT frame{};
        GetWindowRect(dialog, &frame);
        for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
            if (!IsWindowVisible(c) || GetWindowTextLengthW(c) == 0)
                continue;
            RECT r{};
            GetWindowRect(c, &r);
            EXPECT_FALSE(picture.UniformIn(r.left - frame.left, r.top - frame.top,
                                           r.right - frame.left, r.bottom - frame.top))
                << name << ": control " << GetDlgCtrlID(c) << " not drawn";
        }
        const std::string dir = screens::ScreenshotDir();
        if (!dir.empty()) {
            EXPECT_TRUE(screens::WritePng(dir + "/" + name + ".png", picture.width, picture.height,
                                          picture.rgb))
                << name;
        }
    };
}

class OnScreen : public ::testing::Test {
  protected:
    OnScreen() {
        ui::SetResourceModule(&res::PanelResources());
        ui::InitCommonControls();
    }
    ~OnScreen() override { ui::SetResourceModule(nullptr); }

    sim::Component device_{screens::ScenarioDevice()};
    sim::ScopedPort port_{device_};
    ui::ScopedLanguage english_{ui::Language::English};
};

TEST_F(OnScreen, SettingsDialogAtLevelFiveThenNewRateThenLevelNine) {
    panel::CDrvPropDlg dialog;
    panel::FillDevicePathTable(dialog.Paths());
    RunInside(dialog, [](HWND hwnd) {
        screens::Win32View view(hwnd);
        screens::Win32User user(hwnd);
        // The thumb sits on the tick mark its labels are centred on.
        EXPECT_NEAR(view.ThumbScreenX(res::IDC_BUFFER_SLIDER),
                    view.TickScreenX(res::IDC_BUFFER_SLIDER, 5), 2);
        screens::SettingsScenario(view, user, Pictures(hwnd));
        EXPECT_NEAR(view.ThumbScreenX(res::IDC_BUFFER_SLIDER),
                    view.TickScreenX(res::IDC_BUFFER_SLIDER, 9), 2);
    });
    screens::ExpectDeviceAfterSettingsScenario(device_);
}

TEST_F(OnScreen, SettingsDialogInGermanAndJapanese) {
    const std::pair<ui::Language, const char*> languages[] = {
        {ui::Language::German, "settings-de"}, {ui::Language::Japanese, "settings-ja"}};
    for (const auto& [language, name] : languages) {
        ui::ScopedLanguage scoped(language);
        panel::CDrvPropDlg dialog;
        panel::FillDevicePathTable(dialog.Paths());
        RunInside(dialog, [&, name = name](HWND hwnd) {
            screens::Win32View view(hwnd);
            screens::LanguageScenario(view, Pictures(hwnd), name);
            EXPECT_NE(view.Text(res::IDC_MATCH_RATE),
                      ui::LoadText(res::IDS_MATCH_RATE, ui::Language::English).value_or(L""))
                << name;
        });
    }
}

TEST_F(OnScreen, NoDeviceDialog) {
    panel::CDrvPropNoDevDlg dialog;
    RunInside(dialog, [](HWND hwnd) {
        screens::Win32View view(hwnd);
        screens::NoDeviceScenario(view, Pictures(hwnd));
        EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_SYSMENU, 0);
    });
}

void ExpectFits(HWND control, const std::wstring& text, const char* what) {
    const screens::TextRoom fit = screens::MeasureIn(control, text);
    EXPECT_TRUE(fit.Fits()) << what << " needs " << fit.needed.cx << "x" << fit.needed.cy << " ("
                            << fit.unwrapped << " wide unwrapped), has " << fit.room.cx << "x"
                            << fit.room.cy;
}

// Every static text and button label of both dialogs fits its control in every language,
// measured with the dialog's font; also the texts the settings dialog shows only sometimes:
// the read-out at its widest and without a rate, and the version line as the package
// registers it.
TEST_F(OnScreen, EveryTextFitsItsControlInEveryLanguage) {
    const std::pair<ui::Language, const char*> languages[] = {
        {ui::Language::German, "de"},  {ui::Language::Spanish, "es"},
        {ui::Language::French, "fr"},  {ui::Language::Italian, "it"},
        {ui::Language::Dutch, "nl"},   {ui::Language::Portuguese, "pt"},
        {ui::Language::English, "en"}, {ui::Language::Japanese, "ja"}};
    std::string firstFont;
    for (const auto& [language, code] : languages) {
        ui::ScopedLanguage scoped(language);
        const std::string name = code;
        panel::CDrvPropDlg settings;
        panel::FillDevicePathTable(settings.Paths());
        RunInside(settings, [&](HWND hwnd) {
            const std::string font = screens::DialogFontDescription(hwnd);
            SCOPED_TRACE("settings, " + name + ", font " + font);
            // Only missing characters may come from another font: the dialog's own face and
            // cell, and with them its size, are the same in every language.
            if (firstFont.empty())
                firstFont = font;
            EXPECT_EQ(font, firstFont);
            EXPECT_FALSE(screens::DialogFaceHasJapanese(hwnd));
            for (const std::string& misfit : screens::TextsThatDoNotFit(hwnd))
                ADD_FAILURE() << misfit;
            HWND readout = GetDlgItem(hwnd, res::IDC_ASIO_SIZE);
            ExpectFits(readout, ui::LoadText(res::IDS_NO_RATE).value_or(L""), "read-out, no rate");
            const std::wstring version =
                ui::ReplaceAll(ui::ReplaceAll(ui::LoadText(res::IDS_VERSION_LINE).value_or(L""),
                                              res::kModelPlaceholder, res::kModelName),
                               res::kVersionPlaceholder, MERVA_PACKAGE_VERSION);
            ExpectFits(GetDlgItem(hwnd, res::IDC_VERSION), version, "version line");
            // The read-out at its widest: the largest size at the highest rate.
            const std::wstring widest =
                ui::Format(ui::LoadText(res::IDS_BUFFER_SIZE_FORMAT).value_or(L"").c_str(),
                           protocol::levelBufferSizes[protocol::kRateClassCount - 1]
                                                     [protocol::kLevelCount - 1],
                           screens::PanelRates().back());
            ExpectFits(readout, widest, "read-out at its widest");
            Pictures(hwnd)("fit-settings-" + name);
        });
        panel::CDrvPropNoDevDlg noDevice;
        RunInside(noDevice, [&](HWND hwnd) {
            SCOPED_TRACE("no device, " + name + ", font " + screens::DialogFontDescription(hwnd));
            for (const std::string& misfit : screens::TextsThatDoNotFit(hwnd))
                ADD_FAILURE() << misfit;
            Pictures(hwnd)("fit-no-device-" + name);
        });
    }
}

}  // namespace
