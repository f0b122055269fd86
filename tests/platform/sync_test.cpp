// Semantics of the synchronisation primitives that the driver's event thread relies on.
// The same tests run on our POSIX subset and on the real Windows API.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/winapi.h"

namespace {

// Reached only by a lost wake-up: every wait below is answered within microseconds.
constexpr DWORD kLostWakeUp = 120000;

// Checks events, waits, threads and critical sections through the Win32 names, first one behaviour
// at a time, then with tables of cases, some of them under stress. Events owns a row of event
// handles and closes them at the end of its scope. Most other structs are contexts passed to
// thread functions through CreateThread's raw pointer. Those contexts live on the test's stack, so
// the threads must have ended before the scope does, which the waits on the thread handles see to.
// These waits also make it possible to read plain result fields afterwards.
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
    // The constructor takes n up to 12, the length of this array; slots from count on stay null.
    HANDLE handles[12] = {};
};

TEST(Events, AutoResetIsConsumedByOneWait) {
    Events e(1);
    ASSERT_NE(e.handles[0], nullptr);
    // A time-out of 0 turns the wait into a poll: it answers at once, but a successful poll still
    // consumes an auto-reset signal.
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
    // The second poll is the real check: an auto-reset event would already have been emptied by
    // the first.
    EXPECT_EQ(WaitForSingleObject(e.handles[0], 0), WAIT_OBJECT_0);
    ResetEvent(e.handles[0]);
    EXPECT_EQ(WaitForSingleObject(e.handles[0], 0), WAIT_TIMEOUT);
}

TEST(Events, InitiallySignalled) {
    // The third argument is the initial state and the second selects manual reset, so this event
    // starts out set and one wait empties it.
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
    // Set are 3, 10 and 11, so the answers must come as 3 and then 10. INFINITE does not block
    // here, because at least one event is set before each of these waits.
    EXPECT_EQ(WaitForMultipleObjects(12, e.handles, FALSE, INFINITE), WAIT_OBJECT_0 + 3);
    EXPECT_EQ(WaitForMultipleObjects(12, e.handles, FALSE, INFINITE), WAIT_OBJECT_0 + 10);
    SetEvent(e.handles[0]);  // quit beats a pending period
    EXPECT_EQ(WaitForMultipleObjects(12, e.handles, FALSE, INFINITE), WAIT_OBJECT_0 + 0);
    // Event 11 has been pending since the start; the three waits that returned lower indices must
    // have left it set.
    EXPECT_EQ(WaitForMultipleObjects(12, e.handles, FALSE, INFINITE), WAIT_OBJECT_0 + 11);
    EXPECT_EQ(WaitForMultipleObjects(12, e.handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Waits, FiniteTimeOutExpires) {
    Events e(2);
    const DWORD before = timeGetTime();
    EXPECT_EQ(WaitForMultipleObjects(2, e.handles, FALSE, 30), WAIT_TIMEOUT);
    // The unsigned difference stays correct even if the millisecond counter wraps around between
    // the two readings.
    EXPECT_GE(timeGetTime() - before, 25u);  // generous: the clock's resolution differs
}

// The test fills in both handles before it starts the thread; woken counts the waits on go that
// succeeded.
struct WakeContext {
    HANDLE go;
    HANDLE done;
    std::atomic<int> woken{0};
};

DWORD WINAPI WaitThenSignal(LPVOID raw) {
    auto* ctx = static_cast<WakeContext*>(raw);
    if (WaitForSingleObject(ctx->go, INFINITE) == WAIT_OBJECT_0)
        ++ctx->woken;
    // Set whatever the wait returned, so the test's INFINITE wait on done ends even after a failed
    // wait; woken then tells the difference.
    SetEvent(ctx->done);
    // The return value becomes the exit code that the test reads back.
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
    // go has not been set yet, so the thread cannot have finished and its handle must not be
    // signalled.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    SetEvent(ctx.go);
    EXPECT_EQ(WaitForSingleObject(ctx.done, INFINITE), WAIT_OBJECT_0);
    // done is set before the thread returns, so it does not prove that the thread has ended. Only
    // this wait makes the exit code final.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(ctx.woken.load(), 1);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    // Puts the priority back, because later tests may run on this same thread.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    CloseHandle(thread);
    CloseHandle(ctx.go);
    CloseHandle(ctx.done);
}

// counter is a plain long that relies on lock, while atomicCounter is changed outside the lock and
// relies on the interlocked calls.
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
        // Each enter needs its own leave: after the first one this thread still owns the section,
        // and the second lets the other thread in.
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
    // Two threads times 20000 rounds. An update lost between the threads would leave either
    // counter below 40000.
    EXPECT_EQ(c.counter, 40000);
    EXPECT_EQ(c.atomicCounter, 40000);
    // The interlocked call returns the value after the change, not before it.
    EXPECT_EQ(InterlockedDecrement(&c.atomicCounter), 39999);
    DeleteCriticalSection(&c.lock);
}

TEST(Handles, ClosedHandleCannotBeUsed) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(h));
    // The variable still holds the old handle value. The test creates nothing after closing it, so
    // the value has not been handed to a new object of its own.
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
}

