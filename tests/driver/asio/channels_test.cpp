// What the driver object tells a host about its channels and its clock.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "driver/asio/asio_ours.h"
#include "tests/driver/asio/driver_object_fixture.h"
#include "tests/driver/asio/test_host.h"
#include "tests/support/driver_test_access.h"

namespace {

using testsupport::DriverObjectTest;
using testsupport::Instances;
using testsupport::ObjectOf;
using testsupport::ReadFlag;
using testsupport::WriteFlag;

// Not zero, so that a written zero or terminator shows up against it; four of them read as
// 0x55555555 in a 32-bit field.
constexpr char kHostByte = 0x55;

// One instance with the given number and counts; everything else as built in.
sim::Config OneInstance(int number, int inputs, int outputs, uint32_t sampleWidth = 4) {
    // Starts from a configuration with no instances, so the one added below is the only one.
    sim::Config config = Instances({});
    sim::InstanceConfig instance = sim::DefaultInstance(number);
    instance.inputs = inputs;
    instance.outputs = outputs;
    instance.sampleWidth = sampleWidth;
    config.instances.push_back(instance);
    return config;
}

// A channel info as a host leaves it before asking: the question, and filler everywhere else.
ASIOChannelInfo Question(ASIOLong channel, bool input) {
    ASIOChannelInfo info;
    // Fills the whole record, padding included, so that tests can compare complete records byte by
    // byte.
    std::memset(&info, kHostByte, sizeof info);
    info.channel = channel;
    info.isInput = input ? ASIOTrue : ASIOFalse;
    return info;
}

// Looks at the whole name array, not just up to a terminator, so a single written byte is noticed.
bool NameUntouched(const ASIOChannelInfo& info) {
    for (char c : info.name) {
        if (c != kHostByte)
            return false;
    }
    return true;
}

// Adds nothing to its base; it gives these tests their own suite name and ChannelNames a base to
// build on.
class ChannelTest : public DriverObjectTest {};

// ---- getChannels --------------------------------------------------------------------------

struct CountCase {
    int inputs;
    int outputs;
};

// Runs through equal counts, unequal counts and a device with no inputs at all, each with a new
// driver object.
TEST_F(ChannelTest, GetChannelsReportsTheInstancesCountsAndRemembersThem) {
    for (const CountCase& c : {CountCase{2, 2}, CountCase{4, 3}, CountCase{0, 6}}) {
        SCOPED_TRACE(testing::Message() << c.inputs << " in, " << c.outputs << " out");
        Create(OneInstance(1, c.inputs, c.outputs));
        AsioOurs* object = ObjectOf(asio);
        // Raised beforehand so that the check below proves that getChannels itself lowers it.
        WriteFlag(object, &ResetState::channelsChanged, 1);

        // No count can be -1, so an output that was not written fails the comparison, even where
        // the right answer is 0.
        ASIOLong in = -1, out = -1;
        EXPECT_EQ(asio->getChannels(&in, &out), ASE_OK);
        EXPECT_EQ(in, c.inputs);
        EXPECT_EQ(out, c.outputs);
        EXPECT_EQ(DriverTestAccess::LastError(*object).load(), ASE_OK);
        EXPECT_EQ(ReadFlag(object, &ResetState::reportedInputs), c.inputs);
        EXPECT_EQ(ReadFlag(object, &ResetState::reportedOutputs), c.outputs);
        EXPECT_EQ(ReadFlag(object, &ResetState::channelsChanged), 0)
            << "what the host was just told cannot have changed";

        // The driver object has to be gone before the simulated device is taken away and the next
        // round creates both again. The pointer is cleared so that it does not refer to a released
        // object.
        EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
        asio = nullptr;
        sim.reset();
    }
}

// ---- getChannelInfo: names ----------------------------------------------------------------

struct NameCase {
    const char* name;
    int instance;  // the main instance, in slot instance - 1
    const char* in0;
    const char* in1;
    const char* out0;
    const char* out1;
};

// Lets the test framework print the case by its name; without it the parameter would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const NameCase& c) {
    return out << c.name;
}

