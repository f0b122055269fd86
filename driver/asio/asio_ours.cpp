#include "driver/asio/asio_ours.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "driver/engine/trace.h"
#include "platform/full_path.h"
#include "protocol/requests.h"

namespace {

// At most 10 digits: the whole text stays well inside the host's message field.
constexpr char kUnusableWidthFormat[] =
    "The device reports a sample width of %u bytes; only 2, 3 or 4 bytes can be streamed.";

// Names of an instance's first two channels: [input][index in the instance][slot 0, other slot].
// Other slots carry the slot's number counted from 1.
constexpr int NAMED_CHANNELS = 2;
constexpr const char* kChannelNameFormats[2][NAMED_CHANNELS][2] = {
    {{"OUT", "OUT (%d)"}, {"OUT(R)", "OUT(R) (%d)"}},
    {{"IN", "IN (%d)"}, {"IN(R)", "IN(R) (%d)"}},
};

// The rate the device itself runs at: the preset when it cannot say, 0 without a main instance.
int32_t DeviceRate(CDevAll& devices) {
    CDevOne* main = devices.OpenMain();
    if (main == nullptr)
        return 0;
    protocol::RateRecord rate{0, kPresetRate};
    if (!main->Request(protocol::IOCTL_GET_DEVICE_RATE, &rate, sizeof rate))
        rate.sampleRate = kPresetRate;
    return static_cast<int32_t>(rate.sampleRate);
}

// A host's buffer request as far as it can be judged without touching the device: a count
// within the device's channels (checked before the array is read, so a count larger than the
// host's array is never followed), every channel one the device has and none twice, and the
// callbacks a stream needs.
bool BufferRequestValid(const ASIOBufferInfo* infos, ASIOLong count, const ASIOCallbacks* host,
                        ASIOLong totalInputs, ASIOLong totalOutputs) {
    if (host == nullptr || host->bufferSwitch == nullptr)
        return false;
    if (count < 0 || int64_t{count} > int64_t{totalInputs} + totalOutputs)
        return false;
    if (count > 0 && infos == nullptr)
        return false;
    // Valid numbers lie below CHANNEL_FLAGS in each direction, so the seen flags cover them.
    bool seen[2][CHANNEL_FLAGS] = {};
    for (ASIOLong i = 0; i < count; ++i) {
        const bool input = infos[i].isInput != 0;
        const ASIOLong channel = infos[i].channelNum;
        if (channel < 0 || channel >= (input ? totalInputs : totalOutputs) ||
            channel >= CHANNEL_FLAGS || seen[input ? 1 : 0][channel])
            return false;
        seen[input ? 1 : 0][channel] = true;
    }
    return true;
}

// The installed panel's full path, from the install folder that the package records. The value
// is outside input: only a string that names a full path and cannot end the quoted program
// name early is taken, so the host's folder and the search path never take part.
bool InstalledPanel(char* program, size_t size) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kPanelKeyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                      &key) != ERROR_SUCCESS)
        return false;
    char folder[MAX_PATH + 1] = {};
    DWORD type = 0;
    DWORD bytes = MAX_PATH;  // one byte short of the buffer: the NUL below always fits
    const LSTATUS read =
        RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(folder), &bytes);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_SZ || bytes > MAX_PATH)
        return false;
    folder[bytes] = '\0';
    size_t length = std::strlen(folder);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(folder[i]);
        if (c < 0x20 || c == '"')
            return false;
    }
    if (!platformpath::IsFullPath(folder))
        return false;
    while (length > 1 && (folder[length - 1] == '\\' || folder[length - 1] == '/'))
        folder[--length] = '\0';
    if (length + 1 + std::strlen(kPanelProgram) >= size)
        return false;
    wsprintfA(program, "%s\\%s", folder, kPanelProgram);
    return true;
}

}  // namespace

AsioOurs::SelfReference::SelfReference(AsioOurs& object)
    : object_(object), held_(object.HoldSelf()) {}

AsioOurs::SelfReference::~SelfReference() {
    // The last reference ends the object here, on a host thread that holds no lock of ours.
    // On the event thread the wake-up's own reference is always the outermost one, so it is
    // never the last one dropped here.
    if (held_ && object_.DropSelf())
        delete &object_;
}

