// Buffer negotiation and the transport states through a host's eyes: sizes against the
// device's limits, start and stop in every state, the reset request an unfit size leads to,
// latencies and positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/driver/asio/test_host.h"
#include "tests/support/stream_host.h"
#include "tests/support/driver_test_access.h"

namespace streaming {
namespace {

using testsupport::ManualDevice;
using testsupport::StreamHost;

// Overrides the limits of the first instance only; the rest of the configuration stays as
// ManualDevice makes it. The helpers below ask for the same device as number 1.
sim::Config WithLimits(sim::BufferLimits limits) {
    sim::Config config = ManualDevice();
    config.instances[0].bufferLimits = limits;
    return config;
}

// False covers both a stopped device and a failed state query. The && matters: state starts
// uninitialised and is read only after GetState has filled it.
bool Streaming(const StreamHost& host) {
    sim::Component::State state;
    return host.component.GetState(1, &state) && state.streaming;
}

// Tells whether the driver's buffers are still lodged with the device. The tests use it to check
// that a refused createBuffers leaves nothing behind and that disposeBuffers takes everything
// back.
bool Mapped(const StreamHost& host) {
    sim::Component::State state;
    return host.component.GetState(1, &state) && state.mapPending;
}

// One row of the size table: a size asked of a device with the given limits, and the answers
// expected in turn from createBuffers and start. When created is not ASE_OK the test returns early
// and startAnswer is never read, so its value in such rows means nothing.
struct SizeCase {
    const char* name;
    sim::BufferLimits limits;
    ASIOLong size;
    ASIOError created;      // what createBuffers answers
    const char* trace;      // the out-of-limits line, or null
    ASIOError startAnswer;  // what the following start answers (when created)
};

class BufferSizeTest : public ::testing::TestWithParam<SizeCase> {};

// Takes one size through createBuffers, start and disposeBuffers. An unfit size is not refused by
// createBuffers itself: it leaves a trace line, and the refusal comes at start.
TEST_P(BufferSizeTest, SizeIsClassifiedAgainstTheDeviceLimits) {
    const SizeCase p = GetParam();
    StreamHost host(WithLimits(p.limits));
    ASSERT_TRUE(host.Create());
    // Capturing begins after Create and before CreateBuffers, so the lines of this one call are
    // caught.
    testsupport::TraceCapture traces;
    EXPECT_EQ(host.CreateBuffers(1, 1, p.size), p.created);
    const std::vector<std::string> lines = traces.Starting(">>>>>::createBuffers()");
    if (p.trace == nullptr) {
        // The streamed part is evaluated only when the expectation fails, so front() is never
        // called on an empty vector.
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        // Has to be an ASSERT: with no line caught, lines[0] below would read past the end.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], p.trace);
    }
    // A refused creation must leave the object as if it had never been asked: nothing mapped, and
    // start answers as it does without buffers. The early return skips disposeBuffers, which has
    // nothing to dispose of.
    if (p.created != ASE_OK) {
        EXPECT_FALSE(Mapped(host));
        EXPECT_EQ(host.asio->start(), ASE_InvalidMode);
        return;
    }
    // The host's size stands either way; an unfit one is refused at start with a reset request.
    EXPECT_EQ(DriverTestAccess::BufferSize(*host.Object()).load(), p.size);
    EXPECT_EQ(host.asio->start(), p.startAnswer);
    const std::vector<ASIOLong> asked = host.Messages();
    if (p.startAnswer == ASE_OK) {
        EXPECT_TRUE(asked.empty());
        EXPECT_TRUE(Streaming(host));
    } else {
        // The order counts: the host is first asked whether it supports the reset request, and
        // only then sent it.
        EXPECT_EQ(asked, (std::vector<ASIOLong>{kAsioSelectorSupported, kAsioResetRequest}));
        EXPECT_FALSE(Streaming(host));
    }
    // Expected to succeed in both branches, so a running stream and a refused start can each be
    // disposed of without a stop first.
    EXPECT_EQ(host.asio->disposeBuffers(), ASE_OK);
}

// The fields run min, max, preferred, granularity. With kSteps sizes go 64, 96, 128 and so on up
// to 2048; the granularity of -1 in kAny lifts the step rule but keeps the limits, so 100 is unfit
// for kSteps and fine for kAny.
const sim::BufferLimits kFixed{256, 256, 256, 0};
const sim::BufferLimits kSteps{64, 2048, 256, 32};
const sim::BufferLimits kAny{64, 2048, 256, -1};

INSTANTIATE_TEST_SUITE_P(
    SevenRows, BufferSizeTest,
    ::testing::Values(
        SizeCase{"FixedSizeExact", kFixed, 256, ASE_OK, nullptr, ASE_OK},
        SizeCase{"FixedSizeOther", kFixed, 128, ASE_OK,
                 ">>>>>::createBuffers() called with INVALID size. 128 -> 256\n", ASE_InvalidMode},
        SizeCase{"Negative", kSteps, -32, ASE_InvalidParameter, nullptr, ASE_OK},
        SizeCase{"TooBig", kSteps, 4096, ASE_OK,
                 ">>>>>::createBuffers() called with TOO big size. 4096 -> 2048\n",
                 ASE_InvalidMode},
        SizeCase{"TooSmall", kSteps, 32, ASE_OK,
                 ">>>>>::createBuffers() called with TOO small size. 32 -> 64\n", ASE_InvalidMode},
        SizeCase{"OffGranularity", kSteps, 100, ASE_OK,
                 ">>>>>::createBuffers() called with INVALID granularity. 100 -> 128\n",
                 ASE_InvalidMode},
        SizeCase{"OnGranularity", kSteps, 96, ASE_OK, nullptr, ASE_OK},
        SizeCase{"AnySizeWithinLimits", kAny, 100, ASE_OK, nullptr, ASE_OK},
        // Sizes no block can stream are refused before anything is asked or made, whatever
        // the device's limits: beyond the largest block the driver makes, 0 (both halves at one
        // address, and "no buffers"), negative.
        SizeCase{"AboveBlockCapacity", kSteps, 16416, ASE_InvalidParameter, nullptr, ASE_OK},
        SizeCase{"NegativeFixed", kFixed, -1, ASE_InvalidParameter, nullptr, ASE_OK},
        SizeCase{"ZeroSteps", kSteps, 0, ASE_InvalidParameter, nullptr, ASE_OK},
        SizeCase{"ZeroFixed", kFixed, 0, ASE_InvalidParameter, nullptr, ASE_OK},
        SizeCase{"ZeroFixedAtZero", sim::BufferLimits{0, 0, 0, 0}, 0, ASE_InvalidParameter, nullptr,
                 ASE_OK},
        SizeCase{"LargestBlock", sim::BufferLimits{64, 16384, 256, 32}, 16384, ASE_OK, nullptr,
                 ASE_OK}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// Gives each test a fresh device and driver object, and checks after each one that the object
// returned all it held. Tests may therefore end with buffers made or a stream running.
class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = std::make_unique<StreamHost>(ManualDevice());
        ASSERT_TRUE(host->Create());
        host->Record(1024);
    }
    // gtest runs TearDown even when SetUp failed, hence the null checks. The object is released
    // first and the StreamHost kept, because its component must still answer whether blocks or
    // handles were left behind.
    void TearDown() override {
        if (host && host->asio != nullptr) {
            EXPECT_TRUE(host->ReleaseLast());
        }
        if (host) {
            EXPECT_FALSE(Mapped(*host)) << "blocks still with the device after release";
            EXPECT_EQ(host->component.OpenHandleCount(), 0u);
        }
    }
    std::unique_ptr<StreamHost> host;
};

TEST_F(TransportTest, FullSequenceSucceedsAtEveryStep) {
    ASIOLong min = 0, max = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(host->asio->getBufferSize(&min, &max, &preferred, &granularity), ASE_OK);
    // Default limits are expected to match those of ManualDevice, so the figures are not repeated
    // here.
    const sim::BufferLimits limits;
    EXPECT_EQ(min, limits.min);
    EXPECT_EQ(max, limits.max);
    EXPECT_EQ(preferred, limits.preferred);
    EXPECT_EQ(granularity, limits.granularity);
    ASSERT_EQ(host->CreateBuffers(2, 2, preferred), ASE_OK);
    EXPECT_TRUE(Mapped(*host));
    ASSERT_EQ(host->asio->start(), ASE_OK);
    EXPECT_TRUE(Streaming(*host));
    ASSERT_TRUE(host->TickAndWait(1, 1));
    ASSERT_EQ(host->asio->stop(), ASE_OK);
    EXPECT_FALSE(Streaming(*host));
    ASSERT_EQ(host->asio->disposeBuffers(), ASE_OK);
    EXPECT_FALSE(Mapped(*host));
    // Disposing returns the object to the state before createBuffers, so a second stop or dispose
    // is an error and not a harmless repeat.
    EXPECT_EQ(host->asio->stop(), ASE_InvalidMode);
    EXPECT_EQ(host->asio->disposeBuffers(), ASE_InvalidMode);
}

TEST_F(TransportTest, StartAndStopNeedBuffers) {
    EXPECT_EQ(host->asio->start(), ASE_InvalidMode);
    EXPECT_EQ(host->asio->stop(), ASE_InvalidMode);
    ASSERT_EQ(host->CreateBuffers(1, 1, 256), ASE_OK);
    // Stop without start is fine once buffers exist.
    EXPECT_EQ(host->asio->stop(), ASE_OK);
    // The priming call belongs to start; a stop on its own must not call the host.
    EXPECT_EQ(host->CallCount(), 0);
    EXPECT_EQ(host->asio->disposeBuffers(), ASE_OK);
}

TEST_F(TransportTest, StartWhileRunningRestartsFromPositionZero) {
    ASSERT_EQ(host->CreateBuffers(2, 2, 64), ASE_OK);
    ASSERT_EQ(host->asio->start(), ASE_OK);
    // Each period is waited for before the next, so the count is exact: one priming call and five
    // periods make 6 calls, and the position is 6 * 64 = 384.
    for (int k = 0; k < 5; ++k)
        ASSERT_TRUE(host->TickAndWait(1, 1));
    EXPECT_EQ(host->Position(), 6u * 64);

    ASSERT_EQ(host->asio->start(), ASE_OK);
    // The priming call again, with half 0 on the host's thread, and the count from the start.
    ASSERT_EQ(host->CallCount(), 7);
    EXPECT_EQ(host->CallAt(6).index, 0);
    EXPECT_EQ(host->CallAt(6).thread, GetCurrentThreadId());
    EXPECT_EQ(host->Position(), 64u);
    EXPECT_TRUE(Streaming(*host));
    // The first device period after the restart continues with half 1 and a second buffer: 2 * 64
    // = 128.
    ASSERT_TRUE(host->TickAndWait(1, 1));
    EXPECT_EQ(host->CallAt(7).index, 1);
    EXPECT_EQ(host->Position(), 128u);
    EXPECT_EQ(host->asio->disposeBuffers(), ASE_OK);
}

// disposeBuffers on a running stream has to stop the device before taking the blocks back, and no
// late period may reach the host's callbacks afterwards.
TEST_F(TransportTest, DisposeWhileRunningStopsFirst) {
    ASSERT_EQ(host->CreateBuffers(2, 2, 64), ASE_OK);
    ASSERT_EQ(host->asio->start(), ASE_OK);
    ASSERT_TRUE(host->TickAndWait(2, 2));
    ASSERT_EQ(host->asio->disposeBuffers(), ASE_OK);
    EXPECT_FALSE(Streaming(*host));
    EXPECT_FALSE(Mapped(*host));
    EXPECT_EQ(DriverTestAccess::BufferSize(*host->Object()).load(), 0);
    const int calls = host->CallCount();
    // Not waited for, since no call is expected. OnPeriod is then run by hand on this thread, so
    // the check does not depend on whether the tick woke the driver.
    host->component.Tick(1);
    DriverTestAccess::OnPeriod(*host->Object());
    EXPECT_EQ(host->CallCount(), calls);
    EXPECT_EQ(host->asio->start(), ASE_InvalidMode);
    // Buffers can be made again.
    ASSERT_EQ(host->CreateBuffers(2, 2, 64), ASE_OK);
    ASSERT_EQ(host->asio->start(), ASE_OK);
    EXPECT_EQ(host->asio->disposeBuffers(), ASE_OK);
}

TEST_F(TransportTest, SecondCreateIsRefusedAndKeepsTheFirstBuffers) {
    ASSERT_EQ(host->CreateBuffers(2, 2, 64), ASE_OK);
    const void* first = host->Info(0).buffers[0];
    ASSERT_NE(first, nullptr);
    // Differs from the first request in channels and size, so any state the refused call overwrote
    // would show: the size must stay 64, not 128, and the new infos must stay null.
    ASIOBufferInfo again[1] = {{ASIOTrue, 0, {nullptr, nullptr}}};
    EXPECT_EQ(host->asio->createBuffers(again, 1, 128, &host->callbacks), ASE_InvalidMode);
    EXPECT_EQ(again[0].buffers[0], nullptr);
    EXPECT_EQ(DriverTestAccess::BufferSize(*host->Object()).load(), 64);
    EXPECT_TRUE(Mapped(*host));
    ASSERT_EQ(host->asio->start(), ASE_OK);
    EXPECT_TRUE(host->TickAndWait(1, 1));
    EXPECT_EQ(host->asio->disposeBuffers(), ASE_OK);
}

TEST_F(TransportTest, ChannelNumbersOutsideTheFlagsAreRefused) {
    // Values on both sides of the range 0 to 511: just outside it, and far enough out that using
    // one as an index would go astray.
    for (ASIOLong bad : {-1, -100000, 512, 513, 1 << 30}) {
        for (ASIOBool isInput : {ASIOTrue, ASIOFalse}) {
            // The first entry is valid on purpose: one bad channel must refuse the whole request,
            // without mapping the good one or keeping the size.
            ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {nullptr, nullptr}},
                                       {isInput, bad, {nullptr, nullptr}}};
            EXPECT_EQ(host->asio->createBuffers(infos, 2, 64, &host->callbacks),
                      ASE_InvalidParameter)
                << bad;
            EXPECT_FALSE(Mapped(*host));
            EXPECT_EQ(DriverTestAccess::BufferSize(*host->Object()).load(), 0);
        }
    }
    // Numbers inside the flags but past every instance are no channel of the device either:
    // the host gets no buffers that look like a channel, and the request is refused.
    ASIOBufferInfo beyond[1] = {{ASIOFalse, 511, {nullptr, nullptr}}};
    EXPECT_EQ(host->asio->createBuffers(beyond, 1, 64, &host->callbacks), ASE_InvalidParameter);
    EXPECT_EQ(beyond[0].buffers[0], nullptr);
    EXPECT_EQ(beyond[0].buffers[1], nullptr);
    EXPECT_FALSE(Mapped(*host));
    EXPECT_EQ(host->asio->disposeBuffers(), ASE_InvalidMode);
}

