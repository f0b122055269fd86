// Rates, start and stop of the device set against the simulated component: which requests go
// out, in which order and with which records, and what a refusal leaves behind.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/driver/engine/engine_fixture.h"
#include "tests/support/engine_test_access.h"

namespace {

using enginetest::EngineTest;
using enginetest::RecordingPort;
using enginetest::TwoByTwo;

// Widens through uintptr_t, which is unsigned, so a handle from a 32-bit build gains zero upper
// bits and compares equal to the 64-bit field of a record.
uint64_t HandleValue(HANDLE handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

class DeviceRates : public EngineTest {};

struct RateUsableCase {
    const char* name;
    bool secondInstance;
    int rate;
    const char* refused;  // request instance 1 refuses, or null
    int expected;
    bool asked;  // whether the component was asked at all
};

std::ostream& operator<<(std::ostream& out, const RateUsableCase& c) {
    return out << c.name;
}

class RateUsable : public DeviceRates, public ::testing::WithParamInterface<RateUsableCase> {};

TEST_P(RateUsable, AsksTheOpenInstances) {
    const RateUsableCase& c = GetParam();
    ASSERT_TRUE(Open(TwoByTwo({1, 2})));
    if (c.secondInstance) {
        ASSERT_TRUE(AddPresentSlot(1));
    }
    if (c.refused != nullptr) {
        ASSERT_TRUE(sim->component.Fail(1, c.refused));
    }

    EXPECT_EQ(devices->RateUsable(c.rate), c.expected);

    const uint64_t asked = c.asked ? 1 : 0;
    EXPECT_EQ(Requests(1, "IOCTL_CHECK_STREAM_RATE"), asked);
    EXPECT_EQ(Requests(2, "IOCTL_CHECK_STREAM_RATE"), c.secondInstance ? asked : 0u);
    for (const auto& sent : recorder->SentWith(protocol::IOCTL_CHECK_STREAM_RATE))
        EXPECT_EQ(sent.As<protocol::StreamRateRecord>().sampleRate, uint32_t(c.rate));
}

INSTANTIATE_TEST_SUITE_P(
    DeviceRates, RateUsable,
    ::testing::Values(
        RateUsableCase{"OneInstanceAsksFor192000", false, 192000, nullptr, 1, true},
        RateUsableCase{"TwoInstancesRefuse192000AtOnce", true, 192000, nullptr, 0, false},
        RateUsableCase{"TwoInstancesAskFor48000", true, 48000, nullptr, 1, true},
        RateUsableCase{"NotOffered", false, 12345, nullptr, 0, true},
        RateUsableCase{"RefusedCheck", false, 48000, "IOCTL_CHECK_STREAM_RATE", 0, true},
        RateUsableCase{"OneOfTwoSuffices", true, 44100, "IOCTL_CHECK_STREAM_RATE", 1, true}),
    [](const ::testing::TestParamInfo<RateUsableCase>& info) { return info.param.name; });

TEST_F(DeviceRates, RateUsableWithoutAnOpenSlotIsNo) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    EngineTestAccess::Slot(*devices, 0).DetachAndClose();
    EXPECT_EQ(devices->RateUsable(48000), 0);
    EXPECT_TRUE(recorder->SentWith(protocol::IOCTL_CHECK_STREAM_RATE).empty());
}

TEST_F(DeviceRates, SetRateAndSettleChangesTheRateAndPublishesIt) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    recorder->Forget();
    ASSERT_EQ(devices->SetRateAndSettle(96000), RateChange::Changed);

