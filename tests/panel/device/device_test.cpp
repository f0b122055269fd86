// The panel's device access against the simulated component: which instance answers, how
// several answers combine, the settings arithmetic, and instances that misbehave.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "panel/device/device.h"
#include "platform/kernel_port.h"
#include "protocol/records.h"
#include "protocol/requests.h"
#include "protocol/tables.h"
#include "sim/sim.h"
#include "tests/support/forwarding_port.h"

namespace {

using panel::Settings;
using protocol::SettingsRecord;

// Passes everything to the simulated component and lets a test interfere: an instance that
// disappears right after one of its opens, and replies rewritten before the panel sees them.
class FaultPort final : public testsupport::ForwardingPort {
  public:
    // One request as the panel sent it. The input is a copy, because the panel may reuse its
    // record for the reply and for the next instance.
    struct Sent {
        int instance;
        DWORD code;
        std::vector<uint8_t> input;
    };
    using Rewrite = std::function<void(int instance, DWORD code, void* reply, DWORD bytes)>;

    // The port fills its own path table, which it needs to turn the name of an open back into an
    // instance number.
    explicit FaultPort(sim::Component& sim) : ForwardingPort(sim), sim_(sim) {
        panel::FillDevicePathTable(paths_);
    }

    // Instance `instance` is unplugged as soon as its `nth` open (1-based) has succeeded.
    void VanishAfterOpen(int instance, int nth) {
        // Opens are counted from here on and for this instance alone. The count is not reset, so
        // each use needs a fresh port, which Build provides.
        vanishInstance_ = instance;
        vanishAfter_ = nth;
    }
    void SetRewrite(Rewrite rewrite) { rewrite_ = std::move(rewrite); }
    const std::vector<Sent>& SentRequests() const { return sent_; }

    HANDLE OpenW(const wchar_t* name) override {
        HANDLE h = sim_.OpenW(name);
        // A failed open is not counted and leaves no entry in the handle map.
        if (h == INVALID_HANDLE_VALUE)
            return h;
        const int instance = InstanceOf(name);
        handles_[h] = instance;
        // The caller still gets the handle of a successful open and learns of the loss at its next
        // step. With nth 1 that is a later open of the same name, with nth 2 in the settings calls
        // it is the request itself.
        if (instance == vanishInstance_ && ++opens_ == vanishAfter_) {
            EXPECT_TRUE(sim_.Unplug(instance));
        }
        return h;
    }
    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned, OVERLAPPED* overlapped) override {
        // A handle that was not opened through OpenW here is logged as instance 0, a number no
        // real instance has.
        const auto it = handles_.find(device);
        const int instance = it != handles_.end() ? it->second : 0;
        const auto* bytes = static_cast<const uint8_t*>(in);
        // Logged before the request is passed on, so a request that fails is in the list as well.
        sent_.push_back({instance, code, std::vector<uint8_t>(bytes, bytes + inBytes)});
        const BOOL ok =
            sim_.Control(device, code, in, inBytes, out, outBytes, bytesReturned, overlapped);
        // The rewrite comes after the component has done its work and only on success. It changes
        // what the caller sees, not what the component has stored.
        if (ok && rewrite_)
            rewrite_(instance, code, out, outBytes);
        return ok;
    }
    BOOL Close(HANDLE device) override {
        handles_.erase(device);
        return sim_.Close(device);
    }

  private:
    // Table indexes count from 0 and instances from 1, hence the added one; 0 means that the name
    // is not in the table.
    int InstanceOf(const wchar_t* name) const {
        for (const panel::DevicePathEntry& e : paths_) {
            if (std::wcscmp(e.path, name) == 0)
                return e.index + 1;
        }
        return 0;
    }

    sim::Component& sim_;
    panel::DevicePathTable paths_;
    std::map<HANDLE, int> handles_;
    // 0 arms nothing: the open count is raised before it is compared, so it does not equal a
    // vanishAfter_ of 0.
    int vanishInstance_ = 0;
    int vanishAfter_ = 0;
    int opens_ = 0;
    Rewrite rewrite_;
    std::vector<Sent> sent_;
};

sim::InstanceConfig Instance(int number) {
    return sim::DefaultInstance(number);
}

// Each test builds the instances it needs, calls the panel's functions with the path table, and
// checks the answer against the component's own state and counters. The tests write instances as 1
// to 4, while SendRequest takes the index from 0.
class PanelDevice : public ::testing::Test {
  protected:
    void SetUp() override { panel::FillDevicePathTable(paths_); }

    // The path table test builds no component, so there may be nothing to check. A test that
    // builds several has only its last one checked here.
    void TearDown() override {
        // Every operation closes what it opened.
        if (sim_) {
            EXPECT_EQ(sim_->OpenHandleCount(), 0u);
        }
    }

