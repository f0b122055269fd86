#include "driver/asio/asio_ours_base.h"

#include <cstring>

#include "driver/asio/driver_ids.h"
#include "driver/engine/trace.h"
#include "protocol/tables.h"

AsioOursBase::AsioOursBase(IUnknown* outer) : CUnknown(outer) {
    errorMessage[0] = '\0';
    protocol::SetSettingsDefaults(settings);
    resetState.Reset(nullptr);
    InitializeCriticalSection(&positionLock);
    InitializeCriticalSection(&stateLock);
    InitializeCriticalSection(&commandLock);
    running = 0;
    callbacks = nullptr;
    bufferSize = 0;
}

// The device set, and with it every slot's blocks and handles, goes after the locks.
AsioOursBase::~AsioOursBase() {
    DeleteCriticalSection(&commandLock);
    DeleteCriticalSection(&stateLock);
    DeleteCriticalSection(&positionLock);
}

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
    CopyMessage(string, errorMessage);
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

ASIOError AsioOursBase::Finish(const char* method, ASIOError result) {
    lastError = result;
    trace("%s %s\n", method, result == ASE_OK ? "SUCCEEDED" : "FAILED");
    return result;
}
