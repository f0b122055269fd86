// The event thread of an open device set: dispatch by wait index with the lowest index first,
// removal of instances, and ending while a handler is still busy.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "driver/engine/dev_all.h"
#include "protocol/records.h"
#include "protocol/requests.h"
#include "tests/support/closing_watch_port.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/eventually.h"
#include "tests/support/patience.h"
#include "tests/support/platform_handles.h"
#include "tests/support/recording_sink.h"
#include "tests/support/sim_device.h"

namespace {

using testsupport::Instances;
using testsupport::RecordingSink;
using testsupport::SimDevice;

using testsupport::Eventually;
using testsupport::kPatienceMs;

class EventThreadTest : public ::testing::Test {
  protected:
    void SetUp() override { handles_.Take(); }

    void TearDown() override {
        sink.Release();
        if (devices)
            devices->CloseDevs();
        devices.reset();
        if (sim) {
            EXPECT_EQ(sim->component.OpenHandleCount(), 0u);
        }
        EXPECT_TRUE(handles_.Unchanged());
        sim.reset();
    }

    void Open(std::initializer_list<int> instances) {
        sim = std::make_unique<SimDevice>(Instances(instances));
        devices = std::make_unique<CDevAll>();
        devices->Init(&sink);
        ASSERT_EQ(devices->OpenDevs(), 1);
    }

    void Signal(int waitIndex) {
        ASSERT_TRUE(SetEvent(EngineTestAccess::WaitHandle(*devices, waitIndex)));
    }

    // Parks the event thread inside a message handler, so that the next signals all wait.
    void HoldTheThread() {
        sink.HoldNext();
        Signal(WAIT_MESSAGE);
        ASSERT_TRUE(sink.WaitUntilHeld());
    }

    int MainSlot() const {
        const CDevOne* main = EngineTestAccess::MainSlot(*devices).load();
        return EngineTestAccess::SlotNumber(*devices, main);
    }

    RecordingSink sink;
    std::unique_ptr<SimDevice> sim;
    std::unique_ptr<CDevAll> devices;

