#include "driver/asio/asio_ours.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "driver/engine/block_header.h"
#include "driver/engine/trace.h"
#include "protocol/requests.h"

namespace {

constexpr uint32_t kPresetRate = 44100;

// Names of an instance's first two channels: [input][index in the instance][slot 0, other slot].
// Other slots carry the slot's number counted from 1.
constexpr const char* kChannelNameFormats[2][2][2] = {
    {{"OUT", "OUT (%d)"}, {"OUT(R)", "OUT(R) (%d)"}},
    {{"IN", "IN (%d)"}, {"IN(R)", "IN(R) (%d)"}},
};

// The rate the device itself runs at: the preset when it cannot say, 0 without a main instance.
int32_t DeviceRate(CDevAll& devices) {
    CDevOne* main = devices.mainSlot.load(std::memory_order_acquire);
    if (main == nullptr || !main->IsOpen())
        return 0;
    protocol::RateRecord rate{0, kPresetRate};
    if (!main->Request(protocol::IOCTL_GET_DEVICE_RATE, &rate, sizeof rate))
        rate.sampleRate = kPresetRate;
    return static_cast<int32_t>(rate.sampleRate);
}

}  // namespace

AsioOurs::AsioOurs(IUnknown* outer) : AsioOursBase(outer) {
    devices.Init(this);
    if (devices.OpenDevs() == 0) {
        CopyMessage(errorMessage, kNoDeviceMessage);
        return;
    }
    for (int i = 0; i < SLOTS_PER_GROUP; ++i) {
        CDevOne& slot = devices.slots[i];
        if (devices.present[i] == 0 || !slot.IsOpen())
            continue;
        protocol::ClientOptionRecord option{0, static_cast<uint32_t>(slot.clientOption)};
        slot.Request(protocol::IOCTL_SET_CLIENT_OPTION, &option, sizeof option);
    }
    // A failed read leaves the defaults set by the base part.
    CDevOne* main = devices.mainSlot.load();
    if (main != nullptr && main->IsOpen())
        main->Request(protocol::IOCTL_GET_SETTINGS, &settings, sizeof settings);
    lastError = ASE_OK;
    resetState.Reset(this);
}

AsioOurs::~AsioOurs() {
    // Streaming and buffers go before the handles they use.
    if (hasDevice() && bufferSize != 0) {
        StopStreaming();
        lastError = ASE_OK;
    }
    disposeBuffers();
    resetState.Reset(nullptr);
    devices.CloseDevs();
}

ASIOBool AsioOurs::init(void*) {
    return hasDevice() ? ASIOTrue : ASIOFalse;
}

void AsioOurs::ClearBufferFlags() {
    EnterCriticalSection(&resetState.resetLock);
    resetState.haveBuffers = 0;
    resetState.rateChanged = 0;
    LeaveCriticalSection(&resetState.resetLock);
}

ASIOError AsioOurs::start() {
    EnterCriticalSection(&commandLock);
    ASIOError result = CanStart();
    if (result == ASE_OK)
        result = StartStreaming();
    const ASIOError returned = Finish("AsioOurs::start()", result);
    LeaveCriticalSection(&commandLock);
    return returned;
}

ASIOError AsioOurs::CanStart() {
    if (!hasDevice())
        return ASE_NotPresent;
    if (bufferSize == 0)
        return ASE_InvalidMode;
    if (resetState.ResetRequested()) {
        AsioReset();
        return ASE_InvalidMode;
    }
    // The host is asked whether or not the request reaches it; the start stays refused.
    if (resetState.HasReason()) {
        AsioReset();
        return ASE_InvalidMode;
    }
    if (running != 0)
        stop();
    return ASE_OK;
}

