// Each registry test works below a key of its own: in a fresh store on POSIX, below
// HKEY_CURRENT_USER\Software\MervaTests on Windows (removed afterwards).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/winapi.h"
#include "tests/platform/registry_tree.h"

#if !defined(_WIN32)
#include <unistd.h>

#include "platform/posix/hooks.h"
#endif

class RegistryFixture : public ::testing::Test {
  protected:
    void SetUp() override {
#if !defined(_WIN32)
        storePath_ = ::testing::TempDir() + "merva-registry-" + std::to_string(getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sqlite";
        unlink(storePath_.c_str());
        posix_platform::SetRegistryPath(storePath_);
#endif
#if defined(_WIN32)
        // Test programs may run at the same time in one wine prefix: one key each.
        base_ = std::string(kBase) + "\\" + std::to_string(GetCurrentProcessId());
#else
        base_ = kBase;
#endif
        DeleteTree(HKEY_CURRENT_USER, base_.c_str());
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, base_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &root_, nullptr),
                  ERROR_SUCCESS);
    }

    void TearDown() override {
        RegCloseKey(root_);
        DeleteTree(HKEY_CURRENT_USER, base_.c_str());
#if !defined(_WIN32)
        posix_platform::SetRegistryPath("");
        unlink(storePath_.c_str());
#endif
    }

    HKEY Root() const {
        return root_;
    }

    HKEY Create(const std::string& path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(root_, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        return key;
    }

    static void DeleteTree(HKEY parent, const char* name) {
        testsupport::DeleteRegistryTree(parent, name);
    }

    static constexpr const char* kBase = "Software\\MervaTests";
    std::string storePath_;
    std::string base_;

  private:
    HKEY root_ = nullptr;
};
