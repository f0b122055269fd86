#include "driver/asio/asio_ours.h"

#include <initializer_list>

#include "driver/engine/trace.h"
#include "protocol/requests.h"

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

// Device methods still to come answer as without a device.
ASIOError AsioOurs::start() {
    EnterCriticalSection(&commandLock);
    const ASIOError result = Finish("AsioOurs::start()", ASE_NotPresent);
    LeaveCriticalSection(&commandLock);
    return result;
}

ASIOError AsioOurs::stop() {
    return Finish("AsioOurs::stop()...", ASE_NotPresent);
}

ASIOError AsioOurs::getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) {
    if (numInputChannels != nullptr)
        *numInputChannels = 0;
    if (numOutputChannels != nullptr)
        *numOutputChannels = 0;
    return Finish("AsioOurs::getChannels()", ASE_NotPresent);
}

ASIOError AsioOurs::getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) {
    if (inputLatency != nullptr)
        *inputLatency = 0;
    if (outputLatency != nullptr)
        *outputLatency = 0;
    return Finish("AsioOurs::getLatencies()...", ASE_NotPresent);
}

ASIOError AsioOurs::getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                                  ASIOLong* granularity) {
    for (ASIOLong* out : {minSize, maxSize, preferredSize, granularity}) {
        if (out != nullptr)
            *out = 0;
    }
    return Finish("AsioOurs::getBufferSize()", ASE_NotPresent);
}

ASIOError AsioOurs::canSampleRate(ASIOSampleRate) {
    return Finish("AsioOurs::canSampleRate()", ASE_NotPresent);
}

ASIOError AsioOurs::getSampleRate(ASIOSampleRate*) {
    return Finish("AsioOurs::getSampleRate()", ASE_NotPresent);
}

ASIOError AsioOurs::setSampleRate(ASIOSampleRate) {
    EnterCriticalSection(&commandLock);
    const ASIOError result = Finish("AsioOurs::setSampleRate()", ASE_NotPresent);
    LeaveCriticalSection(&commandLock);
    return result;
}

ASIOError AsioOurs::getClockSources(ASIOClockSource*, ASIOLong*) {
    return Finish("AsioOurs::getClockSources()", ASE_NotPresent);
}

ASIOError AsioOurs::setClockSource(ASIOLong) {
    return Finish("AsioOurs::setClockSource()", ASE_NotPresent);
}

ASIOError AsioOurs::getSamplePosition(ASIOSamples*, ASIOTimeStamp*) {
    return Finish("AsioOurs::getSamplePosition()", ASE_NotPresent);
}

ASIOError AsioOurs::getChannelInfo(ASIOChannelInfo*) {
    return Finish("AsioOurs::getChannelInfo()", ASE_NotPresent);
}

ASIOError AsioOurs::createBuffers(ASIOBufferInfo*, ASIOLong, ASIOLong, ASIOCallbacks*) {
    EnterCriticalSection(&commandLock);
    const ASIOError result = Finish("AsioOurs::createBuffers()", ASE_NotPresent);
    ClearBufferFlags();
    LeaveCriticalSection(&commandLock);
    return result;
}

ASIOError AsioOurs::disposeBuffers() {
    EnterCriticalSection(&commandLock);
    const ASIOError result = Finish("AsioOurs::disposeBuffers()...", ASE_NotPresent);
    ClearBufferFlags();
    LeaveCriticalSection(&commandLock);
    return result;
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

void AsioOurs::OnDeviceMessage() {}

void AsioOurs::OnPeriod() {}