    EXPECT_EQ(EngineTestAccess::CurrentRate(*devices).load(), 96000);
    EXPECT_EQ(sim->State(1).streamRate, 96000u);
    EXPECT_EQ(sim->State(1).asioState.sampleRate, 96000u);
    EXPECT_EQ(sim->State(1).asioState.deviceCount, 1u);
    // Once as an open slot, then once more as the main one.
    const auto sets = recorder->SentWith(protocol::IOCTL_SET_STREAM_RATE);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].As<protocol::StreamRateRecord>().mainCall, 0u);
    EXPECT_EQ(sets[1].As<protocol::StreamRateRecord>().mainCall, 1u);
    EXPECT_EQ(sets[1].As<protocol::StreamRateRecord>().sampleRate, 96000u);
    EXPECT_EQ(Requests(1, "IOCTL_GET_SYSTEM_STREAM_FLAG"), 1u);
    EXPECT_EQ(sim->State(1).openHandles, 1) << "the probe was closed";
}

// flaggedInstance is the one instance that reports a running system stream; the other reports
// none.
struct SystemStreamCase {
    const char* name;
    int flaggedInstance;
};

std::ostream& operator<<(std::ostream& out, const SystemStreamCase& c) {
    return out << c.name;
}

class SystemStream : public DeviceRates, public ::testing::WithParamInterface<SystemStreamCase> {};

TEST_P(SystemStream, RefusesBeforeAnyRateRequest) {
    sim::Config config = TwoByTwo({1, 2});
    for (sim::InstanceConfig& instance : config.instances)
        instance.systemStreaming = instance.number == GetParam().flaggedInstance ? 1 : 0;
    ASSERT_TRUE(Open(config));
    ASSERT_TRUE(AddPresentSlot(1));
    const int32_t before = EngineTestAccess::CurrentRate(*devices).load();
    recorder->Forget();

    EXPECT_EQ(devices->SetRateAndSettle(96000), RateChange::Refused);

    EXPECT_EQ(EngineTestAccess::CurrentRate(*devices).load(), before);
    EXPECT_TRUE(recorder->SentWith(protocol::IOCTL_SET_STREAM_RATE).empty());
    EXPECT_TRUE(recorder->SentWith(protocol::IOCTL_GET_DEVICE_RATE).empty());
    EXPECT_TRUE(recorder->SentWith(protocol::IOCTL_SET_ASIO_STATE).empty());
    EXPECT_EQ(sim->State(1).streamRate, uint32_t(before));
    EXPECT_EQ(sim->State(2).streamRate, 48000u);
    EXPECT_EQ(sim->State(1).openHandles, 1) << "the probe was closed";
    EXPECT_EQ(sim->State(2).openHandles, 1);
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, SystemStream,
                         ::testing::Values(SystemStreamCase{"OnTheMainInstance", 1},
                                           SystemStreamCase{"OnTheSecondInstance", 2}),
                         [](const ::testing::TestParamInfo<SystemStreamCase>& info) {
                             return info.param.name;
                         });

TEST_F(DeviceRates, SetRateAndSettleOfAnUnsupportedRateSendsNothingFurther) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    recorder->Forget();
    EXPECT_EQ(devices->SetRateAndSettle(12345), RateChange::Refused);
    EXPECT_EQ(EngineTestAccess::CurrentRate(*devices).load(), 48000);
    EXPECT_TRUE(recorder->SentWith(protocol::IOCTL_GET_SYSTEM_STREAM_FLAG).empty());
    EXPECT_TRUE(recorder->SentWith(protocol::IOCTL_SET_STREAM_RATE).empty());
}

TEST_F(DeviceRates, SetRateAndSettleRefusedByEverySlotLeavesTheRate) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    ASSERT_TRUE(sim->component.Fail(1, "IOCTL_SET_STREAM_RATE"));
    recorder->Forget();
    EXPECT_EQ(devices->SetRateAndSettle(96000), RateChange::Refused);
    EXPECT_EQ(EngineTestAccess::CurrentRate(*devices).load(), 48000);
    // The refused request, then the device asked back to the rate it had (a failed request
    // may have been carried out); no main-instance call.
    const auto sets = recorder->SentWith(protocol::IOCTL_SET_STREAM_RATE);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].As<protocol::StreamRateRecord>().sampleRate, 96000u);
    EXPECT_EQ(sets[1].As<protocol::StreamRateRecord>().sampleRate, 48000u);
    for (const auto& set : sets)
        EXPECT_EQ(set.As<protocol::StreamRateRecord>().mainCall, 0u);
    EXPECT_TRUE(recorder->SentWith(protocol::IOCTL_GET_DEVICE_RATE).empty());
}

