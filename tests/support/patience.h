// How long a test waits for something another thread (the driver's event thread, a host
// thread, the simulated component) should do at once. A wait ends as soon as it is met, so the
// patience costs a passing test nothing; it is generous because the sanitizer builds and wine64
// share two cores with other builds, and a wait that runs out there is a fault to chase.
#pragma once

#include "platform/kernel_port.h"
#include "platform/winapi.h"

namespace testsupport {

constexpr DWORD kPatienceMs = 10000;

// For a wait that may rightly include the platform's own request wait: a request that pends
// until it is cancelled returns only after kport::kRequestWaitMs, and then it must still end.
constexpr DWORD kRequestPatienceMs = kport::kRequestWaitMs + kPatienceMs;

}  // namespace testsupport
