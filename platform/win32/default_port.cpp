/*
 * Forwards the port's open, control, cancel and close operations directly to the matching Win32
 * calls, so results and last errors are the system's own, and hands out one shared port object for
 * the process.
 */
#include "platform/kernel_port.h"

namespace kport {
namespace {

// The device's kernel driver, reached through the system.
class Win32Port final : public KernelPort {
  public:
    HANDLE OpenA(const char* name) override {
        return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }
    HANDLE OpenW(const wchar_t* name) override {
        return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }
    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned, OVERLAPPED* overlapped) override {
        // The handle was opened for overlapped use, so FALSE with ERROR_IO_PENDING means the
        // request has started; its buffers and OVERLAPPED must then stay alive until it completes.
        return DeviceIoControl(device, code, in, inBytes, out, outBytes, bytesReturned, overlapped);
    }
    BOOL Cancel(HANDLE device, OVERLAPPED* overlapped) override {
        // Only requests cancellation; a null overlapped covers all requests on the handle.
        return CancelIoEx(device, overlapped);
    }
    BOOL Close(HANDLE device) override { return CloseHandle(device); }
};

}  // namespace

KernelPort& DefaultPort() {
    static Win32Port port;
    return port;
}

}  // namespace kport
