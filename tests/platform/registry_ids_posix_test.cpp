// A handle to a deleted key stays dead, also when the store gives the deleted key's id to a
// new key, as stores made before key ids were unique do.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>

#include "platform/posix/hooks.h"
#include "platform/winapi.h"

namespace {

// Runs one test against two kinds of store, picked by the bool parameter: a path with no file yet,
// or a SQLite file whose keys table was made beforehand. SetUp prepares the path and only then
// points the registry at it. The test deletes a key while still holding a handle to it, creates
// another key, and checks both handles. TearDown turns the registry away from the file before
// unlinking it.
class DeletedKeyHandle : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        path_ = ::testing::TempDir() + "merva-registry-ids-" + std::to_string(getpid()) + "-" +
                (GetParam() ? "reusing" : "fresh") + ".sqlite";
        unlink(path_.c_str());
        if (GetParam()) {
            // The tables as such a store has them: ids handed out again after a deletion.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
            // An INTEGER PRIMARY KEY without AUTOINCREMENT normally gets the largest id in the
            // table plus one, so deleting the newest row frees its id for the next insert.
            ASSERT_EQ(sqlite3_exec(db,
                                   "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER NOT "
                                   "NULL, name TEXT NOT NULL, fold TEXT NOT NULL, readonly "
                                   "INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, fold));",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        }
        posix_platform::SetRegistryPath(path_);
    }
    void TearDown() override {
        posix_platform::SetRegistryPath("");
        unlink(path_.c_str());
    }
    std::string path_;
};

TEST_P(DeletedKeyHandle, NeverReachesTheKeyCreatedAfterIt) {
    HKEY first = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\First", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &first, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\First"), ERROR_SUCCESS);
    HKEY second = nullptr;
    // Created while first is still open, so in the reusing store this key can receive the very id
    // first was opened with.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Second", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &second, nullptr),
              ERROR_SUCCESS);

    EXPECT_EQ(RegSetValueExA(first, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_KEY_DELETED);
    HKEY child = nullptr;
    EXPECT_EQ(
        RegCreateKeyExA(first, "Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
        ERROR_KEY_DELETED);
    // A write through first that landed in the new key would show up here as the value v or as a
    // subkey.
    DWORD bytes = 0;
    EXPECT_EQ(RegQueryValueExA(second, "v", nullptr, nullptr, nullptr, &bytes),
              ERROR_FILE_NOT_FOUND);
    char name[64];
    DWORD chars = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(second, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    // Closing the handle of a deleted key still succeeds.
    EXPECT_EQ(RegCloseKey(first), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Stores, DeletedKeyHandle, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ReusingIds" : "Fresh");
                         });

}  // namespace
