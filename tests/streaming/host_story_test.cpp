// One story for the host while the device goes, while rates move and while the object ends:
// answers that agree with each other, rates the device confirmed, and a last release that
// is really the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/com/module.h"
#include "protocol/requests.h"
#include "tests/driver/asio/test_host.h"
#include "tests/support/driver_test_access.h"
#include "tests/support/eventually.h"
#include "tests/support/forwarding_port.h"
#include "tests/support/patience.h"
#include "tests/support/stream_host.h"

namespace streaming {
namespace {

using testsupport::Eventually;
using testsupport::kPatienceMs;
using testsupport::ManualDevice;
using testsupport::StreamHost;

constexpr ASIOLong kSize = 256;

size_t ResetRequests(const StreamHost& host) {
    return host.MessageCount(kAsioResetRequest);
}

// A manual-reset event that a test opens to let a held thread go on.
class Gate {
  public:
    Gate()
        : open_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          reached_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Gate() {
        Open();
        CloseHandle(open_);
        CloseHandle(reached_);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Called by the held thread.
    void Hold() {
        SetEvent(reached_);
        WaitForSingleObject(open_, INFINITE);
    }
    bool Reached() { return WaitForSingleObject(reached_, kPatienceMs) == WAIT_OBJECT_0; }
    void Open() { SetEvent(open_); }

  private:
    HANDLE open_;
    HANDLE reached_;
};

// ---- The removal window ---------------------------------------------------------------------

// The call that first learns of the removal, while the event thread is still inside the host's
// bufferSwitch and has not seen the removal event.
struct LearnCase {
    const char* name;
    std::function<ASIOError(IASIO*)> learn;
};

class RemovalWindow : public ::testing::TestWithParam<LearnCase> {};

TEST_P(RemovalWindow, TheFirstFailedRequestMakesEveryLaterAnswerTheNoDeviceAnswer) {
    StreamHost host(ManualDevice());
    ASSERT_TRUE(host.Create());
    ASSERT_EQ(host.CreateBuffers(2, 2, kSize), ASE_OK);
    ASSERT_EQ(host.asio->start(), ASE_OK);
    ASIOSampleRate streamRate = 0;
    ASSERT_EQ(host.asio->getSampleRate(&streamRate), ASE_OK);

    Gate gate;
    std::atomic<bool> hold{true};
    const DWORD testThread = GetCurrentThreadId();
    host.inside = [&](ASIOLong) {
        if (GetCurrentThreadId() != testThread && hold.exchange(false))
            gate.Hold();
    };
    ASSERT_TRUE(host.component.Tick(1));
    ASSERT_TRUE(gate.Reached()) << "the event thread is inside bufferSwitch";
    ASSERT_TRUE(host.component.Unplug(1));

    IASIO* asio = host.asio;
    EXPECT_EQ(GetParam().learn(asio), ASE_NotPresent);
    // From here on every answer is the one of an object without a device.
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    ASIOLong a = -1, b = -1, c = -1, d = -1;
    EXPECT_EQ(asio->getChannels(&a, &b), ASE_NotPresent);
    EXPECT_EQ(asio->getLatencies(&a, &b), ASE_NotPresent);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(asio->getBufferSize(&a, &b, &c, &d), ASE_NotPresent);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(asio->getSampleRate(&rate), ASE_NotPresent);
    EXPECT_EQ(asio->canSampleRate(streamRate), ASE_NotPresent);
    EXPECT_EQ(asio->setSampleRate(streamRate), ASE_NotPresent);
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    EXPECT_EQ(asio->getChannelInfo(&info), ASE_NotPresent);
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_NotPresent);
    EXPECT_EQ(ResetRequests(host), 0u) << "not from this thread, with the event thread busy";

