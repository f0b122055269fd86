// The device set against the simulated component: which instance becomes the main one, what
// opening reads and publishes, how opening fails, and that closing gives everything back.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/engine/dev_all.h"
#include "protocol/requests.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/platform_handles.h"
#include "tests/support/recording_sink.h"
#include "tests/support/sim_device.h"

namespace {

using testsupport::Instances;
using testsupport::RecordingSink;
using testsupport::SimDevice;

class DeviceSetTest : public ::testing::Test {
  protected:
    // The baseline is taken before a component or a set exists, so whatever they open and leave
    // behind shows up at the end.
    void SetUp() override { handles_.Take(); }

    // The order matters. The set closes while the component is still there to answer its requests,
    // and the component outlives the check because its handle and client counts are read there.
    // Tests that closed the set themselves get a second CloseDevs here, which has to do no harm.
    void TearDown() override {
        if (devices)
            devices->CloseDevs();
        devices.reset();
        ExpectNothingHeld();
        sim.reset();
    }

    // Returns what OpenDevs returned, 1 or 0. Tests that need a request to fail during opening
    // repeat these steps by hand, since the refusal must be set between building the component and
    // OpenDevs.
    int Open(const sim::Config& config) {
        sim = std::make_unique<SimDevice>(config);
        devices = std::make_unique<CDevAll>();
        devices->Init(&sink);
        return devices->OpenDevs();
    }

    int SlotOf(const CDevOne* slot) const { return EngineTestAccess::SlotNumber(*devices, slot); }

    // Also called in the middle of tests while the set object still exists, so the set must give
    // its handles back on closing or on a failed open, not merely on destruction.
    void ExpectNothingHeld() {
        // A test that works on a bare set has no component to ask.
        if (sim) {
            EXPECT_EQ(sim->component.OpenHandleCount(), 0u) << "instance handles left open";
            for (int n = 1; n <= sim::kMaxInstances; ++n) {
                sim::Component::State state;
                // GetState returns false for an instance the configuration does not contain; those
                // numbers are passed over.
                if (sim->component.GetState(n, &state)) {
                    EXPECT_EQ(state.attachedClients, 0) << "instance " << n;
                }
            }
        }
        EXPECT_TRUE(handles_.Unchanged()) << "events or threads left open";
    }

    // Members are destroyed in reverse order, so the set goes before the component it talks to and
    // before the sink it holds a pointer to.
    RecordingSink sink;
    std::unique_ptr<SimDevice> sim;
    std::unique_ptr<CDevAll> devices;

  private:
    testsupport::HandleCount handles_;
};

TEST_F(DeviceSetTest, InitNamesTheEightSlotsAfterInstancesOneToEight) {
    // Init needs no component: it names the slots and stores the sink, and nothing is opened yet.
    CDevAll set;
    set.Init(&sink);
    for (int i = 0; i < DEVICE_SLOTS; ++i) {
        // Slots count from 0 and instances from 1, so slot 0 gets the name ending in 001 and slot
        // 7 the one ending in 008.
        const std::string expected = "\\\\.\\Mervakrn00" + std::to_string(i + 1);
        EXPECT_STREQ(EngineTestAccess::DeviceName(EngineTestAccess::Slot(set, i)),
                     expected.c_str());
        EXPECT_EQ(EngineTestAccess::Index(EngineTestAccess::Slot(set, i)), i);
        EXPECT_FALSE(EngineTestAccess::Slot(set, i).IsOpen());
    }
    EXPECT_EQ(EngineTestAccess::MainSlot(set).load(), nullptr);
    EXPECT_EQ(set.InstanceCount(), 0);
    EXPECT_EQ(EngineTestAccess::Driver(set), &sink);
    EXPECT_EQ(set.threadHandle, nullptr);
}

// One set of instances and how it answers during opening. An instance that mainFlags does not list
// keeps the flag of DefaultInstance, which makes it eligible as the main one.
struct DiscoveryCase {
    const char* name;
    std::vector<int> instances;
    std::vector<std::pair<int, uint32_t>> mainFlags;   // instance, flag
    std::vector<std::pair<int, const char*>> refused;  // instance, request that fails
    int mainSlot;                                      // -1: the set does not open
};

std::ostream& operator<<(std::ostream& out, const DiscoveryCase& c) {
    return out << c.name;
}

class Discovery : public DeviceSetTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, FindsTheMainInstanceOrClosesEverything) {
    const DiscoveryCase& c = GetParam();
    sim::Config config = Instances({});
    for (int n : c.instances) {
        sim::InstanceConfig instance = sim::DefaultInstance(n);
        for (const auto& flag : c.mainFlags)
            if (flag.first == n)
                instance.mainFlag = flag.second;
        config.instances.push_back(instance);
    }
    sim = std::make_unique<SimDevice>(config);
    // The refusals have to be in place before OpenDevs, which sends the requests they are meant
    // for.
    for (const auto& refusal : c.refused)
        ASSERT_TRUE(sim->component.Fail(refusal.first, refusal.second));
    devices = std::make_unique<CDevAll>();
    devices->Init(&sink);

