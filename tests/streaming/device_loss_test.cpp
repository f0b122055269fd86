// The main instance lost while the host works with the driver: by removal, by removal and
// return, or closed by the driver itself after the device refused to give a block back. The
// host is asked once for a reset and then sees the object as one made without a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/com/module.h"
#include "tests/driver/asio/test_host.h"
#include "tests/support/driver_test_access.h"
#include "tests/support/stream_host.h"

namespace streaming {
namespace {

using testsupport::ManualDevice;
using testsupport::StreamHost;

constexpr ASIOLong kSize = 256;

enum class Loss { Removal, RemovalAndReturn, RefusedRelease };
enum class Stage { Idle, Prepared, Running };

struct LossCase {
    const char* name;
    Loss loss;
    Stage stage;
    size_t resetRequests;  // what the host receives in all
};

std::ostream& operator<<(std::ostream& out, const LossCase& c) {
    return out << c.name;
}

size_t ResetRequests(const StreamHost& host) {
    return host.MessageCount(kAsioResetRequest);
}

bool SlotOpen(const StreamHost& host) {
    return EngineTestAccess::Slot(DriverTestAccess::Devices(*host.Object()), 0).IsOpen();
}

class DeviceLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(DeviceLossTest, HostIsAskedOnceAndThenSeesNoDevice) {
    const LossCase p = GetParam();
    StreamHost host(ManualDevice());
    ASSERT_TRUE(host.Create());
    if (p.stage != Stage::Idle) {
        ASSERT_EQ(host.CreateBuffers(2, 2, kSize), ASE_OK);
    }
    if (p.stage == Stage::Running) {
        ASSERT_EQ(host.asio->start(), ASE_OK);
        ASSERT_TRUE(host.TickAndWait(1, 1));
    }

    bool buffersHeld = p.stage != Stage::Idle;
    switch (p.loss) {
        case Loss::Removal:
        case Loss::RemovalAndReturn:
            ASSERT_TRUE(host.component.Unplug(1));
            ASSERT_TRUE(testsupport::Eventually([&] { return !SlotOpen(host); }));
            if (p.loss == Loss::RemovalAndReturn) {
                ASSERT_TRUE(host.component.Plug(1));
            }
            break;
        case Loss::RefusedRelease:
            // The driver can free the block only by closing the handle that mapped it.
            ASSERT_TRUE(host.component.Fail(1, "IOCTL_RELEASE_BUFFER"));
            ASSERT_EQ(host.asio->disposeBuffers(), ASE_OK);
            EXPECT_FALSE(SlotOpen(host));
            buffersHeld = false;
            break;
    }
    // The removal is the event thread's; its request comes when it has been handled. The
    // driver marks the request delivered after the host's handler returned.
    ASSERT_TRUE(testsupport::Eventually([&] {
        return testsupport::ReadFlag(host.Object(), &ResetState::resetRequested) ==
               (p.resetRequests != 0 ? 1 : 0);
    }));

    IASIO* asio = host.asio;
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    char message[124];
    asio->getErrorMessage(message);
    EXPECT_STREQ(message, "Can not found a device. Please connect the device.");
    ASIOLong values[4] = {-1, -1, -1, -1};
    EXPECT_EQ(asio->getChannels(&values[0], &values[1]), ASE_NotPresent);
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(values[1], 0);
    std::fill(std::begin(values), std::end(values), -1);
    EXPECT_EQ(asio->getLatencies(&values[0], &values[1]), ASE_NotPresent);
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(values[1], 0);
    std::fill(std::begin(values), std::end(values), -1);
    EXPECT_EQ(asio->getBufferSize(&values[0], &values[1], &values[2], &values[3]), ASE_NotPresent);
    for (ASIOLong v : values)
        EXPECT_EQ(v, 0);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(asio->getSampleRate(&rate), ASE_NotPresent);
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    EXPECT_EQ(asio->getChannelInfo(&info), ASE_NotPresent);
    EXPECT_EQ(asio->canSampleRate(48000.0), ASE_NotPresent);
    ASIOClockSource clocks[1] = {};
    ASIOLong sources = 1;
    EXPECT_EQ(asio->getClockSources(clocks, &sources), ASE_NotPresent);
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_NotPresent);

    // No stream, and no priming call from a start.
    const int calls = host.CallCount();
    EXPECT_EQ(asio->start(), ASE_NotPresent);
    EXPECT_EQ(host.CallCount(), calls);
    EXPECT_EQ(DriverTestAccess::Running(*host.Object()), 0);

    // Buffers the host still holds can be stopped and given back.
    EXPECT_EQ(asio->stop(), buffersHeld ? ASE_OK : ASE_NotPresent);
    EXPECT_EQ(asio->disposeBuffers(), buffersHeld ? ASE_OK : ASE_NotPresent);
    EXPECT_FALSE(
        EngineTestAccess::Slot(DriverTestAccess::Devices(*host.Object()), 0).HoldsBlocks());
    EXPECT_EQ(host.CreateBuffers(2, 2, kSize), ASE_NotPresent);
    EXPECT_EQ(asio->start(), ASE_NotPresent);

    EXPECT_EQ(ResetRequests(host), p.resetRequests) << "one request, never repeated";
    // The removal's wake-up may still hold the object on the driver's thread, which then ends
    // it right after.
    EXPECT_TRUE(host.ReleaseLast());
    EXPECT_TRUE(testsupport::Eventually([] { return DllCanUnloadNow() == S_OK; }));
    EXPECT_EQ(host.component.OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Streaming, DeviceLossTest,
    ::testing::Values(
        LossCase{"RemovedWhileIdle", Loss::Removal, Stage::Idle, 0},
        LossCase{"RemovedWhilePrepared", Loss::Removal, Stage::Prepared, 1},
        LossCase{"RemovedWhileRunning", Loss::Removal, Stage::Running, 1},
        LossCase{"RemovedAndBackWhileRunning", Loss::RemovalAndReturn, Stage::Running, 1},
        LossCase{"ReleaseRefusedWhilePrepared", Loss::RefusedRelease, Stage::Prepared, 1},
        LossCase{"ReleaseRefusedWhileRunning", Loss::RefusedRelease, Stage::Running, 1}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// The request reaches the host with no lock of the driver held: its handler may wait for
// another of its threads that is inside a command.
TEST(DeviceLoss, ResetRequestComesWithNoLockHeld) {
    StreamHost host(ManualDevice());
    ASSERT_TRUE(host.Create());
    ASSERT_EQ(host.CreateBuffers(2, 2, kSize), ASE_OK);
    ASSERT_EQ(host.asio->start(), ASE_OK);
    std::atomic<int> freeOfLocks{-1};
    AsioOurs* object = host.Object();
    host.onMessage = [&](ASIOLong selector) {
        if (selector != kAsioResetRequest)
            return;
        freeOfLocks = !DriverTestAccess::CommandLock(*object).HeldByThisThread() &&
                              !DriverTestAccess::StateLock(*object).HeldByThisThread() &&
                              !DriverTestAccess::PositionLock(*object).HeldByThisThread()
                          ? 1
                          : 0;
    };
    ASSERT_TRUE(host.component.Unplug(1));
    // Marked delivered once the host's handler has returned.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return testsupport::ReadFlag(object, &ResetState::resetRequested) == 1; }));
    EXPECT_EQ(freeOfLocks.load(), 1);
    host.onMessage = nullptr;
    EXPECT_EQ(host.asio->disposeBuffers(), ASE_OK);
}

}  // namespace
}  // namespace streaming
