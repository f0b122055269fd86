// Self-registration against a registry of its own: a fresh store on POSIX, the wine prefix's
// registry on Windows.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/com/registration.h"
#include "platform/winapi.h"
#include "tests/platform/registry_fixture.h"

namespace {

// Checks which registry entries self-registration writes, replaces and removes. Write plants keys
// that stand for earlier or foreign entries, RegisterServer or UnregisterServer runs, and Read and
// Exists look at what is left. The fixture removes the driver's own entries before and after each
// test, because on Windows the registry outlasts the process. Values are compared with type and
// terminator, so a wrong length fails as well.
const registration::DriverEntry kEntry = {"{9E60DD2F-D010-45e4-8BA5-7A5EB7A82CA4}", "Mervadrv.dll",
                                          "KAVELO-6", "KAVELO-6"};
const char* const kClassKey = "CLSID\\{9E60DD2F-D010-45e4-8BA5-7A5EB7A82CA4}";
const char* const kServerKey = "CLSID\\{9E60DD2F-D010-45e4-8BA5-7A5EB7A82CA4}\\InprocServer32";
const char* const kAsioKey = "SOFTWARE\\ASIO\\KAVELO-6";

// Reports false for any failed open, not just for a missing key.
bool Exists(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The value as stored: its type and its bytes (terminator included).
struct Stored {
    // A key that cannot be opened reads as REG_NONE without bytes, which equals no string made by
    // Sz.
    DWORD type = REG_NONE;
    std::string bytes;
    bool operator==(const Stored& o) const { return type == o.type && bytes == o.bytes; }
    friend void PrintTo(const Stored& v, std::ostream* os) {
        *os << "type " << v.type << " \"" << v.bytes.c_str() << "\" (" << v.bytes.size()
            << " bytes)";
    }
};

// Passing null as the name reads the key's default value. A failed query leaves the bytes empty.
Stored Read(HKEY root, const std::string& path, const char* name) {
    Stored v;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return v;
    char buffer[512];
    DWORD size = sizeof buffer;
    if (RegQueryValueExA(key, name, nullptr, &v.type, reinterpret_cast<BYTE*>(buffer), &size) ==
        ERROR_SUCCESS) {
        // The call has replaced size with the stored length, so assigning by length keeps the
        // terminator that a C string copy would lose.
        v.bytes.assign(buffer, size);
    }
    RegCloseKey(key);
    return v;
}

Stored Sz(const std::string& text) {
    // The terminator is added as a counted string, because appending the literal "\0" would add
    // nothing. "Apartment" thus becomes 10 bytes.
    return {REG_SZ, text + std::string(1, '\0')};
}

// Creates the key along with any missing parents, so one call can plant a nested path. A failed
// ASSERT ends just this helper; the calling test runs on, marked as failed.
void Write(HKEY root, const std::string& path, const char* name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    // The size includes the terminator, to match what Sz expects.
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class Registration : public RegistryFixture {
  protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        // Removes what an interrupted earlier run may have left in a registry that persists.
        Clean();
        modulePath_ = registration::ModulePath(kEntry.moduleFile);
    }
    void TearDown() override {
        // Has to come before the base TearDown, while the fixture's registry is still in place.
        Clean();
        RegistryFixture::TearDown();
    }
    // Deletes just the driver's class key and its ASIO entry. The parent keys stay, since other
    // software shares them on Windows.
    static void Clean() {
        HKEY clsid = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_ALL_ACCESS, &clsid) == ERROR_SUCCESS) {
            DeleteTree(clsid, kEntry.clsid);
            RegCloseKey(clsid);
        }
        DeleteTree(HKEY_LOCAL_MACHINE, kAsioKey);
    }
    // Covers the class name, module path, threading model, class identifier and description. The
    // threading model is also checked by size: nine characters plus the terminator make 10.
    void ExpectFiveValues() {
        EXPECT_EQ(Read(HKEY_CLASSES_ROOT, kClassKey, nullptr), Sz("KAVELO-6"));
        EXPECT_EQ(Read(HKEY_CLASSES_ROOT, kServerKey, nullptr), Sz(modulePath_));
        EXPECT_EQ(Read(HKEY_CLASSES_ROOT, kServerKey, "ThreadingModel").bytes.size(), 10u);
        EXPECT_EQ(Read(HKEY_CLASSES_ROOT, kServerKey, "ThreadingModel"), Sz("Apartment"));
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kAsioKey, "CLSID"), Sz(kEntry.clsid));
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kAsioKey, "Description"), Sz("KAVELO-6"));
    }
    std::string modulePath_;
};

