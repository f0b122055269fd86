#include "platform/kernel_port.h"

namespace kport {
namespace {

// Without a simulated component there is no kernel component at all: every instance is
// absent, as on a machine where the device's driver is not installed.
class NoComponentPort final : public KernelPort {
  public:
    HANDLE OpenA(const char*) override { return Absent(); }
    HANDLE OpenW(const wchar_t*) override { return Absent(); }
    BOOL Control(HANDLE, DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) override {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL Close(HANDLE) override {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

  private:
    static HANDLE Absent() {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
};

}  // namespace

KernelPort& DefaultPort() {
    if (MervaSimDefaultPort != nullptr) {
        if (KernelPort* sim = MervaSimDefaultPort())
            return *sim;
    }
    static NoComponentPort none;
    return none;
}

}  // namespace kport
