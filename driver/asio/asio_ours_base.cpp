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
        std::memcpy(name, DRIVER_NAME, sizeof DRIVER_NAME);
}

ASIOLong AsioOursBase::getDriverVersion() {
    return DRIVER_VERSION;
}

void AsioOursBase::getErrorMessage(char* string) {
    if (string == nullptr)
        return;
    // A device lost after construction reads as one that was never found.
    CopyMessage(string, errorMessage[0] == '\0' && !hasDevice() ? NO_DEVICE_MESSAGE : errorMessage);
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

void AsioOursBase::BeginSession(int32_t size, ASIOCallbacks* hostCallbacks, bool outOfLimits) {
    session.emplace();
    session->bufferSize = size;
    session->callbacks = hostCallbacks;
    session->sizeOutOfLimits = outOfLimits;
    publishedBufferSize.store(size);
}

void AsioOursBase::EndSession() {
    EndStream();
    session.reset();
    publishedBufferSize.store(0);
}

void AsioOursBase::BeginStream() {
    if (!session)
        return;
    session->stream.emplace();
}

bool AsioOursBase::EndStream() {
    ++transportEpoch;
    const bool wasRunning = session && session->stream;
    if (session)
        session->stream.reset();
    return wasRunning;
}
