#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/posix/hooks.h"
#include "platform/winapi.h"

namespace {

// A global memory handle points at this record; the data never moves, so a lock simply
// hands out the same address every time.
struct GlobalBlock {
    uint32_t magic;
    LONG lockCount;
    SIZE_T size;
    void* data;
};
constexpr uint32_t kBlockMagic = 0x474D454Du;
std::atomic<size_t> liveBlocks{0};

GlobalBlock* FromHandle(HGLOBAL memory) {
    auto* block = static_cast<GlobalBlock*>(memory);
    if (block == nullptr || block->magic != kBlockMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return block;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    // Cache-line alignment: the driver's rings are copied on the time-critical thread.
    const SIZE_T rounded = (bytes + 63) / 64 * 64;
    void* data = std::aligned_alloc(64, rounded == 0 ? 64 : rounded);
    auto* block = new (std::nothrow) GlobalBlock{kBlockMagic, 0, bytes, data};
    if (data == nullptr || block == nullptr) {
        std::free(data);
        delete block;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((flags & GMEM_ZEROINIT) != 0)
        std::memset(data, 0, rounded == 0 ? 64 : rounded);
    ++liveBlocks;
    return block;
}

LPVOID GlobalLock(HGLOBAL memory) {
    GlobalBlock* block = FromHandle(memory);
    if (block == nullptr)
        return nullptr;
    InterlockedIncrement(&block->lockCount);
    return block->data;
}

BOOL GlobalUnlock(HGLOBAL memory) {
    GlobalBlock* block = FromHandle(memory);
    if (block == nullptr)
        return FALSE;
    // As on Windows: FALSE with no error once the block is no longer locked.
    const LONG left = InterlockedDecrement(&block->lockCount);
    if (left < 0)
        InterlockedIncrement(&block->lockCount);
    SetLastError(ERROR_SUCCESS);
    return left > 0 ? TRUE : FALSE;
}

SIZE_T GlobalSize(HGLOBAL memory) {
    GlobalBlock* block = FromHandle(memory);
    return block == nullptr ? 0 : block->size;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    GlobalBlock* block = FromHandle(memory);
    if (block == nullptr)
        return memory;
    block->magic = 0;
    std::free(block->data);
    delete block;
    --liveBlocks;
    return nullptr;
}

size_t posix_platform::LiveGlobalBlocks() {
    return liveBlocks.load();
}
