// Words of a shared block's header. The kernel component reads and writes them while its map
// request is pending, so every access is atomic; a value read here is only ever a hint, never
// a bound for memory access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/records.h"

namespace blockheader {

using protocol::SharedBlockHeader;

constexpr size_t kHeaderSize = offsetof(SharedBlockHeader, headerSize);
constexpr size_t kReserved = offsetof(SharedBlockHeader, reserved);
constexpr size_t kStopped = offsetof(SharedBlockHeader, stopped);
constexpr size_t kStopSeen = offsetof(SharedBlockHeader, stopSeen);
constexpr size_t kDevicePeriod = offsetof(SharedBlockHeader, devicePeriod);
constexpr size_t kDriverPeriod = offsetof(SharedBlockHeader, driverPeriod);
constexpr size_t kInputRingStart = offsetof(SharedBlockHeader, inputRingStart);
constexpr size_t kInputRingEnd = offsetof(SharedBlockHeader, inputRingEnd);
constexpr size_t kInputReadPos = offsetof(SharedBlockHeader, inputReadPos);
constexpr size_t kInputReadWraps = offsetof(SharedBlockHeader, inputReadWraps);
constexpr size_t kInputWritePos = offsetof(SharedBlockHeader, inputWritePos);
constexpr size_t kInputWriteWraps = offsetof(SharedBlockHeader, inputWriteWraps);
constexpr size_t kInputRingBytes = offsetof(SharedBlockHeader, inputRingBytes);
constexpr size_t kOutputRingStart = offsetof(SharedBlockHeader, outputRingStart);
constexpr size_t kOutputRingEnd = offsetof(SharedBlockHeader, outputRingEnd);
constexpr size_t kOutputReadPos = offsetof(SharedBlockHeader, outputReadPos);
constexpr size_t kOutputReadWraps = offsetof(SharedBlockHeader, outputReadWraps);
constexpr size_t kOutputWritePos = offsetof(SharedBlockHeader, outputWritePos);
constexpr size_t kOutputWriteWraps = offsetof(SharedBlockHeader, outputWriteWraps);
constexpr size_t kOutputRingBytes = offsetof(SharedBlockHeader, outputRingBytes);

// `block` is the locked shared block, at least 8-byte aligned.
inline uint32_t Load(const uint8_t* block, size_t offset) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(block + offset), __ATOMIC_ACQUIRE);
}

inline void Store(uint8_t* block, size_t offset, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(block + offset), value, __ATOMIC_RELEASE);
}

// A 64-bit field as two words, low word first: nobody relies on reading it whole, and 32-bit
// targets need no 64-bit atomics for it.
inline void StoreWide(uint8_t* block, size_t offset, uint64_t value) {
    Store(block, offset, static_cast<uint32_t>(value));
    Store(block, offset + 4, static_cast<uint32_t>(value >> 32));
}

inline uint64_t LoadWide(const uint8_t* block, size_t offset) {
    return uint64_t{Load(block, offset)} | (uint64_t{Load(block, offset + 4)} << 32);
}

}  // namespace blockheader
