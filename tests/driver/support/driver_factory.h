// Creates driver objects the way hosts do: class factory from DllGetClassObject, then
// CreateInstance with the driver's class identifier.
#pragma once

#include "driver/asio/asio.h"
#include "driver/asio/asio_ours.h"
#include "driver/asio/driver_ids.h"
#include "driver/com/module.h"
#include "platform/winapi.h"

namespace testsupport {

inline HRESULT CreateDriver(IUnknown* outer, REFIID riid, void** out) {
    IClassFactory* factory = nullptr;
    HRESULT hr =
        DllGetClassObject(CLSID_AsioOurs, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(outer, riid, out);
    factory->Release();
    return hr;
}

// A stand-alone driver object as a host holds it, or null.
inline IASIO* CreateAsio() {
    IASIO* asio = nullptr;
    if (FAILED(CreateDriver(nullptr, CLSID_AsioOurs, reinterpret_cast<void**>(&asio))))
        return nullptr;
    return asio;
}

// The object behind a host's IASIO pointer: its address is that pointer.
inline AsioOurs* ObjectOf(IASIO* asio) {
    return static_cast<AsioOurs*>(asio);
}

}  // namespace testsupport
