#include "driver/com/registration.h"

#include "platform/winapi.h"

namespace registration {
namespace {

constexpr int PATH_CHARS = 260;
constexpr DWORD VALUE_BYTES = 360;
constexpr DWORD SUBKEY_NAME_BYTES = 256;

// Owns one open key and closes it at the end of the scope. A failed open leaves it null, so open()
// is asked before get(). Copying is off because two owners would close one handle twice.
class Key {
  public:
    Key() = default;
    Key(HKEY root, const std::string& path, REGSAM access) {
        if (RegOpenKeyExA(root, path.c_str(), 0, access, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~Key() {
        if (key_ != nullptr)
            RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    bool open() const { return key_ != nullptr; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

bool Exists(HKEY root, const std::string& path) {
    return Key(root, path, KEY_READ).open();
}

std::string Join(const std::string& a, const std::string& b) {
    return a + "\\" + b;
}

// Folds ASCII letters only, whatever the locale; all other bytes must match exactly.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Creates the last key of the path only: the parent must already exist. A key that is there keeps
// its contents.
bool EnsureKey(HKEY root, const std::string& parent, const std::string& child) {
    if (Exists(root, Join(parent, child)))
        return true;
    Key parentKey(root, parent, KEY_ALL_ACCESS);
    if (!parentKey.open())
        return false;
    HKEY created = nullptr;
    if (RegCreateKeyExA(parentKey.get(), child.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &created, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(created);
    return true;
}

LONG DeleteTree(HKEY parent, const char* child) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(parent, child, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    for (;;) {
        char name[SUBKEY_NAME_BYTES];
        DWORD chars = sizeof name;
        rc = RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc == ERROR_SUCCESS)
            rc = DeleteTree(key, name);
        if (rc != ERROR_SUCCESS) {
            RegCloseKey(key);
            return rc;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyA(parent, child);
}

// Deletes root\parent\child when it exists; true when it is gone afterwards.
bool DeleteTreeIfPresent(HKEY root, const std::string& parent, const std::string& child) {
    if (!Exists(root, Join(parent, child)))
        return true;
    Key parentKey(root, parent, KEY_ALL_ACCESS);
    // The return code is dropped; the check below decides, so a partly deleted tree counts as a
    // failure.
    if (parentKey.open())
        DeleteTree(parentKey.get(), child.c_str());
    return !Exists(root, Join(parent, child));
}

// Never creates the key. A null `name` sets the default value, and the stored size includes the
// terminating NUL.
bool SetString(HKEY root, const std::string& path, const char* name, const std::string& text) {
    Key key(root, path, KEY_ALL_ACCESS);
    return key.open() &&
           RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

// The stored default value, when it can be read into the fixed-size buffer.
bool ReadDefault(HKEY root, const std::string& path, std::string* text) {
    Key key(root, path, KEY_READ);
    if (!key.open())
        return false;
    DWORD size = 0;
    if (RegQueryValueExA(key.get(), nullptr, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS ||
        size >= VALUE_BYTES) {
        return false;
    }
    char buffer[VALUE_BYTES] = {};
    size = sizeof buffer - 1;  // always NUL-terminated, whatever was stored
    if (RegQueryValueExA(key.get(), nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                         &size) != ERROR_SUCCESS) {
        return false;
    }
    *text = buffer;
    return true;
}

// `format` takes one number, printed as 0, and the text must fit 128 bytes. The call returns only
// after the user closes the box.
HRESULT Report(bool ok, const char* format) {
    if (ok)
        return S_OK;
    char text[128] = {};
    wsprintfA(text, format, 0);
    MessageBoxA(nullptr, text, "KAVELO-6", MB_OK);
    return static_cast<HRESULT>(0xFFFFFFFFu);
}

}  // namespace

std::string ModulePath(const char* moduleFile) {
    char folder[PATH_CHARS] = {};
    const UINT length = GetSystemDirectoryA(folder, sizeof folder);
    if (length == 0 || length >= sizeof folder)
        folder[0] = '\0';
    std::string path = folder;
    if (!path.empty() && path.back() == '\\')
        path.pop_back();
    return Join(path, moduleFile);
}

bool RegisterDriver(const DriverEntry& entry) {
    const std::string modulePath = ModulePath(entry.moduleFile);
    const std::string classKey = Join("CLSID", entry.clsid);
    const std::string serverKey = Join(classKey, "InprocServer32");
    bool ok = true;

    // A class entry of another module stays as it is; the ASIO entry is written anyway.
    bool classIsOurs = true;
    if (Exists(HKEY_CLASSES_ROOT, classKey)) {
        std::string stored;
        // A class entry whose server path cannot be read also counts as another module's.
        classIsOurs = ReadDefault(HKEY_CLASSES_ROOT, serverKey, &stored) &&
                      EqualIgnoringCase(stored, modulePath);
        if (classIsOurs)
            ok &= DeleteTreeIfPresent(HKEY_CLASSES_ROOT, "CLSID", entry.clsid);
    }
    if (classIsOurs) {
        EnsureKey(HKEY_CLASSES_ROOT, "CLSID", entry.clsid);
        ok &= SetString(HKEY_CLASSES_ROOT, classKey, nullptr, entry.description);
        EnsureKey(HKEY_CLASSES_ROOT, classKey, "InprocServer32");
        ok &= SetString(HKEY_CLASSES_ROOT, serverKey, nullptr, modulePath);
        ok &= SetString(HKEY_CLASSES_ROOT, serverKey, "ThreadingModel", "Apartment");
    }

    const std::string asioList = Join("SOFTWARE", "ASIO");
    const std::string asioKey = Join(asioList, entry.asioKeyName);
    if (!Exists(HKEY_LOCAL_MACHINE, asioList)) {
        EnsureKey(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO");
    } else {
        // Removing the driver's old key first keeps stale values from surviving; the entries of
        // other drivers stay.
        ok &= DeleteTreeIfPresent(HKEY_LOCAL_MACHINE, asioList, entry.asioKeyName);
    }
    EnsureKey(HKEY_LOCAL_MACHINE, asioList, entry.asioKeyName);
    // Hosts go from the list to the COM class by this value.
    ok &= SetString(HKEY_LOCAL_MACHINE, asioKey, "CLSID", entry.clsid);
    ok &= SetString(HKEY_LOCAL_MACHINE, asioKey, "Description", entry.description);
    return ok;
}

bool UnregisterDriver(const DriverEntry& entry) {
    bool ok = DeleteTreeIfPresent(HKEY_CLASSES_ROOT, "CLSID", entry.clsid);
    const std::string asioList = Join("SOFTWARE", "ASIO");
    // Without the list there is nothing to remove, which is a success. The list key itself stays,
    // since other drivers share it.
    if (Exists(HKEY_LOCAL_MACHINE, asioList)) {
        ok &= DeleteTreeIfPresent(HKEY_LOCAL_MACHINE, asioList, entry.asioKeyName);
    }
    return ok;
}

HRESULT RegisterServer(const DriverEntry& entry) {
    return Report(RegisterDriver(entry), "Register Server failed ! (%d)");
}

HRESULT UnregisterServer(const DriverEntry& entry) {
    return Report(UnregisterDriver(entry), "Unregister Server failed ! (%d)");
}

}  // namespace registration