// Another thread's set or reset of an event whose handle is being closed either acts on the
// event or finds no such handle; a handle of another kind is no event.
struct Churn {
    std::atomic<HANDLE> current{nullptr};
    std::atomic<bool> done{false};
    std::atomic<int> wrongAnswers{0};
};

DWORD WINAPI SetAndResetWhatIsCurrent(LPVOID parameter) {
    auto* churn = static_cast<Churn*>(parameter);
    while (!churn->done.load()) {
        HANDLE h = churn->current.load();
        if (h == nullptr)
            continue;
        SetLastError(0);
        if (!SetEvent(h) && GetLastError() != ERROR_INVALID_HANDLE)
            churn->wrongAnswers.fetch_add(1);
        SetLastError(0);
        if (!ResetEvent(h) && GetLastError() != ERROR_INVALID_HANDLE)
            churn->wrongAnswers.fetch_add(1);
    }
    return 0;
}

DWORD WINAPI ReturnAtOnce(LPVOID) {
    return 0;
}

TEST(Handles, EventCallsRacingTheCloseActOrFindNoHandle) {
    HANDLE thread = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(thread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ResetEvent(thread));
    EXPECT_EQ(WaitForSingleObject(thread, kLostWakeUp), WAIT_OBJECT_0);
    CloseHandle(thread);

    Churn churn;
    HANDLE caller = CreateThread(nullptr, 0, SetAndResetWhatIsCurrent, &churn, 0, nullptr);
    ASSERT_NE(caller, nullptr);
    for (int i = 0; i < 3000; ++i) {
        HANDLE h = CreateEventA(nullptr, i % 2 == 0, FALSE, nullptr);
        ASSERT_NE(h, nullptr);
        churn.current.store(h);
        ASSERT_TRUE(CloseHandle(h));  // the caller may be inside its set or reset now
    }
    churn.done.store(true);
    EXPECT_EQ(WaitForSingleObject(caller, kLostWakeUp), WAIT_OBJECT_0);
    CloseHandle(caller);
    EXPECT_EQ(churn.wrongAnswers.load(), 0);
}

// ---- Waits as a table of cases: precedence, consumption, resets, time-outs, threads ----

// One step on a row of events: set, reset, or a wait with time-out 0 on the first `arg`
// handles that must answer `expect`.
struct Step {
    char op;  // 'S' set, 'R' reset, 'W' wait
    int arg;
    // For a wait, the index that must be returned, or kNone; set and reset steps leave it at 0 and
    // it is not read.
    DWORD expect = 0;
};
// WAIT_TIMEOUT is 258, so it cannot be confused with an index, which stays below
// MAXIMUM_WAIT_OBJECTS, 64.
constexpr DWORD kNone = WAIT_TIMEOUT;
Step Set(int i) {
    return {'S', i};
}
Step Reset(int i) {
    return {'R', i};
}
Step Wait(int prefix, DWORD expect) {
    return {'W', prefix, expect};
}

// Bit i of the mask: event i is manual-reset (events past the mask's width are auto-reset).
bool IsManual(unsigned mask, int i) {
    // The width is tested first because shifting a 32-bit value by 32 or more is undefined, and
    // one case uses 64 events. With mask 0b101010, event 3 gives 0b101 and is manual; event 2
    // gives 0b1010 and is auto-reset.
    return i < 32 && ((mask >> i) & 1u) != 0;
}