    // A manual-clock component with exactly these instances, behind a FaultPort.
    void Build(const std::vector<sim::InstanceConfig>& instances) {
        // Build may run many times in one test. The installed port goes first, then the port that
        // refers to the component, and the old component last, when sim_ is assigned; another
        // order would leave a reference to something already destroyed.
        scoped_.reset();
        port_.reset();
        sim::Config config;
        config.clock = sim::ClockMode::Manual;
        config.instances = instances;
        sim_ = std::make_unique<sim::Component>(config);
        port_ = std::make_unique<FaultPort>(*sim_);
        scoped_ = std::make_unique<sim::ScopedPort>(*port_);
    }

    // A request name that is not in the statistics counts as 0, so a test can also assert that an
    // instance was not asked.
    uint64_t Requests(int instance, const char* name) const {
        sim::Component::Stats stats;
        EXPECT_TRUE(sim_->GetStats(instance, &stats));
        const auto it = stats.requests.find(name);
        return it != stats.requests.end() ? it->second : 0;
    }

    // Asks the component directly, past the FaultPort, so a rewritten reply does not show here and
    // the list of sent requests does not grow.
    SettingsRecord Stored(int instance) const {
        sim::Component::State state;
        EXPECT_TRUE(sim_->GetState(instance, &state));
        return state.settings;
    }

    // Members are destroyed from the last to the first, so the order of the three pointers
    // matters: the port is uninstalled before it is destroyed, and the component outlives both.
    panel::DevicePathTable paths_;
    std::unique_ptr<sim::Component> sim_;
    std::unique_ptr<FaultPort> port_;
    std::unique_ptr<sim::ScopedPort> scoped_;
};

// Giving each instance a level of its own marks its record, so that a test can tell whose settings
// came back.
sim::InstanceConfig WithLevel(int number, int32_t level) {
    sim::InstanceConfig c = Instance(number);
    c.settings.bufferLevel = level;
    return c;
}

// Compares the bytes from `from` up to but not including `to`, as offsets from the start of both
// records.
bool SameBytes(const void* a, const void* b, size_t from, size_t to) {
    return std::memcmp(static_cast<const uint8_t*>(a) + from, static_cast<const uint8_t*>(b) + from,
                       to - from) == 0;
}

// Index 0 belongs to the device name ending in 001 and index 3 to the one ending in 004. The other
// functions rely on this shift by one.
TEST_F(PanelDevice, PathTableNamesInstancesOneToFour) {
    for (int i = 0; i < panel::kInstanceCount; ++i) {
        const panel::DevicePathEntry& e = paths_[static_cast<size_t>(i)];
        EXPECT_EQ(e.index, i);
        const std::wstring expected = L"\\\\.\\Mervakrn00" + std::to_wstring(i + 1);
        EXPECT_EQ(std::wstring(e.path), expected);
    }
}

// Instance 5 exists in the last case, but its name is not in the path table, so the probe must
// answer false.
TEST_F(PanelDevice, ProbeFindsAnyOfTheFourInstancesOnly) {
    struct Case {
        std::vector<int> present;
        bool expected;
    };
    for (const Case& c :
         std::vector<Case>{{{}, false}, {{4}, true}, {{2, 3}, true}, {{5}, false}}) {
        std::vector<sim::InstanceConfig> instances;
        for (int n : c.present)
            instances.push_back(Instance(n));
        Build(instances);
        EXPECT_EQ(panel::ProbeDevices(paths_), c.expected) << c.present.size();
        // Checked in every round, because TearDown sees only the component built last.
        EXPECT_EQ(sim_->OpenHandleCount(), 0u);
    }
}

TEST_F(PanelDevice, SendRequestToAbsentOrOutOfRangeInstanceFails) {
    Build({Instance(1)});
    protocol::RateRecord rate{};
    EXPECT_TRUE(panel::SendRequest(paths_, 0, protocol::IOCTL_GET_DEVICE_RATE, &rate, sizeof rate));
    EXPECT_EQ(rate.sampleRate, 48000u);
    // Only instance 1 exists, so index 1 is a valid entry whose device is absent. 4 lies just
    // behind the table, and the negative values lie before it.
    for (int instance : {1, -1, 4, INT_MIN}) {
        EXPECT_FALSE(panel::SendRequest(paths_, instance, protocol::IOCTL_GET_DEVICE_RATE, &rate,
                                        sizeof rate))
            << instance;
    }
    // Here the instance is present and can be opened; the request alone fails, and that has to
    // come back as false too.
    sim_->Fail(1, "IOCTL_GET_DEVICE_RATE", 1);
    EXPECT_FALSE(
        panel::SendRequest(paths_, 0, protocol::IOCTL_GET_DEVICE_RATE, &rate, sizeof rate));
}

// ReadSettings

