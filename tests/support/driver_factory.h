// Creates driver objects the way hosts do: class factory from DllGetClassObject, then
// CreateInstance with the driver's class identifier; and gives the last reference back.
#pragma once

#include <gtest/gtest.h>

#include "driver/asio/asio.h"
#include "driver/asio/asio_ours.h"
#include "driver/asio/driver_ids.h"
#include "driver/asio/unknown.h"
#include "driver/com/module.h"
#include "driver/engine/thread_base.h"
#include "platform/winapi.h"
#include "tests/support/eventually.h"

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

// Gives back the host's last reference to a driver object. The host sees 0 at once; a wake-up
// on the driver's own thread may still hold the object for a moment and end it there, so the
// end is waited for rather than expected on return.
inline ::testing::AssertionResult ReleasedAndEnded(IUnknown* object) {
    const ULONG left = object->Release();
    if (left != 0)
        return ::testing::AssertionFailure() << "the host still holds " << left << " reference(s)";
    if (!Eventually([] { return liveObjectCount.load() == 0 && RunningDriverThreads() == 0; }))
        return ::testing::AssertionFailure() << "the object or its thread outlived the release";
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
