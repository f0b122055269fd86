// Hosts that call back into the driver from inside bufferSwitch, and a position query while a
// callback is in progress on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "tests/support/stream_host.h"
#include "tests/support/driver_test_access.h"

namespace streaming {
namespace {

using testsupport::kPatienceMs;
using testsupport::ManualDevice;
using testsupport::StreamHost;

constexpr ASIOLong kSize = 128;

// Code put into host->inside runs within bufferSwitch: on the test's thread for the priming call
// in start(), on the event thread for ticked periods.
class ReentryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = std::make_unique<StreamHost>(ManualDevice());
        ASSERT_TRUE(host->Create());
        ASSERT_EQ(host->CreateBuffers(2, 2, kSize), ASE_OK);
        host->Record(256);
        positions.reserve(256);
    }
    void TearDown() override {
        // A failed ASSERT leaves a test early with its lambda still installed, and some of those
        // lambdas hold references to locals that are gone by now.
        host->inside = nullptr;
        if (host->asio != nullptr) {
            host->asio->stop();
            host->asio->disposeBuffers();
            EXPECT_TRUE(host->ReleaseLast());
        }
    }

    std::unique_ptr<StreamHost> host;
    std::vector<uint64_t> positions;
};

TEST_F(ReentryTest, PositionInsideBufferSwitchCountsTheCurrentBuffer) {
    host->inside = [this](ASIOLong) { positions.push_back(host->Position()); };
    ASSERT_EQ(host->asio->start(), ASE_OK);
    for (int k = 0; k < 4; ++k)
        ASSERT_TRUE(host->TickAndWait(1, 1));
    // The oldest of the three moves without a call, taking the position from 5 to 6 buffers, so
    // the two calls read 7 and 8.
    ASSERT_TRUE(host->TickAndWait(3, 2));
    host->inside = nullptr;
    ASSERT_EQ(positions.size(), 7u);
    // The priming call and four single periods, then the two called periods of three.
    const uint64_t expected[] = {1, 2, 3, 4, 5, 7, 8};
    for (size_t i = 0; i < positions.size(); ++i)
        EXPECT_EQ(positions[i], expected[i] * kSize) << "call " << i;
}

TEST_F(ReentryTest, StopInsideBufferSwitchEndsTheCalls) {
    // 1 is not ASE_OK, so a callback that never ran fails the checks below.
    std::atomic<ASIOError> stopResult{1};
    std::atomic<ASIOError> readyResult{1};
    host->inside = [&](ASIOLong) {
        if (host->CallCount() == 2) {  // the third call, on the event thread
            readyResult = host->asio->outputReady();
            stopResult = host->asio->stop();
        }
    };
    ASSERT_EQ(host->asio->start(), ASE_OK);
    ASSERT_TRUE(host->TickAndWait(1, 1));
    ASSERT_TRUE(host->TickAndWait(1, 1));
    EXPECT_EQ(readyResult.load(), ASE_OK);
    EXPECT_EQ(stopResult.load(), ASE_OK);
    sim::Component::State state;
    ASSERT_TRUE(host->component.GetState(1, &state));
    EXPECT_FALSE(state.streaming);

    // Nothing more reaches the host, and the host can start again from its own thread.
    host->inside = nullptr;
    host->component.Tick(2);
    DriverTestAccess::OnPeriod(*host->Object());
    EXPECT_EQ(host->CallCount(), 3);
    ASSERT_EQ(host->asio->start(), ASE_OK);
    EXPECT_EQ(host->CallCount(), 4);
    // The calls before the stop used halves 0, 1, 0; carrying on would give 1, so 0 shows that
    // start() begins afresh.
    EXPECT_EQ(host->CallAt(3).index, 0);
    EXPECT_TRUE(host->TickAndWait(1, 1));
}

TEST_F(ReentryTest, OutputReadyAndPositionInsideThePrimingCall) {
    std::atomic<ASIOError> readyResult{1};
    std::atomic<uint64_t> position{0};
    host->inside = [&](ASIOLong) {
        readyResult = host->asio->outputReady();
        position = host->Position();
    };
    // The priming call runs inside start(), so both results are in place when it returns.
    ASSERT_EQ(host->asio->start(), ASE_OK);
    EXPECT_EQ(readyResult.load(), ASE_OK);
    EXPECT_EQ(position.load(), static_cast<uint64_t>(kSize));
}

// A helper thread asks for the position while the event thread sits in bufferSwitch.
struct PositionQuery {
    IASIO* asio;
    ASIOError result = 1;
    uint64_t position = 0;
    static DWORD WINAPI Run(LPVOID raw) {
        auto* q = static_cast<PositionQuery*>(raw);
        ASIOSamples pos{};
        ASIOTimeStamp stamp{};
        q->result = q->asio->getSamplePosition(&pos, &stamp);
        // Widened before the shift, as a 32-bit value cannot be shifted by 32: hi 1 and lo 0 give
        // 4294967296.
        q->position = (uint64_t{pos.hi} << 32) | pos.lo;
        return 0;
    }
};

TEST_F(ReentryTest, PositionQueryDoesNotWaitForACallbackInProgress) {
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    host->inside = [&](ASIOLong) {
        // The call in progress is not counted yet: the priming call sees 0 and passes, or start()
        // would block this thread; the first call on the event thread sees 1 and waits.
        if (host->CallCount() == 1) {
            SetEvent(entered);
            WaitForSingleObject(release, kPatienceMs);
        }
    };
    ASSERT_EQ(host->asio->start(), ASE_OK);
    // Plain Tick, since TickAndWait would wait for a call that cannot finish before release is
    // set.
    ASSERT_TRUE(host->component.Tick(1));
    ASSERT_EQ(WaitForSingleObject(entered, kPatienceMs), WAIT_OBJECT_0);

    PositionQuery query{host->asio};
    HANDLE thread = CreateThread(nullptr, 0, &PositionQuery::Run, &query, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Must come back while the callback still holds the driver's period lock.
    const DWORD waited = WaitForSingleObject(thread, kPatienceMs);
    // Released before the outcome is judged: a query stuck behind the callback can then finish,
    // and its thread must end before query, a local of this test, goes away.
    SetEvent(release);
    if (waited != WAIT_OBJECT_0)
        WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(query.result, ASE_OK);
    // The priming buffer plus the one whose callback is still in progress: 2 * 128 = 256.
    EXPECT_EQ(query.position, static_cast<uint64_t>(2 * kSize));
    // The blocked callback must be over before inside is cleared and the events it uses are
    // closed.
    ASSERT_TRUE(host->WaitForCalls(2));
    host->inside = nullptr;
    CloseHandle(entered);
    CloseHandle(release);
}

}  // namespace
}  // namespace streaming