    // The event thread goes on, closes the slot and asks the host once.
    gate.Open();
    ASSERT_TRUE(Eventually(
        [&] { return testsupport::ReadFlag(host.Object(), &ResetState::resetRequested) == 1; }));
    EXPECT_EQ(ResetRequests(host), 1u);
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    EXPECT_EQ(ResetRequests(host), 1u) << "one request, never repeated";
    EXPECT_TRUE(host.ReleaseLast());
}

INSTANTIATE_TEST_SUITE_P(
    Host, RemovalWindow,
    ::testing::Values(
        LearnCase{"GetBufferSize",
                  [](IASIO* asio) {
                      ASIOLong a = 0, b = 0, c = 0, d = 0;
                      return asio->getBufferSize(&a, &b, &c, &d);
                  }},
        LearnCase{"GetLatencies",
                  [](IASIO* asio) {
                      ASIOLong a = 0, b = 0;
                      return asio->getLatencies(&a, &b);
                  }},
        LearnCase{"CanSampleRate", [](IASIO* asio) { return asio->canSampleRate(96000.0); }},
        LearnCase{"SetSampleRate", [](IASIO* asio) { return asio->setSampleRate(96000.0); }}),
    [](const ::testing::TestParamInfo<LearnCase>& info) { return info.param.name; });

// A reset request for another cause that is on its way when the device goes (here: the
// device asked for it, and goes while the host is asked whether it takes one) is the loss's
// one: the host hears one request, not that one and then another for the loss.
TEST(LossDuringAReset, TheRequestOnItsWayIsTheOneForTheLoss) {
    StreamHost host(ManualDevice());
    ASSERT_TRUE(host.Create());
    ASSERT_EQ(host.CreateBuffers(2, 2, kSize), ASE_OK);
    ASSERT_EQ(host.asio->start(), ASE_OK);
    std::atomic<bool> first{true};
    host.onMessage = [&](ASIOLong selector) {
        if (selector != kAsioSelectorSupported || !first.exchange(false))
            return;
        // A call of the host's own learns of the removal before the event thread sees it.
        ASSERT_TRUE(host.component.Unplug(1));
        ASIOLong a = 0, b = 0, c = 0, d = 0;
        EXPECT_EQ(host.asio->getBufferSize(&a, &b, &c, &d), ASE_NotPresent);
    };
    ASSERT_TRUE(host.component.Message(1, protocol::kMessageResetRequest));
    ASSERT_TRUE(Eventually(
        [&] { return testsupport::ReadFlag(host.Object(), &ResetState::resetRequested) == 1; }));
    EXPECT_EQ(host.asio->stop(), ASE_OK);
    EXPECT_EQ(host.asio->disposeBuffers(), ASE_OK);
    // Once the object and its threads have ended, every request they would send has been.
    ASSERT_TRUE(host.ReleaseLast());
    EXPECT_EQ(ResetRequests(host), 1u);
}

// ---- createBuffers while the device goes -----------------------------------------------------

// Unplugs the instance right after the driver's `count`-th request of `code` has been answered.
class UnplugAfterPort final : public testsupport::ForwardingPort {
  public:
    UnplugAfterPort(sim::Component& component, DWORD code, int count)
        : ForwardingPort(component), component_(component), code_(code), left_(count) {}

    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* returned, OVERLAPPED* overlapped) override {
        const BOOL ok =
            Inner().Control(device, code, in, inBytes, out, outBytes, returned, overlapped);
        const DWORD error = GetLastError();
        if (code == code_ && armed.load() && --left_ == 0)
            component_.Unplug(1);
        SetLastError(error);
        return ok;
    }

    std::atomic<bool> armed{false};

  private:
    sim::Component& component_;
    const DWORD code_;
    int left_;
};

// The instance goes between the limits that createBuffers reads and its map: the call answers
// ASE_NotPresent and holds nothing, instead of blocks the kernel never streams.
TEST(CreateBuffersWhileTheDeviceGoes, AnswersNotPresentAndHoldsNothing) {
    StreamHost host(ManualDevice());
    // The second limits read of the call is the device set's own, right before the map.
    UnplugAfterPort port(host.component, protocol::IOCTL_GET_BUFFER_LIMITS, 2);
    sim::ScopedPort scoped(port);
    ASSERT_TRUE(host.Create());
    port.armed = true;
    EXPECT_EQ(host.CreateBuffers(2, 2, kSize), ASE_NotPresent);
    CDevAll& devices = DriverTestAccess::Devices(*host.Object());
    EXPECT_FALSE(EngineTestAccess::Slot(devices, 0).HoldsBlocks());
    EXPECT_EQ(DriverTestAccess::BufferSize(*host.Object()).load(), 0);
    sim::Component::State state;
    EXPECT_FALSE(host.component.GetState(1, &state) && state.mapPending);
    EXPECT_EQ(host.asio->start(), ASE_NotPresent);
    EXPECT_EQ(host.asio->disposeBuffers(), ASE_NotPresent) << "there is nothing to give back";
    EXPECT_TRUE(host.ReleaseLast());
}

// ---- The rate's one order ---------------------------------------------------------------------

// The event thread has read the device's rate and not yet stored it when a host's rate change
// comes: the older read must not be stored over the change.
TEST(RateOrder, ADeviceReadOlderThanTheHostsChangeIsNotStoredOverIt) {
    StreamHost host(ManualDevice());
    ASSERT_TRUE(host.Create());
    ASIOSampleRate before = 0;
    ASSERT_EQ(host.asio->getSampleRate(&before), ASE_OK);
    ASSERT_NE(before, 96000.0);
    CDevAll& devices = DriverTestAccess::Devices(*host.Object());
    Gate gate;
    EngineTestAccess::AfterRateRead(
        devices, [](void* context) { static_cast<Gate*>(context)->Hold(); }, &gate);
    const uint32_t handled = EngineTestAccess::MessagesHandled(devices);

    // The device asks for a reset: the event thread reads the rate the device runs at now.
    ASSERT_TRUE(host.component.Message(1, protocol::kMessageResetRequest));
    ASSERT_TRUE(gate.Reached());
    // The host changes the rate while that read waits to be stored.
    EXPECT_EQ(host.asio->setSampleRate(96000.0), ASE_OK);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return EngineTestAccess::MessagesHandled(devices) > handled; }));
    EngineTestAccess::AfterRateRead(devices, nullptr, nullptr);

    ASIOSampleRate after = 0;
    EXPECT_EQ(host.asio->getSampleRate(&after), ASE_OK);
    EXPECT_EQ(after, 96000.0) << "the older read of " << before << " Hz was stored over it";
    sim::Component::State state;
    ASSERT_TRUE(host.component.GetState(1, &state));
    EXPECT_EQ(state.asioState.sampleRate, 96000u);
    EXPECT_TRUE(host.ReleaseLast());
}

