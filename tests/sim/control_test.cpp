// The text commands and queries, the C exports, and which component they act on.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "tests/sim/scoped_config_variable.h"
#include "tests/sim/sim_test_support.h"

namespace {

using namespace protocol;
using nlohmann::json;
using simtest::DriverBlock;
using simtest::Event;
using simtest::SimTest;

// Runs a query and parses its answer. The returned length must equal strlen, so it leaves out the
// terminating zero. A refused query is recorded as a test failure and gives a null value, because
// there is no answer text to parse.
json QueryJson(const char* what) {
    char out[16384];
    const int n = MervaSimQuery(what, out, sizeof out);
    EXPECT_GE(n, 0) << what;
    if (n < 0)
        return json();
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out));
    return json::parse(out);
}

class Control : public SimTest {};

// Drives the simulated device through the C exports and reads the effect back both from the
// component and from the query, so the two views must agree. "tick 3" runs exactly three periods,
// since the manual clock does not move by itself.
TEST_F(Control, ExportsActOnTheInstalledComponent) {
    HANDLE device = Open(1);
    Event period;
    ASSERT_TRUE(Start(device, 1, period.Value()));
    EXPECT_EQ(MervaSimCommand("tick 3"), 0);
    EXPECT_TRUE(period.Signalled());
    EXPECT_EQ(Stats().periods, 3u);
    const json stats = QueryJson("stats 1");
    EXPECT_EQ(stats["periods"], 3);
    EXPECT_EQ(stats["latePeriods"], 0);
    // Requests and failures are counted separately under the request's name; the failure entry is
    // present with 0 even when nothing failed.
    EXPECT_EQ(stats["requests"]["IOCTL_START_STREAM"], 1);
    EXPECT_EQ(stats["failures"]["IOCTL_START_STREAM"], 0);
    EXPECT_EQ(QueryJson("handles")["openHandles"], 1);
    // The stream is still running here; closing the handle is enough to bring the open count back
    // to 0.
    kport::CloseInstance(device);
    EXPECT_EQ(QueryJson("handles")["openHandles"], 0);
}

// Changes state by three routes, a driver request and two text commands, and expects one query to
// show them all.
TEST_F(Control, StateQueryShowsTheStoredState) {
    HANDLE device = Open(1);
    AsioStateRecord asio{0, 1, 44100, {}};
    ASSERT_TRUE(Send(device, IOCTL_SET_ASIO_STATE, asio));
    // Only the two named fields change. The checks on optionD and rateTable below show that the
    // rest of the stored record is kept.
    EXPECT_EQ(MervaSimCommand("set 1 settings {\"bufferLevel\": 7, \"adjustA\": -3}"), 0);
    // Numbers in commands may be hexadecimal; the query reports this one as 3.
    EXPECT_EQ(MervaSimCommand("message 1 0x3"), 0);
    const json state = QueryJson("state 1");
    EXPECT_EQ(state["instance"], 1);
    EXPECT_EQ(state["present"], true);
    // The ASIO state's 44100 is a record of its own: storing it leaves the device's rate at 48000.
    EXPECT_EQ(state["deviceRate"], 48000);
    EXPECT_EQ(state["asioState"]["deviceCount"], 1);
    EXPECT_EQ(state["asioState"]["sampleRate"], 44100);
    EXPECT_EQ(state["streaming"], false);
    EXPECT_EQ(state["mapPending"], false);
    EXPECT_EQ(state["attachedClients"], 0);
    EXPECT_EQ(state["messages"], 3);
    EXPECT_EQ(state["settings"]["bufferLevel"], 7);
    EXPECT_EQ(state["settings"]["adjustA"], -3);
    EXPECT_EQ(state["settings"]["optionD"], 1);
    EXPECT_EQ(state["settings"]["rateTable"][2][0], 48000);
    // The driver's own request must return the level that the text command stored, so both work on
    // the same record.
    SettingsRecord read{};
    ASSERT_TRUE(Send(device, IOCTL_GET_SETTINGS, read));
    EXPECT_EQ(read.bufferLevel, 7);
    kport::CloseInstance(device);
}

