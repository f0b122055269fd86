// What the host was told of the channels, whether they changed since, and whether the host has
// been asked to reset. Every field is read and written only under resetLock, which is never held
// while another lock is taken. The reasons that belong to the host's buffers (their size, the
// rate they were made for) live with the buffers' session in the driver object.
#pragma once

#include <cstdint>

#include "driver/engine/reentrant_lock.h"

class AsioOurs;

struct ResetState {
    ResetState() = default;
    ResetState(const ResetState&) = delete;
    ResetState& operator=(const ResetState&) = delete;

    // Every flag and count to 0. The caller holds resetLock.
    void ClearLocked() {
        channelsChanged = false;
        resetRequested = false;
        reported = false;
        reportedInputs = 0;
        reportedOutputs = 0;
    }

    // Clears everything and sets the owner, under resetLock.
    void Reset(AsioOurs* newOwner) {
        ScopedLock guard(resetLock);
        ClearLocked();
        owner = newOwner;
    }

    // After a rate change: compares the owner's channel totals with those the host was given,
    // if it was given any.
    void Recheck();

    // The host has just been told these totals; they are what it knows from now on.
    void Reported(int32_t inputs, int32_t outputs) {
        ScopedLock guard(resetLock);
        reportedInputs = inputs;
        reportedOutputs = outputs;
        reported = true;
        channelsChanged = false;
    }

    // The channel totals differ from those the host was told.
    bool ChannelsChanged() {
        ScopedLock guard(resetLock);
        return channelsChanged;
    }

    bool ResetRequested() {
        ScopedLock guard(resetLock);
        return resetRequested;
    }

    void SetResetRequested() {
        ScopedLock guard(resetLock);
        resetRequested = true;
    }

    ReentrantLock resetLock;
    bool channelsChanged = false;
    bool resetRequested = false;
    int32_t reportedInputs = 0;
    int32_t reportedOutputs = 0;
    // Whether the host has been told the totals at all: counts it was never told are no
    // change (a host that sets its rate before it asks for the channels).
    bool reported = false;
    AsioOurs* owner = nullptr;  // set once construction has succeeded
};
