// The period copies between an instance's rings and the host's halves: positions, the wrap at
// the ring's end, agreement with the component's own positions, and that no header value the
// component can write moves a copy outside the blocks.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/driver/engine/engine_fixture.h"
#include "tests/support/engine_test_access.h"

namespace {

using enginetest::EngineTest;
using enginetest::TwoByTwo;

constexpr uint32_t P = 1024;    // 256 samples of 4 bytes
constexpr uint32_t R = 64 * P;  // one ring
constexpr int kInputs = 2;      // channels 0 and 1; the outputs are channels 2 and 3
constexpr int kChannels = 4;

// A byte that depends on the channel and the offset, so that a copy from the wrong place or
// with the wrong wrap shows.
uint8_t PatternByte(int channel, uint64_t offset) {
    // The cast keeps the low eight bits. The offset * 7 term alone repeats every 256 bytes, so the
    // offset >> 8 term tells those blocks apart: for channel 0, offset 0 gives 1, offset 256 gives
    // 4 and offset 1024, one period on, gives 13. Channel 1 starts at 62.
    return static_cast<uint8_t>(channel * 61 + offset * 7 + (offset >> 8) * 3 + 1);
}

// Fixture with one open instance whose buffers exist and whose devices are pre-started but not
// started, so periods move only when a test calls for them. Tests fill rings or halves, set header
// words through the component, run a copy and then compare memory and header words.
class PeriodCopy : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(Open(TwoByTwo({1})));
        // 256 samples of 4 bytes make each half P bytes long; P and this argument must change
        // together.
        ASSERT_EQ(devices->CreateBuf(256), 1);
        ASSERT_EQ(devices->PreStartDevs(), 1);
        block = Mapped(1);
        // Every expected offset below is computed with R, so a component that made rings of
        // another size stops the test here.
        ASSERT_EQ(block.ringBytes, R);
    }

    CDevOne& Slot() { return EngineTestAccess::Slot(*devices, 0); }

    // As the component lays the rings out, independent of the driver's own arithmetic.
    uint8_t* Ring(int channel) {
        // The rings follow the header back to back, inputs first: channel 2, the first output,
        // starts 2 * 65536 = 131072 bytes after the header.
        return block.address + protocol::kSharedHeaderBytes + size_t(channel) * block.ringBytes;
    }
    // Host memory holds both halves of a channel side by side before the next channel begins.
    // Channel 1, half 1 is therefore period (2 * 1 + 1) = 3, at byte 3072.
    uint8_t* Half(int channel, int half) {
        return EngineTestAccess::HostBase(Slot()) + (2 * size_t(channel) + size_t(half)) * P;
    }

    // Fills the output rings too, so that RingsChanged can notice a stray write to any channel.
    void FillRings() {
        for (int c = 0; c < kChannels; ++c)
            for (uint32_t i = 0; i < R; ++i)
                Ring(c)[i] = PatternByte(c, i);
    }
    void FillHalves(uint8_t value) {
        for (int c = 0; c < kChannels; ++c)
            for (int h = 0; h < 2; ++h)
                std::memset(Half(c, h), value, P);
    }
    // Bytes of [p, p + n) that differ from `value`.
    static size_t Differing(const uint8_t* p, size_t n, uint8_t value) {
        size_t count = 0;
        for (size_t i = 0; i < n; ++i)
            count += p[i] != value;
        return count;
    }
    // Compares with the pattern of FillRings, so the count means something only if FillRings ran
    // earlier in the same test.
    size_t RingsChanged() {
        size_t count = 0;
        for (int c = 0; c < kChannels; ++c)
            for (uint32_t i = 0; i < R; ++i)
                count += Ring(c)[i] != PatternByte(c, i);
        return count;
    }

    // Writes a header word from the component's side, by field name. A failing ASSERT leaves only
    // this helper: the test is marked as failed but goes on with the old value.
    void SetHeader(const char* field, uint64_t value) {
        ASSERT_TRUE(sim->component.Header(1, field, value)) << sim->component.LastReason();
    }

    // Set in SetUp. The published ring addresses are compared with pointers into this mapping, so
    // it has to be at the address the driver reports.
    sim::Component::MappedBlock block;
};

// A start position in bytes, the position expected after one period, and how much the wrap count
// grows. Reaching the ring's end exactly counts as a wrap, with 0 as the next position.
struct PositionCase {
    const char* name;
    uint32_t pos;
    uint32_t next;
    uint32_t wrapsAdded;
};

