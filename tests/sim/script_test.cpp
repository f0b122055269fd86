// The fault script: what the configuration reader refuses, and when the entries run on the
// manual clock (exactly, and the same every run) and on the real-time clock (also while no
// handle is open, so that a script can bring back a device the host has let go of).
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "tests/sim/sim_test_support.h"
#include "tests/support/patience.h"

namespace {

using simtest::DriverBlock;
using simtest::Event;
using simtest::SimTest;

struct Refusal {
    const char* script;  // the "script" value
    const char* where;   // the key path the message names
    const char* reason;  // a part of the reason
};

TEST(ScriptConfig, EntriesTheDeviceCannotRunAreRefusedWithTheirIndexAndNothingApplies) {
    const Refusal cases[] = {
        {R"({"at": 1})", "script", "must be an array"},
        {R"([{"at": -1, "command": "unplug 1"}])", "script[0].at", "seconds from 0"},
        {R"([{"at": "1", "command": "unplug 1"}])", "script[0].at", "seconds from 0"},
        {R"([{"at": 1}])", "script[0].command", "must be a command"},
        {R"([{"at": 1, "command": "plug 1", "when": 2}])", "script[0].when", "unknown key"},
        {R"([{"at": 1, "command": "unplug 1"}, {"at": 2, "command": "tick 5"}])",
         "script[1].command", "tick is not for a script"},
        {R"([{"at": 1, "command": "reset"}])", "script[0].command", "not for a script"},
        {R"([{"at": 1, "command": "frobnicate 1"}])", "script[0].command", "unknown command"},
        {R"([{"at": 1, "command": "unplug 3"}])", "script[0].command", "3 is not configured"},
        {R"([{"at": 1, "command": "unplug one"}])", "script[0].command", "instance from 1"},
        {R"([{"at": 1, "command": "stall 1 maybe"}])", "script[0].command", "stall K on|off"},
        {R"([{"at": 1, "command": "stopped 1 now"}])", "script[0].command", "usage: stopped K"},
        {R"([{"at": 1, "command": "fail 1 IOCTL_NO_SUCH"}])", "script[0].command",
         "unknown request"},
        {R"([{"at": 1, "command": "message 1 0x100000000"}])", "script[0].command", "32-bit"},
        {R"([{"at": 1, "command": "pend 1 IOCTL_MAP_BUFFER"}])", "script[0].command",
         "always pends"},
        {R"([{"at": 1, "command": "cancels 1 sometimes"}])", "script[0].command", "ignore|honour"},
        {R"([{"at": 1, "command": "cancels 1 honour 5ms"}])", "script[0].command", "ignore MSms"},
        {R"([{"at": 1, "command": "pend 1 IOCTL_GET_LATENCIES 5 10"}])", "script[0].command",
         "usage: pend"},
        {R"([{"at": 1, "command": "pend 1 IOCTL_GET_LATENCIES 1 0ms"}])", "script[0].command",
         "MS from 1"},
        {R"([{"at": 1, "command": "short 1 IOCTL_RELEASE_BUFFER"}])", "script[0].command",
         "answers no record"},
        {R"([{"at": 1, "command": "short 1 IOCTL_MAP_BUFFER 1"}])", "script[0].command",
         "answers no record"},
        {R"([{"at": 1, "command": "short 1 IOCTL_GET_LATENCIES 1 5ms"}])", "script[0].command",
         "usage: short"},
        {R"([{"at": 1, "command": "unmap 1 now"}])", "script[0].command", "usage: unmap K"},
        {R"([{"at": 1, "command": "header 1 noSuchField 1"}])", "script[0].command",
         "unknown header field"},
        {R"([{"at": 1, "command": "set 1 rate 12345"}])", "script[0].command",
         "12345 is not one the instance offers"},
        {R"([{"at": 1, "command": "set 1 inputs 99"}])", "script[0].command", "inputs: must be"},
        {R"([{"at": 1, "command": "set 1 number 2"}])", "script[0].command", "cannot change"},
        {R"([{"at": 1, "command": "plug 1"}])", "script[0].command", "plugged in then"},
        {R"([{"at": 1, "command": "unplug 1"}, {"at": 2, "command": "unplug 1"}])",
         "script[1].command", "already unplugged then (by entry 0)"},
        // The list's order is not the running order: the plug at 2 s comes before the unplug.
        {R"([{"at": 3, "command": "unplug 1"}, {"at": 2, "command": "plug 1"}])",
         "script[1].command", "plugged in then"},
    };
    for (const Refusal& c : cases) {
        const std::string text =
            std::string(R"({"clock": "manual", "instances": [{"number": 1}], "script": )") +
            c.script + "}";
        sim::Config out;
        out.instances.clear();
        std::string error;
        EXPECT_FALSE(sim::ParseConfig(text, "s.json", &out, &error)) << c.script;
        EXPECT_EQ(error.rfind(std::string("s.json: ") + c.where + ": ", 0), 0u)
            << c.script << " -> " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.script << " -> " << error;
        // Nothing of the refused document applies.
        EXPECT_EQ(out.clock, sim::ClockMode::Realtime);
        EXPECT_TRUE(out.instances.empty());
        EXPECT_TRUE(out.script.empty());
    }
}

TEST(ScriptConfig, TheIssueExampleIsReadInMicrosecondsWhateverTheKeyOrder) {
    // "script" before "instances": the entries are still checked against instance 2.
    const std::string text = R"({"script": [
        {"at": 2, "command": "unplug 2"}, {"at": 3, "command": "plug 2"},
        {"at": 5.0, "command": "stall 2 on"}, {"at": 5.3, "command": "stall 2 off"},
        {"at": 7, "command": "set 2 rate 96000"},
        {"at": 7.25, "command": "fail 2 IOCTL_GET_SETTINGS 2"},
        {"at": 8, "command": "set 2 input tone"}],
      "instances": [{"number": 2}]})";
    sim::Config c;
    std::string error;
    ASSERT_TRUE(sim::ParseConfig(text, "s.json", &c, &error)) << error;
    ASSERT_EQ(c.script.size(), 7u);
    const uint64_t at[] = {2000000, 3000000, 5000000, 5300000, 7000000, 7250000, 8000000};
    for (size_t i = 0; i < c.script.size(); ++i)
        EXPECT_EQ(c.script[i].atMicroseconds, at[i]) << i;
    EXPECT_EQ(c.script[4].command, "set 2 rate 96000");
}

