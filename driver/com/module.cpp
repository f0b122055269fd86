#include "driver/com/module.h"

#include <new>

#include "driver/asio/unknown.h"
#include "driver/com/class_factory.h"
#include "driver/com/class_table.h"
#include "driver/com/identity.h"
#include "driver/engine/thread_base.h"

std::atomic<int32_t> serverLockCount{0};

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
        return E_NOINTERFACE;
    for (int i = 0; i < classTableCount; ++i) {
        if (!IsEqualCLSID(rclsid, *classTable[i].clsid))
            continue;
        if (ppv == nullptr)
            return E_POINTER;
        // No exception may cross the COM boundary, so a failed allocation comes back as null.
        CClassFactory* factory = new (std::nothrow) CClassFactory(&classTable[i]);
        if (factory == nullptr) {
            *ppv = nullptr;
            return E_OUTOFMEMORY;
        }
        *ppv = static_cast<IClassFactory*>(factory);
        // This reference belongs to the caller, who ends the factory by releasing it.
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() {
    // A thread still inside the module would fault once the module is unmapped.
    return (serverLockCount.load() > 0 || liveObjectCount.load() != 0 ||
            RunningDriverThreads() != 0 || ModuleThreadsRunning())
               ? S_FALSE
               : S_OK;
}

extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        for (int i = 0; i < classTableCount; ++i) {
            if (classTable[i].load != nullptr)
                classTable[i].load(ModuleEvent::Loaded, classTable[i].clsid);
        }
    } else if (reason == DLL_PROCESS_DETACH) {
        for (int i = 0; i < classTableCount; ++i) {
            if (classTable[i].load != nullptr)
                classTable[i].load(ModuleEvent::Unloading, classTable[i].clsid);
        }
    }
    return TRUE;
}

STDAPI DllRegisterServer() {
    return registration::RegisterServer(kDriverRegistration);
}
STDAPI DllUnregisterServer() {
    return registration::UnregisterServer(kDriverRegistration);
}