// The handle is opened before the changes and used after them, which shows that a set takes effect
// on open handles and needs no reopening.
TEST_F(Control, SetChangesConfigurationKeysLive) {
    HANDLE device = Open(1);
    // The value is the rest of the line, so an identity may contain spaces and needs no quotes.
    EXPECT_EQ(MervaSimCommand("set 1 identity hello world"), 0);
    EXPECT_EQ(MervaSimCommand("set 1 busy true"), 0);
    EXPECT_EQ(MervaSimCommand("set 1 rates [44100]"), 0);
    EXPECT_EQ(MervaSimCommand("set 1 rate 44100"), 0);
    EXPECT_EQ(MervaSimCommand("set 1 bufferLimits {\"max\": 1024}"), 0);
    DeviceIdentityRecord id{};
    ASSERT_TRUE(Send(device, IOCTL_GET_DEVICE_IDENTITY, id));
    // The string is built from the length in the record, not by looking for a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id.identity), id.length), "hello world");
    BusyFlagValue busy{0};
    ASSERT_TRUE(Send(device, IOCTL_GET_BUSY_FLAG, busy));
    EXPECT_EQ(busy.value, 1u);
    // After the rates were cut down to 44100 alone, asking about 48000 is still a successful
    // request; the answer "not offered" comes in the record and not as a failure.
    RateCheckRecord check{0, 48000, 1};
    ASSERT_TRUE(Send(device, IOCTL_CHECK_DEVICE_RATE, check));
    EXPECT_EQ(check.offered, 0u);
    RateRecord rate{0, 0};
    ASSERT_TRUE(Send(device, IOCTL_GET_DEVICE_RATE, rate));
    EXPECT_EQ(rate.sampleRate, 44100u);
    BufferLimitsRecord limits{};
    ASSERT_TRUE(Send(device, IOCTL_GET_BUFFER_LIMITS, limits));
    EXPECT_EQ(limits.maxSize, 1024);
    EXPECT_EQ(limits.minSize, sim::BufferLimits().min);  // the other limits stay

    // Settings live as in a file: a level alone brings its output mode, a mode alone stays.
    SettingsRecord settings{};
    EXPECT_EQ(MervaSimCommand("set 1 settings {\"bufferLevel\": 2}"), 0);
    ASSERT_TRUE(Send(device, IOCTL_GET_SETTINGS, settings));
    EXPECT_EQ(settings.bufferLevel, 2);
    EXPECT_EQ(settings.outputMode, 1u);
    // Starts from level 2 with its derived mode 1. If the mode were derived again from the stored
    // level on each set, the 0 given here would be lost.
    EXPECT_EQ(MervaSimCommand("set 1 settings {\"outputMode\": 0}"), 0);
    ASSERT_TRUE(Send(device, IOCTL_GET_SETTINGS, settings));
    EXPECT_EQ(settings.bufferLevel, 2);
    EXPECT_EQ(settings.outputMode, 0u);
    kport::CloseInstance(device);
}

// A command line that must be refused and a fragment of the reason it must give.
struct Refusal {
    const char* line;
    const char* reason;
};

// Combines the simulator fixture with a table parameter, so each row runs against a fixture object
// of its own.
class Refused : public SimTest, public ::testing::WithParamInterface<Refusal> {};

