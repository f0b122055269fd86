// Sample rates as a host negotiates them: which rates the object accepts, what it reports, and
// what a change does to the device and to the host's reset state.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "driver/asio/asio_ours.h"
#include "protocol/naming.h"
#include "protocol/requests.h"
#include "tests/driver/asio/driver_object_fixture.h"
#include "tests/driver/asio/test_host.h"
#include "tests/support/driver_test_access.h"

namespace {

using testsupport::DriverObjectTest;
using testsupport::HostBuffers;
using testsupport::Instances;
using testsupport::ObjectOf;
using testsupport::ReadFlag;
using testsupport::ReadSessionFlag;
using testsupport::Session;
using testsupport::TestHost;
using testsupport::WriteFlag;
using testsupport::WriteSessionFlag;

// Builds a configuration whose single instance is number 1. `change` runs before the push_back
// because the vector stores a copy, so edits made to `instance` afterwards would not reach the
// configuration.
sim::Config WithInstance(const std::function<void(sim::InstanceConfig&)>& change) {
    sim::Config config = Instances({});
    sim::InstanceConfig instance = sim::DefaultInstance(1);
    change(instance);
    config.instances.push_back(instance);
    return config;
}

// Tests here compare request counters before and after a call, because opening the device may
// already have sent requests of the same name. That shows whether the driver really went to the
// device, which a return value alone cannot.
class SampleRateTest : public DriverObjectTest {
  protected:
    AsioOurs* Object() { return ObjectOf(asio); }

    // Starts from -1 so that a failed call which writes nothing cannot pass for a real rate. A
    // successful getSampleRate also sets the object's last error to ASE_OK, so a test interested
    // in an earlier call's error must read it before calling this.
    double Rate() {
        ASIOSampleRate rate = -1;
        EXPECT_EQ(asio->getSampleRate(&rate), ASE_OK);
        return rate;
    }

    uint64_t Requests(const char* name) { return sim->Requests(1, name); }

