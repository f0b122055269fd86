// Who the driver is to COM and to hosts.
#pragma once

#include "platform/winapi.h"

// Class identifier of the driver object; hosts also pass it as the interface identifier
// under which QueryInterface hands out IASIO. Each module defines it with its identity: the
// device driver, or the virtual device for developers without hardware.
extern const CLSID CLSID_AsioOurs;

inline constexpr char DRIVER_NAME[] = "KAVELO-6";
inline constexpr wchar_t DRIVER_NAME_W[] = L"KAVELO-6";
inline constexpr int DRIVER_VERSION = 1;
