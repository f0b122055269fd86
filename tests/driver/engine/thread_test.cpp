// The thread classes under the event thread: start handshake, control events, quit and stop.
#include <gtest/gtest.h>

#include <atomic>

#include "driver/engine/thread_base.h"
#include "platform/winapi.h"
#include "tests/support/patience.h"
#include "tests/support/platform_handles.h"

namespace {

using testsupport::kPatienceMs;

// Counts the control events it sees; OnQuit declines the first `quitsToIgnore` quits.
class CountingThread final : public CUsrThread {
  public:
    // An auto-reset event, initially unset: each successful wait consumes the signal. It exists
    // before Start, so the callbacks can use it from the first moment.
    explicit CountingThread(int quitsToIgnore = 0) : quitsToIgnore_(quitsToIgnore) {
        seen = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    // Stop has to come first. The thread calls the overrides of this class, and they set `seen`,
    // so neither may go away while it runs. Calling Stop again after an explicit Stop is fine.
    ~CountingThread() override {
        Stop();
        CloseHandle(seen);
    }

    std::atomic<int> quits{0};
    std::atomic<int> wakes{0};
    HANDLE seen;  // signalled after every OnQuit and OnWake

  protected:
    // The count goes up before the event is set, so a test woken by `seen` reads the new value.
    // With quitsToIgnore of 1, the first quit gives n = 1 and returns 0, and the second gives n =
    // 2 and returns 1.
    int OnQuit() override {
        const int n = ++quits;
        SetEvent(seen);
        return n > quitsToIgnore_ ? 1 : 0;
    }
    int OnWake() override {
        ++wakes;
        SetEvent(seen);
        return 1;
    }

  private:
    const int quitsToIgnore_;
};

// A thread handle becomes signalled when the thread ends, so a wait of zero milliseconds polls
// without blocking.
bool StillRunning(HANDLE thread) {
    return WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
}

TEST(ThreadBase, StartRunsOneThreadAndStopReleasesEverything) {
    testsupport::HandleCount handles;
    handles.Take();
    {
        // The inner scope destroys the thread object, and with it `seen`, before the handles are
        // counted again.
        CountingThread thread;
        ASSERT_EQ(thread.Start(), 1);
        // Kept as a copy to show that the second Start does not replace the thread.
        const HANDLE running = thread.threadHandle;
        ASSERT_NE(running, nullptr);
        EXPECT_NE(thread.threadId.load(), 0u);
        EXPECT_EQ(thread.startedEvent, nullptr) << "the handshake event lives only inside Start";
        EXPECT_TRUE(thread.quitEvent.Exists());
        EXPECT_TRUE(thread.wakeEvent.Exists());
        EXPECT_TRUE(StillRunning(running));

        EXPECT_EQ(thread.Start(), 1) << "a second start keeps the running thread";
        EXPECT_EQ(thread.threadHandle, running);

        thread.Stop();
        EXPECT_EQ(thread.threadHandle, nullptr);
        EXPECT_EQ(thread.threadId.load(), 0u);
        EXPECT_FALSE(thread.quitEvent.Exists());
        EXPECT_FALSE(thread.wakeEvent.Exists());
        // Stop ends the thread through OnQuit, which runs exactly once here.
        EXPECT_EQ(thread.quits.load(), 1);
    }
    EXPECT_TRUE(handles.Unchanged());
}

TEST(ThreadBase, WakeCallsOnWakeAndTheThreadGoesOn) {
    CountingThread thread;
    ASSERT_EQ(thread.Start(), 1);
    SetEvent(thread.wakeEvent.Get());
    ASSERT_EQ(WaitForSingleObject(thread.seen, kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(thread.wakes.load(), 1);
    EXPECT_EQ(thread.quits.load(), 0);
    EXPECT_TRUE(StillRunning(thread.threadHandle));
}

TEST(ThreadBase, OnlyANonZeroOnQuitEndsTheThreadWithExitCodeOne) {
    CountingThread thread(1);
    ASSERT_EQ(thread.Start(), 1);
    SetEvent(thread.quitEvent.Get());
    ASSERT_EQ(WaitForSingleObject(thread.seen, kPatienceMs), WAIT_OBJECT_0);
    // `seen` is set before OnQuit returns, so the thread may not have acted on the result yet; the
    // 50 ms give a wrong exit time to show. They would also expose a quit event that stayed set,
    // as OnQuit would run again and accept.
    EXPECT_EQ(WaitForSingleObject(thread.threadHandle, 50), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a declined quit must leave the thread waiting";

    SetEvent(thread.quitEvent.Get());
    ASSERT_EQ(WaitForSingleObject(thread.threadHandle, kPatienceMs), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread.threadHandle, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(thread.quits.load(), 2);
    thread.Stop();  // the thread has ended already; Stop only closes
    EXPECT_EQ(thread.threadHandle, nullptr);
}

}  // namespace
