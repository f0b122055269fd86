/*
 * Reads the ASIO driver entries out of the registry and turns class identifier text into a GUID.
 * ListInstalledDrivers walks the subkeys of SOFTWARE\ASIO and follows each CLSID into
 * HKEY_CLASSES_ROOT to find the module that implements it. FindInstalledDriver repeats that walk
 * on each call, so nothing is cached between calls. A key or value that cannot be read comes out
 * as an empty string, and the caller decides whether that matters.
 */
#include "tools/probe/driver_list.h"

#include <cctype>

namespace probe {
namespace {

std::string ReadString(HKEY root, const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "";
    char buffer[1024] = {};
    DWORD size = sizeof buffer - 1;  // keeps a NUL at the end whatever is stored
    DWORD type = REG_NONE;
    std::string text;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        text = buffer;
    }
    RegCloseKey(key);
    return text;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<InstalledDriver> ListInstalledDrivers() {
    std::vector<InstalledDriver> drivers;
    HKEY list = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &list) != ERROR_SUCCESS) {
        return drivers;
    }
    for (DWORD index = 0;; ++index) {
        char name[256];
        // Reset on each round, because RegEnumKeyExA overwrites it with the length of the name it
        // returned.
        DWORD chars = sizeof name;
        const LONG rc =
            RegEnumKeyExA(list, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            continue;
        InstalledDriver d;
        d.name = name;
        const std::string key = std::string("SOFTWARE\\ASIO\\") + name;
        d.clsid = ReadString(HKEY_LOCAL_MACHINE, key, "CLSID");
        d.description = ReadString(HKEY_LOCAL_MACHINE, key, "Description");
        // An entry without a CLSID is still listed, only with an empty modulePath.
        if (!d.clsid.empty()) {
            // The null value name reads the key's default value, which is where InprocServer32
            // keeps the module path.
            d.modulePath =
                ReadString(HKEY_CLASSES_ROOT, "CLSID\\" + d.clsid + "\\InprocServer32", nullptr);
        }
        drivers.push_back(d);
    }
    RegCloseKey(list);
    return drivers;
}

bool FindInstalledDriver(const std::string& name, InstalledDriver* out) {
    for (const InstalledDriver& d : ListInstalledDrivers()) {
        if (SameIgnoringCase(d.name, name)) {
            *out = d;
            return true;
        }
    }
    return false;
}

bool ParseGuid(const std::string& text, GUID* out) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != '{' || text[37] != '}')
        return false;
    // Offsets count the opening brace: eight digits fill 1 to 8, so the first dash sits at 9.
    const size_t dashes[] = {9, 14, 19, 24};
    for (size_t d : dashes) {
        if (text[d] != '-')
            return false;
    }
    uint8_t bytes[16];
    int n = 0;
    // Takes two digits per round: i stands on the high one, and the extra ++i below skips the low
    // one. Every group has an even number of digits, so in well-formed text a pair never straddles
    // a dash.
    for (size_t i = 1; i < 37 && n < 16; ++i) {
        if (text[i] == '-')
            continue;
        const int hi = HexValue(text[i]);
        const int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        ++i;
    }
    // A dash pair in place of two digits is skipped above and leaves only 15 bytes.
    if (n != 16)
        return false;
    // The text is most significant digit first, so 9E60DD2F becomes 0x9E60DD2F whatever the byte
    // order of the machine.
    out->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                 (uint32_t(bytes[2]) << 8) | bytes[3];
    out->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    out->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        out->Data4[i] = bytes[8 + i];
    return true;
}

}  // namespace probe