// What the device looked like after each tick of one period.
struct Moment {
    bool present;
    bool stalled;
    uint32_t rate;
    uint64_t periods;
    std::vector<bool> ran;
    bool operator==(const Moment& o) const {
        return present == o.present && stalled == o.stalled && rate == o.rate &&
               periods == o.periods && ran == o.ran;
    }
};

class ScriptRun : public SimTest {
  protected:
    // An instance of 256-sample periods at 48000 Hz with `script`, streaming on the manual
    // clock; then `ticks` ticks of one period, the device's state after each.
    std::vector<Moment> Run(const std::string& script, int ticks) {
        sim::Config config;
        std::string error;
        EXPECT_TRUE(sim::ParseConfig(
            R"({"clock": "manual", "instances": [{"number": 1}], "script": )" + script + "}", "t",
            &config, &error))
            << error;
        Build(config);
        device_ = Open(1);
        block_.reset(new DriverBlock(kPeriod, 4, 4));
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = mapEvent_.handle;
        EXPECT_FALSE(block_->Map(device_, &overlapped_));
        EXPECT_TRUE(Start(device_, 1, period_.Value()));
        std::vector<Moment> moments;
        for (int i = 0; i < ticks; ++i) {
            EXPECT_TRUE(sim_->Command("tick 1"));
            moments.push_back(Now());
        }
        return moments;
    }

    Moment Now() {
        std::string answer;
        EXPECT_TRUE(sim_->Query("state 1", &answer));
        const nlohmann::json state = nlohmann::json::parse(answer);
        Moment m{state["present"], state["stalled"], state["streamRate"], Stats().periods, {}};
        for (const auto& e : state["script"]["entries"]) {
            m.ran.push_back(e["ran"]);
            EXPECT_TRUE(!e["ran"] || e["refused"] == "") << e.dump();
        }
        return m;
    }

    void TearDown() override {
        if (device_ != INVALID_HANDLE_VALUE)
            kport::CloseInstance(device_);
    }

    static constexpr uint32_t kPeriod = 256;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<DriverBlock> block_;
    Event mapEvent_{true};
    Event period_;
    OVERLAPPED overlapped_{};
};

