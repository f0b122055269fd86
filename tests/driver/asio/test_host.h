// The host side of the driver object's callbacks, for tests: a host that records every
// asioMessage it receives, host buffers made through createBuffers, and
// a capture of the driver's trace lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/asio/asio_ours.h"
#include "driver/engine/trace.h"
#include "platform/winapi.h"
#include "tests/support/driver_test_access.h"
#include "tests/support/eventually.h"

namespace testsupport {

// One host at a time: its callbacks are plain functions and find it through `current_`.
class TestHost {
  public:
    struct Message {
        ASIOLong selector;
        ASIOLong value;
        bool noMessage;  // message and opt were both null
        DWORD thread;
    };

    TestHost() : received_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
        callbacks.bufferSwitch = &BufferSwitch;
        callbacks.sampleRateDidChange = &SampleRateDidChange;
        callbacks.asioMessage = &AsioMessage;
        callbacks.bufferSwitchTimeInfo = nullptr;
        current_ = this;
    }
    ~TestHost() {
        current_ = nullptr;
        CloseHandle(received_);
    }
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    std::vector<Message> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    // The selectors received, in order.
    std::vector<ASIOLong> Selectors() {
        std::vector<ASIOLong> selectors;
        for (const Message& m : Messages())
            selectors.push_back(m.selector);
        return selectors;
    }

    // True once `count` messages have arrived.
    bool WaitForMessages(size_t count) {
        while (Messages().size() < count) {
            if (WaitForSingleObject(received_, kPatienceMs) == WAIT_TIMEOUT)
                return false;
        }
        return true;
    }

    ASIOCallbacks callbacks{};
    std::atomic<ASIOLong> supportAnswer{1};  // to kAsioSelectorSupported
    // Runs inside asioMessage after the message is recorded, on the driver's thread.
    std::function<void(ASIOLong selector)> inside;
    std::atomic<int> rateChanges{0};

  private:
    static void BufferSwitch(ASIOLong, ASIOBool) {}
    static void SampleRateDidChange(ASIOSampleRate) {
        if (current_ != nullptr)
            ++current_.load()->rateChanges;
    }
    static ASIOLong AsioMessage(ASIOLong selector, ASIOLong value, void* message, double* opt) {
        TestHost* host = current_;
        if (host == nullptr)
            return 0;
        {
            std::lock_guard<std::mutex> lock(host->mutex_);
            host->messages_.push_back(
                {selector, value, message == nullptr && opt == nullptr, GetCurrentThreadId()});
        }
        SetEvent(host->received_);
        if (host->inside)
            host->inside(selector);
        return selector == kAsioSelectorSupported ? host->supportAnswer.load() : 1;
    }

    static inline std::atomic<TestHost*> current_{nullptr};
    HANDLE received_;
    std::mutex mutex_;
    std::vector<Message> messages_;
};

// Host buffers made the way a host makes them (one input, through createBuffers), given back
// through disposeBuffers when it goes.
class HostBuffers {
  public:
    HostBuffers(IASIO* asio, ASIOCallbacks* callbacks, ASIOLong size = 256) : asio_(asio) {
        info_.isInput = ASIOTrue;
        info_.channelNum = 0;
        result = asio_->createBuffers(&info_, 1, size, callbacks);
        EXPECT_EQ(result, ASE_OK) << "createBuffers";
    }
    ~HostBuffers() {
        if (result == ASE_OK) {
            EXPECT_EQ(asio_->disposeBuffers(), ASE_OK);
        }
    }
    HostBuffers(const HostBuffers&) = delete;
    HostBuffers& operator=(const HostBuffers&) = delete;

    ASIOError result;

  private:
    IASIO* asio_;
    ASIOBufferInfo info_{};
};

// Every traced line while it exists. One capture at a time.
class TraceCapture {
  public:
    TraceCapture() {
        {
            std::lock_guard<std::mutex> lock(Mutex());
            Lines().clear();
        }
        previous_ = SetTraceSink(&Sink);
    }
    ~TraceCapture() { SetTraceSink(previous_); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    size_t Count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(Mutex());
        size_t n = 0;
        for (const std::string& l : Lines())
            n += l == line ? 1 : 0;
        return n;
    }
    // Lines that begin with `prefix`.
    size_t CountStarting(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(Mutex());
        size_t n = 0;
        for (const std::string& l : Lines())
            n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }
    std::vector<std::string> Starting(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<std::string> found;
        for (const std::string& l : Lines()) {
            if (l.compare(0, prefix.size(), prefix) == 0)
                found.push_back(l);
        }
        return found;
    }

  private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Sink(const char* line) {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().emplace_back(line);
    }

    TraceSink previous_ = nullptr;
};

// Reads and writes of the reset state, under its lock as the driver does them.
template <typename T>
T ReadFlag(AsioOurs* object, T ResetState::*field) {
    DriverTestAccess::Reset(*object).resetLock.Enter();
    const T value = DriverTestAccess::Reset(*object).*field;
    DriverTestAccess::Reset(*object).resetLock.Leave();
    return value;
}

template <typename T, typename V>
void WriteFlag(AsioOurs* object, T ResetState::*field, V value) {
    DriverTestAccess::Reset(*object).resetLock.Enter();
    DriverTestAccess::Reset(*object).*field = static_cast<T>(value);
    DriverTestAccess::Reset(*object).resetLock.Leave();
}

// The reasons that belong to the host's buffers, as 1 or 0; 0 without buffers.
using Session = DriverTestAccess::Session;
inline int32_t ReadSessionFlag(AsioOurs* object, bool Session::*flag) {
    return DriverTestAccess::SessionFlag(*object, flag) ? 1 : 0;
}

inline void WriteSessionFlag(AsioOurs* object, bool Session::*flag, int32_t value) {
    DriverTestAccess::SetSessionFlag(*object, flag, value != 0);
}

}  // namespace testsupport