class ChannelNames : public ChannelTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ChannelNames, FirstTwoChannelsOfEachDirectionAreNamedAfterTheSlot) {
    const NameCase& c = GetParam();
    Create(OneInstance(c.instance, 2, 2));
    // The expected names depend on the slot, so the test stops here if the instance did not end up
    // in slot instance - 1.
    ASSERT_EQ(EngineTestAccess::Present(DriverTestAccess::Devices(*ObjectOf(asio)), c.instance - 1),
              1);

    // Channels 0 and 1 are asked for in both directions, so a mix-up of inputs and outputs shows
    // in the name.
    const struct {
        ASIOLong channel;
        bool input;
        const char* name;
    } expected[] = {{0, true, c.in0}, {1, true, c.in1}, {0, false, c.out0}, {1, false, c.out1}};
    for (const auto& e : expected) {
        SCOPED_TRACE(testing::Message() << (e.input ? "input " : "output ") << e.channel);
        ASIOChannelInfo info = Question(e.channel, e.input);
        ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
        // Compares up to the terminator only; the loop below covers the bytes after it.
        EXPECT_STREQ(info.name, e.name);
        // Only the name and its NUL are written.
        for (size_t i = std::strlen(e.name) + 1; i < sizeof info.name; ++i)
            EXPECT_EQ(info.name[i], kHostByte) << "name byte " << i;
        EXPECT_EQ(info.channel, e.channel);
        EXPECT_EQ(info.isInput, e.input ? ASIOTrue : ASIOFalse);
        EXPECT_EQ(info.channelGroup, 0);
        EXPECT_EQ(info.isActive, ASIOFalse) << "no buffers yet";
    }
}