ASIOError AsioOurs::StartStreaming() {
    // Held through the priming period, so that no wake-up sees the rings half prepared.
    EnterCriticalSection(&stateLock);
    EnterCriticalSection(&positionLock);
    doubleBufferIndex = 0;
    position.Reset(timeGetTime());
    LeaveCriticalSection(&positionLock);
    devices.PreStartDevs();

    const int32_t size = bufferSize;
    int32_t outputSlack = 0;
    int32_t outputLead = 0;
    CalcStreamOffsets(size, static_cast<uint32_t>(devices.currentRate.load()), settings.bufferLevel,
                      &outputSlack, &outputLead);
    running = 1;

    // The output pre-roll: the device starts reading at 0, the host's first period lands
    // outputLead samples later. Ring sizes are the driver's own, never the header's.
    const uint32_t preRoll =
        static_cast<uint32_t>(outputLead) * static_cast<uint32_t>(devices.sampleWidth);
    for (CDevOne& slot : devices.slots) {
        uint8_t* const header = slot.sharedBlock.address;
        if (!slot.IsOpen() || header == nullptr)
            continue;
        blockheader::Store(header, blockheader::kOutputReadPos, 0);
        blockheader::Store(header, blockheader::kOutputReadWraps, 0);
        blockheader::Store(header, blockheader::kOutputWritePos, 0);
        blockheader::Store(header, blockheader::kOutputWriteWraps, 0);
        if (preRoll < slot.geometry.ringBytes)
            blockheader::Store(header, blockheader::kOutputWritePos, preRoll);
    }

    // The host's first bufferSwitch, half 0, on this thread before the device runs.
    ProcessPeriod(0);

    for (CDevOne& slot : devices.slots) {
        uint8_t* const header = slot.sharedBlock.address;
        if (!slot.IsOpen() || header == nullptr)
            continue;
        blockheader::Store(header, blockheader::kInputReadPos, 0);
        blockheader::Store(header, blockheader::kInputReadWraps, 0);
        blockheader::Store(header, blockheader::kInputWritePos, 0);
        blockheader::Store(header, blockheader::kInputWriteWraps, 0);
    }
    LeaveCriticalSection(&stateLock);

    if (devices.StartDevs() != 0)
        return ASE_OK;
    stop();
    return ASE_NotPresent;
}

ASIOError AsioOurs::stop() {
    if (!hasDevice())
        return Finish("AsioOurs::stop()...", ASE_NotPresent);
    if (bufferSize == 0)
        return Finish("AsioOurs::stop()...", ASE_InvalidMode);
    StopStreaming();
    return Finish("AsioOurs::stop()...", ASE_OK);
}

void AsioOurs::StopStreaming() {
    // The headers are cleared under the lock too: a wake-up already under way then either
    // finishes before the stop or finds the counters equal, never a half-cleared header.
    EnterCriticalSection(&stateLock);
    running = 0;
    devices.StopDevs();
    LeaveCriticalSection(&stateLock);
}

ASIOError AsioOurs::getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) {
    ASIOLong inputs = 0;
    ASIOLong outputs = 0;
    if (hasDevice())
        ChannelTotals(&inputs, &outputs);
    if (numInputChannels != nullptr)
        *numInputChannels = inputs;
    if (numOutputChannels != nullptr)
        *numOutputChannels = outputs;
    if (!hasDevice())
        return Finish("AsioOurs::getChannels()", ASE_NotPresent);
    // What the host now knows is the reference for any later change of the counts.
    resetState.Reported(inputs, outputs);
    return Finish("AsioOurs::getChannels()", ASE_OK);
}

ASIOError AsioOurs::getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) {
    StreamLatencies latencies{0, 0};
    if (hasDevice()) {
        // Failed requests leave their zero presets: the device then adds nothing, and without
        // any size the output side reports the device's figure alone.
        protocol::LatencyRecord device{0, 0, 0};
        protocol::BufferLimitsRecord limits{0, 0, 0, 0};
        CDevOne* main = devices.mainSlot.load(std::memory_order_acquire);
        if (main != nullptr && main->IsOpen()) {
            main->Request(protocol::IOCTL_GET_LATENCIES, &device, sizeof device);
            main->Request(protocol::IOCTL_GET_BUFFER_LIMITS, &limits, sizeof limits);
        }
        EnterCriticalSection(&positionLock);
        const auto level = settings.bufferLevel;
        LeaveCriticalSection(&positionLock);
        latencies = ComposeLatencies(device.inputLatency, device.outputLatency, bufferSize,
                                     limits.preferredSize,
                                     static_cast<uint32_t>(devices.currentRate.load()), level);
    }
    if (inputLatency != nullptr)
        *inputLatency = latencies.input;
    if (outputLatency != nullptr)
        *outputLatency = latencies.output;
    return Finish("AsioOurs::getLatencies()...", hasDevice() ? ASE_OK : ASE_NotPresent);
}

