// The device set on a component that answers its requests later, as a kernel driver may on
// handles opened for overlapped I/O: every request must carry a record of its own and take
// the answer only once the component has given it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/driver/engine/engine_fixture.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/forwarding_port.h"
#include "tests/support/patience.h"
#if !defined(_WIN32)
#include "platform/posix/hooks.h"
#endif

namespace {

using enginetest::EngineTest;
using enginetest::TwoByTwo;

constexpr ULONG_PTR kPendingStatus = 0x103;
constexpr ULONG_PTR kUnsuccessfulStatus = 0xC0000001u;
constexpr ULONG_PTR kCancelledStatus = 0xC0000120u;

// Passes every request to the simulated component, then reports it pending and completes it
// from a thread of its own. The map request the component keeps pending itself.
class LaterPort final : public testsupport::ForwardingPort {
  public:
    explicit LaterPort(kport::KernelPort& inner)
        : ForwardingPort(inner), completer_([this] { Run(); }) {}
    ~LaterPort() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        completer_.join();
    }

    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned, OVERLAPPED* overlapped) override {
        if (code == protocol::IOCTL_MAP_BUFFER)
            return Inner().Control(device, code, in, inBytes, out, outBytes, bytesReturned,
                                   overlapped);
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        // On an overlapped handle a request without a record of its own has nowhere to
        // complete into.
        if (overlapped == nullptr || overlapped->hEvent == nullptr) {
            ++withoutRecord_;
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        DWORD bytes = 0;
        const BOOL ok = Inner().Control(device, code, in, inBytes, out, outBytes, &bytes, nullptr);
        ResetEvent(overlapped->hEvent);  // as the system does for a request that pends
        __atomic_store_n(&overlapped->Internal, kPendingStatus, __ATOMIC_RELEASE);
        queue_.push_back(Completion{overlapped, ok ? 0 : kUnsuccessfulStatus, bytes});
        wake_.notify_all();
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }

    int Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int WithoutRecord() {
        std::lock_guard<std::mutex> lock(mutex_);
        return withoutRecord_;
    }

  private:
    struct Completion {
        OVERLAPPED* overlapped;
        ULONG_PTR status;
        DWORD bytes;
    };

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            const Completion c = queue_.front();
            queue_.pop_front();
            // As the system completes a request: bytes, then the status, then the event; the
            // record is the caller's again from the status on.
            const HANDLE event = c.overlapped->hEvent;
            c.overlapped->InternalHigh = c.bytes;
            __atomic_store_n(&c.overlapped->Internal, c.status, __ATOMIC_RELEASE);
            SetEvent(event);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Completion> queue_;
    bool ending_ = false;
    int requests_ = 0;
    int withoutRecord_ = 0;
    std::thread completer_;
};

#if !defined(_WIN32)
// Passes every request to the simulated component as it is, except that the end of the map
// request reaches the driver's record only when the test lets it: the component's own end of
// it (at release, or when the handle closes) is held back.
class SlowMapEndPort final : public testsupport::ForwardingPort {
  public:
    explicit SlowMapEndPort(kport::KernelPort& inner)
        : ForwardingPort(inner),
          proxyEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          gate_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~SlowMapEndPort() override {
        SetEvent(gate_);
        if (relay_.joinable())
            relay_.join();
        CloseHandle(gate_);
        CloseHandle(proxyEvent_);
    }

    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned, OVERLAPPED* overlapped) override {
        if (code != protocol::IOCTL_MAP_BUFFER || relay_.joinable())
            return Inner().Control(device, code, in, inBytes, out, outBytes, bytesReturned,
                                   overlapped);
        proxy_ = OVERLAPPED{};
        proxy_.hEvent = proxyEvent_;
        const BOOL ok =
            Inner().Control(device, code, in, inBytes, out, outBytes, bytesReturned, &proxy_);
        if (ok || GetLastError() != ERROR_IO_PENDING)
            return ok;
        ResetEvent(overlapped->hEvent);  // as the system does for a request that pends
        __atomic_store_n(&overlapped->Internal, kPendingStatus, __ATOMIC_RELEASE);
        relay_ = std::thread([this, overlapped] {
            WaitForSingleObject(proxyEvent_, INFINITE);
            WaitForSingleObject(gate_, INFINITE);
            const HANDLE event = overlapped->hEvent;
            __atomic_store_n(&overlapped->Internal, kCancelledStatus, __ATOMIC_RELEASE);
            SetEvent(event);
        });
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }

    // Lets the map's end through.
    void OpenGate() { SetEvent(gate_); }

  private:
    HANDLE proxyEvent_;
    HANDLE gate_;
    OVERLAPPED proxy_{};
    std::thread relay_;
};
#endif

