// The module's entry points. COM and hosts find them by name; they have C linkage everywhere.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/winapi.h"

// Outstanding LockServer(TRUE) calls.
extern std::atomic<int32_t> serverLockCount;

// True while a thread that outlives the driver objects still runs code of this module.
bool ModuleThreadsRunning();

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow();
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID reserved);
