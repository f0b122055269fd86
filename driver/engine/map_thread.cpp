#include "driver/engine/map_thread.h"

#include <chrono>

#include "driver/engine/dev_one.h"
#include "platform/kernel_port.h"
#include "protocol/requests.h"

CMapThread::~CMapThread() {
    if (threadHandle != nullptr)
        Stop();
}

bool CMapThread::CreateControlEvents() {
    return CUsrThread::CreateControlEvents() && jobEvent_.Create();
}

void CMapThread::CloseControlEvents() {
    CUsrThread::CloseControlEvents();
    jobEvent_.Close();
}

BOOL CMapThread::Send(CDevOne* slot, HANDLE device, PendingMap* map) {
    Job job;
    job.kind = JobKind::Send;
    job.slot = slot;
    job.device = device;
    job.map = map;
    Job result;
    if (!RunJob(job, &result)) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    SetLastError(result.error);
    return result.ok;
}

void CMapThread::Forget(PendingMap* map) {
    Job job;
    job.kind = JobKind::Forget;
    job.map = map;
    Job result;
    if (RunJob(job, &result))
        return;
    // The thread is stuck in a kernel call and does not wait on anything meanwhile; the
    // watch is dropped here, under the lock the thread takes before it next looks at them.
    std::lock_guard<std::mutex> state(stateMutex_);
    DropWatchLocked(map);
}

bool CMapThread::RunJob(const Job& job, Job* result) {
    if (threadHandle == nullptr || !jobEvent_.Exists())
        return false;
    std::lock_guard<std::mutex> caller(jobMutex_);
    std::unique_lock<std::mutex> state(stateMutex_);
    // Our own thread, which only hands a request to the kernel: not a wait on the kernel, and
    // not one that a test's cap on those shortens.
    const auto limit = std::chrono::milliseconds(kport::kRequestWaitMs);
    // A job given up on by an earlier caller may still run: it owns job_ until it is done.
    if (!jobDone_.wait_for(state, limit, [this] { return finished_ == posted_; }))
        return false;
    job_ = job;
    const unsigned number = ++posted_;
    SetEvent(jobEvent_.Get());
    if (!jobDone_.wait_for(state, limit, [this, number] { return finished_ >= number; }))
        return false;
    *result = job_;
    return true;
}

void CMapThread::SendMap(Job& job) {
    PendingMap& map = *job.map;
    DWORD returned = 0;
    const uint64_t actual = GlobalSize(map.shared.handle);
    const DWORD outBytes = static_cast<DWORD>(actual < 0xFFFFFFFFu ? actual : 0xFFFFFFFFu);
    const BOOL sent = kport::Port().Control(job.device, protocol::IOCTL_MAP_BUFFER, &map.record,
                                            sizeof map.record, map.shared.address, outBytes,
                                            &returned, &map.overlapped);
    const DWORD error = sent ? ERROR_SUCCESS : GetLastError();
    job.ok = sent || error == ERROR_IO_PENDING || error == ERROR_SUCCESS ? TRUE : FALSE;
    job.error = job.ok ? ERROR_SUCCESS : error;
}

void CMapThread::DropWatchLocked(const PendingMap* map) {
    for (int i = 0; i < watchCount_; ++i) {
        if (watches_[i].map == map)
            watches_[i] = watches_[--watchCount_];
    }
}

// Called with stateMutex_ held.
void CMapThread::WatchEnded(int index) {
    CDevOne* const slot = watches_[index].slot;
    watches_[index] = watches_[--watchCount_];
    slot->NoteMapLost();
    if (lostSignal_ != nullptr)
        SetEvent(lostSignal_);
}

void CMapThread::RunPostedJob() {
    Job job;
    unsigned number = 0;
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        if (finished_ == posted_)
            return;
        job = job_;
        number = posted_;
        if (job.kind != JobKind::Send) {
            DropWatchLocked(job.map);
            job.ok = TRUE;
            job.error = ERROR_SUCCESS;
            FinishJobLocked(job, number);
            return;
        }
    }
    // The kernel call runs without the lock, so that a caller who gives up can go.
    SendMap(job);
    std::lock_guard<std::mutex> state(stateMutex_);
    if (job.ok && watchCount_ < MAX_WATCHES)
        watches_[watchCount_++] = Watch{job.slot, job.map};
    FinishJobLocked(job, number);
}

void CMapThread::FinishJobLocked(const Job& job, unsigned number) {
    job_ = job;
    finished_ = number;
    jobDone_.notify_all();
}

DWORD CMapThread::Run() {
    HANDLE handles[2 + MAX_WATCHES];
    for (;;) {
        int count = 2;
        handles[0] = quitEvent.Get();
        handles[1] = jobEvent_.Get();
        {
            std::lock_guard<std::mutex> state(stateMutex_);
            for (int i = 0; i < watchCount_; ++i)
                handles[count++] = watches_[i].map->event;
        }
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(count), handles, FALSE, INFINITE);
        if (r == WAIT_FAILED) {
            Sleep(1);
            continue;
        }
        const DWORD index = r - WAIT_OBJECT_0;
        if (index == 0)
            return 0;
        if (index == 1) {
            RunPostedJob();
            continue;
        }
        std::lock_guard<std::mutex> state(stateMutex_);
        if (static_cast<int>(index - 2) < watchCount_ &&
            watches_[index - 2].map->event == handles[index])
            WatchEnded(static_cast<int>(index - 2));
    }
}
