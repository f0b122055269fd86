// CMapThread: the thread that sends the instances' buffer map requests and watches them.
//
// A request the kernel pends is cancelled when the thread that sent it exits. The map stays
// pending for as long as the host holds its buffers, and the host's thread that made them may
// end long before (hosts open the device on a worker thread): sent from that thread, the map
// would end with it, the kernel would let go of the block and the stream would carry nothing.
// This thread lives from the set's open to its close, and sends every map instead.
//
// Watching: a map that completes while the slot still holds its blocks means the kernel let go
// of the block. The thread marks the slot (CDevOne::MapLost) and signals the event it was
// given, so that the event thread tells the host.
#pragma once

#include <condition_variable>
#include <mutex>

#include "driver/engine/owned_event.h"
#include "driver/engine/thread_base.h"
#include "platform/winapi.h"

class CDevOne;
struct PendingMap;

class CMapThread : public CUsrThread {
  public:
    CMapThread() = default;
    ~CMapThread() override;

    // The event signalled when a watched map completes on its own.
    void SetLostSignal(HANDLE event) { lostSignal_ = event; }

    // Sends `map` for `slot` through `device` from this thread and watches it. The result and
    // last error are the request's (FALSE with ERROR_IO_PENDING never: a pending map is
    // success). FALSE with ERROR_TIMEOUT when the thread did not answer within the request
    // limit: the request may still be sent later, so `map` is then the kernel's for good.
    BOOL Send(CDevOne* slot, HANDLE device, PendingMap* map);

    // Stops watching `map`. Once it returns, the thread no longer waits on the map's event.
    void Forget(PendingMap* map);

  protected:
    DWORD Run() override;
    // The quit event and the job event.
    bool CreateControlEvents() override;
    void CloseControlEvents() override;

  private:
    static constexpr int MAX_WATCHES = 8;
    enum class JobKind { None, Send, Forget };
    struct Job {
        JobKind kind = JobKind::None;
        CDevOne* slot = nullptr;
        HANDLE device = nullptr;
        PendingMap* map = nullptr;
        BOOL ok = FALSE;
        DWORD error = 0;
    };
    struct Watch {
        CDevOne* slot;
        PendingMap* map;
    };

    // One job at a time: the caller hands it over and waits for `finished` to reach its
    // number. A job the caller gave up on still runs; the next caller waits for it first.
    bool RunJob(const Job& job, Job* result);
    // The job a caller posted, on this thread: its copy is taken under stateMutex_, a map
    // request is sent without it, and the result is recorded under it again.
    void RunPostedJob();
    // The map request itself, on this thread and without any lock.
    static void SendMap(Job& job);
    // Hands `job` back as job number `number` and wakes its caller; stateMutex_ held.
    void FinishJobLocked(const Job& job, unsigned number);
    // The watch list is changed and read under stateMutex_.
    void DropWatchLocked(const PendingMap* map);
    void WatchEnded(int index);

    OwnedEvent jobEvent_;  // wait index 1: a job was posted
    // In this order, after a caller's slot lock; no other lock is taken while either is held.
    // std::mutex rather than ReentrantLock: the callers wait on a condition variable.
    std::mutex jobMutex_;  // held around one whole RunJob: callers one at a time
    std::mutex stateMutex_;
    std::condition_variable jobDone_;
    Job job_;
    unsigned posted_ = 0;
    unsigned finished_ = 0;

    // Under stateMutex_.
    Watch watches_[MAX_WATCHES] = {};
    int watchCount_ = 0;
    HANDLE lostSignal_ = nullptr;
};