bool AsioOurs::BufferLimits(protocol::BufferLimitsRecord* limits) {
    CDevOne* main = devices.mainSlot.load(std::memory_order_acquire);
    return main != nullptr && main->IsOpen() &&
           main->Request(protocol::IOCTL_GET_BUFFER_LIMITS, limits, sizeof *limits) != FALSE;
}

ASIOError AsioOurs::getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                                  ASIOLong* granularity) {
    protocol::BufferLimitsRecord limits{0, 0, 0, 0};
    ASIOError result = ASE_NotPresent;
    if (hasDevice() && BufferLimits(&limits))
        result = ASE_OK;
    else
        limits = protocol::BufferLimitsRecord{0, 0, 0, 0};
    if (minSize != nullptr)
        *minSize = limits.minSize;
    if (maxSize != nullptr)
        *maxSize = limits.maxSize;
    if (preferredSize != nullptr)
        *preferredSize = limits.preferredSize;
    if (granularity != nullptr)
        *granularity = limits.granularity;
    lastError = result;
    trace("AsioOurs::getBufferSize() : min=%d, max=%d, prefer=%d, granu=%d [%s]\n",
          static_cast<int>(limits.minSize), static_cast<int>(limits.maxSize),
          static_cast<int>(limits.preferredSize), static_cast<int>(limits.granularity),
          result == ASE_OK ? "SUCCEEDED" : "FAILED");
    return result;
}

ASIOError AsioOurs::CheckBufferSize(ASIOLong size) {
    EnterCriticalSection(&resetState.resetLock);
    resetState.sizeInvalid = 0;
    resetState.haveBuffers = 1;
    LeaveCriticalSection(&resetState.resetLock);

    protocol::BufferLimitsRecord limits{0, 0, 0, 0};
    if (!BufferLimits(&limits))
        return ASE_NotPresent;
    const int32_t min = limits.minSize;
    const int32_t max = limits.maxSize;
    const int32_t granularity = limits.granularity;
    const char* verdict = nullptr;
    int64_t suggested = 0;
    if (granularity == 0) {
        if (size != min) {
            verdict = ">>>>>::createBuffers() called with INVALID size. %d -> %d\n";
            suggested = min;
        }
    } else if (size < 0) {
        return ASE_InvalidParameter;
    } else if (size > max) {
        verdict = ">>>>>::createBuffers() called with TOO big size. %d -> %d\n";
        suggested = max;
    } else if (size < min) {
        verdict = ">>>>>::createBuffers() called with TOO small size. %d -> %d\n";
        suggested = min;
    } else if (size % granularity != 0) {
        // size is not negative here, so neither the remainder nor the next step overflows in
        // 64 bits; the suggestion only goes into the trace.
        verdict = ">>>>>::createBuffers() called with INVALID granularity. %d -> %d\n";
        suggested = (int64_t{size} / granularity + 1) * granularity;
    }
    if (verdict != nullptr) {
        trace(verdict, static_cast<int>(size), static_cast<int>(static_cast<int32_t>(suggested)));
        EnterCriticalSection(&resetState.resetLock);
        resetState.sizeInvalid = 1;
        resetState.haveBuffers = 1;
        LeaveCriticalSection(&resetState.resetLock);
    }
    return ASE_OK;
}

bool AsioOurs::RoundRate(ASIOSampleRate rate, int32_t* out) {
    // Converting a double that no int32 can hold is undefined, so such rates never get here.
    const double shifted = rate + 0.5;
    if (!std::isfinite(shifted) || shifted <= -2147483649.0 || shifted >= 2147483648.0)
        return false;
    *out = static_cast<int32_t>(shifted);
    return true;
}

