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
    const uint32_t outside = Outside(counts_.fetch_add(1) + 1);
    return outside > 1 ? outside : 1;
}

uint64_t CUnknown::TakeOutsideReference() {
    uint64_t counts = counts_.load();
    do {
        // A host that releases once too often while the object still holds itself (some
        // release in a loop until they see 0) must not take the object's own reference.
        if (Outside(counts) == 0)
            return counts;
    } while (!counts_.compare_exchange_weak(counts, counts - 1));
    return counts - 1;
}

ULONG STDMETHODCALLTYPE CUnknown::InnerRelease() {
    // Held across the release, so that a wait below (and the last look at the word) happens
    // on an object that exists even if another thread gives back the object's own hold now.
    const bool held = HoldSelf();
    const uint64_t counts = TakeOutsideReference();
    // Nothing to hold: the object is being destroyed, and a release in that window (a host's
    // release too many, a call of the destructor's own) never reaches 0 again.
    if (!held)
        return Outside(counts);
    if (Outside(counts) == 0)
        BeforeLastReleaseReturns();
    // The last reference of all ends the object here, on the host's thread; otherwise the
    // object ends where its own last hold goes.
    if (DropSelf())
        delete this;
    // What the host still holds, from the word this call left, never a second look: once our
    // hold is gone, another thread may already have destroyed the object. The object's own
    // references are not the host's: a host that releases until it sees 0 stops before it
    // takes them.
    return Outside(counts);
}

HRESULT CUnknown::GetInterface(IUnknown* iface, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = iface;
    iface->AddRef();
    return S_OK;
}

bool CUnknown::HoldSelf() {
    uint64_t counts = counts_.load();
    while (counts != 0) {
        if (counts_.compare_exchange_weak(counts, counts + SELF_REFERENCE)) {
            if (!ending_.load())
                return true;
            // Destruction began between the load and the increment: not ours to hold.
            counts_.fetch_sub(SELF_REFERENCE);
            return false;
        }
    }
    return false;
}

bool CUnknown::DropSelf() {
    if (counts_.fetch_sub(SELF_REFERENCE) - SELF_REFERENCE != 0)
        return false;
    ending_.store(true);
    counts_.store(ENDING_COUNTS);
    return true;
}
