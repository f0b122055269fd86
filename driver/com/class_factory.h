// The class factory that COM hands to hosts for one entry of the class table.
#pragma once

#include <cstdint>

#include "driver/com/class_table.h"
#include "platform/winapi.h"

class CClassFactory final : public IClassFactory {
  public:
    explicit CClassFactory(const ClassTableEntry* tableEntry) : entry(tableEntry) {}
    virtual ~CClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

  private:
    const ClassTableEntry* entry;
    int32_t refCount = 0;  // apartment-threaded: one thread uses a factory
};