TEST_F(Registration, ModulePathJoinsTheSystemDirectoryWithOneBackslash) {
    EXPECT_EQ(modulePath_.size() > 13, true);
    // 13 is the backslash plus the 12 characters of the file name.
    EXPECT_EQ(modulePath_.substr(modulePath_.size() - 13), "\\Mervadrv.dll");
    EXPECT_EQ(modulePath_.find("\\\\"), std::string::npos);
}

TEST_F(Registration, RegistersFiveValuesAndAgainReplacesBothKeys) {
    EXPECT_EQ(registration::RegisterServer(kEntry), S_OK);
    ExpectFiveValues();
    // Whatever else sits below our keys is gone after a second registration.
    Write(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\Extra", nullptr, "x");
    // Planted below the ASIO key as well, so both trees have to be deleted and rebuilt, not merely
    // overwritten.
    Write(HKEY_LOCAL_MACHINE, std::string(kAsioKey) + "\\Extra", "v", "x");
    EXPECT_EQ(registration::RegisterServer(kEntry), S_OK);
    ExpectFiveValues();
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\Extra"));
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, std::string(kAsioKey) + "\\Extra"));
}

// Runs two cases: a class entry whose stored path matches ours apart from letter case is replaced
// whole, while one that names another module is left as it was.
TEST_F(Registration, ExistingClassEntryIsReplacedOnlyForTheSamePathInAnyCase) {
    struct Case {
        const char* label;
        std::string storedPath;
        bool replaced;
    };
    std::string upper = modulePath_;
    // Upper-cases ASCII letters by subtracting 32, so 'a' (97) becomes 'A' (65); other characters
    // stay.
    for (char& c : upper)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    const Case cases[] = {{"same path, other case", upper, true},
                          {"another module", "C:\\Other\\Vendor.dll", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty state, or the entries of the previous case would decide
        // the result.
        Clean();
        Write(HKEY_CLASSES_ROOT, kClassKey, nullptr, "Someone else");
        Write(HKEY_CLASSES_ROOT, kServerKey, nullptr, c.storedPath);
        // The extra key is the marker: it disappears if the class tree was rebuilt and survives if
        // it was left alone.
        Write(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\Extra", nullptr, "x");
        EXPECT_EQ(registration::RegisterServer(kEntry), S_OK);
        if (c.replaced) {
            ExpectFiveValues();
            EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\Extra"));
        } else {
            EXPECT_EQ(Read(HKEY_CLASSES_ROOT, kClassKey, nullptr), Sz("Someone else"));
            EXPECT_EQ(Read(HKEY_CLASSES_ROOT, kServerKey, nullptr), Sz(c.storedPath));
            EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\Extra"));
            // The ASIO entry is written even when the foreign class entry is kept, and the call
            // still returns S_OK.
            EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kAsioKey, "CLSID"), Sz(kEntry.clsid));
        }
    }
}

TEST_F(Registration, UnregisterRemovesBothTreesAndKeepsTheAsioList) {
    // Removing what is not there counts as success.
    EXPECT_EQ(registration::UnregisterServer(kEntry), S_OK);  // nothing registered
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_EQ(registration::RegisterServer(kEntry), S_OK);
    // Two levels below the server key, because RegDeleteKey on Windows refuses a key that has
    // subkeys; the removal has to work from the bottom up.
    Write(HKEY_CLASSES_ROOT, std::string(kServerKey) + "\\Deep\\Deeper", nullptr, "x");
    Write(HKEY_LOCAL_MACHINE, std::string(kAsioKey) + "\\Extra", "v", "x");
    EXPECT_EQ(registration::UnregisterServer(kEntry), S_OK);
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kAsioKey));
    // The list itself must survive, as other ASIO drivers are entered there too.
    EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO"));
}

}  // namespace
