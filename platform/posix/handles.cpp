#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <typeinfo>
#include <unordered_map>

#include "platform/posix/hooks.h"
#include "platform/posix/objects.h"
#include "platform/winapi.h"

namespace posix_platform {
namespace {

// Handles are spread over shards by value, each read under a shared lock: lookups on the
// signal and wait paths never wait for one another, and creating or closing a handle holds
// up only the lookups of its own shard.
constexpr uintptr_t kShards = 16;

struct alignas(64) Shard {
    std::shared_mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
};

struct HandleTable {
    Shard shards[kShards];
    std::atomic<uintptr_t> next{0x100};
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // outlives every static destructor
    return *table;
}

Shard& ShardOf(uintptr_t value) {
    return Table().shards[(value >> 2) % kShards];
}

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    // Multiples of four, never null and never one of the pseudo handles at the top.
    const uintptr_t value = Table().next.fetch_add(4, std::memory_order_relaxed);
    Shard& shard = ShardOf(value);
    std::unique_lock<std::shared_mutex> lock(shard.mutex);
    shard.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    Shard& shard = ShardOf(value);
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    auto it = shard.objects.find(value);
    return it == shard.objects.end() ? nullptr : it->second;
}

bool VisitHandle(HANDLE handle, const std::type_info& type, void (*use)(KernelObject&, void*),
                 void* context) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    Shard& shard = ShardOf(value);
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    auto it = shard.objects.find(value);
    if (it == shard.objects.end())
        return false;
    KernelObject& object = *it->second;
    if (typeid(object) != type)
        return false;
    use(object, context);
    return true;
}

size_t OpenHandleCount() {
    size_t count = 0;
    for (Shard& shard : Table().shards) {
        std::shared_lock<std::shared_mutex> lock(shard.mutex);
        count += shard.objects.size();
    }
    return count;
}

}  // namespace posix_platform

DWORD GetLastError() {
    return posix_platform::lastError;
}
void SetLastError(DWORD error) {
    posix_platform::lastError = error;
}

BOOL CloseHandle(HANDLE handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    auto& shard = posix_platform::ShardOf(value);
    std::shared_ptr<posix_platform::KernelObject> object;
    {
        std::unique_lock<std::shared_mutex> lock(shard.mutex);
        auto it = shard.objects.find(value);
        if (it == shard.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        shard.objects.erase(it);
    }
    // The object itself dies when its last waiter lets go of it, outside the table lock.
    return TRUE;
}
