// A minimal ASIO host for streaming tests: it creates the driver through the module's class
// factory on a simulated device with a manual clock, asks for buffers, writes a known signal
// into its outputs in every bufferSwitch and keeps what arrives on its inputs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/asio/asio.h"
#include "driver/asio/asio_ours.h"
#include "platform/winapi.h"
#include "sim/sim.h"
#include "tests/support/driver_factory.h"
#include "tests/support/driver_test_access.h"
#include "tests/support/patience.h"
#include "tests/support/sim_device.h"

namespace testsupport {

// The sample the host writes at position `n` of output channel `channel`: never zero, so that
// silence and a wrong offset both show, and different on every channel.
inline int32_t Signal(uint64_t n, int channel) {
    const uint32_t x =
        static_cast<uint32_t>(n) * 2654435761u + static_cast<uint32_t>(channel) * 40503u;
    return static_cast<int32_t>(x | 1u);
}

// What a host with `width`-byte samples writes for Signal(n, channel): its low bytes, read
// back sign-extended. Still never zero, since Signal's lowest bit is set.
inline int32_t SignalOfWidth(int32_t value, int width) {
    if (width >= 4)
        return value;
    const int shift = 32 - 8 * width;
    return static_cast<int32_t>(static_cast<uint32_t>(value) << shift) >> shift;
}

// Waits until the wake-up under way has ended: the event thread holds the driver's period
// lock from the first look at the counters to the last copy. A real device leaves a whole
// period for that; the manual clock would otherwise step while outputs are still copied.
inline void SettleWakeUp(IASIO* asio) {
    DriverTestAccess::StateLock(*ObjectOf(asio)).Enter();
    DriverTestAccess::StateLock(*ObjectOf(asio)).Leave();
}

struct Call {
    ASIOLong index;
    ASIOBool directProcess;
    DWORD thread;
};

// The device is the host's own: it is installed as the kernel port while the host lives.
class StreamHost : public SimDevice {
  public:
    static constexpr size_t kMaxCalls = 1 << 14;

    explicit StreamHost(const sim::Config& config)
        : SimDevice(config), called_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
        callbacks.bufferSwitch = &BufferSwitch;
        callbacks.sampleRateDidChange = &SampleRateDidChange;
        callbacks.asioMessage = &AsioMessage;
        callbacks.bufferSwitchTimeInfo = nullptr;
        calls_.reserve(kMaxCalls);
        messages_.reserve(64);
        current_ = this;
    }

    ~StreamHost() {
        if (asio != nullptr)
            Release();
        current_ = nullptr;
        CloseHandle(called_);
    }
    StreamHost(const StreamHost&) = delete;
    StreamHost& operator=(const StreamHost&) = delete;

    // Created as a host creates it, and initialised.
    bool Create() {
        asio = CreateAsio();
        return asio != nullptr && asio->init(nullptr) == ASIOTrue;
    }

    ULONG Release() {
        const ULONG left = asio->Release();
        asio = nullptr;
        return left;
    }

    // The host's last release, and the object's end on whichever thread ends it.
    ::testing::AssertionResult ReleaseLast() {
        IASIO* const object = asio;
        asio = nullptr;
        return ReleasedAndEnded(object);
    }

    AsioOurs* Object() const { return ObjectOf(asio); }

    // Buffers for the first `inputs` inputs and `outputs` outputs; the recorded input streams
    // and the output signal start over.
    ASIOError CreateBuffers(int inputs, int outputs, ASIOLong size) {
        infos_.clear();
        for (int i = 0; i < inputs; ++i)
            infos_.push_back(ASIOBufferInfo{ASIOTrue, i, {nullptr, nullptr}});
        for (int o = 0; o < outputs; ++o)
            infos_.push_back(ASIOBufferInfo{ASIOFalse, o, {nullptr, nullptr}});
        inputs_ = inputs;
        outputs_ = outputs;
        size_ = size;
        const ASIOError result = asio->createBuffers(
            infos_.data(), static_cast<ASIOLong>(infos_.size()), size, &callbacks);
        recorded_.assign(static_cast<size_t>(inputs), {});
        // Samples are as wide as the type the driver names, the way a host sizes them.
        width_ = 4;
        ASIOChannelInfo channel{};
        channel.channel = 0;
        channel.isInput = inputs > 0 ? ASIOTrue : ASIOFalse;
        if (result == ASE_OK && asio->getChannelInfo(&channel) == ASE_OK)
            width_ = channel.type == ASIOSTInt16LSB ? 2 : channel.type == ASIOSTInt24LSB ? 3 : 4;
        return result;
    }

    // Keeps `periods` host periods of every input (the priming one included) from the next
    // start on; the output signal restarts at sample 0.
    void Record(size_t periods) {
        outputCursor_ = 0;
        for (auto& r : recorded_) {
            r.clear();
            r.reserve(periods * static_cast<size_t>(size_));
        }
    }

    const std::vector<int32_t>& Recorded(int input) const { return recorded_[input]; }
    const ASIOBufferInfo& Info(size_t i) const { return infos_[i]; }

    // Steps the device by `periods` periods (one wake-up) and waits for `callbacks` host calls.
    bool TickAndWait(int periods, int callbacksExpected) {
        const int target = CallCount() + callbacksExpected;
        if (!component.Tick(periods))
            return false;
        if (!WaitForCalls(target))
            return false;
        Settle();
        return true;
    }

    // Waits until the wake-up under way has ended (see SettleWakeUp).
    void Settle() { SettleWakeUp(asio); }

    bool WaitForCalls(int count) {
        while (CallCount() < count) {
            if (WaitForSingleObject(called_, kPatienceMs) == WAIT_TIMEOUT)
                return false;
        }
        return true;
    }