// The first tick after which entry `index` shows as run (1-based), or 0.
int TickOfEntry(const std::vector<Moment>& moments, size_t index) {
    for (size_t t = 0; t < moments.size(); ++t) {
        if (moments[t].ran.at(index))
            return static_cast<int>(t + 1);
    }
    return 0;
}

// Periods of `samples` at `rate` until `seconds` have passed.
int PeriodsUntil(double seconds, double rate, double samples) {
    return static_cast<int>(std::ceil(seconds * rate / samples - 1e-9));
}

TEST_F(ScriptRun, ManualClockRunsEachEntryAtItsPeriodTheSameEveryRun) {
    const std::string script = R"([
        {"at": 0.5, "command": "stall 1 on"}, {"at": 0.6, "command": "stall 1 off"},
        {"at": 1.0, "command": "set 1 rate 96000"}, {"at": 1.5, "command": "message 1 4"},
        {"at": 2.0, "command": "unplug 1"}, {"at": 2.0, "command": "plug 1"}])";
    const int ticks = 600;
    const std::vector<Moment> first = Run(script, ticks);
    kport::CloseInstance(device_);
    device_ = INVALID_HANDLE_VALUE;
    const std::vector<Moment> second = Run(script, ticks);
    ASSERT_EQ(first.size(), second.size());
    for (size_t t = 0; t < first.size(); ++t)
        ASSERT_TRUE(first[t] == second[t]) << "tick " << t + 1;

    // At 48000 Hz until the rate change, one period every 256/48000 s.
    const int stallOn = PeriodsUntil(0.5, 48000, kPeriod);
    const int stallOff = PeriodsUntil(0.6, 48000, kPeriod);
    const int rate = PeriodsUntil(1.0, 48000, kPeriod);
    // After the rate change, the rest of the way at 96000 Hz.
    const double changedAt = rate * kPeriod / 48000.0;
    const int message = rate + PeriodsUntil(1.5 - changedAt, 96000, kPeriod);
    const int unplug = rate + PeriodsUntil(2.0 - changedAt, 96000, kPeriod);
    EXPECT_EQ(TickOfEntry(first, 0), stallOn);
    EXPECT_EQ(TickOfEntry(first, 1), stallOff);
    EXPECT_EQ(TickOfEntry(first, 2), rate);
    EXPECT_EQ(TickOfEntry(first, 3), message);
    EXPECT_EQ(TickOfEntry(first, 4), unplug);
    EXPECT_EQ(TickOfEntry(first, 5), unplug);  // same time: in the list's order, same tick

    // The stall: no periods from the device between its two entries.
    const Moment& on = first[static_cast<size_t>(stallOn - 1)];
    EXPECT_TRUE(on.stalled);
    EXPECT_EQ(first[static_cast<size_t>(stallOff - 2)].periods, on.periods);
    EXPECT_FALSE(first[static_cast<size_t>(stallOff - 1)].stalled);
    EXPECT_EQ(on.periods, static_cast<uint64_t>(stallOn));
    EXPECT_EQ(first[static_cast<size_t>(rate - 1)].rate, 96000u);
    EXPECT_EQ(first[static_cast<size_t>(rate - 2)].rate, 48000u);
    // Unplugged and plugged back in the same tick: present, and the stream is gone with the
    // removal, so no more periods.
    const Moment& back = first[static_cast<size_t>(unplug - 1)];
    EXPECT_TRUE(back.present);
    EXPECT_EQ(first.back().periods, back.periods);
}

TEST_F(ScriptRun, TimeStartsAtTheFirstStreamStartAndAnEntryAtZeroRunsBeforeAnyPeriod) {
    const std::vector<Moment> moments =
        Run(R"([{"at": 0, "command": "stall 1 on"}, {"at": 0.1, "command": "stall 1 off"}])", 30);
    ASSERT_FALSE(moments.empty());
    EXPECT_TRUE(moments[0].ran[0]);
    EXPECT_EQ(moments[0].periods, 0u);
    EXPECT_EQ(TickOfEntry(moments, 1), PeriodsUntil(0.1, 48000, kPeriod));
    EXPECT_GT(moments.back().periods, 0u);
}

