#include "driver/asio/asio_ours.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "driver/engine/trace.h"
#include "platform/full_path.h"
#include "protocol/requests.h"
#include "protocol/tables.h"

namespace {

// At most 10 digits: the whole text stays well inside the host's message field.
constexpr char UNUSABLE_WIDTH_FORMAT[] =
    "The device reports a sample width of %u bytes; only 2, 3 or 4 bytes can be streamed.";

// Names of an instance's first two channels: [input][index in the instance][slot 0, other slot].
// Other slots carry the slot's number counted from 1.
constexpr int NAMED_CHANNELS = 2;
constexpr const char* CHANNEL_NAME_FORMATS[2][NAMED_CHANNELS][2] = {
    {{"OUT", "OUT (%d)"}, {"OUT(R)", "OUT(R) (%d)"}},
    {{"IN", "IN (%d)"}, {"IN(R)", "IN(R) (%d)"}},
};

// The rate the device itself runs at; 0 when it cannot say or without a main instance, which
// matches no rate a host asks for.
int32_t DeviceRate(CDevAll& devices) {
    CDevOne* main = devices.OpenMain();
    protocol::RateRecord rate{0, 0};
    if (main == nullptr || !main->Request(protocol::IOCTL_GET_DEVICE_RATE, &rate, sizeof rate) ||
        !protocol::IsKnownRate(rate.sampleRate))
        return 0;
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

// A size the blocks can stream at all: 0 would put both halves at one address and reads as
// "no buffers", and the host blocks hold at most MAX_BUFFER_SAMPLES per half. Sizes within
// this range but outside the device's limits are the device's to judge.
bool StreamableSize(ASIOLong size) {
    return size > 0 && size <= MAX_BUFFER_SAMPLES;
}

// The installed panel's full path, from the install folder that the package records. The value
// is outside input: only a string that names a full path and cannot end the quoted program
// name early is taken, so the host's folder and the search path never take part.
bool InstalledPanel(char* program, size_t size) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, PANEL_KEY_PATH, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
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
    if (length + 1 + std::strlen(PANEL_PROGRAM) >= size)
        return false;
    wsprintfA(program, "%s\\%s", folder, PANEL_PROGRAM);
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
    if (!devices.OpenDevs()) {
        if (devices.SampleWidthRefused()) {
            char text[ERROR_MESSAGE_BYTES];
            wsprintfA(text, UNUSABLE_WIDTH_FORMAT,
                      static_cast<unsigned>(devices.RefusedSampleWidth()));
            CopyMessage(errorMessage, text);
        } else {
            CopyMessage(errorMessage, NO_DEVICE_MESSAGE);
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
    if (hasDevice() && HoldsBuffers()) {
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

bool AsioOurs::HoldsBuffers() {
    ScopedLock state(stateLock);
    return session.has_value();
}

bool AsioOurs::HasResetReason() {
    {
        ScopedLock state(stateLock);
        if (session &&
            (session->sizeOutOfLimits || session->madeForOtherRate || session->blocksLetGo))
            return true;
    }
    return resetState.ChannelsChanged();
}

void AsioOurs::RateMoved() {
    resetState.Recheck();
    ScopedLock state(stateLock);
    if (session)
        session->madeForOtherRate = true;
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
    bool running = false;
    {
        ScopedLock state(stateLock);
        if (!session)
            return ASE_InvalidMode;
        running = session->stream.has_value();
    }
    // The host is asked whether or not the request reaches it; the start stays refused.
    if (resetState.ResetRequested() || HasResetReason()) {
        *wantReset = true;
        return ASE_InvalidMode;
    }
    // A device that refused an earlier stop is asked again first: a start never lays a new
    // stream over one that may still run.
    if ((running || devices.StreamMayRun()) && stop() != ASE_OK)
        return ASE_HWMalfunction;
    return ASE_OK;
}

ASIOError AsioOurs::StartStreaming() {
    // Held from the priming period until the device runs: no wake-up sees the rings half
    // prepared, and a stop on another thread comes wholly before or wholly after the start.
    ScopedLock state(stateLock);
    if (!session)
        return ASE_InvalidMode;
    {
        ScopedLock guard(positionLock);
        position.Reset(timeGetTime());
    }
    devices.PreStartDevs();

    int32_t outputSlack = 0;
    int32_t outputLead = 0;
    // Without a rate there is nothing to lead by: the device then reads from the first period.
    if (!CalcStreamOffsets(session->bufferSize, static_cast<uint32_t>(devices.CurrentRate()),
                           settings.bufferLevel, &outputSlack, &outputLead))
        outputLead = 0;
    BeginStream();
    const uint32_t epoch = transportEpoch;

    devices.PrepareOutputRings(static_cast<uint32_t>(outputLead));
    // The host's first bufferSwitch, half 0, on this thread before the device runs.
    ProcessPeriod(PeriodDelivery::ToHost);
    devices.RewindInputRings();

    // A stop or a release of the buffers inside that call wins over this start.
    if (transportEpoch != epoch || !session || !session->stream)
        return ASE_InvalidMode;
    if (devices.StartDevs())
        return ASE_OK;
    StopStreaming();
    return ASE_NotPresent;
}

ASIOError AsioOurs::stop() {
    // Under stateLock throughout: a stop on another thread waits for a callback in progress.
    ScopedLock state(stateLock);
    // Buffers still held can be stopped after the device went away.
    if (!session)
        return Finish("AsioOurs::stop()...", hasDevice() ? ASE_InvalidMode : ASE_NotPresent);
    // The host is called no more either way; a later stop asks the device again.
    const bool stopped = StopStreaming();
    return Finish("AsioOurs::stop()...", stopped ? ASE_OK : ASE_HWMalfunction);
}

bool AsioOurs::StopStreaming() {
    // The headers are cleared under the lock too: a wake-up already under way then either
    // finishes before the stop or finds the counters equal, never a half-cleared header.
    ScopedLock state(stateLock);
    EndStream();
    return devices.StopDevs();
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
    ASIOError result = hasDevice() ? ASE_OK : ASE_NotPresent;
    protocol::LatencyRecord device{0, 0, 0};
    protocol::BufferLimitsRecord limits{0, 0, 0, 0};
    if (result == ASE_OK) {
        // Both figures need the device's own part, and without buffers its preferred size: a
        // failed read of either is an error, never a figure built without it. Whether there
        // are buffers is read from the published size, as the figure is: the session itself
        // is under stateLock, which a callback in progress holds.
        CDevOne* main = devices.OpenMain();
        const bool latencyRead = main != nullptr && main->Request(protocol::IOCTL_GET_LATENCIES,
                                                                  &device, sizeof device) != FALSE;
        const bool limitsRead = main != nullptr && main->Request(protocol::IOCTL_GET_BUFFER_LIMITS,
                                                                 &limits, sizeof limits) != FALSE;
        if (!latencyRead || (!limitsRead && publishedBufferSize.load() == 0))
            result = hasDevice() ? ASE_HWMalfunction : ASE_NotPresent;
    }
    if (result == ASE_OK) {
        int32_t level = 0;
        {
            ScopedLock guard(positionLock);
            level = settings.bufferLevel;
        }
        latencies = ComposeLatencies(device.inputLatency, device.outputLatency,
                                     publishedBufferSize.load(), limits.preferredSize,
                                     static_cast<uint32_t>(devices.CurrentRate()), level);
    }
    if (inputLatency != nullptr)
        *inputLatency = latencies.input;
    if (outputLatency != nullptr)
        *outputLatency = latencies.output;
    return Finish("AsioOurs::getLatencies()...", result);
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

ASIOError AsioOurs::CheckBufferSize(ASIOLong size, bool* outOfLimits) {
    *outOfLimits = false;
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
        *outOfLimits = true;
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
    if (!RoundRate(sampleRate, &r) || r <= 0)
        return Finish("AsioOurs::canSampleRate()", ASE_NoClock);
    // A device that went away while it was asked has no clock to refuse with.
    if (!devices.RateUsable(r))
        return Finish("AsioOurs::canSampleRate()", hasDevice() ? ASE_NoClock : ASE_NotPresent);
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
    // Whatever became of the rate, a reason pending from before still goes to the host; once
    // the device is gone, the loss's one request has said all there is.
    if (hasDevice() && HasResetReason())
        AsioReset();
    return Finish("AsioOurs::setSampleRate()", result);
}

ASIOError AsioOurs::ChangeRate(ASIOSampleRate sampleRate) {
    if (!hasDevice())
        return ASE_NotPresent;
    const ASIOError can = canSampleRate(sampleRate);
    if (can != ASE_OK)
        return can;
    int32_t r = 0;
    RoundRate(sampleRate, &r);
    if (r == devices.CurrentRate() && r == DeviceRate(devices))
        return ASE_OK;
    switch (devices.SetRateAndSettle(r)) {
        case RateChange::Changed:
            RateMoved();
            return ASE_OK;
        case RateChange::Refused:
            return hasDevice() ? ASE_NoClock : ASE_NotPresent;
        case RateChange::Unconfirmed:
            // The device took the rate but never said it runs at it: the rate stays the one
            // both sides had, and the host hears that the change failed.
            return hasDevice() ? ASE_HWMalfunction : ASE_NotPresent;
    }
    return ASE_HWMalfunction;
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
    std::memcpy(clocks[0].name, CLOCK_SOURCE_NAME, sizeof CLOCK_SOURCE_NAME);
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

    info->isActive = devices.ChannelFlag(input, info->channel) ? ASIOTrue : ASIOFalse;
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
            wsprintfA(info->name, CHANNEL_NAME_FORMATS[input ? 1 : 0][c][s == 0 ? 0 : 1], s + 1);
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
    bool outOfLimits = false;
    if (!hasDevice()) {
        result = ASE_NotPresent;
    } else if (HoldsBuffers() || resetState.ResetRequested()) {
        result = ASE_InvalidMode;
    } else if (!BufferRequestValid(bufferInfos, numChannels, hostCallbacks, inputs, outputs) ||
               !StreamableSize(size)) {
        result = ASE_InvalidParameter;
    } else if ((result = CheckBufferSize(size, &outOfLimits)) == ASE_OK) {
        result = MakeBuffers(bufferInfos, numChannels, size, hostCallbacks, outOfLimits);
    }
    lastError = result;
    trace("AsioOurs::createBuffers() : ch=%d, size=%d... %s\n", static_cast<int>(numChannels),
          static_cast<int>(size), result == ASE_OK ? "SUCCEEDED" : "FAILED");
    return result;
}

ASIOError AsioOurs::MakeBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong size,
                                ASIOCallbacks* hostCallbacks, bool outOfLimits) {
    trace("AsioOurs::MakeBuffers(%d)\n", static_cast<int>(size));
    // The period path looks at the blocks under stateLock; a wake-up that comes late must not
    // see them half made.
    bool created = false;
    {
        ScopedLock state(stateLock);
        created = devices.CreateBuf(size);
    }
    // Nothing is held either way; a device that went away meanwhile is no memory shortage.
    if (!created)
        return hasDevice() ? ASE_NoMemory : ASE_NotPresent;

    for (ASIOLong i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        const bool input = info.isInput != 0;
        devices.MarkChannelActive(input, info.channelNum);
        info.buffers[0] = nullptr;
        info.buffers[1] = nullptr;
        ChannelPlace place;
        if (!devices.FindChannel(input, info.channelNum, &place))
            continue;
        uint8_t* const base = devices.Slot(place.slot).HostBase();
        if (base != nullptr) {
            // Each block holds its inputs first, then its outputs, two halves a channel.
            const DeviceGroup& group = devices.Group(place.slot / SLOTS_PER_GROUP);
            const int64_t channel =
                input ? place.index : int64_t{group.inputsPerInstance} + place.index;
            const size_t bytes = static_cast<size_t>(devices.PeriodBytes());
            info.buffers[0] = base + static_cast<size_t>(2 * channel) * bytes;
            info.buffers[1] = base + static_cast<size_t>(2 * channel + 1) * bytes;
        }
    }
    // The level used for the output offsets from here on; read into a copy, since another host
    // thread's getLatencies may be reading it.
    protocol::SettingsRecord fresh = settings;
    if (CDevOne* main = devices.OpenMain())
        main->Request(protocol::IOCTL_GET_SETTINGS, &fresh, sizeof fresh);
    {
        ScopedLock guard(positionLock);
        settings = fresh;
    }
    ScopedLock state(stateLock);
    BeginSession(size, hostCallbacks, outOfLimits);
    return ASE_OK;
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
        bool held = false;
        ASIOCallbacks* host = nullptr;
        {
            ScopedLock state(stateLock);
            held = session.has_value();
            host = held ? session->callbacks : nullptr;
        }
        // Buffers still held are given back also after the device went away.
        if (!held) {
            result = hasDevice() ? ASE_InvalidMode : ASE_NotPresent;
        } else {
            const bool had = hasDevice();
            result = EndSessionAndFreeBlocks();
            // A release the device refused closes the instance that mapped the block.
            if (had && !hasDevice())
                lostWith = host;
        }
    }
    if (lostWith != nullptr)
        ReportDeviceLost(lostWith);
    return Finish("AsioOurs::disposeBuffers()...", result);
}

ASIOError AsioOurs::EndSessionAndFreeBlocks() {
    stop();
    // The period path reads the blocks only under stateLock, so none is touched after this.
    ScopedLock state(stateLock);
    EndSession();
    // The host's buffers are gone either way; a block the kernel would not let go of is kept
    // by the driver, and the host hears that the device failed.
    return devices.ReleaseBlocks() ? ASE_OK : ASE_HWMalfunction;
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
        wsprintfA(commandLine, PANEL_COMMAND_FORMAT, quoted, 0);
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
        wsprintfA(commandLine, PANEL_COMMAND_FORMAT, PANEL_PROGRAM, 0);
    }
    if (!started)
        MessageBoxA(nullptr, commandLine, nullptr, MB_OK);
    return Finish("AsioOurs::controlPanel()", started ? ASE_OK : ASE_NotPresent);
}

AsioOurs::MessageOutcome AsioOurs::SendToHost(ASIOLong selector, const MessageTarget& target) {
    ASIOCallbacks* host = TargetCallbacks(target);
    if (host == nullptr || host->asioMessage == nullptr || !HeldFromOutside())
        return MessageOutcome::NoHost;
    if (host->asioMessage(kAsioSelectorSupported, selector, nullptr, nullptr) == 0)
        return MessageOutcome::NotSupported;
    host = TargetCallbacks(target);
    if (host == nullptr || host->asioMessage == nullptr || !HeldFromOutside())
        return MessageOutcome::NoHost;
    // Checked as late as possible: a reset request that reaches the host once the device is
    // lost is the loss's one, and there is only one of those.
    const bool claimsLoss = selector == kAsioResetRequest && target.cause == ResetCause::Other;
    if (claimsLoss && !hasDevice() && lossReported_.exchange(true))
        return MessageOutcome::NoHost;
    host->asioMessage(selector, 0, nullptr, nullptr);
    // A loss during the host's answer was heard in it too.
    if (claimsLoss && !hasDevice())
        lossReported_.store(true);
    return MessageOutcome::Sent;
}

ASIOCallbacks* AsioOurs::TargetCallbacks(const MessageTarget& target) {
    if (target.released != nullptr)
        return target.released;
    ScopedLock state(stateLock);
    if (!session || (target.when == MessageWhen::WhileRunning && !session->stream))
        return nullptr;
    return session->callbacks;
}

bool AsioOurs::callAsioResetRequest(ASIOCallbacks* released, ResetCause cause) {
    trace("  AsioOurs::callAsioResetRequest\n");
    // The host's handler runs with no lock of ours held: it may wait for another of its
    // threads that is inside a command, or call any method itself.
    if (released == nullptr && !HoldsBuffers()) {
        trace("  >> callAsioResetRequest() CANCELED. no pCbProc\n");
        return false;
    }
    switch (
        SendToHost(kAsioResetRequest, MessageTarget{released, MessageWhen::WithBuffers, cause})) {
        case MessageOutcome::NoHost:
            trace("kAsioResetRequest Func failed. (no *CbProc)\n");
            return false;
        case MessageOutcome::NotSupported:
            trace("Non support kAsioResetRequest\n");
            return false;
        case MessageOutcome::Sent:
            break;
    }
    trace("kAsioResetRequest Func Fin\n");
    return true;
}

namespace {
// Marks, for one scope, the object whose reset request this thread is delivering. A host that
// answers the request with a call that raises another (setSampleRate, start) would otherwise
// be asked again from inside its own answer, without end.
class ResetDeliveryScope {
  public:
    explicit ResetDeliveryScope(const AsioOurs* object) : outer_(current_) { current_ = object; }
    ~ResetDeliveryScope() { current_ = outer_; }
    ResetDeliveryScope(const ResetDeliveryScope&) = delete;
    ResetDeliveryScope& operator=(const ResetDeliveryScope&) = delete;
    static bool Delivering(const AsioOurs* object) { return current_ == object; }

  private:
    static thread_local const AsioOurs* current_;
    const AsioOurs* outer_;
};
thread_local const AsioOurs* ResetDeliveryScope::current_ = nullptr;
}  // namespace

void AsioOurs::AsioReset(ASIOCallbacks* released) {
    // A lost device reaches the host as one reset request, whichever path raises one after
    // the loss (a device message read just before it, a start that checked the device first).
    if (!hasDevice()) {
        ReportDeviceLost(released);
        return;
    }
    DeliverResetRequest(released, ResetCause::Other);
}

void AsioOurs::DeliverResetRequest(ASIOCallbacks* released, ResetCause cause) {
    if (ResetDeliveryScope::Delivering(this)) {
        trace("AsioOurs::AsioReset() skipped: the host is answering one now\n");
        return;
    }
    bool delivered = false;
    {
        ResetDeliveryScope delivering(this);
        delivered = callAsioResetRequest(released, cause);
    }
    if (delivered) {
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
    // The map thread signals this event too: a map that completed while the buffers exist
    // means the kernel let go of the block, and the stream carries nothing from then on. The
    // stream is lost as with a removal, and the host hears it once.
    if (devices.TakeMapLost()) {
        {
            ScopedLock state(stateLock);
            if (session && session->stream)
                EndStream();
            if (session)
                session->blocksLetGo = true;
        }
        if (HoldForWakeup())
            ReportDeviceLost(nullptr);
        return EndWakeup();
    }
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
                if (devices.FollowDeviceRate())
                    RateMoved();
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
    // Buffers given back in the host's own disposeBuffers, which has not returned yet: their
    // callbacks still stand, and no lock of ours is held here.
    DeliverResetRequest(released, ResetCause::Loss);
}

SinkResult AsioOurs::OnMainLost() {
    trace("AsioOurs::OnMainLost()\n");
    {
        // No period comes from a removed instance; nothing runs any more.
        ScopedLock state(stateLock);
        if (session && session->stream)
            EndStream();
    }
    // Without the hold the object is being destroyed, and the host is not called.
    if (HoldForWakeup())
        ReportDeviceLost(nullptr);
    return EndWakeup();
}

void AsioOurs::DestroyOnEventThread() {
    delete this;
}

void AsioOurs::BeforeLastReleaseReturns() {
    // A callback on the event thread runs under stateLock: taking it waits for the callback to
    // return. No later one starts: the host holds no reference any more, and the period path
    // calls only a host that does.
    if (devices.threadId.load() == GetCurrentThreadId() || stateLock.HeldByThisThread())
        return;
    ScopedLock state(stateLock);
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
    stateLock.AssertHeld();
    if (!session || !session->stream || session->callbacks == nullptr)
        return;
    ScopedLock guard(positionLock);
    position.Skip(periods * static_cast<uint32_t>(session->bufferSize));
}

bool AsioOurs::callAsioResyncRequest() {
    if (SendToHost(kAsioResyncRequest, MessageTarget{nullptr, MessageWhen::WhileRunning}) !=
        MessageOutcome::Sent)
        return false;
    trace("kAsioResyncRequest sent\n");
    return true;
}

void AsioOurs::ProcessPeriod(PeriodDelivery delivery) {
    stateLock.AssertHeld();
    if (!session || !session->stream || session->callbacks == nullptr)
        return;
    const bool silent = delivery == PeriodDelivery::Silent;
    const uint32_t mainPeriod = devices.MainDriverPeriod();
    {
        // Before the callback, so that a host asking inside it sees this buffer counted.
        ScopedLock guard(positionLock);
        position.Advance(static_cast<uint32_t>(session->bufferSize),
                         static_cast<uint32_t>(devices.CurrentRate()), mainPeriod);
    }
    const uint32_t half = session->stream->nextHalf;
    // A period the host never sees only moves the input position: its data is the oldest in
    // the ring, and after a long stall the device may already be writing over it.
    if (silent)
        devices.SkipInputs(static_cast<int>(half));
    else
        devices.ReadInputs(static_cast<int>(half));
    // On the event thread the wake-up holds a reference across the call; the priming call's
    // is held by start.
    const bool mayCall =
        (devices.threadId.load() != GetCurrentThreadId() || HoldForWakeup()) && HeldFromOutside();
    const uint32_t epoch = transportEpoch;
    ASIOCallbacks* const host = session->callbacks;
    if (!silent && mayCall && host->bufferSwitch != nullptr)
        host->bufferSwitch(static_cast<ASIOLong>(half), ASIOTrue);
    // A host that stopped, restarted or gave its buffers back inside the call owns the stream
    // state now: this period's half and index belong to the stream that is gone.
    if (transportEpoch != epoch || !session || !session->stream)
        return;
    // A period the host never saw sends silence, not what the host wrote into this half two
    // periods ago.
    if (silent)
        devices.SilenceOutputHalves(static_cast<int>(half));
    devices.WriteOutputs(static_cast<int>(half));
    session->stream->nextHalf = half == 0 ? 1 : 0;
}
