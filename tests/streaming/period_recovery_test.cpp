// Periods the driver did not see as they came: a header that runs ahead of the kernel's own
// index, bursts and stalls as long as the rings or longer, and a position request that keeps
// failing. The driver never moves a period the kernel has not reported, keeps its position the
// device's, carries data again after a lost ring, and tells the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "protocol/block_header.h"
#include "tests/support/stream_host.h"

namespace streaming {
namespace {

using testsupport::ManualDevice;
using testsupport::Signal;
using testsupport::StreamHost;

constexpr ASIOLong kSize = 64;
constexpr char kPositionRequest[] = "IOCTL_GET_STREAM_POSITION";

uint8_t* HeaderOf(StreamHost& host) {
    sim::Component::MappedBlock block;
    return host.component.GetMappedBlock(1, &block) ? block.address : nullptr;
}

uint64_t Samples(uint64_t periods) {
    return periods * static_cast<uint64_t>(kSize);
}

int CountOf(const std::vector<ASIOLong>& messages, ASIOLong selector) {
    return static_cast<int>(std::count(messages.begin(), messages.end(), selector));
}

// The last `periods` host buffers of input `ch` are one unbroken run of what the host wrote:
// the loopback carries data, and in order.
::testing::AssertionResult EndsWithTheHostSignal(const StreamHost& host, int ch, int periods) {
    const std::vector<int32_t>& in = host.Recorded(ch);
    const size_t n = static_cast<size_t>(periods * kSize);
    if (in.size() < n)
        return ::testing::AssertionFailure() << "only " << in.size() << " samples recorded";
    const size_t from = in.size() - n;
    const uint64_t written = Samples(static_cast<uint64_t>(host.CallCount()));
    uint64_t first = written;
    for (uint64_t m = 0; m < written && first == written; ++m) {
        if (Signal(m, ch) == in[from])
            first = m;
    }
    if (first == written)
        return ::testing::AssertionFailure()
               << "input " << ch << " carries no host signal at sample " << from << " (value "
               << in[from] << ")";
    for (size_t i = 0; i < n; ++i) {
        if (in[from + i] != Signal(first + i, ch))
            return ::testing::AssertionFailure()
                   << "input " << ch << " breaks off " << i << " samples into the last " << n;
    }
    return ::testing::AssertionSuccess();
}

class PeriodRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        host = std::make_unique<StreamHost>(ManualDevice());
        ASSERT_TRUE(host->Create());
        ASSERT_EQ(host->CreateBuffers(2, 2, kSize), ASE_OK);
        host->Record(2048);
    }

    void TearDown() override {
        if (host && host->asio != nullptr) {
            host->asio->stop();
            host->asio->disposeBuffers();
            EXPECT_TRUE(host->ReleaseLast());
        }
    }

    // `periods` single periods, each one wake-up with its callback.
    void Steps(int periods) {
        for (int i = 0; i < periods; ++i)
            ASSERT_TRUE(host->TickAndWait(1, 1)) << "period " << i;
    }

    std::unique_ptr<StreamHost> host;
};

class HeaderAhead : public PeriodRecovery, public ::testing::WithParamInterface<int> {};

// The kernel has written the next period into the header but still reports the one before:
// the wake-up finds the main instance's period equal to the reported one and moves nothing.
// The periods before the window put it in the middle of the ring and at its wrap.
TEST_P(HeaderAhead, AHeaderAheadOfTheReportedPeriodMovesNothing) {
    const int before = GetParam();
    ASSERT_EQ(host->asio->start(), ASE_OK);
    Steps(before);
    uint8_t* header = HeaderOf(*host);
    ASSERT_NE(header, nullptr);
    const uint32_t reported = static_cast<uint32_t>(before) % 64;
    ASSERT_EQ(blockheader::Load(header, blockheader::kDriverPeriod), reported);
    const uint64_t position = host->Position();
    const int calls = host->CallCount();
    const uint64_t requests = host->Requests(kPositionRequest);

    // The header one ahead of the index that the position request answers; the wake-up is
    // the test's own, the event thread is not told.
    ASSERT_TRUE(host->component.Header(1, "devicePeriod", (reported + 1) % 64));
    DriverTestAccess::OnPeriod(*host->Object());
    EXPECT_EQ(host->Requests(kPositionRequest), requests + 1);
    EXPECT_EQ(host->CallCount(), calls);
    EXPECT_EQ(host->Position(), position);
    EXPECT_EQ(blockheader::Load(header, blockheader::kDriverPeriod), reported);

    // The kernel finishes the period: it is moved once, and the stream stays in step past a
    // wrap of the rings.
    ASSERT_TRUE(host->TickAndWait(1, 1));
    EXPECT_EQ(host->CallCount(), calls + 1);
    EXPECT_EQ(host->Position(), position + Samples(1));
    Steps(70);
    EXPECT_EQ(host->Position(), Samples(1 + static_cast<uint64_t>(before) + 1 + 70));
    EXPECT_EQ(host->LatePeriods(), 0u);
    EXPECT_TRUE(EndsWithTheHostSignal(*host, 0, 8));
}