    const int opened = devices->OpenDevs();

    // A failed open leaves the set as if it had not been tried: no slot, no event, no thread and
    // no handle on the component.
    if (c.mainSlot < 0) {
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(EngineTestAccess::MainSlot(*devices).load(), nullptr);
        EXPECT_EQ(devices->InstanceCount(), 0);
        EXPECT_EQ(devices->threadHandle, nullptr) << "no thread without an open set";
        for (int i = 0; i < DEVICE_SLOTS; ++i) {
            EXPECT_FALSE(EngineTestAccess::Slot(*devices, i).IsOpen()) << "slot " << i;
            EXPECT_EQ(EngineTestAccess::Present(*devices, i), 0) << "slot " << i;
            EXPECT_FALSE(EngineTestAccess::SlotEvent(*devices, i).Exists()) << "slot " << i;
        }
        EXPECT_FALSE(EngineTestAccess::MessageEvent(*devices).Exists());
        EXPECT_FALSE(EngineTestAccess::PeriodEvent(*devices).Exists());
        // Checked here, before TearDown calls CloseDevs, so that the failed open itself has to
        // have cleaned up.
        ExpectNothingHeld();
        return;
    }
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(SlotOf(EngineTestAccess::MainSlot(*devices).load()), c.mainSlot);
    // The main instance is counted in group 0; group 1 stays empty.
    EXPECT_EQ(EngineTestAccess::Group(*devices, 0).instances, 1);
    EXPECT_EQ(EngineTestAccess::Group(*devices, 1).instances, 0);
    EXPECT_NE(devices->threadHandle, nullptr);
    for (int i = 0; i < DEVICE_SLOTS; ++i) {
        // Other instances may exist, but opening marks and opens the main slot alone. With
        // instances 3 and 4 the main slot is 2, and slot 3 stays closed.
        EXPECT_EQ(EngineTestAccess::Slot(*devices, i).IsOpen(), i == c.mainSlot) << "slot " << i;
        EXPECT_EQ(EngineTestAccess::Present(*devices, i), i == c.mainSlot ? 1 : 0) << "slot " << i;
    }
    // Only the kept handle is left; the probes were closed.
    const sim::Component::State main = sim->State(c.mainSlot + 1);
    EXPECT_EQ(main.openHandles, 1);
    EXPECT_EQ(main.attachedClients, 1);
    EXPECT_EQ(sim->component.OpenHandleCount(), 1u);
}

