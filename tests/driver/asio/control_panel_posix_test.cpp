// controlPanel starts the installed settings panel by the full path that the package records
// in the registry, never a program of that name found on the search path, and reports a
// panel that cannot be started with the command line in a message box and an error code.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/hooks.h"
#include "tests/support/driver_factory.h"
#include "tests/support/patience.h"
#include "tests/support/sim_device.h"
#include "tests/support/driver_test_access.h"

namespace {

using testsupport::CreateAsio;
using testsupport::Instances;
using testsupport::ObjectOf;
using testsupport::SimDevice;

struct Box {
    std::string text;
    std::string caption;
    UINT type;
};

// A folder of its own as the whole search path, with a planted panel in it; a fresh registry
// store; every message box recorded.
class PanelFixture : public ::testing::Test {
  protected:
    virtual bool WithDevice() const = 0;

    void SetUp() override {
        char folder[] = "/tmp/merva-panel-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        ASSERT_EQ(mkdir((folder_ + "/path").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((folder_ + "/KAVELO 6").c_str(), 0755), 0);
        posix_platform::SetRegistryPath(folder_ + "/registry.sqlite");
        const char* path = getenv("PATH");
        savedPath_ = path != nullptr ? path : "";
        setenv("PATH", (folder_ + "/path").c_str(), 1);
        WritePanel(folder_ + "/path", "planted");
        previous_ = posix_platform::SetMessageBoxHandler(
            [this](const std::string& text, const std::string& caption, UINT type) {
                boxes_.push_back(Box{text, caption, type});
                return IDOK;
            });
        sim_ = std::make_unique<SimDevice>(WithDevice() ? Instances({1}) : Instances({}));
        asio_ = CreateAsio();
        ASSERT_NE(asio_, nullptr);
        DriverTestAccess::LastError(*ObjectOf(asio_)) = ASE_InvalidMode;
    }

