#include "driver/com/class_factory.h"

#include <atomic>

#include "driver/com/module.h"

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() {
    return static_cast<ULONG>(++refCount);
}

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    const int32_t count = --refCount;
    if (count == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                        void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    // An aggregating object may only ask for the inner unknown.
    if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown))
        return E_NOINTERFACE;

    HRESULT result = S_OK;
    INonDelegatingUnknown* object = nullptr;
    try {
        object = entry->create(pUnkOuter, &result);
    } catch (...) {
        object = nullptr;
    }
    if (object == nullptr)
        return E_OUTOFMEMORY;
    if (FAILED(result)) {
        delete object;
        return result;
    }
    // The extra reference keeps the object alive through the query; a failed query then
    // lets the release destroy it.
    object->InnerAddRef();
    const HRESULT hr = object->InnerQueryInterface(riid, ppv);
    object->InnerRelease();
    return hr;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL fLock) {
    if (fLock) {
        ++serverLockCount;
        return S_OK;
    }
    // An unlock with no lock held is ignored: a count below zero would swallow the next lock
    // and let the module unload under a host that holds one.
    int32_t count = serverLockCount.load();
    while (count > 0 && !serverLockCount.compare_exchange_weak(count, count - 1)) {
    }
    return S_OK;
}