ASIOError AsioOurs::canSampleRate(ASIOSampleRate sampleRate) {
    if (!hasDevice())
        return Finish("AsioOurs::canSampleRate()", ASE_NotPresent);
    // No rate rounds to 0 Hz or less; the device is not asked, since its refusal of a rate
    // answers 0 and would look like agreement to a rate of 0.
    int32_t r = 0;
    if (!RoundRate(sampleRate, &r) || r <= 0 || devices.CanFreq(r) == 0)
        return Finish("AsioOurs::canSampleRate()", ASE_NoClock);
    // The device offers whole rates only: a fraction is accepted when it is that rate.
    const double whole = static_cast<double>(static_cast<uint32_t>(r));
    const bool close = whole - 0.1 < sampleRate && sampleRate < whole + 0.1;
    return Finish("AsioOurs::canSampleRate()", close ? ASE_OK : ASE_NoClock);
}

ASIOError AsioOurs::getSampleRate(ASIOSampleRate* sampleRate) {
    if (!hasDevice())
        return Finish("AsioOurs::getSampleRate()", ASE_NotPresent);
    if (sampleRate == nullptr)
        return Finish("AsioOurs::getSampleRate()", ASE_InvalidParameter);
    *sampleRate = static_cast<double>(static_cast<uint32_t>(devices.currentRate.load()));
    return Finish("AsioOurs::getSampleRate()", ASE_OK);
}

ASIOError AsioOurs::setSampleRate(ASIOSampleRate sampleRate) {
    EnterCriticalSection(&commandLock);
    // Kept apart from lastError: a host answering the reset request below may call back into
    // the driver and change lastError before this call returns.
    ASIOError result = ASE_NoClock;
    if (!hasDevice()) {
        result = ASE_NotPresent;
    } else if (canSampleRate(sampleRate) == ASE_OK) {
        result = ASE_OK;
        int32_t r = 0;
        RoundRate(sampleRate, &r);
        const bool inEffect = r == devices.currentRate.load() && r == DeviceRate(devices);
        if (!inEffect) {
            if (devices.CheckFreq(r) != 0) {
                resetState.Recheck();
            } else {
                result = ASE_NoClock;
            }
        }
    }
    lastError = result;
    // Whatever became of the rate, a reason pending from before still goes to the host.
    if (resetState.HasReason())
        AsioReset();
    const ASIOError returned = Finish("AsioOurs::setSampleRate()", result);
    LeaveCriticalSection(&commandLock);
    return returned;
}

ASIOError AsioOurs::getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) {
    if (!hasDevice())
        return Finish("AsioOurs::getClockSources()", ASE_NotPresent);
    if (clocks == nullptr || numSources == nullptr)
        return Finish("AsioOurs::getClockSources()", ASE_InvalidParameter);
    // One source, always current; the host's array must hold at least one entry.
    clocks[0].index = 0;
    clocks[0].associatedChannel = 0;
    clocks[0].associatedGroup = 0;
    clocks[0].isCurrentSource = ASIOTrue;
    std::memcpy(clocks[0].name, kClockSourceName, sizeof kClockSourceName);
    *numSources = 1;
    return Finish("AsioOurs::getClockSources()", ASE_OK);
}

ASIOError AsioOurs::setClockSource(ASIOLong reference) {
    if (!hasDevice())
        return Finish("AsioOurs::setClockSource()", ASE_NotPresent);
    return Finish("AsioOurs::setClockSource()", reference == 0 ? ASE_OK : ASE_InvalidParameter);
}

