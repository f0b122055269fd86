// The timing arithmetic: output offsets, reported latencies, and the position and time stamp
// through start, catch-up periods and the wrap of the millisecond clock.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "driver/engine/stream_timing.h"

namespace {

struct Offsets {
    int result;
    int32_t slack;
    int32_t lead;
};

// Sentinels show whether anything was written.
constexpr int32_t kUntouched = -12345;

Offsets Calc(int32_t a, uint32_t rate, int32_t level) {
    Offsets o{0, kUntouched, kUntouched};
    o.result = CalcStreamOffsets(a, rate, level, &o.slack, &o.lead);
    return o;
}

TEST(CalcStreamOffsetsTest, KnownValuesForAllThreeCases) {
    struct Row {
        uint32_t rate;
        int32_t level;
        int32_t a;
        int32_t slack;
        int32_t lead;
    };
    // c = millis(level) x rate / 1000 against a: below (A), equal (C), above (B); level 2 adds
    // a pad of 11 x rate / 44100; 44100/2/128 needs the fold of the slack back below a.
    const Row rows[] = {
        {48000, 5, 64, 49, 162},   {48000, 5, 48, 49, 146}, {48000, 5, 144, 142, 293},
        {48000, 5, 256, 228, 179}, {44100, 2, 32, 21, 69},  {44100, 2, 44, 42, 104},
        {44100, 2, 128, 126, 65},  {48000, 0, 47, 47, 51},  {48000, 0, 49, 5, 98},
        {96000, 9, 512, 65, 1410},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "rate " << row.rate << " level " << row.level << " a " << row.a);
        const Offsets o = Calc(row.a, row.rate, row.level);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.slack, row.slack);
        EXPECT_EQ(o.lead, row.lead);
    }
}

TEST(CalcStreamOffsetsTest, NoSizeOrNoRateWritesNothing) {
    for (const Offsets& o : {Calc(0, 48000, 5), Calc(64, 0, 5), Calc(0, 0, 5)}) {
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.slack, kUntouched);
        EXPECT_EQ(o.lead, kUntouched);
    }
}

TEST(CalcStreamOffsetsTest, LevelsOutsideTheTablesTakeTheNearestEnd) {
    const int32_t a_values[] = {47, 48, 256, 1024};
    for (const int32_t a : a_values) {
        SCOPED_TRACE(testing::Message() << "a " << a);
        const Offsets lowest = Calc(a, 48000, 0);
        const Offsets highest = Calc(a, 48000, 9);
        for (const int32_t level : {-1, std::numeric_limits<int32_t>::min()}) {
            const Offsets o = Calc(a, 48000, level);
            EXPECT_EQ(o.result, 1);
            EXPECT_EQ(o.slack, lowest.slack);
            EXPECT_EQ(o.lead, lowest.lead);
        }
        for (const int32_t level : {10, std::numeric_limits<int32_t>::max()}) {
            const Offsets o = Calc(a, 48000, level);
            EXPECT_EQ(o.result, 1);
            EXPECT_EQ(o.slack, highest.slack);
            EXPECT_EQ(o.lead, highest.lead);
        }
    }
}

// Rates of a few hundred Hz leave fewer than two samples in the level's time (c = 1 at 1000 Hz,
// c = 0 below it at level 0). They are computed as with a margin of two samples, which is what
// 2000 Hz gives at level 0 (a level without pad).
TEST(CalcStreamOffsetsTest, MarginBelowTwoSamplesIsComputedAsTwo) {
    const uint32_t tinyRates[] = {1, 999, 1000, 1999};
    const int32_t a_values[] = {1, 2, 3, 64, 4096};
    for (const uint32_t rate : tinyRates) {
        for (const int32_t a : a_values) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << " a " << a);
            const Offsets o = Calc(a, rate, 0);
            const Offsets two = Calc(a, 2000, 0);
            ASSERT_EQ(o.result, 1);
            EXPECT_EQ(o.slack, two.slack);
            EXPECT_EQ(o.lead, two.lead);
            if (a > 2) {
                // With a margin of two the fraction vanishes: the slack is one sample short of
                // the buffer, the lead two buffers and four samples.
                EXPECT_EQ(o.slack, a - 1);
                EXPECT_EQ(o.lead, 2 * a + 4);
            }
        }
    }
}

