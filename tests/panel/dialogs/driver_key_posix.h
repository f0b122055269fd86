// The driver's registry key in the test's own store, and README files in a folder of the
// test's own (POSIX only: the store is fresh for every test).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "panel_fixture.h"
#include "platform/winapi.h"

namespace paneltest {

// Gives each test a folder of its own for README files and lets it write values under the driver's
// registry key, so a lookup that starts in the registry ends at files the test controls. SetUp
// makes the folder with an empty Readme subfolder. RegisterFolder stores its path in the key's
// default value, and AddReadme and AddReadmeFolder fill the subfolder. The key is opened at the
// first write and kept until TearDown closes it and deletes the folder.
class DriverKeyTest : public PanelTest {
  protected:
    void SetUp() override {
        PanelTest::SetUp();
        folder_ = ::testing::TempDir() + "merva-panel-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // create_directories returns true only if it creates something, so a leftover folder would
        // fail the assertion below.
        RemoveAll();
        ASSERT_TRUE(std::filesystem::create_directories(folder_ + "/Readme"));
    }
    void TearDown() override {
        if (key_ != nullptr)
            RegCloseKey(key_);
        RemoveAll();
        PanelTest::TearDown();
    }

    void SetValue(const char* name, const std::string& text) {
        if (key_ == nullptr) {
            ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT,
                                      "CLSID\\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}\\MERVAKEY", 0,
                                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                      ERROR_SUCCESS);
        }
        // The size counts the terminating null, so an empty text is stored as one byte.
        ASSERT_EQ(RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
    }
    // The install folder as the installer writes it: with backslashes.
    void RegisterFolder(const std::string& suffix = "") { SetValue("", Windows(folder_) + suffix); }

    void AddReadme(const char* name) {
        FILE* f = std::fopen((folder_ + "/Readme/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("<html></html>", f);
        std::fclose(f);
    }
    void AddReadmeFolder(const char* name) {
        ASSERT_TRUE(std::filesystem::create_directory(folder_ + "/Readme/" + name));
    }

    static std::string Windows(std::string path) {
        for (char& c : path) {
            if (c == '/')
                c = '\\';
        }
        return path;
    }
    // Widens byte by byte, which is right for ASCII paths only.
    static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

    const std::string& Folder() const { return folder_; }

  private:
    void RemoveAll() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    HKEY key_ = nullptr;
    std::string folder_;
};

}  // namespace paneltest
