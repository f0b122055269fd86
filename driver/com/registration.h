// Self-registration of the driver: the COM class entry under HKEY_CLASSES_ROOT and the
// driver's entry in the ASIO driver list under HKEY_LOCAL_MACHINE.
#pragma once

#include <string>

#include "platform/winapi.h"

namespace registration {

struct DriverEntry {
    const char* clsid;        // "{...}" as stored in the registry
    const char* moduleFile;   // installed in the system directory
    const char* asioKeyName;  // the key below SOFTWARE\ASIO
    const char* description;
};

// The system directory (one trailing backslash removed) joined with the module file name.
std::string ModulePath(const char* moduleFile);

// Both return true when every value they are meant to write (or every key they are meant to
// remove) ended up so; registry errors otherwise make the affected step do nothing. A class
// entry that names another module is left alone on purpose and is no failure.
bool RegisterDriver(const DriverEntry& entry);
bool UnregisterDriver(const DriverEntry& entry);

// What the module exports do with the routines' reports: S_OK, or a message box and
// 0xFFFFFFFF when a routine failed.
HRESULT RegisterServer(const DriverEntry& entry);
HRESULT UnregisterServer(const DriverEntry& entry);

}  // namespace registration