TEST_F(PanelDevice, SettingsComeFromTheLowestInstanceThatAnswers) {
    struct Case {
        const char* name;
        std::vector<sim::InstanceConfig> instances;
        int failing;    // instance whose settings reads fail, 0 for none
        int answering;  // the instance whose settings come back
        bool valid;
    };
    // Level 8 differs from the 3 of the instance after it, so reading on past status 0 would show
    // in the record.
    sim::InstanceConfig unreadable = WithLevel(1, 8);
    unreadable.settingsStatus = 0;
    sim::InstanceConfig oddStatus = WithLevel(2, 4);
    // The top bit alone is set, a negative number if read as signed. It must still count as
    // non-zero.
    oddStatus.settingsStatus = 0x80000000u;
    const std::vector<Case> cases = {
        {"instances 2 and 3: 2 is read", {WithLevel(2, 2), WithLevel(3, 7)}, 0, 2, true},
        {"only instance 4", {WithLevel(4, 9)}, 0, 4, true},
        {"failed request passes on",
         {WithLevel(1, 1), WithLevel(2, 6), WithLevel(3, 3)},
         1,
         2,
         true},
        // The request succeeded, so the search stops there, but status 0 makes it unusable.
        {"status 0 is invalid", {unreadable, WithLevel(2, 3)}, 0, 1, false},
        {"any non-zero status is valid", {oddStatus}, 0, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(c.instances);
        if (c.failing != 0)
            sim_->Fail(c.failing, "IOCTL_GET_SETTINGS");
        Settings record;
        // A fill pattern instead of zeros, so that a byte ReadSettings leaves alone does not pass
        // for a stored zero.
        std::memset(&record, 0xAB, sizeof record);
        EXPECT_EQ(panel::ReadSettings(paths_, record), c.valid);
        const SettingsRecord stored = Stored(c.answering);
        // Holds for the invalid case too: with status 0 the function returns false, yet the record
        // carries what the instance answered.
        EXPECT_TRUE(SameBytes(&record, &stored, 0, protocol::kSettingsBytes));
        EXPECT_EQ(record.bufferLevel, stored.bufferLevel);
        for (const sim::InstanceConfig& inst : c.instances) {
            // Nothing behind the answering instance may be asked. In the case where instance 1
            // fails, 2 answers and 3 must have seen no settings request.
            if (inst.number > c.answering) {
                EXPECT_EQ(Requests(inst.number, "IOCTL_GET_SETTINGS"), 0u) << inst.number;
            }
        }
    }
}

// An absent device and one that fails each read end alike: the result is false, and the record
// holds usable defaults instead of what was in it before.
TEST_F(PanelDevice, SettingsWithoutAnyInstanceAreThePanelDefaults) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "instance fails every read" : "no instance");
        Build(failing ? std::vector<sim::InstanceConfig>{Instance(1)}
                      : std::vector<sim::InstanceConfig>{});
        if (failing)
            sim_->Fail(1, "IOCTL_GET_SETTINGS");
        Settings record;
        std::memset(&record, 0xAB, sizeof record);
        // A second pattern, different from the fill above, shows that the status keeps the
        // caller's value when no instance answers.
        record.status = 0x5A5A5A5Au;
        EXPECT_FALSE(panel::ReadSettings(paths_, record));
        const Settings defaults = panel::PanelDefaultSettings();
        EXPECT_TRUE(SameBytes(&record, &defaults, 280, protocol::kSettingsBytes));
        EXPECT_EQ(record.bufferLevel, 5);
        EXPECT_EQ(record.optionC, 1u);
        EXPECT_EQ(record.adjustAEnabled, 1u);
        EXPECT_EQ(record.optionD, 1u);
        EXPECT_EQ(record.status, 0x5A5A5A5Au) << "only the 336 settings bytes are filled";
    }
}

// The caller's record starts as zeros, so defaults found in the request's input were put there by
// ReadSettings before sending.
TEST_F(PanelDevice, SettingsReadRequestCarriesThePanelDefaults) {
    Build({Instance(1)});
    Settings record{};
    ASSERT_TRUE(panel::ReadSettings(paths_, record));
    const Settings defaults = panel::PanelDefaultSettings();
    int reads = 0;
    for (const FaultPort::Sent& s : port_->SentRequests()) {
        if (s.code != protocol::IOCTL_GET_SETTINGS)
            continue;
        ++reads;
        ASSERT_EQ(s.input.size(), sizeof(SettingsRecord));
        EXPECT_TRUE(SameBytes(s.input.data(), &defaults, 280, protocol::kSettingsBytes));
    }
    // One read for one instance: the presence test before it must not send a settings request of
    // its own.
    EXPECT_EQ(reads, 1);
}

// WriteSettings