    // Changes the device's own rate behind the driver's back, as the settings panel does.
    void SetDeviceRate(uint32_t rate) {
        char name[protocol::kInstanceNameChars];
        protocol::FormatInstanceName(name, 1);
        const HANDLE handle = sim->component.OpenA(name);
        // ASSERT_NE leaves only this helper, not the test that called it. A caller that depends on
        // the new rate has to check the device state itself.
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        protocol::RateRecord record{0, rate};
        DWORD returned = 0;
        // The same record serves as input and output buffer. The check is an EXPECT, so a failed
        // request still reaches the Close below and the handle is not leaked.
        EXPECT_TRUE(sim->component.Control(handle, protocol::IOCTL_SET_DEVICE_RATE, &record,
                                           sizeof record, &record, sizeof record, &returned,
                                           nullptr));
        sim->component.Close(handle);
    }
};

// ---- canSampleRate ------------------------------------------------------------------------

struct RateCase {
    double rate;
    // Expected twice: as the return value and as the object's last error.
    ASIOError result;
};

TEST_F(SampleRateTest, CanSampleRateRoundsAndAcceptsOnlyRatesCloseToAWholeOfferedRate) {
    Create(Instances({1}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The cases close in on the tolerance: 44100.09 is 0.09 from a whole offered rate and passes,
    // 44100.2 is 0.2 away and fails. 12345.0 is whole but not offered. 4294967296 + 44100 would
    // turn into 44100 if it were cut to 32 bits, so the range has to be checked before narrowing.
    // NaN makes ordered comparisons false, so a test of the form "too far away" would not catch
    // it.
    const RateCase cases[] = {
        {44100.0, ASE_OK},
        {44100.05, ASE_OK},
        {44099.95, ASE_OK},
        {44100.09, ASE_OK},
        {44099.91, ASE_OK},
        {44100.2, ASE_NoClock},
        {44099.8, ASE_NoClock},
        {44100.49, ASE_NoClock},
        {44100.6, ASE_NoClock},
        {96000.0, ASE_OK},
        {192000.0, ASE_OK},
        {12345.0, ASE_NoClock},
        {0.0, ASE_NoClock},
        {-44100.0, ASE_NoClock},
        {nan, ASE_NoClock},
        {inf, ASE_NoClock},
        {-inf, ASE_NoClock},
        {1e300, ASE_NoClock},
        {4294967296.0 + 44100.0, ASE_NoClock},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate);
        // ASE_InvalidMode is not an expected result in the table, so a match afterwards proves
        // that the call wrote the last error, on success as well as on refusal.
        DriverTestAccess::LastError(*Object()) = ASE_InvalidMode;
        EXPECT_EQ(asio->canSampleRate(c.rate), c.result);
        EXPECT_EQ(DriverTestAccess::LastError(*Object()).load(), c.result);
    }
    EXPECT_EQ(Rate(), 48000.0) << "asking changes nothing";
}

// 44100 and 192000 are accepted with the default instance in the test above, so their refusal here
// comes from this device's list and not from a fixed table in the driver.
TEST_F(SampleRateTest, CanSampleRateOffersTheDevicesRatesOnly) {
    Create(WithInstance([](sim::InstanceConfig& i) { i.rates = {48000, 96000}; }));
    EXPECT_EQ(asio->canSampleRate(48000.0), ASE_OK);
    EXPECT_EQ(asio->canSampleRate(96000.0), ASE_OK);
    EXPECT_EQ(asio->canSampleRate(44100.0), ASE_NoClock);
    EXPECT_EQ(asio->canSampleRate(192000.0), ASE_NoClock);
}

TEST_F(SampleRateTest, Rate192000IsRefusedAtOnceWithMoreThanOneInstance) {
    Create(Instances({1}));
    // Establishes that the device itself offers 192000, which leaves the instance count as the
    // only cause of the refusals below.
    ASSERT_EQ(asio->canSampleRate(192000.0), ASE_OK);

    // The set opens one instance only; a second one is counted here by hand.
    CDevAll& devices = DriverTestAccess::Devices(*Object());
    EngineTestAccess::Group(devices, 1).instances = 1;
    const uint64_t checks = Requests("IOCTL_CHECK_STREAM_RATE");
    EXPECT_EQ(asio->canSampleRate(192000.0), ASE_NoClock);
    // 192000.04 rounds to 192000, so the instance limit has to be applied to the rounded rate.
    // Comparing the raw value would let this one through to the device.
    EXPECT_EQ(asio->canSampleRate(192000.04), ASE_NoClock);
    EXPECT_EQ(Requests("IOCTL_CHECK_STREAM_RATE"), checks) << "refused before asking the device";
    EXPECT_EQ(asio->canSampleRate(96000.0), ASE_OK) << "other rates are still asked for";
    // Takes the invented instance away again before the object is torn down, since no device was
    // ever opened for it.
    EngineTestAccess::Group(devices, 1).instances = 0;
}

// ---- getSampleRate ------------------------------------------------------------------------

TEST_F(SampleRateTest, GetSampleRateReportsTheRateTheSetOpenedWith) {
    for (uint32_t rate : {44100u, 96000u, 384000u}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        Create(WithInstance([rate](sim::InstanceConfig& i) { i.rate = rate; }));
        DriverTestAccess::LastError(*Object()) = ASE_InvalidMode;
        EXPECT_EQ(Rate(), static_cast<double>(rate));
        EXPECT_EQ(DriverTestAccess::LastError(*Object()).load(), ASE_OK);
        // The order matters: the object is released while the simulated device still exists, then
        // the stale pointer is cleared, and only then does the simulator go. The next pass can
        // then create both afresh.
        EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
        asio = nullptr;
        sim.reset();
    }
}

// ---- setSampleRate: the rate ----------------------------------------------------------------

TEST_F(SampleRateTest, SettingTheRateInEffectSendsNoRateRequest) {
    Create(Instances({1}));
    const uint64_t sets = Requests("IOCTL_SET_STREAM_RATE");
    // The two calls below must each read the device's rate exactly once, hence polls + 2. The
    // driver cannot rely on its own remembered rate, because the device's may have changed without
    // it.
    const uint64_t polls = Requests("IOCTL_GET_DEVICE_RATE");
    EXPECT_EQ(asio->setSampleRate(48000.0), ASE_OK);
    EXPECT_EQ(asio->setSampleRate(48000.04), ASE_OK);
    EXPECT_EQ(Requests("IOCTL_SET_STREAM_RATE"), sets);
    EXPECT_EQ(Requests("IOCTL_GET_DEVICE_RATE"), polls + 2) << "the device is asked each time";
    EXPECT_EQ(Rate(), 48000.0);
    EXPECT_EQ(DriverTestAccess::LastError(*Object()).load(), ASE_OK);
}

// The device moved on its own: the driver follows it (it hears a reset request), and a rate
// set afterwards moves the device back.
TEST_F(SampleRateTest, SettingTheRateMovesTheDeviceBackAfterItMovedOnItsOwn) {
    Create(Instances({1}));
    SetDeviceRate(44100);
    ASSERT_EQ(sim->State(1).deviceRate, 44100u);
    // The driver follows the device asynchronously, so the reported rate has to be polled. Setting
    // 48000 before it has caught up would not test moving back from a rate the driver already
    // knows.
    ASSERT_TRUE(testsupport::Eventually([&] { return Rate() == 44100.0; }))
        << "the driver did not follow the device";

    const uint64_t sets = Requests("IOCTL_SET_STREAM_RATE");
    EXPECT_EQ(asio->setSampleRate(48000.0), ASE_OK);
    // Only an increase is required; how many set requests the move back takes is left open.
    EXPECT_GT(Requests("IOCTL_SET_STREAM_RATE"), sets);
    EXPECT_EQ(sim->State(1).streamRate, 48000u);
    EXPECT_EQ(sim->State(1).deviceRate, 48000u);
    EXPECT_EQ(Rate(), 48000.0);
}

TEST_F(SampleRateTest, SettingAnotherRateChangesTheDeviceAndTheReportedRate) {
    Create(Instances({1}));
    const struct {
        double asked;
        uint32_t set;
    } steps[] = {{44100.0, 44100}, {96000.04, 96000}, {47999.95, 48000}};
    // Each step starts from the rate the previous one left, 48000 to 44100 to 96000 to 48000, so
    // each is a real change. The whole rate is what must be reported and sent: after asking for
    // 96000.04, Rate() gives 96000.
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "rate " << s.asked);
        EXPECT_EQ(asio->setSampleRate(s.asked), ASE_OK);
        EXPECT_EQ(Rate(), static_cast<double>(s.set));
        EXPECT_EQ(sim->State(1).streamRate, s.set);
        EXPECT_EQ(sim->State(1).asioState.sampleRate, s.set) << "published for the panel";
    }
}

