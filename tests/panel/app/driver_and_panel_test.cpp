// Both deliverables in one process on one simulated device: the ASIO driver object holds the
// device as a host uses it while the panel runs beside it, and each sees what the other did.
#include <algorithm>
#include <memory>

#include "panel/resources/ids.h"
#include "platform/kernel_port.h"
#include "protocol/naming.h"
#include "protocol/records.h"
#include "protocol/requests.h"
#include "tests/driver/asio/test_host.h"
#include "tests/support/driver_factory.h"
#include "tests/panel/dialogs/panel_fixture.h"
#include "tests/support/driver_test_access.h"

namespace paneltest {
namespace {

class DriverAndPanelTest : public PanelTest {
  protected:
    void TearDown() override {
        if (asio != nullptr) {
            EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
        }
        asio = nullptr;
        PanelTest::TearDown();
    }
    IASIO* asio = nullptr;
};

TEST_F(DriverAndPanelTest, AppliedLevelReachesTheDriverAndTheDriversRateReachesThePanel) {
    Plug(Device({1}));
    asio = testsupport::CreateAsio();
    ASSERT_NE(asio, nullptr);
    AsioOurs* driver = testsupport::ObjectOf(asio);
    ASSERT_EQ(DriverTestAccess::Settings(*driver).bufferLevel, 5);
    testsupport::TestHost host;

    RunSettings([&](DialogDriver& d) {
        // The driver holds the device: its rate is the one the read-out uses.
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"  256 samples ( 48000 Hz)");
        d.DragSlider(res::IDC_BUFFER_SLIDER, 8);
        EXPECT_TRUE(d.Click(res::IDC_APPLY));
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L" 1024 samples ( 48000 Hz)");

        // The host changes the rate through the driver; the panel shows it at its next tick.
        ASSERT_EQ(asio->setSampleRate(96000.0), ASE_OK);
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L" 1024 samples ( 48000 Hz)");
        d.AdvanceTime(330);
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L" 2048 samples ( 96000 Hz)");
        EXPECT_EQ(d.SelectedText(res::IDC_RATE_LIST), L" 96000 Hz");
        d.Click(ui::kIdOk);
    });
    EXPECT_TRUE(screen.Messages().empty());

    // The driver read its settings at construction; it takes the new level with its next
    // buffers.
    EXPECT_EQ(DriverTestAccess::Settings(*driver).bufferLevel, 5);
    {
        testsupport::HostBuffers buffers(asio, &host.callbacks);
        ASSERT_EQ(buffers.result, ASE_OK);
        EXPECT_EQ(DriverTestAccess::Settings(*driver).bufferLevel, 8);
        EXPECT_EQ(DriverTestAccess::Settings(*driver).outputMode, 0u);
        EXPECT_EQ(sim->State(1).settings.bufferLevel, 8);
    }
}

// The read-out prefers the rate a driver stored over the device's own. A driver of another
// process that stored 96000 Hz stands in here, through the device's own request, so that no
// driver thread of ours can follow the device meanwhile.
TEST_F(DriverAndPanelTest, ReadOutShowsTheDriversRateOverTheDevicesOwn) {
    Plug(Device({1}));
    char name[protocol::kInstanceNameChars];
    protocol::FormatInstanceName(name, 1);
    const HANDLE other = kport::OpenInstanceA(name);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    protocol::AsioStateRecord stored{};
    stored.deviceCount = 1;
    stored.sampleRate = 96000;
    ASSERT_TRUE(kport::Request(other, protocol::IOCTL_SET_ASIO_STATE, &stored, sizeof stored));

    RunSettings([&](DialogDriver& d) {
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"  512 samples ( 96000 Hz)");
        // The rate list is the device's own.
        EXPECT_EQ(d.SelectedText(res::IDC_RATE_LIST), L" 48000 Hz");
        d.Click(ui::kIdOk);
    });
    EXPECT_EQ(sim->State(1).deviceRate, 48000u);
    kport::CloseInstance(other);
}

// A driver object attached to the device hears a rate the panel chooses and takes it, so the
// read-out shows the new rate once the driver has followed.
TEST_F(DriverAndPanelTest, TheDriverFollowsARateChosenInThePanel) {
    Plug(Device({1}));
    asio = testsupport::CreateAsio();
    ASSERT_NE(asio, nullptr);
    RunSettings([&](DialogDriver& d) {
        const auto items = d.Items(res::IDC_RATE_LIST);
        const auto at = std::find(items.begin(), items.end(), L" 44100 Hz");
        ASSERT_NE(at, items.end());
        EXPECT_TRUE(d.Choose(res::IDC_RATE_LIST, static_cast<int>(at - items.begin())));
        ASSERT_TRUE(testsupport::Eventually([&] {
            ASIOSampleRate rate = 0;
            return asio->getSampleRate(&rate) == ASE_OK && rate == 44100.0;
        }));
        d.AdvanceTime(330);
        EXPECT_EQ(d.SelectedText(res::IDC_RATE_LIST), L" 44100 Hz");
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"  256 samples ( 44100 Hz)");
        d.Click(ui::kIdOk);
    });
    EXPECT_EQ(sim->State(1).deviceRate, 44100u);
}

}  // namespace
}  // namespace paneltest