TEST(CalcStreamOffsetsTest, ExtremeSizesAndRatesGiveDefinedResults) {
    const int32_t a_values[] = {1, 255, std::numeric_limits<int32_t>::max(), -1,
                                std::numeric_limits<int32_t>::min()};
    const uint32_t rates[] = {1, 48000, 429496730u, 0x80000000u, 0xFFFFFFFFu};
    for (const int32_t a : a_values) {
        for (const uint32_t rate : rates) {
            for (int32_t level = 0; level < 10; ++level) {
                SCOPED_TRACE(testing::Message()
                             << "a " << a << " rate " << rate << " level " << level);
                const Offsets o = Calc(a, rate, level);
                ASSERT_EQ(o.result, 1);
                const Offsets again = Calc(a, rate, level);
                EXPECT_EQ(again.slack, o.slack);
                EXPECT_EQ(again.lead, o.lead);
            }
        }
    }
    // A buffer far larger than the margin: the slack stays below the buffer.
    const int32_t big = std::numeric_limits<int32_t>::max();
    const Offsets o = Calc(big, 48000, 5);
    ASSERT_EQ(o.result, 1);
    EXPECT_GE(o.slack, 0);
    EXPECT_LT(o.slack, big);
}

TEST(ComposeLatenciesTest, DeviceFiguresPlusBufferAndOffsets) {
    // Device 10/20 at 64 samples, 48000 Hz, level 5: 10 + 64 in, 20 + 49 + 162 out.
    const StreamLatencies withBuffers = ComposeLatencies(10, 20, 64, 256, 48000, 5);
    EXPECT_EQ(withBuffers.input, 74);
    EXPECT_EQ(withBuffers.output, 231);

    // Without buffers the kernel's preferred size stands in for the buffer size.
    const StreamLatencies preferred = ComposeLatencies(10, 20, 0, 64, 48000, 5);
    EXPECT_EQ(preferred.input, 74);
    EXPECT_EQ(preferred.output, 231);
}

TEST(ComposeLatenciesTest, WithoutOffsetsEachSideCarriesOneBuffer) {
    const StreamLatencies noRate = ComposeLatencies(10, 20, 64, 256, 0, 5);
    EXPECT_EQ(noRate.input, 10 + 64);
    EXPECT_EQ(noRate.output, 20 + 64);

    const StreamLatencies noSize = ComposeLatencies(10, 20, 0, 0, 48000, 5);
    EXPECT_EQ(noSize.input, 10);
    EXPECT_EQ(noSize.output, 20);
}

TEST(ComposeLatenciesTest, SumsWrapInThirtyTwoBits) {
    const int32_t max = std::numeric_limits<int32_t>::max();
    // max + max is 2^32 - 2, which reads as -2.
    EXPECT_EQ(ComposeLatencies(max, 0, max, 0, 48000, 5).input, -2);
    EXPECT_EQ(ComposeLatencies(max, max, max, 0, 0, 5).output, -2);
    // A device figure of -1 takes one sample off.
    EXPECT_EQ(ComposeLatencies(-1, -1, 64, 0, 48000, 5).input, 63);
    EXPECT_EQ(ComposeLatencies(-1, -1, 64, 0, 48000, 5).output, 49 + 162 - 1);
}

constexpr uint64_t kNsPerMs = 1000000u;

TEST(StreamPositionTest, ResetStampsTheClockAndClearsTheCount) {
    StreamPosition p;
    p.samplesDone = 999;
    p.samplePosition = 999;
    p.kernelPeriod = 17;
    p.timeStampNs = 1;
    p.Reset(0xFFFFFFFFu);
    EXPECT_EQ(p.samplesDone, 0u);
    EXPECT_EQ(p.samplePosition, 0u);
    EXPECT_EQ(p.kernelPeriod, 0u);
    EXPECT_EQ(p.periodTimeMs, 0xFFFFFFFFu);
    // Widened before the multiply: 4294967295 ms, not the low 32 bits of the product.
    EXPECT_EQ(p.timeStampNs, 4294967295000000ull);
}

TEST(StreamPositionTest, SampleCountIsSixtyFourBit) {
    StreamPosition p;
    p.Reset(0);
    p.samplesDone = 0xFFFFFF00u;
    p.Advance(0x200, 48000, 0);
    EXPECT_EQ(p.samplesDone, 0x100000100ull);
    EXPECT_EQ(p.samplePosition, 0x100000100ull);
}

class CatchUpTest : public ::testing::Test {
  protected:
    static constexpr uint32_t kRate = 48000;
    static constexpr uint32_t kBuffer = 480;  // 10 ms at kRate
    static constexpr uint32_t kStartMs = 5000;

    void SetUp() override {
        pos.Reset(kStartMs);
        pos.Advance(kBuffer, kRate, 0);  // the priming period: stamped with the start time
    }