INSTANTIATE_TEST_SUITE_P(PeriodsBefore, HeaderAhead, ::testing::Values(1, 5, 63));

// A silent catch-up period sends silence: never the half that the host filled two periods
// before, which the device would otherwise play a second time.
TEST_F(PeriodRecovery, SilentPeriodsSendSilenceNotAnOldHalf) {
    ASSERT_EQ(host->asio->start(), ASE_OK);
    Steps(4);
    ASSERT_TRUE(host->TickAndWait(3, 2));  // one silent period, two callbacks
    Steps(12);
    EXPECT_EQ(host->LatePeriods(), 0u);
    for (int ch = 0; ch < 2; ++ch) {
        const std::vector<int32_t>& in = host->Recorded(ch);
        const auto firstSound =
            std::find_if(in.begin(), in.end(), [](int32_t v) { return v != 0; });
        ASSERT_NE(firstSound, in.end());
        std::set<int32_t> seen;
        int64_t repeated = 0;
        int64_t silent = 0;
        for (auto it = firstSound; it != in.end(); ++it) {
            if (*it == 0)
                ++silent;
            else if (!seen.insert(*it).second)
                ++repeated;
        }
        EXPECT_EQ(repeated, 0) << "input " << ch;
        EXPECT_EQ(silent, kSize) << "input " << ch;
        EXPECT_TRUE(EndsWithTheHostSignal(*host, ch, 6));
    }
}

struct LostRingCase {
    const char* name;
    int burst;            // periods the device runs in one go
    bool insideCallback;  // during a host callback (the host blocked) or between wake-ups
    bool supportsResync;
};

void PrintTo(const LostRingCase& c, std::ostream* os) {
    *os << c.name;
}

class LostRing : public PeriodRecovery, public ::testing::WithParamInterface<LostRingCase> {};