TEST_F(SampleRateTest, RefusedRatesLeaveTheRateAsItWas) {
    Create(Instances({1}));
    const uint64_t sets = Requests("IOCTL_SET_STREAM_RATE");
    for (double rate : {12345.0, 44100.2, 0.0, -48000.0, 1e12}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        DriverTestAccess::LastError(*Object()) = ASE_OK;
        EXPECT_EQ(asio->setSampleRate(rate), ASE_NoClock);
        // Read before Rate(), whose successful getSampleRate would replace the refusal with
        // ASE_OK.
        EXPECT_EQ(DriverTestAccess::LastError(*Object()).load(), ASE_NoClock);
        EXPECT_EQ(Rate(), 48000.0);
    }
    EXPECT_EQ(Requests("IOCTL_SET_STREAM_RATE"), sets);
    EXPECT_EQ(sim->State(1).streamRate, 48000u);
}

TEST_F(SampleRateTest, SystemAudioStreamingRefusesTheChangeAndLeavesTheResetStateAlone) {
    Create(WithInstance([](sim::InstanceConfig& i) { i.systemStreaming = 1; }));
    TestHost host;
    HostBuffers buffers(asio, &host.callbacks);
    const uint64_t sets = Requests("IOCTL_SET_STREAM_RATE");

    EXPECT_EQ(asio->setSampleRate(44100.0), ASE_NoClock);
    EXPECT_EQ(Requests("IOCTL_SET_STREAM_RATE"), sets);
    EXPECT_EQ(Rate(), 48000.0);
    EXPECT_EQ(ReadSessionFlag(Object(), &Session::madeForOtherRate), 0) << "no change, no recheck";
    EXPECT_TRUE(host.Messages().empty());
}

// ---- setSampleRate: reset requests ----------------------------------------------------------

TEST_F(SampleRateTest, ANewRateUnderBuffersAsksTheHostToResetFromWithinTheCall) {
    Create(Instances({1}));
    ASIOLong in = 0, out = 0;
    ASSERT_EQ(asio->getChannels(&in, &out), ASE_OK);
    TestHost host;
    HostBuffers buffers(asio, &host.callbacks);
    bool insideCall = false;
    bool returned = false;
    host.inside = [&](ASIOLong) { insideCall = !returned; };

    EXPECT_EQ(asio->setSampleRate(44100.0), ASE_OK);
    returned = true;
    EXPECT_TRUE(insideCall);
    EXPECT_EQ(ReadSessionFlag(Object(), &Session::madeForOtherRate), 1);
    EXPECT_EQ(ReadFlag(Object(), &ResetState::channelsChanged), 0);
    EXPECT_EQ(ReadFlag(Object(), &ResetState::resetRequested), 1);
    EXPECT_EQ(host.Selectors(), (std::vector<ASIOLong>{kAsioSelectorSupported, kAsioResetRequest}));
    for (const TestHost::Message& m : host.Messages())
        EXPECT_EQ(m.thread, GetCurrentThreadId());
    EXPECT_EQ(host.rateChanges.load(), 0) << "a rate change reaches the host as a reset only";
    EXPECT_EQ(Rate(), 44100.0);
}

