// The virtual panel's start on the headless screen: a configuration the simulated device
// refused is told to the user once, before the no-device dialog.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "panel/app/app.h"
#include "panel/program/virtual_start.h"
#include "panel/resources/ids.h"
#include "sim/sim.h"
#include "tests/panel/dialogs/panel_fixture.h"
#include "tests/sim/scoped_config_variable.h"

namespace paneltest {
namespace {

class VirtualStart : public PanelTest {
  protected:
    void TearDown() override { std::remove(path_.c_str()); }

    // The simulated device as the virtual panel builds it, from a configuration file.
    std::unique_ptr<sim::Component> DeviceFromFile(const std::string& text) {
        {
            std::ofstream f(path_, std::ios::binary);
            f << text;
        }
        simtest::ScopedConfigVariable variable(path_);
        return sim::ComponentFromEnvironment();
    }

    // One start of the virtual panel against `device`; the dialog it opens gets `script`.
    void Start(sim::Component& device, std::function<void(DialogDriver&)> script = nullptr) {
        sim::ScopedPort port(device);
        if (script)
            screen.PlayUser(std::move(script));
        panel::RunVirtualPanel(device);
    }

    // One file per test: ctest runs the tests of this suite side by side in one folder.
    const std::string path_ = std::string("panel_virtual_start_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                              ".json";
};

TEST_F(VirtualStart, RefusedConfigurationIsToldOnceBeforeTheNoDeviceDialog) {
    std::unique_ptr<sim::Component> device = DeviceFromFile(R"({"instances":[{"rate":"fast"}]})");
    const std::string reason =
        path_ + ": instances[0].rate: must be an integer from 1 to 4294967295";
    ASSERT_EQ(device->ConfigurationRefusal(), reason);
    size_t shownBeforeDialog = 0;
    Start(*device, [&](DialogDriver& d) {
        shownBeforeDialog = screen.Messages().size();
        EXPECT_EQ(d.TemplateId(), res::IDD_NODEVICE);
        d.AdvanceTime(3000);  // nothing repeats it while the dialog is open
        d.Click(ui::kIdOk);
    });
    EXPECT_EQ(shownBeforeDialog, 1u);
    ASSERT_EQ(screen.Messages().size(), 1u);
    const ui::headless::ShownMessage& box = screen.Messages()[0];
    EXPECT_EQ(box.text, panel::RefusedConfigurationText(reason));
    EXPECT_NE(box.text.find(std::wstring(reason.begin(), reason.end())), std::wstring::npos);
    EXPECT_EQ(box.caption, L"KAVELO-6 Driver Settings");  // the panel's title says who speaks
    EXPECT_EQ(box.buttons, ui::Buttons::Ok);
    EXPECT_EQ(box.icon, ui::MessageIcon::Warning);
    EXPECT_TRUE(box.ownerTitle.empty());
    ASSERT_EQ(screen.Dialogs().size(), 1u);
    EXPECT_EQ(screen.Dialogs()[0].templateId, res::IDD_NODEVICE);
}

TEST_F(VirtualStart, SecondStartOnlyHandsOverAndSaysNothing) {
    std::unique_ptr<sim::Component> device = DeviceFromFile("not json");
    ASSERT_NE(device->ConfigurationRefusal(), "");
    HANDLE running = CreateMutexW(nullptr, FALSE, panel::kSingleInstanceMutexName);
    ASSERT_NE(running, nullptr);
    screen.AddForeignWindow(L"KAVELO-6 Driver Settings");
    Start(*device);
    CloseHandle(running);
    EXPECT_TRUE(screen.Messages().empty());
    EXPECT_TRUE(screen.Dialogs().empty());
    EXPECT_EQ(screen.BroughtToFront(), std::vector<std::wstring>{L"KAVELO-6 Driver Settings"});
}

TEST_F(VirtualStart, AcceptedConfigurationOpensTheSettingsWithoutAMessage) {
    std::unique_ptr<sim::Component> device =
        DeviceFromFile(R"({"clock":"manual","instances":[{"number":2}]})");
    ASSERT_EQ(device->ConfigurationRefusal(), "");
    Start(*device, [](DialogDriver& d) {
        EXPECT_EQ(d.TemplateId(), res::IDD_DRVPROP);
        EXPECT_EQ(d.SelectedText(res::IDC_DEVICE_LIST), L"KAVELO-6(2)");
        d.Click(ui::kIdOk);
    });
    EXPECT_TRUE(screen.Messages().empty());
    ASSERT_EQ(screen.Dialogs().size(), 1u);
}

// The reason is UTF-8 (a file name may be anything); the box shows it as text.
TEST(RefusedConfigurationText, ShowsTheReasonDecodedFromUtf8) {
    const std::wstring text = panel::RefusedConfigurationText("/tmp/konfig-\xC3\xBC.json: x");
    EXPECT_NE(text.find(L"/tmp/konfig-\u00FC.json: x"), std::wstring::npos);
    EXPECT_NE(text.find(L"MERVA_SIM_CONFIG"), std::wstring::npos);
    const std::wstring wide = panel::RefusedConfigurationText("\xF0\x9F\x8E\xB5.json");
    EXPECT_NE(wide.find(L"\U0001F3B5.json"), std::wstring::npos);
    // Bytes that are no UTF-8 stay as they are rather than ending or swallowing the text.
    struct Case {
        const char* bytes;
        std::wstring shown;
    };
    const Case strays[] = {
        {"a\xFF"
         "b",
         std::wstring(L"a") + wchar_t(0xFF) + L"b"},
        {"a\xC3", std::wstring(L"a") + wchar_t(0xC3)},
        {"\xC0\xAF", std::wstring() + wchar_t(0xC0) + wchar_t(0xAF)},  // overlong "/"
        {"\xED\xA0\x80", std::wstring() + wchar_t(0xED) + wchar_t(0xA0) + wchar_t(0x80)},
    };
    for (const Case& c : strays) {
        const std::wstring text = panel::RefusedConfigurationText(c.bytes);
        EXPECT_EQ(text.substr(text.size() - c.shown.size()), c.shown) << c.bytes;
    }
}

}  // namespace
}  // namespace paneltest
