// A device that refuses to stop: the host is told (ASE_HWMalfunction) instead of being left
// with a stream it believes stopped, and stop, disposeBuffers and release still work.
#include <gtest/gtest.h>

#include "tests/driver/asio/test_host.h"
#include "tests/support/driver_test_access.h"
#include "tests/support/stream_host.h"

namespace streaming {
namespace {

using testsupport::ManualDevice;
using testsupport::StreamHost;

constexpr ASIOLong kSize = 256;

bool DeviceStreams(const StreamHost& host) {
    sim::Component::State state;
    return host.component.GetState(1, &state) && state.streaming;
}

bool Mapped(const StreamHost& host) {
    sim::Component::State state;
    return host.component.GetState(1, &state) && state.mapPending;
}

class RefusedStopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(host.Create());
        ASSERT_EQ(host.CreateBuffers(2, 2, kSize), ASE_OK);
        ASSERT_EQ(host.asio->start(), ASE_OK);
        ASSERT_TRUE(host.TickAndWait(1, 1));
    }

    // One period of the device: the driver wakes, but must not call the host.
    void TickWithoutCall() {
        const uint64_t asked = host.Requests("IOCTL_GET_STREAM_POSITION");
        const int calls = host.CallCount();
        ASSERT_TRUE(host.component.Tick(1));
        ASSERT_TRUE(testsupport::Eventually(
            [&] { return host.Requests("IOCTL_GET_STREAM_POSITION") > asked; }));
        host.Settle();
        EXPECT_EQ(host.CallCount(), calls);
    }

    StreamHost host{ManualDevice()};
};

// Both stop requests (every instance, then the main call) refused once: the device runs on.
TEST_F(RefusedStopTest, StopReportsTheFailureAndASecondStopRetries) {
    ASSERT_TRUE(host.component.Fail(1, "IOCTL_STOP_STREAM", 2));
    EXPECT_EQ(host.asio->stop(), ASE_HWMalfunction);
    EXPECT_TRUE(DeviceStreams(host)) << "the device really runs on";
    EXPECT_EQ(DriverTestAccess::Running(*host.Object()), 0);
    TickWithoutCall();

    EXPECT_EQ(host.asio->stop(), ASE_OK);
    EXPECT_FALSE(DeviceStreams(host));
    // And the stream comes back from a start.
    const int calls = host.CallCount();
    ASSERT_EQ(host.asio->start(), ASE_OK);
    EXPECT_EQ(host.CallCount(), calls + 1);
    EXPECT_TRUE(host.TickAndWait(1, 1));
}

// A device that never stops: every stop says so, a start is refused rather than laid over the
// old stream, and the buffers and the object still go.
TEST_F(RefusedStopTest, DeviceThatNeverStopsStillLetsTheHostGo) {
    ASSERT_TRUE(host.component.Fail(1, "IOCTL_STOP_STREAM"));
    EXPECT_EQ(host.asio->stop(), ASE_HWMalfunction);
    EXPECT_EQ(host.asio->stop(), ASE_HWMalfunction);
    const int calls = host.CallCount();
    EXPECT_EQ(host.asio->start(), ASE_HWMalfunction);
    EXPECT_EQ(host.CallCount(), calls) << "no priming call";
    EXPECT_EQ(DriverTestAccess::Running(*host.Object()), 0);
    EXPECT_EQ(host.asio->disposeBuffers(), ASE_OK);
    EXPECT_FALSE(Mapped(host));
    EXPECT_TRUE(host.ReleaseLast());
    EXPECT_EQ(host.component.OpenHandleCount(), 0u);
}

// A restart whose stop is refused does not report a fresh stream.
TEST_F(RefusedStopTest, RestartWithARefusedStopFails) {
    ASSERT_TRUE(host.component.Fail(1, "IOCTL_STOP_STREAM", 2));
    const int calls = host.CallCount();
    EXPECT_EQ(host.asio->start(), ASE_HWMalfunction);
    EXPECT_EQ(host.CallCount(), calls) << "no priming call";
    TickWithoutCall();
    // The refusal is spent: the next start stops the old stream and begins afresh.
    ASSERT_EQ(host.asio->start(), ASE_OK);
    EXPECT_EQ(host.CallCount(), calls + 1);
    EXPECT_EQ(host.Position(), static_cast<uint64_t>(kSize));
}

// A stop refused by a device that was never started changes nothing: nothing runs.
TEST(RefusedStop, NothingStartedNothingToReport) {
    StreamHost host(ManualDevice());
    ASSERT_TRUE(host.Create());
    ASSERT_EQ(host.CreateBuffers(2, 2, kSize), ASE_OK);
    ASSERT_TRUE(host.component.Fail(1, "IOCTL_STOP_STREAM"));
    EXPECT_EQ(host.asio->stop(), ASE_OK);
    EXPECT_FALSE(DeviceStreams(host));
}

}  // namespace
}  // namespace streaming
