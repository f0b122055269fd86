// A re-entrant lock that knows whether the calling thread holds it. The driver needs that to
// tell a host call made from inside one of its own callbacks (which holds the stream lock)
// from the same call made on a thread that holds nothing.
#pragma once

#include <atomic>
#include <cassert>

#include "platform/winapi.h"

class ReentrantLock {
  public:
    ReentrantLock() { InitializeCriticalSection(&section_); }
    ~ReentrantLock() { DeleteCriticalSection(&section_); }
    ReentrantLock(const ReentrantLock&) = delete;
    ReentrantLock& operator=(const ReentrantLock&) = delete;

    void Enter() {
        EnterCriticalSection(&section_);
        Entered();
    }

    // Takes the lock only if no other thread holds it.
    bool TryEnter() {
        if (TryEnterCriticalSection(&section_) == FALSE)
            return false;
        Entered();
        return true;
    }

    void Leave() {
        if (--depth_ == 0)
            owner_.store(0, std::memory_order_relaxed);
        LeaveCriticalSection(&section_);
    }

    // Only the owner ever stores its own id, so a relaxed load is exact for the caller.
    bool HeldByThisThread() const {
        return owner_.load(std::memory_order_relaxed) == GetCurrentThreadId();
    }

    // Where a function expects its caller to hold the lock, rather than taking it again: a
    // debug build stops at a caller that does not.
    void AssertHeld() const { assert(HeldByThisThread()); }

  private:
    void Entered() {
        if (depth_++ == 0)
            owner_.store(GetCurrentThreadId(), std::memory_order_relaxed);
    }

    CRITICAL_SECTION section_;
    int depth_ = 0;  // only the owner touches it
    std::atomic<DWORD> owner_{0};
};

// Holds a ReentrantLock for one scope.
class ScopedLock {
  public:
    explicit ScopedLock(ReentrantLock& lock) : lock_(lock) { lock_.Enter(); }
    ~ScopedLock() { lock_.Leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    ReentrantLock& lock_;
};
