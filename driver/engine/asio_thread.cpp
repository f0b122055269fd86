#include "driver/engine/asio_thread.h"

CAsioTh::~CAsioTh() {
    if (threadHandle != nullptr)
        Stop();
}

// Runs at time-critical priority for the life of the open set. Here and in the handlers it
// calls: no allocation, no blocking beyond the driver object's locks and a slot's own lock
// (held around a single request or a close), no formatting of diagnostics unless tracing is on.
DWORD CAsioTh::Run() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        waitHandles[WAIT_QUIT] = quitEvent.Get();
        const DWORD r = WaitForMultipleObjects(WAIT_COUNT, waitHandles, FALSE, INFINITE);
        if (r == WAIT_FAILED) {
            Sleep(1);  // never spin at time-critical priority
            continue;
        }
        const DWORD index = r - WAIT_OBJECT_0;
        if (index == WAIT_QUIT)
            return 1;
        if (index >= WAIT_FIRST_SLOT && index < WAIT_FIRST_SLOT + DEVICE_SLOTS) {
            DeviceEventSink* const sink = driver;
            if (OnSlotRemoved(static_cast<int>(index - WAIT_FIRST_SLOT)) && sink != nullptr &&
                sink->OnMainLost() == SinkResult::LastReference) {
                sink->DestroyOnEventThread();
                return 0;
            }
        } else if (index == WAIT_MESSAGE || index == WAIT_PERIOD) {
            DeviceEventSink* const sink = driver;
            if (sink == nullptr)
                continue;
            const SinkResult result =
                index == WAIT_MESSAGE ? sink->OnDeviceMessage() : sink->OnPeriod();
            if (index == WAIT_MESSAGE)
                messagesHandled.fetch_add(1);
            if (result == SinkResult::LastReference) {
                // The set, and this thread object with it, is gone after this call.
                sink->DestroyOnEventThread();
                return 0;
            }
        }
        // Anything else (an abandoned wait) only leads to the next wait.
    }
}

bool CAsioTh::OnSlotRemoved(int slot) {
    CDevOne& removed = slots[slot];
    const bool wasOpen = removed.IsOpen();
    removed.Close();
    CDevOne* expected = &removed;
    if (mainSlot.load(std::memory_order_acquire) != expected)
        return false;
    for (CDevOne& candidate : slots) {
        if (candidate.IsOpen() && !candidate.Gone()) {
            // Only if the main slot is still the removed one: closing the set on a host
            // thread may have cleared it meanwhile, and that must stay.
            mainSlot.compare_exchange_strong(expected, &candidate, std::memory_order_acq_rel);
            return false;
        }
    }
    // A second signal for a slot already closed loses nothing new.
    return wasOpen;
}