// The refusal has to show up in three places: the nonzero result, the "last" query and the
// component's LastReason. The successful tick at the end shows that the reason describes the
// latest command only.
TEST_P(Refused, CommandIsRefusedWithItsReasonInTheLastQuery) {
    const Refusal& r = GetParam();
    EXPECT_NE(MervaSimCommand(r.line), 0) << r.line;
    const json last = QueryJson("last");
    EXPECT_EQ(last["command"], r.line);
    EXPECT_EQ(last["refused"], true);
    const std::string reason = last["reason"];
    EXPECT_NE(reason.find(r.reason), std::string::npos) << reason;
    EXPECT_EQ(sim_->LastReason(), reason);
    // A command that is done clears it.
    EXPECT_EQ(MervaSimCommand("tick 1"), 0);
    EXPECT_EQ(QueryJson("last")["refused"], false);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        Refusal{"", "empty command"}, Refusal{"jump 1", "unknown command jump"},
        Refusal{"tick", "usage: tick N"}, Refusal{"tick -1", "usage: tick N"},
        Refusal{"tick 2 3", "usage: tick N"}, Refusal{"tick x", "usage: tick N"},
        Refusal{"unplug 9", "usage: unplug K"}, Refusal{"unplug 2", "not configured"},
        Refusal{"plug 1", "already plugged in"}, Refusal{"stopped 1", "not streaming"},
        Refusal{"message 1 -1", "usage: message"},
        Refusal{"message 1 0x100000000", "usage: message"},
        Refusal{"fail 1 IOCTL_NOPE", "unknown request IOCTL_NOPE"},
        Refusal{"fail 1 IOCTL_GET_MAIN_FLAG -2", "usage: fail"},
        Refusal{"set 1 inputs 99", "set: inputs: must be an integer from 0 to 64"},
        Refusal{"set 1 number 2", "set: number: cannot change"},
        Refusal{"set 1 clock manual", "set: clock: unknown key"},
        Refusal{"set 1 settings {\"level\":1}", "set: settings.level: unknown"},
        Refusal{"set 1 inputs", "usage: set K KEY VALUE"},
        Refusal{"header 1 devicePeriod 5", "no block is mapped on instance 1"},
        Refusal{"header 1 devicePeriod", "usage: header"},
        Refusal{"stall 1 maybe", "usage: stall K on|off"}, Refusal{"reset now", "usage: reset"},
        Refusal{"pend 1 IOCTL_NOPE", "pend: unknown request IOCTL_NOPE"},
        Refusal{"pend 1 IOCTL_MAP_BUFFER", "pend: IOCTL_MAP_BUFFER always pends"},
        Refusal{"pend 1 IOCTL_GET_MAIN_FLAG -2", "usage: pend"},
        Refusal{"pend 1 IOCTL_GET_MAIN_FLAG 1 2", "usage: pend"},
        Refusal{"pend 9 IOCTL_GET_MAIN_FLAG", "usage: pend"},
        Refusal{"pend 2 IOCTL_GET_MAIN_FLAG", "not configured"},
        Refusal{"complete", "usage: complete K"}, Refusal{"complete 2", "not configured"},
        Refusal{"unmap 1", "unmap: no block is mapped on instance 1"},
        Refusal{"unmap 1 2", "usage: unmap K"},
        Refusal{"cancels 1 maybe", "usage: cancels K ignore|honour"},
        Refusal{"cancels 1", "usage: cancels K ignore|honour"},
        Refusal{"pend 1 IOCTL_GET_MAIN_FLAG 0ms", "usage: pend"},
        Refusal{"pend 1 IOCTL_GET_MAIN_FLAG 86400001ms", "usage: pend"},
        Refusal{"pend 1 IOCTL_GET_MAIN_FLAG 10ms 1", "usage: pend"},
        Refusal{"pend 1 IOCTL_GET_MAIN_FLAG 1 10 ms", "usage: pend"},
        Refusal{"pend 1 IOCTL_GET_MAIN_FLAG 1 10s", "usage: pend"},
        Refusal{"cancels 1 honour 10ms", "usage: cancels"},
        Refusal{"cancels 1 ignore 10", "usage: cancels"},
        Refusal{"cancels 1 ignore 10ms 2", "usage: cancels"},
        Refusal{"short 1 IOCTL_NOPE", "short: unknown request IOCTL_NOPE"},
        Refusal{"short 1 IOCTL_MAP_BUFFER", "short: IOCTL_MAP_BUFFER answers no record"},
        Refusal{"short 1 IOCTL_RELEASE_BUFFER", "short: IOCTL_RELEASE_BUFFER answers no record"},
        Refusal{"short 1 IOCTL_GET_MAIN_FLAG 10ms", "usage: short"},
        Refusal{"short 1 IOCTL_GET_MAIN_FLAG -2", "usage: short"},
        Refusal{"short 2 IOCTL_GET_MAIN_FLAG", "not configured"}));

