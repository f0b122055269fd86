// AsioOursBase: the driver object's state, its IUnknown side and the IASIO methods that need
// no device. Its address is the object's IASIO pointer; its CUnknown part is the inner unknown.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "driver/asio/asio.h"
#include "driver/asio/reset_state.h"
#include "driver/asio/unknown.h"
#include "driver/engine/dev_all.h"
#include "driver/engine/reentrant_lock.h"
#include "driver/engine/stream_timing.h"
#include "platform/winapi.h"
#include "protocol/records.h"

constexpr int ERROR_MESSAGE_BYTES = 124;
inline constexpr char NO_DEVICE_MESSAGE[] = "Can not found a device. Please connect the device.";

// The host's stream, from a start's priming period to the stop that ends it.
struct RunningStream {
    uint32_t nextHalf = 0;  // the half of the next period
};

// The host's buffers, from a createBuffers that made them to their release: the size and
// callbacks they were made with, why they may no longer fit, and the stream while it runs.
// The device set's blocks exist exactly as long as this does: it is made right after the
// blocks and ended right before they are released.
struct PreparedSession {
    int32_t bufferSize = 0;
    ASIOCallbacks* callbacks = nullptr;
    bool sizeOutOfLimits = false;   // accepted by createBuffers, refused by start
    bool madeForOtherRate = false;  // the rate moved after they were made
    bool blocksLetGo = false;       // the kernel ended a map: they stream nothing any more
    std::optional<RunningStream> stream;
};

class AsioOursBase : public IASIO, public CUnknown {
  public:
    explicit AsioOursBase(IUnknown* outer);
    ~AsioOursBase() override;

    // IUnknown of IASIO, forwarded to the controlling unknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Grants IASIO under the driver's class identifier, then what CUnknown grants.
    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** ppv) override;

    void getDriverName(char* name) override;
    ASIOLong getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError future(ASIOLong selector, void* opt) override;
    ASIOError outputReady() override;

  protected:
    // At least one open instance in the device set, and the main one still open: a removal
    // or a refused buffer release leaves the object as if it had been made without a device.
    bool hasDevice() const { return devices.AnyInstanceFound() && devices.OpenMain() != nullptr; }

    // The channel totals the host is told: each group's instances times its per-instance
    // counts, summed over both groups.
    void ChannelTotals(ASIOLong* inputs, ASIOLong* outputs) const;

    CDevAll devices;

    // The driver's locks, in the one order in which a thread may take them:
    //
    //   commandLock -> stateLock -> positionLock -> (a slot's own lock)
    //     -> (the map thread's jobMutex_ -> stateMutex_)
    //   resetLock, (the device set's rateLock): each alone, never while taking another
    //
    // The driver object's are re-entrant. The host's bufferSwitch runs under stateLock (so stop and
    // disposeBuffers wait for a callback in progress, and the blocks stay put while the host
    // reads them). A host that calls a command from inside that callback would then take
    // commandLock after stateLock, against the order: such a call only tries commandLock, and
    // if another thread holds it (a command that may be waiting for this very callback) it
    // returns ASE_InvalidMode without effect. The host's asioMessage is called with no lock
    // held at all, so its handler may wait for any other host thread. No thread joins itself
    // and no lock is held across a host call other than bufferSwitch.
    ReentrantLock commandLock;   // buffer, rate and transport changes of the host's commands
    ReentrantLock stateLock;     // the session and its stream; held around every period
    ReentrantLock positionLock;  // samplePosition, timeStampNs, settings (read by getLatencies)
    char errorMessage[ERROR_MESSAGE_BYTES] = {};

    // Under stateLock. The one answer to "has the host buffers" and "is it running".
    std::optional<PreparedSession> session;
    // Counts every stream and session that ended, under stateLock: a call into the host sees
    // from it whether the host ended what the call was made for.
    uint32_t transportEpoch = 0;

    // Begin and end the session and its stream; the caller holds stateLock. The session's
    // two also publish its size below.
    void BeginSession(int32_t bufferSize, ASIOCallbacks* callbacks, bool sizeOutOfLimits);
    void EndSession();
    void BeginStream();
    // True when a stream was running.
    bool EndStream();

    // The session's size (0 without one) for getLatencies, which must not wait for a callback
    // in progress under stateLock: a host may ask from one thread while its bufferSwitch waits
    // for that thread. Written only by BeginSession and EndSession. getLatencies reports from
    // it and decides on it alone whether its figure needs the device's preferred size; no other
    // decision of the driver is taken on it.
    std::atomic<int32_t> publishedBufferSize{0};

    // samplesDone, periodTimeMs and kernelPeriod under stateLock; the published
    // samplePosition and timeStampNs also under positionLock.
    StreamPosition position;
    protocol::SettingsRecord settings = {};
    std::atomic<ASIOError> lastError{ASE_OK};
    ResetState resetState;

    // Writes the 124 bytes of an error message from a NUL-terminated text.
    static void CopyMessage(char* to, const char* from);

    // Stores `result` as lastError, traces "<method> SUCCEEDED/FAILED" and returns it.
    ASIOError Finish(const char* method, ASIOError result);

  private:
    // A rate change makes the reset state compare the channel totals the host was told.
    friend struct ResetState;
    // Tests reach the state through one accessor, never through public members.
    friend struct DriverTestAccess;
};