TEST_F(PanelDevice, WriteOutcomeCombinesTheStatusOfEveryInstance) {
    // `outcome` is the combined result the panel acts on, not a status passed through.
    struct Case {
        std::vector<uint32_t> statuses;  // instances 1, 2, ... in order
        int outcome;
    };
    // A status of 2 or 3 gives 2, a status of 1 gives 1, and the other values tried give 0; the
    // highest over the instances wins. {1, 0, 3, 0} yields 0 up to 2 and so 2. The status is not
    // read as bits: 5 and 0x80000001 have the lowest bit set and still add nothing.
    const std::vector<Case> cases = {
        {{1, 2}, 2},
        {{3, 1}, 2},
        {{0, 1}, 1},
        {{0, 5}, 0},
        {{2, 1}, 2},
        {{1, 1}, 1},
        {{1}, 1},
        {{2}, 2},
        {{3}, 2},
        {{0}, 0},
        {{4, 0xFFFFFFFFu}, 0},
        {{0x80000001u, 1}, 1},
        {{0, 0, 0, 1}, 1},
        {{1, 0, 3, 0}, 2},
    };
    for (const Case& c : cases) {
        std::vector<sim::InstanceConfig> instances;
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            instances.push_back(Instance(static_cast<int>(i) + 1));
            instances.back().writeStatus = c.statuses[i];
        }
        Build(instances);
        Settings record = panel::PanelDefaultSettings();
        // Differs from the default level 5, so the check of the stored level proves that the write
        // arrived.
        record.bufferLevel = 3;
        const panel::WriteOutcome out = panel::WriteSettings(paths_, record);
        EXPECT_TRUE(out.accepted) << testing::PrintToString(c.statuses);
        EXPECT_EQ(out.outcome, c.outcome) << testing::PrintToString(c.statuses);
        // The loop over the instances must not stop early: in {2, 1} the outcome is settled by the
        // first one, and the second still has to receive the settings.
        for (const sim::InstanceConfig& inst : instances) {
            EXPECT_EQ(Requests(inst.number, "IOCTL_SET_SETTINGS"), 1u) << "every instance";
            EXPECT_EQ(Stored(inst.number).bufferLevel, 3);
        }
    }
}

// Outcome 0 alone is ambiguous, since accepted writes with statuses 0 and 5 give it as well.
// `accepted` is what separates that from a write nobody took.
TEST_F(PanelDevice, WriteNothingAcceptedIsFalseAndZero) {
    sim::InstanceConfig applied = Instance(2);
    // If the status of a failed request were counted, the second case would give 2 instead of 0.
    applied.writeStatus = 2;
    struct Case {
        const char* name;
        std::vector<sim::InstanceConfig> instances;
        std::vector<int> failing;
    };
    for (const Case& c : std::vector<Case>{
             {"no instance", {}, {}}, {"every request fails", {Instance(1), applied}, {1, 2}}}) {
        SCOPED_TRACE(c.name);
        Build(c.instances);
        for (int n : c.failing)
            sim_->Fail(n, "IOCTL_SET_SETTINGS");
        const panel::WriteOutcome out = panel::WriteSettings(paths_, panel::PanelDefaultSettings());
        EXPECT_FALSE(out.accepted);
        EXPECT_EQ(out.outcome, 0);
    }
}

// Instance 1 would report 2 and instance 3 reports 1. Because the request to instance 1 fails, the
// outcome is 1 and not 2, and the write as a whole still counts as accepted.
TEST_F(PanelDevice, WriteSkipsFailingInstancesAndCountsTheOthers) {
    sim::InstanceConfig one = Instance(1);
    one.writeStatus = 2;
    sim::InstanceConfig three = Instance(3);
    three.writeStatus = 1;
    Build({one, three});
    sim_->Fail(1, "IOCTL_SET_SETTINGS");
    const panel::WriteOutcome out = panel::WriteSettings(paths_, panel::PanelDefaultSettings());
    EXPECT_TRUE(out.accepted);
    EXPECT_EQ(out.outcome, 1) << "a failed request's status does not count";
}

