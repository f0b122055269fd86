// Who the driver is to COM and to hosts.
#pragma once

#include "platform/winapi.h"

// Class identifier of the driver object; hosts also pass it as the interface identifier
// under which QueryInterface hands out IASIO.
inline constexpr CLSID CLSID_AsioOurs = {
    0x9E60DD2F, 0xD010, 0x45E4, {0x8B, 0xA5, 0x7A, 0x5E, 0xB7, 0xA8, 0x2C, 0xA4}};

inline constexpr char kDriverName[] = "KAVELO-6";
inline constexpr wchar_t kDriverNameW[] = L"KAVELO-6";
inline constexpr int kDriverVersion = 1;