AsioOurs::AsioOurs(IUnknown* outer) : AsioOursBase(outer) {
    devices.Init(this);
    if (devices.OpenDevs() == 0) {
        if (devices.SampleWidthRefused()) {
            char text[ERROR_MESSAGE_BYTES];
            wsprintfA(text, kUnusableWidthFormat,
                      static_cast<unsigned>(devices.RefusedSampleWidth()));
            CopyMessage(errorMessage, text);
        } else {
            CopyMessage(errorMessage, kNoDeviceMessage);
        }
        return;
    }
    for (int i = 0; i < SLOTS_PER_GROUP; ++i) {
        CDevOne& slot = devices.Slot(i);
        if (!devices.IsPresent(i) || !slot.IsOpen())
            continue;
        protocol::ClientOptionRecord option{0, static_cast<uint32_t>(slot.ClientOption())};
        slot.Request(protocol::IOCTL_SET_CLIENT_OPTION, &option, sizeof option);
    }
    // A failed read leaves the defaults set by the base part.
    if (CDevOne* main = devices.OpenMain())
        main->Request(protocol::IOCTL_GET_SETTINGS, &settings, sizeof settings);
    lastError = ASE_OK;
    resetState.Reset(this);
}

AsioOurs::~AsioOurs() {
    // The host has let go: a release the device refuses below is not reported to it.
    lossReported_ = true;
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

AsioOurs::CommandScope::CommandScope(AsioOurs& object) : lock_(object.commandLock), held_(true) {
    if (!lock_.HeldByThisThread() && object.stateLock.HeldByThisThread())
        held_ = lock_.TryEnter();
    else
        lock_.Enter();
}

AsioOurs::CommandScope::~CommandScope() {
    if (held_)
        lock_.Leave();
}

void AsioOurs::ClearBufferFlags() {
    ScopedLock guard(resetState.resetLock);
    resetState.haveBuffers = 0;
    resetState.rateChanged = 0;
}

ASIOError AsioOurs::start() {
    // The priming bufferSwitch runs on this thread, and the host may release us inside it.
    SelfReference self(*this);
    ASIOError result = ASE_InvalidMode;
    bool wantReset = false;
    {
        CommandScope command(*this);
        if (command.Held()) {
            result = CanStart(&wantReset);
            if (result == ASE_OK)
                result = StartStreaming();
        }
    }
    if (wantReset)
        AsioReset();
    return Finish("AsioOurs::start()", result);
}

ASIOError AsioOurs::CanStart(bool* wantReset) {
    if (!hasDevice())
        return ASE_NotPresent;
    if (bufferSize == 0)
        return ASE_InvalidMode;
    // The host is asked whether or not the request reaches it; the start stays refused.
    if (resetState.ResetRequested() || resetState.HasReason()) {
        *wantReset = true;
        return ASE_InvalidMode;
    }
    // A device that refused an earlier stop is asked again first: a start never lays a new
    // stream over one that may still run.
    if ((running != 0 || devices.StreamMayRun()) && stop() != ASE_OK)
        return ASE_HWMalfunction;
    return ASE_OK;
}

ASIOError AsioOurs::StartStreaming() {
    // Held from the priming period until the device runs: no wake-up sees the rings half
    // prepared, and a stop on another thread comes wholly before or wholly after the start.
    ScopedLock state(stateLock);
    {
        ScopedLock guard(positionLock);
        doubleBufferIndex = 0;
        position.Reset(timeGetTime());
    }
    devices.PreStartDevs();

    int32_t outputSlack = 0;
    int32_t outputLead = 0;
    CalcStreamOffsets(bufferSize, static_cast<uint32_t>(devices.CurrentRate()),
                      settings.bufferLevel, &outputSlack, &outputLead);
    running = 1;
    const uint32_t epoch = transportEpoch;

    devices.PrepareOutputRings(static_cast<uint32_t>(outputLead));
    // The host's first bufferSwitch, half 0, on this thread before the device runs.
    ProcessPeriod(0);
    devices.RewindInputRings();

    // A stop or a release of the buffers inside that call wins over this start.
    if (transportEpoch != epoch || running == 0 || bufferSize == 0)
        return ASE_InvalidMode;
    if (devices.StartDevs() != 0)
        return ASE_OK;
    StopStreaming();
    return ASE_NotPresent;
}

ASIOError AsioOurs::stop() {
    // Buffers still held can be stopped after the device went away.
    if (bufferSize == 0)
        return Finish("AsioOurs::stop()...", hasDevice() ? ASE_InvalidMode : ASE_NotPresent);
    // The host is called no more either way; a later stop asks the device again.
    const bool stopped = StopStreaming();
    return Finish("AsioOurs::stop()...", stopped ? ASE_OK : ASE_HWMalfunction);
}

bool AsioOurs::StopStreaming() {
    // The headers are cleared under the lock too: a wake-up already under way then either
    // finishes before the stop or finds the counters equal, never a half-cleared header.
    ScopedLock state(stateLock);
    running = 0;
    ++transportEpoch;
    return devices.StopDevs() != 0;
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
        if (CDevOne* main = devices.OpenMain()) {
            main->Request(protocol::IOCTL_GET_LATENCIES, &device, sizeof device);
            main->Request(protocol::IOCTL_GET_BUFFER_LIMITS, &limits, sizeof limits);
        }
        int32_t level = 0;
        {
            ScopedLock guard(positionLock);
            level = settings.bufferLevel;
        }
        latencies = ComposeLatencies(device.inputLatency, device.outputLatency, bufferSize,
                                     limits.preferredSize,
                                     static_cast<uint32_t>(devices.CurrentRate()), level);
    }
    if (inputLatency != nullptr)
        *inputLatency = latencies.input;
    if (outputLatency != nullptr)
        *outputLatency = latencies.output;
    return Finish("AsioOurs::getLatencies()...", hasDevice() ? ASE_OK : ASE_NotPresent);
}

