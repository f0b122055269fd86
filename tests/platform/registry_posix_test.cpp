// The POSIX registry store: persistence, several processes, damage and the test hooks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/posix/hooks.h"
#include "platform/winapi.h"
#include "tests/platform/registry_fixture.h"

namespace {

// Exercises the file-backed registry through the Win32 calls together with the hooks that redirect
// or lock it. The RegistryStore tests use the fixture's store, where Root() is Software\MervaTests
// below HKEY_CURRENT_USER, so full paths and paths relative to Root() reach the same keys. The
// other two tests choose a store path or system directory themselves and set it back to the empty
// string at the end.
class RegistryStore : public RegistryFixture {};

TEST_F(RegistryStore, ReadOnlyHookRefusesEveryWrite) {
    // The child has to exist before the lock, because creating anything below Locked is refused
    // afterwards.
    RegCloseKey(Create("Locked\\Child"));
    ASSERT_EQ(posix_platform::SetRegistryKeyReadOnly(HKEY_CURRENT_USER,
                                                     "Software\\MervaTests\\Locked", true),
              ERROR_SUCCESS);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(Root(), "Locked", 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
    // The lock refuses full access but still lets the key be opened for reading.
    ASSERT_EQ(RegOpenKeyExA(Root(), "Locked", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2),
              ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    HKEY created = nullptr;
    EXPECT_EQ(RegCreateKeyExA(Root(), "Locked\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &created, nullptr),
              ERROR_ACCESS_DENIED);
    // The read-only mark sits on Locked, yet it also protects its child from deletion. The same
    // call succeeds once the mark is gone, which shows that the mark was the cause.
    EXPECT_EQ(RegDeleteKeyA(Root(), "Locked\\Child"), ERROR_ACCESS_DENIED);
    posix_platform::SetRegistryKeyReadOnly(HKEY_CURRENT_USER, "Software\\MervaTests\\Locked",
                                           false);
    EXPECT_EQ(RegDeleteKeyA(Root(), "Locked\\Child"), ERROR_SUCCESS);
}

TEST_F(RegistryStore, TwoProcessesWriteAtOnceAndEverythingPersists) {
    posix_platform::SetRegistryPath(storePath_);  // no connection may cross the fork
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // Failures are counted by hand, since a gtest expectation that fails in the child
            // would not be recorded in the parent.
            int failures = 0;
            for (int i = 0; i < 60; ++i) {
                // Each process writes below its own key, P0 or P1, so they compete for the store
                // and not for one key. The path starts at HKEY_CURRENT_USER to avoid the Root()
                // handle opened before the fork.
                const std::string path =
                    "Software\\MervaTests\\P" + std::to_string(c) + "\\K" + std::to_string(i);
                HKEY key = nullptr;
                failures += RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0;
                const DWORD value = static_cast<DWORD>(i);
                failures +=
                    RegSetValueExA(key, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof value) != 0;
                RegCloseKey(key);
            }
            // _exit ends the child here, without TearDown, which would unlink the store the other
            // processes are using.
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    posix_platform::SetRegistryPath(storePath_);  // read back through a fresh connection
    for (int c = 0; c < 2; ++c) {
        // Samples nine keys of each process: 0, 7, 14 and so on up to 56.
        for (int i = 0; i < 60; i += 7) {
            const std::string path = "P" + std::to_string(c) + "\\K" + std::to_string(i);
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExA(Root(), path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
            // 999 lies outside the written range 0 to 59, so an untouched buffer cannot pass for a
            // stored value. The value was written as "n" and is read as "N".
            DWORD value = 999;
            DWORD size = sizeof value;
            EXPECT_EQ(RegQueryValueExA(key, "N", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                       &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(value, static_cast<DWORD>(i));
            RegCloseKey(key);
        }
    }
}

TEST(RegistryDamage, CorruptOrUnreachableStoreGivesErrorsNotCrashes) {
    const std::string corrupt = ::testing::TempDir() + "merva-corrupt-" + std::to_string(getpid());
    FILE* f = std::fopen(corrupt.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // 512 times 15 characters gives 7680 bytes, and the start does not match a SQLite file header.
    for (int i = 0; i < 512; ++i)
        std::fputs("not a database ", f);
    std::fclose(f);
    // /dev/null is not a directory, so no file can be opened or created below the second path.
    for (const std::string& path : {corrupt, std::string("/dev/null/merva/registry.sqlite")}) {
        SCOPED_TRACE(path);
        posix_platform::SetRegistryPath(path);
        HKEY key = nullptr;
        EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
        EXPECT_EQ(key, nullptr);
        EXPECT_NE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_NE(RegSetValueExA(HKEY_LOCAL_MACHINE, "x", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>("1"), 2),
                  ERROR_SUCCESS);
    }
    posix_platform::SetRegistryPath("");
    unlink(corrupt.c_str());
}

TEST(SystemDirectory, ConfigurableFolderWithWindowsSizeRules) {
    posix_platform::SetSystemDirectory("/opt/merva/system32");
    char buffer[MAX_PATH];
    // On success the result leaves out the terminator: 19 characters here. With a buffer that is
    // too small it includes it, hence 20 below.
    EXPECT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), 19u);
    EXPECT_STREQ(buffer, "/opt/merva/system32");
    EXPECT_EQ(GetSystemDirectoryA(buffer, 5), 20u);  // too small: the size needed
    posix_platform::SetSystemDirectory("");
    // By default the folder of the module holding the platform code: here the test program.
    ASSERT_GT(GetSystemDirectoryA(buffer, sizeof buffer), 0u);
    EXPECT_EQ(buffer[0], '/');
}

}  // namespace
