// Several clients on one device: two driver objects (two hosts, or one host that opens the
// driver twice) attached to the same simulated instance, and rate changes the streaming host
// did not make. Every host is told through its own reset request; the clock is stepped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "driver/asio/asio.h"
#include "driver/asio/asio_ours.h"
#include "platform/winapi.h"
#include "protocol/naming.h"
#include "protocol/requests.h"
#include "sim/sim.h"
#include "tests/driver/asio/test_host.h"
#include "tests/support/driver_factory.h"
#include "tests/support/eventually.h"
#include "tests/support/patience.h"
#include "tests/support/sim_device.h"
#include "tests/support/stream_host.h"

namespace streaming {
namespace {

constexpr ASIOLong kSize = 256;

using testsupport::Eventually;
using testsupport::kPatienceMs;
using testsupport::ManualDevice;

// One host of one driver object. Callbacks carry no context, so each host of a test is its own
// instantiation with callbacks of its own.
template <int N>
class PeerHost {
  public:
    PeerHost()
        : gate_(CreateEventA(nullptr, TRUE, TRUE, nullptr)),
          entered_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
        callbacks.bufferSwitch = &BufferSwitch;
        callbacks.sampleRateDidChange = &SampleRateDidChange;
        callbacks.asioMessage = &AsioMessage;
        callbacks.bufferSwitchTimeInfo = nullptr;
        current_ = this;
    }
    ~PeerHost() {
        SetEvent(gate_);
        if (asio != nullptr) {
            asio->Release();
            asio = nullptr;
        }
        current_ = nullptr;
        CloseHandle(gate_);
        CloseHandle(entered_);
    }
    PeerHost(const PeerHost&) = delete;
    PeerHost& operator=(const PeerHost&) = delete;

    bool Create() {
        asio = testsupport::CreateAsio();
        if (asio == nullptr || asio->init(nullptr) != ASIOTrue)
            return false;
        ASIOLong inputs = 0;
        ASIOLong outputs = 0;
        return asio->getChannels(&inputs, &outputs) == ASE_OK;
    }

    // One input and one output, started: the priming call has run when this returns.
    bool Stream() {
        infos_[0] = ASIOBufferInfo{ASIOTrue, 0, {nullptr, nullptr}};
        infos_[1] = ASIOBufferInfo{ASIOFalse, 0, {nullptr, nullptr}};
        return asio->createBuffers(infos_, 2, kSize, &callbacks) == ASE_OK &&
               asio->start() == ASE_OK && calls_.load() == 1;
    }

    double Rate() {
        ASIOSampleRate rate = 0;
        return asio->getSampleRate(&rate) == ASE_OK ? rate : -1.0;
    }

    // From now on bufferSwitch waits inside until Open().
    void Close() { ResetEvent(gate_); }
    void Open() { SetEvent(gate_); }
    bool WaitUntilInside() { return WaitForSingleObject(entered_, kPatienceMs) == WAIT_OBJECT_0; }

    bool WaitForCalls(int count) {
        return Eventually([&] { return calls_.load() >= count; });
    }
    int Calls() const { return calls_.load(); }

    std::vector<ASIOLong> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // True once the host has been asked for `selector`.
    bool WaitForMessage(ASIOLong selector) {
        return Eventually([&] {
            for (ASIOLong m : Messages()) {
                if (m == selector)
                    return true;
            }
            return false;
        });
    }

    // Waits until the wake-up under way has ended (it holds the period lock throughout).
    void Settle() { testsupport::SettleWakeUp(asio); }

    IASIO* asio = nullptr;
    ASIOCallbacks callbacks{};
    std::atomic<ASIOLong> supportAnswer{1};

