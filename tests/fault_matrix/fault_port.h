// A kernel port in front of the simulated component that makes one chosen request fail and
// records which requests each labelled operation sends. The failure itself is the
// component's own: when the armed request is about to go out, the port tells the component
// to fail it (once, or from then on), so the component's failure statistics count it. Armed
// as unanswered, the component pends it instead: it stays pending until the test completes
// it, and with the component's cancels ignored no limit of the driver's ends it. Armed as
// short, the component answers it (once, or from then on) one byte short of its record.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "protocol/requests.h"
#include "sim/sim.h"
#include "tests/support/forwarding_port.h"

namespace faultmatrix {

enum class Fault { Fail, Unanswered, Short };

class FaultPort final : public testsupport::ForwardingPort {
  public:
    explicit FaultPort(sim::Component& component)
        : ForwardingPort(component), component_(component) {}

    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned, OVERLAPPED* overlapped) override {
        const protocol::RequestInfo* info = protocol::FindRequest(code);
        const std::string name = info != nullptr ? info->name : "unknown";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++sent_[name];
            sites_.insert({label_, name});
            if (armed_ && name == armedName_) {
                if (skip_ > 0) {
                    --skip_;
                } else {
                    armed_ = false;
                    if (fault_ == Fault::Unanswered)
                        component_.Pend(1, armedName_, 1);
                    else if (fault_ == Fault::Short)
                        component_.Short(1, armedName_, count_);
                    else
                        component_.Fail(1, armedName_, count_);
                }
            }
        }
        return ForwardingPort::Control(device, code, in, inBytes, out, outBytes, bytesReturned,
                                       overlapped);
    }

    // The request `name` after `skip` others of that name fails, and with `count` =
    // sim::Component::kAlways every one after it too.
    void Arm(const std::string& name, int skip, int count, Fault fault = Fault::Fail) {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        fault_ = fault;
        armedName_ = name;
        skip_ = skip;
        count_ = count;
    }

    bool Armed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return armed_;
    }

    // Requests from now on are recorded under `label`.
    void Label(const std::string& label) {
        std::lock_guard<std::mutex> lock(mutex_);
        label_ = label;
    }

    std::set<std::pair<std::string, std::string>> Sites() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sites_;
    }

    // Requests of that name that went out through this port, failed or not.
    int Sent(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sent_.find(name);
        return it == sent_.end() ? 0 : it->second;
    }

  private:
    sim::Component& component_;
    std::mutex mutex_;
    bool armed_ = false;
    Fault fault_ = Fault::Fail;
    std::string armedName_;
    int skip_ = 0;
    int count_ = 1;
    std::string label_;
    std::set<std::pair<std::string, std::string>> sites_;
    std::map<std::string, int> sent_;
};

}  // namespace faultmatrix
