// The settings dialog's version and notice lines from the driver's registry values, in the
// test's own registry store.
#include "panel/app/app.h"
#include "panel/resources/ids.h"
#include "tests/panel/dialogs/driver_key_posix.h"

namespace paneltest {
namespace {

class VersionLineTest : public DriverKeyTest {
  protected:
    // Starts the panel and returns the version and notice lines it shows.
    std::pair<std::wstring, std::wstring> Lines() {
        // The script has to be queued before the start, because the dialog opens and closes inside
        // InitInstance. It fills this local by reference while InitInstance is still running, so
        // the pair is complete when that returns.
        std::pair<std::wstring, std::wstring> lines;
        screen.PlayUser([&](DialogDriver& d) {
            lines = {d.Text(res::IDC_VERSION), d.Text(res::IDC_NOTICE)};
            d.Click(ui::kIdOk);
        });
        panel::CDrvPropApp app;
        EXPECT_FALSE(app.InitInstance());
        return lines;
    }
};

TEST_F(VersionLineTest, MissingValuesGiveAnEmptyVersionAndTheNoticeString) {
    Plug(Device({1}));
    const auto [version, notice] = Lines();
    EXPECT_EQ(version, L"");
    EXPECT_EQ(notice, Text(res::IDS_NOTICE));
}

TEST_F(VersionLineTest, RegisteredValuesFillBothLinesInTheUsersLanguage) {
    Plug(Device({1}));
    SetValue("version", "Ver.2.7.1");
    SetValue("copyright", "(c) The Makers");
    {
        const auto [version, notice] = Lines();
        EXPECT_EQ(version, L"KAVELO-6 Driver Ver.2.7.1");
        EXPECT_EQ(notice, L"(c) The Makers");
    }
    // Holds until the end of the test. The English lines sit in their own block above, so the same
    // names can be declared again here.
    ui::ScopedLanguage german(ui::Language::German);
    const auto [version, notice] = Lines();
    EXPECT_EQ(version, L"KAVELO-6 Treiber Ver.2.7.1");
    EXPECT_EQ(notice, L"(c) The Makers");
}

// A version of "%s%n %d __MODEL__" must come out unchanged behind the prefix: neither the percent
// signs nor the model placeholder may be expanded in text that comes from the registry.
TEST_F(VersionLineTest, RegisteredTextsAreShownAsTheyAreNeverAsFormats) {
    Plug(Device({1}));
    SetValue("version", "%s%n %d __MODEL__");
    SetValue("copyright", "100%s");
    const auto [version, notice] = Lines();
    EXPECT_EQ(version, L"KAVELO-6 Driver %s%n %d __MODEL__");
    EXPECT_EQ(notice, L"100%s");
}

// The limit is tested from both sides: 179 characters give the same lines as a missing value, not
// a shortened text, and 178 are shown whole.
TEST_F(VersionLineTest, ValuesTooLongForTheBufferCountAsAbsent) {
    Plug(Device({1}));
    SetValue("version", std::string(179, '9'));
    SetValue("copyright", std::string(179, 'c'));
    auto [version, notice] = Lines();
    EXPECT_EQ(version, L"");
    EXPECT_EQ(notice, Text(res::IDS_NOTICE));
    SetValue("version", std::string(178, '9'));
    std::tie(version, notice) = Lines();
    EXPECT_EQ(version, L"KAVELO-6 Driver " + std::wstring(178, L'9'));
}

}  // namespace
}  // namespace paneltest