bool AsioOurs::BufferLimits(protocol::BufferLimitsRecord* limits) {
    CDevOne* main = devices.OpenMain();
    return main != nullptr &&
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
    {
        ScopedLock guard(resetState.resetLock);
        resetState.sizeInvalid = 0;
        resetState.haveBuffers = 1;
    }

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
        {
            ScopedLock guard(resetState.resetLock);
            resetState.sizeInvalid = 1;
            resetState.haveBuffers = 1;
        }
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
    *sampleRate = static_cast<double>(static_cast<uint32_t>(devices.CurrentRate()));
    return Finish("AsioOurs::getSampleRate()", ASE_OK);
}

ASIOError AsioOurs::setSampleRate(ASIOSampleRate sampleRate) {
    // The reset request below calls into the host, which may release us there.
    SelfReference self(*this);
    // Kept apart from lastError: a host answering the reset request below may call back into
    // the driver and change lastError before this call returns.
    ASIOError result = ASE_NoClock;
    {
        CommandScope command(*this);
        if (!command.Held())
            return Finish("AsioOurs::setSampleRate()", ASE_InvalidMode);
        result = ChangeRate(sampleRate);
    }
    // Whatever became of the rate, a reason pending from before still goes to the host.
    if (resetState.HasReason())
        AsioReset();
    return Finish("AsioOurs::setSampleRate()", result);
}

ASIOError AsioOurs::ChangeRate(ASIOSampleRate sampleRate) {
    ASIOError result = ASE_NoClock;
    if (!hasDevice()) {
        result = ASE_NotPresent;
    } else if (canSampleRate(sampleRate) == ASE_OK) {
        result = ASE_OK;
        int32_t r = 0;
        RoundRate(sampleRate, &r);
        const bool inEffect = r == devices.CurrentRate() && r == DeviceRate(devices);
        if (!inEffect) {
            if (devices.CheckFreq(r) != 0) {
                resetState.Recheck();
            } else {
                result = ASE_NoClock;
            }
        }
    }
    return result;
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
    uint64_t samples = 0;
    uint64_t stamp = 0;
    {
        ScopedLock guard(positionLock);
        samples = position.samplePosition;
        stamp = position.timeStampNs;
    }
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
    // A channel the device does not have gets no answer at all, not one that looks valid.
    ASIOLong totalInputs = 0;
    ASIOLong totalOutputs = 0;
    ChannelTotals(&totalInputs, &totalOutputs);
    if (info->channel >= (input ? totalInputs : totalOutputs))
        return Finish("AsioOurs::getChannelInfo()", ASE_InvalidParameter);

    info->isActive = devices.ChannelFlag(input, info->channel) != 0 ? ASIOTrue : ASIOFalse;
    info->channelGroup = 0;
    // The set opens only with a width of 2, 3 or 4 bytes, each of which has its own type.
    const int32_t width = devices.SampleWidth();
    info->type = width == 4 ? ASIOSTInt32LSB : width == 3 ? ASIOSTInt24LSB : ASIOSTInt16LSB;

    // Every channel gets a name with its NUL, so a host never reads its own leftovers as one.
    ChannelPlace place;
    if (devices.FindChannel(input, info->channel, &place)) {
        const int s = place.slot;
        const int64_t c = place.index;
        const char* const stem = input ? "IN" : "OUT";
        if (c < NAMED_CHANNELS) {
            wsprintfA(info->name, kChannelNameFormats[input ? 1 : 0][c][s == 0 ? 0 : 1], s + 1);
        } else if (s == 0) {
            wsprintfA(info->name, "%s %d", stem, static_cast<int>(c + 1));
        } else {
            wsprintfA(info->name, "%s %d (%d)", stem, static_cast<int>(c + 1), s + 1);
        }
    }
    return Finish("AsioOurs::getChannelInfo()", ASE_OK);
}

