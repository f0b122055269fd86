// Period processing as a host sees it: which thread calls bufferSwitch with which half, how a
// wake-up with several pending periods is handled, and what stops the calls.
#include <gtest/gtest.h>

#include <cstdint>

#include "protocol/block_header.h"
#include "tests/support/stream_host.h"
#include "tests/support/driver_test_access.h"

namespace streaming {
namespace {

using testsupport::ManualDevice;
using testsupport::StreamHost;

constexpr ASIOLong kSize = 64;
constexpr char kPositionRequest[] = "IOCTL_GET_STREAM_POSITION";

class PeriodTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = std::make_unique<StreamHost>(ManualDevice());
        ASSERT_TRUE(host->Create());
        ASSERT_EQ(host->CreateBuffers(2, 2, kSize), ASE_OK);
        host->Record(1024);
    }

    void TearDown() override {
        if (host && host->asio != nullptr) {
            host->asio->stop();
            host->asio->disposeBuffers();
            EXPECT_TRUE(host->ReleaseLast());
        }
    }

    uint8_t* Header() const {
        sim::Component::MappedBlock block;
        return host->component.GetMappedBlock(1, &block) ? block.address : nullptr;
    }

    std::unique_ptr<StreamHost> host;
};

TEST_F(PeriodTest, FirstCallIsHalfZeroInsideStartThenHalfOneOnTheEventThread) {
    ASSERT_EQ(host->asio->start(), ASE_OK);
    ASSERT_EQ(host->CallCount(), 1);
    EXPECT_EQ(host->CallAt(0).index, 0);
    EXPECT_EQ(host->CallAt(0).thread, GetCurrentThreadId());
    EXPECT_EQ(host->CallAt(0).directProcess, ASIOTrue);
    EXPECT_EQ(host->Position(), static_cast<uint64_t>(kSize));

    ASSERT_TRUE(host->TickAndWait(1, 1));
    EXPECT_EQ(host->CallAt(1).index, 1);
    EXPECT_NE(host->CallAt(1).thread, GetCurrentThreadId());
    EXPECT_EQ(host->CallAt(1).directProcess, ASIOTrue);

    ASSERT_TRUE(host->TickAndWait(1, 1));
    EXPECT_EQ(host->CallAt(2).index, 0);
    EXPECT_EQ(host->CallAt(2).thread, host->CallAt(1).thread);
    EXPECT_EQ(host->Position(), static_cast<uint64_t>(3 * kSize));
}

TEST_F(PeriodTest, ThreePendingPeriodsGiveOneSilentPeriodAndTwoCallbacks) {
    ASSERT_EQ(host->asio->start(), ASE_OK);
    ASSERT_TRUE(host->TickAndWait(1, 1));  // half 1; the next period gets half 0
    const uint64_t before = host->Position();
    const uint64_t requestsBefore = host->Requests(kPositionRequest);

    // One signal for three periods: the oldest moves without the host.
    ASSERT_TRUE(host->TickAndWait(3, 2));
    EXPECT_EQ(host->Position(), before + 3 * kSize);
    // The silent period took half 0, so the two calls see 1 then 0.
    EXPECT_EQ(host->CallAt(2).index, 1);
    EXPECT_EQ(host->CallAt(3).index, 0);

    // Three flips in all: the next period gets half 1 and nothing else arrived meanwhile.
    ASSERT_TRUE(host->TickAndWait(1, 1));
    EXPECT_EQ(host->CallCount(), 5);
    EXPECT_EQ(host->CallAt(4).index, 1);
    EXPECT_EQ(host->Position(), before + 4 * kSize);
    // Two wake-ups, one position request each.
    EXPECT_EQ(host->Requests(kPositionRequest) - requestsBefore, 2u);
}

TEST_F(PeriodTest, EveryWakeUpSendsExactlyOnePositionRequest) {
    ASSERT_EQ(host->asio->start(), ASE_OK);
    const uint64_t before = host->Requests(kPositionRequest);
    const int pending[] = {1, 2, 1, 5, 3, 1, 9, 2};
    int wakeUps = 0;
    for (int k : pending) {
        ASSERT_TRUE(host->TickAndWait(k, k >= 2 ? 2 : 1));
        ++wakeUps;
    }
    // A barrier: the last wake-up is over once the next one has called the host.
    ASSERT_TRUE(host->TickAndWait(1, 1));
    ++wakeUps;
    // Bursts of several periods overrun the pre-roll on this clock, so late periods are
    // expected here; the loopback test covers the steady case.
    EXPECT_EQ(host->Requests(kPositionRequest) - before, static_cast<uint64_t>(wakeUps));
}