// ---- The last release ----------------------------------------------------------------------

// A release from another host thread while a bufferSwitch runs returns only once the callback
// has returned, as stop does: a host may free what its callbacks use right after it.
TEST(LastRelease, FromAnotherThreadWaitsForTheCallbackInProgress) {
    StreamHost host(ManualDevice());
    ASSERT_TRUE(host.Create());
    ASSERT_EQ(host.CreateBuffers(2, 2, kSize), ASE_OK);
    ASSERT_EQ(host.asio->start(), ASE_OK);
    Gate gate;
    std::atomic<int> order{0};
    std::atomic<int> callbackEnded{0};
    std::atomic<int> releaseReturned{0};
    const DWORD testThread = GetCurrentThreadId();
    host.inside = [&](ASIOLong) {
        if (GetCurrentThreadId() == testThread)
            return;
        gate.Hold();
        callbackEnded = ++order;
    };
    ASSERT_TRUE(host.component.Tick(1));
    ASSERT_TRUE(gate.Reached());

    IASIO* asio = host.asio;
    host.asio = nullptr;
    const HANDLE returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread releaser([&] {
        EXPECT_EQ(asio->Release(), 0u);
        releaseReturned = ++order;
        SetEvent(returned);
    });
    // A release that does not wait returns at once: this wait shows it. One that waits never
    // returns here, however slow the machine.
    EXPECT_EQ(WaitForSingleObject(returned, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    gate.Open();
    releaser.join();
    CloseHandle(returned);
    EXPECT_GT(releaseReturned.load(), callbackEnded.load())
        << "the release returned while the callback still ran";
    EXPECT_TRUE(Eventually([] { return DllCanUnloadNow() == S_OK; }));
}

// A host that releases once too often while the object ends on the event thread (after its last
// release inside a callback) must not end it a second time.
TEST(LastRelease, ASurplusReleaseWhileTheObjectEndsDestroysNothingTwice) {
    StreamHost host(ManualDevice());
    ASSERT_TRUE(host.Create());
    ASSERT_EQ(host.CreateBuffers(2, 2, kSize), ASE_OK);
    ASSERT_EQ(host.asio->start(), ASE_OK);
    IASIO* asio = host.asio;
    host.asio = nullptr;

    // The destructor stops the stream first; its stop request is held until the surplus
    // release has run, so that release lands while the object is being destroyed.
    class HeldStopPort final : public testsupport::ForwardingPort {
      public:
        explicit HeldStopPort(sim::Component& component) : ForwardingPort(component) {}
        BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                     DWORD* returned, OVERLAPPED* overlapped) override {
            if (code == protocol::IOCTL_STOP_STREAM && armed.exchange(false))
                gate.Hold();
            return Inner().Control(device, code, in, inBytes, out, outBytes, returned, overlapped);
        }
        std::atomic<bool> armed{false};
        Gate gate;
    };
    HeldStopPort port(host.component);
    sim::ScopedPort scoped(port);
    port.armed = true;

    const DWORD testThread = GetCurrentThreadId();
    std::atomic<bool> released{false};
    host.inside = [&](ASIOLong) {
        if (GetCurrentThreadId() != testThread && !released.exchange(true))
            asio->Release();  // the host's last reference, inside the callback
    };
    ASSERT_TRUE(host.component.Tick(1));
    ASSERT_TRUE(port.gate.Reached()) << "the object is ending on the event thread";
    EXPECT_EQ(asio->Release(), 0u) << "a release too many";
    EXPECT_EQ(asio->Release(), 0u);
    port.gate.Open();
    EXPECT_TRUE(Eventually([] { return DllCanUnloadNow() == S_OK; }));
}

}  // namespace
}  // namespace streaming
