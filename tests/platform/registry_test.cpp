// Registry semantics that registration and the panel rely on. Runs against our store on
// POSIX and against the real registry under Windows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "tests/platform/registry_fixture.h"

namespace {

// Pins down the registry behaviour expected on both platforms: names that ignore case, the size
// protocol of queries, wide strings, enumeration order and deletion. The tests build their keys
// below the fixture's Root(), which is emptied before and removed after each test, so no test
// depends on another's keys. They close the handles they open themselves; only Root() belongs to
// the fixture.
class Registry : public RegistryFixture {};

TEST_F(Registry, CreateSetAndQueryWithSizeProtocol) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // One call also creates the missing parents A and B; the disposition speaks of the last key,
    // C.
    ASSERT_EQ(RegCreateKeyExA(Root(), "A\\B\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const char path[] = "C:\\Windows\\System32\\Mervadrv.dll";
    ASSERT_EQ(
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path),
        ERROR_SUCCESS);
    RegCloseKey(key);

    HKEY again = nullptr;
    // The other spelling must find the key made above, so nothing new is created.
    ASSERT_EQ(RegCreateKeyExA(Root(), "a\\b\\c", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(again);

    HKEY reader = nullptr;
    ASSERT_EQ(RegOpenKeyExA(Root(), "A\\b\\C", 0, KEY_READ, &reader), ERROR_SUCCESS);
    DWORD type = 0;
    DWORD size = 0;
    // A null data pointer asks only for type and size. The empty name and a null name both mean
    // the key's default value.
    ASSERT_EQ(RegQueryValueExA(reader, "", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, sizeof path);
    char shortBuffer[8];
    // The size goes in as the buffer's capacity and comes out as the bytes needed: 8 in, 33 out
    // for the 32 characters of the path and its terminator.
    size = sizeof shortBuffer;
    EXPECT_EQ(RegQueryValueExA(reader, nullptr, nullptr, nullptr,
                               reinterpret_cast<BYTE*>(shortBuffer), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof path);
    char buffer[360] = {};
    // The failed query overwrote size with 33, so the capacity has to be set again.
    size = sizeof buffer;
    ASSERT_EQ(
        RegQueryValueExA(reader, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
        ERROR_SUCCESS);
    EXPECT_STREQ(buffer, path);
    EXPECT_EQ(RegQueryValueExA(reader, "missing", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    // A key opened for reading cannot be written through.
    EXPECT_EQ(RegSetValueExA(reader, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2),
              ERROR_ACCESS_DENIED);
    RegCloseKey(reader);
    EXPECT_EQ(RegOpenKeyExA(Root(), "A\\nothing", 0, KEY_READ, &reader), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ValueNamesIgnoreCaseAndWideQueriesGiveWideStrings) {
    HKEY key = Create("Values");
    const char text[] = "KAVELO-6";
    ASSERT_EQ(RegSetValueExA(key, "Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             sizeof text),
              ERROR_SUCCESS);
    const char replaced[] = "v2";
    // Setting the name in another case replaces the value instead of adding a second one, and the
    // shorter text must leave no tail of the old one.
    ASSERT_EQ(RegSetValueExA(key, "DESCRIPTION", 0, REG_SZ, reinterpret_cast<const BYTE*>(replaced),
                             sizeof replaced),
              ERROR_SUCCESS);
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(key, L"description", nullptr, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    // Sizes stay in bytes for wide queries too: the two characters of "v2" and a terminator, each
    // one WCHAR wide.
    EXPECT_EQ(size, 3 * sizeof(WCHAR));
    WCHAR wide[16] = {};
    size = sizeof wide;
    ASSERT_EQ(RegQueryValueExW(key, L"Description", nullptr, nullptr, reinterpret_cast<BYTE*>(wide),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(wide), L"v2");
    RegCloseKey(key);

    HKEY viaWide = nullptr;
    EXPECT_EQ(RegOpenKeyExW(Root(), L"VALUES", 0, KEY_READ, &viaWide), ERROR_SUCCESS);
    RegCloseKey(viaWide);
}

TEST_F(Registry, SubkeysEnumerateInNameOrderIgnoringCase) {
    HKEY parent = Create("Enum");
    // Neither sorted nor in one case, so returning the keys in creation order would fail below.
    for (const char* name : {"gamma", "Alpha", "beta"})
        RegCloseKey(Create(std::string("Enum\\") + name));
    std::vector<std::string> seen;
    char name[256];
    DWORD index = 0;
    for (;; ++index) {
        // The call replaces the capacity with the name's length, without terminator. Left alone,
        // it would be 4 after "beta", too little for "gamma", which needs 6.
        DWORD chars = sizeof name;
        const LONG rc =
            RegEnumKeyExA(parent, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(chars, std::strlen(name));
        seen.push_back(name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    // "Alpha" needs six characters with its terminator, so three are refused.
    DWORD tiny = 3;
    EXPECT_EQ(RegEnumKeyExA(parent, 0, name, &tiny, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    RegCloseKey(parent);
}

TEST_F(Registry, DeleteRemovesOnlyLeavesAndOpenHandlesSeeIt) {
    RegCloseKey(Create("Tree\\Leaf"));
    EXPECT_NE(RegDeleteKeyA(Root(), "Tree"), ERROR_SUCCESS);  // has a subkey
    HKEY leaf = nullptr;
    ASSERT_EQ(RegOpenKeyExA(Root(), "Tree\\Leaf", 0, KEY_ALL_ACCESS, &leaf), ERROR_SUCCESS);
    // The handle was opened first, so it outlives its key and reports ERROR_KEY_DELETED, while a
    // new open by path reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegDeleteKeyA(Root(), "tree\\LEAF"), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(leaf, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2),
              ERROR_KEY_DELETED);
    RegCloseKey(leaf);
    EXPECT_EQ(RegOpenKeyExA(Root(), "Tree\\Leaf", 0, KEY_READ, &leaf), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(Root(), "Tree\\Leaf"), ERROR_FILE_NOT_FOUND);
    // With its only subkey gone, Tree is itself a leaf and can be deleted.
    EXPECT_EQ(RegDeleteKeyA(Root(), "Tree"), ERROR_SUCCESS);
}

}  // namespace