// The count decides how long a fault lasts. With 1, the next request fails and the one after it
// succeeds; with no count, requests fail until "fail ... 0" takes the fault away. The two failures
// in a row in the middle tell the lasting form apart from a count of 1.
TEST_F(Control, FailCommandCountsAndClears) {
    HANDLE device = Open(1);
    MainFlagValue flag{0};
    EXPECT_EQ(MervaSimCommand("fail 1 IOCTL_GET_MAIN_FLAG 1"), 0);
    EXPECT_FALSE(Send(device, IOCTL_GET_MAIN_FLAG, flag));
    EXPECT_TRUE(Send(device, IOCTL_GET_MAIN_FLAG, flag));
    EXPECT_EQ(MervaSimCommand("fail 1 IOCTL_GET_MAIN_FLAG"), 0);
    EXPECT_FALSE(Send(device, IOCTL_GET_MAIN_FLAG, flag));
    EXPECT_FALSE(Send(device, IOCTL_GET_MAIN_FLAG, flag));
    EXPECT_EQ(MervaSimCommand("fail 1 IOCTL_GET_MAIN_FLAG 0"), 0);
    EXPECT_TRUE(Send(device, IOCTL_GET_MAIN_FLAG, flag));
    kport::CloseInstance(device);
}

TEST_F(Control, PendingRequestsByText) {
    HANDLE device = Open(1);
    Event mapEvent(true);
    DriverBlock block(16, 4, 4);
    OVERLAPPED mapOverlapped{};
    mapOverlapped.hEvent = mapEvent.handle;
    ASSERT_FALSE(block.Map(device, &mapOverlapped));
    EXPECT_EQ(MervaSimCommand("pend 1 IOCTL_GET_MAIN_FLAG 1"), 0);
    EXPECT_EQ(MervaSimCommand("cancels 1 ignore"), 0);
    Event event(true);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.handle;
    MainFlagValue flag{0};
    DWORD returned = 0;
    ASSERT_FALSE(kport::Port().Control(device, IOCTL_GET_MAIN_FLAG, &flag, sizeof flag, &flag,
                                       sizeof flag, &returned, &overlapped));
    EXPECT_TRUE(kport::Port().Cancel(device, nullptr));
    json state = QueryJson("state 1");
    EXPECT_EQ(state["pendingRequests"], 1);  // the map apart
    EXPECT_EQ(state["cancelsIgnored"], true);
    EXPECT_EQ(state["mapPending"], true);
    EXPECT_EQ(QueryJson("stats 1")["cancels"], 1);

    EXPECT_EQ(MervaSimCommand("cancels 1 honour"), 0);
    EXPECT_EQ(MervaSimCommand("unmap 1"), 0);
    EXPECT_EQ(MervaSimCommand("complete 1"), 0);
    state = QueryJson("state 1");
    EXPECT_EQ(state["pendingRequests"], 0);
    EXPECT_EQ(state["cancelsIgnored"], false);
    EXPECT_EQ(state["mapPending"], false);
    EXPECT_TRUE(GetOverlappedResult(device, &overlapped, &returned, FALSE));
    EXPECT_EQ(flag.value, 1u);
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(device, &mapOverlapped, &returned, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    kport::CloseInstance(device);
}

// The timed forms and short answers, as text: times in milliseconds of the device's clock
// (here four periods of 5.33 ms reach 20 ms), counts as for fail.
TEST_F(Control, TimedFaultsAndShortAnswersByText) {
    HANDLE device = Open(1);
    EXPECT_EQ(MervaSimCommand("short 1 IOCTL_GET_MAIN_FLAG 1"), 0);
    MainFlagValue flag{0};
    SetLastError(0);
    EXPECT_FALSE(Send(device, IOCTL_GET_MAIN_FLAG, flag));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_TRUE(Send(device, IOCTL_GET_MAIN_FLAG, flag));
    EXPECT_EQ(QueryJson("stats 1")["shortAnswers"]["IOCTL_GET_MAIN_FLAG"], 1);

    EXPECT_EQ(MervaSimCommand("pend 1 IOCTL_GET_MAIN_FLAG 20ms"), 0);  // every one, until cleared
    EXPECT_EQ(MervaSimCommand("cancels 1 ignore 20ms"), 0);
    Event events[2] = {Event(true), Event(true)};
    OVERLAPPED overlapped[2] = {};
    MainFlagValue flags[2] = {};
    DWORD returned = 0;
    for (int i = 0; i < 2; ++i) {
        overlapped[i].hEvent = events[i].handle;
        ASSERT_FALSE(kport::Port().Control(device, IOCTL_GET_MAIN_FLAG, &flags[i], sizeof flags[i],
                                           &flags[i], sizeof flags[i], &returned, &overlapped[i]));
    }
    EXPECT_EQ(QueryJson("state 1")["cancelsIgnored"], true);
    EXPECT_EQ(MervaSimCommand("tick 3"), 0);
    EXPECT_EQ(QueryJson("state 1")["pendingRequests"], 2);
    EXPECT_EQ(MervaSimCommand("tick 1"), 0);
    const json state = QueryJson("state 1");
    EXPECT_EQ(state["pendingRequests"], 0);
    EXPECT_EQ(state["cancelsIgnored"], false);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(GetOverlappedResult(device, &overlapped[i], &returned, FALSE)) << i;
        EXPECT_EQ(flags[i].value, 1u) << i;
    }
    EXPECT_EQ(MervaSimCommand("pend 1 IOCTL_GET_MAIN_FLAG 0"), 0);
    EXPECT_TRUE(Send(device, IOCTL_GET_MAIN_FLAG, flag));
    kport::CloseInstance(device);
}

