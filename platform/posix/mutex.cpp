/*
 * Creates and opens mutex objects that can be found by name. A table maps each name to a weak
 * reference, while the handle table holds the strong ones, so closing the last handle frees the
 * name without any call into this code.
 */
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/posix/objects.h"
#include "platform/winapi.h"

namespace posix_platform {
namespace {

// Only the name matters to the programs that use it (a single-instance lock); nobody waits.
class NamedMutex : public KernelObject {};

// The lock covers lookup and creation together; otherwise two threads could each create an object
// for the same name.
struct NameTable {
    std::mutex lock;
    // Weak: the name lives exactly as long as some handle holds the object.
    std::map<std::wstring, std::weak_ptr<NamedMutex>> names;
};

NameTable& Names() {
    static NameTable* table = new NameTable;  // outlives every static destructor
    return *table;
}

}  // namespace
}  // namespace posix_platform

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR name) {
    using posix_platform::NamedMutex;
    // Unnamed objects stay out of the table, so each call makes a new one.
    if (name == nullptr || *name == L'\0') {
        SetLastError(ERROR_SUCCESS);
        return posix_platform::InsertHandle(std::make_shared<NamedMutex>());
    }
    auto& table = posix_platform::Names();
    std::lock_guard<std::mutex> guard(table.lock);
    // The index adds an empty entry for a new name; locking that, or an expired entry, gives null,
    // and both cases lead to creation.
    std::shared_ptr<NamedMutex> object = table.names[name].lock();
    const bool existed = object != nullptr;
    if (!existed) {
        object = std::make_shared<NamedMutex>();
        table.names[name] = object;
    }
    HANDLE handle = posix_platform::InsertHandle(object);
    // Set last, because callers learn from it whether the name was already taken, even though the
    // call succeeds.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& table = posix_platform::Names();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.names.find(name);
    std::shared_ptr<posix_platform::NamedMutex> object =
        it == table.names.end() ? nullptr : it->second.lock();
    if (!object) {
        // The last handle is gone but its entry remained; it is dropped here.
        if (it != table.names.end())
            table.names.erase(it);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return posix_platform::InsertHandle(object);
}
