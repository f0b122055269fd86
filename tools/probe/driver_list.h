// The ASIO drivers installed on this machine, as hosts find them in the registry.
#pragma once

#include <string>
#include <vector>

#include "platform/winapi.h"

namespace probe {

struct InstalledDriver {
    std::string name;         // the key below SOFTWARE\ASIO
    std::string clsid;        // its "CLSID" value
    std::string description;  // its "Description" value
    std::string modulePath;   // InprocServer32 of that class, empty when missing
};

std::vector<InstalledDriver> ListInstalledDrivers();

// Looks a driver up by its key name, ignoring case. False when it is not installed.
bool FindInstalledDriver(const std::string& name, InstalledDriver* out);

// "{9E60DD2F-D010-45e4-8BA5-7A5EB7A82CA4}" to a GUID; false for anything malformed.
bool ParseGuid(const std::string& text, GUID* out);

}  // namespace probe