// Slot 0 has plain names and the others add their slot number plus one, so slot 3 gives "IN(R)
// (4)". The case name becomes part of the test name, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Slots, ChannelNames,
    ::testing::Values(NameCase{"Slot0", 1, "IN", "IN(R)", "OUT", "OUT(R)"},
                      NameCase{"Slot1", 2, "IN (2)", "IN(R) (2)", "OUT (2)", "OUT(R) (2)"},
                      NameCase{"Slot3", 4, "IN (4)", "IN(R) (4)", "OUT (4)", "OUT(R) (4)"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// Channels from the third on are named by their number within the instance.
TEST_F(ChannelTest, ChannelsFromTheThirdOnAreNamedByTheirNumber) {
    // The uneven counts leave two numbered inputs but only one numbered output, and all three are
    // asked for. The name holds the channel number plus one: channel 2 is "IN 3".
    Create(OneInstance(1, 4, 3));
    const struct {
        ASIOLong channel;
        bool input;
        const char* name;
    } numbered[] = {{2, true, "IN 3"}, {3, true, "IN 4"}, {2, false, "OUT 3"}};
    for (const auto& u : numbered) {
        SCOPED_TRACE(testing::Message() << (u.input ? "input " : "output ") << u.channel);
        ASIOChannelInfo info = Question(u.channel, u.input);
        ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
        EXPECT_STREQ(info.name, u.name);
        // The rest of the answer is still given.
        EXPECT_EQ(info.isActive, ASIOFalse);
        EXPECT_EQ(info.channelGroup, 0);
        // Follows from the default sample width of 4 in OneInstance.
        EXPECT_EQ(info.type, ASIOSTInt32LSB);
    }
}

// Numbers past every instance, even inside the flag arrays, are no channel of the device: they
// are refused and the host's record is left as it was.
TEST_F(ChannelTest, ChannelsPastEveryInstanceAreRefusedAndLeaveTheInfoAlone) {
    sim::Config config = OneInstance(1, 2, 3);
    // A second instance is present so that the refusals hold for a configuration with more than
    // one device.
    config.instances.push_back(sim::DefaultInstance(2));
    Create(config);
    ASIOLong inputs = 0;
    ASIOLong outputs = 0;
    // The limits are taken from the driver instead of being written out, so the cases do not
    // depend on the second instance's default counts.
    ASSERT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
    const struct {
        // Channels count from 0, so the reported count is itself the first number past the end.
        // CHANNEL_FLAGS - 1 still fits the flag arrays, which means a check against the array size
        // alone would let it through.
        ASIOLong channel;
        bool input;
    } cases[] = {{inputs, true}, {outputs, false},          {inputs + 1, true},
                 {100, false},   {CHANNEL_FLAGS - 1, true}, {CHANNEL_FLAGS - 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.input ? "input " : "output ") << c.channel);
        ASIOChannelInfo info = Question(c.channel, c.input);
        // The copy is compared as a whole, so even a change to the question fields would fail the
        // test.
        const ASIOChannelInfo before = info;
        EXPECT_EQ(asio->getChannelInfo(&info), ASE_InvalidParameter);
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
        EXPECT_TRUE(NameUntouched(info));
    }
}

// ---- getChannelInfo: types, activity, refusals --------------------------------------------

TEST_F(ChannelTest, SampleTypeFollowsTheSampleWidth) {
    // Widths are in bytes per sample, and each needs its own device because the width is part of
    // the instance's configuration.
    const struct {
        uint32_t width;
        ASIOSampleType type;
    } cases[] = {{2, ASIOSTInt16LSB}, {3, ASIOSTInt24LSB}, {4, ASIOSTInt32LSB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width);
        Create(OneInstance(1, 2, 2, c.width));
        for (bool input : {true, false}) {
            // Both directions are asked, since the type has to follow the width for inputs and
            // outputs alike.
            ASIOChannelInfo info = Question(1, input);
            ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
            EXPECT_EQ(info.type, c.type);
        }
        EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
        asio = nullptr;
        sim.reset();
    }
}

TEST_F(ChannelTest, ActivityComesFromTheFlagsOfTheAskedDirection) {
    Create(OneInstance(1, 4, 4));
    CDevAll& devices = DriverTestAccess::Devices(*ObjectOf(asio));
    // The flags are set directly, without creating buffers, so the answer can only come from them.
    // Input 1 and output 3 differ so that each direction has a number that is inactive in the
    // other.
    EngineTestAccess::InputActive(devices, 1) = 1;
    EngineTestAccess::OutputActive(devices, 3) = 1;

    const struct {
        ASIOLong channel;
        bool input;
        ASIOBool active;
    } cases[] = {{1, true, ASIOTrue},
                 {1, false, ASIOFalse},
                 {0, true, ASIOFalse},
                 {3, false, ASIOTrue},
                 {3, true, ASIOFalse}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.input ? "input " : "output ") << c.channel);
        ASIOChannelInfo info = Question(c.channel, c.input);
        ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(info.isActive, c.active);
    }
    // Put back so that the object does not go into teardown with active channels that have no
    // buffers.
    EngineTestAccess::InputActive(devices, 1) = 0;
    EngineTestAccess::OutputActive(devices, 3) = 0;
}

// Numbers outside the flag arrays are refused before anything is read or written.
TEST_F(ChannelTest, ChannelNumbersOutsideTheFlagArraysAreRefusedAndLeaveTheInfoAlone) {
    Create(OneInstance(1, 2, 2));
    // -1 and CHANNEL_FLAGS are the nearest numbers on either side of the arrays; the extremes
    // would expose a check that overflows or loses the sign.
    for (ASIOLong channel : {-1, INT_MIN, CHANNEL_FLAGS, CHANNEL_FLAGS + 1, INT_MAX}) {
        for (bool input : {true, false}) {
            SCOPED_TRACE(testing::Message() << (input ? "input " : "output ") << channel);
            ASIOChannelInfo info = Question(channel, input);
            const ASIOChannelInfo before = info;
            // Set to success before each call, so the error read afterwards must have been
            // recorded by that call.
            DriverTestAccess::LastError(*ObjectOf(asio)) = ASE_OK;
            EXPECT_EQ(asio->getChannelInfo(&info), ASE_InvalidParameter);
            EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
            EXPECT_EQ(DriverTestAccess::LastError(*ObjectOf(asio)).load(), ASE_InvalidParameter);
        }
    }
}

