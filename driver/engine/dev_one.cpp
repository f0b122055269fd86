#include "driver/engine/dev_one.h"

#include <cstring>
#include <new>

#include "protocol/block_header.h"
#include "driver/engine/map_thread.h"
#include "driver/engine/trace.h"
#include "platform/kernel_port.h"
#include "protocol/requests.h"

namespace {

constexpr uintptr_t HOST_ALIGNMENT = 64;
constexpr uint64_t MAX_BLOCK_BYTES = 0xFFFFFFFFu;
constexpr UINT BLOCK_FLAGS = GMEM_MOVEABLE | GMEM_ZEROINIT;

// Products of values the device reported, for diagnostics only.
int TraceProduct(int a, int b) {
    // Widening first keeps the product from overflowing int, which would be undefined; the result
    // may still be cut to 32 bits.
    return static_cast<int>(int64_t(a) * b);
}

// One direction's copies of a period for a run of channels. Each channel's ring is published
// in the header before its copy, as the component may look at it meanwhile. The direction and
// whether the period runs past the ring's end are template arguments, and everything the loop
// needs is a local: the copies could alias any memory as far as the compiler knows, and with
// the values behind a pointer it would load them again for every channel.
struct ChannelRun {
    uint8_t* header;
    size_t startWord, endWord;
    uint8_t* firstRing;  // the first channel's ring
    uint8_t* firstHalf;  // the first channel's half in the host block
    size_t ringBytes;    // from one channel's ring to the next
    size_t hostStride;   // from one channel's half to the next
    size_t pos;          // where the period starts in each ring
    size_t tail;         // the part up to the ring's end
    size_t fromStart;    // the rest, from the ring's start
    int64_t channels;
};

template <bool TO_HOST, bool WRAPS>
void CopyChannels(const ChannelRun& run) {
    uint8_t* const header = run.header;
    const size_t startWord = run.startWord;
    const size_t endWord = run.endWord;
    const size_t ringBytes = run.ringBytes;
    const size_t hostStride = run.hostStride;
    const size_t pos = run.pos;
    const size_t tail = run.tail;
    const size_t fromStart = run.fromStart;
    uint8_t* ringStart = run.firstRing;
    uint8_t* hostHalf = run.firstHalf;
    for (int64_t c = 0; c < run.channels; ++c, ringStart += ringBytes, hostHalf += hostStride) {
        blockheader::StoreWide(header, startWord, reinterpret_cast<uintptr_t>(ringStart));
        blockheader::StoreWide(header, endWord, reinterpret_cast<uintptr_t>(ringStart + ringBytes));
        if (TO_HOST) {
            std::memcpy(hostHalf, ringStart + pos, tail);
            if (WRAPS)
                std::memcpy(hostHalf + tail, ringStart, fromStart);
        } else {
            std::memcpy(ringStart + pos, hostHalf, tail);
            if (WRAPS)
                std::memcpy(ringStart, hostHalf + tail, fromStart);
        }
    }
}

// Allocates and locks; on failure nothing is left behind.
bool AllocateBlock(uint64_t bytes, LockedBlock* block) {
    if (bytes > SIZE_MAX)
        return false;
    const HGLOBAL handle = GlobalAlloc(BLOCK_FLAGS, static_cast<SIZE_T>(bytes));
    if (handle == nullptr)
        return false;
    auto* address = static_cast<uint8_t*>(GlobalLock(handle));
    if (address == nullptr) {
        GlobalFree(handle);
        return false;
    }
    block->handle = handle;
    block->address = address;
    return true;
}

void FreeLocked(LockedBlock& block) {
    if (block.handle != nullptr) {
        GlobalUnlock(block.handle);
        GlobalFree(block.handle);
    }
    block.handle = nullptr;
    block.address = nullptr;
}

// What a request the kernel keeps leaves behind; the process says so once.
void TraceKept(bool first, const char* what) {
    if (first)
        trace("CDevOne: the kernel kept %s past its limits; it is kept, never freed\n", what);
}

}  // namespace