ASIOError AsioOurs::createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong size,
                                  ASIOCallbacks* hostCallbacks) {
    CommandScope command(*this);
    if (!command.Held())
        return Finish("AsioOurs::createBuffers()", ASE_InvalidMode);
    ASIOError result = ASE_OK;
    ASIOLong inputs = 0;
    ASIOLong outputs = 0;
    ChannelTotals(&inputs, &outputs);
    if (!hasDevice()) {
        result = ASE_NotPresent;
    } else if (bufferSize != 0 || resetState.ResetRequested()) {
        result = ASE_InvalidMode;
    } else if (!BufferRequestValid(bufferInfos, numChannels, hostCallbacks, inputs, outputs)) {
        result = ASE_InvalidParameter;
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
    return result;
}

ASIOError AsioOurs::disposeBuffers() {
    // A reset request below calls into the host, which may release us there.
    SelfReference self(*this);
    ASIOCallbacks* lostWith = nullptr;
    ASIOError result = ASE_OK;
    {
        CommandScope command(*this);
        if (!command.Held())
            return Finish("AsioOurs::disposeBuffers()...", ASE_InvalidMode);
        // Buffers still held are given back also after the device went away.
        if (bufferSize == 0) {
            result = hasDevice() ? ASE_InvalidMode : ASE_NotPresent;
        } else {
            const bool had = hasDevice();
            ASIOCallbacks* host = nullptr;
            {
                ScopedLock state(stateLock);
                host = callbacks;
            }
            result = ReleaseBuffers();
            // A release the device refused closes the instance that mapped the block.
            if (had && !hasDevice())
                lostWith = host;
        }
        ClearBufferFlags();
    }
    if (lostWith != nullptr)
        ReportDeviceLost(lostWith);
    return Finish("AsioOurs::disposeBuffers()...", result);
}

ASIOError AsioOurs::ReleaseBuffers() {
    stop();
    // The period path reads the blocks only under stateLock, so none is touched after this.
    ScopedLock state(stateLock);
    ++transportEpoch;
    callbacks = nullptr;
    devices.DisposeBuf();
    bufferSize = 0;
    return ASE_OK;
}

ASIOError AsioOurs::controlPanel() {
    // The message box below runs a modal loop on the host's thread, which delivers the host's
    // own window messages: a host may release us from one of them before the box returns.
    SelfReference self(*this);
    lastError = ASE_OK;
    // Only the installed panel, by its full path: a program of that name in the host's
    // folder or on the search path is never run.
    char program[MAX_PATH] = {};
    char commandLine[MAX_PATH + 32] = {};
    bool started = false;
    if (InstalledPanel(program, sizeof program)) {
        char quoted[MAX_PATH + 2] = {};
        wsprintfA(quoted, "\"%s\"", program);
        wsprintfA(commandLine, kPanelCommandFormat, quoted, 0);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOW;
        PROCESS_INFORMATION process{};
        if (CreateProcessA(program, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &process)) {
            // Not waited for: the panel runs on its own.
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            started = true;
        }
    } else {
        wsprintfA(commandLine, kPanelCommandFormat, kPanelProgram, 0);
    }
    if (!started)
        MessageBoxA(nullptr, commandLine, nullptr, MB_OK);
    return Finish("AsioOurs::controlPanel()", started ? ASE_OK : ASE_NotPresent);
}

int AsioOurs::callAsioResetRequest() {
    trace("  AsioOurs::callAsioResetRequest\n");
    // The host's handler runs with no lock of ours held: it may wait for another of its
    // threads that is inside a command, or call any method itself.
    const auto currentCallbacks = [this]() -> ASIOCallbacks* {
        ScopedLock state(stateLock);
        return bufferSize != 0 ? callbacks : nullptr;
    };
    if (bufferSize == 0) {
        trace("  >> callAsioResetRequest() CANCELED. no pCbProc\n");
        return 0;
    }
    ASIOCallbacks* host = currentCallbacks();
    if (host == nullptr || host->asioMessage == nullptr || !HeldFromOutside()) {
        trace("kAsioResetRequest Func failed. (no *CbProc)\n");
        return 0;
    }
    if (host->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) == 0) {
        trace("Non support kAsioResetRequest\n");
        return 0;
    }
    // The host may have given its buffers back, or let go of us, while answering the query.
    host = currentCallbacks();
    if (host == nullptr || host->asioMessage == nullptr || !HeldFromOutside()) {
        trace("kAsioResetRequest Func failed. (no *CbProc)\n");
        return 0;
    }
    host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    trace("kAsioResetRequest Func Fin\n");
    return 1;
}

