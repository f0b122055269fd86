// The records exchanged with the kernel component, byte for byte. Every size and offset is
// checked at compile time: a record that drifts from the wire layout does not build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace protocol {

// Standard layout makes offsetof well defined, and trivial copyability lets a record travel as raw
// bytes. The size check also catches padding that the compiler adds at the end.
#define MERVA_RECORD_LAYOUT(Type, size)                                    \
    static_assert(std::is_standard_layout<Type>::value, #Type " layout");  \
    static_assert(std::is_trivially_copyable<Type>::value, #Type " copy"); \
    static_assert(sizeof(Type) == (size), #Type " size")
// The size alone would not notice two fields of equal width changing places; the offset check
// does.
#define MERVA_FIELD_AT(Type, field, offset) \
    static_assert(offsetof(Type, field) == (offset), #Type "::" #field " offset")

constexpr uint32_t kIdentityBytes = 2048;

struct DeviceIdentityRecord {
    uint32_t selector;
    uint32_t length;  // valid bytes of identity; a component could claim more
    uint8_t identity[kIdentityBytes];
};
MERVA_RECORD_LAYOUT(DeviceIdentityRecord, 2056);
MERVA_FIELD_AT(DeviceIdentityRecord, selector, 0);
MERVA_FIELD_AT(DeviceIdentityRecord, length, 4);
MERVA_FIELD_AT(DeviceIdentityRecord, identity, 8);

// Outputs come before inputs here, while LatencyRecord puts input first.
struct ChannelCountRecord {
    uint32_t selector;
    uint8_t outputChannels;
    uint8_t inputChannels;
    // Names the bytes that alignment would add anyway (4 + 1 + 1 rounds up to 8), so that they
    // belong to the record and can be set like any field.
    uint8_t unused[2];
};
MERVA_RECORD_LAYOUT(ChannelCountRecord, 8);
MERVA_FIELD_AT(ChannelCountRecord, selector, 0);
MERVA_FIELD_AT(ChannelCountRecord, outputChannels, 4);
MERVA_FIELD_AT(ChannelCountRecord, inputChannels, 5);

// Single-value requests carry one 32-bit word.
struct MainFlagValue {
    // No selector precedes the value, unlike in most records here. Each request still has a type
    // of its own, so the compiler notices when one is passed for another.
    uint32_t value;
};
MERVA_RECORD_LAYOUT(MainFlagValue, 4);
struct OutputModeValue {
    uint32_t value;
};
MERVA_RECORD_LAYOUT(OutputModeValue, 4);
struct BusyFlagValue {
    uint32_t value;
};
MERVA_RECORD_LAYOUT(BusyFlagValue, 4);
struct SystemStreamValue {
    uint32_t value;
};
MERVA_RECORD_LAYOUT(SystemStreamValue, 4);

// All 32 bits set, so compare it as uint32_t; copied into an int it would read -1.
constexpr uint32_t kOutputModeReleased = 0xFFFFFFFFu;

struct StreamStartRecord {
    uint32_t selector;
    uint32_t reserved;
    uint32_t mainCall;
    // Fills offset 12 so that periodEvent falls on 16 everywhere. On a 32-bit ABI that aligns
    // 64-bit fields to 4 bytes, leaving it out would put the event at 12 and shrink the record to
    // 20 bytes.
    uint32_t unused;
    // Fixed at 64 bits so that the layout is the same in 32-bit and 64-bit builds; a HANDLE field
    // would change its width with the pointer size.
    uint64_t periodEvent;
};
MERVA_RECORD_LAYOUT(StreamStartRecord, 24);
MERVA_FIELD_AT(StreamStartRecord, selector, 0);
MERVA_FIELD_AT(StreamStartRecord, reserved, 4);
MERVA_FIELD_AT(StreamStartRecord, mainCall, 8);
MERVA_FIELD_AT(StreamStartRecord, periodEvent, 16);

// The order differs from StreamStartRecord: mainCall is at 4 and reserved at 8 here, the other way
// round there. The two records cannot be filled by common code that relies on offsets.
struct StreamStopRecord {
    uint32_t selector;
    uint32_t mainCall;
    uint32_t reserved;
};
MERVA_RECORD_LAYOUT(StreamStopRecord, 12);
MERVA_FIELD_AT(StreamStopRecord, selector, 0);
MERVA_FIELD_AT(StreamStopRecord, mainCall, 4);
MERVA_FIELD_AT(StreamStopRecord, reserved, 8);

struct LatencyRecord {
    uint32_t selector;
    int32_t inputLatency;
    int32_t outputLatency;
};
MERVA_RECORD_LAYOUT(LatencyRecord, 12);
MERVA_FIELD_AT(LatencyRecord, selector, 0);
MERVA_FIELD_AT(LatencyRecord, inputLatency, 4);
MERVA_FIELD_AT(LatencyRecord, outputLatency, 8);

// There is no selector in this record; minSize sits at offset 0.
struct BufferLimitsRecord {
    int32_t minSize;
    int32_t maxSize;
    int32_t preferredSize;
    int32_t granularity;  // 0: only minSize is valid
};
MERVA_RECORD_LAYOUT(BufferLimitsRecord, 16);
MERVA_FIELD_AT(BufferLimitsRecord, minSize, 0);
MERVA_FIELD_AT(BufferLimitsRecord, maxSize, 4);
MERVA_FIELD_AT(BufferLimitsRecord, preferredSize, 8);
MERVA_FIELD_AT(BufferLimitsRecord, granularity, 12);

struct SampleWidthRecord {
    uint32_t selector;
    uint32_t bytesPerSample;
};
MERVA_RECORD_LAYOUT(SampleWidthRecord, 8);
MERVA_FIELD_AT(SampleWidthRecord, selector, 0);
MERVA_FIELD_AT(SampleWidthRecord, bytesPerSample, 4);

struct StreamPositionRecord {
    uint32_t selector;
    uint32_t hostTime;
    uint32_t periodTime;
    uint32_t periodIndex;
};
MERVA_RECORD_LAYOUT(StreamPositionRecord, 16);
MERVA_FIELD_AT(StreamPositionRecord, selector, 0);
MERVA_FIELD_AT(StreamPositionRecord, hostTime, 4);
MERVA_FIELD_AT(StreamPositionRecord, periodTime, 8);
MERVA_FIELD_AT(StreamPositionRecord, periodIndex, 12);

// Every ring holds this many periods.
constexpr uint32_t kRingPeriods = 64;

struct BufferMapRecord {
    uint32_t selector;
    uint32_t bufferSize;   // samples per period
    // For a bufferSize of 512 this is 32768. The product fits 32 bits only while bufferSize stays
    // below 67108864 (2^26).
    uint32_t ringSamples;  // bufferSize * kRingPeriods
};
MERVA_RECORD_LAYOUT(BufferMapRecord, 12);
MERVA_FIELD_AT(BufferMapRecord, selector, 0);
MERVA_FIELD_AT(BufferMapRecord, bufferSize, 4);
MERVA_FIELD_AT(BufferMapRecord, ringSamples, 8);

// Header of the block shared with the component while a map request is pending. The rings
// follow it: the instance's input channels first, then its output channels.
struct SharedBlockHeader {
    uint32_t headerSize;
    uint32_t reserved;
    uint32_t stopped;
    uint32_t stopSeen;
    uint32_t devicePeriod;
    uint32_t driverPeriod;
    // The input fields from here to unused1 take 40 bytes, and the output fields repeat the same
    // shape 40 bytes later: inputReadPos is at 40, outputReadPos at 80. The block header helpers
    // write 64-bit fields as two separate words, so the other side may see one half updated before
    // the other.
    uint64_t inputRingStart;
    uint64_t inputRingEnd;
    uint32_t inputReadPos;
    uint32_t inputReadWraps;
    uint32_t inputWritePos;
    uint32_t inputWriteWraps;
    uint32_t inputRingBytes;
    // Holds offset 60, so that outputRingStart lands on 64 even where 64-bit fields need only
    // 4-byte alignment.
    uint32_t unused1;
    uint64_t outputRingStart;
    uint64_t outputRingEnd;
    uint32_t outputReadPos;
    uint32_t outputReadWraps;
    uint32_t outputWritePos;
    uint32_t outputWriteWraps;
    uint32_t outputRingBytes;
    uint32_t unused2;
};
// Six words (24 bytes) and two groups of 40. Being a multiple of 8, it leaves data placed directly
// after the header as well aligned as an 8-byte aligned block itself.
constexpr uint32_t kSharedHeaderBytes = 104;
MERVA_RECORD_LAYOUT(SharedBlockHeader, kSharedHeaderBytes);
MERVA_FIELD_AT(SharedBlockHeader, headerSize, 0);
MERVA_FIELD_AT(SharedBlockHeader, reserved, 4);
MERVA_FIELD_AT(SharedBlockHeader, stopped, 8);
MERVA_FIELD_AT(SharedBlockHeader, stopSeen, 12);
MERVA_FIELD_AT(SharedBlockHeader, devicePeriod, 16);
MERVA_FIELD_AT(SharedBlockHeader, driverPeriod, 20);
MERVA_FIELD_AT(SharedBlockHeader, inputRingStart, 24);
MERVA_FIELD_AT(SharedBlockHeader, inputRingEnd, 32);
MERVA_FIELD_AT(SharedBlockHeader, inputReadPos, 40);
MERVA_FIELD_AT(SharedBlockHeader, inputReadWraps, 44);
MERVA_FIELD_AT(SharedBlockHeader, inputWritePos, 48);
MERVA_FIELD_AT(SharedBlockHeader, inputWriteWraps, 52);
MERVA_FIELD_AT(SharedBlockHeader, inputRingBytes, 56);
MERVA_FIELD_AT(SharedBlockHeader, outputRingStart, 64);
MERVA_FIELD_AT(SharedBlockHeader, outputRingEnd, 72);
MERVA_FIELD_AT(SharedBlockHeader, outputReadPos, 80);
MERVA_FIELD_AT(SharedBlockHeader, outputReadWraps, 84);
MERVA_FIELD_AT(SharedBlockHeader, outputWritePos, 88);
MERVA_FIELD_AT(SharedBlockHeader, outputWriteWraps, 92);
MERVA_FIELD_AT(SharedBlockHeader, outputRingBytes, 96);

// Two words bring the first 64-bit field to offset 8, so no padding is needed: 8 + 4 * 8 = 40.
// Each event is followed by a reserved 64-bit slot, so the events are 16 bytes apart, not
// adjacent.
struct ClientRecord {
    uint32_t selector;
    uint32_t attached;
    uint64_t messageEvent;
    uint64_t reserved1;
    uint64_t removalEvent;
    uint64_t reserved2;
};
MERVA_RECORD_LAYOUT(ClientRecord, 40);
MERVA_FIELD_AT(ClientRecord, selector, 0);
MERVA_FIELD_AT(ClientRecord, attached, 4);
MERVA_FIELD_AT(ClientRecord, messageEvent, 8);
MERVA_FIELD_AT(ClientRecord, reserved1, 16);
MERVA_FIELD_AT(ClientRecord, removalEvent, 24);
MERVA_FIELD_AT(ClientRecord, reserved2, 32);

struct ClientOptionRecord {
    uint32_t selector;
    uint32_t option;
};
MERVA_RECORD_LAYOUT(ClientOptionRecord, 8);
MERVA_FIELD_AT(ClientOptionRecord, selector, 0);
MERVA_FIELD_AT(ClientOptionRecord, option, 4);

struct AsioStateRecord {
    uint32_t selector;
    uint32_t deviceCount;
    uint32_t sampleRate;
    // Brings the record to 32 bytes (12 + 20); without it the size check would fail.
    uint8_t unused[20];
};
MERVA_RECORD_LAYOUT(AsioStateRecord, 32);
MERVA_FIELD_AT(AsioStateRecord, selector, 0);
MERVA_FIELD_AT(AsioStateRecord, deviceCount, 4);
MERVA_FIELD_AT(AsioStateRecord, sampleRate, 8);

// The table takes 10 * 7 * 4 = 280 bytes, stored row by row: row 3, column 2 is at (3 * 7 + 2) * 4
// = 92. Changing either dimension moves each setting after the table.
constexpr int kRateTableRows = 10;
constexpr int kRateTableColumns = 7;

// Starts directly with the table, without a selector. The 14 words from optionA to optionG follow
// it, 280 + 56 = 336, and status comes last.
struct SettingsRecord {
    int32_t rateTable[kRateTableRows][kRateTableColumns];
    uint32_t optionA;
    uint32_t optionB;
    int32_t bufferLevel;
    uint32_t optionC;
    uint32_t rateMatchOff;
    uint32_t adjustAEnabled;
    int32_t adjustA;
    uint32_t adjustBEnabled;
    int32_t adjustB;
    uint32_t outputMode;
    uint32_t optionD;
    uint32_t optionE;
    uint32_t optionF;
    uint32_t optionG;
    uint32_t status;  // filled by the component on return only
};
// Use this, not sizeof(SettingsRecord), for the stored form: sizeof is 340 and would take in
// status, which is an answer and not a setting.
constexpr uint32_t kSettingsBytes = 336;  // the stored part, without status
MERVA_RECORD_LAYOUT(SettingsRecord, 340);
MERVA_FIELD_AT(SettingsRecord, rateTable, 0);
MERVA_FIELD_AT(SettingsRecord, optionA, 280);
MERVA_FIELD_AT(SettingsRecord, optionB, 284);
MERVA_FIELD_AT(SettingsRecord, bufferLevel, 288);
MERVA_FIELD_AT(SettingsRecord, optionC, 292);
MERVA_FIELD_AT(SettingsRecord, rateMatchOff, 296);
MERVA_FIELD_AT(SettingsRecord, adjustAEnabled, 300);
MERVA_FIELD_AT(SettingsRecord, adjustA, 304);
MERVA_FIELD_AT(SettingsRecord, adjustBEnabled, 308);
MERVA_FIELD_AT(SettingsRecord, adjustB, 312);
MERVA_FIELD_AT(SettingsRecord, outputMode, 316);
MERVA_FIELD_AT(SettingsRecord, optionD, 320);
MERVA_FIELD_AT(SettingsRecord, optionE, 324);
MERVA_FIELD_AT(SettingsRecord, optionF, 328);
MERVA_FIELD_AT(SettingsRecord, optionG, 332);
MERVA_FIELD_AT(SettingsRecord, status, 336);
// Ties the constant to the structure: a setting inserted before status without raising
// kSettingsBytes stops the build instead of being cut off in storage.
static_assert(offsetof(SettingsRecord, status) == kSettingsBytes, "status follows the settings");

// Answers of the component to a settings write.
constexpr uint32_t kSettingsApplied = 1;
// Two different answers carry this meaning, 2 and 3, so a caller that checks for a needed power
// cycle has to accept both.
constexpr uint32_t kSettingsAppliedAfterPowerCycle = 2;
constexpr uint32_t kSettingsAppliedAfterPowerCycleToo = 3;

struct RateRecord {
    uint32_t selector;
    uint32_t sampleRate;
};
MERVA_RECORD_LAYOUT(RateRecord, 8);
MERVA_FIELD_AT(RateRecord, selector, 0);
MERVA_FIELD_AT(RateRecord, sampleRate, 4);

// The first eight bytes match RateRecord; offered makes the record 12 bytes long, so the two are
// not interchangeable where sizes are checked.
struct RateCheckRecord {
    uint32_t selector;
    uint32_t sampleRate;
    uint32_t offered;
};
MERVA_RECORD_LAYOUT(RateCheckRecord, 12);
MERVA_FIELD_AT(RateCheckRecord, selector, 0);
MERVA_FIELD_AT(RateCheckRecord, sampleRate, 4);
MERVA_FIELD_AT(RateCheckRecord, offered, 8);

struct ClockStateRecord {
    uint32_t selector;
    uint32_t runningRate;
    uint32_t selectedRate;
    uint8_t externalClock;
    uint8_t externalLocked;
    // Covers offsets 14 to 19. Alignment alone would round the record up to 16 bytes, not to the
    // 20 that the layout requires.
    uint8_t unused[6];
};
MERVA_RECORD_LAYOUT(ClockStateRecord, 20);
MERVA_FIELD_AT(ClockStateRecord, selector, 0);
MERVA_FIELD_AT(ClockStateRecord, runningRate, 4);
MERVA_FIELD_AT(ClockStateRecord, selectedRate, 8);
MERVA_FIELD_AT(ClockStateRecord, externalClock, 12);
MERVA_FIELD_AT(ClockStateRecord, externalLocked, 13);

struct StreamRateRecord {
    uint32_t selector;
    uint32_t sampleRate;
    // At offset 8, as in StreamStartRecord, but not as in StreamStopRecord, where mainCall is at
    // 4.
    uint32_t mainCall;
};
MERVA_RECORD_LAYOUT(StreamRateRecord, 12);
MERVA_FIELD_AT(StreamRateRecord, selector, 0);
MERVA_FIELD_AT(StreamRateRecord, sampleRate, 4);
MERVA_FIELD_AT(StreamRateRecord, mainCall, 8);

struct AsioMessageRecord {
    uint32_t selector;
    // A set of bits, so test it with & and not with ==: a value of 0x3 carries both messages and
    // equals neither constant.
    uint32_t messages;
};
MERVA_RECORD_LAYOUT(AsioMessageRecord, 8);
MERVA_FIELD_AT(AsioMessageRecord, selector, 0);
MERVA_FIELD_AT(AsioMessageRecord, messages, 4);

// Check this bit before kMessageNoAction; in the opposite order, 0x3 would be taken as nothing to
// do and the reset would be lost.
constexpr uint32_t kMessageResetRequest = 0x1;  // wins when both bits are set
constexpr uint32_t kMessageNoAction = 0x2;

#undef MERVA_FIELD_AT
#undef MERVA_RECORD_LAYOUT

}  // namespace protocol