    int CallCount() const { return callCount_.load(); }
    Call CallAt(int i) const { return calls_[static_cast<size_t>(i)]; }

    // Requests of instance 1, the host's device.
    using SimDevice::Requests;
    uint64_t Requests(const char* name) const { return Requests(1, name); }

    uint64_t LatePeriods() const {
        sim::Component::Stats stats;
        component.GetStats(1, &stats);
        return stats.latePeriods;
    }

    uint64_t Position() const {
        ASIOSamples pos{};
        ASIOTimeStamp stamp{};
        if (asio->getSamplePosition(&pos, &stamp) != ASE_OK)
            return ~uint64_t{0};
        return (uint64_t{pos.hi} << 32) | pos.lo;
    }

    // Safe beside the driver's threads, which may be delivering a message meanwhile.
    std::vector<ASIOLong> Messages() const {
        std::lock_guard<std::mutex> guard(messagesLock_);
        return messages_;
    }
    // How many times `selector` reached the host (kAsioResetRequest, say).
    size_t MessageCount(ASIOLong selector) const {
        std::lock_guard<std::mutex> guard(messagesLock_);
        return static_cast<size_t>(std::count(messages_.begin(), messages_.end(), selector));
    }

    IASIO* asio = nullptr;
    ASIOCallbacks callbacks{};
    // Runs at the end of bufferSwitch, on the thread that called it.
    std::function<void(ASIOLong index)> inside;
    // Set: the host's outputs stay untouched.
    bool silentHost = false;
    // Runs inside asioMessage, on the thread that called it, after the message is recorded.
    std::function<void(ASIOLong selector)> onMessage;
    // Set: the host declares support for kAsioResyncRequest.
    bool supportsResync = false;

  private:
    void OnBufferSwitch(ASIOLong index, ASIOBool direct) {
        const int n = callCount_.load();
        if (static_cast<size_t>(n) < kMaxCalls)
            calls_.push_back(Call{index, direct, GetCurrentThreadId()});
        const int half = index == 0 ? 0 : 1;
        for (size_t i = 0; i < infos_.size(); ++i) {
            const ASIOBufferInfo& info = infos_[i];
            auto* data = static_cast<int32_t*>(info.buffers[half]);
            if (data == nullptr)
                continue;
            if (width_ != 4) {
                NarrowSamples(info, static_cast<uint8_t*>(info.buffers[half]));
                continue;
            }
            if (info.isInput != 0) {
                std::vector<int32_t>& r = recorded_[static_cast<size_t>(info.channelNum)];
                if (r.size() + static_cast<size_t>(size_) <= r.capacity())
                    r.insert(r.end(), data, data + size_);
            } else if (!silentHost) {
                for (ASIOLong s = 0; s < size_; ++s)
                    data[s] = Signal(outputCursor_ + static_cast<uint64_t>(s), info.channelNum);
            }
        }
        outputCursor_ += static_cast<uint64_t>(size_);
        if (inside)
            inside(index);
        callCount_.store(n + 1);
        SetEvent(called_);
    }

    // The same for samples of 2 or 3 bytes, little-endian, packed without gaps.
    void NarrowSamples(const ASIOBufferInfo& info, uint8_t* bytes) {
        const size_t w = static_cast<size_t>(width_);
        if (info.isInput != 0) {
            std::vector<int32_t>& r = recorded_[static_cast<size_t>(info.channelNum)];
            if (r.size() + static_cast<size_t>(size_) > r.capacity())
                return;
            for (ASIOLong s = 0; s < size_; ++s) {
                uint32_t v = 0;
                for (size_t b = 0; b < w; ++b)
                    v |= uint32_t{bytes[size_t(s) * w + b]} << (8 * b);
                r.push_back(SignalOfWidth(static_cast<int32_t>(v), width_));
            }
        } else if (!silentHost) {
            for (ASIOLong s = 0; s < size_; ++s) {
                const auto v = static_cast<uint32_t>(
                    Signal(outputCursor_ + static_cast<uint64_t>(s), info.channelNum));
                for (size_t b = 0; b < w; ++b)
                    bytes[size_t(s) * w + b] = static_cast<uint8_t>(v >> (8 * b));
            }
        }
    }

    static void BufferSwitch(ASIOLong index, ASIOBool direct) {
        StreamHost* host = current_.load();
        if (host != nullptr)
            host->OnBufferSwitch(index, direct);
    }
    static void SampleRateDidChange(ASIOSampleRate) {}
    static ASIOLong AsioMessage(ASIOLong selector, ASIOLong value, void*, double*) {
        StreamHost* host = current_.load();
        if (host == nullptr)
            return 0;
        {
            std::lock_guard<std::mutex> guard(host->messagesLock_);
            if (host->messages_.size() < host->messages_.capacity())
                host->messages_.push_back(selector);
        }
        if (host->onMessage)
            host->onMessage(selector);
        if (selector == kAsioSelectorSupported)
            return value == kAsioResetRequest ||
                           (value == kAsioResyncRequest && host->supportsResync)
                       ? 1
                       : 0;
        return 1;
    }

    static inline std::atomic<StreamHost*> current_{nullptr};
    HANDLE called_;
    std::vector<ASIOBufferInfo> infos_;
    int inputs_ = 0;
    int outputs_ = 0;
    ASIOLong size_ = 0;
    int width_ = 4;  // bytes per sample, from the type the driver names
    uint64_t outputCursor_ = 0;
    std::vector<std::vector<int32_t>> recorded_;
    std::vector<Call> calls_;
    std::atomic<int> callCount_{0};
    mutable std::mutex messagesLock_;
    std::vector<ASIOLong> messages_;
};

}  // namespace testsupport
