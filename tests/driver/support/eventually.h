// Waiting in tests for state that has no event of its own, and for a driver object's end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "driver/asio/unknown.h"
#include "driver/engine/thread_base.h"
#include "platform/winapi.h"

namespace testsupport {

constexpr DWORD kPatienceMs = 5000;

// Polls `done` until it holds or the patience runs out.
inline bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        Sleep(1);
    }
    return true;
}

// Gives back the host's last reference to a driver object. The host sees 0 at once; a wake-up
// on the driver's own thread may still hold the object for a moment and end it there, so the
// end is waited for rather than expected on return.
inline ::testing::AssertionResult ReleasedAndEnded(IUnknown* object) {
    const ULONG left = object->Release();
    if (left != 0)
        return ::testing::AssertionFailure() << "the host still holds " << left << " reference(s)";
    if (!Eventually([] { return liveObjectCount.load() == 0 && RunningDriverThreads() == 0; }))
        return ::testing::AssertionFailure() << "the object or its thread outlived the release";
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