ASIOError AsioOurs::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    if (!hasDevice())
        return Finish("AsioOurs::getSamplePosition()", ASE_NotPresent);
    // positionLock alone: a bufferSwitch in progress holds stateLock, not this one.
    EnterCriticalSection(&positionLock);
    const uint64_t samples = position.samplePosition;
    const uint64_t stamp = position.timeStampNs;
    LeaveCriticalSection(&positionLock);
    if (sPos != nullptr) {
        sPos->hi = static_cast<uint32_t>(samples >> 32);
        sPos->lo = static_cast<uint32_t>(samples);
    }
    if (tStamp != nullptr) {
        tStamp->hi = static_cast<uint32_t>(stamp >> 32);
        tStamp->lo = static_cast<uint32_t>(stamp);
    }
    return Finish("AsioOurs::getSamplePosition()", ASE_OK);
}

ASIOError AsioOurs::getChannelInfo(ASIOChannelInfo* info) {
    if (!hasDevice())
        return Finish("AsioOurs::getChannelInfo()", ASE_NotPresent);
    // The active flags hold CHANNEL_FLAGS entries per direction; nothing outside is read.
    if (info == nullptr || info->channel < 0 || info->channel >= CHANNEL_FLAGS)
        return Finish("AsioOurs::getChannelInfo()", ASE_InvalidParameter);

    const bool input = info->isInput != 0;
    const int32_t* active = input ? devices.inputActive : devices.outputActive;
    info->isActive = active[info->channel] != 0 ? ASIOTrue : ASIOFalse;
    info->channelGroup = 0;
    info->type =
        (devices.sampleWidth == 3 || devices.sampleWidth == 4) ? ASIOSTInt32LSB : ASIOSTInt16LSB;

    // Host channel numbers run through the present instances in slot order.
    int64_t c = info->channel;
    for (int s = 0; s < DEVICE_SLOTS; ++s) {
        if (devices.present[s] == 0)
            continue;
        const DeviceGroup& group = devices.groups[s / SLOTS_PER_GROUP];
        const int64_t n = input ? group.inputsPerInstance : group.outputsPerInstance;
        if (c < n) {
            // Channels from the third on keep whatever name the host left there.
            if (c < 2)
                wsprintfA(info->name, kChannelNameFormats[input ? 1 : 0][c][s == 0 ? 0 : 1], s + 1);
            break;
        }
        c -= n;
    }
    return Finish("AsioOurs::getChannelInfo()", ASE_OK);
}

ASIOError AsioOurs::createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong size,
                                  ASIOCallbacks* hostCallbacks) {
    EnterCriticalSection(&commandLock);
    ASIOError result = ASE_OK;
    if (!hasDevice()) {
        result = ASE_NotPresent;
    } else if (bufferSize != 0 || resetState.ResetRequested()) {
        result = ASE_InvalidMode;
    } else {
        result = CheckBufferSize(size);
        if (result == ASE_OK)
            result = AsioOursBase::createBuffers(bufferInfos, numChannels, size, hostCallbacks);
    }
    lastError = result;
    if (result != ASE_OK)
        ClearBufferFlags();
    trace("AsioOurs::createBuffers() : ch=%d, size=%d... %s\n", static_cast<int>(numChannels),
          static_cast<int>(size), result == ASE_OK ? "SUCCEEDED" : "FAILED");
    LeaveCriticalSection(&commandLock);
    return result;
}

ASIOError AsioOurs::disposeBuffers() {
    EnterCriticalSection(&commandLock);
    ASIOError result = ASE_OK;
    if (!hasDevice())
        result = ASE_NotPresent;
    else if (bufferSize == 0)
        result = ASE_InvalidMode;
    else
        result = ReleaseBuffers();
    ClearBufferFlags();
    const ASIOError returned = Finish("AsioOurs::disposeBuffers()...", result);
    LeaveCriticalSection(&commandLock);
    return returned;
}

ASIOError AsioOurs::ReleaseBuffers() {
    stop();
    // The period path reads the blocks only under stateLock, so none is touched after this.
    EnterCriticalSection(&stateLock);
    callbacks = nullptr;
    devices.DisposeBuf();
    bufferSize = 0;
    LeaveCriticalSection(&stateLock);
    return ASE_OK;
}

