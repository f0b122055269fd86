// The per-rate table and the buffer-size level tables, identical in the driver and the panel.
#pragma once

#include <cstdint>
#include <cstring>

#include "protocol/records.h"

namespace protocol {

// Default content of SettingsRecord::rateTable. Only the first column (the rate) means
// anything to us; the other columns belong to the kernel component.
constexpr int32_t kRateTable[kRateTableRows][kRateTableColumns] = {
    {32000, 90, -32, 3, 0, 23, 0},   {44100, 94, -44, 2, 0, 17, 0},
    {48000, 97, -48, 2, 0, 16, 0},   {88200, 110, -88, 1, 0, 10, 0},
    {96000, 112, -96, 1, 0, 9, 0},   {176400, 139, -176, 1, 0, 6, 0},
    {192000, 145, -192, 1, 0, 6, 0}, {352800, 278, -352, 1, 0, 6, 0},
    {384000, 290, -384, 1, 0, 6, 0}, {0, 0, 0, 0, 0, 0, 0},
};
constexpr int kKnownRateCount = kRateTableRows - 1;

// Whether a rate the device reports is one of the table's, and so one a host may be told.
constexpr bool IsKnownRate(uint32_t rate) {
    for (int row = 0; row < kKnownRateCount; ++row) {
        if (static_cast<uint32_t>(kRateTable[row][0]) == rate)
            return true;
    }
    return false;
}

constexpr int kLevelCount = 10;
constexpr int32_t kDefaultLevel = 5;

constexpr int32_t levelMillis[kLevelCount] = {1, 1, 1, 1, 2, 3, 3, 4, 5, 10};
constexpr int32_t levelFactor[kLevelCount] = {2, 3, 3, 4, 4, 4, 4, 4, 5, 7};
constexpr int32_t levelLatencyPad[kLevelCount] = {0, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint32_t levelOutputMode[kLevelCount] = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0};

// One row per rate class, chosen by the class's upper bound.
constexpr int kRateClassCount = 4;
constexpr int32_t kRateClassBound[kRateClassCount] = {48000, 96000, 192000, 384000};
constexpr int32_t levelBufferSizes[kRateClassCount][kLevelCount] = {
    {48, 48, 64, 96, 128, 256, 384, 512, 1024, 2048},
    {96, 96, 128, 192, 256, 512, 768, 1024, 2048, 4096},
    {192, 192, 256, 384, 512, 1024, 1536, 2048, 4096, 8192},
    {384, 384, 512, 768, 1024, 2048, 3072, 4096, 8192, 16384},
};

// A level read from outside (the device, a stored record) may be anything; every table
// lookup goes through this so that no value can index past the tables.
constexpr int ClampLevel(int32_t level) {
    return level < 0 ? 0 : (level >= kLevelCount ? kLevelCount - 1 : level);
}

// Largest magnitude of adjustA/adjustB at a level.
constexpr int32_t AdjustBound(int32_t level) {
    const int l = ClampLevel(level);
    return levelMillis[l] * levelFactor[l];
}

// The buffer size in samples that a level gives at a rate, in the shape of the limits
// record: one valid size, no granularity.
constexpr BufferLimitsRecord BufferSizeForLevel(int32_t level, int32_t rate) {
    const int l = ClampLevel(level);
    int32_t size = 0;
    int c = 0;
    while (c < kRateClassCount && rate > kRateClassBound[c])
        ++c;
    if (c < kRateClassCount) {
        size = levelBufferSizes[c][l];
    } else {
        // Above the table: 3.4 ms of samples, rounded up to a multiple of 16, at every level.
        // Computed in 64 bits so that rates near the 32-bit limit cannot overflow.
        const int64_t samples = (static_cast<int64_t>(rate) * 34 + 9999) / 10000;
        size = static_cast<int32_t>((samples + 15) / 16 * 16);
    }
    return BufferLimitsRecord{size, size, size, 0};
}

// Defaults of the option fields; the rate table is the component's and is not preset.
inline void SetSettingsDefaults(SettingsRecord& s) {
    s.optionA = 0;
    s.optionB = 0;
    s.bufferLevel = kDefaultLevel;
    s.optionC = 1;
    s.rateMatchOff = 0;
    s.adjustAEnabled = 1;
    s.adjustA = 0;
    s.adjustBEnabled = 1;
    s.adjustB = 0;
    s.outputMode = 0;
    s.optionD = 1;
    s.optionE = 0;
    s.optionF = 0;
    s.optionG = 0;
}

// The settings a component holds before anyone wrote them: defaults and the built-in table.
inline SettingsRecord DefaultStoredSettings() {
    SettingsRecord s{};
    std::memcpy(s.rateTable, kRateTable, sizeof s.rateTable);
    SetSettingsDefaults(s);
    return s;
}

}  // namespace protocol