// One working copy travels along the instances and each reply overwrites it, so a field changed by
// instance 1 reaches 2 and then 4. The caller's own record stays out of this.
TEST_F(PanelDevice, WriteSendsTheRecordAsThePreviousInstanceReturnedIt) {
    Build({Instance(1), Instance(2), Instance(4)});
    // Instance 1 answers with a changed carried-only field; the next instances receive it.
    port_->SetRewrite([](int instance, DWORD code, void* reply, DWORD) {
        // Instance 1 has already stored its input when this runs, so it keeps optionF 0 while the
        // later ones store 77.
        if (instance == 1 && code == protocol::IOCTL_SET_SETTINGS)
            static_cast<SettingsRecord*>(reply)->optionF = 77;
    });
    Settings record = panel::PanelDefaultSettings();
    record.bufferLevel = 8;
    record.optionG = 9;
    // Fills the table with 1, 4, 7 and so on, so that an entry lost or moved on the way would
    // show.
    for (size_t i = 0; i < sizeof record.rateTable / sizeof(int32_t); ++i)
        reinterpret_cast<int32_t*>(record.rateTable)[i] = static_cast<int32_t>(i * 3 + 1);
    // The status is not part of the settings bytes compared below, but the comparison with `sent`
    // covers it: the call may not write a returned status into the caller's record.
    record.status = 0xDEADBEEFu;
    const Settings sent = record;

    EXPECT_TRUE(panel::WriteSettings(paths_, record).accepted);
    EXPECT_EQ(std::memcmp(&record, &sent, sizeof record), 0) << "the caller's record is untouched";

    // These point into the port's own list, which would move them if it grew. No request goes
    // through the port after this, and Stored asks the component directly.
    std::vector<const FaultPort::Sent*> writes;
    for (const FaultPort::Sent& s : port_->SentRequests()) {
        if (s.code == protocol::IOCTL_SET_SETTINGS)
            writes.push_back(&s);
    }
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0]->instance, 1);
    EXPECT_EQ(writes[1]->instance, 2);
    EXPECT_EQ(writes[2]->instance, 4);
    // The size is asserted before the bytes are compared, so a short input cannot be read past its
    // end.
    for (const FaultPort::Sent* w : writes)
        ASSERT_EQ(w->input.size(), sizeof(SettingsRecord));
    EXPECT_TRUE(SameBytes(writes[0]->input.data(), &sent, 0, protocol::kSettingsBytes));
    EXPECT_EQ(Stored(1).optionF, 0u);
    EXPECT_EQ(Stored(2).optionF, 77u);
    EXPECT_EQ(Stored(4).optionF, 77u);
    EXPECT_EQ(Stored(4).optionG, 9u);
    EXPECT_EQ(Stored(4).bufferLevel, 8);
}

// IsDeviceIdle

