#include <cstdint>

#include "platform/winapi.h"

namespace {

// The statuses a completer of this subset writes, as the system translates them; any other
// failure reads as the system's answer for a status it has no error for.
DWORD ErrorOfStatus(uint32_t status) {
    struct Translation {
        uint32_t status;
        DWORD error;
    };
    static constexpr Translation kTranslations[] = {
        {0x80000005u, ERROR_MORE_DATA},           {0xC0000001u, ERROR_GEN_FAILURE},
        {0xC0000008u, ERROR_INVALID_HANDLE},      {0xC000000Du, ERROR_INVALID_PARAMETER},
        {0xC0000010u, ERROR_INVALID_FUNCTION},    {0xC0000017u, ERROR_NOT_ENOUGH_MEMORY},
        {0xC0000023u, ERROR_INSUFFICIENT_BUFFER}, {0xC00000BBu, ERROR_NOT_SUPPORTED},
        {0xC0000120u, ERROR_OPERATION_ABORTED},   {0xC00002B6u, ERROR_DEVICE_REMOVED},
    };
    for (const Translation& t : kTranslations) {
        if (t.status == status)
            return t.error;
    }
    return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace

BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait) {
    if (overlapped == nullptr || bytes == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!HasOverlappedIoCompleted(overlapped)) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // Without asynchronous I/O of its own the subset has no file handle that could signal
        // a completion: the record's event is the only way to wait.
        if (overlapped->hEvent == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0)
            return FALSE;
        if (!HasOverlappedIoCompleted(overlapped)) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
    }
    const uint32_t status =
        static_cast<uint32_t>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE));
    *bytes = static_cast<DWORD>(overlapped->InternalHigh);
    if (static_cast<int32_t>(status) >= 0)
        return TRUE;
    SetLastError(ErrorOfStatus(status));
    return FALSE;
}