// The rate the set reports is one the device confirmed. Without that, the device is asked back
// to the rate it had, and the set keeps it: both sides stay at the old rate, and the caller
// hears that the change failed.
TEST_F(DeviceRates, SetRateAndSettleWithoutAConfirmedRateGoesBackToThePreviousOne) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    const int32_t before = EngineTestAccess::CurrentRate(*devices).load();
    ASSERT_NE(before, 96000);
    ASSERT_TRUE(sim->component.Fail(1, "IOCTL_GET_STREAM_RATE"));
    recorder->Forget();
    EXPECT_EQ(devices->SetRateAndSettle(96000), RateChange::Unconfirmed);
    EXPECT_EQ(EngineTestAccess::CurrentRate(*devices).load(), before);
    EXPECT_EQ(sim->State(1).streamRate, static_cast<uint32_t>(before));
    EXPECT_NE(sim->State(1).asioState.sampleRate, 96000u) << "the device is not told a rate "
                                                             "nobody confirmed";
    const auto sets = recorder->SentWith(protocol::IOCTL_SET_STREAM_RATE);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back().As<protocol::StreamRateRecord>().sampleRate,
              static_cast<uint32_t>(before));
}

// The poll that finds the new rate counts as well, so a delay of n costs n + 1 polls up to the
// limit of RATE_SETTLE_POLLS: a delay of 0 takes 1 poll, and 3 takes 4.
struct SettleCase {
    uint32_t pollsBeforeSettling;  // the component's settle delay
    uint64_t polls;                // what the set spends
};

class RateSettling : public DeviceRates, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(RateSettling, PollsUntilTheDeviceReportsTheRateOrThePollsRunOut) {
    sim::Config config = TwoByTwo({1});
    config.instances[0].rateSettlePolls = GetParam().pollsBeforeSettling;
    ASSERT_TRUE(Open(config));
    recorder->Forget();

    // Never settling is no error: the result and the new rate stand.
    EXPECT_EQ(devices->SetRateAndSettle(96000), RateChange::Changed);

    EXPECT_EQ(recorder->SentWith(protocol::IOCTL_GET_DEVICE_RATE).size(), GetParam().polls);
    EXPECT_EQ(EngineTestAccess::CurrentRate(*devices).load(), 96000);
    EXPECT_EQ(sim->State(1).asioState.sampleRate, 96000u);
}

// 29 and 30 sit on either side of the limit. With 29 the thirtieth and last poll sees the rate;
// with 30 the polls run out first. Both spend 30, as does 1000.
INSTANTIATE_TEST_SUITE_P(DeviceRates, RateSettling,
                         ::testing::Values(SettleCase{0, 1}, SettleCase{3, 4},
                                           SettleCase{29, RATE_SETTLE_POLLS},
                                           SettleCase{30, RATE_SETTLE_POLLS},
                                           SettleCase{1000, RATE_SETTLE_POLLS}));

// Together the two constants bound the wait of one rate change to about three seconds, 30 polls of
// 100 ms.
TEST_F(DeviceRates, SettleConstants) {
    EXPECT_EQ(RATE_SETTLE_POLLS, 30);
    EXPECT_EQ(RATE_SETTLE_INTERVAL_MS, 100u);
    // A set built here and not touched by the fixture shows the interval that construction leaves
    // in place.
    CDevAll fresh;
    EXPECT_EQ(EngineTestAccess::RateSettleIntervalMs(fresh), RATE_SETTLE_INTERVAL_MS);
}

