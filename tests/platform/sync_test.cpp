// Semantics of the synchronisation primitives that the driver's event thread relies on.
// The same tests run on our POSIX subset and on the real Windows API.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/winapi.h"

namespace {

struct Events {
    explicit Events(int n, BOOL manual = FALSE) : count(n) {
        for (int i = 0; i < n; ++i)
            handles[i] = CreateEventA(nullptr, manual, FALSE, nullptr);
    }
    ~Events() {
        for (int i = 0; i < count; ++i)
            CloseHandle(handles[i]);
    }
    int count;
    HANDLE handles[12] = {};
};

TEST(Events, AutoResetIsConsumedByOneWait) {
    Events e(1);
    ASSERT_NE(e.handles[0], nullptr);
    EXPECT_EQ(WaitForSingleObject(e.handles[0], 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e.handles[0]));
    ASSERT_TRUE(SetEvent(e.handles[0]));  // two signals before a wait collapse into one
    EXPECT_EQ(WaitForSingleObject(e.handles[0], 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.handles[0], 0), WAIT_TIMEOUT);
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
    Events e(1, TRUE);
    SetEvent(e.handles[0]);
    EXPECT_EQ(WaitForSingleObject(e.handles[0], 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.handles[0], 0), WAIT_OBJECT_0);
    ResetEvent(e.handles[0]);
    EXPECT_EQ(WaitForSingleObject(e.handles[0], 0), WAIT_TIMEOUT);
}

TEST(Events, InitiallySignalled) {
    HANDLE h = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    CloseHandle(h);
}

TEST(Waits, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
    Events e(12);
    SetEvent(e.handles[11]);
    SetEvent(e.handles[10]);
    SetEvent(e.handles[3]);
    EXPECT_EQ(WaitForMultipleObjects(12, e.handles, FALSE, INFINITE), WAIT_OBJECT_0 + 3);
    EXPECT_EQ(WaitForMultipleObjects(12, e.handles, FALSE, INFINITE), WAIT_OBJECT_0 + 10);
    SetEvent(e.handles[0]);  // quit beats a pending period
    EXPECT_EQ(WaitForMultipleObjects(12, e.handles, FALSE, INFINITE), WAIT_OBJECT_0 + 0);
    EXPECT_EQ(WaitForMultipleObjects(12, e.handles, FALSE, INFINITE), WAIT_OBJECT_0 + 11);
    EXPECT_EQ(WaitForMultipleObjects(12, e.handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Waits, FiniteTimeOutExpires) {
    Events e(2);
    const DWORD before = timeGetTime();
    EXPECT_EQ(WaitForMultipleObjects(2, e.handles, FALSE, 30), WAIT_TIMEOUT);
    EXPECT_GE(timeGetTime() - before, 25u);  // generous: the clock's resolution differs
}

struct WakeContext {
    HANDLE go;
    HANDLE done;
    std::atomic<int> woken{0};
};

DWORD WINAPI WaitThenSignal(LPVOID raw) {
    auto* ctx = static_cast<WakeContext*>(raw);
    if (WaitForSingleObject(ctx->go, INFINITE) == WAIT_OBJECT_0)
        ++ctx->woken;
    SetEvent(ctx->done);
    return 7;
}

TEST(Threads, InfiniteWaitWakesOnSignalAndThreadHandleSignalsAtExit) {
    WakeContext ctx;
    ctx.go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ctx.done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitThenSignal, &ctx, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    SetEvent(ctx.go);
    EXPECT_EQ(WaitForSingleObject(ctx.done, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(ctx.woken.load(), 1);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    CloseHandle(thread);
    CloseHandle(ctx.go);
    CloseHandle(ctx.done);
}

struct Contended {
    CRITICAL_SECTION lock;
    long counter = 0;
    LONG atomicCounter = 0;
};

DWORD WINAPI Hammer(LPVOID raw) {
    auto* c = static_cast<Contended*>(raw);
    for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&c->lock);
        EnterCriticalSection(&c->lock);  // re-entry on the same thread
        ++c->counter;
        LeaveCriticalSection(&c->lock);
        LeaveCriticalSection(&c->lock);
        InterlockedIncrement(&c->atomicCounter);
    }
    return 0;
}

TEST(CriticalSections, ReentrantAndExclusive) {
    Contended c;
    InitializeCriticalSection(&c.lock);
    HANDLE threads[2];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, Hammer, &c, 0, nullptr);
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    EXPECT_EQ(c.counter, 40000);
    EXPECT_EQ(c.atomicCounter, 40000);
    EXPECT_EQ(InterlockedDecrement(&c.atomicCounter), 39999);
    DeleteCriticalSection(&c.lock);
}

TEST(Handles, ClosedHandleCannotBeUsed) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
}

}  // namespace
