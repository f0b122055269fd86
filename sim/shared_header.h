// Words of a SharedBlock header that the driver and the component both touch. They are read
// and written atomically, so that the handover of ring periods is a protocol, not a race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/records.h"

namespace sim {
namespace header {

using protocol::SharedBlockHeader;

// `block` is 8-byte aligned (the map request refuses anything else).
inline uint32_t Load(const uint8_t* block, size_t offset) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(block + offset), __ATOMIC_ACQUIRE);
}

inline void Store(uint8_t* block, size_t offset, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(block + offset), value, __ATOMIC_RELEASE);
}

// A field by its name, for the "header" fault. 64-bit fields are written as two words, which
// needs no 64-bit atomics on 32-bit targets.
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
    Store(block, f.offset, static_cast<uint32_t>(value));
    if (f.width == 8)
        Store(block, f.offset + 4, static_cast<uint32_t>(value >> 32));
}

inline uint64_t LoadField(const uint8_t* block, const Field& f) {
    uint64_t value = Load(block, f.offset);
    if (f.width == 8)
        value |= uint64_t{Load(block, f.offset + 4)} << 32;
    return value;
}

constexpr size_t kStopped = offsetof(SharedBlockHeader, stopped);
constexpr size_t kDevicePeriod = offsetof(SharedBlockHeader, devicePeriod);
constexpr size_t kInputWritePos = offsetof(SharedBlockHeader, inputWritePos);
constexpr size_t kInputWriteWraps = offsetof(SharedBlockHeader, inputWriteWraps);
constexpr size_t kOutputReadPos = offsetof(SharedBlockHeader, outputReadPos);
constexpr size_t kOutputReadWraps = offsetof(SharedBlockHeader, outputReadWraps);
constexpr size_t kOutputWritePos = offsetof(SharedBlockHeader, outputWritePos);
constexpr size_t kOutputWriteWraps = offsetof(SharedBlockHeader, outputWriteWraps);
constexpr size_t kHeaderSize = offsetof(SharedBlockHeader, headerSize);
constexpr size_t kInputRingBytes = offsetof(SharedBlockHeader, inputRingBytes);

}  // namespace header
}  // namespace sim
