// The README lookup and both dialogs' README buttons, with the install folder in the test's
// own registry store and README files in a folder of the test's own.
#include "driver_key_posix.h"
#include "panel/dialogs/no_dev_dlg.h"
#include "panel/dialogs/readme.h"
#include "panel/resources/ids.h"

namespace paneltest {
namespace {

// Checks that the README path is built from the registered install folder and the user interface
// language, and that the README button is enabled only if that path names a file. Tests prepare
// the registry value and the Readme folder first, since the dialogs are created afterwards. They
// then compare GetReadmePath and ReadmeExists with what the dialogs do, using the screen's list of
// opened documents as the record of successful clicks.
class ReadmeTest : public DriverKeyTest {
  protected:
    std::wstring EnglishPath() const {
        return Wide(Windows(Folder())) + L"\\Readme\\Readme_EN.htm";
    }
    // Runs the no-device dialog; returns whether its README button was enabled and clicks it.
    bool RunNoDevice() {
        bool enabled = false;
        // The script is handed over first and runs inside DoModal, so enabled is set by the time
        // DoModal returns.
        screen.PlayUser([&](DialogDriver& d) {
            enabled = d.IsEnabled(res::IDC_README);
            d.Click(res::IDC_README);
            d.Click(ui::kIdOk);
        });
        panel::CDrvPropNoDevDlg dlg;
        EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
        return enabled;
    }
};

TEST_F(ReadmeTest, PresentReadmeOfTheUsersLanguageIsOpenedFromBothDialogs) {
    RegisterFolder();
    AddReadme("Readme_EN.htm");
    EXPECT_EQ(panel::GetReadmePath(), EnglishPath());
    EXPECT_TRUE(panel::ReadmeExists());

    EXPECT_TRUE(RunNoDevice());
    EXPECT_EQ(screen.OpenedDocuments(), std::vector<std::wstring>{EnglishPath()});

    Plug(Device({1}));
    RunSettings([&](DialogDriver& d) {
        EXPECT_TRUE(d.IsEnabled(res::IDC_README));
        EXPECT_TRUE(d.Click(res::IDC_README));
        d.Click(ui::kIdOk);
    });
    // The list of opened documents grows across dialogs, hence the same path twice.
    EXPECT_EQ(screen.OpenedDocuments(), (std::vector<std::wstring>{EnglishPath(), EnglishPath()}));
    EXPECT_TRUE(screen.Messages().empty());
}

TEST_F(ReadmeTest, ReadmeThatVanishedIsNotOpened) {
    RegisterFolder();
    AddReadme("Readme_EN.htm");
    screen.PlayUser([&](DialogDriver& d) {
        EXPECT_TRUE(d.IsEnabled(res::IDC_README));
        // The file goes after the button was enabled, so the click still gets through and must
        // cope with the missing file by itself, without a message.
        std::filesystem::remove(Folder() + "/Readme/Readme_EN.htm");
        EXPECT_TRUE(d.Click(res::IDC_README));
        d.Click(ui::kIdOk);
    });
    panel::CDrvPropNoDevDlg dlg;
    dlg.DoModal();
    EXPECT_TRUE(screen.OpenedDocuments().empty());
    EXPECT_TRUE(screen.Messages().empty());
}

TEST_F(ReadmeTest, ReadmeCountsOnlyAsAFileOfTheUsersLanguage) {
    struct Case {
        const char* name;
        ui::Language language;
        const char* present;  // created in Readme/
        bool asFolder;
        bool expected;
    };
    const Case cases[] = {
        {"German UI, German file", ui::Language::German, "Readme_DE.htm", false, true},
        {"German UI, only English", ui::Language::German, "Readme_EN.htm", false, false},
        {"Japanese UI", ui::Language::Japanese, "Readme_JP.htm", false, true},
        {"folder named like the file", ui::Language::English, "Readme_EN.htm", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty folder. Otherwise the English file of the second case
        // would still be there when the fourth creates a folder of that name.
        std::filesystem::remove_all(Folder() + "/Readme");
        std::filesystem::create_directory(Folder() + "/Readme");
        if (c.asFolder)
            AddReadmeFolder(c.present);
        else
            AddReadme(c.present);
        RegisterFolder();
        // Overrides the fixture's English for this round, the dialog run included.
        ui::ScopedLanguage language(c.language);
        EXPECT_EQ(panel::ReadmeExists(), c.expected);
        EXPECT_EQ(RunNoDevice(), c.expected);
    }
    // Only the German file was ever opened.
    ASSERT_EQ(screen.OpenedDocuments().size(), 2u);
    EXPECT_NE(screen.OpenedDocuments()[0].find(L"Readme_DE.htm"), std::wstring::npos);
    EXPECT_NE(screen.OpenedDocuments()[1].find(L"Readme_JP.htm"), std::wstring::npos);
}

TEST_F(ReadmeTest, FolderEndingInABackslashGivesTwoInARowUsedUnchanged) {
    // The lookup adds its own backslash before Readme, so the registered one makes a pair, which
    // is kept.
    RegisterFolder("\\");
    AddReadme("Readme_EN.htm");
    const std::wstring expected = Wide(Windows(Folder())) + L"\\\\Readme\\Readme_EN.htm";
    EXPECT_EQ(panel::GetReadmePath(), expected);
    EXPECT_TRUE(RunNoDevice());
    EXPECT_EQ(screen.OpenedDocuments(), std::vector<std::wstring>{expected});
}

TEST_F(ReadmeTest, MissingOrUnusableFolderDisablesTheButton) {
    // The file exists throughout, so the empty path and the disabled button come from the registry
    // value alone.
    AddReadme("Readme_EN.htm");
    EXPECT_EQ(panel::GetReadmePath(), L"");
    EXPECT_FALSE(RunNoDevice());  // no value at all
    SetValue("", "");
    EXPECT_EQ(panel::GetReadmePath(), L"");
    EXPECT_FALSE(RunNoDevice());
    // A folder of 179 characters does not fit the 180-character buffer with its terminator.
    SetValue("", std::string(179, 'x'));
    EXPECT_EQ(panel::GetReadmePath(), L"");
    // At 178 characters the path is composed although no such folder exists: GetReadmePath does
    // not look at the disk.
    SetValue("", std::string(178, 'x'));
    EXPECT_EQ(panel::GetReadmePath(), std::wstring(178, L'x') + L"\\Readme\\Readme_EN.htm");
    EXPECT_TRUE(screen.OpenedDocuments().empty());
}

}  // namespace
}  // namespace paneltest
