// AsioOurs: the driver object a host creates. It opens the device set while it is constructed
// and keeps it until it is destroyed; every device call goes through that set.
#pragma once

#include "driver/asio/asio_ours_base.h"
#include "driver/engine/device_event_sink.h"

// Calling contract towards hosts: every method may be called from any host thread, and from
// inside bufferSwitch and asioMessage (on the event thread or inside start's priming call);
// the last reference may be released there too. A command that cannot run where it was called
// (another thread's command is waiting for the very callback it was called from) returns
// ASE_InvalidMode without effect. A stop or disposeBuffers inside start's priming call wins:
// start then returns ASE_InvalidMode with the device stopped.
class AsioOurs final : public AsioOursBase, public DeviceEventSink, public PeriodProcessor {
  public:
    // Never fails: without a device the object still exists and says so through init and
    // getErrorMessage.
    explicit AsioOurs(IUnknown* outer);
    ~AsioOurs() override;

    ASIOBool init(void* sysHandle) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) override;
    ASIOError getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) override;
    ASIOError getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                            ASIOLong* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) override;
    ASIOError setClockSource(ASIOLong reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;

    // A host's rate as whole hertz: the rate plus 0.5, truncated. False for a value that no
    // 32-bit count can hold (NaN, infinite, out of range); *out is then untouched.
    static bool RoundRate(ASIOSampleRate rate, int32_t* out);

  private:
    // Tests reach the state and the operations below through one accessor.
    friend struct DriverTestAccess;

    // The engine reaches these through DeviceEventSink and PeriodProcessor only.
    // Run on the device set's event thread, each with a reference of the object's own held
    // around the calls into the host.
    SinkResult OnDeviceMessage() override;
    // Follows the kernel's period counter under stateLock: every pending period is moved, the
    // last two reach the host. One position request per wake-up; nothing allocated. Whole
    // rings lost are followed by a resync request, a position that stays unknown by a reset
    // request, both sent after the lock is released.
    SinkResult OnPeriod() override;
    // The main instance was removed: the stream ends and the host is asked for a reset.
    SinkResult OnMainLost() override;
    void DestroyOnEventThread() override;

    // The host's last release on a thread of its own waits for a callback in progress, as
    // stop does: a host may free what its callbacks use once that release returns. Inside a
    // callback, or on the driver's own thread, it returns at once.
    void BeforeLastReleaseReturns() override;

    // One period: position, inputs, the host's bufferSwitch unless the period is silent,
    // outputs, flip. Changes nothing without a running stream that has callbacks. The caller
    // holds stateLock (OnPeriod, or start for the priming period).
    void ProcessPeriod(PeriodDelivery delivery) override;
    // Counts periods that went by unseen into the position. The caller holds stateLock.
    void PeriodsLost(uint64_t periods) override;

    // What became of a message to the host.
    enum class MessageOutcome { NoHost, NotSupported, Sent };
    // When a message may reach the session's callbacks: while the host holds buffers, or
    // only while their stream runs.
    enum class MessageWhen { WithBuffers, WhileRunning };
    // Where a message's callbacks come from at each step: the buffers just given back in the
    // call that sends it, or else the session's, when `when` allows.
    // Why a reset request is sent: the device's loss (claimed once, by ReportDeviceLost), or
    // anything else (a rate that moved, a device message).
    enum class ResetCause { Other, Loss };
    struct MessageTarget {
        ASIOCallbacks* released = nullptr;
        MessageWhen when = MessageWhen::WithBuffers;
        ResetCause cause = ResetCause::Other;
    };
    // The one path of a message to the host: asks through asioMessage whether the host
    // supports `selector`, then sends it. No lock of the driver is held across either call;
    // the callbacks are looked up again after the question, since the host may give its
    // buffers back, stop, or let go of us while answering it.
    MessageOutcome SendToHost(ASIOLong selector, const MessageTarget& target);
    ASIOCallbacks* TargetCallbacks(const MessageTarget& target);

    // Sends kAsioResyncRequest to a host that declares support for it, while its stream runs,
    // with no lock of the driver held. True when it was delivered.
    bool callAsioResyncRequest();

    // Sends kAsioResetRequest to a host with buffers (or to the callbacks of buffers given
    // back in the very call that sends it), with no lock of the driver held. True when it went
    // to a host that declared support for it.
    bool callAsioResetRequest(ASIOCallbacks* released = nullptr,
                              ResetCause cause = ResetCause::Other);

    // Asks the host for a reset; once a request has reached it, buffers and starts are
    // refused for the rest of this object's life. Never called with a lock held, except by a
    // host that calls into the driver from inside bufferSwitch. A request is never raised
    // again from inside the host's answer to one (on the same thread).
    void AsioReset(ASIOCallbacks* released = nullptr);
    // The request itself, once AsioReset or ReportDeviceLost decided it is due.
    void DeliverResetRequest(ASIOCallbacks* released, ResetCause cause);

    // The main instance is gone while the host holds buffers: one reset request, whichever
    // path (removal, a refused release) noticed it first. `released` carries the callbacks
    // of buffers given back in the very call that lost the device; null otherwise. No lock.
    // A reset request for another cause that reaches the host once the device is lost (the
    // loss may come while it is on its way) counts as the loss's one: SendToHost claims the
    // loss for it just before the call and again after it.
    void ReportDeviceLost(ASIOCallbacks* released);
    std::atomic<bool> lossReported_{false};

    // A reference of the object's own, held by a host call that calls into the host (the
    // priming bufferSwitch, a reset request): the host may release the object in there, and
    // the call must still be able to finish. Declared first in such a call, so that it goes
    // after every lock.
    class SelfReference {
      public:
        explicit SelfReference(AsioOurs& object);
        ~SelfReference();
        SelfReference(const SelfReference&) = delete;
        SelfReference& operator=(const SelfReference&) = delete;

      private:
        AsioOurs& object_;
        bool held_;
    };

    // Event thread: a reference of the object's own from the first call into the host in a
    // wake-up to its end. False when the object is already being destroyed (nothing may be
    // called then).
    bool HoldForWakeup();
    // Gives it back at the end of the wake-up: LastReference when the host dropped every
    // other one meanwhile.
    SinkResult EndWakeup();
    bool wakeupHold_ = false;  // event thread only

    // commandLock for one host command, or a refusal (Held() false, nothing taken) where
    // waiting could deadlock: the caller is inside a callback that holds stateLock, and another
    // thread holds commandLock.
    class CommandScope {
      public:
        explicit CommandScope(AsioOurs& object);
        ~CommandScope();
        CommandScope(const CommandScope&) = delete;
        CommandScope& operator=(const CommandScope&) = delete;
        bool Held() const { return held_; }

      private:
        ReentrantLock& lock_;
        bool held_;
    };

    // Whether the host holds buffers (a session exists). Takes stateLock.
    bool HoldsBuffers();
    // Something the host negotiated no longer holds: the channel totals it was told, the size
    // or the rate its buffers were made for. Takes stateLock.
    bool HasResetReason();
    // After the rate moved: compares the channel totals with those the host was told, and
    // marks buffers that exist as made for another rate. No lock of the object held but
    // commandLock.
    void RateMoved();

    // The host's size against the device's limits: ASE_OK for a valid or an out-of-limits
    // size (the latter sets `outOfLimits` and makes the next start ask for a reset), or the
    // refusal.
    ASIOError CheckBufferSize(ASIOLong size, bool* outOfLimits);
    // Creates the blocks for a request that BufferRequestValid and CheckBufferSize accepted,
    // points every info into its instance's host block and begins the session. Under
    // commandLock.
    ASIOError MakeBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong size,
                          ASIOCallbacks* hostCallbacks, bool outOfLimits);
    // ASE_OK, or the refusal; `wantReset` set when the host must be asked for a reset once
    // the command's lock is released.
    ASIOError CanStart(bool* wantReset);
    // The rate change of setSampleRate, under commandLock: its result, the reset request
    // (if any) still to send.
    ASIOError ChangeRate(ASIOSampleRate sampleRate);
    ASIOError StartStreaming();
    // False when the device may still be streaming: an instance refused its stop.
    bool StopStreaming();
    // Stops, ends the session and frees the device set's blocks. Under commandLock.
    ASIOError EndSessionAndFreeBlocks();
    // The limits reply of the main instance; false when it is closed or the request fails.
    bool BufferLimits(protocol::BufferLimitsRecord* limits);
};

// The one clock source the driver offers.
inline constexpr char CLOCK_SOURCE_NAME[] = "Device";

// The panel program and the command line that starts it.
inline constexpr char PANEL_PROGRAM[] = "Mervapnl.exe";
inline constexpr char PANEL_COMMAND_FORMAT[] = "%s DrvConfig %d";
// Where the package records the panel's install folder (default value, 32-bit view).
inline constexpr char PANEL_KEY_PATH[] = "CLSID\\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}\\MERVAKEY";