bool ComputeBlockSizes(int bufferSize, int width, int chs, BlockSizes* out) {
    if (bufferSize < 0 || bufferSize > MAX_BUFFER_SAMPLES || width < 0 || chs < 0)
        return false;
    BlockSizes sizes;
    sizes.periodBytes = uint64_t(bufferSize) * uint64_t(width);
    sizes.ringBytes = sizes.periodBytes * protocol::kRingPeriods;
    if (sizes.ringBytes > 0xFFFFFFFFu)
        return false;
    // The factors are checked before the product, which could pass 64 bits.
    const uint64_t halves = 2 * uint64_t(chs);
    const uint64_t maxHalf = uint64_t(width) * MAX_BUFFER_SAMPLES;
    if (halves != 0 && maxHalf > MAX_BLOCK_BYTES / halves)
        return false;
    sizes.hostBytes =
        (halves * maxHalf + HOST_ALIGNMENT - 1) / HOST_ALIGNMENT * HOST_ALIGNMENT + HOST_ALIGNMENT;
    sizes.sharedBytes = protocol::kSharedHeaderBytes + sizes.ringBytes * uint64_t(chs);
    if (sizes.hostBytes > MAX_BLOCK_BYTES || sizes.sharedBytes > MAX_BLOCK_BYTES)
        return false;
    *out = sizes;
    return true;
}

CDevOne::CDevOne() = default;

CDevOne::~CDevOne() {
    // The set closes its instances before it goes; whatever is left is only released here.
    if (IsOpen())
        kport::CloseInstance(device.exchange(INVALID_HANDLE_VALUE));
    EndMapLocked();
    TraceKept(kport::RequestStorage::Release(requests), "a request");
    requests = nullptr;
    if (!sharedKept)
        FreeBlock(sharedBlock);
    FreeBlock(hostBlock);
}

bool CDevOne::Open() {
    ScopedLock guard(slotLock);
    HANDLE handle = kport::OpenInstanceA(deviceName);
    // Requests through the handle are overlapped; the slot's lock lets them share one storage.
    if (handle != INVALID_HANDLE_VALUE && requests == nullptr) {
        requests = kport::RequestStorage::Create();
        if (requests == nullptr) {
            const DWORD error = GetLastError();
            kport::CloseInstance(handle);
            handle = INVALID_HANDLE_VALUE;
            SetLastError(error);
        }
    }
    gone.store(false, std::memory_order_release);
    device.store(handle, std::memory_order_release);
    return handle != INVALID_HANDLE_VALUE;
}