class DeviceRunning : public EngineTest {
  protected:
    // The second slot has to join before CreateBuf, so that the one call gives both slots their
    // blocks. A false return means that some step of the setup failed, and callers must stop
    // there.
    bool OpenWithBuffers(bool second) {
        if (!Open(TwoByTwo({1, 2})))
            return false;
        if (second && !AddPresentSlot(1))
            return false;
        return devices->CreateBuf(256) == 1;
    }
};

TEST_F(DeviceRunning, PreStartClearsTheBlocksButNotTheHeader) {
    ASSERT_TRUE(OpenWithBuffers(false));
    CDevOne& slot = EngineTestAccess::Slot(*devices, 0);
    // The host base can lie some way into its allocation, so the usable length is the allocated
    // size less that offset. GlobalSize may report more than was requested, and the clearing is
    // expected to reach that far.
    const SIZE_T hostEnd =
        GlobalSize(EngineTestAccess::HostBlock(slot).handle) -
        (EngineTestAccess::HostBase(slot) - EngineTestAccess::HostBlock(slot).address);
    const SIZE_T sharedSize = GlobalSize(EngineTestAccess::SharedBlock(slot).handle);
    std::memset(EngineTestAccess::HostBase(slot), 0xAB, hostEnd);
    // The fill starts behind the 104 bytes of header, whose words are to survive. Both patterns
    // are nonzero, so a byte that was not cleared shows up.
    std::memset(EngineTestAccess::SharedBlock(slot).address + 104, 0xCD, sharedSize - 104);

    ASSERT_EQ(devices->PreStartDevs(), 1);

    // The streaming flag goes up here already, before any start request; a failed start has to
    // take it down again.
    EXPECT_EQ(EngineTestAccess::Streaming(slot).load(), 1);
    // Counting the dirty bytes gives one number on failure where a check per byte could print
    // thousands of lines.
    size_t dirty = 0;
    for (SIZE_T i = 0; i < hostEnd; ++i)
        dirty += EngineTestAccess::HostBase(slot)[i] != 0;
    for (SIZE_T i = 104; i < sharedSize; ++i)
        dirty += EngineTestAccess::SharedBlock(slot).address[i] != 0;
    EXPECT_EQ(dirty, 0u);
    EXPECT_EQ(Word(0, blockheader::kHeaderSize), 104u);
    EXPECT_EQ(Word(0, blockheader::kInputRingBytes), 64u * 1024);
}

TEST_F(DeviceRunning, PreStartWithoutInstancesDoesNothing) {
    ASSERT_TRUE(OpenWithBuffers(false));
    // The slot stays open and keeps its buffers; the count alone is set to zero, which shows that
    // the count decides whether PreStartDevs does anything.
    EngineTestAccess::Group(*devices, 0).instances = 0;
    EXPECT_EQ(devices->PreStartDevs(), 0);
    EXPECT_EQ(EngineTestAccess::Streaming(EngineTestAccess::Slot(*devices, 0)).load(), 0);
    // Put back so that the set's count matches its open slot again when the test ends.
    EngineTestAccess::Group(*devices, 0).instances = 1;
}

