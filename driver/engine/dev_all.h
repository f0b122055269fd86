// CDevAll: the driver's device set. It finds, opens and attaches the main instance among
// instances 1 to 4, learns its rate, sample width and channel counts, and runs the event
// thread from a successful open to the close.
#pragma once

#include "driver/engine/asio_thread.h"
#include "driver/engine/map_thread.h"
#include "protocol/records.h"

// The driver object's side of a period: CDevAll decides which periods to move and how, the
// processor moves one between the rings and the host.
// Whether a period reaches the host: the last two of a wake-up do, older ones being caught up
// move silently.
enum class PeriodDelivery { ToHost, Silent };

class PeriodProcessor {
  public:
    // One period: inputs to the host's half, the host's bufferSwitch unless the period is
    // silent, the same half to the outputs.
    virtual void ProcessPeriod(PeriodDelivery delivery) = 0;
    // `periods` went by on the device, whole rings of them, that no copy moved: the position
    // counts them all the same, so that it stays the device's own sample count.
    virtual void PeriodsLost(uint64_t periods) = 0;

  protected:
    ~PeriodProcessor() = default;
};

// Consecutive wake-ups without the kernel's position after which the stream is given up and
// the host asked for a reset: each one is at least a period, so by then a whole ring is lost.
constexpr int FAILED_POSITION_WAKEUPS_BEFORE_RESET = 64;

// What a wake-up leaves the driver object to tell the host, once no lock is held.
enum class WakeOutcome { Quiet, RingsReanchored, PositionLost };

// The sample widths a host can be told a type for: 16, 24 and 32-bit integers.
constexpr bool UsableSampleWidth(uint32_t bytes) {
    return bytes >= 2 && bytes <= 4;
}

// The rate taken when the device cannot say which one it runs at.
constexpr uint32_t PRESET_RATE = 44100;
// The rate only a lone instance streams at: with a second instance open it is refused.
constexpr int SINGLE_INSTANCE_RATE = 192000;

// What became of a rate change the host asked for.
enum class RateChange { Changed, Refused, Unconfirmed };

// Where a host channel lives: host channel numbers run through the present instances in slot
// order, inputs and outputs counted apart.
struct ChannelPlace {
    int slot = 0;
    int64_t index = 0;  // among the instance's channels of that direction
};

// A position read that takes longer than this many periods is a lost device, not a slow one:
// by then the host has missed its callbacks anyway. The floor is for short periods, so that
// the system's timer granularity alone never makes a read late.
constexpr uint32_t POSITION_READ_PERIODS = 4;
constexpr DWORD POSITION_READ_MIN_MS = 20;

constexpr int RATE_SETTLE_POLLS = 30;
constexpr DWORD RATE_SETTLE_INTERVAL_MS = 100;

class CDevAll : public CAsioTh {
  public:
    CDevAll() = default;
    // The map thread goes before the slots, which must not call it afterwards.
    ~CDevAll() override;

    // Prepares names and counters; `owner` receives the device messages and periods.
    void Init(DeviceEventSink* owner);

    // True when the main instance is open and attached and the thread runs; false after
    // closing everything again.
    bool OpenDevs();

    // True when a main instance was found, opened and attached.
    bool SetMain();

    // Detaches and closes every open instance, ends the thread, closes the events.
    void CloseDevs();

    // Instances the set found and attached when it opened, over both groups. A removal does
    // not lower it: whether the main instance is still there is OpenMain's answer.
    int32_t InstanceCount() const { return groups[0].instances + groups[1].instances; }
    bool AnyInstanceFound() const { return groups[0].instances > 0 || groups[1].instances > 0; }

    // What the driver object reads of the set, from any host thread.
    CDevOne* MainSlot() const { return mainSlot.load(std::memory_order_acquire); }
    // The main instance while it is open; null without one, once a removal or a refused
    // buffer release closed it, and from the first request that found it gone.
    CDevOne* OpenMain() const {
        CDevOne* main = MainSlot();
        return main != nullptr && main->IsOpen() && !main->Gone() ? main : nullptr;
    }
    int32_t CurrentRate() const { return currentRate.load(); }
    int32_t SampleWidth() const { return sampleWidth; }
    // Whether the last open refused the main instance for its sample width, and that width.
    bool SampleWidthRefused() const { return widthRefused; }
    uint32_t RefusedSampleWidth() const { return refusedWidth; }
    int32_t PeriodBytes() const { return periodBytes; }
    bool IsPresent(int slot) const { return present[slot]; }
    const DeviceGroup& Group(int group) const { return groups[group]; }
    CDevOne& Slot(int slot) { return slots[slot]; }
    // A host channel's active flag; `channel` is below CHANNEL_FLAGS.
    bool ChannelFlag(bool input, int channel) const {
        return (input ? inputActive : outputActive)[channel].load(std::memory_order_relaxed);
    }
    void MarkChannelActive(bool input, int channel) {
        (input ? inputActive : outputActive)[channel].store(true, std::memory_order_relaxed);
    }
    // The present instance and its own channel that host channel `channel` of a direction
    // names; false when the present instances have fewer channels.
    bool FindChannel(bool input, int64_t channel, ChannelPlace* place) const;

    // Gives every present instance its host block and shared block for `bufferSize` samples
    // per half, and hands each shared block to the kernel (the map request). True when all
    // hold them; false when none does.
    bool CreateBuf(int bufferSize);

    // Ends every instance's map request, frees its blocks and resets the channel flags. False
    // when the kernel kept a map past every limit (its block is then kept for good).
    bool ReleaseBlocks();

    // Whether the kernel let go of a block while the buffers existed, since the last call.
    bool TakeMapLost();

