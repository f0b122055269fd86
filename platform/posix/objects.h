// Kernel objects behind POSIX handles, and the objects a wait can be made on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeinfo>

#include "platform/posix/win32_types.h"

namespace posix_platform {

class WaitableObject;

class KernelObject {
  public:
    virtual ~KernelObject() = default;
    // Null for objects nobody can wait on.
    virtual WaitableObject* AsWaitable() { return nullptr; }
};

struct WaitBlock;

// Signal state and the waits blocked on it, under a lock of the object's own: a signal
// touches only the waiters of this object. Auto-reset objects hand a signal to exactly one
// waiter (or keep it until one comes); the others (manual reset, threads) release every
// waiter and stay signalled.
class WaitableObject : public KernelObject {
  public:
    WaitableObject(bool manualReset, bool signaled)
        : manualReset_(manualReset), signaled_(signaled) {}
    ~WaitableObject() override;
    WaitableObject* AsWaitable() override { return this; }

    void Signal();
    void Reset();
    // Waits currently blocked on this object (for tests).
    size_t BlockedWaits();

  protected:
    // Runs `change` under the object's lock, then signals as Signal() does.
    template <class F>
    void SignalAfter(F&& change) {
        std::unique_lock<std::mutex> lock(lock_);
        change();
        SignalLocked(lock);
    }
    template <class F>
    auto ReadLocked(F&& read) {
        std::lock_guard<std::mutex> lock(lock_);
        return read();
    }

  private:
    friend DWORD WaitForAny(WaitableObject* const* objects, DWORD count, DWORD milliseconds);
    void SignalLocked(std::unique_lock<std::mutex>& lock);
    void Link(WaitBlock* block);
    void Unlink(WaitBlock* block);

    std::mutex lock_;
    const bool manualReset_;
    bool signaled_;
    WaitBlock* head_ = nullptr;  // waits in arrival order
    WaitBlock* tail_ = nullptr;
};

// Waits until one of the objects is signalled and consumes only that one, the lowest index
// winning; WAIT_OBJECT_0 + index or WAIT_TIMEOUT. `milliseconds` may be INFINITE.
DWORD WaitForAny(WaitableObject* const* objects, DWORD count, DWORD milliseconds);

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// The object behind `handle` if it is exactly a T, else null. Every kind of object is a final
// class, so its exact type is its kind: the check costs far less than a dynamic_cast, and it
// runs on every SetEvent of the period path.
template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
    static_assert(std::is_final<T>::value, "a kind of object is a final class");
    std::shared_ptr<KernelObject> object = LookupHandle(handle);
    if (!object)
        return nullptr;
    const KernelObject& found = *object;
    if (typeid(found) != typeid(T))
        return nullptr;
    return std::static_pointer_cast<T>(object);
}

// Runs `use` on the object behind `handle` while the handle table holds it, if it is exactly
// a T, and says whether it was. SetEvent and ResetEvent run on every request and period: this
// spares them a reference of their own (two locked operations) and the copy of a shared_ptr.
// Closing a handle of the same shard waits for such a use, so `use` must be short and must not
// create or close a handle.
bool VisitHandle(HANDLE handle, const std::type_info& type, void (*use)(KernelObject&, void*),
                 void* context);
template <class T, class F>
bool WithObject(HANDLE handle, F&& use) {
    static_assert(std::is_final<T>::value, "a kind of object is a final class");
    return VisitHandle(
        handle, typeid(T),
        [](KernelObject& object, void* context) {
            // The table has checked the exact type.
            (*static_cast<std::remove_reference_t<F>*>(context))(static_cast<T&>(object));
        },
        &use);
}

// Runs `work` on a thread of its own that nobody waits for. Like every thread of the subset it
// is joined once it has finished (see sync.cpp), so none is half-gone when the process exits.
bool RunDetached(std::function<void()> work);

}  // namespace posix_platform
