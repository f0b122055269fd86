// Both deliverables in one process on one simulated device: the ASIO driver object holds the
// device as a host uses it while the panel runs beside it, and each sees what the other did.
#include <algorithm>
#include <memory>

#include "panel/resources/ids.h"
#include "tests/driver/asio/test_host.h"
#include "tests/driver/support/driver_factory.h"
#include "tests/panel/dialogs/panel_fixture.h"
#include "tests/driver/support/driver_test_access.h"

namespace paneltest {
namespace {

class DriverAndPanelTest : public PanelTest {
  protected:
    void TearDown() override {
        if (asio != nullptr) {
            EXPECT_EQ(asio->Release(), 0u);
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

TEST_F(DriverAndPanelTest, ReadOutShowsTheDriversRateOverTheDevicesOwn) {
    Plug(Device({1}));
    asio = testsupport::CreateAsio();
    ASSERT_NE(asio, nullptr);
    RunSettings([&](DialogDriver& d) {
        const auto items = d.Items(res::IDC_RATE_LIST);
        const auto at = std::find(items.begin(), items.end(), L" 44100 Hz");
        ASSERT_NE(at, items.end());
        EXPECT_TRUE(d.Choose(res::IDC_RATE_LIST, static_cast<int>(at - items.begin())));
        d.AdvanceTime(330);
        EXPECT_EQ(d.SelectedText(res::IDC_RATE_LIST), L" 44100 Hz");
        EXPECT_EQ(d.Text(res::IDC_ASIO_SIZE), L"  256 samples ( 48000 Hz)");
        d.Click(ui::kIdOk);
    });
    EXPECT_EQ(sim->State(1).deviceRate, 44100u);
}

}  // namespace
}  // namespace paneltest