TEST_F(PanelDevice, IdleUnlessAnInstanceReportsTheDeviceHeld) {
    // `busy` lists the instances to build with the flag each one reports, and `failing` those
    // whose flag request fails.
    struct Case {
        const char* name;
        std::vector<std::pair<int, uint32_t>> busy;  // instance, flag
        std::vector<int> failing;
        bool idle;
    };
    // A failing request gives no sign that the device is held. Instance 1 reports busy but fails,
    // so with an idle instance 2 the answer is idle; with a busy instance 4 it is not, because the
    // search goes on past the failure.
    const std::vector<Case> cases = {
        {"nobody holds it", {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, {}, true},
        {"busy on instance 3", {{1, 0}, {2, 0}, {3, 1}, {4, 0}}, {}, false},
        {"any non-zero flag", {{2, 0xFFFFFFFFu}}, {}, false},
        {"failing request counts as idle", {{1, 1}, {2, 0}}, {1}, true},
        {"failing instance passed over", {{1, 1}, {4, 1}}, {1}, false},
        {"no instance", {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sim::InstanceConfig> instances;
        for (const auto& [n, flag] : c.busy) {
            instances.push_back(Instance(n));
            instances.back().busy = flag;
        }
        Build(instances);
        for (int n : c.failing)
            sim_->Fail(n, "IOCTL_GET_BUSY_FLAG");
        EXPECT_EQ(panel::IsDeviceIdle(paths_), c.idle);
    }
}

TEST_F(PanelDevice, IdleStopsAtTheFirstBusyInstance) {
    std::vector<sim::InstanceConfig> instances = {Instance(1), Instance(2), Instance(3),
                                                  Instance(4)};
    // Index 2 is instance 3, so one instance is left behind it that must not be asked.
    instances[2].busy = 1;
    Build(instances);
    EXPECT_FALSE(panel::IsDeviceIdle(paths_));
    EXPECT_EQ(Requests(3, "IOCTL_GET_BUSY_FLAG"), 1u);
    EXPECT_EQ(Requests(4, "IOCTL_GET_BUSY_FLAG"), 0u);
}

// FindAsioRate, FindDeviceRate

void PublishAsioState(int instance, uint32_t deviceCount, uint32_t rate) {
    // A free function without access to the fixture, hence its own path table. Requests go through
    // whatever port is installed, so Build has to come first.
    panel::DevicePathTable paths;
    panel::FillDevicePathTable(paths);
    // The values are placed by position: the device count is the second member and the rate the
    // third.
    protocol::AsioStateRecord state{0, deviceCount, rate, {}};
    // `instance` counts from 1 and SendRequest from 0. A failed assertion leaves only this helper;
    // the calling test runs on.
    ASSERT_TRUE(panel::SendRequest(paths, instance - 1, protocol::IOCTL_SET_ASIO_STATE, &state,
                                   sizeof state));
}

TEST_F(PanelDevice, AsioRateComesFromTheFirstInstanceAnAsioDriverHolds) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> states;  // instances 1.. : count, rate
        std::vector<int> failing;
        panel::RateAnswer expected;
    };
    // A count of 0 means that no driver holds the instance, so its stored rate is passed over: {0,
    // 44100}, {1, 96000} gives 96000. The count 0x80000000 would be negative as a signed number
    // and would then be missed by a test for more than 0.
    const std::vector<Case> cases = {
        {"count 0 passes over", {{0, 44100}, {1, 96000}}, {}, {true, 96000}},
        {"first with a count wins", {{2, 88200}, {1, 96000}}, {}, {true, 88200}},
        {"count is unsigned", {{0x80000000u, 192000}}, {}, {true, 192000}},
        {"failing request passes over", {{1, 44100}, {1, 48000}}, {1}, {true, 48000}},
        {"nobody holds it", {{0, 44100}, {0, 48000}}, {}, {false, 0}},
        {"every request fails", {{1, 44100}}, {1}, {false, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sim::InstanceConfig> instances;
        for (size_t i = 0; i < c.states.size(); ++i)
            instances.push_back(Instance(static_cast<int>(i) + 1));
        Build(instances);
        // The states are stored by requests and not by the configuration, so this can happen only
        // after Build.
        for (size_t i = 0; i < c.states.size(); ++i)
            PublishAsioState(static_cast<int>(i) + 1, c.states[i].first, c.states[i].second);
        for (int n : c.failing)
            sim_->Fail(n, "IOCTL_GET_ASIO_STATE");
        const panel::RateAnswer got = panel::FindAsioRate(paths_);
        EXPECT_EQ(got.found, c.expected.found);
        // The rate is compared only when one was found; without an answer just `found` is checked.
        if (c.expected.found) {
            EXPECT_EQ(got.rate, c.expected.rate);
        }
    }
}

// An instance counts only if it answers both the identity and the rate request. In the third case
// instance 1 fails the first and instance 2 the second, so the rate is the 176400 of instance 3.
TEST_F(PanelDevice, DeviceRateComesFromTheFirstInstanceThatAnswersBoth) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, uint32_t>> instances;  // number, rate
        std::vector<std::pair<int, const char*>> failing;
        panel::RateAnswer expected;
    };
    const std::vector<Case> cases = {
        {"only instance 4", {{4, 88200}}, {}, {true, 88200}},
        {"lowest instance first", {{2, 44100}, {3, 96000}}, {}, {true, 44100}},
        {"failed identity or rate passes over",
         {{1, 44100}, {2, 48000}, {3, 176400}},
         {{1, "IOCTL_GET_DEVICE_IDENTITY"}, {2, "IOCTL_GET_DEVICE_RATE"}},
         {true, 176400}},
        {"no answer", {{1, 44100}}, {{1, "IOCTL_GET_DEVICE_RATE"}}, {false, 0}},
        {"no instance", {}, {}, {false, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sim::InstanceConfig> instances;
        for (const auto& [n, rate] : c.instances) {
            instances.push_back(Instance(n));
            instances.back().rate = rate;
        }
        Build(instances);
        // Fails one named request on one instance, so that its other requests still work.
        for (const auto& [n, request] : c.failing)
            sim_->Fail(n, request);
        const panel::RateAnswer got = panel::FindDeviceRate(paths_);
        EXPECT_EQ(got.found, c.expected.found);
        if (c.expected.found) {
            EXPECT_EQ(got.rate, c.expected.rate);
        }
    }
}

// ClampOffsets, SameSettings

TEST(PanelSettings, ClampOffsetsKeepsAdjustmentsWithinTheLevelBound) {
    struct Case {
        int32_t level;
        uint32_t enabledA;
        int32_t adjustA;
        uint32_t enabledB;
        int32_t adjustB;
        int32_t expectedA;
        int32_t expectedB;
    };
    // The bound depends on the level: 2 at level 0, 8 at level 4, 12 at level 5 and 70 at level 9.
    // At level 5 an adjustment of 12 stays and 13 becomes 12; -13 becomes -12. The extreme values
    // check that picking the level and clamping do not overflow.
    const Case cases[] = {
        {5, 0, 7, 1, 7, 0, 7},  // disabled: zero whatever the value
        {0, 1, -20, 1, 20, -2, 2},
        {5, 1, 12, 1, -12, 12, -12},  // bound 12 at the default level, inclusive
        {5, 1, 13, 1, -13, 12, -12},
        {9, 1, 100, 0, -100, 70, 0},
        {4, 0xFFFFFFFFu, INT32_MIN, 2, INT32_MAX, -8, 8},  // any non-zero enables
        {-3, 1, 5, 1, -5, 2, -2},                          // below 0 is level 0
        {42, 1, 71, 1, 69, 70, 69},                        // above 9 is level 9
        {INT32_MIN, 1, INT32_MAX, 1, INT32_MIN, 2, -2},
        {INT32_MAX, 1, INT32_MAX, 0, 0, 70, 0},
    };
    for (const Case& c : cases) {
        Settings record = panel::PanelDefaultSettings();
        record.bufferLevel = c.level;
        record.adjustAEnabled = c.enabledA;
        record.adjustA = c.adjustA;
        record.adjustBEnabled = c.enabledB;
        record.adjustB = c.adjustB;
        record.optionG = 3;
        // Taken before the clamp. The two adjustments are copied over afterwards, so the
        // comparison of the whole record covers every other field, with level -3 or 42 staying as
        // it was.
        Settings before = record;
        panel::ClampOffsets(record);
        EXPECT_EQ(record.adjustA, c.expectedA) << "level " << c.level << " A " << c.adjustA;
        EXPECT_EQ(record.adjustB, c.expectedB) << "level " << c.level << " B " << c.adjustB;
        // Nothing else moves, not even a level outside the table.
        before.adjustA = record.adjustA;
        before.adjustB = record.adjustB;
        EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0) << "level " << c.level;
    }
}

TEST(PanelSettings, SameSettingsComparesWhatTheUserOrDeviceCaresAbout) {
    using Change = std::function<void(Settings & a, Settings & b)>;
    struct Case {
        const char* name;
        Change change;
        bool same;
    };
    // There are three kinds of field. Some are ignored, such as rateTable and status. Some count
    // only as zero or non-zero, so optionA 1 and 5 are the same. The rest are compared exactly, so
    // optionD 1 and 2 differ.
    const std::vector<Case> cases = {
        {"identical", [](Settings&, Settings&) {}, true},
        {"rateTable", [](Settings&, Settings& b) { b.rateTable[3][1] = 99; }, true},
        {"optionC", [](Settings&, Settings& b) { b.optionC = 0; }, true},
        {"optionF", [](Settings&, Settings& b) { b.optionF = 4; }, true},
        {"optionG", [](Settings&, Settings& b) { b.optionG = 4; }, true},
        {"status", [](Settings& a, Settings& b) { a.status = 1, b.status = 2; }, true},
        {"optionA 1 and 5", [](Settings& a, Settings& b) { a.optionA = 1, b.optionA = 5; }, true},
        {"optionA 0 and 1", [](Settings&, Settings& b) { b.optionA = 1; }, false},
        {"optionB 7 and 0x80000000",
         [](Settings& a, Settings& b) { a.optionB = 7, b.optionB = 0x80000000u; }, true},
        {"optionB 0 and 2", [](Settings&, Settings& b) { b.optionB = 2; }, false},
        {"bufferLevel", [](Settings&, Settings& b) { b.bufferLevel = 6; }, false},
        {"rateMatchOff 0 and 1", [](Settings&, Settings& b) { b.rateMatchOff = 1; }, false},
        {"rateMatchOff exact",
         [](Settings& a, Settings& b) { a.rateMatchOff = 1, b.rateMatchOff = 2; }, false},
        {"adjustAEnabled 1 and 2", [](Settings&, Settings& b) { b.adjustAEnabled = 2; }, true},
        {"adjustAEnabled 1 and 0", [](Settings&, Settings& b) { b.adjustAEnabled = 0; }, false},
        {"adjustA while enabled", [](Settings&, Settings& b) { b.adjustA = -1; }, false},
        {"adjustA while disabled",
         [](Settings& a, Settings& b) {
             // With A disabled on both sides its value has no effect, so 5 against the default is
             // no difference.
             a.adjustAEnabled = 0, b.adjustAEnabled = 0, b.adjustA = 5;
         },
         true},
        {"adjustBEnabled 1 and 0", [](Settings&, Settings& b) { b.adjustBEnabled = 0; }, false},
        {"adjustB while enabled", [](Settings&, Settings& b) { b.adjustB = 3; }, false},
        {"adjustB while disabled",
         [](Settings& a, Settings& b) {
             // The same for B, this time with the change in the first record.
             a.adjustBEnabled = 0, b.adjustBEnabled = 0, a.adjustB = 5;
         },
         true},
        {"outputMode", [](Settings&, Settings& b) { b.outputMode = 1; }, false},
        {"optionD exact", [](Settings& a, Settings& b) { a.optionD = 1, b.optionD = 2; }, false},
        {"optionE exact", [](Settings& a, Settings& b) { a.optionE = 3, b.optionE = 4; }, false},
    };
    for (const Case& c : cases) {
        // Both start from the stored defaults, and a case changes only what it is about. The cases
        // for a changed adjustment rely on both adjustments being enabled there.
        Settings a = protocol::DefaultStoredSettings();
        Settings b = a;
        c.change(a, b);
        EXPECT_EQ(panel::SameSettings(a, b), c.same) << c.name;
        // The order of the arguments must not matter, which also covers the cases that change only
        // one side.
        EXPECT_EQ(panel::SameSettings(b, a), c.same) << c.name << " (swapped)";
    }
}

// Instances that misbehave

TEST_F(PanelDevice, InstanceThatVanishesAfterThePresenceTestIsPassedOver) {
    // The presence test is the first open; the request's own open is the second. Vanishing
    // after the first makes the request's open fail, after the second the request itself.
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth == 1 ? "gone before the request's open" : "gone during the request");
        // Instance 1 gets values that would stand out if it were counted: level 1, write status 2
        // and a busy flag. The expected results 7, 1 and idle can come only from instance 2.
        sim::InstanceConfig one = WithLevel(1, 1);
        one.writeStatus = 2;
        one.busy = 1;
        sim::InstanceConfig two = WithLevel(2, 7);
        two.writeStatus = 1;

        Build({one, two});
        port_->VanishAfterOpen(1, nth);
        Settings record{};
        EXPECT_TRUE(panel::ReadSettings(paths_, record));
        EXPECT_EQ(record.bufferLevel, 7);

        // Built anew for each operation, because the one before has unplugged instance 1 and used
        // up the port's count of opens.
        Build({one, two});
        port_->VanishAfterOpen(1, nth);
        const panel::WriteOutcome out = panel::WriteSettings(paths_, panel::PanelDefaultSettings());
        EXPECT_TRUE(out.accepted);
        EXPECT_EQ(out.outcome, 1);

        Build({one, two});
        port_->VanishAfterOpen(1, nth);
        // Instance 1 would have reported busy, but it is gone before its flag can be read, and
        // instance 2 is idle.
        EXPECT_TRUE(panel::IsDeviceIdle(paths_));

        // The two rate searches open directly: the first open is the request's.
        if (nth == 1) {
            Build({one, two});
            port_->VanishAfterOpen(1, 1);
            // Opens instance 2 only, so the first open of instance 1 is still the one made by the
            // search.
            PublishAsioState(2, 1, 96000);
            EXPECT_EQ(panel::FindAsioRate(paths_).rate, 96000);

            Build({one, two});
            // Set on the component itself, without an open or a request through the port. 88200
            // also differs from the 48000 an instance has by default.
            ASSERT_TRUE(sim_->Set(2, "rate", "88200"));
            port_->VanishAfterOpen(1, 2);  // the identity goes through, the rate does not
            const panel::RateAnswer rate = panel::FindDeviceRate(paths_);
            EXPECT_TRUE(rate.found);
            EXPECT_EQ(rate.rate, 88200);
        }
    }
}