TEST_F(PeriodTest, StoppedOnTheOnlyInstanceSilencesIt) {
    ASSERT_EQ(host->asio->start(), ASE_OK);
    ASSERT_TRUE(host->TickAndWait(1, 1));
    const uint64_t position = host->Position();
    const int calls = host->CallCount();
    uint8_t* header = Header();
    ASSERT_NE(header, nullptr);

    ASSERT_TRUE(host->component.Stopped(1));
    // The component's extra wake-up makes the driver look at the flag; wait for its answer.
    for (int i = 0; i < 10000 && blockheader::Load(header, blockheader::kStopSeen) == 0; ++i)
        Sleep(1);
    ASSERT_EQ(blockheader::Load(header, blockheader::kStopSeen), 1u);

    // Every half the host wrote is silence again.
    for (size_t i = 0; i < 4; ++i) {
        for (int half = 0; half < 2; ++half) {
            const auto* data = static_cast<const int32_t*>(host->Info(i).buffers[half]);
            ASSERT_NE(data, nullptr);
            for (ASIOLong s = 0; s < kSize; ++s)
                ASSERT_EQ(data[s], 0) << "info " << i << " half " << half << " sample " << s;
        }
    }
    // A wake-up while stopped changes nothing.
    DriverTestAccess::OnPeriod(*host->Object());
    EXPECT_EQ(host->CallCount(), calls);
    EXPECT_EQ(host->Position(), position);
}

TEST_F(PeriodTest, LateWakeUpAfterStopDoesNothing) {
    ASSERT_EQ(host->asio->start(), ASE_OK);
    ASSERT_TRUE(host->TickAndWait(1, 1));
    ASSERT_EQ(host->asio->stop(), ASE_OK);
    const uint64_t position = host->Position();
    const int calls = host->CallCount();
    const uint64_t requests = host->Requests(kPositionRequest);

    // The wake-up that a period signalled just before the stop would deliver.
    DriverTestAccess::OnPeriod(*host->Object());
    EXPECT_EQ(host->CallCount(), calls);
    EXPECT_EQ(host->Position(), position);
    EXPECT_EQ(host->Requests(kPositionRequest), requests);
}

TEST_F(PeriodTest, ProcessPeriodWithoutRunningChangesNothing) {
    ASSERT_EQ(host->asio->start(), ASE_OK);
    ASSERT_TRUE(host->TickAndWait(1, 1));
    ASSERT_EQ(host->asio->stop(), ASE_OK);
    AsioOurs* object = host->Object();
    const uint64_t position = host->Position();
    const int calls = host->CallCount();
    const uint32_t epoch = DriverTestAccess::TransportEpoch(*object);

    DriverTestAccess::ProcessPeriod(*object, PeriodDelivery::ToHost);
    EXPECT_EQ(host->CallCount(), calls);
    EXPECT_EQ(host->Position(), position);
    EXPECT_EQ(DriverTestAccess::TransportEpoch(*object), epoch);
    // A stopped stream has no half to flip: it does not exist until the next start.
    EXPECT_FALSE(DriverTestAccess::SessionOf(*object)->stream.has_value());
}

TEST_F(PeriodTest, ProcessPeriodWithoutCallbacksChangesNothing) {
    ASSERT_EQ(host->asio->start(), ASE_OK);
    AsioOurs* object = host->Object();
    // The host's callbacks gone while the transport still says running.
    DriverTestAccess::StateLock(*object).Enter();
    ASIOCallbacks*& callbacks = DriverTestAccess::SessionOf(*object)->callbacks;
    ASIOCallbacks* saved = callbacks;
    callbacks = nullptr;
    const uint64_t position = host->Position();
    const uint32_t half = DriverTestAccess::NextHalf(*object);
    const int calls = host->CallCount();
    DriverTestAccess::ProcessPeriod(*object, PeriodDelivery::ToHost);
    EXPECT_EQ(host->CallCount(), calls);
    EXPECT_EQ(host->Position(), position);
    EXPECT_EQ(DriverTestAccess::NextHalf(*object), half);
    callbacks = saved;
    DriverTestAccess::StateLock(*object).Leave();
}

}  // namespace
}  // namespace streaming
