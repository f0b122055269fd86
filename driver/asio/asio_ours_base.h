// AsioOursBase: the driver object's state, its IUnknown side and the IASIO methods that need
// no device. Its address is the object's IASIO pointer; its CUnknown part is the inner unknown.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/asio/asio.h"
#include "driver/asio/reset_state.h"
#include "driver/asio/unknown.h"
#include "driver/engine/dev_all.h"
#include "driver/engine/reentrant_lock.h"
#include "driver/engine/stream_timing.h"
#include "platform/winapi.h"
#include "protocol/records.h"

constexpr int ERROR_MESSAGE_BYTES = 124;
inline constexpr char kNoDeviceMessage[] = "Can not found a device. Please connect the device.";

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

    // The host's buffers: counts the infos of each direction against the channel totals,
    // creates the blocks, points every info into its instance's host block and takes the
    // callbacks. Reached only through AsioOurs::createBuffers, under commandLock.
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong bufferSize,
                            ASIOCallbacks* callbacks) override;

  protected:
    // At least one open instance in the device set, and the main one still open: a removal
    // or a refused buffer release leaves the object as if it had been made without a device.
    bool hasDevice() const {
        return (devices.Group(0).instances > 0 || devices.Group(1).instances > 0) &&
               devices.OpenMain() != nullptr;
    }

    // The channel totals the host is told: each group's instances times its per-instance
    // counts, summed over both groups.
    void ChannelTotals(ASIOLong* inputs, ASIOLong* outputs) const;

    CDevAll devices;

    // The driver's locks, in the one order in which a thread may take them:
    //
    //   commandLock -> stateLock -> positionLock -> (a slot's own lock)
    //   resetLock: alone, never while taking another
    //
    // All are re-entrant. The host's bufferSwitch runs under stateLock (so stop and
    // disposeBuffers wait for a callback in progress, and the blocks stay put while the host
    // reads them). A host that calls a command from inside that callback would then take
    // commandLock after stateLock, against the order: such a call only tries commandLock, and
    // if another thread holds it (a command that may be waiting for this very callback) it
    // returns ASE_InvalidMode without effect. The host's asioMessage is called with no lock
    // held at all, so its handler may wait for any other host thread. No thread joins itself
    // and no lock is held across a host call other than bufferSwitch.
    ReentrantLock commandLock;   // buffer, rate and transport changes of the host's commands
    ReentrantLock stateLock;     // running, callbacks, the buffers; held around every period
    ReentrantLock positionLock;  // samplePosition, timeStampNs, settings (read by getLatencies)
    char errorMessage[ERROR_MESSAGE_BYTES] = {};
    std::atomic<int32_t> running{0};
    ASIOCallbacks* callbacks = nullptr;  // under stateLock
    std::atomic<int32_t> bufferSize{0};  // 0 while no host buffers exist
    // Counts every stop and release of the buffers, under stateLock: a start sees from it
    // whether its own priming callback stopped the stream.
    uint32_t transportEpoch = 0;
    // samplesDone, periodTimeMs and kernelPeriod under stateLock; the published
    // samplePosition and timeStampNs also under positionLock.
    StreamPosition position;
    uint32_t doubleBufferIndex = 0;  // the half of the next period, under stateLock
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