// Lets gtest name the case in its messages instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const PositionCase& c) {
    return out << c.name;
}

// TailThenHead starts at 65280, so 256 bytes come from the tail and 768 from the head, which
// leaves the position at 768. The last row starts at R itself, a position that is still accepted:
// the copy takes bytes 0 to 1023 and the wrap is counted in that same period.
const PositionCase kPositions[] = {
    {"RingStart", 0, P, 0},
    {"Middle", 5 * P, 6 * P, 0},
    {"LastPeriodEndsAtTheRingsEnd", R - P, 0, 1},
    {"TailThenHead", R - P / 4, 3 * P / 4, 1},
    {"OneByteOfTail", R - 1, P - 1, 1},
    {"AtTheRingsEnd", R, P, 1},
};

class InputPositions : public PeriodCopy,
                       public ::testing::WithParamInterface<std::tuple<PositionCase, int>> {};

TEST_P(InputPositions, CopyTheRingFromThePositionAndWrapAtItsEnd) {
    const PositionCase& c = std::get<0>(GetParam());
    const int half = std::get<1>(GetParam());
    FillRings();
    // 0xEE marks host bytes that no copy has reached; the checks on the other half and on the
    // output channels look for it.
    FillHalves(0xEE);
    SetHeader("inputReadPos", c.pos);
    // Starting at 7 rather than 0 shows that the copy adds to the count and does not overwrite it.
    SetHeader("inputReadWraps", 7);

    devices->ReadInputs(half);

    for (int ch = 0; ch < kInputs; ++ch) {
        size_t wrong = 0;
        // The sum is taken modulo R, so a start at R expects ring byte 0 first, and a start at R -
        // 1 expects byte 65535 and then byte 0.
        for (uint32_t i = 0; i < P; ++i)
            wrong += Half(ch, half)[i] != PatternByte(ch, (uint64_t(c.pos) + i) % R);
        EXPECT_EQ(wrong, 0u) << "input " << ch;
        EXPECT_EQ(Differing(Half(ch, 1 - half), P, 0xEE), 0u) << "the other half stays";
    }
    for (int ch = kInputs; ch < kChannels; ++ch)
        EXPECT_EQ(Differing(Half(ch, half), P, 0xEE), 0u) << "outputs are not read";
    EXPECT_EQ(RingsChanged(), 0u);
    // Both inputs are read from the same position, which then moves once per period and not once
    // per channel.
    EXPECT_EQ(Word(0, blockheader::kInputReadPos), c.next);
    EXPECT_EQ(Word(0, blockheader::kInputReadWraps), 7 + c.wrapsAdded);
    // The last ring copied is published as the one being copied.
    EXPECT_EQ(blockheader::LoadWide(block.address, blockheader::kInputRingStart),
              reinterpret_cast<uintptr_t>(Ring(kInputs - 1)));
    // The end address is one past the ring's last byte, that is, start plus R.
    EXPECT_EQ(blockheader::LoadWide(block.address, blockheader::kInputRingEnd),
              reinterpret_cast<uintptr_t>(Ring(kInputs - 1) + R));
}

