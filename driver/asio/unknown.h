// Reference counting for the module's COM objects: the inner (non-delegating) unknown that
// aggregation needs, and the module-wide count of live objects that decides unloading.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/winapi.h"

// The non-delegating side of an aggregatable object: what its own reference count and
// interfaces are, whatever object controls it.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE InnerAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE InnerRelease() = 0;
    virtual ~INonDelegatingUnknown() = default;
};

// Live driver objects in this module.
extern std::atomic<int32_t> liveObjectCount;

class CBaseObject {
  public:
    CBaseObject() { liveObjectCount.fetch_add(1); }
    ~CBaseObject() { liveObjectCount.fetch_sub(1); }
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
  public:
    // `outer` is the aggregating object's unknown, or null for a stand-alone object.
    explicit CUnknown(IUnknown* outer);
    ~CUnknown() override = default;

    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE InnerAddRef() override;
    ULONG STDMETHODCALLTYPE InnerRelease() override;

    // The inner unknown as aggregation hands it around: an IUnknown whose three slots are
    // the non-delegating ones.
    IUnknown* InnerUnknown() { return &innerView_; }

    // Stores `iface` through `ppv` and counts the reference through that same interface.
    static HRESULT GetInterface(IUnknown* iface, void** ppv);

    // A reference of the object's own, for a thread of the object that calls into the host:
    // the host may drop every other reference there. False (and nothing held) once the
    // object is being destroyed.
    bool HoldSelf();
    // Gives that reference back. True when it was the last one: the object is then not
    // destroyed here, and the caller must end it (it may be a thread that the destructor
    // would otherwise wait for).
    bool DropSelf();
    // Whether anyone but the object itself still holds a reference: once the host has let go,
    // it is called no more, even while the object finishes a call of its own.
    bool HeldFromOutside() const { return OutsideReferences() != 0; }
    // The references held by the host and those it handed them to, without the object's own.
    uint32_t OutsideReferences() const { return Outside(counts_.load()); }

    IUnknown* outerUnknown;

  protected:
    // Called by a release that left no outside reference while the object still holds itself
    // (a call of its own is under way on another thread), before that release returns. The
    // object is held across the call. Does nothing unless a derived object has something the
    // host must be able to rely on being over once its last release returns.
    virtual void BeforeLastReleaseReturns() {}

  private:
    // The release proper: takes one outside reference, never the object's own. The word it
    // left behind.
    uint64_t TakeOutsideReference();
    // Both counts live in one word, so that every change sees them together: the low half
    // counts outside references, the high half the object's own. The object ends when the
    // word reaches 0.
    static constexpr uint64_t SELF_REFERENCE = uint64_t{1} << 32;
    static uint32_t Outside(uint64_t counts) { return static_cast<uint32_t>(counts); }
    // Stored once destruction began: the object's own hold, never given back, and no outside
    // reference, so that neither a call made during destruction nor a host's release too many
    // in that window reaches 0 again.
    static constexpr uint64_t ENDING_COUNTS = SELF_REFERENCE;

    std::atomic<uint64_t> counts_{0};
    // Set once the count reached 0 and destruction began; no reference is taken after it.
    std::atomic<bool> ending_{false};

    // A real IUnknown object, rather than the non-delegating interface cast to one, so that
    // every call through an IUnknown pointer reaches an object of that type.
    class InnerView final : public IUnknown {
      public:
        explicit InnerView(CUnknown& owner) : owner_(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            return owner_.InnerQueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return owner_.InnerAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return owner_.InnerRelease(); }

      private:
        CUnknown& owner_;
    };
    InnerView innerView_{*this};
};
