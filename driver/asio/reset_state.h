// Why the host must be asked to reset, and whether it has been. Every field is read and
// written only under resetLock, which is never held while another lock is taken.
#pragma once

#include <cstdint>

#include "platform/winapi.h"

class AsioOurs;

struct ResetState {
    ResetState() { InitializeCriticalSection(&resetLock); }
    ~ResetState() { DeleteCriticalSection(&resetLock); }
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
        EnterCriticalSection(&resetLock);
        ClearLocked();
        owner = newOwner;
        LeaveCriticalSection(&resetLock);
    }

    // After a rate change: compares the owner's channel totals with those the host was given,
    // and marks existing buffers as made for another rate.
    void Recheck();

    // The host has just been told these totals; they are what it knows from now on.
    void Reported(int32_t inputs, int32_t outputs) {
        EnterCriticalSection(&resetLock);
        reportedInputs = inputs;
        reportedOutputs = outputs;
        channelsChanged = 0;
        LeaveCriticalSection(&resetLock);
    }

    // Something the host negotiated no longer holds.
    bool HasReason() {
        EnterCriticalSection(&resetLock);
        const bool reason = channelsChanged != 0 || sizeInvalid != 0 || rateChanged != 0;
        LeaveCriticalSection(&resetLock);
        return reason;
    }

    bool ResetRequested() {
        EnterCriticalSection(&resetLock);
        const bool requested = resetRequested != 0;
        LeaveCriticalSection(&resetLock);
        return requested;
    }

    void SetResetRequested() {
        EnterCriticalSection(&resetLock);
        resetRequested = 1;
        LeaveCriticalSection(&resetLock);
    }

    CRITICAL_SECTION resetLock;
    int32_t channelsChanged = 0;
    int32_t rateChanged = 0;
    int32_t sizeInvalid = 0;
    int32_t haveBuffers = 0;
    int32_t resetRequested = 0;
    int32_t reportedInputs = 0;
    int32_t reportedOutputs = 0;
    AsioOurs* owner = nullptr;  // set once construction has succeeded
};