TEST_F(DeviceRunning, StartSendsEveryOpenSlotThenTheMainWithThePeriodEvent) {
    ASSERT_TRUE(OpenWithBuffers(true));
    ASSERT_EQ(devices->PreStartDevs(), 1);
    recorder->Forget();

    ASSERT_EQ(devices->StartDevs(), 1);

    const auto starts = recorder->SentWith(protocol::IOCTL_START_STREAM);
    // Two open slots make three requests: one each in slot order, then a closing call on the main
    // slot, whose handle therefore appears twice.
    ASSERT_EQ(starts.size(), 3u);
    const HANDLE first = EngineTestAccess::Device(EngineTestAccess::Slot(*devices, 0)).load();
    const HANDLE second = EngineTestAccess::Device(EngineTestAccess::Slot(*devices, 1)).load();
    EXPECT_EQ(starts[0].device, first);
    EXPECT_EQ(starts[1].device, second);
    EXPECT_EQ(starts[2].device, first);
    // The calls per slot carry no event; the period event travels in the closing call alone.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(starts[i].As<protocol::StreamStartRecord>().mainCall, 0u);
        EXPECT_EQ(starts[i].As<protocol::StreamStartRecord>().periodEvent, 0u);
    }
    EXPECT_EQ(starts[2].As<protocol::StreamStartRecord>().mainCall, 1u);
    EXPECT_EQ(starts[2].As<protocol::StreamStartRecord>().periodEvent,
              HandleValue(EngineTestAccess::PeriodEvent(*devices).Get()));
    // The closing call comes last on instance 1, so its event is the one the component keeps, not
    // the zero from the call before it.
    EXPECT_EQ(sim->State(1).periodEvent,
              HandleValue(EngineTestAccess::PeriodEvent(*devices).Get()));
    EXPECT_TRUE(sim->State(1).streaming);
    EXPECT_TRUE(sim->State(2).streaming);
    EXPECT_EQ(EngineTestAccess::Streaming(EngineTestAccess::Slot(*devices, 0)).load(), 1);
    EXPECT_EQ(EngineTestAccess::Streaming(EngineTestAccess::Slot(*devices, 1)).load(), 1);
}

// The main slot gets two start requests on one handle, so a case needs mainCall as well as the
// slot to pick one. The refused request is included in starts, and none follows it: refusing the
// second slot gives 2.
struct StartFailureCase {
    const char* name;
    int refusedSlot;    // whose start is refused
    uint32_t mainCall;  // which of its start requests
    size_t starts;      // start requests sent in all
};

std::ostream& operator<<(std::ostream& out, const StartFailureCase& c) {
    return out << c.name;
}

class StartFailure : public DeviceRunning,
                     public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailure, StopsEverySlot) {
    const StartFailureCase& c = GetParam();
    ASSERT_TRUE(OpenWithBuffers(true));
    ASSERT_EQ(devices->PreStartDevs(), 1);
    const HANDLE refused =
        EngineTestAccess::Device(EngineTestAccess::Slot(*devices, c.refusedSlot)).load();
    const uint32_t mainCall = c.mainCall;
    recorder->Forget();
    // The predicate sees each request before it is let through. It checks the code first, because
    // only a start request has a StreamStartRecord behind the untyped pointer, and copies the
    // record out so that nothing depends on the pointer's alignment.
    recorder->RefuseWhen([refused, mainCall](HANDLE device, DWORD code, const void* in) {
        if (code != protocol::IOCTL_START_STREAM || device != refused)
            return false;
        protocol::StreamStartRecord start;
        std::memcpy(&start, in, sizeof start);
        return start.mainCall == mainCall;
    });

    EXPECT_EQ(devices->StartDevs(), 0);
    recorder->RefuseWhen(nullptr);

    EXPECT_EQ(recorder->SentWith(protocol::IOCTL_START_STREAM).size(), c.starts);
    // Slots that had already started must be stopped as well: when slot 1 refuses, slot 0 is
    // streaming by then. Slot n belongs to instance n + 1.
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(EngineTestAccess::Streaming(EngineTestAccess::Slot(*devices, slot)).load(), 0)
            << "slot " << slot;
        EXPECT_FALSE(sim->State(slot + 1).streaming) << "slot " << slot;
    }
    // Every open slot is stopped, and the main instance once more as the main one.
    const auto stops = recorder->SentWith(protocol::IOCTL_STOP_STREAM);
    // The number of stops does not depend on how far the start got. If the first slot refuses,
    // slot 1 gets its stop without having been sent a start.
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_EQ(stops[0].device,
              EngineTestAccess::Device(EngineTestAccess::Slot(*devices, 0)).load());
    EXPECT_EQ(stops[1].device,
              EngineTestAccess::Device(EngineTestAccess::Slot(*devices, 1)).load());
    EXPECT_EQ(stops[2].As<protocol::StreamStopRecord>().mainCall, 1u);
}

