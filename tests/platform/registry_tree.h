// Deletes a registry key with everything below it, for tests that clean up the keys they made.
#pragma once

#include "platform/winapi.h"

namespace testsupport {

inline void DeleteRegistryTree(HKEY parent, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    char child[512];
    DWORD chars = sizeof child;
    while (RegEnumKeyExA(key, 0, child, &chars, nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS) {
        DeleteRegistryTree(key, child);
        chars = sizeof child;
    }
    RegCloseKey(key);
    RegDeleteKeyA(parent, name);
}

}  // namespace testsupport
