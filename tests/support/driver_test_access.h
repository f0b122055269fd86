// The tests' one way into the driver object's state and its internal operations; the engine's
// state is reached from the set it returns through EngineTestAccess.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/asio/asio_ours.h"
#include "tests/support/engine_test_access.h"

// Gives tests static forwarders that take the driver object by reference and hold no state of
// their own. The data accessors return the live members, so a write through one changes the driver
// itself, and none of them takes a lock. The remaining calls run the driver's internal operations
// directly on the calling thread, which lets a test drive a period or a reset without the event
// thread.
struct DriverTestAccess {
    static CDevAll& Devices(AsioOurs& object) { return object.devices; }
    static ReentrantLock& CommandLock(AsioOurs& object) { return object.commandLock; }
    // SettleWakeUp enters and leaves this lock to wait out a wake-up that is still copying.
    static ReentrantLock& StateLock(AsioOurs& object) { return object.stateLock; }
    static ReentrantLock& PositionLock(AsioOurs& object) { return object.positionLock; }
    // The pointer carries no length, so a test that writes here must keep within the member's own
    // size.
    static char* ErrorMessage(AsioOurs& object) { return object.errorMessage; }
    static std::atomic<int32_t>& Running(AsioOurs& object) { return object.running; }
    static ASIOCallbacks*& Callbacks(AsioOurs& object) { return object.callbacks; }
    static std::atomic<int32_t>& BufferSize(AsioOurs& object) { return object.bufferSize; }
    // A plain integer, unlike BufferSize: reading it while another thread writes it is a data
    // race.
    static uint32_t& TransportEpoch(AsioOurs& object) { return object.transportEpoch; }
    static StreamPosition& Position(AsioOurs& object) { return object.position; }
    static uint32_t& DoubleBufferIndex(AsioOurs& object) { return object.doubleBufferIndex; }
    static protocol::SettingsRecord& Settings(AsioOurs& object) { return object.settings; }
    static std::atomic<ASIOError>& LastError(AsioOurs& object) { return object.lastError; }
    static ResetState& Reset(AsioOurs& object) { return object.resetState; }

    static bool HasDevice(AsioOurs& object) { return object.hasDevice(); }
    static void ChannelTotals(AsioOurs& object, ASIOLong* inputs, ASIOLong* outputs) {
        object.ChannelTotals(inputs, outputs);
    }
    static void ProcessPeriod(AsioOurs& object, int silent) { object.ProcessPeriod(silent); }
    static SinkResult OnPeriod(AsioOurs& object) { return object.OnPeriod(); }
    static SinkResult OnDeviceMessage(AsioOurs& object) { return object.OnDeviceMessage(); }
    static int CallAsioResetRequest(AsioOurs& object) { return object.callAsioResetRequest(); }
    static void AsioReset(AsioOurs& object) { object.AsioReset(); }
};
