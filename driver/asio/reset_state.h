// Why the host must be asked to reset, and whether it has been. Every field is read and
// written only under resetLock, which is never held while another lock is taken.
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
        channelsChanged = 0;
        rateChanged = 0;
        sizeInvalid = 0;
        haveBuffers = 0;
        resetRequested = 0;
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
    // and marks existing buffers as made for another rate.
    void Recheck();

    // The host has just been told these totals; they are what it knows from now on.
    void Reported(int32_t inputs, int32_t outputs) {
        ScopedLock guard(resetLock);
        reportedInputs = inputs;
        reportedOutputs = outputs;
        channelsChanged = 0;
    }

    // Something the host negotiated no longer holds.
    bool HasReason() {
        ScopedLock guard(resetLock);
        return channelsChanged != 0 || sizeInvalid != 0 || rateChanged != 0;
    }

    bool ResetRequested() {
        ScopedLock guard(resetLock);
        return resetRequested != 0;
    }

    void SetResetRequested() {
        ScopedLock guard(resetLock);
        resetRequested = 1;
    }

    ReentrantLock resetLock;
    int32_t channelsChanged = 0;
    int32_t rateChanged = 0;
    int32_t sizeInvalid = 0;
    int32_t haveBuffers = 0;
    int32_t resetRequested = 0;
    int32_t reportedInputs = 0;
    int32_t reportedOutputs = 0;
    AsioOurs* owner = nullptr;  // set once construction has succeeded
};