namespace {
// The object whose reset request this thread is delivering now. A host that answers the
// request with a call that raises another (setSampleRate, start) would otherwise be asked
// again from inside its own answer, without end.
thread_local const AsioOurs* deliveringReset = nullptr;
}  // namespace

void AsioOurs::AsioReset() {
    if (deliveringReset == this) {
        trace("AsioOurs::AsioReset() skipped: the host is answering one now\n");
        return;
    }
    const AsioOurs* const outer = deliveringReset;
    deliveringReset = this;
    const int delivered = callAsioResetRequest();
    deliveringReset = outer;
    if (delivered == 1) {
        trace("AsioOurs::AsioReset() succeeded.\n");
        resetState.SetResetRequested();
    } else {
        trace("AsioOurs::AsioReset() failed......\n");
    }
}

bool AsioOurs::HoldForWakeup() {
    if (!wakeupHold_)
        wakeupHold_ = HoldSelf();
    return wakeupHold_;
}

SinkResult AsioOurs::EndWakeup() {
    if (!wakeupHold_)
        return SinkResult::Continue;
    wakeupHold_ = false;
    return DropSelf() ? SinkResult::LastReference : SinkResult::Continue;
}

SinkResult AsioOurs::OnDeviceMessage() {
    CDevOne* main = devices.OpenMain();
    protocol::AsioMessageRecord record{0, 0};
    if (main != nullptr &&
        main->Request(protocol::IOCTL_GET_ASIO_MESSAGE, &record, sizeof record) &&
        record.messages != 0) {
        if ((record.messages & protocol::kMessageResetRequest) != 0) {
            // Without the hold the object is being destroyed, and the host is not called.
            if (HoldForWakeup()) {
                // The device asks for a reset when its rate moved under us (another client,
                // the panel, the device itself): the host's reset must find the rate it runs
                // at now, and buffers made for the old rate stay a reason if it is not heard.
                if (devices.FollowDeviceRate() != 0)
                    resetState.Recheck();
                AsioReset();
            }
        } else if ((record.messages & protocol::kMessageNoAction) == 0) {
            trace("Unknown AsioMessages... : cmd=%d\n", static_cast<int>(record.messages));
        }
    }
    return EndWakeup();
}

void AsioOurs::ReportDeviceLost(ASIOCallbacks* released) {
    if (lossReported_.exchange(true))
        return;
    if (released == nullptr) {
        AsioReset();
        return;
    }
    // The buffers went in the host's own disposeBuffers, which has not returned yet: its
    // callbacks still stand, and no lock of ours is held here.
    if (deliveringReset == this || released->asioMessage == nullptr || !HeldFromOutside())
        return;
    const AsioOurs* const outer = deliveringReset;
    deliveringReset = this;
    if (released->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) != 0 &&
        HeldFromOutside()) {
        released->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        resetState.SetResetRequested();
        trace("AsioOurs::ReportDeviceLost() reset request sent\n");
    }
    deliveringReset = outer;
}