// The kernel's faults from a script: an answer short by a byte, and times of the device's clock
// counted from the entry's own period (four periods of 5.33 ms reach 20 ms).
TEST_F(ScriptRun, ShortAnswersAndTimedFaultsRunAtTheirEntrysPeriod) {
    const int at = PeriodsUntil(0.1, 48000, kPeriod);
    const std::vector<Moment> moments = Run(R"([
        {"at": 0.1, "command": "short 1 IOCTL_GET_SAMPLE_WIDTH 1"},
        {"at": 0.1, "command": "pend 1 IOCTL_GET_LATENCIES 1 20ms"},
        {"at": 0.1, "command": "cancels 1 ignore 20ms"}])",
                                            at);
    ASSERT_EQ(moments.size(), static_cast<size_t>(at));
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(TickOfEntry(moments, i), at) << i;
    EXPECT_TRUE(State().cancelsIgnored);
    protocol::SampleWidthRecord width{0, 0};
    SetLastError(0);
    EXPECT_FALSE(Send(device_, protocol::IOCTL_GET_SAMPLE_WIDTH, width));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(Stats().shortAnswers.at("IOCTL_GET_SAMPLE_WIDTH"), 1u);

    Event event(true);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.handle;
    protocol::LatencyRecord latencies{};
    DWORD returned = 0;
    ASSERT_FALSE(kport::Port().Control(device_, protocol::IOCTL_GET_LATENCIES, &latencies,
                                       sizeof latencies, &latencies, sizeof latencies, &returned,
                                       &overlapped));
    ASSERT_TRUE(sim_->Command("tick 3"));
    EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_TRUE(State().cancelsIgnored) << "the ignore ended before its time";
    ASSERT_TRUE(sim_->Command("tick 1"));
    EXPECT_FALSE(State().cancelsIgnored);
    EXPECT_TRUE(GetOverlappedResult(device_, &overlapped, &returned, FALSE));
    EXPECT_EQ(latencies.outputLatency, 40);
}

TEST_F(ScriptRun, AnEntryTheDeviceRefusesWhenItRunsSaysWhyAndLeavesTheLastCommandAlone) {
    // The configuration cannot know that no block is mapped by then.
    Run(R"([{"at": 0.01, "command": "unplug 1"}, {"at": 0.02, "command": "plug 1"},
            {"at": 0.03, "command": "header 1 stopped 1"}])",
        0);
    ASSERT_TRUE(sim_->Command("tick 10"));
    std::string answer;
    ASSERT_TRUE(sim_->Query("state 1", &answer));
    const nlohmann::json entries = nlohmann::json::parse(answer)["script"]["entries"];
    EXPECT_EQ(entries[0]["refused"], "");
    EXPECT_EQ(entries[2]["ran"], true);
    EXPECT_EQ(entries[2]["refused"], "no block is mapped on instance 1");
    ASSERT_TRUE(sim_->Query("last", &answer));
    EXPECT_EQ(nlohmann::json::parse(answer)["command"], "tick 10");
    EXPECT_EQ(nlohmann::json::parse(answer)["refused"], false);
}

class ScriptRealtime : public SimTest {};

// The real-time clock: the script runs on the device's thread and goes on after the host has
// closed its last handle, so that the plug still comes.
TEST_F(ScriptRealtime, ScriptRunsOnTheDeviceThreadEvenWithNoHandleOpen) {
    sim::Config config;
    std::string error;
    ASSERT_TRUE(sim::ParseConfig(R"({"script": [{"at": 0, "command": "unplug 1"},
                                                {"at": 0.05, "command": "plug 1"}]})",
                                 "t", &config, &error))
        << error;
    Build(config);
    const int threadsBefore = sim::RunningThreads();
    HANDLE device = Open(1);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    DriverBlock block(256, 4, 4);
    Event mapEvent(true);
    Event period;
    OVERLAPPED overlapped{};
    overlapped.hEvent = mapEvent.handle;
    ASSERT_FALSE(block.Map(device, &overlapped));
    ASSERT_TRUE(Start(device, 1, period.Value()));
    // The unplug completes the pending map.
    ASSERT_EQ(WaitForSingleObject(mapEvent.handle, testsupport::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_FALSE(State().present);
    ASSERT_TRUE(kport::CloseInstance(device));
    const DWORD until = timeGetTime() + testsupport::kPatienceMs;
    while (!State().present && timeGetTime() < until)
        Sleep(5);
    EXPECT_TRUE(State().present);
    // The thread ended itself after the last entry; the next last close joins it.
    HANDLE again = Open(1);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(kport::CloseInstance(again));
    EXPECT_EQ(sim::RunningThreads(), threadsBefore);
}

}  // namespace