// The steps of a case run in order on the same events, so each step starts from the state the
// earlier ones left.
struct StepCase {
    const char* name;
    int count;
    unsigned manualMask;
    std::vector<Step> steps;
};

// In the second case events 3 and 1 are set and 1 is manual-reset: waits keep answering 1 until
// Reset(1), then 3 is returned and consumed, and the last wait finds nothing.
TEST(WaitTable, PrecedenceConsumptionAndResets) {
    const StepCase cases[] = {
        {"lowest signalled index wins, only it is consumed",
         12,
         0,
         {Set(11), Set(10), Set(3), Wait(12, 3), Wait(12, 10), Set(0), Wait(12, 0), Wait(12, 11),
          Wait(12, kNone)}},
        {"a manual-reset event shadows the higher ones until reset",
         4,
         1u << 1,
         {Set(3), Set(1), Wait(4, 1), Wait(4, 1), Wait(4, 1), Reset(1), Wait(4, 3),
          Wait(4, kNone)}},
        {"a manual-reset event at a higher index stays set while a lower auto one is taken",
         3,
         1u << 2,
         {Set(2), Set(0), Wait(3, 0), Wait(3, 2), Wait(3, 2), Wait(1, kNone), Reset(2),
          Wait(3, kNone)}},
        {"signals before a wait collapse into one",
         3,
         0,
         {Set(2), Set(2), Wait(3, 2), Wait(3, kNone)}},
        {"a reset clears a pending auto-reset signal", 2, 0, {Set(0), Reset(0), Wait(2, kNone)}},
        {"an object outside the waited prefix is neither seen nor consumed",
         3,
         0,
         {Set(2), Wait(2, kNone), Wait(1, kNone), Wait(3, 2), Wait(3, kNone)}},
        {"reset of an unsignalled event and set after it",
         2,
         1u << 0,
         {Reset(0), Wait(2, kNone), Set(0), Reset(0), Set(1), Wait(2, 1), Wait(2, kNone)}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HANDLE> h(c.count);
        for (int i = 0; i < c.count; ++i)
            h[i] = CreateEventA(nullptr, IsManual(c.manualMask, i) ? TRUE : FALSE, FALSE, nullptr);
        for (size_t n = 0; n < c.steps.size(); ++n) {
            const Step& s = c.steps[n];
            // Names the step in a failure message. As state carries over, the first step reported
            // is the one to look at.
            SCOPED_TRACE("step " + std::to_string(n));
            if (s.op == 'S') {
                EXPECT_TRUE(SetEvent(h[s.arg]));
            } else if (s.op == 'R') {
                EXPECT_TRUE(ResetEvent(h[s.arg]));
            } else {
                const DWORD expect = s.expect == kNone ? WAIT_TIMEOUT : WAIT_OBJECT_0 + s.expect;
                // Only the first s.arg handles are passed, so a case can check that events beyond
                // them are left alone.
                EXPECT_EQ(WaitForMultipleObjects(s.arg, h.data(), FALSE, 0), expect);
            }
        }
        for (HANDLE e : h)
            CloseHandle(e);
    }
}

// A thread blocked on several events while several are set at once: it returns one of them,
// and only that one is consumed.
struct BlockedAny {
    std::vector<HANDLE> events;
    // Starts as WAIT_FAILED, so a thread that stored no result fails the range check in the test.
    DWORD result = WAIT_FAILED;
};

DWORD WINAPI WaitOnAll(LPVOID raw) {
    auto* b = static_cast<BlockedAny*>(raw);
    // The time-out is finite, so a lost wake-up ends as WAIT_TIMEOUT in result instead of hanging
    // the test.
    b->result = WaitForMultipleObjects(static_cast<DWORD>(b->events.size()), b->events.data(),
                                       FALSE, kLostWakeUp);
    return 0;
}

TEST(WaitTable, BlockedWaitAnyConsumesExactlyTheObjectItReturns) {
    struct Case {
        const char* name;
        int count;
        unsigned manualMask;
        std::vector<int> set;  // in this order, right after the waiter started
    };
    const Case cases[] = {
        {"two auto-reset, high first", 8, 0, {7, 2}},
        {"all of them, low first", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"all of them, high first", 8, 0, {7, 6, 5, 4, 3, 2, 1, 0}},
        {"manual and auto mixed", 6, 0b101010u, {5, 3, 1, 0}},
        {"the largest wait", MAXIMUM_WAIT_OBJECTS, 0, {63, 40, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The waiter may block before, between or after the sets, so which index it returns is not
        // fixed. Repeating the case gives different timings a chance.
        for (int round = 0; round < 20; ++round) {
            BlockedAny b;
            for (int i = 0; i < c.count; ++i)
                b.events.push_back(CreateEventA(nullptr, IsManual(c.manualMask, i) ? TRUE : FALSE,
                                                FALSE, nullptr));
            HANDLE thread = CreateThread(nullptr, 0, WaitOnAll, &b, 0, nullptr);
            ASSERT_NE(thread, nullptr);
            for (int i : c.set)
                SetEvent(b.events[i]);
            // The thread must have ended before b.result is read and before the events are polled,
            // or the polls below would compete with its wait.
            ASSERT_EQ(WaitForSingleObject(thread, kLostWakeUp), WAIT_OBJECT_0);
            CloseHandle(thread);
            // One unsigned comparison rejects both kinds of bad result: WAIT_TIMEOUT is 258 and
            // WAIT_FAILED is the largest DWORD, while count is at most 64.
            ASSERT_LT(b.result - WAIT_OBJECT_0, static_cast<DWORD>(c.count));
            const int got = static_cast<int>(b.result - WAIT_OBJECT_0);
            bool wasSet = false;
            for (int i : c.set)
                wasSet = wasSet || i == got;
            EXPECT_TRUE(wasSet) << "returned " << got;
            for (int i = 0; i < c.count; ++i) {
                bool set = false;
                for (int j : c.set)
                    set = set || i == j;
                const bool manual = IsManual(c.manualMask, i);
                // For events 5, 3, 1 and 0 set under mask 0b101010: if the wait returned 0, only 0
                // is cleared and 1, 3 and 5 remain. If it returned 5, which is manual-reset, all
                // four remain set.
                const bool stillSet = set && (manual || i != got);
                EXPECT_EQ(WaitForSingleObject(b.events[i], 0),
                          stillSet ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
                    << "event " << i << " after the wait returned " << got;
            }
            for (HANDLE e : b.events)
                CloseHandle(e);
        }
    }
}

// Signal hand-off under stress: each signaller owns one auto-reset work event and sets it
// again only after the waiter it woke has answered, so every set must wake exactly one of
// the waiters (all in one wait-any over the stop event and every work event): the counts
// are exact, a double wake-up shows as a count too high, a lost one as a signaller stuck.
struct HandOff {
    int signallers = 0;
    int signals = 0;
    DWORD waiterTimeOut = INFINITE;
    std::vector<HANDLE> waitOn;  // [0] stop (manual), [1 + k] work of signaller k
    // One auto-reset event per signaller, set by whichever waiter took that signaller's work
    // event.
    std::vector<HANDLE> acks;
    // A plain array, because atomics can be neither copied nor moved, which a growing vector would
    // require.
    std::unique_ptr<std::atomic<int>[]> woken;
    std::atomic<int> signallerIndex{0};
    std::atomic<int> lost{0};
    std::atomic<int> badResult{0};
    std::atomic<long> timeOuts{0};
};

DWORD WINAPI HandOffWaiter(LPVOID raw) {
    auto* h = static_cast<HandOff*>(raw);
    for (;;) {
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(h->waitOn.size()),
                                               h->waitOn.data(), FALSE, h->waiterTimeOut);
        // Stop has the lowest index and so wins over pending work. The test sets it only after the
        // signallers have ended, so no signal is cut off.
        if (r == WAIT_OBJECT_0)
            return 0;
        if (r == WAIT_TIMEOUT) {
            ++h->timeOuts;
            continue;
        }
        // Slot 0 is stop, so index 1 belongs to signaller 0. For a failed wait the unsigned value
        // is huge, and the comparison below catches it too.
        const DWORD k = r - WAIT_OBJECT_0 - 1;
        if (k >= static_cast<DWORD>(h->signallers)) {
            ++h->badResult;
            return 1;
        }
        ++h->woken[k];
        // The answer allows signaller k to set its event again; until then at most one of its
        // signals is under way, so two cannot collapse into one.
        SetEvent(h->acks[k]);
    }
}

DWORD WINAPI HandOffSignaller(LPVOID raw) {
    auto* h = static_cast<HandOff*>(raw);
    // The signallers share one context, so each takes its own number from the counter; the order
    // in which they start does not matter.
    const int k = h->signallerIndex++;
    for (int i = 0; i < h->signals; ++i) {
        SetEvent(h->waitOn[1 + k]);
        // If no waiter answers in time, the loss shows twice: in lost and in the exit code 1.
        if (WaitForSingleObject(h->acks[k], kLostWakeUp) != WAIT_OBJECT_0) {
            ++h->lost;
            return 1;
        }
    }
    return 0;
}

// In the second case eight signallers send 600 signals each, so the waiters must count 600 for
// each of them, 4800 in all, however the wake-ups are spread among the 56 threads.
TEST(WaitTable, EverySignalWakesExactlyOneWaiter) {
    struct Case {
        const char* name;
        int signallers;
        int waiters;
        int signalsEach;
        DWORD waiterTimeOut;
    };
    // The first two rows are 64 threads each.
    const Case cases[] = {
        {"one signaller, 63 waiters on one auto-reset event", 1, 63, 4000, INFINITE},
        {"8 signallers, 56 waiters in a wait-any over 9 events", 8, 56, 600, INFINITE},
        {"time-outs racing the signals", 4, 12, 750, 1},
        {"one waiter, time-outs of 0 against the signals", 2, 1, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandOff h;
        h.signallers = c.signallers;
        h.signals = c.signalsEach;
        h.waiterTimeOut = c.waiterTimeOut;
        // Manual-reset, so that a single SetEvent at the end releases every waiter and not just
        // one.
        h.waitOn.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        h.woken.reset(new std::atomic<int>[c.signallers]);
        // The vectors must be complete before the first thread starts: the threads read them
        // without a lock, and a push_back may move their storage.
        for (int k = 0; k < c.signallers; ++k) {
            h.waitOn.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
            h.acks.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
            // Before C++20 an atomic made by new[] holds no defined value until it is initialised.
            h.woken[k] = 0;
        }
        std::vector<HANDLE> waiters, signallers;
        for (int i = 0; i < c.waiters; ++i)
            waiters.push_back(CreateThread(nullptr, 0, HandOffWaiter, &h, 0, nullptr));
        for (int k = 0; k < c.signallers; ++k)
            signallers.push_back(CreateThread(nullptr, 0, HandOffSignaller, &h, 0, nullptr));
        // The signallers are joined before stop is set. The other way round, waiters could leave
        // with signals unanswered, and a signaller would wait for its answer until the time-out.
        for (HANDLE t : signallers) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
            // 99 is neither of the thread function's return values, so a code that was not filled
            // in is noticed.
            DWORD code = 99;
            EXPECT_TRUE(GetExitCodeThread(t, &code));
            EXPECT_EQ(code, 0u);
            CloseHandle(t);
        }
        SetEvent(h.waitOn[0]);
        for (HANDLE t : waiters) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
            CloseHandle(t);
        }
        EXPECT_EQ(h.lost.load(), 0);
        EXPECT_EQ(h.badResult.load(), 0);
        for (int k = 0; k < c.signallers; ++k) {
            EXPECT_EQ(h.woken[k].load(), c.signalsEach) << "signaller " << k;
            // Nothing left over: every signal was taken by the waiter that answered it.
            EXPECT_EQ(WaitForSingleObject(h.waitOn[1 + k], 0), WAIT_TIMEOUT);
            CloseHandle(h.waitOn[1 + k]);
            CloseHandle(h.acks[k]);
        }
        CloseHandle(h.waitOn[0]);
    }
}

// SetEvent and ResetEvent from two threads while waiters take the event: an auto-reset
// event wakes no more waiters than it was set, and afterwards both calls still work.
struct SetResetRace {
    HANDLE stop = nullptr;
    HANDLE event = nullptr;
    int rounds = 0;
    // Counts successful waits on event over all waiter threads.
    std::atomic<long> wakes{0};
};

DWORD WINAPI RaceSetter(LPVOID raw) {
    auto* r = static_cast<SetResetRace*>(raw);
    // The setter does not wait for an answer, so sets may collapse or be wiped out by a reset.
    // That is why the test can state only an upper bound on wakes.
    for (int i = 0; i < r->rounds; ++i)
        SetEvent(r->event);
    return 0;
}

DWORD WINAPI RaceResetter(LPVOID raw) {
    auto* r = static_cast<SetResetRace*>(raw);
    for (int i = 0; i < r->rounds; ++i)
        ResetEvent(r->event);
    return 0;
}

DWORD WINAPI RaceWaiter(LPVOID raw) {
    auto* r = static_cast<SetResetRace*>(raw);
    // Stop comes first because the lower index wins: a manual-reset event left set would otherwise
    // be returned again and again, and the thread would not end.
    HANDLE both[2] = {r->stop, r->event};
    // Stop ends the loop, and so does a failed wait.
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        ++r->wakes;
        Sleep(0);  // a set manual-reset event would otherwise keep this thread spinning
    }
    return 0;
}

TEST(WaitTable, ResetRacingSet) {
    struct Case {
        const char* name;
        BOOL manual;
        int waiters;
    };
    const Case cases[] = {
        {"auto-reset, four waiters", FALSE, 4},
        {"manual-reset, four waiters", TRUE, 4},
        {"auto-reset, no waiter", FALSE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetResetRace r;
        r.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        r.event = CreateEventA(nullptr, c.manual, FALSE, nullptr);
        r.rounds = 20000;
        std::vector<HANDLE> threads;
        for (int i = 0; i < c.waiters; ++i)
            threads.push_back(CreateThread(nullptr, 0, RaceWaiter, &r, 0, nullptr));
        HANDLE setter = CreateThread(nullptr, 0, RaceSetter, &r, 0, nullptr);
        HANDLE resetter = CreateThread(nullptr, 0, RaceResetter, &r, 0, nullptr);
        // The setter and the resetter finish before stop is set, so the waiters are there for the
        // whole race.
        for (HANDLE t : {setter, resetter}) {
            EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
            CloseHandle(t);
        }
        SetEvent(r.stop);
        for (HANDLE t : threads) {
            EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
            CloseHandle(t);
        }
        // A manual-reset event can wake waiters many times for one set, so the limit of 20000
        // wakes holds only for auto-reset.
        if (!c.manual) {
            EXPECT_LE(r.wakes.load(), r.rounds);
        }
        // Which call came last in the race is open, so a reset first brings the event into a known
        // state. The polls then show that reset and set still work.
        ResetEvent(r.event);
        EXPECT_EQ(WaitForSingleObject(r.event, 0), WAIT_TIMEOUT);
        SetEvent(r.event);
        EXPECT_EQ(WaitForSingleObject(r.event, 0), WAIT_OBJECT_0);
        // The poll before this one already took the signal of an auto-reset event, while a
        // manual-reset one is still set.
        EXPECT_EQ(WaitForSingleObject(r.event, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        CloseHandle(r.event);
        CloseHandle(r.stop);
    }
}

// Time-outs, finite and INFINITE, with and without a signal from another thread.
struct LateSignal {
    // Borrowed from the test's row of events, which closes it; started is created and closed by
    // the test.
    HANDLE event = nullptr;
    HANDLE started = nullptr;
};

DWORD WINAPI SignalWhenStarted(LPVOID raw) {
    auto* s = static_cast<LateSignal*>(raw);
    // The test sets started just before its own wait, so the delay below counts from about that
    // moment and not from the creation of the thread.
    WaitForSingleObject(s->started, INFINITE);
    Sleep(5);  // most likely after the wait has blocked; either way the wait must see it
    SetEvent(s->event);
    return 0;
}

TEST(WaitTable, TimeOuts) {
    struct Case {
        const char* name;
        int count;
        DWORD timeOut;
        bool signalFromThread;
        DWORD expect;
        DWORD atLeastMs;  // lower bound only: a loaded machine can only make it longer
    };
    // Where a time-out must expire, the lower bound is 5 ms shorter than it, to allow for coarse
    // clocks: 35 for 40 and 25 for 30.
    const Case cases[] = {
        {"zero, nothing set", 1, 0, false, WAIT_TIMEOUT, 0},
        {"finite, nothing set", 1, 40, false, WAIT_TIMEOUT, 35},
        {"finite over several, nothing set", 5, 30, false, WAIT_TIMEOUT, 25},
        {"finite, set by another thread", 3, kLostWakeUp, true, WAIT_OBJECT_0 + 2, 0},
        {"INFINITE, set by another thread", 3, INFINITE, true, WAIT_OBJECT_0 + 2, 0},
        {"INFINITE on one, set by another thread", 1, INFINITE, true, WAIT_OBJECT_0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events e(c.count);
        LateSignal s;
        // The last event of the row is the one signalled, so with three events the expected index
        // is 2 and with one it is 0.
        s.event = e.handles[c.count - 1];
        s.started = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HANDLE thread = c.signalFromThread
                            ? CreateThread(nullptr, 0, SignalWhenStarted, &s, 0, nullptr)
                            : nullptr;
        SetEvent(s.started);
        const DWORD before = timeGetTime();
        EXPECT_EQ(WaitForMultipleObjects(c.count, e.handles, FALSE, c.timeOut), c.expect);
        EXPECT_GE(timeGetTime() - before, c.atLeastMs);
        if (thread != nullptr) {
            // The thread uses s and an event of e, so it has to end before both go out of scope.
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
            CloseHandle(thread);
        }
        // The successful wait must have consumed its signal, and after a time-out nothing was set,
        // so either way this poll finds nothing.
        EXPECT_EQ(WaitForMultipleObjects(c.count, e.handles, FALSE, 0), WAIT_TIMEOUT);
        CloseHandle(s.started);
    }
}

// A thread handle is signalled when the thread ends, for every thread waiting on it, and
// stays signalled; a wait-any over threads and an event sees whichever comes.
struct Gate {
    HANDLE open = nullptr;
    // Stored before the waiter threads are created, since they read it without a lock.
    HANDLE worker = nullptr;
    std::atomic<int> woke{0};
};

DWORD WINAPI WaitForGate(LPVOID raw) {
    // 42 marks the expected path; it also differs from STILL_ACTIVE, which a running thread
    // reports.
    return WaitForSingleObject(static_cast<Gate*>(raw)->open, INFINITE) == WAIT_OBJECT_0 ? 42 : 1;
}

DWORD WINAPI WaitForWorker(LPVOID raw) {
    auto* g = static_cast<Gate*>(raw);
    if (WaitForSingleObject(g->worker, INFINITE) == WAIT_OBJECT_0)
        ++g->woke;
    return 0;
}

TEST(WaitTable, ThreadHandlesSignalEveryWaiterAtExit) {
    const int waiterCounts[] = {1, 5, 32};
    for (int waiters : waiterCounts) {
        SCOPED_TRACE(std::to_string(waiters) + " waiters on one thread");
        Gate g;
        // Manual-reset, so it stays set after the worker has passed through; the check at the end
        // has to clear it for that reason.
        g.open = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g.worker = CreateThread(nullptr, 0, WaitForGate, &g, 0, nullptr);
        ASSERT_NE(g.worker, nullptr);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(g.worker, &code));
        EXPECT_EQ(code, STILL_ACTIVE);
        EXPECT_EQ(WaitForSingleObject(g.worker, 0), WAIT_TIMEOUT);
        std::vector<HANDLE> threads;
        // Some of these may begin waiting only after the worker has ended. They must get through
        // as well, because the handle stays signalled.
        for (int i = 0; i < waiters; ++i)
            threads.push_back(CreateThread(nullptr, 0, WaitForWorker, &g, 0, nullptr));
        HANDLE any[2] = {g.open, g.worker};
        EXPECT_EQ(WaitForMultipleObjects(2, any, FALSE, 0), WAIT_TIMEOUT);
        SetEvent(g.open);
        for (HANDLE t : threads) {
            EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
            CloseHandle(t);
        }
        // Each thread adds one if its wait succeeded, so the sum shows that the exit released all
        // of them and not just one.
        EXPECT_EQ(g.woke.load(), waiters);
        EXPECT_EQ(WaitForSingleObject(g.worker, 0), WAIT_OBJECT_0);  // stays signalled
        // With open still set, the wait-any would return index 0. Once it is reset, only the ended
        // worker at index 1 is left to answer.
        ResetEvent(g.open);
        EXPECT_EQ(WaitForMultipleObjects(2, any, FALSE, 0), WAIT_OBJECT_0 + 1);
        EXPECT_TRUE(GetExitCodeThread(g.worker, &code));
        EXPECT_EQ(code, 42u);
        CloseHandle(g.worker);
        CloseHandle(g.open);
    }
}

}  // namespace
