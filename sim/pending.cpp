// Requests the component holds pending: how they end (answered, cancelled, by the exit of the
// thread that made them, a close, the device letting go of the block or going away) and the
// commands that steer it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/winapi.h"
#include "sim/component_impl.h"

namespace sim {

using protocol::kRequests;

namespace {

std::string Named(int instance) {
    return "instance " + std::to_string(instance);
}

}  // namespace

uint32_t StatusOfError(DWORD error) {
    struct Translation {
        DWORD error;
        uint32_t status;
    };
    static constexpr Translation kTranslations[] = {
        {ERROR_SUCCESS, kStatusSuccess},        {ERROR_GEN_FAILURE, kStatusUnsuccessful},
        {ERROR_INVALID_FUNCTION, 0xC0000010u},  {ERROR_INVALID_PARAMETER, 0xC000000Du},
        {ERROR_NOT_ENOUGH_MEMORY, 0xC0000017u}, {ERROR_NOT_SUPPORTED, 0xC00000BBu},
    };
    for (const Translation& t : kTranslations) {
        if (t.error == error)
            return t.status;
    }
    return kStatusUnsuccessful;
}

void MarkPending(OVERLAPPED* overlapped) {
    if (overlapped->hEvent != nullptr)
        ResetEvent(overlapped->hEvent);
    __atomic_store_n(&overlapped->Internal, ULONG_PTR{STATUS_PENDING}, __ATOMIC_RELEASE);
}

void Finish(OVERLAPPED* overlapped, uint64_t event, uint32_t status, size_t bytes) {
    overlapped->InternalHigh = bytes;
    __atomic_store_n(&overlapped->Internal, ULONG_PTR{status}, __ATOMIC_RELEASE);
    if (event != 0)
        SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event)));
}

struct Component::Impl::Registry {
    std::mutex mutex;
    std::vector<Impl*> impls;
};

Component::Impl::Registry& Component::Impl::Live() {
    // Never destroyed: threads may still exit after the process's statics have ended.
    static Registry* registry = new Registry;
    return *registry;
}

void Component::Impl::Register(Impl* impl) {
    Registry& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.impls.push_back(impl);
}