  private:
    static void BufferSwitch(ASIOLong, ASIOBool) {
        PeerHost* host = current_.load();
        if (host == nullptr)
            return;
        SetEvent(host->entered_);
        WaitForSingleObject(host->gate_, INFINITE);
        ++host->calls_;
    }
    static void SampleRateDidChange(ASIOSampleRate) {}
    static ASIOLong AsioMessage(ASIOLong selector, ASIOLong value, void*, double*) {
        PeerHost* host = current_.load();
        if (host == nullptr)
            return 0;
        {
            std::lock_guard<std::mutex> lock(host->mutex_);
            host->messages_.push_back(selector);
        }
        if (selector == kAsioSelectorSupported)
            return value == kAsioResetRequest ? host->supportAnswer.load() : 0;
        return 1;
    }

    static inline std::atomic<PeerHost*> current_{nullptr};
    HANDLE gate_;
    HANDLE entered_;
    ASIOBufferInfo infos_[2]{};
    std::atomic<int> calls_{0};
    std::mutex mutex_;
    std::vector<ASIOLong> messages_;
};

class SharedDeviceTest : public ::testing::Test {
  protected:
    uint64_t Requests(const char* name) const { return device.Requests(1, name); }
    sim::Component::State State() const { return device.State(1); }

    testsupport::SimDevice device{ManualDevice(48000)};
    sim::Component& component = device.component;
};

TEST_F(SharedDeviceTest, TheDevicesResetRequestReachesTheStreamingHostWhenAnIdleObjectReadsFirst) {
    PeerHost<0> streaming;
    PeerHost<1> idle;
    ASSERT_TRUE(streaming.Create());
    ASSERT_TRUE(idle.Create());
    EXPECT_EQ(State().attachedClients, 2);
    ASSERT_TRUE(streaming.Stream());

    // The streaming object's event thread is held inside bufferSwitch, so the idle object is
    // the first, and for a while the only, one to read the device's message.
    streaming.Close();
    ASSERT_TRUE(component.Tick(1));
    ASSERT_TRUE(streaming.WaitUntilInside());
    ASSERT_TRUE(component.Message(1, protocol::kMessageResetRequest));
    ASSERT_TRUE(Eventually([&] { return Requests("IOCTL_GET_ASIO_MESSAGE") >= 1; }));
    streaming.Open();

    ASSERT_TRUE(Eventually([&] { return Requests("IOCTL_GET_ASIO_MESSAGE") >= 2; }));
    ASSERT_TRUE(streaming.WaitForMessage(kAsioResetRequest));
    EXPECT_EQ(streaming.Messages(),
              (std::vector<ASIOLong>{kAsioSelectorSupported, kAsioResetRequest}));
    // The idle object has no buffers: nothing to reset, and its host hears nothing.
    EXPECT_TRUE(idle.Messages().empty());
    // The streaming host is expected to reset: it may stop, but not start again.
    EXPECT_EQ(streaming.asio->stop(), ASE_OK);
    EXPECT_EQ(streaming.asio->start(), ASE_InvalidMode);
}

TEST_F(SharedDeviceTest, AnIdleObjectTakesTheRateAnotherSetsAndStreamsAtItWithoutAReset) {
    PeerHost<0> idle;
    PeerHost<1> other;
    ASSERT_TRUE(idle.Create());
    ASSERT_TRUE(other.Create());
    testsupport::TraceCapture trace;
    EXPECT_EQ(other.asio->setSampleRate(96000), ASE_OK);
    // The idle object alone is asked for a reset, and the request, with no buffers, goes
    // nowhere: that is the end of its handling.
    ASSERT_TRUE(Eventually([&] {
        return EngineTestAccess::MessagesHandled(
                   DriverTestAccess::Devices(*testsupport::ObjectOf(idle.asio))) >= 1;
    }));
    EXPECT_EQ(trace.Count("AsioOurs::AsioReset() failed......\n"), 1u);
    EXPECT_EQ(trace.Count("CDevAll::FollowDeviceRate() : cur 48000, new 96000\n"), 1u);
    EXPECT_EQ(idle.Rate(), 96000.0);

    // Nothing the idle host negotiated was made for the old rate: no reset, and it streams.
    ASSERT_TRUE(idle.Stream());
    ASSERT_TRUE(component.Tick(1));
    EXPECT_TRUE(idle.WaitForCalls(2));
    idle.Settle();
    EXPECT_TRUE(idle.Messages().empty());
    EXPECT_EQ(idle.Rate(), 96000.0);
    EXPECT_EQ(State().streamRate, 96000u);
}

struct RateMove {
    const char* what;
    enum By { SecondObject, Panel, DeviceItself } by;
    uint32_t rate;
    ASIOLong support;  // the streaming host's answer to the support query
};

std::ostream& operator<<(std::ostream& out, const RateMove& c) {
    return out << c.what << (c.support != 0 ? "" : ", host without reset support");
}

class RateMovedUnderAStream : public SharedDeviceTest,
                              public ::testing::WithParamInterface<RateMove> {};

TEST_P(RateMovedUnderAStream, TheStreamingHostIsToldAndTheNewRateIsReported) {
    const RateMove& c = GetParam();
    PeerHost<0> streaming;
    PeerHost<1> second;
    streaming.supportAnswer = c.support;
    ASSERT_TRUE(streaming.Create());
    ASSERT_TRUE(streaming.Stream());
    ASSERT_TRUE(component.Tick(2));
    ASSERT_TRUE(streaming.WaitForCalls(2));
    streaming.Settle();
    EXPECT_EQ(streaming.Rate(), 48000.0);

    switch (c.by) {
        case RateMove::SecondObject:
            ASSERT_TRUE(second.Create());
            // The change is made, so it is reported as made; the first host hears of it.
            EXPECT_EQ(second.asio->setSampleRate(c.rate), ASE_OK);
            EXPECT_EQ(second.Rate(), static_cast<double>(c.rate));
            break;
        case RateMove::Panel: {
            char name[protocol::kInstanceNameChars];
            protocol::FormatInstanceName(name, 1);
            HANDLE panel = kport::OpenInstanceA(name);
            protocol::RateRecord set{0, c.rate};
            EXPECT_TRUE(kport::Request(panel, protocol::IOCTL_SET_DEVICE_RATE, &set, sizeof set));
            kport::CloseInstance(panel);
            break;
        }
        case RateMove::DeviceItself:
            ASSERT_TRUE(component.Command("set 1 rate " + std::to_string(c.rate)))
                << component.LastReason();
            break;
    }

    ASSERT_TRUE(streaming.WaitForMessage(kAsioSelectorSupported));
    const std::vector<ASIOLong> told =
        c.support != 0 ? std::vector<ASIOLong>{kAsioSelectorSupported, kAsioResetRequest}
                       : std::vector<ASIOLong>{kAsioSelectorSupported};
    if (c.support != 0) {
        ASSERT_TRUE(streaming.WaitForMessage(kAsioResetRequest));
    }
    EXPECT_EQ(streaming.Messages(), told);
    EXPECT_EQ(streaming.Rate(), static_cast<double>(c.rate));
    EXPECT_EQ(State().asioState.sampleRate, c.rate);

    // Until the host resets, the stream goes on at the device's new rate.
    const int before = streaming.Calls();
    ASSERT_TRUE(component.Tick(1));
    EXPECT_TRUE(streaming.WaitForCalls(before + 1));
    streaming.Settle();
    // Buffers made for the old rate: a host that did not hear the request cannot start them
    // again either.
    EXPECT_EQ(streaming.asio->stop(), ASE_OK);
    EXPECT_EQ(streaming.asio->start(), ASE_InvalidMode);
    EXPECT_EQ(streaming.Rate(), static_cast<double>(c.rate));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateMovedUnderAStream,
    ::testing::Values(
        RateMove{"a second driver object sets 96000", RateMove::SecondObject, 96000, 1},
        RateMove{"a second driver object sets 96000", RateMove::SecondObject, 96000, 0},
        RateMove{"the panel sets 96000", RateMove::Panel, 96000, 1},
        RateMove{"the device runs at 44100 on its own", RateMove::DeviceItself, 44100, 1},
        RateMove{"the device runs at 44100 on its own", RateMove::DeviceItself, 44100, 0}));

}  // namespace
}  // namespace streaming
