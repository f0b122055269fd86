// A kernel port between the driver and the simulated component that watches one rule: no
// request may reach a handle that another thread is closing or has closed. Requests linger
// briefly inside the port so that an unserialised close would land on one.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "tests/support/forwarding_port.h"

namespace testsupport {

class ClosingWatchPort final : public ForwardingPort {
  public:
    explicit ClosingWatchPort(kport::KernelPort& inner) : ForwardingPort(inner) {}

    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned, OVERLAPPED* overlapped) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_.count(device) != 0 || closed_.count(device) != 0)
                ++violations_;
            ++inFlight_[device];
        }
        Sleep(1);
        const BOOL ok =
            Inner().Control(device, code, in, inBytes, out, outBytes, bytesReturned, overlapped);
        const DWORD error = GetLastError();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --inFlight_[device];
        }
        SetLastError(error);
        return ok;
    }

    BOOL Close(HANDLE device) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (inFlight_[device] > 0)
                ++violations_;
            closing_.insert(device);
        }
        Sleep(1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (inFlight_[device] > 0)
                ++violations_;
        }
        const BOOL ok = Inner().Close(device);
        std::lock_guard<std::mutex> lock(mutex_);
        closing_.erase(device);
        closed_.insert(device);
        return ok;
    }

    int Violations() {
        std::lock_guard<std::mutex> lock(mutex_);
        return violations_;
    }

  private:
    std::mutex mutex_;
    std::map<HANDLE, int> inFlight_;
    std::set<HANDLE> closing_;
    std::set<HANDLE> closed_;
    int violations_ = 0;
};

}  // namespace testsupport