void Component::Impl::Unregister(Impl* impl) {
    Registry& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    for (size_t i = 0; i < live.impls.size(); ++i) {
        if (live.impls[i] == impl) {
            live.impls.erase(live.impls.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

Component::Impl::ThreadWatch::ThreadWatch() : thread(std::this_thread::get_id()) {}

Component::Impl::ThreadWatch::~ThreadWatch() {
    ThreadEnded(thread);
}

// Runs as a watched thread exits. The registry's lock, then each component's own: no component
// takes the registry's lock while it holds its own.
void Component::Impl::ThreadEnded(std::thread::id thread) {
    Registry& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    for (Impl* impl : live.impls) {
        std::lock_guard<std::mutex> own(impl->mutex);
        impl->ThreadExited(thread);
    }
}

#if defined(_WIN32)
// On Windows the C++ runtime keeps the module of every thread-exit destructor loaded until that
// thread ends: a thread_local watch would pin this module to the first host thread that made a
// request (often the host's main thread, for good), and the host could never unload the device.
// A fiber-local slot's callback also runs as each thread ends, and holds nothing.
std::thread::id Component::Impl::WatchThisThread() {
    // Set as the slot is freed: the callbacks that freeing runs are for threads that have not
    // ended, and at process exit a thread the system has already stopped may hold a lock the
    // callback would wait for.
    static std::atomic<bool> slotFreed{false};
    struct Slot {
        static void WINAPI End(void* data) {
            std::unique_ptr<std::thread::id> thread(static_cast<std::thread::id*>(data));
            if (!slotFreed.load(std::memory_order_acquire))
                ThreadEnded(*thread);
        }
        Slot() : index(FlsAlloc(&End)) {}
        // Before the module goes, so that the callback never outlives its code.
        ~Slot() {
            slotFreed.store(true, std::memory_order_release);
            if (index != FLS_OUT_OF_INDEXES)
                FlsFree(index);
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        const DWORD index;
    };
    static Slot slot;
    const std::thread::id self = std::this_thread::get_id();
    // Without a slot the thread goes unwatched: its requests end at the close of their handle.
    if (slot.index == FLS_OUT_OF_INDEXES || FlsGetValue(slot.index) != nullptr)
        return self;
    auto watched = std::make_unique<std::thread::id>(self);
    if (FlsSetValue(slot.index, watched.get()) != FALSE)
        watched.release();  // the slot's callback owns it now
    return self;
}
#else
std::thread::id Component::Impl::WatchThisThread() {
    static thread_local ThreadWatch watch;
    return watch.thread;
}
#endif

void Component::Impl::ThreadExited(std::thread::id thread) {
    for (Instance& inst : instances) {
        if (!inst.cancelsIgnored) {
            Selection mine;
            mine.thread = thread;
            EndRequests(inst, mine, kStatusCancelled, true);
            continue;
        }
        // Left pending, they belong to no thread now: a later thread with the same id is not
        // their issuer. The system asked for their cancel all the same.
        if (inst.map.pending && inst.map.thread == thread) {
            inst.map.thread = std::thread::id();
            inst.map.cancelAsked = true;
        }
        for (PendingRequest& p : inst.pending) {
            if (p.thread == thread) {
                p.thread = std::thread::id();
                p.cancelAsked = true;
            }
        }
    }
}

int Component::Impl::EndRequests(Instance& inst, const Selection& which, uint32_t status,
                                 bool byCancel) {
    auto picks = [&which](uintptr_t handle, const OVERLAPPED* overlapped, std::thread::id by) {
        return (which.handle == 0 || handle == which.handle) &&
               (which.overlapped == nullptr || overlapped == which.overlapped) &&
               (which.thread == std::thread::id() || by == which.thread);
    };
    const bool ends = !byCancel || !inst.cancelsIgnored;
    int found = 0;
    if (inst.map.pending && picks(inst.map.handle, inst.map.overlapped, inst.map.thread)) {
        ++found;
        if (ends)
            CompleteMap(inst, status);
        else
            inst.map.cancelAsked = true;
    }
    for (size_t i = 0; i < inst.pending.size();) {
        PendingRequest& p = inst.pending[i];
        if (!picks(p.handle, p.overlapped, p.thread)) {
            ++i;
            continue;
        }
        ++found;
        if (ends) {
            EndPending(inst, i, status);
        } else {
            p.cancelAsked = true;
            ++i;
        }
    }
    return found;
}

void Component::Impl::EndPending(Instance& inst, size_t i, uint32_t status) {
    const PendingRequest p = inst.pending[i];
    inst.pending.erase(inst.pending.begin() + static_cast<std::ptrdiff_t>(i));
    Finish(p.overlapped, p.event, status, 0);
}

void Component::Impl::AnswerPending(Instance& inst, size_t i) {
    const PendingRequest p = inst.pending[i];
    inst.pending.erase(inst.pending.begin() + static_cast<std::ptrdiff_t>(i));
    // A handle closed meanwhile has nobody left to answer: its requests end as cancelled.
    if (handles.find(p.handle) == handles.end()) {
        Finish(p.overlapped, p.event, kStatusCancelled, 0);
        return;
    }
    const uint32_t size = kRequests[p.request].size;
    alignas(8) uint8_t record[sizeof(protocol::DeviceIdentityRecord)];
    std::memcpy(record, p.input.data(), size);
    const DWORD result = Run(inst, p.request, p.handle, record);
    if (result != ERROR_SUCCESS) {
        Finish(p.overlapped, p.event, StatusOfError(result), 0);
        return;
    }
    // Into the caller's buffer only now: one freed meanwhile is written after its end.
    const uint32_t bytes = AnswerBytes(inst, p.request);
    if (bytes > 0)
        std::memcpy(p.out, record, bytes);
    Finish(p.overlapped, p.event, kStatusSuccess, bytes);
}

DWORD Component::Impl::Pend(Instance& inst, const Issue& issue) {
    const size_t index = static_cast<size_t>(issue.request);
    int& count = inst.pendCount[index];
    if (count > 0)
        --count;
    PendingRequest p;
    if (inst.pendMs[index] > 0) {
        p.dueNs = DeviceNs(inst) + uint64_t{inst.pendMs[index]} * 1000000ull;
        if (clock == ClockMode::Realtime) {
            // The clock's thread answers it: it wakes for the new time, or starts for it.
            EnsureClockThread();
            wake.notify_all();
        }
    }
    p.request = issue.request;
    p.handle = issue.handle;
    p.thread = WatchThisThread();
    p.overlapped = issue.overlapped;
    p.event = reinterpret_cast<uintptr_t>(issue.overlapped->hEvent);
    p.out = issue.out;
    const uint32_t size = kRequests[issue.request].size;
    if (size > 0)
        std::memcpy(p.input.data(), issue.in, size);
    inst.pending.push_back(p);
    MarkPending(issue.overlapped);
    return ERROR_IO_PENDING;
}

BOOL Component::Cancel(HANDLE device, OVERLAPPED* overlapped) {
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->handles.find(reinterpret_cast<uintptr_t>(device));
        if (it == impl_->handles.end()) {
            error = ERROR_INVALID_HANDLE;
        } else {
            Instance& inst = impl_->instances[static_cast<size_t>(it->second.number - 1)];
            Impl::Selection which;
            which.handle = it->first;
            which.overlapped = overlapped;
            if (impl_->EndRequests(inst, which, kStatusCancelled, true) > 0) {
                ++inst.cancels;
            } else {
                error = ERROR_NOT_FOUND;
            }
        }
    }
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

Instance* Component::Impl::FaultTarget(const char* word, int instance,
                                       const std::string& requestName, int count,
                                       const protocol::RequestInfo** info) {
    Instance* inst = Find(instance);
    if (inst == nullptr) {
        Refuse(Named(instance) + " is not configured");
        return nullptr;
    }
    *info = protocol::FindRequestByName(requestName.c_str());
    if (*info == nullptr) {
        Refuse(std::string(word) + ": unknown request " + requestName);
        return nullptr;
    }
    if (count < kAlways) {
        Refuse(std::string(word) + ": the count must not be negative");
        return nullptr;
    }
    return inst;
}

bool Component::Pend(int instance, const std::string& requestName, int count, uint32_t forMs) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const protocol::RequestInfo* info = nullptr;
    Instance* inst = impl_->FaultTarget("pend", instance, requestName, count, &info);
    if (inst == nullptr)
        return false;
    if (info->code == protocol::IOCTL_MAP_BUFFER) {
        return impl_->Refuse("pend: IOCTL_MAP_BUFFER always pends, until the block is let go");
    }
    if (forMs > kMaxFaultMs)
        return impl_->Refuse("pend: at most " + std::to_string(kMaxFaultMs) + " ms");
    const size_t index = static_cast<size_t>(RequestIndex(info->code));
    inst->pendCount[index] = count;
    inst->pendMs[index] = count == 0 ? 0 : forMs;
    impl_->lastReason.clear();
    return true;
}

bool Component::Complete(int instance) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr)
        return impl_->Refuse(Named(instance) + " is not configured");
    while (!inst->pending.empty())
        impl_->AnswerPending(*inst, 0);
    impl_->CompleteMap(*inst, kStatusSuccess);
    impl_->lastReason.clear();
    return true;
}

bool Component::IgnoreCancels(int instance, bool on, uint32_t forMs) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr)
        return impl_->Refuse(Named(instance) + " is not configured");
    if (forMs > kMaxFaultMs || (!on && forMs > 0)) {
        return impl_->Refuse("cancels: only an ignore is timed, for at most " +
                             std::to_string(kMaxFaultMs) + " ms");
    }
    inst->cancelsIgnored = on;
    inst->cancelsIgnoredUntilNs = forMs > 0 ? impl_->DeviceNs(*inst) + forMs * 1000000ull : 0;
    if (forMs > 0 && impl_->clock == ClockMode::Realtime) {
        impl_->EnsureClockThread();
        impl_->wake.notify_all();
    }
    impl_->lastReason.clear();
    return true;
}