// A whole ring or more goes by unseen: the counters, modulo the ring, show only the rest. The
// position still counts every period the device ran, the loopback carries the host's signal
// again within a few periods, no later period is late, and a host that supports it gets one
// resync request.
TEST_P(LostRing, PositionStaysTheDevicesAndDataFlowsAgain) {
    const LostRingCase p = GetParam();
    host->supportsResync = p.supportsResync;
    ASSERT_EQ(host->asio->start(), ASE_OK);
    Steps(10);
    const int pending = p.burst % 64;
    const int tail = std::min(pending, 2);
    uint64_t ran = 10;
    if (p.insideCallback) {
        bool done = false;
        host->inside = [&](ASIOLong) {
            if (!done) {
                done = true;
                host->component.Tick(p.burst);
            }
        };
        // The blocked callback, then those of the wake-up its burst signalled.
        ASSERT_TRUE(host->TickAndWait(1, 1 + tail));
        host->inside = nullptr;
        ran += 1 + static_cast<uint64_t>(p.burst);
    } else if (pending != 0) {
        ASSERT_TRUE(host->TickAndWait(p.burst, tail));
        ran += static_cast<uint64_t>(p.burst);
    } else {
        ASSERT_TRUE(host->component.Tick(p.burst));
        ran += static_cast<uint64_t>(p.burst);
    }
    if (pending == 0) {
        // The counters came round to where they were: the burst's wake-up saw nothing new,
        // and the next period shows the loss.
        ASSERT_TRUE(host->TickAndWait(1, 1));
        ran += 1;
    }
    EXPECT_EQ(host->Position(), Samples(1 + ran));

    const uint64_t late = host->LatePeriods();
    Steps(10);
    EXPECT_EQ(host->LatePeriods(), late);
    EXPECT_EQ(host->Position(), Samples(1 + ran + 10));
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE(EndsWithTheHostSignal(*host, ch, 6));

    // Later wake-ups run on the same thread, so the request of the one that saw the loss has
    // been delivered by now.
    const std::vector<ASIOLong> messages = host->Messages();
    EXPECT_EQ(CountOf(messages, kAsioResyncRequest), p.supportsResync ? 1 : 0);
    EXPECT_EQ(CountOf(messages, kAsioResetRequest), 0);
    EXPECT_EQ(CountOf(messages, kAsioSelectorSupported), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, LostRing,
    ::testing::Values(LostRingCase{"Exactly64", 64, false, true},
                      LostRingCase{"OneMoreThanTheRing", 65, false, true},
                      LostRingCase{"RingAndAHalf", 100, false, true},
                      LostRingCase{"TwoRingsAndTwo", 130, false, true},
                      LostRingCase{"NoResyncSupport", 70, false, false},
                      LostRingCase{"HostBlockedInItsCallback", 70, true, true},
                      LostRingCase{"HostBlockedForTwoRings", 128, true, false}),
    [](const ::testing::TestParamInfo<LostRingCase>& info) { return info.param.name; });

// Bursts shorter than the ring are caught up from the counters alone: no resync, and the
// position is the device's as well.
TEST_F(PeriodRecovery, BurstsWithinTheRingNeedNoResync) {
    host->supportsResync = true;
    ASSERT_EQ(host->asio->start(), ASE_OK);
    uint64_t ran = 0;
    for (const int burst : {1, 2, 9, 33, 63, 1, 1}) {
        ASSERT_TRUE(host->TickAndWait(burst, std::min(burst, 2))) << burst;
        ran += static_cast<uint64_t>(burst);
        EXPECT_EQ(host->Position(), Samples(1 + ran)) << burst;
    }
    Steps(10);
    const std::vector<ASIOLong> messages = host->Messages();
    EXPECT_EQ(CountOf(messages, kAsioResyncRequest), 0);
    EXPECT_EQ(CountOf(messages, kAsioSelectorSupported), 0);
    EXPECT_TRUE(EndsWithTheHostSignal(*host, 0, 6));
}

struct FailedReadsCase {
    const char* name;
    int first;          // wake-ups whose position request fails
    bool thenSuccess;   // then one that gets the position
    int second;         // then that many failing again
    int resetRequests;  // reset requests the host receives in all
};

void PrintTo(const FailedReadsCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedPositionReads : public PeriodRecovery,
                            public ::testing::WithParamInterface<FailedReadsCase> {};

// A position request that keeps failing leaves the stream without callbacks: after 64 failed
// wake-ups in a row (a whole ring of periods at least) the host is asked for a reset, once per
// such run. A wake-up that gets the position starts the count again.
TEST_P(FailedPositionReads, AskTheHostForAResetAfterARingOfThem) {
    const FailedReadsCase p = GetParam();
    ASSERT_EQ(host->asio->start(), ASE_OK);
    Steps(1);
    // A period in the header that the event thread is not told of: each wake-up below is the
    // test's own, one at a time.
    ASSERT_TRUE(host->component.Header(1, "devicePeriod", 2));
    AsioOurs& object = *host->Object();
    auto wakeUps = [&](int n, bool failing) {
        host->component.Fail(1, kPositionRequest, failing ? sim::Component::kAlways : 0);
        for (int i = 0; i < n; ++i)
            DriverTestAccess::OnPeriod(object);
    };
    wakeUps(p.first, true);
    if (p.thenSuccess)
        wakeUps(1, false);
    wakeUps(p.second, true);
    const std::vector<ASIOLong> messages = host->Messages();
    EXPECT_EQ(CountOf(messages, kAsioResetRequest), p.resetRequests);
    EXPECT_EQ(CountOf(messages, kAsioSelectorSupported), p.resetRequests);
    EXPECT_EQ(host->CallCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Runs, FailedPositionReads,
                         ::testing::Values(FailedReadsCase{"OneShortOfTheRing", 63, false, 0, 0},
                                           FailedReadsCase{"AWholeRing", 64, false, 0, 1},
                                           FailedReadsCase{"ManyMoreAskOnce", 64, false, 150, 1},
                                           FailedReadsCase{"ASuccessInBetween", 63, true, 63, 0},
                                           FailedReadsCase{"TwoRunsTwoRequests", 64, true, 64, 2}),
                         [](const ::testing::TestParamInfo<FailedReadsCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace streaming
