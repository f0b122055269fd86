#include "driver/engine/dev_all.h"

#include <algorithm>
#include <cstring>

#include "protocol/block_header.h"
#include "driver/engine/trace.h"
#include "platform/kernel_port.h"
#include "protocol/naming.h"
#include "protocol/requests.h"
#include "protocol/tables.h"

namespace {

constexpr uint32_t PRESET_SAMPLE_WIDTH = 2;

// Going through uintptr_t fills the upper half with zeros when handles have 32 bits.
uint64_t HandleValue(HANDLE handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

int GroupOf(int slot) {
    return slot / SLOTS_PER_GROUP;
}

// The header as a stop leaves it: stream words, positions and wrap counts cleared.
void ClearStreamWords(uint8_t* header) {
    if (header == nullptr)
        return;
    blockheader::Clear(header, blockheader::kStreamWords);
    blockheader::Clear(header, blockheader::kInputRingWords);
    blockheader::Clear(header, blockheader::kOutputRingWords);
}

}  // namespace

void CDevAll::Init(DeviceEventSink* owner) {
    trace("CDevAll::Init()\n");
    for (int i = 0; i < DEVICE_SLOTS; ++i) {
        CDevOne& slot = slots[i];
        slot.index = i;
        wsprintfA(slot.deviceName, protocol::kInstanceNameFormat, protocol::kInstanceStem, i + 1);
        slot.streaming.store(false, std::memory_order_relaxed);
    }
    for (DeviceGroup& group : groups)
        group = DeviceGroup{};
    currentRate.store(0, std::memory_order_relaxed);
    mainSlot.store(nullptr, std::memory_order_release);
    driver = owner;
    ClearChannelFlags();
}

// Stops at the first failure and leaves the events already made; the caller closes them with
// CloseDeviceEvents.
bool CDevAll::CreateDeviceEvents() {
    for (OwnedEvent& event : slotEvents) {
        if (!event.Create())
            return false;
    }
    return messageEvent.Create() && periodEvent.Create();
}

void CDevAll::CloseDeviceEvents() {
    for (OwnedEvent& event : slotEvents)
        event.Close();
    messageEvent.Close();
    periodEvent.Close();
}

bool CDevAll::OpenDevs() {
    trace("CDevAll::OpenDevs()\n");
    protocol::SettingsRecord settings{};
    protocol::SetSettingsDefaults(settings);

    groups[0].instances = 0;
    groups[1].instances = 0;
    mainSlot.store(nullptr, std::memory_order_release);
    widthRefused = false;
    refusedWidth = 0;

    bool running = false;
    if (CreateDeviceEvents()) {
        for (int i = 0; i < DEVICE_SLOTS; ++i)
            waitHandles[WAIT_FIRST_SLOT + i] = slotEvents[i].Get();
        waitHandles[WAIT_MESSAGE] = messageEvent.Get();
        waitHandles[WAIT_PERIOD] = periodEvent.Get();
        // A map the kernel lets go of is told to the host like a device message.
        mapThread.SetLostSignal(messageEvent.Get());
        running = Start() && mapThread.Start();
    }
    if (!running) {
        Stop();
        StopMapThread();
        CloseDeviceEvents();
    } else if (SetMain()) {
        CDevOne* main = OpenMain();
        // The identity itself is not kept; an instance that cannot give it is not usable.
        protocol::DeviceIdentityRecord identity{};
        if (main != nullptr &&
            main->Request(protocol::IOCTL_GET_DEVICE_IDENTITY, &identity, sizeof identity) &&
            main->Request(protocol::IOCTL_GET_SETTINGS, &settings, sizeof settings) &&
            groups[0].instances != 0) {
            for (int i = 0; i < DEVICE_SLOTS; ++i) {
                CDevOne& slot = slots[i];
                present[i] = slot.IsOpen();
                if (!present[i])
                    continue;
                slot.clientOption = 0;
                TellAsioState(slot, currentRate.load());
            }
            return true;
        }
    }
    CloseDevs();
    return false;
}

bool CDevAll::SetMain() {
    trace("CDevAll::SetMain()\n");
    for (int i = 0; i < MAIN_CANDIDATES; ++i) {
        CDevOne& slot = slots[i];

        // A short-lived probe asks whether this instance can be the main one.
        const HANDLE probe = kport::OpenInstanceA(slot.deviceName);
        if (probe == INVALID_HANDLE_VALUE)
            continue;
        protocol::MainFlagValue flag{0};
        const BOOL asked = kport::Request(probe, protocol::IOCTL_GET_MAIN_FLAG, &flag, sizeof flag);
        kport::CloseInstance(probe);
        if (!asked || flag.value == 0)
            continue;

        if (!slot.Open())
            continue;
        mainSlot.store(&slot, std::memory_order_release);

        // Failed reads leave their presets; a component that wrote anyway is not believed.
        protocol::RateRecord rate{0, PRESET_RATE};
        if (!slot.Request(protocol::IOCTL_GET_OPEN_RATE, &rate, sizeof rate) ||
            !protocol::IsKnownRate(rate.sampleRate))
            rate.sampleRate = PRESET_RATE;
        StoreRate(static_cast<int32_t>(rate.sampleRate));

        protocol::StreamRateRecord streamRate{0, rate.sampleRate, 1};
        slot.Request(protocol::IOCTL_SET_STREAM_RATE, &streamRate, sizeof streamRate);

        protocol::SampleWidthRecord width{0, PRESET_SAMPLE_WIDTH};
        if (!slot.Request(protocol::IOCTL_GET_SAMPLE_WIDTH, &width, sizeof width))
            width.bytesPerSample = PRESET_SAMPLE_WIDTH;
        // Only 2, 3 and 4 bytes have a sample type a host knows; with any other width the
        // host would size its samples differently from the blocks, so there is no device.
        if (!UsableSampleWidth(width.bytesPerSample)) {
            trace("CDevAll::SetMain() : unusable sample width %u\n",
                  static_cast<unsigned>(width.bytesPerSample));
            widthRefused = true;
            refusedWidth = width.bytesPerSample;
            slot.DetachAndClose();
            mainSlot.store(nullptr, std::memory_order_release);
            return false;
        }
        sampleWidth = static_cast<int32_t>(width.bytesPerSample);

        groups[0].inputsPerInstance = 0;
        groups[0].outputsPerInstance = 0;
        protocol::ChannelCountRecord counts{};
        if (slot.Request(protocol::IOCTL_GET_CHANNEL_COUNTS, &counts, sizeof counts)) {
            groups[0].inputsPerInstance = counts.inputChannels;
            groups[0].outputsPerInstance = counts.outputChannels;
        }

        slot.client.attached = 1;
        slot.client.messageEvent = HandleValue(messageEvent.Get());
        slot.client.removalEvent = HandleValue(slotEvents[i].Get());
        slot.removalSignal = slotEvents[i].Get();
        if (slot.Request(protocol::IOCTL_ATTACH_CLIENT, &slot.client, sizeof slot.client)) {
            groups[0].instances = 1;
            return true;
        }
        slot.DetachAndClose();
        mainSlot.store(nullptr, std::memory_order_release);
        return false;
    }
    return false;
}

CDevAll::~CDevAll() {
    StopMapThread();
}

void CDevAll::StopMapThread() {
    mapThread.Stop();
    for (CDevOne& slot : slots)
        slot.DropMapSender();
}

void CDevAll::CloseDevs() {
    trace("CDevAll::CloseDevs()\n");
    if (MainSlot() != nullptr) {
        for (CDevOne& slot : slots)
            slot.DetachAndClose();
        mainSlot.store(nullptr, std::memory_order_release);
    }
    groups[1].instances = 0;
    groups[0].instances = 0;
    Stop();
    StopMapThread();
    CloseDeviceEvents();
    for (bool& p : present)
        p = false;
}

// Host channels are numbered through the present slots in order. With 8 inputs per instance and
// slots 0 and 1 present, input 11 skips the 8 of slot 0 and becomes channel 3 of slot 1. When the
// slots run out the result is false and `place` is unchanged.
bool CDevAll::FindChannel(bool input, int64_t channel, ChannelPlace* place) const {
    int64_t index = channel;
    for (int s = 0; s < DEVICE_SLOTS; ++s) {
        if (!IsPresent(s))
            continue;
        const DeviceGroup& group = groups[GroupOf(s)];
        const int64_t held = input ? group.inputsPerInstance : group.outputsPerInstance;
        if (index < held) {
            *place = ChannelPlace{s, index};
            return true;
        }
        index -= held;
    }
    return false;
}

void CDevAll::TellAsioState(CDevOne& slot, int32_t rate) {
    protocol::AsioStateRecord state{};
    state.deviceCount = static_cast<uint32_t>(InstanceCount());
    state.sampleRate = static_cast<uint32_t>(rate);
    slot.Request(protocol::IOCTL_SET_ASIO_STATE, &state, sizeof state);
}

void CDevAll::ClearChannelFlags() {
    for (int c = 0; c < CHANNEL_FLAGS; ++c) {
        inputActive[c].store(false, std::memory_order_relaxed);
        outputActive[c].store(false, std::memory_order_relaxed);
    }
}

bool CDevAll::CreateBuf(int bufferSize) {
    trace("CDevAll::CreateBuf(%d)\n", bufferSize);
    ClearChannelFlags();
    if (!AnyInstanceFound())
        return false;
    CDevOne* main = OpenMain();
    if (main == nullptr)
        return false;
    protocol::BufferLimitsRecord limits{};
    if (!main->Request(protocol::IOCTL_GET_BUFFER_LIMITS, &limits, sizeof limits))
        return false;
    // Besides the size itself, a sample width the blocks could not be sized for fails here,
    // before anything is allocated.
    BlockSizes sizes;
    if (!ComputeBlockSizes(bufferSize, sampleWidth, 0, &sizes))
        return false;
    periodBytes = static_cast<int32_t>(sizes.periodBytes);

    bool ok = true;
    const int32_t firstChannels = groups[0].inputsPerInstance + groups[0].outputsPerInstance;
    if (firstChannels > 0) {
        for (int i = 0; i < SLOTS_PER_GROUP && ok; ++i)
            ok = slots[i].CreateBuffer(present[i], bufferSize, sampleWidth, firstChannels,
                                       mapThread);
    }

    protocol::SettingsRecord settings{};
    protocol::SetSettingsDefaults(settings);
    main = OpenMain();
    if (main != nullptr)
        main->Request(protocol::IOCTL_GET_SETTINGS, &settings, sizeof settings);

    const int32_t secondChannels = groups[1].inputsPerInstance + groups[1].outputsPerInstance;
    if (secondChannels > 0) {
        for (int i = SLOTS_PER_GROUP; i < DEVICE_SLOTS && ok; ++i) {
            CDevOne& slot = slots[i];
            ok = slot.CreateBuffer(present[i], bufferSize, sampleWidth, secondChannels, mapThread);
            if (ok && slot.IsOpen()) {
                protocol::OutputModeValue mode{settings.outputMode != 0 ? 1u : 0u};
                slot.Request(protocol::IOCTL_SET_OUTPUT_MODE, &mode, sizeof mode);
            }
        }
    }

    if (!ok)
        ReleaseBlocks();
    return ok;
}

bool CDevAll::ReleaseBlocks() {
    trace("CDevAll::ReleaseBlocks()\n");
    ClearChannelFlags();
    bool ended = true;
    for (CDevOne& slot : slots) {
        if (!slot.UnmapAndFreeBlocks())
            ended = false;
    }
    for (int i = SLOTS_PER_GROUP; i < DEVICE_SLOTS; ++i) {
        CDevOne& slot = slots[i];
        if (!slot.IsOpen())
            continue;
        protocol::SettingsRecord settings{};
        protocol::SetSettingsDefaults(settings);
        if (slot.Request(protocol::IOCTL_GET_SETTINGS, &settings, sizeof settings)) {
            protocol::OutputModeValue mode{protocol::kOutputModeReleased};
            slot.Request(protocol::IOCTL_SET_OUTPUT_MODE, &mode, sizeof mode);
        }
    }
    return ended;
}

bool CDevAll::TakeMapLost() {
    bool lost = false;
    for (CDevOne& slot : slots) {
        if (slot.TakeMapLost())
            lost = true;
    }
    return lost;
}

kport::Limits CDevAll::PositionReadLimits() const {
    const uint64_t rate =
        currentRate.load() > 0 ? static_cast<uint64_t>(currentRate.load()) : PRESET_RATE;
    const uint64_t samples =
        sampleWidth > 0 && periodBytes > 0 ? static_cast<uint64_t>(periodBytes / sampleWidth) : 0;
    uint64_t ms = samples * POSITION_READ_PERIODS * 1000 / rate;
    if (ms < POSITION_READ_MIN_MS)
        ms = POSITION_READ_MIN_MS;
    if (ms > kport::kRequestWaitMs)
        ms = kport::kRequestWaitMs;
    return kport::Limits{static_cast<DWORD>(ms), static_cast<DWORD>(ms)};
}

bool CDevAll::RateUsable(int rate) {
    if (InstanceCount() > 1 && rate == SINGLE_INSTANCE_RATE)
        return false;
    bool supported = false;
    for (CDevOne& slot : slots) {
        if (!slot.IsOpen())
            continue;
        protocol::StreamRateRecord check{0, static_cast<uint32_t>(rate), 0};
        if (slot.Request(protocol::IOCTL_CHECK_STREAM_RATE, &check, sizeof check) &&
            check.sampleRate == static_cast<uint32_t>(rate))
            supported = true;
    }
    return supported;
}

RateChange CDevAll::SetRateAndSettle(int rate) {
    if (!RateUsable(rate))
        return RateChange::Refused;
    for (CDevOne& slot : slots) {
        if (!slot.IsOpen())
            continue;
        const HANDLE probe = kport::OpenInstanceA(slot.deviceName);
        if (probe == INVALID_HANDLE_VALUE)
            continue;
        protocol::SystemStreamValue flag{0};
        const BOOL asked =
            kport::Request(probe, protocol::IOCTL_GET_SYSTEM_STREAM_FLAG, &flag, sizeof flag);
        const DWORD error = asked ? ERROR_SUCCESS : GetLastError();
        kport::CloseInstance(probe);
        // An instance that does not answer on a second handle does not answer on the first.
        if (error == ERROR_TIMEOUT) {
            slot.NoteFailure(error);
            return RateChange::Refused;
        }
        if (asked && flag.value != 0) {
            trace(
                "CDevAll::SetRateAndSettle() : the system audio of the device is running, can not "
                "set the rate %d\n",
                rate);
            return RateChange::Refused;
        }
    }

    // From here a read of the device's rate that the event thread began before this change is
    // stale: it may not be stored over what this change finds.
    const int32_t previous = BeginRateChange();
    if (!SendStreamRate(rate)) {
        // A failed request may still have been carried out (a kernel that answered short, or
        // too late): the device is asked back, so that the rate the host keeps is the device's.
        SendStreamRate(previous);
        return RateChange::Refused;
    }

    // A device that never reaches the rate costs the polls and is no error.
    for (CDevOne& slot : slots) {
        if (!slot.IsOpen())
            continue;
        for (int poll = 0; poll < RATE_SETTLE_POLLS; ++poll) {
            protocol::RateRecord now{0, PRESET_RATE};
            slot.Request(protocol::IOCTL_GET_DEVICE_RATE, &now, sizeof now);
            if (now.sampleRate == static_cast<uint32_t>(rate))
                break;
            Sleep(rateSettleIntervalMs);
        }
    }

    // The rate the driver reports is one the device confirmed: without a usable answer, the
    // device is asked back to the rate it had, which stays the rate on both sides.
    protocol::RateRecord stream{0, 0};
    CDevOne* main = OpenMain();
    if (main == nullptr ||
        !main->Request(protocol::IOCTL_GET_STREAM_RATE, &stream, sizeof stream) ||
        !protocol::IsKnownRate(stream.sampleRate)) {
        trace("CDevAll::SetRateAndSettle() : the device did not confirm %d, back to %d\n", rate,
              previous);
        SendStreamRate(previous);
        return RateChange::Unconfirmed;
    }
    const int32_t newRate = static_cast<int32_t>(stream.sampleRate);
    trace("CDevAll::SetRateAndSettle() : cur %d, new %d\n", previous, newRate);
    StoreRate(newRate);

    main = OpenMain();
    if (main != nullptr)
        TellAsioState(*main, newRate);
    return RateChange::Changed;
}

bool CDevAll::FollowDeviceRate() {
    CDevOne* main = OpenMain();
    protocol::RateRecord stream{0, 0};
    const uint32_t generation = RateGeneration();
    // A failed read says nothing: the preset rate would move us for no reason, and neither
    // does a rate the device cannot run at.
    if (main == nullptr ||
        !main->Request(protocol::IOCTL_GET_STREAM_RATE, &stream, sizeof stream) ||
        !protocol::IsKnownRate(stream.sampleRate)) {
        return false;
    }
    const int32_t newRate = static_cast<int32_t>(stream.sampleRate);
    if (afterRateRead != nullptr)
        afterRateRead(afterRateReadContext);
    int32_t oldRate = 0;
    // A host's rate change that began after this read wins: this read is older than it.
    if (!StoreRateIfUnchanged(generation, newRate, &oldRate) || oldRate == newRate)
        return false;
    trace("CDevAll::FollowDeviceRate() : cur %d, new %d\n", oldRate, newRate);
    TellAsioState(*main, newRate);
    return true;
}

bool CDevAll::SendStreamRate(int32_t rate) {
    bool accepted = false;
    for (CDevOne& slot : slots) {
        if (!slot.IsOpen())
            continue;
        protocol::StreamRateRecord set{0, static_cast<uint32_t>(rate), 0};
        if (slot.Request(protocol::IOCTL_SET_STREAM_RATE, &set, sizeof set))
            accepted = true;
    }
    if (!accepted)
        return false;
    if (CDevOne* main = OpenMain()) {
        protocol::StreamRateRecord set{0, static_cast<uint32_t>(rate), 1};
        main->Request(protocol::IOCTL_SET_STREAM_RATE, &set, sizeof set);
    }
    return true;
}

int32_t CDevAll::BeginRateChange() {
    ScopedLock guard(rateLock);
    ++rateGeneration;
    return currentRate.load();
}

uint32_t CDevAll::RateGeneration() {
    ScopedLock guard(rateLock);
    return rateGeneration;
}

void CDevAll::StoreRate(int32_t rate) {
    ScopedLock guard(rateLock);
    ++rateGeneration;
    currentRate.store(rate);
}

bool CDevAll::StoreRateIfUnchanged(uint32_t generation, int32_t rate, int32_t* previous) {
    ScopedLock guard(rateLock);
    if (rateGeneration != generation)
        return false;
    ++rateGeneration;
    *previous = currentRate.exchange(rate);
    return true;
}

bool CDevAll::PreStartDevs() {
    trace("CDevAll::PreStartDevs()\n");
    if (!AnyInstanceFound())
        return false;
    for (CDevOne& slot : slots) {
        if (!slot.IsOpen())
            continue;
        if (slot.hostBase != nullptr)
            std::memset(slot.hostBase, 0, slot.geometry.hostBytes);
        if (slot.sharedBlock.address != nullptr &&
            slot.geometry.sharedBytes > protocol::kSharedHeaderBytes) {
            std::memset(slot.sharedBlock.address + protocol::kSharedHeaderBytes, 0,
                        slot.geometry.sharedBytes - protocol::kSharedHeaderBytes);
        }
        slot.streaming.store(true, std::memory_order_release);
    }
    failedPositionWakeups = 0;
    return true;
}

bool CDevAll::StartDevs() {
    trace("CDevAll::StartDevs()\n");
    if (!AnyInstanceFound())
        return false;
    bool ok = true;
    for (int i = 0; i < DEVICE_SLOTS && ok; ++i) {
        CDevOne& slot = slots[i];
        if (!slot.IsOpen())
            continue;
        protocol::StreamStartRecord start{};
        ok = slot.Request(protocol::IOCTL_START_STREAM, &start, sizeof start) != FALSE;
        if (ok)
            streamMayRun.store(true);
        else
            slot.streaming.store(false, std::memory_order_release);
    }
    if (ok) {
        CDevOne* main = OpenMain();
        if (main == nullptr)
            return true;
        protocol::StreamStartRecord start{};
        start.mainCall = 1;
        start.periodEvent = HandleValue(periodEvent.Get());
        if (main->Request(protocol::IOCTL_START_STREAM, &start, sizeof start)) {
            streamMayRun.store(true);
            return true;
        }
        main->streaming.store(false, std::memory_order_release);
    }
    StopDevs();
    return false;
}

bool CDevAll::StopDevs() {
    trace("CDevAll::StopDevs()\n");
    // A closed or gone instance streams no more: only one that is there and refuses counts.
    bool refused = false;
    if (AnyInstanceFound()) {
        for (CDevOne& slot : slots) {
            if (!slot.IsOpen())
                continue;
            slot.streaming.store(false, std::memory_order_release);
            protocol::StreamStopRecord stop{0, 0, 0};
            if (!slot.Request(protocol::IOCTL_STOP_STREAM, &stop, sizeof stop) && !slot.Gone())
                refused = true;
            ClearStreamWords(slot.sharedBlock.address);
        }
        if (CDevOne* main = OpenMain()) {
            main->streaming.store(false, std::memory_order_release);
            protocol::StreamStopRecord stop{0, 1, 0};
            if (!main->Request(protocol::IOCTL_STOP_STREAM, &stop, sizeof stop) && !main->Gone())
                refused = true;
            ClearStreamWords(main->sharedBlock.address);
        }
    }
    if (!refused) {
        streamMayRun.store(false);
        return true;
    }
    // A refusal from a device that was never started leaves nothing running.
    return !streamMayRun.load();
}

// The period loops pass over the slots that do not stream here, without a call each: most
// of the slots are empty, and a call per slot and direction was a fifth of a short period's
// work. The copy checks again under its own rules.
void CDevAll::ReadInputs(int half) {
    for (int i = 0; i < DEVICE_SLOTS; ++i)
        if (slots[i].streaming.load(std::memory_order_relaxed))
            slots[i].ReadInput(half, groups[GroupOf(i)].inputsPerInstance, periodBytes,
                               InputRead::CopyData);
}

void CDevAll::SkipInputs(int half) {
    for (int i = 0; i < DEVICE_SLOTS; ++i)
        if (slots[i].streaming.load(std::memory_order_relaxed))
            slots[i].ReadInput(half, groups[GroupOf(i)].inputsPerInstance, periodBytes,
                               InputRead::PositionOnly);
}

void CDevAll::WriteOutputs(int half) {
    for (int i = 0; i < DEVICE_SLOTS; ++i) {
        if (!slots[i].streaming.load(std::memory_order_relaxed))
            continue;
        const DeviceGroup& group = groups[GroupOf(i)];
        slots[i].WriteOutput(half, group.inputsPerInstance, group.outputsPerInstance, periodBytes);
    }
}

void CDevAll::PrepareOutputRings(uint32_t leadSamples) {
    // Ring sizes are the driver's own, never the header's: a lead that does not fit the ring
    // leaves the write position at 0.
    const uint64_t preRoll = uint64_t{leadSamples} * static_cast<uint32_t>(sampleWidth);
    preRollBytes = preRoll < 0xFFFFFFFFu ? static_cast<uint32_t>(preRoll) : 0xFFFFFFFFu;
    for (CDevOne& slot : slots) {
        uint8_t* const header = slot.sharedBlock.address;
        if (!slot.IsOpen() || header == nullptr)
            continue;
        blockheader::Clear(header, blockheader::kOutputRingWords);
        if (preRoll < slot.geometry.ringBytes)
            blockheader::Store(header, blockheader::kOutputWritePos,
                               static_cast<uint32_t>(preRoll));
    }
}

// Clears one half of every output channel in the host blocks and leaves the inputs alone. Any half
// other than 0 or 1 is ignored.
void CDevAll::SilenceOutputHalves(int half) {
    if (half != 0 && half != 1)
        return;
    for (int i = 0; i < DEVICE_SLOTS; ++i) {
        CDevOne& slot = slots[i];
        const DeviceGroup& group = groups[GroupOf(i)];
        if (!slot.IsOpen() || slot.hostBase == nullptr || group.inputsPerInstance < 0 ||
            group.outputsPerInstance < 0)
            continue;
        const size_t period = slot.geometry.periodBytes;
        // Summed in 64 bits and capped at the channels the block was made for, since the counts of
        // the group and of the block are kept separately.
        const int64_t end = std::min<int64_t>(
            int64_t{group.inputsPerInstance} + group.outputsPerInstance, slot.geometry.channels);
        for (int64_t c = group.inputsPerInstance; c < end; ++c) {
            // Each channel has two periods side by side, half 0 and half 1. With 8 inputs and a
            // period of 768 bytes, half 1 of the first output starts at (2 * 8 + 1) * 768 = 13056.
            const size_t at = (2 * size_t(c) + size_t(half)) * period;
            if (at + period <= slot.geometry.hostBytes)
                std::memset(slot.hostBase + at, 0, period);
        }
    }
}

void CDevAll::RewindInputRings() {
    for (CDevOne& slot : slots) {
        uint8_t* const header = slot.sharedBlock.address;
        if (!slot.IsOpen() || header == nullptr)
            continue;
        blockheader::Clear(header, blockheader::kInputRingWords);
    }
}

uint32_t CDevAll::MainDriverPeriod() {
    const CDevOne* main = OpenMain();
    if (main == nullptr || !main->streaming.load(std::memory_order_acquire) ||
        main->sharedBlock.address == nullptr)
        return 0;
    return blockheader::Load(main->sharedBlock.address, blockheader::kDriverPeriod);
}

bool CDevAll::AdvanceDriverPeriods() {
    bool any = false;
    for (CDevOne& slot : slots) {
        uint8_t* const header = slot.sharedBlock.address;
        if (!slot.IsOpen() || !slot.streaming.load(std::memory_order_acquire) || header == nullptr)
            continue;
        const uint32_t next =
            (blockheader::Load(header, blockheader::kDriverPeriod) + 1) % protocol::kRingPeriods;
        blockheader::Store(header, blockheader::kDriverPeriod, next);
        any = true;
    }
    return any;
}

CDevAll::Survey CDevAll::SurveyInstances() {
    int closed = 0;
    int open = 0;
    int stopped = 0;
    for (CDevOne& slot : slots) {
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
            slot.streaming.store(false, std::memory_order_release);
            ++stopped;
        } else if (blockheader::Load(header, blockheader::kDevicePeriod) ==
                   blockheader::Load(header, blockheader::kDriverPeriod)) {
            return Survey::Nothing;
        } else {
            // A release store, like every other: a sequentially consistent one is a locked
            // exchange, and this runs twice a period.
            slot.streaming.store(true, std::memory_order_release);
        }
    }
    if (closed == DEVICE_SLOTS || stopped == open)
        return Survey::Nothing;
    return Survey::NewPeriod;
}

