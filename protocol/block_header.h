// Words of a shared block's header, for both sides of the block: the driver and the kernel
// component read and write them while the map request is pending, so every access is atomic
// and the handover of ring periods is a protocol, not a race. On the driver's side a value
// read here is only ever a hint, never a bound for memory access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Each direction's ring positions and wrap counts, cleared before a stream and after it.
inline constexpr size_t kInputRingWords[] = {kInputReadPos, kInputReadWraps, kInputWritePos,
                                             kInputWriteWraps};
inline constexpr size_t kOutputRingWords[] = {kOutputReadPos, kOutputReadWraps, kOutputWritePos,
                                              kOutputWriteWraps};
// The stream's own words, besides the rings': a stop clears them too.
inline constexpr size_t kStreamWords[] = {kReserved, kStopped, kStopSeen, kDevicePeriod,
                                          kDriverPeriod};

// `block` is the locked shared block, at least 8-byte aligned.
inline uint32_t Load(const uint8_t* block, size_t offset) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(block + offset), __ATOMIC_ACQUIRE);
}

inline void Store(uint8_t* block, size_t offset, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(block + offset), value, __ATOMIC_RELEASE);
}

// Stores 0 into every word of `offsets`.
template <size_t N>
inline void Clear(uint8_t* block, const size_t (&offsets)[N]) {
    for (size_t offset : offsets)
        Store(block, offset, 0);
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

// Every field by its name, for tools that set or show any of them (the simulated device's
// "header" fault, tests). 64-bit fields go as two words, like StoreWide.
struct Field {
    const char* name;
    size_t offset;
    size_t width;
};

#define MERVA_HEADER_FIELD(f) \
    { #f, offsetof(SharedBlockHeader, f), sizeof(SharedBlockHeader::f) }
constexpr Field kFields[] = {
    MERVA_HEADER_FIELD(headerSize),       MERVA_HEADER_FIELD(reserved),
    MERVA_HEADER_FIELD(stopped),          MERVA_HEADER_FIELD(stopSeen),
    MERVA_HEADER_FIELD(devicePeriod),     MERVA_HEADER_FIELD(driverPeriod),
    MERVA_HEADER_FIELD(inputRingStart),   MERVA_HEADER_FIELD(inputRingEnd),
    MERVA_HEADER_FIELD(inputReadPos),     MERVA_HEADER_FIELD(inputReadWraps),
    MERVA_HEADER_FIELD(inputWritePos),    MERVA_HEADER_FIELD(inputWriteWraps),
    MERVA_HEADER_FIELD(inputRingBytes),   MERVA_HEADER_FIELD(outputRingStart),
    MERVA_HEADER_FIELD(outputRingEnd),    MERVA_HEADER_FIELD(outputReadPos),
    MERVA_HEADER_FIELD(outputReadWraps),  MERVA_HEADER_FIELD(outputWritePos),
    MERVA_HEADER_FIELD(outputWriteWraps), MERVA_HEADER_FIELD(outputRingBytes),
};
#undef MERVA_HEADER_FIELD

inline const Field* FindField(const std::string& name) {
    for (const Field& f : kFields) {
        if (name == f.name)
            return &f;
    }
    return nullptr;
}

inline void StoreField(uint8_t* block, const Field& f, uint64_t value) {
    if (f.width == 8)
        StoreWide(block, f.offset, value);
    else
        Store(block, f.offset, static_cast<uint32_t>(value));
}

inline uint64_t LoadField(const uint8_t* block, const Field& f) {
    return f.width == 8 ? LoadWide(block, f.offset) : Load(block, f.offset);
}

}  // namespace blockheader