    // True when some open instance supports `rate`. Asks only; changes nothing.
    bool RateUsable(int rate);

    // Sets `rate` on every open instance, then waits for each to reach it (up to
    // RATE_SETTLE_POLLS reads apart by the settle interval, 3 s per instance) and takes the
    // main instance's stream rate as the set's rate. Changed when the device took the request
    // and confirmed a rate (even if it settled elsewhere than asked); Refused when it did not
    // take it; Unconfirmed when it took it but gave no usable stream rate afterwards: the
    // device is then asked back to the previous rate, and the set's rate stays that one.
    RateChange SetRateAndSettle(int rate);

    // Takes the main instance's stream rate as the set's rate when the device reports another
    // one (a change by another client, the panel or the device itself) and publishes it. True
    // when the rate moved; false when it did not or the device cannot say.
    bool FollowDeviceRate();

    // Zeroes the blocks and marks the open instances streaming. False without instances.
    bool PreStartDevs();

    // Starts every open instance, then the main one with the period event. False after a
    // refusal, with every instance stopped again.
    bool StartDevs();

    // Stops every open instance and resets the stream words of its header. True when the
    // device is known to be stopped: every stop request went through, or no start was
    // accepted since the last stop that did. False when an instance that was started refused
    // its stop.
    bool StopDevs();
    // A start was accepted and no stop has gone through since.
    bool StreamMayRun() const { return streamMayRun.load(); }

    // Ring positions for a start: the device reads every output ring from 0 and the host's
    // first period lands `leadSamples` later (the output pre-roll).
    void PrepareOutputRings(uint32_t leadSamples);
    // Input ring positions back to 0, after the priming period and before the device runs.
    void RewindInputRings();
    // Silence in half `half` of every output channel of the host blocks.
    void SilenceOutputHalves(int half);

    // One wake-up of the period event: asks the kernel for its position once, then moves
    // every period up to the one it reported, never beyond. Periods more than one behind move
    // silently; `processor` calls the host for the last two. The kernel's period index and its
    // time go to `kernelPeriod` and `periodTimeMs` before the first period moves. Whole rings
    // the device went through unseen are given back to the rings' counts and to `processor`
    // first (RingsReanchored). PositionLost once the position request has failed on
    // FAILED_POSITION_WAKEUPS_BEFORE_RESET wake-ups in a row. The caller holds the lock that
    // guards the blocks. No allocation; the position read is the only request.
    WakeOutcome FollowKernel(PeriodProcessor& processor, uint32_t* kernelPeriod,
                             uint32_t* periodTimeMs);

    // The main instance's period index, or 0 without a streaming main instance.
    uint32_t MainDriverPeriod();

    // Copies one period between the instances' rings and half `half` of the host buffers.
    // Event thread (and the priming period): no allocation, no request.
    void ReadInputs(int half);
    // The input positions of a period the host does not see, moved without copying.
    void SkipInputs(int half);
    void WriteOutputs(int half);

  private:
    friend struct EngineTestAccess;

    // Pause between two reads of the device rate while it settles; tests shorten it.
    DWORD rateSettleIntervalMs = RATE_SETTLE_INTERVAL_MS;
    bool widthRefused = false;
    uint32_t refusedWidth = 0;

    // Set by every start request an instance accepts, cleared by a stop that all of them took.
    std::atomic<bool> streamMayRun{false};

    enum class Survey { NewPeriod, Nothing };
    // Looks at every instance: silences the stopped ones, marks those with a new period.
    Survey SurveyInstances();
    // One step of every streaming instance's period index; false when none streams.
    bool AdvanceDriverPeriods();
    // Whole rings by which the device's output read position has run past where the driver's
    // write position puts it once the periods up to `kernelPeriod` are moved; each streaming
    // instance's ring counts are moved on by them. The main instance's count is returned.
    uint32_t ReanchorLostRings(uint32_t kernelPeriod);

    // Sends and watches the map requests; runs while the set is open.
    CMapThread mapThread;
    void StopMapThread();
    // How long the position read of a wake-up may take.
    kport::Limits PositionReadLimits() const;

    // The output pre-roll of the running stream, in bytes of one channel.
    uint32_t preRollBytes = 0;
    // Wake-ups in a row whose position request failed; the event thread's own.
    int failedPositionWakeups = 0;

    void ClearChannelFlags();
    // Tells one instance how many instances the driver streams and at which rate.
    void TellAsioState(CDevOne& slot, int32_t rate);
    // Asks every open instance for `rate`, then the main one as the stream's; false when none
    // took it.
    bool SendStreamRate(int32_t rate);

    // The set's rate has two writers: a host's change (SetRateAndSettle) and the event thread
    // following the device (FollowDeviceRate). Each store counts a generation under rateLock,
    // and a rate change counts one when it begins, so a device read that began before a
    // newer store or change is dropped instead of stored over it. rateLock is a leaf: held
    // only around these few words, never across a request.
    ReentrantLock rateLock;
    uint32_t rateGeneration = 0;
    // Counts a change as begun; the rate before it.
    int32_t BeginRateChange();
    uint32_t RateGeneration();
    void StoreRate(int32_t rate);
    // Stores `rate` unless a store or a change came after `generation`; `*previous` the rate
    // it replaced.
    bool StoreRateIfUnchanged(uint32_t generation, int32_t rate, int32_t* previous);
    // Called between the event thread's read of the device's rate and its store, when set:
    // the one place where a test holds that window open.
    void (*afterRateRead)(void* context) = nullptr;
    void* afterRateReadContext = nullptr;
    bool CreateDeviceEvents();
    void CloseDeviceEvents();
};
