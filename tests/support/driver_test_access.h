// The tests' one way into the driver object's state and its internal operations; the engine's
// state is reached from the set it returns through EngineTestAccess.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "driver/asio/asio_ours.h"
#include "tests/support/engine_test_access.h"

struct DriverTestAccess {
    static CDevAll& Devices(AsioOurs& object) { return object.devices; }
    static ReentrantLock& CommandLock(AsioOurs& object) { return object.commandLock; }
    static ReentrantLock& StateLock(AsioOurs& object) { return object.stateLock; }
    static ReentrantLock& PositionLock(AsioOurs& object) { return object.positionLock; }
    static char* ErrorMessage(AsioOurs& object) { return object.errorMessage; }
    // The host's buffers and stream, as the driver keeps them (under StateLock), and the size
    // it publishes of them for getLatencies.
    using Session = PreparedSession;
    static std::optional<Session>& SessionOf(AsioOurs& object) { return object.session; }
    // Whether the session's stream runs, read under StateLock.
    static bool Running(AsioOurs& object) {
        ScopedLock state(object.stateLock);
        return object.session.has_value() && object.session->stream.has_value();
    }
    static const std::atomic<int32_t>& BufferSize(AsioOurs& object) {
        return object.publishedBufferSize;
    }
    // Begins or ends a session without blocks, for tests of what the host is sent.
    static void BeginSession(AsioOurs& object, int32_t size, ASIOCallbacks* callbacks) {
        ScopedLock state(object.stateLock);
        object.BeginSession(size, callbacks, false);
    }
    static void EndSession(AsioOurs& object) {
        ScopedLock state(object.stateLock);
        object.EndSession();
    }
    // A flag of the session's, under StateLock; false without a session.
    static bool SessionFlag(AsioOurs& object, bool Session::*flag) {
        ScopedLock state(object.stateLock);
        return object.session.has_value() && (*object.session).*flag;
    }
    static void SetSessionFlag(AsioOurs& object, bool Session::*flag, bool value) {
        ScopedLock state(object.stateLock);
        if (object.session)
            (*object.session).*flag = value;
    }
    static uint32_t& TransportEpoch(AsioOurs& object) { return object.transportEpoch; }
    static StreamPosition& Position(AsioOurs& object) { return object.position; }
    // The half of the running stream's next period; the caller holds StateLock.
    static uint32_t NextHalf(AsioOurs& object) { return object.session->stream->nextHalf; }
    static protocol::SettingsRecord& Settings(AsioOurs& object) { return object.settings; }
    static std::atomic<ASIOError>& LastError(AsioOurs& object) { return object.lastError; }
    static ResetState& Reset(AsioOurs& object) { return object.resetState; }

    static bool HasDevice(AsioOurs& object) { return object.hasDevice(); }
    static void ChannelTotals(AsioOurs& object, ASIOLong* inputs, ASIOLong* outputs) {
        object.ChannelTotals(inputs, outputs);
    }
    static void ProcessPeriod(AsioOurs& object, PeriodDelivery delivery) {
        ScopedLock state(object.stateLock);
        object.ProcessPeriod(delivery);
    }
    static void RateMoved(AsioOurs& object) { object.RateMoved(); }
    static SinkResult OnPeriod(AsioOurs& object) { return object.OnPeriod(); }
    static SinkResult OnDeviceMessage(AsioOurs& object) { return object.OnDeviceMessage(); }
    static bool CallAsioResetRequest(AsioOurs& object) { return object.callAsioResetRequest(); }
    static void AsioReset(AsioOurs& object) { object.AsioReset(); }
};
