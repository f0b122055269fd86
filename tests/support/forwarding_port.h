// A kernel port in front of another one (mostly the simulated component) that passes every call
// on unchanged. A test's port derives from it and overrides only the calls it changes or
// watches, so what it leaves alone reaches the component exactly as the driver sent it.
#pragma once

#include "platform/kernel_port.h"
#include "platform/winapi.h"

namespace testsupport {

class ForwardingPort : public kport::KernelPort {
  public:
    explicit ForwardingPort(kport::KernelPort& inner) : inner_(inner) {}

    HANDLE OpenA(const char* name) override { return inner_.OpenA(name); }
    HANDLE OpenW(const wchar_t* name) override { return inner_.OpenW(name); }
    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned, OVERLAPPED* overlapped) override {
        return inner_.Control(device, code, in, inBytes, out, outBytes, bytesReturned, overlapped);
    }
    BOOL Cancel(HANDLE device, OVERLAPPED* overlapped) override {
        return inner_.Cancel(device, overlapped);
    }
    BOOL Close(HANDLE device) override { return inner_.Close(device); }

  protected:
    // The port behind this one, for an override that passes its call on.
    kport::KernelPort& Inner() const { return inner_; }

  private:
    kport::KernelPort& inner_;
};

}  // namespace testsupport