  private:
    testsupport::HandleCount handles_;
};

TEST_F(EventThreadTest, MessagesAndPeriodsReachTheirHandlers) {
    Open({1});
    Signal(WAIT_MESSAGE);
    ASSERT_TRUE(sink.WaitForHandled(1));
    Signal(WAIT_PERIOD);
    ASSERT_TRUE(sink.WaitForHandled(2));
    EXPECT_EQ(sink.Log(), "MP");
}

TEST_F(EventThreadTest, TheComponentsMessageSignalReachesTheMessageHandler) {
    Open({1});
    ASSERT_TRUE(sim->component.Message(1, protocol::kMessageResetRequest));
    ASSERT_TRUE(sink.WaitForHandled(1));
    EXPECT_EQ(sink.Log(), "M");
}

TEST_F(EventThreadTest, PendingMessageGoesBeforePendingPeriod) {
    Open({1});
    HoldTheThread();
    Signal(WAIT_PERIOD);
    Signal(WAIT_MESSAGE);
    sink.Release();
    ASSERT_TRUE(sink.WaitForHandled(3));
    Signal(WAIT_MESSAGE);
    ASSERT_TRUE(sink.WaitForHandled(4));
    EXPECT_EQ(sink.Log(), "MMPM");
}

TEST_F(EventThreadTest, SignalsBeforeTheNextWaitCollapseIntoOne) {
    Open({1});
    HoldTheThread();
    for (int i = 0; i < 3; ++i)
        Signal(WAIT_MESSAGE);
    for (int i = 0; i < 2; ++i)
        Signal(WAIT_PERIOD);
    sink.Release();
    ASSERT_TRUE(sink.WaitForHandled(3));
    Signal(WAIT_PERIOD);  // a marker: everything signalled before it has been handled
    ASSERT_TRUE(sink.WaitForHandled(4));
    EXPECT_EQ(sink.Log(), "MMPP");
}

TEST_F(EventThreadTest, QuitWinsOverAPendingPeriodAndEndsTheThread) {
    Open({1});
    HoldTheThread();
    Signal(WAIT_PERIOD);
    Signal(WAIT_QUIT);
    sink.Release();
    ASSERT_EQ(WaitForSingleObject(devices->threadHandle, kPatienceMs), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(devices->threadHandle, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(sink.Log(), "M") << "the period must not be handled after quit";
}

TEST_F(EventThreadTest, RemovalIsHandledBeforeAPendingPeriod) {
    Open({1});
    std::atomic<int> openAtPeriod{-1};
    sink.onPeriod = [&] { openAtPeriod = EngineTestAccess::Slot(*devices, 0).IsOpen() ? 1 : 0; };
    HoldTheThread();
    Signal(WAIT_PERIOD);
    ASSERT_TRUE(sim->component.Unplug(1));  // signals the main slot's removal event
    sink.Release();
    // The held message, the loss of the only instance, then the period.
    ASSERT_TRUE(sink.WaitForHandled(3));
    EXPECT_EQ(sink.Log(), "MLP");
    EXPECT_EQ(openAtPeriod.load(), 0);
}

TEST_F(EventThreadTest, RemovalOfTheOnlyInstanceLeavesAClosedMainSlot) {
    Open({1});
    CDevOne& main = EngineTestAccess::Slot(*devices, 0);
    ASSERT_TRUE(sim->component.Unplug(1));
    ASSERT_TRUE(Eventually([&] { return !main.IsOpen(); }));

    EXPECT_EQ(MainSlot(), 0);
    EXPECT_EQ(devices->InstanceCount(), 1) << "removal does not change the counts";
    EXPECT_EQ(sim->component.OpenHandleCount(), 0u);
    EXPECT_EQ(EngineTestAccess::Client(main).attached, 0u);

    protocol::SampleWidthRecord width{0, 2};
    EXPECT_FALSE(main.Request(protocol::IOCTL_GET_SAMPLE_WIDTH, &width, sizeof width));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A device that comes back is not taken up again.
    ASSERT_TRUE(sim->component.Plug(1));
    EXPECT_FALSE(main.IsOpen());
}

struct MoveCase {
    const char* name;
    std::vector<int> alsoOpen;  // slots open beside the main slot 0
    int newMain;
};

// Test names stay the same from run to run.
std::ostream& operator<<(std::ostream& out, const MoveCase& c) {
    return out << c.name;
}

class MainMoves : public EventThreadTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MainMoves, ToTheFirstSlotStillOpen) {
    Open({1, 2, 3, 4});
    for (int slot : GetParam().alsoOpen)
        ASSERT_TRUE(EngineTestAccess::Slot(*devices, slot).Open());
    ASSERT_TRUE(sim->component.Unplug(1));
    ASSERT_TRUE(Eventually([&] { return !EngineTestAccess::Slot(*devices, 0).IsOpen(); }));
    // The move follows the close on the same thread; a period marks that both are done.
    Signal(WAIT_PERIOD);
    ASSERT_TRUE(sink.WaitForHandled(1));
    EXPECT_EQ(MainSlot(), GetParam().newMain);
    for (int slot : GetParam().alsoOpen)
        EXPECT_TRUE(EngineTestAccess::Slot(*devices, slot).IsOpen());
}

INSTANTIATE_TEST_SUITE_P(EventThread, MainMoves,
                         ::testing::Values(MoveCase{"NoneOpen", {}, 0}, MoveCase{"OneOpen", {2}, 2},
                                           MoveCase{"LowestOpenWins", {3, 1}, 1}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) {
                             return info.param.name;
                         });

TEST_F(EventThreadTest, RemovalOfAnotherSlotKeepsTheMainSlot) {
    Open({1, 2, 3});
    ASSERT_TRUE(EngineTestAccess::Slot(*devices, 2).Open());
    Signal(WAIT_FIRST_SLOT + 2);
    ASSERT_TRUE(Eventually([&] { return !EngineTestAccess::Slot(*devices, 2).IsOpen(); }));
    EXPECT_EQ(MainSlot(), 0);
    EXPECT_TRUE(EngineTestAccess::Slot(*devices, 0).IsOpen());
}

// Host threads keep sending requests through the main slot while the event thread closes it:
// no request may reach the handle while it is being closed or after.
TEST(EventThreadSerialisation, NoRequestReachesAHandleBeingClosed) {
    SimDevice device(Instances({1}));
    testsupport::ClosingWatchPort watch(device.component);
    sim::ScopedPort port(watch);
    RecordingSink sink;
    auto devices = std::make_unique<CDevAll>();
    devices->Init(&sink);
    ASSERT_EQ(devices->OpenDevs(), 1);
    CDevOne* main = EngineTestAccess::MainSlot(*devices).load();

    std::atomic<int> sent{0};
    std::atomic<int> refused{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    // Ends the host threads also when an assertion below returns early.
    struct Joined {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joined() {
            stop = true;
            for (std::thread& t : threads) {
                if (t.joinable())
                    t.join();
            }
        }
    } joined{stop, hosts};
    for (int t = 0; t < 2; ++t) {
        hosts.emplace_back([&] {
            while (!stop) {
                protocol::RateRecord rate{0, 44100};
                if (main->Request(protocol::IOCTL_GET_DEVICE_RATE, &rate, sizeof rate)) {
                    ++sent;
                } else {
                    ++refused;
                }
            }
        });
    }
    ASSERT_TRUE(Eventually([&] { return sent.load() >= 20; }));
    ASSERT_TRUE(device.component.Unplug(1));
    ASSERT_TRUE(Eventually([&] { return !main->IsOpen(); }));
    ASSERT_TRUE(Eventually([&] { return refused.load() >= 20; }));
    stop = true;
    for (std::thread& t : hosts)
        t.join();

    EXPECT_EQ(watch.Violations(), 0);
    devices->CloseDevs();
    EXPECT_EQ(watch.Violations(), 0);
    EXPECT_EQ(device.component.OpenHandleCount(), 0u);
}

struct LossCase {
    const char* name;
    std::vector<int> alsoOpen;  // slots open beside the main slot 0
    int removed;                // the slot whose removal event fires, twice
    const char* log;            // handlers run, a period after each removal
};

std::ostream& operator<<(std::ostream& out, const LossCase& c) {
    return out << c.name;
}

class MainLoss : public EventThreadTest, public ::testing::WithParamInterface<LossCase> {};

// The driver hears of the loss once, and only when no instance is left to take over.
TEST_P(MainLoss, IsHandedOnOnceWhenNoInstanceIsLeft) {
    Open({1, 2, 3, 4});
    for (int slot : GetParam().alsoOpen)
        ASSERT_TRUE(EngineTestAccess::Slot(*devices, slot).Open());
    for (int round = 1; round <= 2; ++round) {
        Signal(WAIT_FIRST_SLOT + GetParam().removed);
        ASSERT_TRUE(Eventually(
            [&] { return !EngineTestAccess::Slot(*devices, GetParam().removed).IsOpen(); }));
        // A period after the removal marks that its handling is over.
        Signal(WAIT_PERIOD);
        ASSERT_TRUE(Eventually([&] {
            const std::string log = sink.Log();
            return std::count(log.begin(), log.end(), 'P') == round;
        }));
    }
    EXPECT_EQ(sink.Log(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(EventThread, MainLoss,
                         ::testing::Values(LossCase{"OnlyInstance", {}, 0, "LPP"},
                                           LossCase{"AnotherTakesOver", {2}, 0, "PP"},
                                           LossCase{"NotTheMain", {2}, 2, "PP"}),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                             return info.param.name;
                         });

// Closing the set while a handler runs waits for the handler, and leaves nothing open.
TEST_F(EventThreadTest, CloseWaitsForABusyHandler) {
    Open({1});
    HoldTheThread();
    std::atomic<bool> handlerDoneWhenClosed{false};
    std::thread closer([&] {
        devices->CloseDevs();
        handlerDoneWhenClosed = sink.finishedAfterHold.load();
    });
    Sleep(20);  // room for a close that does not wait to return early
    sink.Release();
    closer.join();
    EXPECT_TRUE(handlerDoneWhenClosed.load());
    EXPECT_EQ(devices->threadHandle, nullptr);
    EXPECT_EQ(sim->component.OpenHandleCount(), 0u);
}

}  // namespace