BOOL CDevOne::Request(DWORD code, void* buffer, DWORD bytes, kport::Limits limits) {
    // An instance known to be gone answers nothing more, and the caller hears so at once
    // without the slot's lock: the event thread needs that lock to close the slot, and callers
    // asking again and again must not keep it from doing so.
    if (gone.load(std::memory_order_acquire)) {
        SetLastError(goneError.load(std::memory_order_relaxed));
        return FALSE;
    }
    ScopedLock guard(slotLock);
    if (device.load(std::memory_order_acquire) == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const BOOL ok = RequestLocked(code, buffer, bytes, limits);
    if (!ok)
        NoteFailure(GetLastError());
    return ok;
}

void CDevOne::NoteFailure(DWORD error) {
    if (!kport::InstanceGone(error) || gone.load(std::memory_order_acquire))
        return;
    goneError.store(error, std::memory_order_relaxed);  // published by the exchange below
    if (gone.exchange(true, std::memory_order_acq_rel))
        return;
    trace("CDevOne: instance %d is gone\n", static_cast<int>(index + 1));
    if (removalSignal != nullptr)
        SetEvent(removalSignal);
    SetLastError(error);
}

void CDevOne::DetachAndClose() {
    ScopedLock guard(slotLock);
    if (IsOpen()) {
        DetachLocked();
        CloseHandleLocked();
    }
}

void CDevOne::Close() {
    ScopedLock guard(slotLock);
    EndMapLocked();
    if (IsOpen())
        DetachLocked();
    ClearClient();
    CloseHandleLocked();
}

BOOL CDevOne::RequestLocked(DWORD code, void* buffer, DWORD bytes, kport::Limits limits) {
    if (requests == nullptr) {
        // An earlier request was kept by the kernel: the instance no longer answers.
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    const BOOL ok =
        requests->Send(device.load(std::memory_order_relaxed), code, buffer, bytes, limits);
    if (!ok && requests->Busy()) {
        const DWORD error = GetLastError();
        TraceKept(kport::RequestStorage::Release(requests), "a request");
        requests = nullptr;
        SetLastError(error);
    }
    return ok;
}

void CDevOne::DetachLocked() {
    // The result is not looked at: the record is cleared either way, and the callers go on to
    // close the handle.
    RequestLocked(protocol::IOCTL_DETACH_CLIENT, &client, sizeof client);
    ClearClient();
}

void CDevOne::ClearClient() {
    // The record is kept for the next attach; only its selector survives.
    client.attached = 0;
    // Works by field order: whatever ClientRecord declares from messageEvent on is zeroed, and a
    // field placed before it survives, apart from `attached`.
    std::memset(
        reinterpret_cast<uint8_t*>(&client) + offsetof(protocol::ClientRecord, messageEvent), 0,
        sizeof client - offsetof(protocol::ClientRecord, messageEvent));
}

void CDevOne::CloseHandleLocked() {
    const HANDLE handle = device.exchange(INVALID_HANDLE_VALUE, std::memory_order_acq_rel);
    if (handle != INVALID_HANDLE_VALUE)
        kport::CloseInstance(handle);
    // Storage of a request the kernel still holds is kept; the next open makes new storage.
    TraceKept(kport::RequestStorage::Release(requests), "a request");
    requests = nullptr;
    removalSignal = nullptr;
}

void CDevOne::FreeBlock(LockedBlock& block) {
    FreeLocked(block);
}

bool CDevOne::AwaitMap(DWORD waitMs) const {
    // The kernel writes the request's status, then signals its event: only after both is it
    // done with the request.
    const DWORD begun = GetTickCount();
    for (;;) {
        if (HasOverlappedIoCompleted(&map->overlapped) &&
            WaitForSingleObject(map->event, 0) == WAIT_OBJECT_0)
            return true;
        const DWORD spent = GetTickCount() - begun;
        if (spent >= waitMs)
            return false;
        if (WaitForSingleObject(map->event, waitMs - spent) == WAIT_FAILED)
            Sleep(1);
    }
}

bool CDevOne::EndMapLocked() {
    if (map == nullptr)
        return true;
    // From here on the map's end is the driver's doing, not a loss to report.
    if (map->sender != nullptr)
        map->sender->Forget(map);
    const bool released =
        IsOpen() && !Gone() && RequestLocked(protocol::IOCTL_RELEASE_BUFFER, nullptr, 0);
    bool ended = released && AwaitMap(kport::Limited(endMapStepMs));
    if (!ended && IsOpen()) {
        kport::Port().Cancel(device.load(std::memory_order_relaxed), &map->overlapped);
        ended = AwaitMap(kport::Limited(endMapStepMs));
    }
    // An instance that refused to let go of its block is not one to stream with again, and a
    // kernel that ignores the cancel may still end the request when the handle goes.
    if (IsOpen() && (!released || !ended)) {
        DetachLocked();
        CloseHandleLocked();
    }
    // Closed here or by a removal: the kernel ends the request at the handle's clean-up.
    if (!ended)
        ended = AwaitMap(kport::Limited(endMapStepMs));
    if (!ended) {
        KeepMap();
        return false;
    }
    CloseHandle(map->event);
    delete map;
    map = nullptr;
    return true;
}

void CDevOne::KeepMap() {
    map->sender = nullptr;
    TraceKept(kport::Keep(
                  &map->overlapped, map->event,
                  [](void* owner) {
                      auto* kept = static_cast<PendingMap*>(owner);
                      FreeLocked(kept->shared);
                      CloseHandle(kept->event);
                      delete kept;
                  },
                  map),
              "a buffer map");
    map = nullptr;
    sharedKept = true;
    // A kernel that holds on to a block after every request to let go of it is not one to
    // stream with any more.
    NoteFailure(ERROR_TIMEOUT);
}

bool CDevOne::UnmapAndFreeBlocks() {
    if (hostBlock.handle == nullptr && sharedBlock.handle == nullptr)
        return true;
    bool ended = true;
    {
        ScopedLock guard(slotLock);
        ended = EndMapLocked();
    }
    if (!sharedKept)
        FreeBlock(sharedBlock);
    sharedBlock = LockedBlock{};
    sharedKept = false;
    FreeBlock(hostBlock);
    hostBase = nullptr;
    geometry = BlockGeometry{};
    return ended;
}

bool CDevOne::CreateBuffer(bool present, int bufferSize, int width, int chs, CMapThread& sender) {
    trace("CDevOne::CreateBuffer(long %d)\n", bufferSize);
    // The pending map must be complete before a new one is sent.
    if (!UnmapAndFreeBlocks())
        return false;
    if (!present) {
        trace("CDevOne::CreateBuffer fin %d\n", TraceProduct(bufferSize, width));
        return true;
    }
    BlockSizes sizes;
    if (!ComputeBlockSizes(bufferSize, width, chs, &sizes))
        return false;
    LockedBlock host;
    LockedBlock shared;
    if (!AllocateBlockPair(sizes, &host, &shared))
        return false;

    uint8_t* header = shared.address;
    blockheader::Store(header, blockheader::kHeaderSize, protocol::kSharedHeaderBytes);
    blockheader::Clear(header, blockheader::kStreamWords);

    if (!SendMapRequest(bufferSize, shared, sender)) {
        FreeBlock(shared);
        FreeBlock(host);
        return false;
    }
    trace("  >>CDevOne::CreateBuffer : max %d(%d samples), req %d(%d samples), chs %d\n",
          TraceProduct(width, MAX_BUFFER_SAMPLES), MAX_BUFFER_SAMPLES,
          TraceProduct(bufferSize, width), bufferSize, chs);
    AdoptBlocks(host, shared, sizes, chs);
    trace("CDevOne::CreateBuffer fin %d\n", TraceProduct(bufferSize, width));
    return true;
}

bool CDevOne::AllocateBlockPair(const BlockSizes& sizes, LockedBlock* host, LockedBlock* shared) {
    if (!AllocateBlock(sizes.hostBytes, host))
        return false;
    if (!AllocateBlock(sizes.sharedBytes, shared)) {
        FreeBlock(*host);
        return false;
    }
    // The header words are read atomically, which needs aligned words.
    if (GlobalSize(host->handle) < sizes.hostBytes ||
        GlobalSize(shared->handle) < sizes.sharedBytes ||
        reinterpret_cast<uintptr_t>(shared->address) % 8 != 0) {
        FreeBlock(*shared);
        FreeBlock(*host);
        return false;
    }
    return true;
}

bool CDevOne::SendMapRequest(int bufferSize, LockedBlock& shared, CMapThread& sender) {
    // The check of the handle and the request are one step under the slot's lock, against a
    // removal closing the handle meanwhile.
    ScopedLock guard(slotLock);
    // An instance that went away since the limits were read maps nothing: a block the kernel
    // never holds would stream nothing at all.
    if (!IsOpen() || Gone()) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    auto* pending = new (std::nothrow) PendingMap;
    if (pending == nullptr)
        return false;
    pending->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (pending->event == nullptr) {
        delete pending;
        return false;
    }
    pending->overlapped.hEvent = pending->event;
    pending->record =
        protocol::BufferMapRecord{0, static_cast<uint32_t>(bufferSize),
                                  static_cast<uint32_t>(bufferSize) * protocol::kRingPeriods};
    pending->shared = shared;
    pending->sender = &sender;
    if (sender.Send(this, device.load(std::memory_order_relaxed), pending) == FALSE) {
        const DWORD error = GetLastError();
        if (error == ERROR_TIMEOUT) {
            // The map thread may still send it: the block is the kernel's from now on.
            map = pending;
            KeepMap();
            sharedKept = false;
            shared = LockedBlock{};
            return false;
        }
        CloseHandle(pending->event);
        delete pending;
        NoteFailure(error);
        return false;
    }
    map = pending;
    return true;
}

void CDevOne::AdoptBlocks(const LockedBlock& host, const LockedBlock& shared,
                          const BlockSizes& sizes, int chs) {
    const uintptr_t hostAddress = reinterpret_cast<uintptr_t>(host.address);
    const uintptr_t baseOffset =
        (hostAddress + HOST_ALIGNMENT - 1) / HOST_ALIGNMENT * HOST_ALIGNMENT - hostAddress;
    hostBlock = host;
    sharedBlock = shared;
    hostBase = host.address + baseOffset;
    geometry.channels = chs;
    geometry.periodBytes = static_cast<uint32_t>(sizes.periodBytes);
    geometry.ringBytes = static_cast<uint32_t>(sizes.ringBytes);
    geometry.hostBytes = static_cast<size_t>(GlobalSize(host.handle) - baseOffset);
    geometry.sharedBytes = static_cast<size_t>(GlobalSize(shared.handle));
    // The component may already look at the header, so the ring sizes come after the map.
    uint8_t* const header = shared.address;
    blockheader::Store(header, blockheader::kInputRingBytes, geometry.ringBytes);
    blockheader::Store(header, blockheader::kOutputRingBytes, geometry.ringBytes);
    blockheader::Clear(header, blockheader::kInputRingWords);
    blockheader::Clear(header, blockheader::kOutputRingWords);
}

void CDevOne::ReadInput(int half, int inputs, int periodBytes, InputRead read) {
    static constexpr RingWords INPUT_WORDS{
        blockheader::kInputReadPos, blockheader::kInputReadWraps, blockheader::kInputRingBytes,
        blockheader::kInputRingStart, blockheader::kInputRingEnd};
    CopyPeriod(INPUT_WORDS, CopyDirection::RingToHost, half, 0,
               read == InputRead::CopyData ? inputs : 0, periodBytes);
}

void CDevOne::WriteOutput(int half, int first, int outputs, int periodBytes) {
    static constexpr RingWords OUTPUT_WORDS{
        blockheader::kOutputWritePos, blockheader::kOutputWriteWraps, blockheader::kOutputRingBytes,
        blockheader::kOutputRingStart, blockheader::kOutputRingEnd};
    CopyPeriod(OUTPUT_WORDS, CopyDirection::HostToRing, half, first, outputs, periodBytes);
}

void CDevOne::CopyPeriod(const RingWords& words, CopyDirection direction, int half, int first,
                         int count, int periodBytes) {
    uint8_t* const header = sharedBlock.address;
    if (!IsOpen() || !streaming.load(std::memory_order_acquire) || header == nullptr ||
        hostBase == nullptr)
        return;
    if (blockheader::Load(header, blockheader::kStopped) == 1 ||
        blockheader::Load(header, blockheader::kStopSeen) == 1)
        return;
    // A caller out of step with the blocks (another period length, a half that is not 0 or
    // 1) moves nothing at all.
    const uint32_t period = geometry.periodBytes;
    const uint32_t ring = geometry.ringBytes;
    if (periodBytes < 0 || uint32_t(periodBytes) != period || (half != 0 && half != 1))
        return;

    // The header's own words only decide whether to copy; where is fixed by the geometry.
    const uint32_t pos = blockheader::Load(header, words.pos);
    const bool copy =
        blockheader::Load(header, blockheader::kHeaderSize) == protocol::kSharedHeaderBytes &&
        blockheader::Load(header, words.ringBytes) == ring && pos <= ring && period <= ring;
    const int64_t begin = first < 0 ? 0 : first;
    int64_t end = int64_t(first) + (count < 0 ? 0 : count);
    if (end > geometry.channels)
        end = geometry.channels;
    uint8_t* const rings = header + protocol::kSharedHeaderBytes;
    const uint32_t tail = ring - pos < period ? ring - pos : period;
    if (copy && begin < end) {
        const ChannelRun run{header,
                             words.start,
                             words.end,
                             rings + size_t(begin) * ring,
                             hostBase + size_t(half) * period + 2 * size_t(begin) * period,
                             ring,
                             2 * size_t(period),
                             pos,
                             tail,
                             period - tail,
                             end - begin};
        const bool wraps = tail != period;
        const bool toHost = direction == CopyDirection::RingToHost;
        if (toHost && wraps)
            CopyChannels<true, true>(run);
        else if (toHost)
            CopyChannels<true, false>(run);
        else if (wraps)
            CopyChannels<false, true>(run);
        else
            CopyChannels<false, false>(run);
    }

    // The position moves first and its wrap count after it, the order the component reads
    // them in.
    uint64_t next = uint64_t(pos) + period;
    const bool wrapped = next >= ring;
    if (wrapped)
        next -= ring;
    blockheader::Store(header, words.pos, static_cast<uint32_t>(next));
    if (wrapped)
        blockheader::Store(header, words.wraps, blockheader::Load(header, words.wraps) + 1);
}
