// Registration paths that need the POSIX store's hooks: a missing ASIO list, a store that
// refuses writes, and the system-directory setting.
#include <gtest/gtest.h>

#include <string>

#include "driver/com/registration.h"
#include "platform/posix/hooks.h"
#include "platform/winapi.h"
#include "tests/platform/registry_fixture.h"

namespace {

// Exercises registration in situations that a test can set up only through the POSIX platform
// hooks. Each test changes process-wide settings or the fixture's registry, runs RegisterServer,
// UnregisterServer or ModulePath on them and checks the results. TearDown puts the hooks back
// before the base fixture cleans up.
const registration::DriverEntry kEntry = {"{9E60DD2F-D010-45e4-8BA5-7A5EB7A82CA4}", "Mervadrv.dll",
                                          "KAVELO-6", "KAVELO-6"};

class RegistrationStore : public RegistryFixture {
  protected:
    void TearDown() override {
        posix_platform::SetSystemDirectory("");
        // The handler captures local variables of a test by reference, so it must not outlive that
        // test.
        posix_platform::SetMessageBoxHandler(nullptr);
        RegistryFixture::TearDown();
    }
};

TEST_F(RegistrationStore, ModulePathDropsOneTrailingBackslash) {
    posix_platform::SetSystemDirectory("C:\\Windows\\System32\\");
    EXPECT_EQ(registration::ModulePath("Mervadrv.dll"), "C:\\Windows\\System32\\Mervadrv.dll");
    posix_platform::SetSystemDirectory("/usr/lib/merva");
    // The separator is a backslash even after a directory written with forward slashes.
    EXPECT_EQ(registration::ModulePath("Mervadrv.dll"), "/usr/lib/merva\\Mervadrv.dll");
}

TEST_F(RegistrationStore, CreatesTheAsioListWhenMissing) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);  // a fresh store
    EXPECT_EQ(registration::RegisterServer(kEntry), S_OK);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\KAVELO-6", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// A registration that could not write its entries is reported, not passed off as success.
TEST_F(RegistrationStore, RefusedWritesAreReportedWithAMessageBox) {
    // Registers once first so that SOFTWARE\ASIO exists and can be made read-only.
    ASSERT_EQ(registration::RegisterServer(kEntry), S_OK);
    ASSERT_EQ(posix_platform::SetRegistryKeyReadOnly(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", true),
              ERROR_SUCCESS);
    std::string text, caption;
    posix_platform::SetMessageBoxHandler([&](const std::string& t, const std::string& c, UINT) {
        text = t;
        caption = c;
        return IDOK;
    });
    // All bits set is -1 as an HRESULT, which counts as a failure.
    EXPECT_EQ(registration::RegisterServer(kEntry), static_cast<HRESULT>(0xFFFFFFFFu));
    EXPECT_EQ(text, "Register Server failed ! (0)");
    EXPECT_EQ(caption, "KAVELO-6");
    EXPECT_EQ(registration::UnregisterServer(kEntry), static_cast<HRESULT>(0xFFFFFFFFu));
    // The changed text shows that the handler ran a second time, now for the removal.
    EXPECT_EQ(text, "Unregister Server failed ! (0)");
    // Writes are allowed again so that the last call can show that the failed attempts left
    // entries that can still be removed.
    posix_platform::SetRegistryKeyReadOnly(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", false);
    EXPECT_EQ(registration::UnregisterServer(kEntry), S_OK);
}

}  // namespace
