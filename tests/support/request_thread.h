// One request through the installed kernel port on a thread of its own, so that the test can
// play the component (answer, refuse, cancel) while the request waits.
#pragma once

#include <cstdint>

#include "platform/kernel_port.h"
#include "platform/winapi.h"
#include "tests/support/patience.h"

namespace testsupport {

struct RequestThread {
    static constexpr DWORD kMaxRecordBytes = 16;

    RequestThread(HANDLE device, DWORD code, DWORD bytes)
        : device(device), code(code), bytes(bytes < kMaxRecordBytes ? bytes : kMaxRecordBytes) {}
    RequestThread(const RequestThread&) = delete;
    RequestThread& operator=(const RequestThread&) = delete;

    bool Start() {
        thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
        return thread != nullptr;
    }
    // The request may rightly wait out the platform's own request wait before it ends.
    bool Join() {
        const bool ended = WaitForSingleObject(thread, kRequestPatienceMs) == WAIT_OBJECT_0;
        if (ended)
            CloseHandle(thread);
        return ended;
    }

    HANDLE device;
    DWORD code;
    DWORD bytes;  // of `record` sent and answered
    kport::Limits limits = kport::kRequestLimits;
    uint8_t record[kMaxRecordBytes] = {};
    BOOL ok = FALSE;
    DWORD error = ERROR_IO_PENDING;
    HANDLE thread = nullptr;

  private:
    static DWORD WINAPI Run(LPVOID raw) {
        auto* self = static_cast<RequestThread*>(raw);
        self->ok =
            kport::Request(self->device, self->code, self->record, self->bytes, self->limits);
        self->error = self->ok ? ERROR_SUCCESS : GetLastError();
        return 0;
    }
};

}  // namespace testsupport
