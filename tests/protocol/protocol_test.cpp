/*
 * Pins the protocol tables, record layouts and lookup helpers to literal values, so that an
 * accidental change to what the kernel component sees fails here. The request tests start from
 * hand-written codes, look each one up by code and by name, then compare table sizes with the
 * record structs. The table tests check the raw arrays first and then the functions that index
 * them by level and rate. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/naming.h"
#include "protocol/records.h"
#include "protocol/requests.h"
#include "protocol/tables.h"

using namespace protocol;

// The wire values, written out as the kernel component knows them.
TEST(Requests, CodesNamesAndSizesMatchTheWire) {
    struct Expected {
        uint32_t code;
        const char* name;
        uint32_t size;
    };
    const Expected wire[] = {
        {0x22203C, "IOCTL_GET_DEVICE_IDENTITY", 2056},
        {0x222040, "IOCTL_GET_CHANNEL_COUNTS", 8},
        {0x222044, "IOCTL_GET_MAIN_FLAG", 4},
        {0x222048, "IOCTL_SET_OUTPUT_MODE", 4},
        {0x22211C, "IOCTL_START_STREAM", 24},
        {0x222120, "IOCTL_STOP_STREAM", 12},
        {0x222124, "IOCTL_RELEASE_BUFFER", 0},
        {0x222128, "IOCTL_GET_LATENCIES", 12},
        {0x222130, "IOCTL_GET_BUFFER_LIMITS", 16},
        {0x222138, "IOCTL_GET_SAMPLE_WIDTH", 8},
        {0x22213C, "IOCTL_GET_STREAM_POSITION", 16},
        {0x222142, "IOCTL_MAP_BUFFER", 12},
        {0x222150, "IOCTL_ATTACH_CLIENT", 40},
        {0x222154, "IOCTL_DETACH_CLIENT", 40},
        {0x222158, "IOCTL_SET_CLIENT_OPTION", 8},
        {0x22215C, "IOCTL_SET_ASIO_STATE", 32},
        {0x222160, "IOCTL_GET_ASIO_STATE", 32},
        {0x2221E8, "IOCTL_GET_SETTINGS", 340},
        {0x2221EC, "IOCTL_SET_SETTINGS", 340},
        {0x2221F8, "IOCTL_GET_BUSY_FLAG", 4},
        {0x222320, "IOCTL_GET_OPEN_RATE", 8},
        {0x222324, "IOCTL_GET_DEVICE_RATE", 8},
        {0x222328, "IOCTL_SET_DEVICE_RATE", 8},
        {0x22232C, "IOCTL_CHECK_DEVICE_RATE", 12},
        {0x222340, "IOCTL_GET_CLOCK_STATE", 20},
        {0x222348, "IOCTL_GET_SYSTEM_STREAM_FLAG", 4},
        {0x2223E8, "IOCTL_SET_STREAM_RATE", 12},
        {0x2223EC, "IOCTL_CHECK_STREAM_RATE", 12},
        {0x2223F0, "IOCTL_GET_ASIO_MESSAGE", 8},
        {0x2223F4, "IOCTL_GET_STREAM_RATE", 8},
    };
    // Equal counts close the gap the loop leaves: a request added to the table without a row here
    // would otherwise go unnoticed.
    ASSERT_EQ(sizeof(wire) / sizeof(wire[0]), static_cast<size_t>(kRequestCount));
    for (const Expected& e : wire) {
        SCOPED_TRACE(e.name);
        // The assertion on this pointer ends the test before a failed lookup could be
        // dereferenced.
        const RequestInfo* byCode = FindRequest(e.code);
        ASSERT_NE(byCode, nullptr);
        EXPECT_STREQ(byCode->name, e.name);
        EXPECT_EQ(byCode->size, e.size);
        // Compares addresses, not contents: both lookups must land on the same table entry.
        EXPECT_EQ(FindRequestByName(e.name), byCode);
        // Every request is buffered except the map request, which works on the caller's pages.
        EXPECT_EQ(e.code & 3u, e.code == IOCTL_MAP_BUFFER ? kMethodOutDirect : kMethodBuffered);
    }
    EXPECT_EQ(FindRequest(0x222000), nullptr);
    // One character short and one too long, so a lookup that accepts a prefix in either direction
    // fails.
    EXPECT_EQ(FindRequestByName("IOCTL_GET_SETTING"), nullptr);
    EXPECT_EQ(FindRequestByName("IOCTL_GET_SETTINGSX"), nullptr);
}

// The struct and the table state each size separately. A new field or changed padding alters
// sizeof and must be matched in the table.
TEST(Requests, RecordSizesAgreeWithTheRequestTable) {
    EXPECT_EQ(FindRequest(IOCTL_GET_DEVICE_IDENTITY)->size, sizeof(DeviceIdentityRecord));
    EXPECT_EQ(FindRequest(IOCTL_GET_SETTINGS)->size, sizeof(SettingsRecord));
    EXPECT_EQ(FindRequest(IOCTL_ATTACH_CLIENT)->size, sizeof(ClientRecord));
    EXPECT_EQ(FindRequest(IOCTL_START_STREAM)->size, sizeof(StreamStartRecord));
    EXPECT_EQ(FindRequest(IOCTL_MAP_BUFFER)->size, sizeof(BufferMapRecord));
    EXPECT_EQ(FindRequest(IOCTL_GET_CLOCK_STATE)->size, sizeof(ClockStateRecord));
    EXPECT_EQ(FindRequest(IOCTL_SET_ASIO_STATE)->size, sizeof(AsioStateRecord));
    EXPECT_EQ(FindRequest(IOCTL_GET_BUFFER_LIMITS)->size, sizeof(BufferLimitsRecord));
}

TEST(Naming, InstanceNamesNarrowAndWide) {
    // The expected text takes 16 characters: 12 of prefix, three zero-padded digits and the NUL.
    char narrow[kInstanceNameChars];
    FormatInstanceName(narrow, 1);
    EXPECT_STREQ(narrow, "\\\\.\\Mervakrn001");
    FormatInstanceName(narrow, 8);
    EXPECT_STREQ(narrow, "\\\\.\\Mervakrn008");
    wchar_t wide[kInstanceNameChars];
    FormatInstanceName(wide, 4);
    EXPECT_EQ(std::wstring(wide), L"\\\\.\\Mervakrn004");
}

TEST(Tables, RateTableRowsAndTerminator) {
    const int32_t rates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    for (int i = 0; i < kKnownRateCount; ++i)
        EXPECT_EQ(kRateTable[i][0], rates[i]);
    // Row 9, just past the nine known rates, is zero in every column and marks the end.
    for (int c = 0; c < kRateTableColumns; ++c)
        EXPECT_EQ(kRateTable[9][c], 0);
    EXPECT_EQ(kRateTable[0][2], -32);
    EXPECT_EQ(kRateTable[8][1], 290);
}

TEST(Tables, LevelRowsDoubleAndFirstTwoLevelsAgree) {
    for (int c = 0; c < kRateClassCount; ++c) {
        EXPECT_EQ(levelBufferSizes[c][0], levelBufferSizes[c][1]);
        // Class 0 has no class below it to compare with, hence the c > 0 condition. Level 0 shows
        // the doubling: 48 at 48000, 384 three classes up at 384000.
        for (int l = 0; c > 0 && l < kLevelCount; ++l) {
            EXPECT_EQ(levelBufferSizes[c][l], 2 * levelBufferSizes[c - 1][l]);
        }
    }
}

TEST(Tables, BufferSizeForLevelAtRate) {
    struct Case {
        int32_t level;
        int32_t rate;
        int32_t size;
    };
    // A class includes its upper rate: level 5 gives 256 at 48000 but 512 at 48001. Rates of zero
    // or below use the lowest class. Above the table, 384001 * 0.0034 is about 1305.6, which
    // rounds up to 1312. The largest rate times 34 does not fit in 32 bits, so its row would
    // expose a narrow integer product.
    const Case cases[] = {
        {5, 48000, 256},
        {9, 176400, 8192},
        {0, 384000, 384},
        {5, 44100, 256},
        {5, 48001, 512},
        {5, 88200, 512},
        {2, 96000, 128},
        {7, 192000, 2048},
        {8, 352800, 8192},
        {9, 384000, 16384},
        {3, 32000, 96},
        {5, 0, 256},
        {5, -1, 256},
        // Above the table: 3.4 ms of samples rounded up to a multiple of 16, at every level.
        {0, 384001, 1312},
        {9, 384001, 1312},
        {4, 768000, 2624},
        {5, 2147483647, 7301456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " rate " << c.rate);
        const BufferLimitsRecord r = BufferSizeForLevel(c.level, c.rate);
        EXPECT_EQ(r.minSize, c.size);
        EXPECT_EQ(r.maxSize, c.size);
        EXPECT_EQ(r.preferredSize, c.size);
        EXPECT_EQ(r.granularity, 0);
        if (c.rate > 384000) {
            EXPECT_EQ(r.minSize % 16, 0);
        }
    }
}

// Levels index fixed arrays, so an unclamped one would read out of bounds. Here -5 acts as level 0
// and gives 48, while 1000 acts as level 9 and gives 2048. AdjustBound takes raw levels too.
TEST(Tables, LevelsFromOutsideAreClampedBeforeAnyLookup) {
    EXPECT_EQ(ClampLevel(-1), 0);
    EXPECT_EQ(ClampLevel(INT32_MIN), 0);
    EXPECT_EQ(ClampLevel(10), 9);
    EXPECT_EQ(ClampLevel(INT32_MAX), 9);
    EXPECT_EQ(BufferSizeForLevel(-5, 48000).minSize, 48);
    EXPECT_EQ(BufferSizeForLevel(1000, 48000).minSize, 2048);
    EXPECT_EQ(AdjustBound(-1), 2);
    EXPECT_EQ(AdjustBound(77), 70);
}

TEST(Tables, AdjustmentBoundPerLevel) {
    const int32_t bounds[kLevelCount] = {2, 3, 3, 4, 8, 12, 12, 16, 25, 70};
    for (int l = 0; l < kLevelCount; ++l)
        EXPECT_EQ(AdjustBound(l), bounds[l]) << "level " << l;
}

// Level 0 is the odd one: it has output mode 1 like levels 1 to 4, but no latency pad.
TEST(Tables, OutputModeAndPadFollowTheLowLevels) {
    for (int l = 0; l < kLevelCount; ++l) {
        EXPECT_EQ(levelOutputMode[l], l <= 4 ? 1u : 0u);
        EXPECT_EQ(levelLatencyPad[l], (l >= 1 && l <= 4) ? 1 : 0);
    }
    EXPECT_EQ(levelMillis[9], 10);
    EXPECT_EQ(levelFactor[9], 7);
}

TEST(Settings, DefaultsAndStoredTable) {
    SettingsRecord s;
    // The non-zero fill shows which fields the defaults really write; on zeroed memory a forgotten
    // zero field would pass.
    std::memset(&s, 0xAB, sizeof s);
    SetSettingsDefaults(s);
    EXPECT_EQ(s.bufferLevel, 5);
    EXPECT_EQ(s.optionC, 1u);
    EXPECT_EQ(s.adjustAEnabled, 1u);
    EXPECT_EQ(s.adjustBEnabled, 1u);
    EXPECT_EQ(s.optionD, 1u);
    EXPECT_EQ(s.optionA + s.optionB + s.rateMatchOff + s.outputMode, 0u);
    EXPECT_EQ(s.adjustA, 0);
    EXPECT_EQ(s.adjustB, 0);
    EXPECT_EQ(s.optionE + s.optionF + s.optionG, 0u);
    // The rate table is not preset: it stays as it was.
    EXPECT_EQ(s.rateTable[0][0], static_cast<int32_t>(0xABABABABu));

    // Unlike the plain defaults, the stored settings carry the rate table, compared here byte for
    // byte including its terminator row.
    const SettingsRecord stored = DefaultStoredSettings();
    EXPECT_EQ(std::memcmp(stored.rateTable, kRateTable, sizeof kRateTable), 0);
    EXPECT_EQ(stored.bufferLevel, 5);
}
