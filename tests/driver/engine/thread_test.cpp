// The thread classes under the driver's threads: start handshake, quit event and stop.
#include <gtest/gtest.h>

#include <atomic>

#include "driver/engine/thread_base.h"
#include "platform/winapi.h"
#include "tests/support/platform_handles.h"

namespace {

// Waits for its quit event, counts it and ends with exit code 1.
class QuitCountingThread final : public CUsrThread {
  public:
    ~QuitCountingThread() override { Stop(); }

    std::atomic<int> quits{0};

  protected:
    DWORD Run() override {
        WaitForSingleObject(quitEvent.Get(), INFINITE);
        ++quits;
        return 1;
    }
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
        QuitCountingThread thread;
        ASSERT_EQ(thread.Start(), 1);
        const HANDLE running = thread.threadHandle;
        ASSERT_NE(running, nullptr);
        EXPECT_NE(thread.threadId.load(), 0u);
        EXPECT_EQ(thread.startedEvent, nullptr) << "the handshake event lives only inside Start";
        EXPECT_TRUE(thread.quitEvent.Exists());
        EXPECT_TRUE(StillRunning(running));

        EXPECT_EQ(thread.Start(), 1) << "a second start keeps the running thread";
        EXPECT_EQ(thread.threadHandle, running);

        thread.Stop();
        EXPECT_EQ(thread.threadHandle, nullptr);
        EXPECT_EQ(thread.threadId.load(), 0u);
        EXPECT_FALSE(thread.quitEvent.Exists());
        EXPECT_EQ(thread.quits.load(), 1);
    }
    EXPECT_TRUE(handles.Unchanged());
}

}  // namespace
