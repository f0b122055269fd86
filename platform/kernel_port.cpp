#include "platform/kernel_port.h"

#include <atomic>

namespace kport {
namespace {

std::atomic<KernelPort*> installed{nullptr};

}  // namespace

KernelPort& Port() {
    KernelPort* port = installed.load(std::memory_order_acquire);
    return port != nullptr ? *port : DefaultPort();
}

KernelPort* InstallPort(KernelPort* port) {
    return installed.exchange(port, std::memory_order_acq_rel);
}

namespace {

// Until the component has written the request's status, the record is still its own: wait
// for the event, and should that wait fail or wake early, look again after a moment.
void AwaitCompletion(HANDLE device, OVERLAPPED* overlapped) {
    while (!HasOverlappedIoCompleted(overlapped)) {
        DWORD ignored = 0;
        GetOverlappedResult(device, overlapped, &ignored, TRUE);
        if (!HasOverlappedIoCompleted(overlapped))
            Sleep(1);
    }
}

}  // namespace

BOOL RequestWithEvent(HANDLE device, HANDLE event, DWORD code, void* buffer, DWORD bytes,
                      DWORD waitMs) {
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    KernelPort& port = Port();
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    // A signal left over from an earlier request must not pass for this one's completion.
    ResetEvent(event);
    DWORD returned = 0;
    BOOL ok = port.Control(device, code, buffer, bytes, buffer, bytes, &returned, &overlapped);
    if (!ok) {
        if (GetLastError() != ERROR_IO_PENDING)
            return FALSE;
        const DWORD waited = WaitForSingleObject(event, waitMs);
        if (waited != WAIT_OBJECT_0 || !HasOverlappedIoCompleted(&overlapped)) {
            if (!HasOverlappedIoCompleted(&overlapped))
                port.Cancel(device, &overlapped);
            AwaitCompletion(device, &overlapped);
        }
        ok = GetOverlappedResult(device, &overlapped, &returned, FALSE);
    }
    if (ok && returned < bytes) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return ok;
}

BOOL Request(HANDLE device, DWORD code, void* buffer, DWORD bytes) {
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
        return FALSE;
    const BOOL ok = RequestWithEvent(device, event, code, buffer, bytes);
    const DWORD error = GetLastError();
    CloseHandle(event);
    SetLastError(error);
    return ok;
}

}  // namespace kport