TEST_F(ChannelTest, NullOutputsAreRefusedWithADevice) {
    Create(OneInstance(1, 2, 2));
    EXPECT_EQ(asio->getChannelInfo(nullptr), ASE_InvalidParameter);
    // An arbitrary count that must survive: a refused call may not write to the argument that was
    // valid.
    ASIOLong count = 7;
    EXPECT_EQ(asio->getClockSources(nullptr, &count), ASE_InvalidParameter);
    EXPECT_EQ(count, 7);
    ASIOClockSource clock;
    std::memset(&clock, kHostByte, sizeof clock);
    EXPECT_EQ(asio->getClockSources(&clock, nullptr), ASE_InvalidParameter);
    // The filler seen as one 32-bit number, which shows that the entry was not started before the
    // missing count was noticed.
    EXPECT_EQ(clock.index, 0x55555555);
    EXPECT_EQ(asio->getSampleRate(nullptr), ASE_InvalidParameter);
}

// ---- Clock sources ------------------------------------------------------------------------

TEST_F(ChannelTest, OneClockSourceIsWrittenWhateverCountTheHostPassed) {
    Create(Instances({1}));
    // The incoming count is neither a limit nor a request: even 0 gets one entry, and 5 does not
    // produce more.
    for (ASIOLong incoming : {0, 1, 5}) {
        SCOPED_TRACE(testing::Message() << "numSources " << incoming);
        // Two entries, so that a write past the first lands in the filler of the second and is
        // seen.
        ASIOClockSource clocks[2];
        std::memset(clocks, kHostByte, sizeof clocks);
        ASIOLong count = incoming;
        // Starts from an error so that the final check proves success was recorded, not merely
        // left standing.
        DriverTestAccess::LastError(*ObjectOf(asio)) = ASE_InvalidMode;
        ASSERT_EQ(asio->getClockSources(clocks, &count), ASE_OK);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(clocks[0].index, 0);
        EXPECT_EQ(clocks[0].associatedChannel, 0);
        EXPECT_EQ(clocks[0].associatedGroup, 0);
        EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
        // Seven bytes are the six letters and the terminator; from index 7 on the filler must
        // remain.
        EXPECT_EQ(std::memcmp(clocks[0].name, "Device", 7), 0);
        for (size_t i = 7; i < sizeof clocks[0].name; ++i)
            EXPECT_EQ(clocks[0].name[i], kHostByte) << "name byte " << i;
        EXPECT_EQ(clocks[1].index, 0x55555555) << "only one entry is written";
        EXPECT_EQ(DriverTestAccess::LastError(*ObjectOf(asio)).load(), ASE_OK);
    }
}

TEST_F(ChannelTest, OnlyClockSourceZeroCanBeSet) {
    Create(Instances({1}));
    const struct {
        ASIOLong reference;
        ASIOError result;
    } cases[] = {{0, ASE_OK},
                 {1, ASE_InvalidParameter},
                 {-1, ASE_InvalidParameter},
                 {2, ASE_InvalidParameter}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "reference " << c.reference);
        // ASE_NoMemory is the result of none of these cases, so both success and refusal have to
        // overwrite it.
        DriverTestAccess::LastError(*ObjectOf(asio)) = ASE_NoMemory;
        EXPECT_EQ(asio->setClockSource(c.reference), c.result);
        EXPECT_EQ(DriverTestAccess::LastError(*ObjectOf(asio)).load(), c.result);
    }
    // Nothing about the source changed.
    ASIOClockSource clock;
    // Asking with a count of 0 still fills the entry, as the test above establishes.
    ASIOLong count = 0;
    ASSERT_EQ(asio->getClockSources(&clock, &count), ASE_OK);
    EXPECT_EQ(clock.isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clock.name, "Device");
}

}  // namespace
