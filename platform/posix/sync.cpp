#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/objects.h"
#include "platform/winapi.h"

namespace posix_platform {
namespace {

class Event final : public WaitableObject {
  public:
    using WaitableObject::WaitableObject;
};

// Signalled for good when its start routine returns, releasing every wait on it.
class Thread final : public WaitableObject {
  public:
    Thread() : WaitableObject(true, false) {}
    void Exit(DWORD code) {
        SignalAfter([&] { exitCode_ = code; });
    }
    DWORD ExitCode() {
        return ReadLocked([&] { return exitCode_; });
    }

    pthread_t id{};

  private:
    DWORD exitCode_ = STILL_ACTIVE;
};

struct ThreadStart {
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    std::shared_ptr<Thread> thread;
    DWORD threadId;
};

// Thread ids: small numbers handed out at first use, never 0.
std::atomic<DWORD> nextThreadId{1};
thread_local DWORD currentThreadId = 0;

// Threads are joinable, and each one that has finished its work is joined soon after: at the
// next thread start and at process exit. A thread whose handle was signalled may still be in
// the C library's exit path; on Windows a handle is signalled only once its thread has really
// ended, and the leak checker that runs at exit crashes on a thread that is half gone.
class Reaper {
  public:
    // Called by the thread itself as its last act. Once the process exits, nobody joins any
    // more: a thread that finishes then (a child process's waiter, say) lets go of itself.
    void Finished(pthread_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (exiting_)
            pthread_detach(id);
        else
            finished_.push_back(id);
    }
    void JoinFinished() { Join(false); }
    void JoinFinishedAtExit() { Join(true); }

  private:
    void Join(bool exiting) {
        std::vector<pthread_t> ids;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            exiting_ = exiting_ || exiting;
            ids.swap(finished_);
        }
        for (pthread_t id : ids) {
            if (pthread_equal(id, pthread_self()) == 0)
                pthread_join(id, nullptr);
        }
    }

    std::mutex mutex_;
    std::vector<pthread_t> finished_;
    bool exiting_ = false;
};

Reaper& TheReaper() {
    static auto* reaper = new Reaper;  // still there for threads that end during exit
    return *reaper;
}

// Starts `routine` on a joinable thread that reports itself finished at its end.
bool StartJoinable(void* (*routine)(void*), void* argument, SIZE_T stackSize, pthread_t* id) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit([] { TheReaper().JoinFinishedAtExit(); }); });
    TheReaper().JoinFinished();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize != 0)
        pthread_attr_setstacksize(&attributes, stackSize);
    const int rc = pthread_create(id, &attributes, routine, argument);
    pthread_attr_destroy(&attributes);
    return rc == 0;
}

// Carries FreeLibraryAndExitThread's exit code out of the start routine to ThreadMain. Nothing
// between may swallow it (see the declaration in win32_api.h).
struct ThreadExit {
    DWORD code;
};

void* ThreadMain(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    currentThreadId = start->threadId;
    DWORD code = 0;
    try {
        code = start->start(start->parameter);
    } catch (const ThreadExit& exit) {
        code = exit.code;
    }
    // Listed before the handle is signalled: whoever the signal wakes may go on to exit.
    TheReaper().Finished(pthread_self());
    start->thread->Exit(code);
    return nullptr;
}

void* DetachedMain(void* raw) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(raw));
    (*work)();
    work.reset();
    TheReaper().Finished(pthread_self());
    return nullptr;
}

// Pseudo handle of GetCurrentThread(), as on Windows.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

bool RealtimeAllowed() {
    const char* value = std::getenv("MERVA_REALTIME");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

bool RunDetached(std::function<void()> work) {
    auto* owned = new std::function<void()>(std::move(work));
    pthread_t id{};
    if (!StartJoinable(DetachedMain, owned, 0, &id)) {
        delete owned;
        return false;
    }
    return true;
}

}  // namespace posix_platform

using posix_platform::LookupAs;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name != nullptr) {  // named events are not part of the subset
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return posix_platform::InsertHandle(
        std::make_shared<posix_platform::Event>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE handle) {
    if (!posix_platform::WithObject<posix_platform::Event>(
            handle, [](posix_platform::Event& event) { event.Signal(); })) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    if (!posix_platform::WithObject<posix_platform::Event>(
            handle, [](posix_platform::Event& event) { event.Reset(); })) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Hold the objects for the whole wait: a handle closed meanwhile leaves them alive.
    std::shared_ptr<posix_platform::KernelObject> held[MAXIMUM_WAIT_OBJECTS];
    posix_platform::WaitableObject* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        held[i] = posix_platform::LookupHandle(handles[i]);
        objects[i] = held[i] ? held[i]->AsWaitable() : nullptr;
        if (objects[i] == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    return posix_platform::WaitForAny(objects, count, milliseconds);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
    if (start == nullptr || flags != 0) {  // suspended start is not part of the subset
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<posix_platform::Thread>();
    const DWORD id = posix_platform::nextThreadId.fetch_add(1);
    auto* startInfo = new posix_platform::ThreadStart{start, parameter, thread, id};
    if (!posix_platform::StartJoinable(posix_platform::ThreadMain, startInfo, stackSize,
                                       &thread->id)) {
        delete startInfo;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId != nullptr)
        *threadId = id;
    return posix_platform::InsertHandle(thread);
}

HANDLE GetCurrentThread() {
    return posix_platform::kCurrentThread;
}

DWORD GetCurrentThreadId() {
    if (posix_platform::currentThreadId == 0) {
        posix_platform::currentThreadId = posix_platform::nextThreadId.fetch_add(1);
    }
    return posix_platform::currentThreadId;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    pthread_t target;
    if (thread == posix_platform::kCurrentThread) {
        target = pthread_self();
    } else {
        auto object = LookupAs<posix_platform::Thread>(thread);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        target = object->id;
    }
    // A real-time policy only on request: on small shared machines it wakes slower and a
    // spinning bug under it can starve the whole machine. A refusal is not an error.
    if (priority == THREAD_PRIORITY_TIME_CRITICAL && posix_platform::RealtimeAllowed()) {
        sched_param param{};
        param.sched_priority = sched_get_priority_max(SCHED_FIFO);
        pthread_setschedparam(target, SCHED_FIFO, &param);
    }
    return TRUE;
}

int GetThreadPriority(HANDLE) {
    return THREAD_PRIORITY_NORMAL;
}

void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
    FreeLibrary(module);
    throw posix_platform::ThreadExit{exitCode};
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    auto thread = LookupAs<posix_platform::Thread>(handle);
    if (!thread || exitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = thread->ExitCode();
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_destroy(&section->mutex);
}
void EnterCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_lock(&section->mutex);
}
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    return pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_unlock(&section->mutex);
}