TEST_F(PanelDevice, HostileRepliesStayWithinTheRecords) {
    Build({Instance(1), Instance(2)});
    // Every reply of instance 1 is filled with ones and claims the longest identity possible.
    port_->SetRewrite([](int instance, DWORD code, void* reply, DWORD bytes) {
        if (instance != 1)
            return;
        // `bytes` is the size of the caller's output buffer, so the fill covers the whole reply
        // and ends with it.
        std::memset(reply, 0xFF, bytes);
        if (code == protocol::IOCTL_GET_DEVICE_IDENTITY)
            static_cast<protocol::DeviceIdentityRecord*>(reply)->length = 0xFFFFFFFFu;
    });
    const panel::RateAnswer rate = panel::FindDeviceRate(paths_);
    EXPECT_TRUE(rate.found);
    // The rate is a signed number in the answer, so 32 set bits arrive as -1. `found` is therefore
    // what tells whether there is a rate, not its sign.
    EXPECT_EQ(rate.rate, -1) << "instance 1 answered; its rate is carried as it came";

    Settings record{};
    EXPECT_TRUE(panel::ReadSettings(paths_, record)) << "status all ones is non-zero";
    EXPECT_EQ(record.bufferLevel, -1);
    // The reply has also set adjustAEnabled to all ones, which counts as enabled; otherwise the
    // clamp would give 0 here and not -2.
    record.adjustA = -20;
    panel::ClampOffsets(record);
    EXPECT_EQ(record.adjustA, -2) << "level -1 takes level 0's bound";

    const panel::WriteOutcome out = panel::WriteSettings(paths_, panel::PanelDefaultSettings());
    EXPECT_TRUE(out.accepted);
    EXPECT_EQ(out.outcome, 1) << "status all ones reports nothing; instance 2 applied";
    // A flag of all ones is non-zero, so instance 1 counts as holding the device.
    EXPECT_FALSE(panel::IsDeviceIdle(paths_));
}

// The identity request has only to succeed for the search to go on to the rate. The length it
// reports must neither stop the search nor change the rate that is found.
TEST_F(PanelDevice, IdentityLengthOutOfRangeDoesNotStopTheRateSearch) {
    for (uint32_t length : {2049u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        sim::InstanceConfig only = Instance(3);
        only.rate = 352800;
        Build({only});
        // Captured by value, because the port keeps this function beyond the statement. The
        // instance number is ignored, as there is only one instance.
        port_->SetRewrite([length](int, DWORD code, void* reply, DWORD) {
            if (code == protocol::IOCTL_GET_DEVICE_IDENTITY)
                static_cast<protocol::DeviceIdentityRecord*>(reply)->length = length;
        });
        const panel::RateAnswer rate = panel::FindDeviceRate(paths_);
        EXPECT_TRUE(rate.found) << length;
        EXPECT_EQ(rate.rate, 352800) << length;
    }
}

}  // namespace