WakeOutcome CDevAll::FollowKernel(PeriodProcessor& processor, uint32_t* kernelPeriod,
                                  uint32_t* periodTimeMs) {
    WakeOutcome outcome = WakeOutcome::Quiet;
    bool asked = false;
    // Never more periods in one wake-up than the rings hold, whatever the headers say.
    int budget = static_cast<int>(protocol::kRingPeriods);
    while (budget > 0 && SurveyInstances() == Survey::NewPeriod) {
        CDevOne* main = OpenMain();
        if (main == nullptr)
            break;
        if (!asked) {
            protocol::StreamPositionRecord record{0, timeGetTime(), 0, 0};
            // An index outside the ring is no period of ours: the wake-up is dropped like a
            // failed request, and the counters keep what it would have moved. They keep a ring
            // at most, so after that many failed wake-ups in a row the stream is given up.
            if (!main->Request(protocol::IOCTL_GET_STREAM_POSITION, &record, sizeof record,
                               PositionReadLimits()) ||
                record.periodIndex >= protocol::kRingPeriods) {
                if (failedPositionWakeups < FAILED_POSITION_WAKEUPS_BEFORE_RESET &&
                    ++failedPositionWakeups == FAILED_POSITION_WAKEUPS_BEFORE_RESET)
                    outcome = WakeOutcome::PositionLost;
                break;
            }
            failedPositionWakeups = 0;
            asked = true;
            *periodTimeMs = record.periodTime;
            *kernelPeriod = record.periodIndex;
            if (MainDriverPeriod() != record.periodIndex) {
                const uint32_t rings = ReanchorLostRings(record.periodIndex);
                if (rings != 0) {
                    processor.PeriodsLost(uint64_t{rings} * protocol::kRingPeriods);
                    outcome = WakeOutcome::RingsReanchored;
                }
            }
        }
        // The kernel writes a header's period before its own index: a period it has not
        // reported yet has no data of its own, and waits for the next wake-up.
        if (MainDriverPeriod() == *kernelPeriod)
            break;
        if (!AdvanceDriverPeriods())
            break;
        // Catch up: periods more than one behind the kernel's move without the host.
        for (;;) {
            const uint32_t d = MainDriverPeriod();
            --budget;
            if (d == *kernelPeriod || (d + 1) % protocol::kRingPeriods == *kernelPeriod) {
                processor.ProcessPeriod(PeriodDelivery::ToHost);
                break;
            }
            processor.ProcessPeriod(PeriodDelivery::Silent);
            if (budget <= 0 || !AdvanceDriverPeriods()) {
                budget = 0;
                break;
            }
        }
    }
    return outcome;
}

