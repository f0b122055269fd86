// Stands in for the driver object on the event thread: records which handler ran, in order,
// and can hold the thread inside a handler until the test lets it go.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "driver/engine/device_event_sink.h"
#include "platform/winapi.h"
#include "tests/support/patience.h"

namespace testsupport {

class RecordingSink final : public DeviceEventSink {
  public:
    RecordingSink()
        : entered_(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
          gate_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          handled_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~RecordingSink() {
        Release();
        CloseHandle(entered_);
        CloseHandle(gate_);
        CloseHandle(handled_);
    }

    SinkResult OnDeviceMessage() override {
        Record('M');
        return SinkResult::Continue;
    }
    SinkResult OnPeriod() override {
        if (onPeriod)
            onPeriod();
        Record('P');
        return SinkResult::Continue;
    }
    SinkResult OnMainLost() override {
        Record('L');
        return SinkResult::Continue;
    }
    // The tests own the sink; the thread never ends it.
    void DestroyOnEventThread() override {}

    // "M" for each message handler run, "P" for each period handler run, "L" for each loss of
    // the main instance.
    std::string Log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

    // The next handler waits inside until Release(); true once the thread is inside it.
    void HoldNext() {
        ResetEvent(gate_);
        hold_ = true;
    }
    bool WaitUntilHeld() { return WaitForSingleObject(entered_, kPatienceMs) == WAIT_OBJECT_0; }
    void Release() { SetEvent(gate_); }

    // True once `count` handlers have finished.
    bool WaitForHandled(size_t count) {
        while (Log().size() < count) {
            if (WaitForSingleObject(handled_, kPatienceMs) == WAIT_TIMEOUT)
                return false;
        }
        return true;
    }

    std::function<void()> onPeriod;  // runs on the event thread before 'P' is recorded
    std::atomic<bool> finishedAfterHold{false};

  private:
    void Record(char what) {
        const bool held = hold_.exchange(false);
        if (held) {
            SetEvent(entered_);
            WaitForSingleObject(gate_, INFINITE);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_ += what;
        }
        if (held)
            finishedAfterHold = true;
        SetEvent(handled_);
    }

    HANDLE entered_;
    HANDLE gate_;
    HANDLE handled_;
    std::atomic<bool> hold_{false};
    std::mutex mutex_;
    std::string log_;
};

}  // namespace testsupport
