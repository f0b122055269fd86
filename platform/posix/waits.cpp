// Waits on waitable objects: each blocked wait links one wait block into every object it
// waits on and sleeps on a futex word of its own, so a signal wakes only the waits that are
// on its object, and the first signal to decide a wait is the one it returns.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/posix/hooks.h"
#include "platform/posix/objects.h"
#include "platform/winapi.h"

namespace posix_platform {

// The decision of one wait: pending, the index of the object that was given to it, or its
// time-out. Only the first compare-exchange away from pending counts, so a signal and a
// time-out (or two signals) can never both claim the wait.
struct WaitState {
    static constexpr uint32_t kPending = 0xFFFFFFFFu;
    static constexpr uint32_t kTimedOut = 0xFFFFFFFEu;

    std::atomic<uint32_t> word{kPending};

    bool Decide(uint32_t outcome) {
        uint32_t expected = kPending;
        return word.compare_exchange_strong(expected, outcome, std::memory_order_acq_rel,
                                            std::memory_order_acquire);
    }
    uint32_t Load() const { return word.load(std::memory_order_acquire); }
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic itself");

// Filled in only when linked: a wait keeps room for the most objects on its stack and
// should not pay for clearing all of it.
struct WaitBlock {
    WaitBlock* prev;
    WaitBlock* next;
    WaitState* wait;
    uint32_t index;
    bool linked;  // guarded by the object's lock
};

namespace {

uint32_t* FutexWord(WaitState* wait) {
    return reinterpret_cast<uint32_t*>(&wait->word);
}

// Only the address reaches the kernel: the waiter may already have returned (it returns as
// soon as it sees its word decided), in which case the wake finds nobody or wakes a later
// wait spuriously, which re-reads its word and sleeps again.
void Wake(WaitState* wait) {
    syscall(SYS_futex, FutexWord(wait), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while the word is pending; false once the absolute (monotonic) deadline passed.
bool SleepOn(WaitState* wait, const timespec* deadline) {
    const long rc = syscall(SYS_futex, FutexWord(wait), FUTEX_WAIT_BITSET_PRIVATE,
                            WaitState::kPending, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(rc != 0 && errno == ETIMEDOUT);
}

}  // namespace

WaitableObject::~WaitableObject() {
    // Every wait holds a reference to its objects until it has withdrawn its blocks.
    assert(head_ == nullptr);
}

void WaitableObject::Link(WaitBlock* block) {
    block->prev = tail_;
    block->next = nullptr;
    if (tail_ != nullptr)
        tail_->next = block;
    else
        head_ = block;
    tail_ = block;
    block->linked = true;
}

void WaitableObject::Unlink(WaitBlock* block) {
    if (block->prev != nullptr)
        block->prev->next = block->next;
    else
        head_ = block->next;
    if (block->next != nullptr)
        block->next->prev = block->prev;
    else
        tail_ = block->prev;
    block->linked = false;
}

void WaitableObject::Signal() {
    std::unique_lock<std::mutex> lock(lock_);
    SignalLocked(lock);
}

void WaitableObject::Reset() {
    std::lock_guard<std::mutex> lock(lock_);
    signaled_ = false;
}

size_t WaitableObject::BlockedWaits() {
    std::lock_guard<std::mutex> lock(lock_);
    size_t count = 0;
    for (WaitBlock* block = head_; block != nullptr; block = block->next)
        ++count;
    return count;
}

size_t BlockedWaits(HANDLE handle) {
    std::shared_ptr<KernelObject> object = LookupHandle(handle);
    WaitableObject* waitable = object ? object->AsWaitable() : nullptr;
    return waitable != nullptr ? waitable->BlockedWaits() : 0;
}

void WaitableObject::SignalLocked(std::unique_lock<std::mutex>& lock) {
    // A block is unlinked before its wait is decided: once decided the waiter may return and
    // its blocks (on its stack) are gone, so nothing of it is read after the decision.
    if (manualReset_) {
        signaled_ = true;
        while (head_ != nullptr) {
            WaitBlock* block = head_;
            Unlink(block);
            WaitState* wait = block->wait;
            if (wait->Decide(block->index))
                Wake(wait);  // under the lock: these waiters never take it again
        }
        return;
    }
    if (signaled_)
        return;  // signals before a wait collapse into one
    while (head_ != nullptr) {
        WaitBlock* block = head_;
        Unlink(block);
        WaitState* wait = block->wait;
        if (wait->Decide(block->index)) {
            lock.unlock();
            Wake(wait);
            return;  // handed over: the event stays reset
        }
        // That wait was already decided by another object or its time-out: next one.
    }
    signaled_ = true;
}

DWORD WaitForAny(WaitableObject* const* objects, DWORD count, DWORD milliseconds) {
    timespec deadline{};
    const bool finite = milliseconds != INFINITE;
    if (finite) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    WaitState wait;
    WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
    // Objects are looked at in index order and a block stays on each one passed: a signal on
    // a lower index arriving meanwhile decides the wait for that index, so the lowest
    // signalled index wins as if all had been looked at in one instant.
    DWORD linked = 0;
    for (DWORD i = 0; i < count && wait.Load() == WaitState::kPending; ++i) {
        WaitableObject* object = objects[i];
        std::lock_guard<std::mutex> lock(object->lock_);
        if (object->signaled_) {
            if (wait.Decide(i) && !object->manualReset_)
                object->signaled_ = false;
            break;
        }
        blocks[i].wait = &wait;
        blocks[i].index = i;
        object->Link(&blocks[i]);
        linked = i + 1;
    }
    if (wait.Load() == WaitState::kPending) {
        if (milliseconds == 0) {
            wait.Decide(WaitState::kTimedOut);
        } else {
            while (wait.Load() == WaitState::kPending) {
                if (!SleepOn(&wait, finite ? &deadline : nullptr)) {
                    wait.Decide(WaitState::kTimedOut);  // loses to a signal that came first
                    break;
                }
            }
        }
    }
    const uint32_t outcome = wait.Load();
    // The object that decided the wait has unlinked its block already; the others may still
    // hold theirs.
    for (DWORD i = 0; i < linked; ++i) {
        if (i == outcome)
            continue;
        std::lock_guard<std::mutex> lock(objects[i]->lock_);
        if (blocks[i].linked)
            objects[i]->Unlink(&blocks[i]);
    }
    return outcome == WaitState::kTimedOut ? WAIT_TIMEOUT : WAIT_OBJECT_0 + outcome;
}

}  // namespace posix_platform