SinkResult AsioOurs::OnMainLost() {
    trace("AsioOurs::OnMainLost()\n");
    {
        // No period comes from a removed instance; nothing runs any more.
        ScopedLock state(stateLock);
        if (running != 0) {
            running = 0;
            ++transportEpoch;
        }
    }
    // Without the hold the object is being destroyed, and the host is not called.
    if (HoldForWakeup())
        ReportDeviceLost(nullptr);
    return EndWakeup();
}

void AsioOurs::DestroyOnEventThread() {
    delete this;
}

SinkResult AsioOurs::OnPeriod() {
    WakeOutcome outcome = WakeOutcome::Quiet;
    {
        // disposeBuffers releases the blocks under this lock, so no block read while it is
        // held is being or has been released. The wake-up's reference goes back under it too:
        // a host thread that waited for the wake-up by taking the lock then finds it given back.
        ScopedLock state(stateLock);
        outcome = devices.FollowKernel(*this, &position.kernelPeriod, &position.periodTimeMs);
        if (outcome == WakeOutcome::Quiet)
            return EndWakeup();
    }
    // The host hears of it with no lock of ours held, like a device's reset request; without
    // the hold the object is being destroyed, and the host is not called.
    if (HoldForWakeup()) {
        if (outcome == WakeOutcome::RingsReanchored)
            callAsioResyncRequest();
        else
            AsioReset();
    }
    ScopedLock state(stateLock);
    return EndWakeup();
}

void AsioOurs::PeriodsLost(uint64_t periods) {
    ScopedLock state(stateLock);
    if (running == 0 || callbacks == nullptr)
        return;
    ScopedLock guard(positionLock);
    position.Skip(periods * static_cast<uint32_t>(bufferSize.load()));
}

int AsioOurs::callAsioResyncRequest() {
    const auto currentCallbacks = [this]() -> ASIOCallbacks* {
        ScopedLock state(stateLock);
        return bufferSize != 0 && running != 0 ? callbacks : nullptr;
    };
    // The host may give its buffers back, stop, or let go of us while answering the query.
    ASIOCallbacks* host = currentCallbacks();
    if (host == nullptr || host->asioMessage == nullptr || !HeldFromOutside() ||
        host->asioMessage(kAsioSelectorSupported, kAsioResyncRequest, nullptr, nullptr) == 0)
        return 0;
    host = currentCallbacks();
    if (host == nullptr || host->asioMessage == nullptr || !HeldFromOutside())
        return 0;
    host->asioMessage(kAsioResyncRequest, 0, nullptr, nullptr);
    trace("kAsioResyncRequest sent\n");
    return 1;
}

void AsioOurs::ProcessPeriod(int silent) {
    ScopedLock state(stateLock);
    if (running == 0 || callbacks == nullptr)
        return;
    const uint32_t mainPeriod = devices.MainDriverPeriod();
    {
        // Before the callback, so that a host asking inside it sees this buffer counted.
        ScopedLock guard(positionLock);
        position.Advance(static_cast<uint32_t>(bufferSize.load()),
                         static_cast<uint32_t>(devices.CurrentRate()), mainPeriod);
    }
    const uint32_t half = doubleBufferIndex;
    // A period the host never sees only moves the input position: its data is the oldest in
    // the ring, and after a long stall the device may already be writing over it.
    if (silent != 0)
        devices.SkipInputs(static_cast<int>(half));
    else
        devices.ReadInputs(static_cast<int>(half));
    // On the event thread the wake-up holds a reference across the call; the priming call's
    // is held by start.
    const bool mayCall =
        (devices.threadId.load() != GetCurrentThreadId() || HoldForWakeup()) && HeldFromOutside();
    const uint32_t epoch = transportEpoch;
    if (silent == 0 && mayCall && callbacks != nullptr && callbacks->bufferSwitch != nullptr)
        callbacks->bufferSwitch(static_cast<ASIOLong>(half), ASIOTrue);
    // A host that stopped, restarted or gave its buffers back inside the call owns the stream
    // state now: this period's half and index belong to the stream that is gone.
    if (transportEpoch != epoch)
        return;
    // A period the host never saw sends silence, not what the host wrote into this half two
    // periods ago.
    if (silent != 0)
        devices.SilenceOutputHalves(static_cast<int>(half));
    devices.WriteOutputs(static_cast<int>(half));
    doubleBufferIndex = half == 0 ? 1 : 0;
}
