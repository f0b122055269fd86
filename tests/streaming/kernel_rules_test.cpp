// The driver against a kernel that follows the system's I/O rules rather than a kind one: a
// request pended by a thread ends with that thread, a cancel is only a request, a completion
// may come late or never, and until it comes the kernel may write into what the request
// carries. Under the address sanitizer a late completion into freed memory stops the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/kernel_port.h"
#include "tests/support/driver_test_access.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/eventually.h"
#include "tests/support/patience.h"
#include "tests/support/stream_host.h"

namespace streaming {
namespace {

using testsupport::Eventually;
using testsupport::kPatienceMs;
using testsupport::ManualDevice;
using testsupport::Signal;
using testsupport::StreamHost;

constexpr ASIOLong kSize = 256;

size_t ResetRequests(const StreamHost& host) {
    return host.MessageCount(kAsioResetRequest);
}

CDevOne& MainSlot(StreamHost& host) {
    return EngineTestAccess::Slot(DriverTestAccess::Devices(*host.Object()), 0);
}

// Runs `call` on a thread of its own and says whether it returned within the patience: a call
// that waits on the kernel without limit never does.
bool ReturnsInTime(const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done = true;
    });
    const bool returned = Eventually([&] { return done.load(); });
    if (returned) {
        caller.join();
    } else {
        // The test fails either way; the call is left to end when the test lets the kernel go.
        caller.detach();
    }
    return returned;
}

// The first non-zero sample of an input is where the outputs came back; from there on every
// sample must be the one written, with nothing lost, repeated or left silent.
void ExpectLoopedBackBitExact(const StreamHost& host, int inputs, int64_t maxDelay) {
    for (int ch = 0; ch < inputs; ++ch) {
        const std::vector<int32_t>& in = host.Recorded(ch);
        const auto first = std::find_if(in.begin(), in.end(), [](int32_t s) { return s != 0; });
        ASSERT_NE(first, in.end()) << "input " << ch << " carried nothing at all";
        const int64_t delay = first - in.begin();
        ASSERT_LT(delay, maxDelay) << "input " << ch;
        int64_t mismatches = 0;
        for (int64_t n = delay; n < static_cast<int64_t>(in.size()); ++n) {
            if (in[static_cast<size_t>(n)] != Signal(static_cast<uint64_t>(n - delay), ch))
                ++mismatches;
        }
        EXPECT_EQ(mismatches, 0) << "input " << ch << " (delay " << delay << ")";
    }
}

// Hosts that open the device off their window thread make the buffers on a worker that ends
// right after. The kernel cancels what a thread left pending when it exits; the map must not
// be among it.
TEST(KernelRules, BuffersMadeOnAThreadThatEndedStreamBitExactForAThousandPeriods) {
    StreamHost host(ManualDevice(48000));
    ASSERT_TRUE(host.Create());
    ASIOError made = ASE_InvalidMode;
    std::thread worker([&] { made = host.CreateBuffers(2, 2, kSize); });
    worker.join();
    ASSERT_EQ(made, ASE_OK);
    EXPECT_TRUE(host.State(1).mapPending) << "the map ended with the host's thread";

    constexpr int kPeriods = 1000;
    host.Record(kPeriods + 1);
    ASSERT_EQ(host.asio->start(), ASE_OK);
    for (int k = 0; k < kPeriods; ++k)
        ASSERT_TRUE(host.TickAndWait(1, 1)) << "period " << k;
    ASSERT_EQ(host.asio->stop(), ASE_OK);
    EXPECT_EQ(host.asio->disposeBuffers(), ASE_OK);
    ExpectLoopedBackBitExact(host, 2, 64 * kSize);
    EXPECT_EQ(ResetRequests(host), 0u);
    EXPECT_EQ(host.LatePeriods(), 0u);
}

// The kernel lets go of the block on its own while the buffers exist: whatever the driver copies
// from then on reaches nobody. The host hears it once, and the buffers never start again.
struct LetGoCase {
    const char* name;
    bool running;
};

class MapLetGo : public ::testing::TestWithParam<LetGoCase> {};

TEST_P(MapLetGo, TheHostIsAskedForAResetExactlyOnce) {
    StreamHost host(ManualDevice(48000));
    ASSERT_TRUE(host.Create());
    ASSERT_EQ(host.CreateBuffers(2, 2, kSize), ASE_OK);
    if (GetParam().running) {
        ASSERT_EQ(host.asio->start(), ASE_OK);
        ASSERT_TRUE(host.TickAndWait(1, 1));
    }
    ASSERT_TRUE(host.component.Unmap(1));
    ASSERT_TRUE(Eventually([&] { return ResetRequests(host) == 1; }))
        << "the host never heard that the stream carries nothing";
    // Periods that still come change nothing, and the buffers are not started again (a start
    // refused for a reset asks the host once more, as every such start does).
    host.component.Tick(3);
    host.Settle();
    EXPECT_EQ(ResetRequests(host), 1u);
    EXPECT_NE(host.asio->start(), ASE_OK);
}

INSTANTIATE_TEST_SUITE_P(KernelRules, MapLetGo,
                         ::testing::Values(LetGoCase{"WhilePrepared", false},
                                           LetGoCase{"WhileRunning", true}),
                         [](const ::testing::TestParamInfo<LetGoCase>& info) {
                             return std::string(info.param.name);
                         });

