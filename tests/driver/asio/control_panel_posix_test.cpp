// controlPanel starts the settings panel by its bare name through the search path, and shows
// the command line in a message box when the panel cannot be started.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/hooks.h"
#include "tests/driver/support/driver_factory.h"
#include "tests/driver/support/sim_device.h"
#include "tests/driver/support/driver_test_access.h"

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

// A folder of its own as the whole search path, and every message box recorded.
class ControlPanelTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/merva-panel-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        const char* path = getenv("PATH");
        savedPath_ = path != nullptr ? path : "";
        setenv("PATH", folder_.c_str(), 1);
        previous_ = posix_platform::SetMessageBoxHandler(
            [this](const std::string& text, const std::string& caption, UINT type) {
                boxes_.push_back(Box{text, caption, type});
                return IDOK;
            });
        sim_ = std::make_unique<SimDevice>(GetParam() ? Instances({1}) : Instances({}));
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
        unlink((folder_ + "/Mervapnl.exe").c_str());
        unlink((folder_ + "/arguments").c_str());
        rmdir(folder_.c_str());
    }

    // A stand-in panel that writes the arguments it was given into the folder.
    void InstallPanel() {
        const std::string program = folder_ + "/Mervapnl.exe";
        std::ofstream(program) << "#!/bin/sh\necho \"$@\" > \"" << folder_
                               << "/arguments.tmp\"\n/bin/mv \"" << folder_ << "/arguments.tmp\" \""
                               << folder_ << "/arguments\"\n";
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    }

    std::string PanelArguments() {
        const std::string file = folder_ + "/arguments";
        for (int waited = 0; waited < 5000; ++waited) {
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

    std::string folder_;
    std::string savedPath_;
    posix_platform::MessageBoxHandler previous_;
    std::vector<Box> boxes_;
    std::unique_ptr<SimDevice> sim_;
    IASIO* asio_ = nullptr;
};

TEST_P(ControlPanelTest, APanelThatCannotStartGetsTheCommandLineInABox) {
    EXPECT_EQ(asio_->controlPanel(), ASE_OK);
    EXPECT_EQ(DriverTestAccess::LastError(*ObjectOf(asio_)).load(), ASE_OK);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Mervapnl.exe DrvConfig 0");
    EXPECT_EQ(boxes_[0].caption, "Error") << "the system's default caption";
    EXPECT_EQ(boxes_[0].type, MB_OK);
}

TEST_P(ControlPanelTest, ThePanelIsFoundOnTheSearchPathWithItsArguments) {
    InstallPanel();
    EXPECT_EQ(asio_->controlPanel(), ASE_OK);
    EXPECT_EQ(DriverTestAccess::LastError(*ObjectOf(asio_)).load(), ASE_OK);
    EXPECT_EQ(PanelArguments(), "DrvConfig 0\n");
    EXPECT_TRUE(boxes_.empty());
}

INSTANTIATE_TEST_SUITE_P(DriverObject, ControlPanelTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithDevice" : "WithoutDevice";
                         });

}  // namespace
