#include <cstdint>
#include <unordered_map>

#include "platform/posix/hooks.h"
#include "platform/posix/objects.h"
#include "platform/winapi.h"

namespace posix_platform {
namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    uintptr_t next = 0x100;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // outlives every static destructor
    return *table;
}

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Multiples of four, never null and never one of the pseudo handles at the top.
    const uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

size_t OpenHandleCount() {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.objects.size();
}

}  // namespace posix_platform

DWORD GetLastError() {
    return posix_platform::lastError;
}
void SetLastError(DWORD error) {
    posix_platform::lastError = error;
}

BOOL CloseHandle(HANDLE handle) {
    auto& t = posix_platform::Table();
    std::shared_ptr<posix_platform::KernelObject> object;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == t.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        t.objects.erase(it);
    }
    // The object itself dies when its last waiter lets go of it, outside the table lock.
    return TRUE;
}
