// One device slot: an instance name, the handle to it while it is open, its registration
// with the kernel component, and (while the host holds buffers) its memory blocks.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/winapi.h"
#include "protocol/records.h"

// A movable global block and the address at which it stays locked.
struct LockedBlock {
    HGLOBAL handle = nullptr;
    uint8_t* address = nullptr;
};

class CDevOne {
  public:
    CDevOne();
    ~CDevOne();
    CDevOne(const CDevOne&) = delete;
    CDevOne& operator=(const CDevOne&) = delete;

    bool IsOpen() const { return device.load(std::memory_order_acquire) != INVALID_HANDLE_VALUE; }

    // Opens the instance by its name and keeps the handle. False when it is absent.
    bool Open();

    // One request through the slot's handle. Fails with ERROR_INVALID_HANDLE while the slot
    // is closed, so a request never reaches a handle that is being or has been closed.
    BOOL Request(DWORD code, void* buffer, DWORD bytes);

    // Undoes the registration (result ignored) and closes the handle.
    void DetachAndClose();

    // The instance went away: completes a pending map request, detaches and closes.
    void Close();

    // Creates the host block and the shared block for `chs` channels of `width` bytes and
    // hands the shared block to the kernel component. 1 done (or not present), 0 failure
    // with nothing new held.
    int CreateBuffer(int present, int bufferSize, int width, int chs);

    // One period between ring and host half for the first `inputs` channels, or for
    // channels `first` .. `first + outputs - 1`. Time-critical: no allocation, no request.
    void ReadInput(int half, int inputs, int periodBytes);
    void WriteOutput(int half, int first, int outputs, int periodBytes);

    int32_t index = 0;
    char deviceName[MAX_PATH] = {};
    std::atomic<HANDLE> device{INVALID_HANDLE_VALUE};
    LockedBlock hostBlock;
    LockedBlock sharedBlock;
    OVERLAPPED mapRequest = {};  // hEvent exists only while the map request is pending
    protocol::ClientRecord client = {};
    int32_t clientOption = 0;
    std::atomic<int32_t> streaming{0};

  private:
    // Held around every request through `device` and around closing it; taken last, after
    // any lock of the driver object, and never held while another lock is taken.
    CRITICAL_SECTION slotLock;

    void DetachLocked();
    void ClearClient();
    void CloseHandleLocked();
    static void FreeBlock(LockedBlock& block);
};
