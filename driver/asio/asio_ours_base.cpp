#include "driver/asio/asio_ours_base.h"

#include <cstring>

#include "driver/asio/driver_ids.h"
#include "driver/engine/trace.h"
#include "protocol/requests.h"
#include "protocol/tables.h"

AsioOursBase::AsioOursBase(IUnknown* outer) : CUnknown(outer) {
    errorMessage[0] = '\0';
    protocol::SetSettingsDefaults(settings);
    resetState.Reset(nullptr);
    running = 0;
    callbacks = nullptr;
    bufferSize = 0;
}

AsioOursBase::~AsioOursBase() = default;

HRESULT STDMETHODCALLTYPE AsioOursBase::QueryInterface(REFIID riid, void** ppv) {
    return outerUnknown->QueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE AsioOursBase::AddRef() {
    return outerUnknown->AddRef();
}

ULONG STDMETHODCALLTYPE AsioOursBase::Release() {
    return outerUnknown->Release();
}

HRESULT STDMETHODCALLTYPE AsioOursBase::InnerQueryInterface(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, CLSID_AsioOurs)) {
        return GetInterface(static_cast<IASIO*>(this), ppv);
    }
    return CUnknown::InnerQueryInterface(riid, ppv);
}

void AsioOursBase::getDriverName(char* name) {
    // The name and its NUL only; the rest of the host's buffer stays as it was.
    if (name != nullptr)
        std::memcpy(name, kDriverName, sizeof kDriverName);
}

ASIOLong AsioOursBase::getDriverVersion() {
    return kDriverVersion;
}

void AsioOursBase::getErrorMessage(char* string) {
    if (string == nullptr)
        return;
    // A device lost after construction reads as one that was never found.
    CopyMessage(string, errorMessage[0] == '\0' && !hasDevice() ? kNoDeviceMessage : errorMessage);
}

void AsioOursBase::CopyMessage(char* to, const char* from) {
    // At most 123 characters, NUL bytes up to the end: always exactly 124 bytes.
    int i = 0;
    for (; i < ERROR_MESSAGE_BYTES - 1 && from[i] != '\0'; ++i)
        to[i] = from[i];
    for (; i < ERROR_MESSAGE_BYTES; ++i)
        to[i] = '\0';
}

ASIOError AsioOursBase::future(ASIOLong selector, void*) {
    switch (selector) {
        case kAsioSetInputMonitor:
        case kAsioCanInputMonitor:
            return ASE_SUCCESS;
        case kAsioEnableTimeCodeRead:
        case kAsioDisableTimeCodeRead:
        case kAsioTransport:
        case kAsioSetInputGain:
        case kAsioGetInputMeter:
        case kAsioSetOutputGain:
        case kAsioGetOutputMeter:
        case kAsioCanTimeInfo:
        case kAsioCanTimeCode:
        case kAsioCanTransport:
        case kAsioCanInputGain:
        case kAsioCanInputMeter:
        case kAsioCanOutputGain:
        case kAsioCanOutputMeter:
            return ASE_NotPresent;
        default:
            // Unknown selectors are refused as invalid so that the host stops asking.
            return ASE_InvalidParameter;
    }
}

ASIOError AsioOursBase::outputReady() {
    return ASE_OK;
}

void AsioOursBase::ChannelTotals(ASIOLong* inputs, ASIOLong* outputs) const {
    int64_t in = 0;
    int64_t out = 0;
    for (int g = 0; g < DEVICE_GROUPS; ++g) {
        const DeviceGroup& group = devices.Group(g);
        in += int64_t{group.instances} * group.inputsPerInstance;
        out += int64_t{group.instances} * group.outputsPerInstance;
    }
    *inputs = static_cast<ASIOLong>(in);
    *outputs = static_cast<ASIOLong>(out);
}

ASIOError AsioOursBase::Finish(const char* method, ASIOError result) {
    lastError = result;
    trace("%s %s\n", method, result == ASE_OK ? "SUCCEEDED" : "FAILED");
    return result;
}

ASIOError AsioOursBase::createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels,
                                      ASIOLong size, ASIOCallbacks* hostCallbacks) {
    trace("AsioOursBase::createBuffers(%d)\n", static_cast<int>(size));
    const int64_t count = numChannels > 0 ? numChannels : 0;
    if (count > 0 && bufferInfos == nullptr)
        return ASE_InvalidParameter;
    ASIOLong totalInputs = 0;
    ASIOLong totalOutputs = 0;
    ChannelTotals(&totalInputs, &totalOutputs);
    int64_t inputs = 0;
    int64_t outputs = 0;
    for (int64_t i = 0; i < count; ++i) {
        const ASIOBufferInfo& info = bufferInfos[i];
        // The channel indexes the active flags below; a number outside them is no channel.
        if (info.channelNum < 0 || info.channelNum >= CHANNEL_FLAGS)
            return ASE_InvalidParameter;
        (info.isInput != 0 ? inputs : outputs) += 1;
    }
    if (inputs > totalInputs || outputs > totalOutputs)
        return ASE_InvalidParameter;

    // The period path looks at the blocks under stateLock; a wake-up that comes late must not
    // see them half made.
    int created = 0;
    {
        ScopedLock state(stateLock);
        created = devices.CreateBuf(size);
    }
    if (created == 0)
        return ASE_NoMemory;

    for (int64_t i = 0; i < count; ++i) {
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
    bufferSize = size;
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
    callbacks = hostCallbacks;
    return ASE_OK;
}
