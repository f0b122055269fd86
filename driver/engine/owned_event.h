// An event handle with one owner: created on demand, closed by its owner or at the latest
// when the owner goes away.
#pragma once

#include "platform/winapi.h"

class OwnedEvent {
  public:
    OwnedEvent() = default;
    ~OwnedEvent() { Close(); }
    OwnedEvent(const OwnedEvent&) = delete;
    OwnedEvent& operator=(const OwnedEvent&) = delete;

    // An auto-reset event, not signalled. Keeps an event that already exists.
    bool Create() {
        if (handle_ == nullptr)
            handle_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        return handle_ != nullptr;
    }

    void Close() {
        if (handle_ != nullptr)
            CloseHandle(handle_);
        handle_ = nullptr;
    }

    bool Exists() const { return handle_ != nullptr; }
    HANDLE Get() const { return handle_; }

  private:
    HANDLE handle_ = nullptr;
};
