// The kernel port: the only way the driver and the panel reach the device's kernel
// component. On Windows the default port is the real one (CreateFile, DeviceIoControl);
// on POSIX it is the simulated component when that is linked in, otherwise a port with
// no instances at all. Tests install a port of their own choosing.
#pragma once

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

// How long a request may stay pending before it is cancelled. Every request of the protocol
// is answered from the device's state; one that takes this long will not be answered.
constexpr DWORD kRequestWaitMs = 5000;

// One request with `buffer` as its record in both directions, complete when the call returns.
// A request the component answered with fewer bytes than the record fails with
// ERROR_INVALID_DATA: the rest of the record would be the caller's preset passing for the
// device's answer.
// Instances are opened for overlapped I/O, so it carries an OVERLAPPED with `event` (a
// manual-reset event that no other request uses meanwhile) and waits for the result. A request
// still pending after `waitMs` (or when the wait fails) is cancelled, and the call still
// returns only once the component has finished with it: the record lives on this call's stack.
BOOL RequestWithEvent(HANDLE device, HANDLE event, DWORD code, void* buffer, DWORD bytes,
                      DWORD waitMs = kRequestWaitMs);

// Whether a request failed because the instance itself is gone (unplugged, or removed with its
// driver): every later request through that handle fails the same way.
inline bool InstanceGone(DWORD error) {
    return error == static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED) ||
           error == static_cast<DWORD>(ERROR_DEVICE_REMOVED) ||
           error == static_cast<DWORD>(ERROR_DEV_NOT_EXIST);
}

// The same with an event of its own, for a handle that is opened for one request or two.
BOOL Request(HANDLE device, DWORD code, void* buffer, DWORD bytes);

}  // namespace kport

#if !defined(_WIN32)
// A module that contains the simulated component defines this; the POSIX default port
// uses it when present.
extern "C" kport::KernelPort* MervaSimDefaultPort() __attribute__((weak));
#endif
