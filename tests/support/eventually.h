// Waiting in tests for state that has no event of its own.
#pragma once

#include <chrono>
#include <functional>

#include "platform/winapi.h"
#include "tests/support/patience.h"

namespace testsupport {

// Polls `done` until it holds or the patience runs out; it is asked once more at the end, so
// that a slow last poll does not turn a met condition into a failure.
inline bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        Sleep(1);
    }
    return true;
}

}  // namespace testsupport