ASIOError AsioOurs::controlPanel() {
    lastError = ASE_OK;
    // No directory: the system's search for programs finds the panel.
    char commandLine[128];
    wsprintfA(commandLine, kPanelCommandFormat, kPanelProgram, 0);
    const UINT started = WinExec(commandLine, SW_SHOW);
    if (started < 32)
        MessageBoxA(nullptr, commandLine, nullptr, MB_OK);
    trace("AsioOurs::controlPanel() %s\n", started < 32 ? "FAILED" : "SUCCEEDED");
    return ASE_OK;
}

int AsioOurs::callAsioResetRequest() {
    EnterCriticalSection(&commandLock);
    trace("  AsioOurs::callAsioResetRequest\n");
    int delivered = 0;
    if (bufferSize == 0) {
        trace("  >> callAsioResetRequest() CANCELED. no pCbProc\n");
    } else {
        // The host's answer runs with both locks held; both are re-entrant, so a host that
        // calls back into the driver from inside it does so on the same thread.
        EnterCriticalSection(&stateLock);
        if (callbacks == nullptr || callbacks->asioMessage == nullptr) {
            trace("kAsioResetRequest Func failed. (no *CbProc)\n");
        } else if (callbacks->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr,
                                          nullptr) == 0) {
            trace("Non support kAsioResetRequest\n");
        } else if (callbacks == nullptr || callbacks->asioMessage == nullptr) {
            // The host gave its callbacks back while answering the query.
            trace("kAsioResetRequest Func failed. (no *CbProc)\n");
        } else {
            callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            trace("kAsioResetRequest Func Fin\n");
            delivered = 1;
        }
        LeaveCriticalSection(&stateLock);
    }
    LeaveCriticalSection(&commandLock);
    return delivered;
}

void AsioOurs::AsioReset() {
    if (callAsioResetRequest() == 1) {
        trace("AsioOurs::AsioReset() succeeded.\n");
        resetState.SetResetRequested();
    } else {
        trace("AsioOurs::AsioReset() failed......\n");
    }
}

void AsioOurs::OnDeviceMessage() {
    CDevOne* main = devices.mainSlot.load(std::memory_order_acquire);
    if (main == nullptr || !main->IsOpen())
        return;
    protocol::AsioMessageRecord record{0, 0};
    if (!main->Request(protocol::IOCTL_GET_ASIO_MESSAGE, &record, sizeof record) ||
        record.messages == 0)
        return;
    if ((record.messages & protocol::kMessageResetRequest) != 0) {
        AsioReset();
    } else if ((record.messages & protocol::kMessageNoAction) == 0) {
        trace("Unknown AsioMessages... : cmd=%d\n", static_cast<int>(record.messages));
    }
}

namespace {

constexpr uint32_t kRingPeriods = protocol::kRingPeriods;

// The main instance's period index, or 0 without a streaming main instance.
uint32_t MainDriverPeriod(CDevAll& devices) {
    CDevOne* main = devices.mainSlot.load(std::memory_order_acquire);
    if (main == nullptr || !main->IsOpen() || main->streaming.load() == 0 ||
        main->sharedBlock.address == nullptr)
        return 0;
    return blockheader::Load(main->sharedBlock.address, blockheader::kDriverPeriod);
}

// One step of every streaming instance's period index; false when none streams.
bool AdvanceDriverPeriods(CDevAll& devices) {
    bool any = false;
    for (CDevOne& slot : devices.slots) {
        uint8_t* const header = slot.sharedBlock.address;
        if (!slot.IsOpen() || slot.streaming.load() == 0 || header == nullptr)
            continue;
        const uint32_t next =
            (blockheader::Load(header, blockheader::kDriverPeriod) + 1) % kRingPeriods;
        blockheader::Store(header, blockheader::kDriverPeriod, next);
        any = true;
    }
    return any;
}

enum class Survey { NewPeriod, Nothing };

// Looks at every instance: silences the stopped ones, marks those with a new period.
Survey SurveyInstances(CDevAll& devices) {
    int closed = 0;
    int open = 0;
    int stopped = 0;
    for (CDevOne& slot : devices.slots) {
        if (!slot.IsOpen()) {
            ++closed;
            continue;
        }
        ++open;
        uint8_t* const header = slot.sharedBlock.address;
        if (header == nullptr)
            return Survey::Nothing;
        if (blockheader::Load(header, blockheader::kStopped) == 1) {
            if (slot.hostBase != nullptr)
                std::memset(slot.hostBase, 0, slot.geometry.hostBytes);
            blockheader::Store(header, blockheader::kStopSeen, 1);
            slot.streaming.store(0);
            ++stopped;
        } else if (blockheader::Load(header, blockheader::kDevicePeriod) ==
                   blockheader::Load(header, blockheader::kDriverPeriod)) {
            return Survey::Nothing;
        } else {
            slot.streaming.store(1);
        }
    }
    if (closed == DEVICE_SLOTS || stopped == open)
        return Survey::Nothing;
    return Survey::NewPeriod;
}

}  // namespace