class LaterAnswers : public EngineTest {
  protected:
    void TearDown() override {
#if !defined(_WIN32)
        // A test that ended early must not leave the set's own release waiting on the gate.
        if (auto* slow = dynamic_cast<SlowMapEndPort*>(between.get()))
            slow->OpenGate();
#endif
        EngineTest::TearDown();
    }
};

TEST_F(LaterAnswers, OpenBuffersStartStopAndCloseTakeTheComponentsAnswers) {
    ASSERT_TRUE(OpenThrough<LaterPort>(TwoByTwo({1})));
    EXPECT_EQ(sim->State(1).attachedClients, 1);
    EXPECT_EQ(devices->CurrentRate(), int32_t(sim->State(1).streamRate));

    ASSERT_EQ(devices->SetRateAndSettle(96000), RateChange::Changed);
    EXPECT_EQ(sim->State(1).streamRate, 96000u);
    ASSERT_EQ(devices->CreateBuf(256), 1);
    ASSERT_EQ(devices->PreStartDevs(), 1);
    ASSERT_EQ(devices->StartDevs(), 1);
    EXPECT_TRUE(sim->State(1).streaming);
    ASSERT_TRUE(sim->component.Tick(3));

    // The answer of a request that completed later, with the record as the component wrote it.
    protocol::StreamPositionRecord position{};
    ASSERT_TRUE(devices->MainSlot()->Request(protocol::IOCTL_GET_STREAM_POSITION, &position,
                                             sizeof position));
    EXPECT_EQ(position.periodIndex, sim->State(1).devicePeriod);
    EXPECT_NE(position.periodIndex, 0u);

    // A refusal given later is still a refusal.
    ASSERT_TRUE(sim->component.Fail(1, "IOCTL_GET_STREAM_POSITION"));
    EXPECT_FALSE(devices->MainSlot()->Request(protocol::IOCTL_GET_STREAM_POSITION, &position,
                                              sizeof position));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));

    devices->StopDevs();
    EXPECT_FALSE(sim->State(1).streaming);
    devices->ReleaseBlocks();
    EXPECT_FALSE(sim->State(1).mapPending);
    devices->CloseDevs();
    EXPECT_EQ(sim->State(1).attachedClients, 0);

    EXPECT_EQ(Through<LaterPort>().WithoutRecord(), 0) << "requests sent without an OVERLAPPED";
    EXPECT_GT(Through<LaterPort>().Requests(), 0);
}

#if !defined(_WIN32)
// The set closed its handles while the host still held buffers, and then goes: closing ended
// the map, but its record (in the slot) stays the system's until the end is written into it.
TEST_F(LaterAnswers, TheSetGoesOnlyAfterTheEndOfAMapItsClosingEnded) {
    ASSERT_TRUE(OpenThrough<SlowMapEndPort>(TwoByTwo({1})));
    ASSERT_EQ(devices->CreateBuf(256), 1);
    PendingMap* const map = EngineTestAccess::Map(EngineTestAccess::Slot(*devices, 0));
    ASSERT_NE(map, nullptr);
    const HANDLE mapEvent = map->event;
    devices->CloseDevs();

    struct Destroy {
        static DWORD WINAPI Run(LPVOID raw) {
            static_cast<std::unique_ptr<CDevAll>*>(raw)->reset();
            return 0;
        }
    };
    const HANDLE thread = CreateThread(nullptr, 0, Destroy::Run, &devices, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    const DWORD begun = timeGetTime();
    while (posix_platform::BlockedWaits(mapEvent) == 0 &&
           WaitForSingleObject(thread, 1) == WAIT_TIMEOUT &&
           timeGetTime() - begun < testsupport::kPatienceMs) {
    }
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT)
        << "the set went while the map's record was still the system's";

    Through<SlowMapEndPort>().OpenGate();
    EXPECT_EQ(WaitForSingleObject(thread, testsupport::kPatienceMs), WAIT_OBJECT_0);
    CloseHandle(thread);
}
#endif

}  // namespace