// Failures fall into two kinds. A candidate that is absent, answers 0 to the main flag or fails
// that request is passed over, and the search goes on through slots 0 to 3. Once an instance has
// answered as the main one, a refused identity, settings or attach request ends the opening, even
// if a second instance could have served.
INSTANTIATE_TEST_SUITE_P(
    DeviceSet, Discovery,
    ::testing::Values(
        DiscoveryCase{"NoInstance", {}, {}, {}, -1}, DiscoveryCase{"FirstInstance", {1}, {}, {}, 0},
        DiscoveryCase{"OnlyTheSecondAnswersTheMainFlag", {1, 2}, {{1, 0}}, {}, 1},
        DiscoveryCase{
            "MainFlagRequestFailsOnTheFirst", {1, 2}, {}, {{1, "IOCTL_GET_MAIN_FLAG"}}, 1},
        DiscoveryCase{"FirstTwoAbsent", {3, 4}, {}, {}, 2},
        DiscoveryCase{"MainFlagOnTheLastCandidate", {1, 2, 3, 4}, {{1, 0}, {2, 0}, {3, 0}}, {}, 3},
        DiscoveryCase{
            "NoInstanceAnswersTheMainFlag", {1, 2, 3, 4}, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, {}, -1},
        DiscoveryCase{"InstancesFiveToEightAreNeverCandidates", {5, 6, 7, 8}, {}, {}, -1},
        DiscoveryCase{"IdentityRefused", {1}, {}, {{1, "IOCTL_GET_DEVICE_IDENTITY"}}, -1},
        DiscoveryCase{"SettingsRefused", {1}, {}, {{1, "IOCTL_GET_SETTINGS"}}, -1},
        DiscoveryCase{"AttachRefused", {1}, {}, {{1, "IOCTL_ATTACH_CLIENT"}}, -1},
        DiscoveryCase{
            "AttachRefusedDoesNotTryTheNext", {1, 2}, {}, {{1, "IOCTL_ATTACH_CLIENT"}}, -1}),
    [](const ::testing::TestParamInfo<DiscoveryCase>& info) { return info.param.name; });

TEST_F(DeviceSetTest, CandidatesBeyondTheFourthAreNeverOpened) {
    ASSERT_EQ(Open(Instances({5})), 0);
    // Instance 5 belongs to slot 4, the first one past the candidates, so it must not even be
    // asked for its flag.
    EXPECT_EQ(sim->Requests(5, "IOCTL_GET_MAIN_FLAG"), 0u);
    EXPECT_EQ(sim->State(5).openHandles, 0);
}

TEST_F(DeviceSetTest, RefusedAttachIsUndoneAndTheHandleClosed) {
    sim = std::make_unique<SimDevice>(Instances({1}));
    ASSERT_TRUE(sim->component.Fail(1, "IOCTL_ATTACH_CLIENT"));
    devices = std::make_unique<CDevAll>();
    devices->Init(&sink);
    ASSERT_EQ(devices->OpenDevs(), 0);
    // The detach goes out although the attach was refused, and before the handle is closed, since
    // it needs that handle.
    EXPECT_EQ(sim->Requests(1, "IOCTL_DETACH_CLIENT"), 1u);
    // The client record is reset too, so it does not go on naming an event that the failed open
    // has closed.
    EXPECT_EQ(EngineTestAccess::Client(EngineTestAccess::Slot(*devices, 0)).attached, 0u);
    EXPECT_EQ(EngineTestAccess::Client(EngineTestAccess::Slot(*devices, 0)).removalEvent, 0u);
    EXPECT_EQ(sim->State(1).openHandles, 0);
}