bool Component::Short(int instance, const std::string& requestName, int count) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const protocol::RequestInfo* info = nullptr;
    Instance* inst = impl_->FaultTarget("short", instance, requestName, count, &info);
    if (inst == nullptr)
        return false;
    if (info->code == protocol::IOCTL_MAP_BUFFER || info->size == 0)
        return impl_->Refuse("short: " + requestName + " answers no record to shorten");
    inst->shortCount[static_cast<size_t>(RequestIndex(info->code))] = count;
    impl_->lastReason.clear();
    return true;
}

uint64_t Component::Impl::DeviceNs(const Instance& inst) const {
    if (clock == ClockMode::Manual)
        return inst.manualNs;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void Component::Impl::RunTimedFaults(Instance& inst, uint64_t now) {
    if (inst.cancelsIgnored && inst.cancelsIgnoredUntilNs != 0 &&
        now >= inst.cancelsIgnoredUntilNs) {
        inst.cancelsIgnored = false;
        inst.cancelsIgnoredUntilNs = 0;
        // The cancel routine comes at last: what was asked for meanwhile takes effect.
        if (inst.map.pending && inst.map.cancelAsked)
            CompleteMap(inst, kStatusCancelled);
        for (size_t i = 0; i < inst.pending.size();) {
            if (inst.pending[i].cancelAsked)
                EndPending(inst, i, kStatusCancelled);
            else
                ++i;
        }
    }
    for (size_t i = 0; i < inst.pending.size();) {
        const uint64_t due = inst.pending[i].dueNs;
        if (due != 0 && now >= due)
            AnswerPending(inst, i);
        else
            ++i;
    }
}

void Component::Impl::AdvanceManualTime() {
    for (Instance& inst : instances) {
        if (!inst.configured || inst.streamRate == 0)
            continue;
        const uint64_t samples = PeriodSamples(inst);
        inst.manualNs += (samples * 1000000000ull + inst.streamRate / 2) / inst.streamRate;
        RunTimedFaults(inst, inst.manualNs);
    }
}

bool Component::Impl::TimedFaultsPending() const {
    for (const Instance& inst : instances) {
        const bool held = inst.map.pending || !inst.pending.empty();
        if (inst.cancelsIgnored && inst.cancelsIgnoredUntilNs != 0 && held)
            return true;
        for (const PendingRequest& p : inst.pending) {
            if (p.dueNs != 0)
                return true;
        }
    }
    return false;
}

std::chrono::steady_clock::time_point Component::Impl::NextTimedFault() const {
    uint64_t next = UINT64_MAX;
    for (const Instance& inst : instances) {
        if (inst.cancelsIgnored && inst.cancelsIgnoredUntilNs != 0)
            next = std::min(next, inst.cancelsIgnoredUntilNs);
        for (const PendingRequest& p : inst.pending) {
            if (p.dueNs != 0)
                next = std::min(next, p.dueNs);
        }
    }
    if (next == UINT64_MAX)
        return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(next)));
}

bool Component::Unmap(int instance) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr)
        return impl_->Refuse(Named(instance) + " is not configured");
    if (!inst->map.pending)
        return impl_->Refuse("unmap: no block is mapped on " + Named(instance));
    impl_->CompleteMap(*inst, kStatusUnsuccessful);
    impl_->lastReason.clear();
    return true;
}

}  // namespace sim