uint32_t CDevAll::ReanchorLostRings(uint32_t kernelPeriod) {
    const CDevOne* main = MainSlot();
    uint32_t mainRings = 0;
    for (CDevOne& slot : slots) {
        uint8_t* const header = slot.sharedBlock.address;
        const uint32_t ring = slot.geometry.ringBytes;
        const uint32_t period = slot.geometry.periodBytes;
        if (!slot.IsOpen() || !slot.streaming.load(std::memory_order_acquire) ||
            header == nullptr || ring == 0 || period == 0 ||
            blockheader::Load(header, blockheader::kOutputRingBytes) != ring)
            continue;
        const uint32_t readPos = blockheader::Load(header, blockheader::kOutputReadPos);
        const uint32_t writePos = blockheader::Load(header, blockheader::kOutputWritePos);
        if (readPos >= ring || writePos >= ring)
            continue;
        // Every streaming instance moves up to the kernel's period in this wake-up.
        const uint32_t pending =
            (kernelPeriod + protocol::kRingPeriods -
             blockheader::Load(header, blockheader::kDriverPeriod) % protocol::kRingPeriods) %
            protocol::kRingPeriods;
        // The counters are modulo the ring, the wrap counts are not: a writer that the reader
        // has passed by whole rings is found from them.
        const int64_t wrapsAhead =
            static_cast<int32_t>(blockheader::Load(header, blockheader::kOutputWriteWraps) -
                                 blockheader::Load(header, blockheader::kOutputReadWraps));
        const int64_t ahead = wrapsAhead * ring + int64_t{writePos} - int64_t{readPos};
        // Once the pending periods are moved, the writer is the pre-roll and the period just
        // written ahead of the reader, as after the priming period of a start.
        const int64_t preRoll = preRollBytes < ring ? preRollBytes : 0;
        const int64_t expected = preRoll + period - int64_t{pending} * int64_t{period};
        // Half a ring of tolerance: a device that moved on after answering is not a loss.
        if (ahead >= expected - ring / 2)
            continue;
        const int64_t lost = (expected - ahead + ring / 2) / ring;
        const uint32_t rings = lost > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(lost);
        // Only the wrap counts move: the positions within the ring, and the data the host gave
        // for them, stay where the device reads next.
        blockheader::Store(header, blockheader::kOutputWriteWraps,
                           blockheader::Load(header, blockheader::kOutputWriteWraps) + rings);
        blockheader::Store(header, blockheader::kInputReadWraps,
                           blockheader::Load(header, blockheader::kInputReadWraps) + rings);
        trace("CDevAll: %u whole rings lost on instance %d, counts moved on\n", rings,
              slot.index + 1);
        if (&slot == main)
            mainRings = rings;
    }
    return mainRings;
}
