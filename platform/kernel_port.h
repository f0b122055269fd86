// The kernel port: the only way the driver and the panel reach the device's kernel
// component. On Windows the default port is the real one (CreateFile, DeviceIoControl);
// on POSIX it is the simulated component when that is linked in, otherwise a port with
// no instances at all. Tests install a port of their own choosing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi.h"

namespace kport {

class KernelPort {
  public:
    virtual ~KernelPort() = default;

    // Opens an instance by its name ("\\.\Mervakrn001"); INVALID_HANDLE_VALUE with the
    // last error set when the instance is absent.
    virtual HANDLE OpenA(const char* name) = 0;
    virtual HANDLE OpenW(const wchar_t* name) = 0;

    // One request: `in` and `out` may be the same buffer. Without `overlapped` the request
    // completes before returning; with it, it may return FALSE with ERROR_IO_PENDING and
    // complete later, as the system completes one: overlapped->Internal reads STATUS_PENDING
    // until then, then the request's status, InternalHigh the bytes, and hEvent is signalled.
    virtual BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out,
                         DWORD outBytes, DWORD* bytesReturned, OVERLAPPED* overlapped) = 0;

    // Asks the component to end a request that is still pending. The request still completes
    // as above, and its OVERLAPPED belongs to the component until it has. A port whose
    // requests never pend has nothing to cancel.
    virtual BOOL Cancel(HANDLE device, OVERLAPPED* overlapped) {
        (void)device;
        (void)overlapped;
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }

    virtual BOOL Close(HANDLE device) = 0;
};

// The port in use. Never null.
KernelPort& Port();

// Installs `port` for the whole process and returns the one it replaces; null brings back
// the default. The caller keeps ownership.
KernelPort* InstallPort(KernelPort* port);

// The port that is used when none is installed.
KernelPort& DefaultPort();

// Shorthands for the calls every user makes.
inline HANDLE OpenInstanceA(const char* name) {
    return Port().OpenA(name);
}
inline HANDLE OpenInstanceW(const wchar_t* name) {
    return Port().OpenW(name);
}
inline BOOL CloseInstance(HANDLE device) {
    return Port().Close(device);
}

// How long a request may take: `answerMs` for the kernel to answer it, then, once it has been
// cancelled, `cancelMs` for the kernel to end it. Each request's limit follows from what it is
// for; these are for a request answered from the device's state, which comes at once or not
// at all.
struct Limits {
    DWORD answerMs;
    DWORD cancelMs;
};
constexpr DWORD kRequestWaitMs = 5000;
constexpr DWORD kCancelWaitMs = 1000;
constexpr Limits kRequestLimits{kRequestWaitMs, kCancelWaitMs};

// Every wait on the kernel, `ms` or the cap that tests may set, whichever is shorter: a test
// that plays a kernel which never answers needs the limits, not their length.
DWORD Limited(DWORD ms);
// 0 removes the cap. For tests only.
void CapLimitsForTests(DWORD ms);

// The largest record a request carries.
constexpr DWORD kMaxRecordBytes = 4096;

// One request at a time with storage of its own: its OVERLAPPED, its manual-reset event and a
// copy of the record. A request the kernel pends may write into all three until it completes,
// and a request that was given up may complete at any time later, so the storage outlives the
// call that gave it up: it is never on a caller's stack, and Release keeps it while the
// kernel still holds it.
class RequestStorage {
  public:
    // Null when no event can be made (the last error says why).
    static RequestStorage* Create();
    // Frees `storage`, or keeps it for good while a request sent with it has not completed
    // (see Keep). True when it was kept.
    static bool Release(RequestStorage* storage);

    // One request with `buffer` (at most kMaxRecordBytes) as its record in both directions,
    // copied in before and out after. A request answered with fewer bytes than the record
    // fails with ERROR_INVALID_DATA: the rest would be the caller's preset passing for the
    // device's answer. A request the kernel has not answered after `limits.answerMs` is
    // cancelled and fails with ERROR_TIMEOUT, however it ends: the kernel did not answer in
    // time. When it has not ended `limits.cancelMs` after the cancel either, Busy() stays
    // true: the storage still belongs to the kernel, takes no further request, and goes to
    // Release.
    BOOL Send(HANDLE device, DWORD code, void* buffer, DWORD bytes, Limits limits);

    // A request was sent with it and the kernel has not completed it yet.
    bool Busy() const;

    RequestStorage(const RequestStorage&) = delete;
    RequestStorage& operator=(const RequestStorage&) = delete;

  private:
    explicit RequestStorage(HANDLE event);
    ~RequestStorage();

    OVERLAPPED overlapped_{};
    HANDLE event_;
    bool sent_ = false;
    alignas(8) uint8_t record_[kMaxRecordBytes] = {};
};

// Keeps what a request the kernel has not completed may still write into: `free` runs only
// once the request has completed (its status written and `event` signalled), which may be
// never. Kept requests are looked at again on every call here and by KeptRequests. True for
// the first request the process ever keeps, so that the caller can say so once.
bool Keep(const OVERLAPPED* overlapped, HANDLE event, void (*free)(void* owner), void* owner);

// Requests kept and not yet completed.
size_t KeptRequests();

// One request with storage made for it, as RequestStorage::Send, for a handle opened for one
// request or two.
BOOL Request(HANDLE device, DWORD code, void* buffer, DWORD bytes, Limits limits = kRequestLimits);

// Whether a request failed because the instance itself is gone (unplugged, or removed with its
// driver) or no longer answers within a request's limit: every later request through that
// handle is to be taken as failing the same way.
inline bool InstanceGone(DWORD error) {
    return error == static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED) ||
           error == static_cast<DWORD>(ERROR_TIMEOUT) ||
           error == static_cast<DWORD>(ERROR_DEVICE_REMOVED) ||
           error == static_cast<DWORD>(ERROR_DEV_NOT_EXIST);
}

}  // namespace kport

#if !defined(_WIN32)
// A module that contains the simulated component defines this; the POSIX default port
// uses it when present.
extern "C" kport::KernelPort* MervaSimDefaultPort() __attribute__((weak));
#endif