TEST_F(DeviceSetTest, OpeningReadsTheMainInstanceAndPublishesTheSet) {
    sim::Config config = Instances({});
    // Instance 2 is the only one here, so the main slot is 1. The values below differ from one
    // another, so a mix-up of fields, such as inputs with outputs, would fail.
    sim::InstanceConfig instance = sim::DefaultInstance(2);
    instance.rate = 96000;
    instance.sampleWidth = 3;
    instance.inputs = 4;
    instance.outputs = 6;
    config.instances.push_back(instance);
    ASSERT_EQ(Open(config), 1);

    EXPECT_EQ(EngineTestAccess::CurrentRate(*devices).load(), 96000);
    EXPECT_EQ(EngineTestAccess::SampleWidth(*devices), 3);
    EXPECT_EQ(EngineTestAccess::Group(*devices, 0).inputsPerInstance, 4);
    EXPECT_EQ(EngineTestAccess::Group(*devices, 0).outputsPerInstance, 6);
    EXPECT_EQ(EngineTestAccess::Group(*devices, 1).inputsPerInstance, 0);
    EXPECT_EQ(EngineTestAccess::ClientOption(EngineTestAccess::Slot(*devices, 1)), 0);

    const sim::Component::State state = sim->State(2);
    EXPECT_EQ(state.asioState.deviceCount, 1u);
    EXPECT_EQ(state.asioState.sampleRate, 96000u);
    EXPECT_EQ(state.streamRate, 96000u) << "the open rate goes back as the stream rate";
    // Opening sends the rate once, unlike a later rate change, which goes to the slot and then
    // again to the main instance.
    EXPECT_EQ(sim->Requests(2, "IOCTL_SET_STREAM_RATE"), 1u);
    EXPECT_EQ(sim->Requests(2, "IOCTL_SET_ASIO_STATE"), 1u);
    EXPECT_EQ(sim->Requests(2, "IOCTL_GET_SETTINGS"), 1u);

    // The registration names the set's own events.
    const protocol::ClientRecord& client =
        EngineTestAccess::Client(EngineTestAccess::Slot(*devices, 1));
    EXPECT_EQ(client.attached, 1u);
    EXPECT_EQ(client.messageEvent,
              reinterpret_cast<uintptr_t>(EngineTestAccess::MessageEvent(*devices).Get()));
    EXPECT_EQ(client.removalEvent,
              reinterpret_cast<uintptr_t>(EngineTestAccess::SlotEvent(*devices, 1).Get()));
    // The event of slot n stands at WAIT_FIRST_SLOT + n in the wait array, and must be the same
    // handle that the client record gave the device.
    EXPECT_EQ(EngineTestAccess::WaitHandle(*devices, WAIT_FIRST_SLOT + 1),
              EngineTestAccess::SlotEvent(*devices, 1).Get());
    EXPECT_EQ(EngineTestAccess::WaitHandle(*devices, WAIT_MESSAGE),
              EngineTestAccess::MessageEvent(*devices).Get());
    EXPECT_EQ(EngineTestAccess::WaitHandle(*devices, WAIT_PERIOD),
              EngineTestAccess::PeriodEvent(*devices).Get());
}

// One read that fails during opening, and the four values the set should hold afterwards.
struct PresetCase {
    const char* refused;
    int32_t rate;
    int32_t width;
    int32_t inputs;
    int32_t outputs;
};

// Test names stay the same from run to run.
std::ostream& operator<<(std::ostream& out, const PresetCase& c) {
    return out << c.refused;
}

class FailedReads : public DeviceSetTest, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(FailedReads, LeaveTheirPresetsAndTheSetStillOpens) {
    const PresetCase& c = GetParam();
    sim::Config config = Instances({});
    sim::InstanceConfig instance = sim::DefaultInstance(1);
    // None of these values equals its preset, so each expectation shows whether it came from the
    // device or from the preset.
    instance.rate = 32000;
    instance.sampleWidth = 4;
    instance.inputs = 8;
    instance.outputs = 10;
    config.instances.push_back(instance);
    sim = std::make_unique<SimDevice>(config);
    ASSERT_TRUE(sim->component.Fail(1, c.refused));
    devices = std::make_unique<CDevAll>();
    devices->Init(&sink);
    ASSERT_EQ(devices->OpenDevs(), 1);
    EXPECT_EQ(EngineTestAccess::CurrentRate(*devices).load(), c.rate);
    EXPECT_EQ(EngineTestAccess::SampleWidth(*devices), c.width);
    EXPECT_EQ(EngineTestAccess::Group(*devices, 0).inputsPerInstance, c.inputs);
    EXPECT_EQ(EngineTestAccess::Group(*devices, 0).outputsPerInstance, c.outputs);
}

// Only the value behind the refused request falls back. Without the open rate, 44100 stands in for
// 32000 while width 4 and channels 8 and 10 are still read; without the width it is 2; without the
// channel counts both are 0.
INSTANTIATE_TEST_SUITE_P(DeviceSet, FailedReads,
                         ::testing::Values(PresetCase{"IOCTL_GET_OPEN_RATE", 44100, 4, 8, 10},
                                           PresetCase{"IOCTL_GET_SAMPLE_WIDTH", 32000, 2, 8, 10},
                                           PresetCase{"IOCTL_GET_CHANNEL_COUNTS", 32000, 4, 0, 0}),
                         [](const ::testing::TestParamInfo<PresetCase>& info) {
                             // Drops the ten characters of IOCTL_GET_, so the first case is named
                             // OPEN_RATE.
                             return std::string(info.param.refused).substr(10);
                         });

