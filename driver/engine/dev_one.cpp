#include "driver/engine/dev_one.h"

#include <cstring>

#include "platform/kernel_port.h"
#include "protocol/requests.h"

CDevOne::CDevOne() {
    InitializeCriticalSection(&slotLock);
}

CDevOne::~CDevOne() {
    // The set closes its instances before it goes; whatever is left is only released here.
    if (mapRequest.hEvent != nullptr)
        CloseHandle(mapRequest.hEvent);
    if (IsOpen())
        kport::CloseInstance(device.exchange(INVALID_HANDLE_VALUE));
    FreeBlock(sharedBlock);
    FreeBlock(hostBlock);
    DeleteCriticalSection(&slotLock);
}

bool CDevOne::Open() {
    EnterCriticalSection(&slotLock);
    const HANDLE handle = kport::OpenInstanceA(deviceName);
    device.store(handle, std::memory_order_release);
    LeaveCriticalSection(&slotLock);
    return handle != INVALID_HANDLE_VALUE;
}

BOOL CDevOne::Request(DWORD code, void* buffer, DWORD bytes) {
    EnterCriticalSection(&slotLock);
    const HANDLE handle = device.load(std::memory_order_acquire);
    BOOL ok = FALSE;
    if (handle != INVALID_HANDLE_VALUE) {
        ok = kport::Request(handle, code, buffer, bytes);
    } else {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    LeaveCriticalSection(&slotLock);
    return ok;
}

void CDevOne::DetachAndClose() {
    EnterCriticalSection(&slotLock);
    if (IsOpen()) {
        DetachLocked();
        CloseHandleLocked();
    }
    LeaveCriticalSection(&slotLock);
}

void CDevOne::Close() {
    EnterCriticalSection(&slotLock);
    if (IsOpen() && mapRequest.hEvent != nullptr) {
        kport::Request(device.load(std::memory_order_relaxed), protocol::IOCTL_RELEASE_BUFFER,
                       nullptr, 0);
        WaitForSingleObject(mapRequest.hEvent, INFINITE);
        CloseHandle(mapRequest.hEvent);
        mapRequest.hEvent = nullptr;
    }
    if (IsOpen())
        DetachLocked();
    ClearClient();
    CloseHandleLocked();
    LeaveCriticalSection(&slotLock);
}

void CDevOne::DetachLocked() {
    kport::Request(device.load(std::memory_order_relaxed), protocol::IOCTL_DETACH_CLIENT, &client,
                   sizeof client);
    ClearClient();
}

void CDevOne::ClearClient() {
    // The record is kept for the next attach; only its selector survives.
    client.attached = 0;
    std::memset(
        reinterpret_cast<uint8_t*>(&client) + offsetof(protocol::ClientRecord, messageEvent), 0,
        sizeof client - offsetof(protocol::ClientRecord, messageEvent));
}

void CDevOne::CloseHandleLocked() {
    const HANDLE handle = device.exchange(INVALID_HANDLE_VALUE, std::memory_order_acq_rel);
    if (handle != INVALID_HANDLE_VALUE)
        kport::CloseInstance(handle);
}

void CDevOne::FreeBlock(LockedBlock& block) {
    if (block.handle != nullptr) {
        GlobalUnlock(block.handle);
        GlobalFree(block.handle);
    }
    block.handle = nullptr;
    block.address = nullptr;
}

int CDevOne::CreateBuffer(int, int, int, int) {
    return 0;
}

void CDevOne::ReadInput(int, int, int) {}

void CDevOne::WriteOutput(int, int, int, int) {}
