// Kernel objects behind POSIX handles: anything a wait can be made on.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/posix/win32_types.h"

namespace posix_platform {

// One lock guards the signal state of every waitable object, so that a wait on several
// objects sees them all at one instant and can consume exactly one.
std::mutex& SyncMutex();

class KernelObject {
  public:
    virtual ~KernelObject() = default;
    // Both called with SyncMutex() held.
    virtual bool IsSignaled() const { return false; }
    virtual void Consume() {}
    // Whether the object can be waited on at all.
    virtual bool IsWaitable() const { return false; }
};

// Wakes every thread blocked in a wait (called with SyncMutex() held, after a state change
// that may satisfy one).
void NotifyWaiters();

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace posix_platform