// A rate the device reports at the open that no host may be told (0, or none of the table's)
// counts as no answer: the preset, as for a failed read.
TEST_F(DeviceSetTest, AnOpenRateOutsideTheTableIsThePreset) {
    for (uint32_t reported : {0u, 12345u, 48000u}) {
        SCOPED_TRACE(reported);
        sim::Config config = Instances({});
        sim::InstanceConfig instance = sim::DefaultInstance(1);
        instance.rate = reported;
        config.instances.push_back(instance);
        sim = std::make_unique<SimDevice>(config);
        devices = std::make_unique<CDevAll>();
        devices->Init(&sink);
        ASSERT_TRUE(devices->OpenDevs());
        EXPECT_EQ(EngineTestAccess::CurrentRate(*devices).load(),
                  reported == 48000u ? 48000 : 44100);
        devices->CloseDevs();
        devices.reset();
        sim.reset();
    }
}

TEST_F(DeviceSetTest, CloseDetachesClosesAndEndsTheThread) {
    ASSERT_EQ(Open(Instances({1})), 1);
    // The slots are part of the set and outlive CloseDevs, so this reference can still be read
    // after closing.
    CDevOne& main = EngineTestAccess::Slot(*devices, 0);
    devices->CloseDevs();

    EXPECT_EQ(sim->Requests(1, "IOCTL_DETACH_CLIENT"), 1u);
    EXPECT_FALSE(main.IsOpen());
    EXPECT_EQ(EngineTestAccess::Client(main).attached, 0u);
    const uint8_t* record = reinterpret_cast<const uint8_t*>(&EngineTestAccess::Client(main));
    // Everything from messageEvent to the end of the record must be zero; the fields ahead of it
    // are left out, apart from attached, which is checked above.
    for (size_t i = offsetof(protocol::ClientRecord, messageEvent);
         i < sizeof EngineTestAccess::Client(main); ++i)
        EXPECT_EQ(record[i], 0u) << "byte " << i;
    EXPECT_EQ(EngineTestAccess::MainSlot(*devices).load(), nullptr);
    EXPECT_EQ(devices->InstanceCount(), 0);
    EXPECT_EQ(devices->threadHandle, nullptr);
    EXPECT_EQ(EngineTestAccess::Present(*devices, 0), 0);
    ExpectNothingHeld();
}

// A main instance whose samples no host type describes is no main instance: the set does not
// open, says which width it refused, and holds nothing of the device; with a width it can
// stream, the same device opens.
TEST_F(DeviceSetTest, AMainInstanceWithAnUnusableSampleWidthIsRefused) {
    const struct {
        uint32_t width;
        int opened;
    } cases[] = {{1, 0}, {2, 1}, {3, 1}, {4, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width);
        sim::Config config = Instances({});
        sim::InstanceConfig instance = sim::DefaultInstance(1);
        instance.sampleWidth = c.width;
        config.instances.push_back(instance);
        // The old set must go before the component it used. Open replaces the component first, so
        // without these two lines a set from the previous round would lose its component while
        // still alive.
        devices.reset();
        sim.reset();
        ASSERT_EQ(Open(config), c.opened);
        EXPECT_EQ(devices->SampleWidthRefused(), c.opened == 0);
        if (c.opened == 0) {
            EXPECT_EQ(devices->RefusedSampleWidth(), c.width);
            EXPECT_EQ(devices->MainSlot(), nullptr);
            EXPECT_EQ(EngineTestAccess::Present(*devices, 0), 0);
            // The width is judged before the client is attached, so a refusal leaves no
            // registration to undo.
            EXPECT_EQ(sim->Requests(1, "IOCTL_ATTACH_CLIENT"), 0u);
            ExpectNothingHeld();
        } else {
            EXPECT_EQ(EngineTestAccess::SampleWidth(*devices), static_cast<int32_t>(c.width));
            // Closes the set within its own round, while its component is still there, before the
            // next round destroys both.
            devices->CloseDevs();
        }
    }
}

}  // namespace
