// One device slot: an instance name, the handle to it while it is open, its registration
// with the kernel component, and (while the host holds buffers) its memory blocks.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/engine/reentrant_lock.h"
#include "platform/kernel_port.h"
#include "platform/winapi.h"
#include "protocol/records.h"

class CMapThread;

// What a period's read of the inputs moves: their data into the host's half and the ring
// position, or only the position (a period the host does not see).
enum class InputRead { CopyData, PositionOnly };

// Largest buffer size in samples; host blocks always have room for it in both halves.
constexpr int MAX_BUFFER_SAMPLES = 16384;

// A movable global block and the address at which it stays locked.
struct LockedBlock {
    HGLOBAL handle = nullptr;
    uint8_t* address = nullptr;
};

// The sizes of one instance's blocks, worked out in 64 bits from the buffer size, the sample
// width and the channel count. False when the buffer size is outside 0..MAX_BUFFER_SAMPLES,
// a value is negative, a ring would not fit the header's 32-bit words, or a block would not
// fit a 32-bit length (the map request's output length).
struct BlockSizes {
    uint64_t periodBytes = 0;  // one channel, one period
    uint64_t ringBytes = 0;    // one channel's ring of 64 periods
    uint64_t hostBytes = 0;    // host block as allocated, alignment slack included
    uint64_t sharedBytes = 0;  // header and rings
};
bool ComputeBlockSizes(int bufferSize, int width, int chs, BlockSizes* out);

// What an instance's blocks were made for. The copies take every bound from here, never from
// the shared header, which the kernel component can overwrite.
struct BlockGeometry {
    int32_t channels = 0;      // rings in the shared block, halves pairs in the host block
    uint32_t periodBytes = 0;  // of one channel
    uint32_t ringBytes = 0;
    size_t hostBytes = 0;    // usable bytes from hostBase to the host block's end
    size_t sharedBytes = 0;  // the shared block's actual size
};

// A slot's map request and what the kernel may write into while it is pending: the request's
// OVERLAPPED and the shared block. It lives apart from the slot, so that a request the kernel
// never completes can keep it (kport::Keep) after the slot and the driver have gone.
struct PendingMap {
    OVERLAPPED overlapped = {};
    HANDLE event = nullptr;  // manual-reset, signalled by the request's completion
    protocol::BufferMapRecord record = {};
    LockedBlock shared;
    CMapThread* sender = nullptr;  // sent the request and watches it
};

// How long the end of a map may take at each step (after the release, after the cancel,
// after closing the handle) before the next one is tried and, after the last, the block is
// kept for good.
constexpr DWORD END_MAP_STEP_MS = 1000;

class CDevOne {
  public:
    CDevOne();
    ~CDevOne();
    CDevOne(const CDevOne&) = delete;
    CDevOne& operator=(const CDevOne&) = delete;

    bool IsOpen() const { return device.load(std::memory_order_acquire) != INVALID_HANDLE_VALUE; }
    // A request through the handle failed because the instance is gone. The handle stays
    // open until the event thread closes the slot; until then nothing may treat the
    // instance as a device.
    bool Gone() const { return gone.load(std::memory_order_acquire); }

    // Opens the instance by its name and keeps the handle. False when it is absent.
    bool Open();

    // One request through the slot's handle. Fails with ERROR_INVALID_HANDLE while the slot
    // is closed, so a request never reaches a handle that is being or has been closed. The
    // first request that fails because the instance is gone marks the slot Gone and signals
    // its removal event, whether or not the kernel has signalled it yet: the host's next
    // call already sees no device, and the event thread closes the slot as for a removal.
    // From then on every request fails the same way at once, without the slot's lock.
    // A request the kernel does not answer within `limits` fails with ERROR_TIMEOUT and counts
    // as the instance being gone.
    BOOL Request(DWORD code, void* buffer, DWORD bytes,
                 kport::Limits limits = kport::kRequestLimits);

    // Undoes the registration (result ignored) and closes the handle.
    void DetachAndClose();

    // The instance went away: ends a pending map request, detaches and closes.
    void Close();

    // Creates the host block and the shared block for `chs` channels of `width` bytes and
    // hands the shared block to the kernel component (the map request, sent and watched by
    // `sender`, which stays pending while the blocks are in use). True when done (or the slot
    // is not present), false on failure with nothing new held.
    bool CreateBuffer(bool present, int bufferSize, int width, int chs, CMapThread& sender);

    // Ends the pending map request and frees both blocks. Host thread, after streaming has
    // stopped. False when the kernel kept the map past every step of its end: the shared
    // block and the request are then kept for good, and the instance counts as gone.
    bool UnmapAndFreeBlocks();