// Sets up a client with a removal event and a pending map request, because unplugging has to wake
// both.
TEST_F(Control, UnplugPlugStallAndHeaderByText) {
    Event removal;
    Event mapEvent(true);
    HANDLE device = Open(1);
    ClientRecord client{0, 1, 0, 0, removal.Value(), 0};
    ASSERT_TRUE(Send(device, IOCTL_ATTACH_CLIENT, client));
    DriverBlock block(16, 4, 4);
    OVERLAPPED overlapped{};
    overlapped.hEvent = mapEvent.handle;
    // False is the expected answer: the request stays pending and finishes through its event. The
    // block and the OVERLAPPED must therefore stay alive until the unplug below completes it.
    ASSERT_FALSE(block.Map(device, &overlapped));
    // Works only while a block is mapped; 0x2A arrives in the shared header as 42.
    EXPECT_EQ(MervaSimCommand("header 1 driverPeriod 0x2A"), 0);
    EXPECT_EQ(block.Header().driverPeriod, 42u);
    EXPECT_EQ(MervaSimCommand("stall 1 on"), 0);
    EXPECT_TRUE(State().stalled);
    EXPECT_EQ(MervaSimCommand("unplug 1"), 0);
    // Both events come from the one unplug: the attached client learns of the removal, and the
    // pending map request is completed so that its waiter does not hang.
    EXPECT_TRUE(removal.Signalled());
    EXPECT_TRUE(mapEvent.Signalled());
    EXPECT_EQ(QueryJson("state 1")["present"], false);
    EXPECT_EQ(MervaSimCommand("plug 1"), 0);
    EXPECT_EQ(QueryJson("state 1")["present"], true);
    kport::CloseInstance(device);
}