// Event thread. Runs with stateLock held throughout: disposeBuffers releases the blocks under
// that lock, so no block read here is being or has been released. No allocation; the one
// request per wake-up is the position read.
void AsioOurs::OnPeriod() {
    EnterCriticalSection(&stateLock);
    bool asked = false;
    // Never more periods in one wake-up than the rings hold, whatever the headers say.
    int budget = static_cast<int>(kRingPeriods);
    while (budget > 0 && SurveyInstances(devices) == Survey::NewPeriod) {
        CDevOne* main = devices.mainSlot.load(std::memory_order_acquire);
        if (main == nullptr || !main->IsOpen())
            break;
        if (!asked) {
            protocol::StreamPositionRecord record{0, timeGetTime(), 0, 0};
            // An index outside the ring is no period of ours: the wake-up is dropped like a
            // failed request, and the counters keep what it would have moved.
            if (!main->Request(protocol::IOCTL_GET_STREAM_POSITION, &record, sizeof record) ||
                record.periodIndex >= kRingPeriods)
                break;
            asked = true;
            position.periodTimeMs = record.periodTime;
            position.kernelPeriod = record.periodIndex;
        } else if (MainDriverPeriod(devices) == position.kernelPeriod) {
            // Caught up with the period the kernel reported. Any newer one was signalled
            // after this wake-up began and brings a wake-up of its own.
            break;
        }
        if (!AdvanceDriverPeriods(devices))
            break;
        // Catch up: periods more than one behind the kernel's move without the host.
        for (;;) {
            const uint32_t d = MainDriverPeriod(devices);
            --budget;
            if (d == position.kernelPeriod || (d + 1) % kRingPeriods == position.kernelPeriod) {
                ProcessPeriod(0);
                break;
            }
            ProcessPeriod(1);
            if (budget <= 0 || !AdvanceDriverPeriods(devices)) {
                budget = 0;
                break;
            }
        }
    }
    LeaveCriticalSection(&stateLock);
}

void AsioOurs::ProcessPeriod(int silent) {
    EnterCriticalSection(&stateLock);
    if (running == 0 || callbacks == nullptr) {
        LeaveCriticalSection(&stateLock);
        return;
    }
    const uint32_t mainPeriod = MainDriverPeriod(devices);
    // Before the callback, so that a host asking inside it sees this buffer counted.
    EnterCriticalSection(&positionLock);
    position.Advance(static_cast<uint32_t>(bufferSize.load()),
                     static_cast<uint32_t>(devices.currentRate.load()), mainPeriod);
    LeaveCriticalSection(&positionLock);
    const uint32_t half = doubleBufferIndex;
    devices.ReadInputs(static_cast<int>(half));
    if (silent == 0 && callbacks != nullptr && callbacks->bufferSwitch != nullptr)
        callbacks->bufferSwitch(static_cast<ASIOLong>(half), ASIOTrue);
    // A host that stopped or gave its buffers back inside the call has cleared the streaming
    // flags, and the copy then moves nothing.
    devices.WriteOutputs(static_cast<int>(half));
    doubleBufferIndex = half == 0 ? 1 : 0;
    LeaveCriticalSection(&stateLock);
}