// A kernel that refuses the release and ignores the cancel: the map's end gives up within its
// steps, the call answers an error, and the block stays alive for the completion that the
// kernel gives when it pleases.
struct KeptMapCase {
    const char* name;
    std::function<void(StreamHost&)> end;
};

class KeptMap : public ::testing::TestWithParam<KeptMapCase> {};

TEST_P(KeptMap, TheCallReturnsAndALateCompletionWritesIntoLiveMemory) {
    const size_t keptBefore = kport::KeptRequests();
    StreamHost host(ManualDevice(48000));
    ASSERT_TRUE(host.Create());
    ASSERT_EQ(host.CreateBuffers(2, 2, kSize), ASE_OK);
    EngineTestAccess::EndMapStepMs(MainSlot(host)) = 20;
    ASSERT_TRUE(host.component.Fail(1, "IOCTL_RELEASE_BUFFER"));
    ASSERT_TRUE(host.component.IgnoreCancels(1, true));

    ASSERT_TRUE(ReturnsInTime([&] { GetParam().end(host); }));
    EXPECT_TRUE(host.State(1).mapPending) << "the kernel was meant to keep it";
    EXPECT_EQ(kport::KeptRequests(), keptBefore + 1);

    // The kernel completes the map now: it writes the request's status and signals its event.
    ASSERT_TRUE(host.component.Complete(1));
    EXPECT_FALSE(host.State(1).mapPending);
    EXPECT_EQ(kport::KeptRequests(), keptBefore) << "a completed map is kept no longer";
}

INSTANTIATE_TEST_SUITE_P(
    KernelRules, KeptMap,
    ::testing::Values(KeptMapCase{"DisposeBuffers",
                                  [](StreamHost& host) {
                                      EXPECT_EQ(host.asio->disposeBuffers(), ASE_HWMalfunction);
                                      ASIOLong a = 0, b = 0;
                                      // The instance that kept its block counts as gone.
                                      EXPECT_EQ(host.asio->getChannels(&a, &b), ASE_NotPresent);
                                  }},
                      KeptMapCase{"LastRelease",
                                  [](StreamHost& host) { EXPECT_TRUE(host.ReleaseLast()); }}),
    [](const ::testing::TestParamInfo<KeptMapCase>& info) { return std::string(info.param.name); });

// The event thread reads the position under the lock that stop needs. A read the kernel pends
// and will not cancel holds stop for a few periods at most: by then the device is lost, not
// slow, and the host is told so once. At 256 samples and 48000 Hz the read's limits are four
// periods (21 ms) to answer and as long again after the cancel; a request's general limits are
// 5 s and 1 s. The bound checked is a fifth of the general answer limit (1 s), measured on the
// platform's clock from the period that sent the read to the return of stop: far above the
// read's own 42 ms, so that a loaded machine does not fail it, and far below the 6 s that stop
// would wait if the read had the general limits.
TEST(KernelRules, APendedPositionReadHoldsStopOnlyForItsLimit) {
    constexpr DWORD kBoundMs = kport::kRequestWaitMs / 5;
    const size_t keptBefore = kport::KeptRequests();
    StreamHost host(ManualDevice(48000));
    ASSERT_TRUE(host.Create());
    ASSERT_EQ(host.CreateBuffers(2, 2, kSize), ASE_OK);
    ASSERT_EQ(host.asio->start(), ASE_OK);
    ASSERT_TRUE(host.TickAndWait(1, 1));
    EngineTestAccess::EndMapStepMs(MainSlot(host)) = 20;
    ASSERT_TRUE(host.component.Pend(1, "IOCTL_GET_STREAM_POSITION"));
    ASSERT_TRUE(host.component.IgnoreCancels(1, true));
    const DWORD sent = GetTickCount();
    ASSERT_TRUE(host.component.Tick(1));
    ASSERT_TRUE(Eventually([&] { return host.State(1).pendingRequests == 1; }));

    ASIOError stopped = ASE_OK;
    DWORD returned = 0;
    ASSERT_TRUE(ReturnsInTime([&] {
        stopped = host.asio->stop();
        returned = GetTickCount();
    }));
    (void)stopped;  // the device is being lost meanwhile; either answer is sound
    EXPECT_LT(returned - sent, kBoundMs)
        << "stop waited for the position read as long as for a request of the general limit";
    ASSERT_TRUE(Eventually([&] { return ResetRequests(host) == 1; }));
    ASIOLong a = 0, b = 0;
    EXPECT_EQ(host.asio->getChannels(&a, &b), ASE_NotPresent);
    // The read's storage, and with cancels ignored the map that the lost instance left.
    EXPECT_GE(kport::KeptRequests(), keptBefore + 1) << "the read's storage was given up";

    // The late answers land in kept storage, not in freed memory or the caller's record.
    ASSERT_TRUE(host.component.Complete(1));
    EXPECT_TRUE(Eventually([&] { return kport::KeptRequests() == keptBefore; }));
    EXPECT_EQ(ResetRequests(host), 1u);
}

}  // namespace
}  // namespace streaming