TEST_F(TransportTest, RequestedResetRefusesBuffersAndStartUntilReleased) {
    const sim::BufferLimits limits;
    // One granularity step above the maximum: createBuffers accepts it, as in the TooBig row, and
    // start answers with the reset request.
    ASSERT_EQ(host->CreateBuffers(1, 1, limits.max + limits.granularity), ASE_OK);
    EXPECT_EQ(host->asio->start(), ASE_InvalidMode);
    EXPECT_EQ(host->Messages(), (std::vector<ASIOLong>{kAsioSelectorSupported, kAsioResetRequest}));
    EXPECT_EQ(host->CallCount(), 0);
    EXPECT_FALSE(Streaming(*host));
    // Queries, stop and dispose still work so the host can tidy up.
    EXPECT_EQ(host->asio->stop(), ASE_OK);
    EXPECT_EQ(host->asio->disposeBuffers(), ASE_OK);
    // The refusal sticks to the object and not to the unfit buffers: even the preferred size is
    // turned down after they are gone.
    EXPECT_EQ(host->CreateBuffers(1, 1, limits.preferred), ASE_InvalidMode);
    EXPECT_FALSE(Mapped(*host));
    EXPECT_EQ(host->asio->start(), ASE_InvalidMode);
    ASIOLong in = 0, out = 0;
    EXPECT_EQ(host->asio->getLatencies(&in, &out), ASE_OK);

    // A new object starts afresh.
    EXPECT_TRUE(host->ReleaseLast());
    ASSERT_TRUE(host->Create());
    ASSERT_EQ(host->CreateBuffers(1, 1, limits.preferred), ASE_OK);
    EXPECT_EQ(host->asio->start(), ASE_OK);
    EXPECT_EQ(host->asio->disposeBuffers(), ASE_OK);
}