    // The kernel reports its latest period; periods 1 .. kernelIndex are then processed in
    // order, returning the stamp after each.
    std::vector<uint64_t> CatchUp(uint32_t kernelMs, uint32_t kernelIndex) {
        pos.periodTimeMs = kernelMs;
        pos.kernelPeriod = kernelIndex;
        std::vector<uint64_t> stamps;
        for (uint32_t d = 1; d <= kernelIndex; ++d) {
            pos.Advance(kBuffer, kRate, d);
            stamps.push_back(pos.timeStampNs);
        }
        return stamps;
    }

    StreamPosition pos;
};

TEST_F(CatchUpTest, OlderPeriodsStepOneBufferAndTheNewestTakesTheKernelStamp) {
    ASSERT_EQ(pos.timeStampNs, uint64_t{kStartMs} * kNsPerMs);
    const uint32_t kernelMs = kStartMs + 40;
    const std::vector<uint64_t> stamps = CatchUp(kernelMs, 4);  // three older, one newest
    ASSERT_EQ(stamps.size(), 4u);
    const uint64_t ref = uint64_t{kernelMs} * kNsPerMs;
    uint64_t previous = uint64_t{kStartMs} * kNsPerMs;
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(stamps[k], previous + 10000000u) << "older period " << k;
        EXPECT_LE(stamps[k], ref);
        previous = stamps[k];
    }
    EXPECT_EQ(stamps[3], ref);
    EXPECT_EQ(pos.samplesDone, 5u * kBuffer);
    EXPECT_EQ(pos.samplePosition, 5u * kBuffer);
}

TEST_F(CatchUpTest, OlderPeriodsNeverPassTheKernelStamp) {
    // The kernel's stamp is only 25 ms on: the third older period would reach 30 ms.
    const uint32_t kernelMs = kStartMs + 25;
    const uint64_t ref = uint64_t{kernelMs} * kNsPerMs;
    const std::vector<uint64_t> stamps = CatchUp(kernelMs, 4);
    ASSERT_EQ(stamps.size(), 4u);
    EXPECT_EQ(stamps[0], (kStartMs + 10) * kNsPerMs);
    EXPECT_EQ(stamps[1], (kStartMs + 20) * kNsPerMs);
    EXPECT_EQ(stamps[2], ref);
    EXPECT_EQ(stamps[3], ref);
}

TEST_F(CatchUpTest, StampsFollowTheClockThroughItsWrap) {
    // Start 16 ms before the 32-bit clock wraps; the kernel's latest period is 4 ms after it.
    pos.Reset(0xFFFFFFF0u);
    pos.Advance(kBuffer, kRate, 0);
    ASSERT_EQ(pos.timeStampNs, 0xFFFFFFF0ull * kNsPerMs);
    const std::vector<uint64_t> stamps = CatchUp(4, 2);
    ASSERT_EQ(stamps.size(), 2u);
    // The stamps follow the 32-bit value: the older period is capped at the new, small stamp.
    EXPECT_EQ(stamps[0], 4 * kNsPerMs);
    EXPECT_EQ(stamps[1], 4 * kNsPerMs);
}

TEST_F(CatchUpTest, WithoutARateOlderPeriodsKeepTheirStamp) {
    pos.periodTimeMs = kStartMs + 40;
    pos.kernelPeriod = 3;
    const uint64_t before = pos.timeStampNs;
    pos.Advance(kBuffer, 0, 1);
    EXPECT_EQ(pos.timeStampNs, before);
    EXPECT_EQ(pos.samplesDone, 2u * kBuffer);
    // Still capped when the kernel's stamp lies behind.
    pos.periodTimeMs = kStartMs - 1;
    pos.Advance(kBuffer, 0, 2);
    EXPECT_EQ(pos.timeStampNs, uint64_t{kStartMs - 1} * kNsPerMs);
}

TEST_F(CatchUpTest, HugeStepsSaturateAtTheKernelStamp) {
    pos.periodTimeMs = 0xFFFFFFFFu;
    pos.kernelPeriod = 63;
    const uint64_t ref = 0xFFFFFFFFull * kNsPerMs;
    // The largest buffer at 1 Hz: a step of about 4.3e18 ns.
    pos.Advance(0xFFFFFFFFu, 1, 1);
    EXPECT_EQ(pos.timeStampNs, ref);
    // A stamp whose sum with the step wraps to 1000 ns, far below ref, still ends at ref.
    const uint64_t step = 0xFFFFFFFFull * 1000000000u;
    pos.timeStampNs = 0 - step + 1000;
    pos.Advance(0xFFFFFFFFu, 1, 2);
    EXPECT_EQ(pos.timeStampNs, ref);
}

}  // namespace
