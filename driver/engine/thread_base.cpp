#include "driver/engine/thread_base.h"

namespace {
std::atomic<int32_t> runningThreads{0};
}  // namespace

int32_t RunningDriverThreads() {
    return runningThreads.load();
}

DWORD WINAPI ThreadEntry(LPVOID parameter) {
    // The thread holds the module it runs in until it has left it: a host may free the library
    // right after its last release, while this thread still ends the object and returns
    // through module code. Without the reference (a driver built into a program) it returns.
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCSTR>(&runningThreads), &self);
    auto* thread = static_cast<CThreadBase*>(parameter);
    SetEvent(thread->startedEvent);
    const DWORD code = thread->Run();
    // The object may be gone by now; only the count is touched.
    runningThreads.fetch_sub(1);
    if (self != nullptr)
        FreeLibraryAndExitThread(self, code);
    return code;
}

bool CThreadBase::Start() {
    if (!CreateControlEvents()) {
        CloseControlEvents();
        return false;
    }
    if (threadHandle != nullptr)
        return true;
    startedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (startedEvent == nullptr)
        return false;
    DWORD id = 0;
    runningThreads.fetch_add(1);
    threadHandle = CreateThread(nullptr, 0, ThreadEntry, this, 0, &id);
    if (threadHandle == nullptr)
        runningThreads.fetch_sub(1);
    if (threadHandle != nullptr) {
        threadId = id;
        WaitForSingleObject(startedEvent, INFINITE);
    }
    CloseHandle(startedEvent);
    startedEvent = nullptr;
    return threadHandle != nullptr;
}

void CThreadBase::Stop() {
    SignalQuit();
    if (threadHandle != nullptr) {
        // A thread that ends its own owner cannot wait for itself; it returns from Run right
        // after and touches nothing of the object.
        if (GetCurrentThreadId() != threadId)
            WaitForSingleObject(threadHandle, INFINITE);
        CloseHandle(threadHandle);
    }
    threadHandle = nullptr;
    threadId = 0;
    CloseControlEvents();
}

bool CUsrThread::CreateControlEvents() {
    return quitEvent.Create();
}

void CUsrThread::CloseControlEvents() {
    quitEvent.Close();
}

void CUsrThread::SignalQuit() {
    if (quitEvent.Exists())
        SetEvent(quitEvent.Get());
}
