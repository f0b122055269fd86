#include "platform/kernel_port.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace kport {
namespace {

std::atomic<KernelPort*> installed{nullptr};
std::atomic<DWORD> limitCap{0};

}  // namespace

KernelPort& Port() {
    KernelPort* port = installed.load(std::memory_order_acquire);
    return port != nullptr ? *port : DefaultPort();
}

KernelPort* InstallPort(KernelPort* port) {
    return installed.exchange(port, std::memory_order_acq_rel);
}

namespace {

// What a request the kernel kept past its limit may still write into, until it completes.
struct Kept {
    const OVERLAPPED* overlapped;
    HANDLE event;
    void (*free)(void*);
    void* owner;
};

// Never destroyed: a kept request may outlive every static object of the module, and its
// storage must stay reachable (and not reported as leaked) for as long as it may be written.
struct KeptList {
    std::mutex lock;
    std::vector<Kept> entries;
    bool everKept = false;
};
KeptList& KeptRequestsList() {
    static KeptList* const list = new KeptList;
    return *list;
}

// The kernel completes a request by writing its status and then signalling its event; only
// after both is it done with the storage.
bool Completed(const Kept& kept) {
    return HasOverlappedIoCompleted(kept.overlapped) &&
           WaitForSingleObject(kept.event, 0) == WAIT_OBJECT_0;
}

// Frees the kept requests that have completed since; the caller holds the list's lock.
void ReleaseCompletedLocked(KeptList& list) {
    for (size_t i = list.entries.size(); i-- > 0;) {
        const Kept kept = list.entries[i];
        if (!Completed(kept))
            continue;
        list.entries.erase(list.entries.begin() + static_cast<std::ptrdiff_t>(i));
        kept.free(kept.owner);
    }
}

// Waits up to `waitMs` for the request to complete; true when it has.
bool AwaitCompletion(HANDLE event, const OVERLAPPED& overlapped, DWORD waitMs) {
    const DWORD begun = GetTickCount();
    for (;;) {
        if (HasOverlappedIoCompleted(&overlapped) && WaitForSingleObject(event, 0) == WAIT_OBJECT_0)
            return true;
        const DWORD spent = GetTickCount() - begun;
        if (spent >= waitMs)
            return false;
        // The event comes after the status; a wait that wakes early looks again.
        if (WaitForSingleObject(event, waitMs - spent) == WAIT_FAILED)
            Sleep(1);
    }
}

}  // namespace

DWORD Limited(DWORD ms) {
    const DWORD cap = limitCap.load(std::memory_order_relaxed);
    return cap != 0 && cap < ms ? cap : ms;
}

void CapLimitsForTests(DWORD ms) {
    limitCap.store(ms, std::memory_order_relaxed);
}

bool Keep(const OVERLAPPED* overlapped, HANDLE event, void (*free)(void* owner), void* owner) {
    KeptList& list = KeptRequestsList();
    std::lock_guard<std::mutex> guard(list.lock);
    ReleaseCompletedLocked(list);
    list.entries.push_back(Kept{overlapped, event, free, owner});
    const bool first = !list.everKept;
    list.everKept = true;
    return first;
}

size_t KeptRequests() {
    KeptList& list = KeptRequestsList();
    std::lock_guard<std::mutex> guard(list.lock);
    ReleaseCompletedLocked(list);
    return list.entries.size();
}

RequestStorage::RequestStorage(HANDLE event) : event_(event) {}

RequestStorage::~RequestStorage() {
    CloseHandle(event_);
}

RequestStorage* RequestStorage::Create() {
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
        return nullptr;
    auto* storage = new (std::nothrow) RequestStorage(event);
    if (storage == nullptr) {
        CloseHandle(event);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return storage;
}

bool RequestStorage::Release(RequestStorage* storage) {
    if (storage == nullptr)
        return false;
    if (!storage->Busy()) {
        delete storage;
        return false;
    }
    Keep(
        &storage->overlapped_, storage->event_,
        [](void* owner) { delete static_cast<RequestStorage*>(owner); }, storage);
    return true;
}

bool RequestStorage::Busy() const {
    return sent_ && !(HasOverlappedIoCompleted(&overlapped_) &&
                      WaitForSingleObject(event_, 0) == WAIT_OBJECT_0);
}

BOOL RequestStorage::Send(HANDLE device, DWORD code, void* buffer, DWORD bytes, Limits limits) {
    const bool busy = Busy();
    if (busy || bytes > kMaxRecordBytes || (bytes > 0 && buffer == nullptr)) {
        SetLastError(busy ? ERROR_BUSY : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    KernelPort& port = Port();
    overlapped_ = OVERLAPPED{};
    // The system resets the event as the request begins, so that a signal left over from an
    // earlier request cannot pass for this one's completion.
    overlapped_.hEvent = event_;
    if (bytes > 0)
        std::memcpy(record_, buffer, bytes);
    void* const record = bytes > 0 ? record_ : nullptr;
    DWORD returned = 0;
    sent_ = true;
    BOOL ok = port.Control(device, code, record, bytes, record, bytes, &returned, &overlapped_);
    if (!ok) {
        if (GetLastError() != ERROR_IO_PENDING) {
            // Refused at once: nothing of the storage is the kernel's.
            const DWORD error = GetLastError();
            sent_ = false;
            SetLastError(error);
            return FALSE;
        }
        if (!AwaitCompletion(event_, overlapped_, Limited(limits.answerMs))) {
            port.Cancel(device, &overlapped_);
            // Still the kernel's unless the cancel has ended it: Busy() asks again later.
            sent_ = !AwaitCompletion(event_, overlapped_, Limited(limits.cancelMs));
            SetLastError(ERROR_TIMEOUT);
            return FALSE;
        }
        ok = GetOverlappedResult(device, &overlapped_, &returned, FALSE);
    }
    // Completed, at once or after the wait: its status and event are written, and nothing of
    // the storage is the kernel's any more. The next request need not ask the kernel.
    sent_ = false;
    if (!ok)
        return FALSE;
    if (returned < bytes) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (bytes > 0)
        std::memcpy(buffer, record_, bytes);
    return TRUE;
}

BOOL Request(HANDLE device, DWORD code, void* buffer, DWORD bytes, Limits limits) {
    RequestStorage* const storage = RequestStorage::Create();
    if (storage == nullptr)
        return FALSE;
    const BOOL ok = storage->Send(device, code, buffer, bytes, limits);
    const DWORD error = GetLastError();
    RequestStorage::Release(storage);
    SetLastError(error);
    return ok;
}

}  // namespace kport