// First disturbs one thing of each kind: a configuration key, a fault, the messages, the stall,
// the stored settings and the presence. One reset must then undo them all. State added to the
// component later belongs in this list too.
TEST_F(Control, ResetRestoresTheConfiguredDeviceAndClearsFaults) {
    HANDLE device = Open(1);
    EXPECT_EQ(MervaSimCommand("set 1 sampleWidth 2"), 0);
    EXPECT_EQ(MervaSimCommand("fail 1 IOCTL_GET_SETTINGS"), 0);
    EXPECT_EQ(MervaSimCommand("message 1 1"), 0);
    EXPECT_EQ(MervaSimCommand("stall 1 on"), 0);
    SettingsRecord s = DefaultStoredSettings();
    s.bufferLevel = 1;
    ASSERT_TRUE(Send(device, IOCTL_SET_SETTINGS, s));
    EXPECT_EQ(MervaSimCommand("unplug 1"), 0);

    EXPECT_EQ(MervaSimCommand("reset"), 0);
    const sim::Component::State state = State();
    EXPECT_TRUE(state.present);
    EXPECT_FALSE(state.stalled);
    EXPECT_EQ(state.messages, 0u);
    EXPECT_EQ(state.settings.bufferLevel, kDefaultLevel);
    // The statistics go back to 0 as well, though the entry itself remains; at() would throw if it
    // were gone.
    EXPECT_EQ(Stats().requests.at("IOCTL_SET_SETTINGS"), 0u);
    // Plugged in again, but handles from before the removal stay dead.
    MainFlagValue flag{0};
    EXPECT_FALSE(Send(device, IOCTL_GET_MAIN_FLAG, flag));
    kport::CloseInstance(device);
    // A new handle is needed for the remaining checks, as the old one is refused even though the
    // device is back.
    device = Open(1);
    SampleWidthRecord width{0, 0};
    ASSERT_TRUE(Send(device, IOCTL_GET_SAMPLE_WIDTH, width));
    // The configured width of 4 is back in place of the 2 set above.
    EXPECT_EQ(width.bytesPerSample, 4u);
    SettingsRecord read{};
    // Succeeds only if the reset also removed the lasting fault placed on this request.
    EXPECT_TRUE(Send(device, IOCTL_GET_SETTINGS, read));
    kport::CloseInstance(device);
}

// Pins down the size rule for callers: the answer is given whole or not at all, with -1 for an
// answer that does not fit as well as for a query that is not understood.
TEST_F(Control, QueryAnswersOnlyWhenTheyFit) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(MervaSimQuery("stats 1", out, sizeof out), -1);
    // The buffer was filled with 'x' beforehand, so this shows that a refused query writes an
    // empty string and leaves neither old bytes nor a cut-off answer at the start.
    EXPECT_EQ(out[0], '\0');
    char big[64];
    const int n = MervaSimQuery("handles", big, sizeof big);
    ASSERT_GT(n, 0);
    // For an answer of n characters, a buffer of n bytes is refused and one of n + 1 is just
    // enough.
    EXPECT_EQ(MervaSimQuery("handles", big, n), -1);  // no room for the terminating zero
    EXPECT_EQ(MervaSimQuery("handles", big, n + 1), n);
    EXPECT_EQ(MervaSimQuery("handles", nullptr, 0), -1);
    // In turn: no instance number, one out of range, one that is not configured, one that is no
    // number, an unknown query and an empty one.
    for (const char* bad : {"stats", "stats 9", "state 2", "state x", "weather", ""}) {
        EXPECT_EQ(MervaSimQuery(bad, big, sizeof big), -1) << bad;
    }
    // A null command is refused with 1 and not dereferenced.
    EXPECT_EQ(MervaSimCommand(nullptr), 1);
}

// Each scope installs its component and, when it ends, puts back the port that was there before.
// The scopes must end in the reverse order of their creation, which nested blocks guarantee;
// otherwise an outer component could be restored after its own scope had ended.
TEST(ActiveComponent, FollowsTheInstalledPortAndScopesNest) {
    sim::Component outer(simtest::ManualConfig());
    sim::Component inner(simtest::ManualConfig());
    kport::KernelPort* before = &kport::Port();
    {
        sim::ScopedPort a(outer);
        EXPECT_EQ(&sim::ActiveComponent(), &outer);
        {
            sim::ScopedPort b(inner);
            EXPECT_EQ(&kport::Port(), &inner);
            EXPECT_EQ(&sim::ActiveComponent(), &inner);
        }
        EXPECT_EQ(&kport::Port(), &outer);
    }
    EXPECT_EQ(&kport::Port(), before);
}

