// Every contact of the panel with the device and with the registry. The panel keeps no handle
// open: each request opens its instance, sends one request and closes it again. Dialogs call
// these operations and never touch a device handle or a registry key themselves.
#pragma once

#include <array>
#include <cstdint>

#include "platform/winapi.h"
#include "protocol/records.h"

namespace panel {

constexpr int kInstanceCount = 4;  // the panel looks at instances 1 to 4
constexpr int kPathChars = 260;

struct DevicePathEntry {
    int32_t index = 0;  // 0 to 3: instance index + 1 is its number
    wchar_t path[kPathChars] = {};
};
using DevicePathTable = std::array<DevicePathEntry, kInstanceCount>;

// Entry i: index i and the name of instance i + 1 ("\\.\Mervakrn001" ...).
void FillDevicePathTable(DevicePathTable& table);

// The 336 bytes of stored settings and the status word the component answers with.
using Settings = protocol::SettingsRecord;
// A record with the panel's defaults in the fields +280 to +332; rateTable and status zero.
Settings PanelDefaultSettings();

// One request to instance `instance` (0 to 3) with `buffer` as input and output, `bytes` both
// ways. False when the instance does not open or the request fails.
bool SendRequest(const DevicePathTable& paths, int instance, DWORD code, void* buffer, DWORD bytes);

// The presence test of one instance (0 to 3): it opens and is closed again at once.
bool IsInstancePresent(const DevicePathTable& paths, int instance);

// True if at least one of the four instances opens.
bool ProbeDevices(const DevicePathTable& paths);

// The settings of the lowest instance that answers, copied into the 336 settings bytes of
// `record` (the panel defaults when none answers). Valid only when an instance answered with
// a non-zero status.
bool ReadSettings(const DevicePathTable& paths, Settings& record);

struct WriteOutcome {
    static constexpr int kNothingToReport = 0;
    static constexpr int kRestartApplications = 1;  // applied; a running application must restart
    static constexpr int kPowerCycle = 2;  // applied; in effect once the device is off and on

    bool accepted = false;  // at least one instance took the request
    int outcome = kNothingToReport;
};
WriteOutcome WriteSettings(const DevicePathTable& paths, const Settings& record);

// False as soon as one instance reports that another application holds the device.
bool IsDeviceIdle(const DevicePathTable& paths);

struct RateAnswer {
    bool found = false;
    int32_t rate = 0;
};
// The rate at which the ASIO driver runs the device, when it holds it.
RateAnswer FindAsioRate(const DevicePathTable& paths);
// The current rate of the first instance that answers.
RateAnswer FindDeviceRate(const DevicePathTable& paths);

// adjustA/adjustB limited to +-bound of the level (zero while disabled); a stored level
// outside 0..9 selects the bound of the nearest level.
void ClampOffsets(Settings& record);
// Whether two settings differ in anything the user can change or the device cares about.
bool SameSettings(const Settings& a, const Settings& b);

// The driver's registry key below HKEY_CLASSES_ROOT and its values.
constexpr const wchar_t* kDriverKeyPath =
    L"CLSID\\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}\\MERVAKEY";
constexpr const wchar_t* kInstallFolderValue = L"";  // the default (unnamed) value
constexpr const wchar_t* kVersionValue = L"version";
constexpr const wchar_t* kCopyrightValue = L"copyright";

// Room for a registry value: 180 characters with the terminator (360 bytes on Windows).
constexpr int kDriverValueChars = 180;
using DriverValue = wchar_t[kDriverValueChars];
// Reads a string value of the driver's key. A value that is missing, unreadable or does not
// fit strictly inside the buffer counts as absent. The buffer is always terminated.
bool ReadDriverValue(const wchar_t* valueName, DriverValue& buffer);

}  // namespace panel