// Six positions times two halves give twelve tests. The half is part of the name because test
// names must be unique within a suite.
INSTANTIATE_TEST_SUITE_P(PeriodCopy, InputPositions,
                         ::testing::Combine(::testing::ValuesIn(kPositions),
                                            ::testing::Values(0, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<PositionCase, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "Half" +
                                    std::to_string(std::get<1>(info.param));
                         });

class OutputPositions : public PeriodCopy,
                        public ::testing::WithParamInterface<std::tuple<PositionCase, int>> {};

TEST_P(OutputPositions, CopyTheHalfToThePositionAndWrapAtItsEnd) {
    const PositionCase& c = std::get<0>(GetParam());
    const int half = std::get<1>(GetParam());
    FillHalves(0);
    for (int ch = kInputs; ch < kChannels; ++ch)
        for (uint32_t i = 0; i < P; ++i)
            Half(ch, half)[i] = PatternByte(ch, i);
    SetHeader("outputWritePos", c.pos);
    SetHeader("outputWriteWraps", 7);

    devices->WriteOutputs(half);

    for (int ch = 0; ch < kChannels; ++ch) {
        size_t wrong = 0;
        // The rings are not filled in this test, so every byte outside the written period is
        // expected to hold the zero the block started with. Walking the whole ring also catches
        // bytes written past the period.
        for (uint32_t i = 0; i < R; ++i) {
            // Offset i of the ring holds byte (i - pos) mod R of the period, if it is in it.
            const uint32_t into = static_cast<uint32_t>((uint64_t(i) + R - c.pos % R) % R);
            // With pos = 65280, ring offset 65280 gives into = 0, offset 0 gives 256 and offset
            // 767 gives 1023, the last byte written; offset 768 gives 1024 and must stay zero.
            // Adding R before subtracting keeps the unsigned difference from going below zero.
            const bool written = ch >= kInputs && into < P;
            wrong += Ring(ch)[i] != (written ? PatternByte(ch, into) : 0);
        }
        EXPECT_EQ(wrong, 0u) << "ring " << ch;
    }
    EXPECT_EQ(Word(0, blockheader::kOutputWritePos), c.next);
    EXPECT_EQ(Word(0, blockheader::kOutputWriteWraps), 7 + c.wrapsAdded);
    EXPECT_EQ(blockheader::LoadWide(block.address, blockheader::kOutputRingStart),
              reinterpret_cast<uintptr_t>(Ring(kChannels - 1)));
    EXPECT_EQ(blockheader::LoadWide(block.address, blockheader::kOutputRingEnd),
              reinterpret_cast<uintptr_t>(Ring(kChannels - 1) + R));
}

INSTANTIATE_TEST_SUITE_P(PeriodCopy, OutputPositions,
                         ::testing::Combine(::testing::ValuesIn(kPositions),
                                            ::testing::Values(0, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<PositionCase, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "Half" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Values the component could write into the header. None may move a copy outside the blocks
// (the address sanitizer watches); each skips the copy.
struct HostileCase {
    // One header field set to one value; `input` selects which direction's copy has to cope with
    // it.
    const char* name;
    bool input;
    const char* field;
    uint64_t value;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) {
    return out << c.name;
}

class HostileHeader : public PeriodCopy, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileHeader, SkipsTheCopyInsteadOfLeavingTheBlocks) {
    const HostileCase& c = GetParam();
    FillRings();
    FillHalves(0xEE);
    SetHeader(c.field, c.value);

    auto period = [&c, this](int half) {
        if (c.input)
            devices->ReadInputs(half);
        else
            devices->WriteOutputs(half);
    };
    // This first call meets the value exactly as it was set, so it must leave both the rings and
    // the halves untouched. The later calls are not compared, since the position may by then have
    // become usable again.
    period(0);

    EXPECT_EQ(RingsChanged(), 0u);
    for (int ch = 0; ch < kChannels; ++ch)
        for (int h = 0; h < 2; ++h)
            EXPECT_EQ(Differing(Half(ch, h), P, 0xEE), 0u) << "channel " << ch << " half " << h;

    // Where the position goes from there is arithmetic on the hostile value; the copies that
    // follow must stay inside the blocks all the same.
    for (uint32_t k = 1; k < 2 * protocol::kRingPeriods + 3; ++k)
        period(int(k % 2));
}

// R is a valid position, so R + 1 is the first one to be refused. For 0xFFFFFFFF, a bounds check
// that added P in 32 bits would get 1023 and let the copy through. A ring size of 2 * R would let
// a copy run on into the following ring, and P - 1 cannot hold even one period.
INSTANTIATE_TEST_SUITE_P(
    PeriodCopy, HostileHeader,
    ::testing::Values(HostileCase{"ReadPosPastTheRing", true, "inputReadPos", R + 1},
                      HostileCase{"ReadPosHalfwayToTheTop", true, "inputReadPos", 0x7FFFFFFF},
                      HostileCase{"ReadPosAtTheTop", true, "inputReadPos", 0xFFFFFFFF},
                      HostileCase{"InputRingBytesDoubled", true, "inputRingBytes", 2 * R},
                      HostileCase{"InputRingBytesHuge", true, "inputRingBytes", 0xFFFFFFFF},
                      HostileCase{"InputRingBytesBelowAPeriod", true, "inputRingBytes", P - 1},
                      HostileCase{"InputRingBytesZero", true, "inputRingBytes", 0},
                      HostileCase{"InputHeaderSizeZero", true, "headerSize", 0},
                      HostileCase{"InputHeaderSizeOneMore", true, "headerSize", 105},
                      HostileCase{"InputHeaderSizeHuge", true, "headerSize", 0xFFFFFFFF},
                      HostileCase{"WritePosPastTheRing", false, "outputWritePos", R + 1},
                      HostileCase{"WritePosAtTheTop", false, "outputWritePos", 0xFFFFFFFF},
                      HostileCase{"WritePosHalfwayToTheTop", false, "outputWritePos", 0x80000000},
                      HostileCase{"OutputRingBytesDoubled", false, "outputRingBytes", 2 * R},
                      HostileCase{"OutputRingBytesHuge", false, "outputRingBytes", 0xFFFFFFFF},
                      HostileCase{"OutputRingBytesBelowAPeriod", false, "outputRingBytes", P - 1},
                      HostileCase{"OutputHeaderSizeHuge", false, "headerSize", 0xFFFFFFFF},
                      HostileCase{"OutputHeaderSizeZero", false, "headerSize", 0}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// The ring addresses in the header are the driver's report to the component, never read back.
TEST_F(PeriodCopy, RingAddressWordsAreNeverReadBack) {
    FillRings();
    FillHalves(0xEE);
    // None of these values is a usable ring address, so a copy that took its pointers from the
    // header could not deliver the bytes checked below.
    SetHeader("inputRingStart", 0xDEADBEEF00000000ull);
    SetHeader("inputRingEnd", 8);
    SetHeader("outputRingStart", ~0ull);
    SetHeader("outputRingEnd", 0);

    devices->ReadInputs(0);

    for (int ch = 0; ch < kInputs; ++ch)
        EXPECT_EQ(Half(ch, 0)[P - 1], PatternByte(ch, P - 1)) << "input " << ch;
    // The output position is separate from the input's and still 0 after the read, so half 1 lands
    // at ring offsets 0 to 1023; its first and last bytes are checked.
    std::memset(Half(kInputs, 1), 0x5A, P);
    devices->WriteOutputs(1);
    EXPECT_EQ(Ring(kInputs)[0], 0x5A);
    EXPECT_EQ(Ring(kInputs)[P - 1], 0x5A);
}

// One reason for which an instance takes no part in a period. Each case sets just one of them, so
// each has to be enough on its own.
struct SkipCase {
    const char* name;
    const char* field;  // set to 1 through the component, or null
    bool notStreaming;
    bool closed;
};

std::ostream& operator<<(std::ostream& out, const SkipCase& c) {
    return out << c.name;
}

class SkippedInstance : public PeriodCopy, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkippedInstance, NeitherCopiesNorMovesItsPositions) {
    const SkipCase& c = GetParam();
    FillRings();
    FillHalves(0xEE);
    // Different non-zero positions make a reset to 0, a step of one period or a mix-up of the two
    // directions visible.
    SetHeader("inputReadPos", 3 * P);
    SetHeader("outputWritePos", 5 * P);
    if (c.field != nullptr)
        SetHeader(c.field, 1);
    if (c.notStreaming)
        EngineTestAccess::Streaming(Slot()).store(0);
    // Closing comes after the header writes. The checks below still read the rings, the halves and
    // the position words, so those must remain reachable after the close.
    if (c.closed)
        Slot().DetachAndClose();

    devices->ReadInputs(0);
    devices->WriteOutputs(0);

    EXPECT_EQ(RingsChanged(), 0u);
    for (int ch = 0; ch < kChannels; ++ch)
        EXPECT_EQ(Differing(Half(ch, 0), P, 0xEE), 0u) << "channel " << ch;
    EXPECT_EQ(Word(0, blockheader::kInputReadPos), 3 * P);
    EXPECT_EQ(Word(0, blockheader::kOutputWritePos), 5 * P);
    EXPECT_EQ(Word(0, blockheader::kInputReadWraps), 0u);
}

INSTANTIATE_TEST_SUITE_P(PeriodCopy, SkippedInstance,
                         ::testing::Values(SkipCase{"Stopped", "stopped", false, false},
                                           SkipCase{"StopSeen", "stopSeen", false, false},
                                           SkipCase{"NotStreaming", nullptr, true, false},
                                           SkipCase{"Closed", nullptr, false, true}),
                         [](const ::testing::TestParamInfo<SkipCase>& info) {
                             return info.param.name;
                         });

// Callers out of step with the blocks: channel counts beyond those the blocks were made for
// reach only those channels, and another period length or half moves nothing.
TEST_F(PeriodCopy, ChannelsBeyondTheBlocksAreNotReached) {
    FillRings();
    FillHalves(0xEE);
    Slot().ReadInput(0, 100, P, InputRead::CopyData);
    for (int ch = 0; ch < kChannels; ++ch)
        EXPECT_EQ(Half(ch, 0)[0], PatternByte(ch, 0)) << "channel " << ch;
    EXPECT_EQ(Word(0, blockheader::kInputReadPos), P);

    FillHalves(0x33);
    Slot().WriteOutput(1, 3, 100, P);
    Slot().WriteOutput(1, 1000, 5, P);
    Slot().WriteOutput(1, INT32_MAX, INT32_MAX, P);
    EXPECT_EQ(Ring(3)[0], 0x33);
    EXPECT_EQ(Ring(2)[0], PatternByte(2, 0)) << "channels before `first` stay";
    EXPECT_EQ(Word(0, blockheader::kOutputWritePos), 3 * P);
}

TEST_F(PeriodCopy, CallsOutOfStepWithTheBlocksMoveNothing) {
    FillRings();
    FillHalves(0xEE);
    const int periods[] = {int(P) / 2, int(P) * 2, -1, 0, INT32_MAX};
    for (int period : periods) {
        Slot().ReadInput(0, kInputs, period, InputRead::CopyData);
        Slot().WriteOutput(0, kInputs, 2, period);
    }
    for (int half : {2, -1, INT32_MIN}) {
        Slot().ReadInput(half, kInputs, P, InputRead::CopyData);
        Slot().WriteOutput(half, kInputs, 2, P);
    }
    EXPECT_EQ(RingsChanged(), 0u);
    for (int ch = 0; ch < kChannels; ++ch)
        for (int h = 0; h < 2; ++h)
            EXPECT_EQ(Differing(Half(ch, h), P, 0xEE), 0u) << "channel " << ch << " half " << h;
    EXPECT_EQ(Word(0, blockheader::kInputReadPos), 0u);
    EXPECT_EQ(Word(0, blockheader::kOutputWritePos), 0u);
}

TEST_F(PeriodCopy, PositionMovesAlsoWithoutChannels) {
    Slot().ReadInput(0, 0, P, InputRead::CopyData);
    Slot().WriteOutput(0, kInputs, 0, P);
    EXPECT_EQ(Word(0, blockheader::kInputReadPos), P);
    EXPECT_EQ(Word(0, blockheader::kOutputWritePos), P);
}

// The component plays the outputs back into the inputs of the same number. Over more than one
// ring's worth of periods, what the host wrote comes back in its own period: the driver's
// positions and the component's agree, through the wrap.
TEST_F(PeriodCopy, LoopbackThroughTheComponentAcrossTheWrap) {
    ASSERT_EQ(devices->StartDevs(), 1);
    // One ring holds 64 periods, so 70 periods wrap once and end at period 6, which gives the 6 *
    // P and the wrap counts of 1 checked at the end.
    const int periods = 64 + 6;
    for (int k = 0; k < periods; ++k) {
        const int half = k % 2;
        // Adding k to the channel shifts every byte by 61 from one period to the next, so data
        // that arrives a period early or late does not match.
        for (int o = 0; o < 2; ++o)
            for (uint32_t i = 0; i < P; ++i)
                Half(kInputs + o, half)[i] = PatternByte(o + k, i);
        // The order matters: the component can only play back what has been written, and the
        // inputs hold this period's data only after its tick.
        devices->WriteOutputs(half);
        ASSERT_TRUE(sim->component.Tick(1));
        devices->ReadInputs(half);
        for (int in = 0; in < kInputs; ++in) {
            size_t wrong = 0;
            for (uint32_t i = 0; i < P; ++i)
                wrong += Half(in, half)[i] != PatternByte(in + k, i);
            // Stops at the first wrong period, since a position that is off would make the
            // following periods fail as well.
            ASSERT_EQ(wrong, 0u) << "period " << k << " input " << in;
        }
    }
    sim::Component::Stats stats;
    ASSERT_TRUE(sim->component.GetStats(1, &stats));
    EXPECT_EQ(stats.periods, uint64_t(periods));
    EXPECT_EQ(stats.latePeriods, 0u);
    EXPECT_EQ(Word(0, blockheader::kInputReadWraps), 1u);
    EXPECT_EQ(Word(0, blockheader::kOutputWriteWraps), 1u);
    EXPECT_EQ(Word(0, blockheader::kInputReadPos), 6 * P);
}

}  // namespace