TEST_F(SampleRateTest, TheRateInEffectUnderBuffersIsNoReason) {
    Create(Instances({1}));
    ASIOLong in = 0, out = 0;
    ASSERT_EQ(asio->getChannels(&in, &out), ASE_OK);
    TestHost host;
    HostBuffers buffers(asio, &host.callbacks);
    EXPECT_EQ(asio->setSampleRate(48000.0), ASE_OK);
    EXPECT_EQ(ReadSessionFlag(Object(), &Session::madeForOtherRate), 0);
    EXPECT_TRUE(host.Messages().empty());
}

TEST_F(SampleRateTest, ARefusedRateStillForwardsAPendingReason) {
    Create(Instances({1}));
    TestHost host;
    HostBuffers buffers(asio, &host.callbacks);

    // Without a reason the refusal is all there is.
    EXPECT_EQ(asio->setSampleRate(12345.0), ASE_NoClock);
    EXPECT_TRUE(host.Messages().empty());

    // An out-of-limits size accepted earlier is still pending.
    WriteSessionFlag(Object(), &Session::sizeOutOfLimits, 1);
    EXPECT_EQ(asio->setSampleRate(12345.0), ASE_NoClock);
    EXPECT_EQ(DriverTestAccess::LastError(*Object()).load(), ASE_NoClock);
    EXPECT_EQ(Rate(), 48000.0);
    EXPECT_EQ(host.Selectors(), (std::vector<ASIOLong>{kAsioSelectorSupported, kAsioResetRequest}));
    EXPECT_EQ(ReadFlag(Object(), &ResetState::resetRequested), 1);
}

TEST_F(SampleRateTest, AfterAResetRequestRatesAreStillAcceptedAndTheRequestRepeated) {
    Create(Instances({1}));
    TestHost host;
    HostBuffers buffers(asio, &host.callbacks);
    WriteSessionFlag(Object(), &Session::sizeOutOfLimits, 1);
    WriteFlag(Object(), &ResetState::resetRequested, 1);

    EXPECT_EQ(asio->setSampleRate(44100.0), ASE_OK);
    EXPECT_EQ(asio->setSampleRate(48000.0), ASE_OK);
    EXPECT_EQ(Rate(), 48000.0);
    EXPECT_EQ(host.Selectors(), (std::vector<ASIOLong>{kAsioSelectorSupported, kAsioResetRequest,
                                                       kAsioSelectorSupported, kAsioResetRequest}));
}

