#include "driver/engine/dev_all.h"

#include <cstring>

#include "driver/engine/trace.h"
#include "platform/kernel_port.h"
#include "protocol/naming.h"
#include "protocol/requests.h"
#include "protocol/tables.h"

namespace {

constexpr uint32_t kPresetRate = 44100;
constexpr uint32_t kPresetSampleWidth = 2;

uint64_t HandleValue(HANDLE handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace

void CDevAll::Init(DeviceEventSink* owner) {
    trace("CDevAll::Init()\n");
    for (int i = 0; i < DEVICE_SLOTS; ++i) {
        CDevOne& slot = slots[i];
        slot.index = i;
        wsprintfA(slot.deviceName, protocol::kInstanceNameFormat, protocol::kInstanceStem, i + 1);
        slot.streaming.store(0, std::memory_order_relaxed);
    }
    for (DeviceGroup& group : groups)
        group = DeviceGroup{};
    currentRate.store(0, std::memory_order_relaxed);
    mainSlot.store(nullptr, std::memory_order_release);
    driver = owner;
    std::memset(inputActive, 0, sizeof inputActive);
    std::memset(outputActive, 0, sizeof outputActive);
}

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

int CDevAll::OpenDevs() {
    trace("CDevAll::OpenDevs()\n");
    protocol::SettingsRecord settings{};
    protocol::SetSettingsDefaults(settings);

    groups[0].instances = 0;
    groups[1].instances = 0;
    mainSlot.store(nullptr, std::memory_order_release);

    bool running = false;
    if (CreateDeviceEvents()) {
        for (int i = 0; i < DEVICE_SLOTS; ++i)
            waitHandles[WAIT_FIRST_SLOT + i] = slotEvents[i].Get();
        waitHandles[WAIT_MESSAGE] = messageEvent.Get();
        waitHandles[WAIT_PERIOD] = periodEvent.Get();
        running = Start() != 0;
    }
    if (!running) {
        Stop();
        CloseDeviceEvents();
    } else if (SetMain() != 0) {
        CDevOne* main = mainSlot.load(std::memory_order_acquire);
        // The identity itself is not kept; an instance that cannot give it is not usable.
        protocol::DeviceIdentityRecord identity{};
        if (main->IsOpen() &&
            main->Request(protocol::IOCTL_GET_DEVICE_IDENTITY, &identity, sizeof identity) &&
            main->Request(protocol::IOCTL_GET_SETTINGS, &settings, sizeof settings) &&
            groups[0].instances != 0) {
            const uint32_t deviceCount =
                static_cast<uint32_t>(groups[0].instances + groups[1].instances);
            for (int i = 0; i < DEVICE_SLOTS; ++i) {
                CDevOne& slot = slots[i];
                present[i] = slot.IsOpen() ? 1 : 0;
                if (present[i] == 0)
                    continue;
                slot.clientOption = 0;
                protocol::AsioStateRecord state{};
                state.deviceCount = deviceCount;
                state.sampleRate = static_cast<uint32_t>(currentRate.load());
                slot.Request(protocol::IOCTL_SET_ASIO_STATE, &state, sizeof state);
            }
            return 1;
        }
    }
    CloseDevs();
    return 0;
}

int CDevAll::SetMain() {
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
        protocol::RateRecord rate{0, kPresetRate};
        if (!slot.Request(protocol::IOCTL_GET_OPEN_RATE, &rate, sizeof rate))
            rate.sampleRate = kPresetRate;
        currentRate.store(static_cast<int32_t>(rate.sampleRate));

        protocol::StreamRateRecord streamRate{0, rate.sampleRate, 1};
        slot.Request(protocol::IOCTL_SET_STREAM_RATE, &streamRate, sizeof streamRate);

        protocol::SampleWidthRecord width{0, kPresetSampleWidth};
        if (!slot.Request(protocol::IOCTL_GET_SAMPLE_WIDTH, &width, sizeof width))
            width.bytesPerSample = kPresetSampleWidth;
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
        if (slot.Request(protocol::IOCTL_ATTACH_CLIENT, &slot.client, sizeof slot.client)) {
            groups[0].instances = 1;
            return 1;
        }
        slot.DetachAndClose();
        mainSlot.store(nullptr, std::memory_order_release);
        return 0;
    }
    return 0;
}

void CDevAll::CloseDevs() {
    trace("CDevAll::CloseDevs()\n");
    if (mainSlot.load(std::memory_order_acquire) != nullptr) {
        for (CDevOne& slot : slots)
            slot.DetachAndClose();
        mainSlot.store(nullptr, std::memory_order_release);
    }
    groups[1].instances = 0;
    groups[0].instances = 0;
    Stop();
    CloseDeviceEvents();
    for (int32_t& p : present)
        p = 0;
}

int CDevAll::CreateBuf(int) {
    return 0;
}

void CDevAll::DisposeBuf() {}

int CDevAll::CanFreq(int) {
    return 0;
}

int CDevAll::CheckFreq(int) {
    return 0;
}

int CDevAll::PreStartDevs() {
    return 0;
}

int CDevAll::StartDevs() {
    return 0;
}

void CDevAll::StopDevs() {}

void CDevAll::ReadInputs(int) {}

void CDevAll::WriteOutputs(int) {}