    void TearDown() override {
        if (asio_ != nullptr)
            asio_->Release();
        sim_.reset();
        posix_platform::SetMessageBoxHandler(previous_);
        setenv("PATH", savedPath_.c_str(), 1);
        posix_platform::SetRegistryPath("");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A stand-in panel in `where` that writes the arguments it was given into `marker`.
    void WritePanel(const std::string& where, const std::string& marker) {
        const std::string program = where + "/Mervapnl.exe";
        std::ofstream(program) << "#!/bin/sh\necho \"$@\" > \"" << folder_ << "/" << marker
                               << ".tmp\"\n/bin/mv \"" << folder_ << "/" << marker << ".tmp\" \""
                               << folder_ << "/" << marker << "\"\n";
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    }

    // The package's record of the install folder: the key's default value.
    void Record(DWORD type, const std::string& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT,
                                  "CLSID\\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}\\MERVAKEY", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(
            RegSetValueExA(key, nullptr, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The folder as the installer writes it, with backslashes.
    std::string Installed() const {
        std::string path = folder_ + "/KAVELO 6";
        for (char& c : path) {
            if (c == '/')
                c = '\\';
        }
        return path;
    }

    std::string MarkerText(const std::string& marker) {
        const std::string file = folder_ + "/" + marker;
        for (DWORD waited = 0; waited < testsupport::kPatienceMs; ++waited) {
            std::ifstream in(file);
            if (in) {
                std::stringstream text;
                text << in.rdbuf();
                return text.str();
            }
            usleep(1000);
        }
        return "<panel never ran>";
    }

    bool Exists(const std::string& marker) const {
        return std::filesystem::exists(folder_ + "/" + marker);
    }

    ASIOError LastError() { return DriverTestAccess::LastError(*ObjectOf(asio_)).load(); }

    std::string folder_;
    std::string savedPath_;
    posix_platform::MessageBoxHandler previous_;
    std::vector<Box> boxes_;
    std::unique_ptr<SimDevice> sim_;
    IASIO* asio_ = nullptr;
};

class ControlPanelTest : public PanelFixture, public ::testing::WithParamInterface<bool> {
  protected:
    bool WithDevice() const override { return GetParam(); }
};

TEST_P(ControlPanelTest, TheInstalledPanelStartsByItsFullPath) {
    WritePanel(folder_ + "/KAVELO 6", "installed");
    Record(REG_SZ, Installed() + "\\");
    EXPECT_EQ(asio_->controlPanel(), ASE_OK);
    EXPECT_EQ(LastError(), ASE_OK);
    EXPECT_EQ(MarkerText("installed"), "DrvConfig 0\n");
    EXPECT_FALSE(Exists("planted")) << "the search path took part";
    EXPECT_TRUE(boxes_.empty());
}

TEST_P(ControlPanelTest, WithoutARecordTheCommandLineGoesIntoABox) {
    EXPECT_EQ(asio_->controlPanel(), ASE_NotPresent);
    EXPECT_EQ(LastError(), ASE_NotPresent);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Mervapnl.exe DrvConfig 0");
    EXPECT_EQ(boxes_[0].caption, "Error") << "the system's default caption";
    EXPECT_EQ(boxes_[0].type, MB_OK);
}

TEST_P(ControlPanelTest, ARecordedFolderWithoutThePanelShowsItsFullCommandLine) {
    Record(REG_SZ, Installed());
    EXPECT_EQ(asio_->controlPanel(), ASE_NotPresent);
    EXPECT_EQ(LastError(), ASE_NotPresent);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "\"" + Installed() + "\\Mervapnl.exe\" DrvConfig 0");
}

// The box's modal loop runs the host's own window messages on this thread; a host that lets
// go of the driver from one of them must find controlPanel still able to finish.
TEST_P(ControlPanelTest, AHostReleasingTheDriverWhileTheBoxIsUpIsSafe) {
    IASIO* held = asio_;
    asio_ = nullptr;
    posix_platform::SetMessageBoxHandler([&](const std::string& text, const std::string&, UINT) {
        boxes_.push_back(Box{text, "", MB_OK});
        EXPECT_EQ(held->Release(), 0u) << "the host held the last reference";
        EXPECT_EQ(liveObjectCount.load(), 1) << "ended under the call";
        return IDOK;
    });
    EXPECT_EQ(held->controlPanel(), ASE_NotPresent);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(liveObjectCount.load(), 0) << "the call's own hold ends the object as it returns";
}

INSTANTIATE_TEST_SUITE_P(DriverObject, ControlPanelTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithDevice" : "WithoutDevice";
                         });

// Values the driver does not take as an install folder: nothing is started from them, and the
// host gets the box and the error as without a record.
struct UnfitRecord {
    const char* name;
    DWORD type;
    const char* value;  // "@" stands for the test's own folder
};

std::ostream& operator<<(std::ostream& out, const UnfitRecord& r) {
    return out << r.name;
}

class UnfitRecordTest : public PanelFixture, public ::testing::WithParamInterface<UnfitRecord> {
  protected:
    bool WithDevice() const override { return true; }
};

TEST_P(UnfitRecordTest, NothingStartsFromIt) {
    // A panel waits in the current folder and on the search path, where a relative name
    // would lead.
    WritePanel(folder_ + "/KAVELO 6", "installed");
    std::string value = GetParam().value;
    const size_t at = value.find('@');
    if (at != std::string::npos)
        value.replace(at, 1, Installed());
    Record(GetParam().type, value);
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(folder_.c_str()), 0);
    const ASIOError result = asio_->controlPanel();
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(result, ASE_NotPresent);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Mervapnl.exe DrvConfig 0");
    EXPECT_FALSE(Exists("installed"));
    EXPECT_FALSE(Exists("planted"));
}

INSTANTIATE_TEST_SUITE_P(
    DriverObject, UnfitRecordTest,
    ::testing::Values(UnfitRecord{"Relative", REG_SZ, "KAVELO 6"}, UnfitRecord{"Empty", REG_SZ, ""},
                      UnfitRecord{"QuoteEndsTheName", REG_SZ, "@\" & Mervapnl.exe \""},
                      UnfitRecord{"LineBreak", REG_SZ, "@\n"},
                      UnfitRecord{"NotAString", REG_BINARY, "@"}),
    [](const ::testing::TestParamInfo<UnfitRecord>& info) { return info.param.name; });

}  // namespace
