#include "driver/asio/unknown.h"

std::atomic<int32_t> liveObjectCount{0};

CUnknown::CUnknown(IUnknown* outer) : outerUnknown(outer != nullptr ? outer : InnerUnknown()) {}

HRESULT STDMETHODCALLTYPE CUnknown::InnerQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown))
        return GetInterface(InnerUnknown(), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::InnerAddRef() {
    const int32_t count = refCount.fetch_add(1) + 1;
    return static_cast<ULONG>(count > 1 ? count : 1);
}

ULONG STDMETHODCALLTYPE CUnknown::InnerRelease() {
    const int32_t count = refCount.fetch_sub(1) - 1;
    if (count == 0) {
        // Calls made while the object is being destroyed must not destroy it a second time.
        ending_.store(true);
        refCount.store(1);
        delete this;
        return 0;
    }
    // The count this call left, never a second look: once our reference is gone, another
    // thread's last release may already have destroyed the object.
    return static_cast<ULONG>(count > 1 ? count : 1);
}

HRESULT CUnknown::GetInterface(IUnknown* iface, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = iface;
    iface->AddRef();
    return S_OK;
}

bool CUnknown::HoldSelf() {
    int32_t count = refCount.load();
    while (count > 0) {
        if (refCount.compare_exchange_weak(count, count + 1)) {
            if (!ending_.load()) {
                selfHolds_.fetch_add(1);
                return true;
            }
            // Destruction began between the load and the increment: not ours to hold.
            refCount.fetch_sub(1);
            return false;
        }
    }
    return false;
}

bool CUnknown::DropSelf() {
    selfHolds_.fetch_sub(1);
    if (refCount.fetch_sub(1) - 1 != 0)
        return false;
    ending_.store(true);
    refCount.store(1);
    return true;
}