    bool HoldsBlocks() const {
        return hostBlock.handle != nullptr && sharedBlock.handle != nullptr;
    }

    // The map thread saw the map complete while the slot held its blocks: the kernel has let
    // go of the block, and the stream carries nothing any more.
    void NoteMapLost() { mapLost.store(true, std::memory_order_release); }
    // The map thread has ended: nobody watches the pending map any more.
    void DropMapSender() {
        ScopedLock guard(slotLock);
        if (map != nullptr)
            map->sender = nullptr;
    }
    bool TakeMapLost() { return mapLost.exchange(false, std::memory_order_acq_rel); }

    // One period between ring and host half for the first `inputs` channels, or for
    // channels `first` .. `first + outputs - 1`. Time-critical: no allocation, no request.
    void ReadInput(int half, int inputs, int periodBytes, InputRead read);
    void WriteOutput(int half, int first, int outputs, int periodBytes);

    // What the driver object reads of a slot.
    int32_t ClientOption() const { return clientOption; }
    // The host block's first channel, or null while the slot holds no blocks.
    uint8_t* HostBase() const { return hostBase; }

  private:
    // The device set works the slots' state directly; tests through one accessor.
    friend class CAsioTh;
    friend class CDevAll;
    friend struct EngineTestAccess;

    int32_t index = 0;
    char deviceName[MAX_PATH] = {};
    std::atomic<HANDLE> device{INVALID_HANDLE_VALUE};
    LockedBlock hostBlock;
    LockedBlock sharedBlock;
    uint8_t* hostBase = nullptr;  // hostBlock.address rounded up to a multiple of 64
    BlockGeometry geometry;
    PendingMap* map = nullptr;  // while the map request is pending
    // Every other request's, while the handle is open; a request the kernel kept past its
    // limits keeps it, and the slot goes on without.
    kport::RequestStorage* requests = nullptr;
    // The shared block belongs to a map the kernel kept; it is only forgotten, never freed.
    bool sharedKept = false;
    std::atomic<bool> mapLost{false};
    // Each step of a map's end; tests shorten it.
    DWORD endMapStepMs = END_MAP_STEP_MS;
    protocol::ClientRecord client = {};
    int32_t clientOption = 0;
    std::atomic<bool> streaming{false};
    std::atomic<bool> gone{false};
    std::atomic<DWORD> goneError{ERROR_DEVICE_NOT_CONNECTED};  // the failure that marked it
    // The event the kernel signals when the instance goes; set while the slot is attached.
    HANDLE removalSignal = nullptr;

    // Held around every request through `device` and around closing it; taken after any lock
    // of the driver object. While it is held only the map thread's locks (a map is sent and
    // forgotten under it) and the platform's own are taken, never one of the driver object's.
    ReentrantLock slotLock;

    // Shared by both copy directions: the ring words at `pos`, `wraps`, `ringBytes`, `start`
    // and `end` of the header, channels `first` .. `first + count - 1`.
    struct RingWords {
        size_t pos, wraps, ringBytes, start, end;
    };
    enum class CopyDirection { RingToHost, HostToRing };
    void CopyPeriod(const RingWords& words, CopyDirection direction, int half, int first, int count,
                    int periodBytes);
    // The steps of CreateBuffer. Both blocks, locked and checked against `sizes`;
    // false with nothing held.
    static bool AllocateBlockPair(const BlockSizes& sizes, LockedBlock* host, LockedBlock* shared);
    // Sends the map request for `shared` through `sender`, under the slot's lock: true when
    // the kernel took it (pending or done), false when it refused or the instance is closed
    // or gone. On false `shared` is still the caller's, unless the map thread gave no answer:
    // then it is kept with the request and cleared.
    bool SendMapRequest(int bufferSize, LockedBlock& shared, CMapThread& sender);
    // Keeps the blocks as the slot's own and writes the ring sizes into the header.
    void AdoptBlocks(const LockedBlock& host, const LockedBlock& shared, const BlockSizes& sizes,
                     int chs);
    // Ends the map request: stops watching it, asks the kernel to release the block, cancels
    // the request, closes the handle, each step given endMapStepMs. True when the request
    // completed; false when the kernel kept it: it is then kept for good with its block.
    bool EndMapLocked();
    bool AwaitMap(DWORD waitMs) const;
    void KeepMap();
    // After a failed request: marks the slot Gone when the error says the instance is.
    void NoteFailure(DWORD error);
    BOOL RequestLocked(DWORD code, void* buffer, DWORD bytes,
                       kport::Limits limits = kport::kRequestLimits);
    void DetachLocked();
    void ClearClient();
    void CloseHandleLocked();
    static void FreeBlock(LockedBlock& block);
};