// The host learns the totals from getChannels; a rate change compares against them.
// Hosts make their first calls in many orders (some restore a project's rate before they ask
// for the channels). Counts the host was never told are no change: only buffers made before
// the rate moved are a reason for a reset. Every order of the first calls after init.
TEST_F(SampleRateTest, EveryOrderOfTheFirstCallsStreamsUnlessTheBuffersCameFirst) {
    enum Call { Channels, BufferSize, CanRate, SetRate, Latencies, Buffers };
    constexpr const char* kNames[] = {"getChannels",   "getBufferSize", "canSampleRate",
                                      "setSampleRate", "getLatencies",  "createBuffers"};
    std::array<Call, 6> order = {Channels, BufferSize, CanRate, SetRate, Latencies, Buffers};
    int orders = 0;
    do {
        std::string named = "init";
        for (Call c : order)
            named += std::string(", ") + kNames[c];
        SCOPED_TRACE(named);
        ++orders;
        Create(Instances({1}));
        TestHost host;
        ASIOBufferInfo info{ASIOTrue, 0, {nullptr, nullptr}};
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        bool buffersFirst = false;
        for (Call c : order) {
            ASIOLong a = 0, b = 0, p = 0, g = 0;
            switch (c) {
                case Channels:
                    ASSERT_EQ(asio->getChannels(&a, &b), ASE_OK);
                    break;
                case BufferSize:
                    ASSERT_EQ(asio->getBufferSize(&a, &b, &p, &g), ASE_OK);
                    break;
                case CanRate:
                    ASSERT_EQ(asio->canSampleRate(96000.0), ASE_OK);
                    break;
                case SetRate:
                    ASSERT_EQ(asio->setSampleRate(96000.0), ASE_OK);
                    break;
                case Latencies:
                    ASSERT_EQ(asio->getLatencies(&a, &b), ASE_OK);
                    break;
                case Buffers:
                    buffersFirst = std::find(order.begin(), order.end(), SetRate) >
                                   std::find(order.begin(), order.end(), Buffers);
                    ASSERT_EQ(asio->createBuffers(&info, 1, 256, &host.callbacks), ASE_OK);
                    break;
            }
        }
        EXPECT_EQ(ReadFlag(Object(), &ResetState::channelsChanged), 0);
        if (buffersFirst) {
            // Buffers made for the old rate: the host is asked to reset from within
            // setSampleRate, and again by the start it should not have made.
            EXPECT_EQ(asio->start(), ASE_InvalidMode);
            EXPECT_EQ(host.Selectors(),
                      (std::vector<ASIOLong>{kAsioSelectorSupported, kAsioResetRequest,
                                             kAsioSelectorSupported, kAsioResetRequest}));
        } else {
            EXPECT_EQ(asio->start(), ASE_OK);
            EXPECT_TRUE(host.Selectors().empty());
            EXPECT_EQ(asio->stop(), ASE_OK);
        }
        EXPECT_EQ(Rate(), 96000.0);
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
        asio = nullptr;
        sim.reset();
        if (HasFatalFailure())
            return;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 720);
}

TEST_F(SampleRateTest, RecheckComparesWithTheReportedTotals) {
    Create(Instances({1}));
    AsioOurs* object = Object();
    ASIOLong in = 0, out = 0;
    ASSERT_EQ(asio->getChannels(&in, &out), ASE_OK);

    DriverTestAccess::RateMoved(*object);
    EXPECT_EQ(ReadFlag(object, &ResetState::channelsChanged), 0);
    EXPECT_EQ(ReadSessionFlag(object, &Session::madeForOtherRate), 0);

    // The device now has another input count than the host was told.
    DeviceGroup& group = EngineTestAccess::Group(DriverTestAccess::Devices(*object), 0);
    const int32_t inputs = group.inputsPerInstance;
    group.inputsPerInstance = inputs + 2;
    DriverTestAccess::BeginSession(*object, 256, nullptr);
    DriverTestAccess::RateMoved(*object);
    EXPECT_EQ(ReadFlag(object, &ResetState::channelsChanged), 1);
    EXPECT_EQ(ReadSessionFlag(object, &Session::madeForOtherRate), 1);

    group.inputsPerInstance = inputs;
    DriverTestAccess::RateMoved(*object);
    EXPECT_EQ(ReadFlag(object, &ResetState::channelsChanged), 0) << "equal totals clear it";
    EXPECT_EQ(ReadSessionFlag(object, &Session::madeForOtherRate), 1)
        << "only buffers going clear it";
    DriverTestAccess::EndSession(*object);
    EXPECT_EQ(ReadSessionFlag(object, &Session::madeForOtherRate), 0);
}

// A host answering the reset request may call back into the driver; what it does there must
// not become this call's result.
TEST_F(SampleRateTest, TheResultIsThisCallsEvenWhenTheHostCallsBackInside) {
    Create(Instances({1}));
    ASIOLong in = 0, out = 0;
    ASSERT_EQ(asio->getChannels(&in, &out), ASE_OK);
    TestHost host;
    HostBuffers buffers(asio, &host.callbacks);
    std::vector<ASIOError> inside;
    host.inside = [&](ASIOLong selector) {
        // The nested call is refused and sets the shared last error to ASE_NoClock while
        // setSampleRate is still running. The outer call must therefore store its own result after
        // the host has answered, or the final check would read the nested error.
        if (selector == kAsioResetRequest)
            inside.push_back(asio->canSampleRate(12345.0));
    };
    EXPECT_EQ(asio->setSampleRate(44100.0), ASE_OK);
    EXPECT_EQ(inside, std::vector<ASIOError>{ASE_NoClock});
    EXPECT_EQ(DriverTestAccess::LastError(*Object()).load(), ASE_OK);
}

}  // namespace