// Uses the process-wide component and not a fixture's own, so the test closes its handle and
// changes nothing that a later test would see.
TEST(DefaultComponent, IsTheBuiltInDeviceAndTheModulesDefaultPort) {
    // The variable can name another configuration, and the expectations on the built-in device
    // below would then not hold.
    if (std::getenv("MERVA_SIM_CONFIG") != nullptr)
        GTEST_SKIP() << "MERVA_SIM_CONFIG is set";
    kport::KernelPort* port = MervaSimDefaultPort();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port, &sim::DefaultComponent());
    EXPECT_EQ(sim::DefaultComponent().Clock(), sim::ClockMode::Realtime);
    HANDLE device = port->OpenA("\\\\.\\Mervakrn001");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // The built-in device has instance 1 only, so opening the second name must fail.
    EXPECT_EQ(port->OpenA("\\\\.\\Mervakrn002"), INVALID_HANDLE_VALUE);
    SampleWidthRecord width{0, 2};
    DWORD returned = 0;
    // The same record is passed as input and output, so the answer overwrites the request.
    EXPECT_TRUE(port->Control(device, IOCTL_GET_SAMPLE_WIDTH, &width, sizeof width, &width,
                              sizeof width, &returned, nullptr));
    EXPECT_EQ(width.bytesPerSample, 4u);
    EXPECT_TRUE(port->Close(device));
    // With nothing installed, the exports act on it.
    EXPECT_EQ(&sim::ActiveComponent(), &sim::DefaultComponent());
    EXPECT_EQ(MervaSimCommand("tick 1"), 1);  // its clock is real time
}

// Builds a component twice from the same path, first with a refused file and then with an accepted
// one. The variable is set before each build and its scope outlasts the component, so both builds
// read the file named here.
TEST(ComponentFromEnvironment, RefusedConfigurationLeavesNoInstancesAndSaysWhyOnce) {
    const std::string path = "sim_control_refused_config.json";
    {
        std::ofstream f(path, std::ios::binary);
        f << R"({"instances":[{"inputs":65}]})";
    }
    const std::string reason = path + ": instances[0].inputs: must be an integer from 0 to 64";
    {
        simtest::ScopedConfigVariable variable(path);
        ::testing::internal::CaptureStderr();
        // A refused configuration still gives a component and not null. Its callers can go on
        // using it; they find no instance to open and can ask for the reason.
        std::unique_ptr<sim::Component> refused = sim::ComponentFromEnvironment();
        const std::string shown = ::testing::internal::GetCapturedStderr();
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->ConfigurationRefusal(), reason);
        // On standard error once; the debugger output is standard error itself on POSIX.
        EXPECT_EQ(shown, "simulated kernel component: " + reason + "\n");
        EXPECT_EQ(refused->OpenA("\\\\.\\Mervakrn001"), INVALID_HANDLE_VALUE);
        // LastReason reports the failed open with a prefix, while ConfigurationRefusal keeps the
        // bare reason. They are separate values, which is why later commands may replace the first
        // without touching the second.
        EXPECT_EQ(refused->LastReason(), "configuration refused: " + reason);
        // Commands and reset do not lose it: the panel asks for it after its own requests.
        EXPECT_FALSE(refused->Command("unplug 1"));
        // Reset returns to the configured state, and here the refusal is part of that state, so it
        // must survive.
        refused->Reset();
        EXPECT_EQ(refused->ConfigurationRefusal(), reason);
    }
    {
        // Opening the stream truncates the file, so the refused text is replaced and not added to.
        std::ofstream f(path, std::ios::binary);
        f << R"({"instances":[{"inputs":4}]})";
    }
    {
        simtest::ScopedConfigVariable variable(path);
        ::testing::internal::CaptureStderr();
        std::unique_ptr<sim::Component> accepted = sim::ComponentFromEnvironment();
        // An accepted file must print nothing at all, so any output on standard error means that
        // something was refused.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(accepted->ConfigurationRefusal(), "");
        // The accepted file names no instance number, and its instance opens under the first name,
        // so the number defaulted to 1.
        HANDLE device = accepted->OpenA("\\\\.\\Mervakrn001");
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(accepted->Close(device));
    }
    std::remove(path.c_str());
}

}  // namespace
