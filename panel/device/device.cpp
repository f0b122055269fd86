/*
 * Reaches the device through its named instances and the driver's strings through the registry,
 * and keeps no state of its own between calls. FillDevicePathTable must run first, because
 * requests and presence tests take the instance name from that table. The queries go from the
 * lowest instance upwards and stop at the first answer that settles the question, while
 * WriteSettings and ProbeDevices visit all instances. Results travel back in the caller's records
 * or in small result structs.
 */
#include "panel/device/device.h"

#include <cstring>

#include "platform/kernel_port.h"
#include "protocol/naming.h"
#include "protocol/requests.h"
#include "protocol/tables.h"

namespace panel {

namespace {

// Opens an instance for a request: read and write access, no sharing, overlapped (the port
// of the platform sets these; ours only names the instance).
HANDLE OpenInstance(const DevicePathTable& paths, int instance) {
    // An index outside 0 to 3 gives the same invalid handle as a failed open, so callers need one
    // check and the table is not read out of bounds.
    if (instance < 0 || instance >= kInstanceCount)
        return INVALID_HANDLE_VALUE;
    return kport::OpenInstanceW(paths[static_cast<size_t>(instance)].path);
}

// The presence test: open and at once close again.
bool IsPresent(const DevicePathTable& paths, int instance) {
    HANDLE h = OpenInstance(paths, instance);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    kport::CloseInstance(h);
    return true;
}

}  // namespace

void FillDevicePathTable(DevicePathTable& table) {
    for (int i = 0; i < kInstanceCount; ++i) {
        DevicePathEntry& e = table[static_cast<size_t>(i)];
        e.index = i;
        std::swprintf(e.path, kPathChars, protocol::kInstanceNameFormatW, protocol::kInstanceStemW,
                      i + 1);
    }
}

Settings PanelDefaultSettings() {
    Settings s{};
    protocol::SetSettingsDefaults(s);
    return s;
}

bool SendRequest(const DevicePathTable& paths, int instance, DWORD code, void* buffer,
                 DWORD bytes) {
    HANDLE h = OpenInstance(paths, instance);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const BOOL ok = kport::Request(h, code, buffer, bytes);
    kport::CloseInstance(h);
    return ok != FALSE;
}

bool IsInstancePresent(const DevicePathTable& paths, int instance) {
    return IsPresent(paths, instance);
}

bool ProbeDevices(const DevicePathTable& paths) {
    bool any = false;
    // The open stands first in the expression, so an instance already found does not cut short the
    // tests of the later ones.
    for (int i = 0; i < kInstanceCount; ++i)
        any = IsPresent(paths, i) || any;
    return any;
}

bool ReadSettings(const DevicePathTable& paths, Settings& record) {
    Settings buffer = PanelDefaultSettings();
    bool answered = false;
    for (int i = 0; i < kInstanceCount && !answered; ++i) {
        if (IsPresent(paths, i))
            answered = SendRequest(paths, i, protocol::IOCTL_GET_SETTINGS, &buffer, sizeof buffer);
    }
    // Only the settings bytes are copied, so the caller's own status word stays as it was. The
    // copy comes before the verdict: if an instance answers with status 0, the record is
    // overwritten although the result is false.
    std::memcpy(&record, &buffer, protocol::kSettingsBytes);
    return answered && buffer.status != 0;
}

WriteOutcome WriteSettings(const DevicePathTable& paths, const Settings& record) {
    Settings buffer{};
    std::memcpy(&buffer, &record, protocol::kSettingsBytes);
    WriteOutcome result;
    for (int i = 0; i < kInstanceCount; ++i) {
        if (!IsPresent(paths, i) ||
            !SendRequest(paths, i, protocol::IOCTL_SET_SETTINGS, &buffer, sizeof buffer))
            continue;
        result.accepted = true;
        const uint32_t r = buffer.status;
        // The power cycle wins whatever the order: if instance 1 asks for one and instance 2 then
        // reports plain success, the outcome stays kPowerCycle. Any other status leaves the
        // outcome alone, though the request still counts as accepted.
        if (r == protocol::kSettingsApplied) {
            if (result.outcome != WriteOutcome::kPowerCycle)
                result.outcome = WriteOutcome::kRestartApplications;
        } else if (r == protocol::kSettingsAppliedAfterPowerCycle ||
                   r == protocol::kSettingsAppliedAfterPowerCycleToo) {
            result.outcome = WriteOutcome::kPowerCycle;
        }
    }
    return result;
}

bool IsDeviceIdle(const DevicePathTable& paths) {
    protocol::BusyFlagValue busy{};  // not reset between instances
    for (int i = 0; i < kInstanceCount; ++i) {
        // An instance that is absent or fails the request does not count as busy, so with no
        // device at all the answer is true.
        if (IsPresent(paths, i) &&
            SendRequest(paths, i, protocol::IOCTL_GET_BUSY_FLAG, &busy, sizeof busy) &&
            busy.value != 0)
            return false;
    }
    return true;
}

RateAnswer FindAsioRate(const DevicePathTable& paths) {
    protocol::AsioStateRecord state{};
    for (int i = 0; i < kInstanceCount; ++i) {
        if (SendRequest(paths, i, protocol::IOCTL_GET_ASIO_STATE, &state, sizeof state) &&
            state.deviceCount != 0)
            return {true, static_cast<int32_t>(state.sampleRate)};
    }
    return {};
}

RateAnswer FindDeviceRate(const DevicePathTable& paths) {
    for (int i = 0; i < kInstanceCount; ++i) {
        // The identity only tells that the instance answers; its bytes are never read, so
        // no `length` the component claims can lead past the record.
        protocol::DeviceIdentityRecord identity{};
        if (!SendRequest(paths, i, protocol::IOCTL_GET_DEVICE_IDENTITY, &identity, sizeof identity))
            continue;
        protocol::RateRecord rate{};
        if (SendRequest(paths, i, protocol::IOCTL_GET_DEVICE_RATE, &rate, sizeof rate))
            return {true, static_cast<int32_t>(rate.sampleRate)};
    }
    return {};
}

void ClampOffsets(Settings& record) {
    // The bound depends on the buffer level, so the level must be final before this runs. With a
    // bound of 8, an enabled 11 becomes 8 and an enabled -11 becomes -8.
    const int32_t bound = protocol::AdjustBound(record.bufferLevel);
    auto clamp = [bound](uint32_t enabled, int32_t& value) {
        if (enabled == 0)
            value = 0;
        else if (value < -bound)
            value = -bound;
        else if (value > bound)
            value = bound;
    };
    clamp(record.adjustAEnabled, record.adjustA);
    clamp(record.adjustBEnabled, record.adjustB);
}

bool SameSettings(const Settings& a, const Settings& b) {
    auto sameOffset = [](uint32_t enabledA, int32_t valueA, uint32_t enabledB, int32_t valueB) {
        // The stored number matters only while the offset is on: 5 and 9 are equal when both sides
        // are disabled and differ when both are enabled.
        if ((enabledA != 0) != (enabledB != 0))
            return false;
        return enabledA == 0 || valueA == valueB;
    };
    return sameOffset(a.adjustAEnabled, a.adjustA, b.adjustAEnabled, b.adjustA) &&
           sameOffset(a.adjustBEnabled, a.adjustB, b.adjustBEnabled, b.adjustB) &&
           a.bufferLevel == b.bufferLevel && (a.optionA != 0) == (b.optionA != 0) &&
           (a.optionB != 0) == (b.optionB != 0) && a.rateMatchOff == b.rateMatchOff &&
           a.outputMode == b.outputMode && a.optionD == b.optionD && a.optionE == b.optionE;
}

bool ReadDriverValue(const wchar_t* valueName, DriverValue& buffer) {
    buffer[0] = L'\0';
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kDriverKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    bool ok = false;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, valueName, nullptr, nullptr, nullptr, &bytes) == ERROR_SUCCESS &&
        bytes < sizeof buffer) {
        DWORD read = sizeof buffer;
        ok = RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                              &read) == ERROR_SUCCESS;
        // A value stored without its terminator still ends inside the buffer.
        const DWORD chars = ok ? static_cast<DWORD>(read / sizeof(wchar_t)) : 0;
        // The size is in bytes: 20 bytes are 10 characters, so the terminator goes to index 10.
        // Should the value grow to the full 360 bytes between the two queries, 180 would lie
        // outside the buffer and the last slot, 179, is used.
        buffer[chars < kDriverValueChars ? chars : kDriverValueChars - 1] = L'\0';
        if (!ok)
            buffer[0] = L'\0';
    }
    RegCloseKey(key);
    return ok;
}

}  // namespace panel