// Input is 10 + 64 = 74. Output is 20 + 64 = 84 plus 147 of output offsets, which gives 231. The
// configuration pins the rate, buffer level and limits these figures rest on.
TEST(Latencies, DeviceFiguresPlusTheBufferAndTheOutputOffsets) {
    sim::Config config = ManualDevice(48000);
    config.instances[0].latencies = sim::Latencies{10, 20};
    config.instances[0].settings.bufferLevel = 5;
    config.instances[0].bufferLimits = sim::BufferLimits{16, 8192, 64, 16};
    StreamHost host(config);
    ASSERT_TRUE(host.Create());
    // Starting from -1 shows an output that was never written.
    ASIOLong in = -1, out = -1;
    // Without buffers the preferred size stands in for the buffer.
    ASSERT_EQ(host.asio->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 74);
    EXPECT_EQ(out, 231);
    // The buffer is as large as the preferred size, so the figures must not move.
    ASSERT_EQ(host.CreateBuffers(1, 1, 64), ASE_OK);
    ASSERT_EQ(host.asio->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 74);
    EXPECT_EQ(out, 231);
    EXPECT_EQ(host.asio->disposeBuffers(), ASE_OK);
}

// With a preferred size of 0 and no buffers there is nothing to add, and the output carries no
// offset either: 20, not 20 plus something.
TEST(Latencies, NoSizeAtAllGivesTheDeviceFiguresAlone) {
    sim::Config config = ManualDevice(48000);
    config.instances[0].latencies = sim::Latencies{10, 20};
    config.instances[0].bufferLimits = sim::BufferLimits{0, 0, 0, 0};
    StreamHost host(config);
    ASSERT_TRUE(host.Create());
    ASIOLong in = -1, out = -1;
    ASSERT_EQ(host.asio->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 10);
    EXPECT_EQ(out, 20);
}

TEST(Position, ZeroBeforeTheFirstStartAndKeptAfterStop) {
    StreamHost host(ManualDevice());
    ASSERT_TRUE(host.Create());
    EXPECT_EQ(host.Position(), 0u);
    ASSERT_EQ(host.CreateBuffers(1, 1, 256), ASE_OK);
    host.Record(16);
    ASSERT_EQ(host.asio->start(), ASE_OK);
    ASSERT_TRUE(host.TickAndWait(1, 1));
    ASSERT_EQ(host.asio->stop(), ASE_OK);
    // The priming call and one period, 2 * 256 = 512; stop leaves the count alone, and only a new
    // start begins it again.
    EXPECT_EQ(host.Position(), 512u);
    EXPECT_EQ(host.asio->disposeBuffers(), ASE_OK);
}

}  // namespace
}  // namespace streaming