INSTANTIATE_TEST_SUITE_P(DeviceRunning, StartFailure,
                         ::testing::Values(StartFailureCase{"FirstSlot", 0, 0, 1},
                                           StartFailureCase{"SecondSlot", 1, 0, 2},
                                           StartFailureCase{"ClosingCallOnTheMain", 0, 1, 3}),
                         [](const ::testing::TestParamInfo<StartFailureCase>& info) {
                             return info.param.name;
                         });

TEST_F(DeviceRunning, StopClearsTheStreamWordsOfEveryOpenSlot) {
    ASSERT_TRUE(OpenWithBuffers(true));
    ASSERT_EQ(devices->PreStartDevs(), 1);
    ASSERT_EQ(devices->StartDevs(), 1);
    // These thirteen words are the ones a stop has to zero; they match the offsets checked below,
    // five in the first loop and eight in the second.
    const char* fields[] = {"reserved",        "stopped",       "stopSeen",        "devicePeriod",
                            "driverPeriod",    "inputReadPos",  "inputReadWraps",  "inputWritePos",
                            "inputWriteWraps", "outputReadPos", "outputReadWraps", "outputWritePos",
                            "outputWriteWraps"};
    // Written after the start, so that only the stop can have cleared them. Any nonzero value
    // would serve.
    for (int instance = 1; instance <= 2; ++instance)
        for (const char* field : fields)
            ASSERT_TRUE(sim->component.Header(instance, field, 17)) << field;
    recorder->Forget();

    devices->StopDevs();

    for (int slot = 0; slot < 2; ++slot) {
        const uint8_t* header =
            EngineTestAccess::SharedBlock(EngineTestAccess::Slot(*devices, slot)).address;
        // Covers 4, 8, 12, 16 and 20, the first five fields of the list; the loop after it covers
        // the eight ring positions and wrap counts.
        for (size_t offset = 4; offset <= 20; offset += 4)
            EXPECT_EQ(blockheader::Load(header, offset), 0u) << "slot " << slot << " @" << offset;
        for (size_t offset : {40, 44, 48, 52, 80, 84, 88, 92})
            EXPECT_EQ(blockheader::Load(header, offset), 0u) << "slot " << slot << " @" << offset;
        // The words that describe the layout stay, so the header must not be wiped as a whole.
        EXPECT_EQ(blockheader::Load(header, blockheader::kHeaderSize), 104u);
        EXPECT_EQ(blockheader::Load(header, blockheader::kOutputRingBytes), 64u * 1024);
        EXPECT_EQ(EngineTestAccess::Streaming(EngineTestAccess::Slot(*devices, slot)).load(), 0);
        EXPECT_FALSE(sim->State(slot + 1).streaming);
    }
    const auto stops = recorder->SentWith(protocol::IOCTL_STOP_STREAM);
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_EQ(stops[0].As<protocol::StreamStopRecord>().mainCall, 0u);
    EXPECT_EQ(stops[1].As<protocol::StreamStopRecord>().mainCall, 0u);
    EXPECT_EQ(stops[2].As<protocol::StreamStopRecord>().mainCall, 1u);
    EXPECT_EQ(stops[2].device,
              EngineTestAccess::Device(EngineTestAccess::Slot(*devices, 0)).load());
}

TEST_F(DeviceRunning, StopAndStartWithoutInstancesSendNothing) {
    ASSERT_TRUE(OpenWithBuffers(false));
    // Both slots of requests, per slot and closing, hang on this count: slot 0 is still open, yet
    // neither call sends anything.
    EngineTestAccess::Group(*devices, 0).instances = 0;
    recorder->Forget();
    EXPECT_EQ(devices->StartDevs(), 0);
    devices->StopDevs();
    EXPECT_TRUE(recorder->SentWith(protocol::IOCTL_START_STREAM).empty());
    EXPECT_TRUE(recorder->SentWith(protocol::IOCTL_STOP_STREAM).empty());
    EngineTestAccess::Group(*devices, 0).instances = 1;
}

}  // namespace
