// Every request the driver sends, failing at every place it is sent, in every transport state
// it is sent in: once, and from then on. Each row drives a driver object on a simulated device
// (manual clock) to its state, makes the request fail, performs the operation and checks the
// result, the state afterwards and what the following operations do. Releasing the object at
// the end, with the failure still in force, must give back every handle, event, block and
// registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/com/class_table.h"
#include "platform/kernel_port.h"
#include "protocol/requests.h"
#include "tests/driver/asio/test_host.h"
#include "tests/support/platform_handles.h"
#include "tests/fault_matrix/fault_port.h"
#include "tests/support/stream_host.h"
#include "tests/support/driver_test_access.h"

namespace faultmatrix {
namespace {

constexpr ASIOLong kSize = 256;
constexpr uint32_t kOpenRate = 48000;
constexpr uint32_t kPresetRate = 44100;
constexpr uint32_t kNewRate = 96000;
constexpr int32_t kStoredLevel = 2;
constexpr int32_t kLaterLevel = 7;
constexpr int32_t kDefaultLevel = 5;

enum class State { None, Idle, Prepared, Running, Stopped };
enum class Op {
    Create,
    GetBufferSize,
    GetLatencies,
    CanSampleRate,
    SetNewRate,
    SetSameRate,
    CreateBuffers,
    Start,
    Stop,
    DisposeBuffers,
    Period,
    Message,
    Release,
    Removal,
};

const char* OpName(Op op) {
    switch (op) {
        case Op::Create:
            return "create";
        case Op::GetBufferSize:
            return "getBufferSize";
        case Op::GetLatencies:
            return "getLatencies";
        case Op::CanSampleRate:
            return "canSampleRate";
        case Op::SetNewRate:
            return "setSampleRateNew";
        case Op::SetSameRate:
            return "setSampleRateSame";
        case Op::CreateBuffers:
            return "createBuffers";
        case Op::Start:
            return "start";
        case Op::Stop:
            return "stop";
        case Op::DisposeBuffers:
            return "disposeBuffers";
        case Op::Period:
            return "period";
        case Op::Message:
            return "message";
        case Op::Release:
            return "release";
        case Op::Removal:
            return "removal";
    }
    return "?";
}

const char* StateName(State state) {
    switch (state) {
        case State::None:
            return "Construction";
        case State::Idle:
            return "Idle";
        case State::Prepared:
            return "Prepared";
        case State::Running:
            return "Running";
        case State::Stopped:
            return "Stopped";
    }
    return "?";
}

class Matrix;
using Expectation = void (*)(Matrix& m);

// `first`: a request that fails once before, to reach a place only a failure leads to.
// `expectShort`: the outcome when the request is answered short instead of failing, where it
// differs from `expect` (the device did what it was asked and only its answer was short).
struct Row {
    const char* request;
    Op op;
    std::vector<State> states;
    int skip;
    Expectation expect;
    const char* first;
    Expectation expectShort = nullptr;
};

struct Case {
    const char* request;
    Op op;
    State state;
    int skip;
    Expectation expect;
    const char* first;
    bool always;
    Fault fault = Fault::Fail;
};

// What the operation handed back.
struct Outcome {
    ASIOError result = ASE_OK;
    ASIOLong values[4] = {-1, -1, -1, -1};
    ULONG left = 0;
};

sim::Config Device() {
    sim::Config config = testsupport::ManualDevice(kOpenRate);
    config.instances[0].settings.bufferLevel = kStoredLevel;
    return config;
}

class Matrix {
  public:
    explicit Matrix(const Case& c) : row(c) {}

    void Build() {
        host = std::make_unique<testsupport::StreamHost>(Device());
        port = std::make_unique<FaultPort>(host->component);
        scoped = std::make_unique<sim::ScopedPort>(*port);
        handles.Take();
    }

    // Creates the driver object; false without a device.
    bool Create() {
        port->Label(OpName(Op::Create));
        const bool found = host->Create();
        if (host->asio != nullptr)
            EngineTestAccess::RateSettleIntervalMs(DriverTestAccess::Devices(*Object())) = 0;
        return found;
    }

    AsioOurs* Object() const { return host->Object(); }
    IASIO* Asio() const { return host->asio; }
    sim::Component& Sim() const { return host->component; }
    sim::Component::State SimState() const {
        sim::Component::State state;
        Sim().GetState(1, &state);
        return state;
    }
    // Requests of that name that failed as the driver sees them: refused, or, in a case of
    // short answers, answered short.
    uint64_t Failures(const char* name) const {
        sim::Component::Stats stats;
        Sim().GetStats(1, &stats);
        auto it = stats.failures.find(name);
        uint64_t failed = it == stats.failures.end() ? 0 : it->second;
        if (row.fault == Fault::Short) {
            auto answered = stats.shortAnswers.find(name);
            failed += answered == stats.shortAnswers.end() ? 0 : answered->second;
        }
        return failed;
    }

    void Drive(State state) {
        if (state == State::None)
            return;
        ASSERT_TRUE(Create());
        ASIOLong in = 0;
        ASIOLong out = 0;
        ASSERT_EQ(Asio()->getChannels(&in, &out), ASE_OK);
        if (state == State::Idle)
            return;
        ASSERT_EQ(host->CreateBuffers(2, 2, kSize), ASE_OK);
        if (state == State::Prepared)
            return;
        ASSERT_EQ(Asio()->start(), ASE_OK);
        ASSERT_TRUE(host->TickAndWait(1, 1));
        if (state == State::Stopped) {
            ASSERT_EQ(Asio()->stop(), ASE_OK);
        }
    }

    // Steps the device and waits until the event thread asked for the position and finished.
    void TickAndSettle() {
        const int before = port->Sent("IOCTL_GET_STREAM_POSITION");
        ASSERT_TRUE(Sim().Tick(1));
        ASSERT_TRUE(testsupport::Eventually(
            [&] { return port->Sent("IOCTL_GET_STREAM_POSITION") > before; }));
        host->Settle();
    }

    // A device message, waited for until the event thread has asked for it.
    void SignalMessage(uint32_t bits) {
        const int before = port->Sent("IOCTL_GET_ASIO_MESSAGE");
        ASSERT_TRUE(Sim().Message(1, bits));
        ASSERT_TRUE(
            testsupport::Eventually([&] { return port->Sent("IOCTL_GET_ASIO_MESSAGE") > before; }));
    }
    // Waits until the handler of the last message has returned: a second signal, given after
    // the first request went out, is only taken once the first handler is done.
    // Signals a message and waits until the event thread has finished handling it: it handles
    // one at a time and fetches each with one request, so once as many are handled as were
    // fetched, this one is done.
    void AwaitMessageHandled() {
        const int before = port->Sent("IOCTL_GET_ASIO_MESSAGE");
        ASSERT_TRUE(Sim().Message(1, protocol::kMessageNoAction));
        ASSERT_TRUE(
            testsupport::Eventually([&] { return port->Sent("IOCTL_GET_ASIO_MESSAGE") > before; }));
        const auto fetched = static_cast<uint32_t>(port->Sent("IOCTL_GET_ASIO_MESSAGE"));
        ASSERT_TRUE(testsupport::Eventually([&] {
            return EngineTestAccess::MessagesHandled(DriverTestAccess::Devices(*Object())) >=
                   fetched;
        }));
    }

    void Perform() {
        port->Label(OpName(row.op));
        switch (row.op) {
            case Op::Create:
                outcome.result = Create() ? ASIOTrue : ASIOFalse;
                break;
            case Op::GetBufferSize:
                outcome.result = Asio()->getBufferSize(&outcome.values[0], &outcome.values[1],
                                                       &outcome.values[2], &outcome.values[3]);
                break;
            case Op::GetLatencies:
                outcome.result = Asio()->getLatencies(&outcome.values[0], &outcome.values[1]);
                break;
            case Op::CanSampleRate:
                outcome.result = Asio()->canSampleRate(kOpenRate);
                break;
            case Op::SetNewRate:
                outcome.result = Asio()->setSampleRate(kNewRate);
                break;
            case Op::SetSameRate:
                outcome.result = Asio()->setSampleRate(kOpenRate);
                break;
            case Op::CreateBuffers:
                // The stored level changes after construction, so that the object shows
                // which read it took its settings from.
                ASSERT_TRUE(Sim().Set(1, "settings",
                                      "{\"bufferLevel\":" + std::to_string(kLaterLevel) + "}"));
                port->Label(OpName(row.op));
                outcome.result = host->CreateBuffers(2, 2, kSize);
                break;
            case Op::Start:
                outcome.result = Asio()->start();
                break;
            case Op::Stop:
                outcome.result = Asio()->stop();
                break;
            case Op::DisposeBuffers:
                outcome.result = Asio()->disposeBuffers();
                break;
            case Op::Period:
                TickAndSettle();
                break;
            case Op::Message:
                SignalMessage(protocol::kMessageResetRequest);
                break;
            case Op::Release:
                outcome.left = host->Release();
                break;
            case Op::Removal:
                ASSERT_TRUE(Sim().Unplug(1));
                ASSERT_TRUE(testsupport::Eventually([&] {
                    return !EngineTestAccess::Slot(DriverTestAccess::Devices(*Object()), 0)
                                .IsOpen();
                }));
                break;
        }
    }

    // Whatever the failure left, the object goes without leaving anything behind.
    void Finish() {
        port->Label("teardown");
        // A release that meets a reset request still on its way to the host returns before
        // the object is gone: the event thread ends it once the host's handler returns.
        if (host->asio != nullptr) {
            EXPECT_TRUE(host->ReleaseLast());
        }
        EXPECT_TRUE(testsupport::Eventually([] { return liveObjectCount.load() == 0; }));
        EXPECT_EQ(Sim().OpenHandleCount(), 0u) << "instance handles left open";
        const sim::Component::State state = SimState();
        EXPECT_EQ(state.attachedClients, 0);
        EXPECT_FALSE(state.mapPending) << "a shared block is still mapped";
        EXPECT_TRUE(handles.Unchanged()) << "events or threads left open";
        scoped.reset();
        port.reset();
        host.reset();
    }

    // From wherever the object is, on to a host callback on the event thread.
    void GoesOnStreaming() {
        AsioOurs* object = Object();
        if (DriverTestAccess::BufferSize(*object) == 0) {
            ASSERT_EQ(host->CreateBuffers(2, 2, kSize), ASE_OK);
        }
        if (DriverTestAccess::Running(*object) == 0) {
            const int calls = host->CallCount();
            ASSERT_EQ(Asio()->start(), ASE_OK);
            ASSERT_EQ(host->CallCount(), calls + 1) << "the priming bufferSwitch";
        }
        // A device whose stop failed kept counting, so one step may bring more than one period.
        const uint64_t position = host->Position();
        ASSERT_TRUE(host->TickAndWait(1, 1));
        EXPECT_GT(host->Position(), position);
        EXPECT_EQ((host->Position() - position) % kSize, 0u);
    }

    bool HasBuffers() const {
        return row.state == State::Prepared || row.state == State::Running ||
               row.state == State::Stopped;
    }

    size_t ResetRequests() const { return host->MessageCount(kAsioResetRequest); }

    double Rate() const {
        ASIOSampleRate rate = 0;
        EXPECT_EQ(Asio()->getSampleRate(&rate), ASE_OK);
        return rate;
    }

    Case row;
    Outcome outcome;
    std::unique_ptr<testsupport::StreamHost> host;
    std::unique_ptr<FaultPort> port;
    std::unique_ptr<sim::ScopedPort> scoped;
    testsupport::HandleCount handles;
};

void NoDevice(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASIOFalse);
    char message[124];
    m.Asio()->getErrorMessage(message);
    EXPECT_STREQ(message, "Can not found a device. Please connect the device.");
    ASIOLong sizes[4] = {};
    EXPECT_EQ(m.Asio()->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_NotPresent);
    EXPECT_EQ(m.host->CreateBuffers(1, 0, kSize), ASE_NotPresent);
    EXPECT_EQ(m.Asio()->start(), ASE_NotPresent);
    EXPECT_EQ(m.Sim().OpenHandleCount(), 0u);
    EXPECT_EQ(m.SimState().attachedClients, 0);
}

void OpenRatePreset(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASIOTrue);
    EXPECT_EQ(m.Rate(), kPresetRate);
    m.GoesOnStreaming();
}

// The driver takes 2 bytes per sample; a device that runs wider refuses blocks sized for
// that, and the buffers fail with nothing held.
void WidthPreset(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASIOTrue);
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    ASSERT_EQ(m.Asio()->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTInt16LSB);
    EXPECT_EQ(EngineTestAccess::SampleWidth(DriverTestAccess::Devices(*m.Object())), 2);
    EXPECT_EQ(m.host->CreateBuffers(2, 2, kSize), ASE_NoMemory);
    EXPECT_EQ(DriverTestAccess::BufferSize(*m.Object()), 0);
    EXPECT_FALSE(m.SimState().mapPending);
    EXPECT_FALSE(EngineTestAccess::Slot(DriverTestAccess::Devices(*m.Object()), 0).HoldsBlocks());
}

void NoChannels(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASIOTrue);
    ASIOLong in = -1;
    ASIOLong out = -1;
    EXPECT_EQ(m.Asio()->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(m.host->CreateBuffers(1, 0, kSize), ASE_InvalidParameter);
    EXPECT_EQ(DriverTestAccess::BufferSize(*m.Object()), 0);
}

void Unaffected(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASIOTrue);
    EXPECT_EQ(m.Rate(), kOpenRate);
    m.GoesOnStreaming();
}

void DefaultLevel(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASIOTrue);
    EXPECT_EQ(DriverTestAccess::Settings(*m.Object()).bufferLevel, kDefaultLevel);
    m.GoesOnStreaming();
}

// The object is where it was before the failing query, and goes on from there.
void StateKept(Matrix& m) {
    AsioOurs* object = m.Object();
    EXPECT_EQ(DriverTestAccess::BufferSize(*object) != 0, m.row.state != State::Idle);
    EXPECT_EQ(DriverTestAccess::Running(*object) != 0, m.row.state == State::Running);
    EXPECT_EQ(m.SimState().mapPending, m.row.state != State::Idle);
}

void LimitsUnknown(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_NotPresent);
    for (ASIOLong v : m.outcome.values)
        EXPECT_EQ(v, 0);
    StateKept(m);
    if (m.row.state != State::Idle || !m.row.always)
        m.GoesOnStreaming();
}

// Without the device's own figures there is no latency to report: the call fails rather than
// answer a figure without them, and a later call that reads them answers them all.
void DeviceLatencyUnknown(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_HWMalfunction);
    EXPECT_EQ(m.outcome.values[0], 0);
    EXPECT_EQ(m.outcome.values[1], 0);
    if (!m.row.always) {
        const sim::InstanceConfig device = Device().instances[0];
        ASIOLong in = 0;
        ASIOLong out = 0;
        ASSERT_EQ(m.Asio()->getLatencies(&in, &out), ASE_OK);
        EXPECT_GE(in, device.latencies.input);
        EXPECT_GE(out, device.latencies.output);
    }
    StateKept(m);
    m.GoesOnStreaming();
}

void LatencyWithoutLimits(Matrix& m) {
    const sim::InstanceConfig device = Device().instances[0];
    if (m.row.state == State::Idle) {
        // Without buffers the preferred size stands for theirs: without it, no figure.
        EXPECT_EQ(m.outcome.result, ASE_HWMalfunction);
        EXPECT_EQ(m.outcome.values[0], 0);
        EXPECT_EQ(m.outcome.values[1], 0);
    } else {
        EXPECT_EQ(m.outcome.result, ASE_OK);
        // With buffers their size is used and the limits are not needed.
        ASIOLong in = 0;
        ASIOLong out = 0;
        EXPECT_EQ(m.outcome.values[0], device.latencies.input + kSize);
        if (!m.row.always) {
            ASSERT_EQ(m.Asio()->getLatencies(&in, &out), ASE_OK);
            EXPECT_EQ(out, m.outcome.values[1]);
        }
    }
    StateKept(m);
    if (m.row.state != State::Idle || !m.row.always)
        m.GoesOnStreaming();
}

void RateRefused(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_NoClock);
    EXPECT_EQ(m.Rate(), kOpenRate);
    StateKept(m);
    if (!m.row.always) {
        EXPECT_EQ(m.Asio()->canSampleRate(kOpenRate), ASE_OK);
    }
    m.GoesOnStreaming();
}

void RateChangeRefused(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_NoClock);
    EXPECT_EQ(m.Rate(), kOpenRate);
    EXPECT_EQ(m.SimState().streamRate, kOpenRate);
    EXPECT_EQ(m.ResetRequests(), 0u) << "nothing changed, nothing to reset";
    EXPECT_EQ(
        testsupport::ReadSessionFlag(m.Object(), &DriverTestAccess::Session::madeForOtherRate), 0);
    StateKept(m);
    m.GoesOnStreaming();
}

// The rate changed: with buffers the host is asked for a reset from within the call, and the
// object refuses to start again; without buffers it streams at the new rate.
void RateChangedTo(Matrix& m, double expected) {
    EXPECT_EQ(m.outcome.result, ASE_OK);
    EXPECT_EQ(m.Rate(), expected);
    if (m.HasBuffers()) {
        EXPECT_EQ(m.ResetRequests(), 1u);
        EXPECT_EQ(testsupport::ReadFlag(m.Object(), &ResetState::resetRequested), 1);
        if (m.row.state == State::Prepared) {
            EXPECT_EQ(m.Asio()->start(), ASE_InvalidMode);
        }
        EXPECT_EQ(m.Asio()->disposeBuffers(), ASE_OK);
        EXPECT_EQ(m.host->CreateBuffers(2, 2, kSize), ASE_InvalidMode);
    } else {
        EXPECT_EQ(m.ResetRequests(), 0u);
        m.GoesOnStreaming();
    }
}

void RateChanged(Matrix& m) {
    RateChangedTo(m, kNewRate);
}

void RateChangedAfterPolls(Matrix& m) {
    EXPECT_EQ(m.Failures("IOCTL_GET_DEVICE_RATE"), m.row.always ? RATE_SETTLE_POLLS : 1u);
    RateChangedTo(m, kNewRate);
}

// The device never confirmed the new rate: it is asked back to the old one, which stays the
// rate on both sides, and the host hears that the change failed.
void RateUnconfirmed(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_HWMalfunction);
    EXPECT_EQ(m.Rate(), kOpenRate);
    EXPECT_EQ(m.SimState().streamRate, kOpenRate);
    EXPECT_EQ(m.SimState().asioState.sampleRate, kOpenRate);
    EXPECT_EQ(m.ResetRequests(), 0u) << "nothing changed, nothing to reset";
    EXPECT_EQ(
        testsupport::ReadSessionFlag(m.Object(), &DriverTestAccess::Session::madeForOtherRate), 0);
    StateKept(m);
    m.GoesOnStreaming();
}

void RateNotPublished(Matrix& m) {
    EXPECT_EQ(m.SimState().asioState.sampleRate, kOpenRate);
    RateChangedTo(m, kNewRate);
}

// Answered short, the state was stored all the same: the device records the new rate, and the
// driver, which has nothing to undo after a state it could not publish, changes the rate as
// it does after a refusal.
void RatePublishedAnsweredShort(Matrix& m) {
    EXPECT_EQ(m.SimState().asioState.sampleRate, kNewRate);
    RateChangedTo(m, kNewRate);
}

// The device did what the short-answered request asked; the driver took the answer for a
// failure and asks the device back, so both stay at the old rate.
void RateChangeRefusedButTaken(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_NoClock);
    EXPECT_EQ(m.Rate(), kOpenRate);
    EXPECT_EQ(m.SimState().streamRate, kOpenRate) << "the device was asked back";
    EXPECT_EQ(m.ResetRequests(), 0u);
    EXPECT_EQ(
        testsupport::ReadSessionFlag(m.Object(), &DriverTestAccess::Session::madeForOtherRate), 0);
    StateKept(m);
    m.GoesOnStreaming();
}

void SameRateSetAgain(Matrix& m) {
    EXPECT_GE(m.port->Sent("IOCTL_SET_STREAM_RATE"), 3) << "the open, then the change";
    RateChangedTo(m, kOpenRate);
}

void NoBuffers(Matrix& m, ASIOError expected) {
    EXPECT_EQ(m.outcome.result, expected);
    EXPECT_EQ(DriverTestAccess::BufferSize(*m.Object()), 0);
    EXPECT_FALSE(m.SimState().mapPending);
    for (int slot = 0; slot < DEVICE_SLOTS; ++slot)
        EXPECT_FALSE(
            EngineTestAccess::Slot(DriverTestAccess::Devices(*m.Object()), slot).HoldsBlocks())
            << "slot " << slot;
    {
        ScopedLock state(DriverTestAccess::StateLock(*m.Object()));
        EXPECT_FALSE(DriverTestAccess::SessionOf(*m.Object()).has_value());
    }
    if (m.row.always) {
        EXPECT_NE(m.host->CreateBuffers(2, 2, kSize), ASE_OK);
        EXPECT_FALSE(m.SimState().mapPending);
    } else {
        m.GoesOnStreaming();
    }
}

void LimitsRefused(Matrix& m) {
    NoBuffers(m, ASE_NotPresent);
}

void BlocksRefused(Matrix& m) {
    NoBuffers(m, ASE_NoMemory);
}

void SettingsOfCreation(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_OK);
    EXPECT_TRUE(m.SimState().mapPending);
    // The object's own read after the blocks is the one it keeps; when that one fails, the
    // level read at construction stays.
    const bool ownReadFailed = m.row.skip == 1 || m.row.always;
    EXPECT_EQ(DriverTestAccess::Settings(*m.Object()).bufferLevel,
              ownReadFailed ? kStoredLevel : kLaterLevel);
    m.GoesOnStreaming();
}

void StartFails(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_NotPresent);
    EXPECT_EQ(DriverTestAccess::Running(*m.Object()), 0);
    EXPECT_EQ(DriverTestAccess::BufferSize(*m.Object()), kSize) << "the buffers stay";
    EXPECT_FALSE(m.SimState().streaming);
    EXPECT_TRUE(m.SimState().mapPending);
    if (m.row.always) {
        EXPECT_EQ(m.Asio()->start(), ASE_NotPresent);
        EXPECT_EQ(m.Asio()->disposeBuffers(), ASE_OK);
    } else {
        m.GoesOnStreaming();
    }
}

// The stop that follows a failed start fails too: the start still reports the failure, and
// the next one works.
void StartFailsOnce(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_NotPresent);
    EXPECT_EQ(DriverTestAccess::Running(*m.Object()), 0);
    EXPECT_EQ(DriverTestAccess::BufferSize(*m.Object()), kSize);
    EXPECT_FALSE(m.SimState().streaming);
    EXPECT_TRUE(m.SimState().mapPending);
    m.GoesOnStreaming();
}

// A device that refuses to stop keeps its stream, and every later stop and start says so
// until it stops; the buffers and the object still go.
void StillRefusesToStop(Matrix& m) {
    EXPECT_EQ(m.Asio()->stop(), ASE_HWMalfunction) << "a second stop asks again";
    EXPECT_EQ(m.Asio()->start(), ASE_HWMalfunction);
    EXPECT_EQ(DriverTestAccess::Running(*m.Object()), 0);
    EXPECT_EQ(m.Asio()->disposeBuffers(), ASE_OK);
    EXPECT_FALSE(m.SimState().mapPending);
}

// The stop inside a restart was refused: no new stream is laid over the old one.
void RestartRefused(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_HWMalfunction);
    EXPECT_EQ(DriverTestAccess::Running(*m.Object()), 0);
    if (m.row.always)
        StillRefusesToStop(m);
    else
        m.GoesOnStreaming();
}

// Only a stream that was started can be left running by a refused stop.
void Stopped(Matrix& m) {
    const bool started = m.row.state == State::Running;
    EXPECT_EQ(m.outcome.result, started ? ASE_HWMalfunction : ASE_OK);
    EXPECT_EQ(DriverTestAccess::Running(*m.Object()), 0);
    const int calls = m.host->CallCount();
    if (m.SimState().streaming) {
        m.TickAndSettle();
    }
    EXPECT_EQ(m.host->CallCount(), calls) << "no host call after stop";
    if (started && m.row.always)
        StillRefusesToStop(m);
    else
        m.GoesOnStreaming();
}

void Disposed(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_OK);
    EXPECT_EQ(DriverTestAccess::BufferSize(*m.Object()), 0);
    EXPECT_FALSE(m.SimState().mapPending);
    EXPECT_FALSE(EngineTestAccess::Slot(DriverTestAccess::Devices(*m.Object()), 0).HoldsBlocks());
    if (m.row.state == State::Running && m.row.always) {
        // The old stream may still run: new buffers come, a start does not.
        ASSERT_EQ(m.host->CreateBuffers(2, 2, kSize), ASE_OK);
        EXPECT_EQ(m.Asio()->start(), ASE_HWMalfunction);
    } else {
        m.GoesOnStreaming();
    }
}

// The component kept the block after a refused release: the handle that mapped it is closed,
// so the block is free again and this object has lost the device, as after a removal.
void DisposedDeviceLost(Matrix& m) {
    EXPECT_EQ(m.outcome.result, ASE_OK);
    EXPECT_EQ(DriverTestAccess::BufferSize(*m.Object()), 0);
    EXPECT_FALSE(m.SimState().mapPending);
    EXPECT_FALSE(EngineTestAccess::Slot(DriverTestAccess::Devices(*m.Object()), 0).HoldsBlocks());
    EXPECT_FALSE(EngineTestAccess::Slot(DriverTestAccess::Devices(*m.Object()), 0).IsOpen());
    EXPECT_EQ(m.Sim().OpenHandleCount(), 0u);
    EXPECT_EQ(m.SimState().attachedClients, 0);
    ASIOLong sizes[4] = {};
    EXPECT_EQ(m.Asio()->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_NotPresent);
    EXPECT_EQ(m.host->CreateBuffers(2, 2, kSize), ASE_NotPresent);
    // The host heard of it from within the call, and sees no device from then on.
    EXPECT_EQ(m.ResetRequests(), 1u);
    EXPECT_EQ(m.Asio()->init(nullptr), ASIOFalse);
    EXPECT_EQ(m.Asio()->start(), ASE_NotPresent);
}

void PeriodDropped(Matrix& m) {
    const int calls = m.host->CallCount();
    EXPECT_EQ(calls, 2) << "the priming call and one period, none for the dropped wake-up";
    EXPECT_EQ(m.host->Position(), 2u * kSize);
    if (m.row.always) {
        m.TickAndSettle();
        EXPECT_EQ(m.host->CallCount(), calls);
        EXPECT_EQ(m.host->Position(), 2u * kSize);
        // A position that stays unknown for a ring of wake-ups gives the stream up: the host
        // is asked once for a reset, not before. Two wake-ups have failed, one period went to
        // the host: 61 more periods bring the header's counter to one short of the driver's.
        for (int failed = 2; failed < FAILED_POSITION_WAKEUPS_BEFORE_RESET - 1; ++failed)
            m.TickAndSettle();
        EXPECT_EQ(m.ResetRequests(), 0u);
        // The counters meet once a ring: that wake-up finds nothing new and asks nothing, and
        // the run of failures goes on with the next one.
        ASSERT_TRUE(m.Sim().Tick(1));
        m.TickAndSettle();
        EXPECT_TRUE(testsupport::Eventually([&] { return m.ResetRequests() == 1; }));
        m.TickAndSettle();
        EXPECT_EQ(m.ResetRequests(), 1u);
        EXPECT_EQ(m.host->CallCount(), calls);
        EXPECT_EQ(m.Asio()->stop(), ASE_OK);
    } else {
        // Both periods are still pending in the counters and reach the host now.
        ASSERT_TRUE(m.host->TickAndWait(1, 2));
        EXPECT_EQ(m.host->Position(), 4u * kSize);
        EXPECT_EQ(m.host->CallAt(calls).index, 0);
        EXPECT_EQ(m.host->CallAt(calls + 1).index, 1);
    }
}

// A failed read drops the message. The component keeps its bits, so the next signal finds
// them; that read fails too while the failure lasts.
void MessageDropped(Matrix& m) {
    testsupport::TraceCapture trace;
    m.AwaitMessageHandled();
    if (m.row.always) {
        EXPECT_EQ(m.ResetRequests(), 0u);
        EXPECT_EQ(testsupport::ReadFlag(m.Object(), &ResetState::resetRequested), 0);
        m.GoesOnStreaming();
    } else if (m.HasBuffers()) {
        ASSERT_TRUE(testsupport::Eventually(
            [&] { return testsupport::ReadFlag(m.Object(), &ResetState::resetRequested) == 1; }));
        EXPECT_EQ(m.ResetRequests(), 1u);
        EXPECT_EQ(m.Asio()->start(), ASE_InvalidMode);
    } else {
        EXPECT_EQ(trace.Count("AsioOurs::AsioReset() failed......\n"), 1u);
        EXPECT_EQ(m.ResetRequests(), 0u);
        EXPECT_EQ(testsupport::ReadFlag(m.Object(), &ResetState::resetRequested), 0);
        m.GoesOnStreaming();
    }
}

// Answered short, the read took the bits: the device cleared them when it answered and the
// driver drops an answer that came short, so the message is lost, not delayed as after a
// refusal. The next message is read whole and reaches the host.
void MessageLost(Matrix& m) {
    m.AwaitMessageHandled();
    EXPECT_EQ(m.ResetRequests(), 0u);
    EXPECT_EQ(testsupport::ReadFlag(m.Object(), &ResetState::resetRequested), 0);
    if (m.row.always || !m.HasBuffers()) {
        m.GoesOnStreaming();
        return;
    }
    m.SignalMessage(protocol::kMessageResetRequest);
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return testsupport::ReadFlag(m.Object(), &ResetState::resetRequested) == 1; }));
    EXPECT_EQ(m.ResetRequests(), 1u);
    EXPECT_EQ(m.Asio()->start(), ASE_InvalidMode);
}

// The rate read that follows a reset request fails: the object keeps its rate (a preset is
// no news of a change) and the request goes to the host as it would without the read.
void MessageRateUnknown(Matrix& m) {
    m.AwaitMessageHandled();
    ASIOSampleRate rate = 0;
    EXPECT_EQ(m.Asio()->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, static_cast<double>(kOpenRate));
    if (m.HasBuffers()) {
        ASSERT_TRUE(testsupport::Eventually(
            [&] { return testsupport::ReadFlag(m.Object(), &ResetState::resetRequested) == 1; }));
        EXPECT_EQ(m.ResetRequests(), 1u);
        EXPECT_EQ(m.Asio()->start(), ASE_InvalidMode);
    } else {
        EXPECT_EQ(m.ResetRequests(), 0u);
        EXPECT_EQ(testsupport::ReadFlag(m.Object(), &ResetState::resetRequested), 0);
        m.GoesOnStreaming();
    }
}

void Released(Matrix& m) {
    EXPECT_EQ(m.outcome.left, 0u);
    // The object may end a moment later on its own thread, if a wake-up was holding it.
    EXPECT_TRUE(testsupport::Eventually([] { return liveObjectCount.load() == 0; }));
    EXPECT_EQ(m.ResetRequests(), 0u) << "the host is called no more once it let go";
    EXPECT_EQ(m.Sim().OpenHandleCount(), 0u);
    EXPECT_FALSE(m.SimState().mapPending);
    EXPECT_FALSE(m.SimState().streaming);
}

void RemovalClosed(Matrix& m) {
    AsioOurs* object = m.Object();
    EXPECT_FALSE(EngineTestAccess::Slot(DriverTestAccess::Devices(*object), 0).IsOpen());
    EXPECT_FALSE(m.SimState().mapPending);
    // A host with buffers is asked once for a reset; the object then has no device.
    if (m.HasBuffers()) {
        // Marked delivered once the host's handler has returned.
        EXPECT_TRUE(testsupport::Eventually(
            [&] { return testsupport::ReadFlag(object, &ResetState::resetRequested) == 1; }));
    }
    EXPECT_EQ(m.Asio()->init(nullptr), ASIOFalse);
    EXPECT_EQ(m.Asio()->start(), ASE_NotPresent);
    ASIOLong sizes[4] = {};
    EXPECT_EQ(m.Asio()->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_NotPresent);
    EXPECT_EQ(m.Asio()->stop(), m.HasBuffers() ? ASE_OK : ASE_NotPresent);
    EXPECT_EQ(m.Asio()->disposeBuffers(), m.HasBuffers() ? ASE_OK : ASE_NotPresent);
    EXPECT_FALSE(EngineTestAccess::Slot(DriverTestAccess::Devices(*object), 0).HoldsBlocks());
    EXPECT_EQ(m.host->CreateBuffers(2, 2, kSize), ASE_NotPresent);
    EXPECT_EQ(m.ResetRequests(), m.HasBuffers() ? 1u : 0u) << "never repeated";
}

constexpr State kNone = State::None;
constexpr State kIdle = State::Idle;
constexpr State kPrepared = State::Prepared;
constexpr State kRunning = State::Running;
constexpr State kStopped = State::Stopped;

// clang-format off
const Row kRows[] = {
    {"IOCTL_GET_MAIN_FLAG",          Op::Create,         {kNone},                                0, NoDevice, nullptr},
    {"IOCTL_GET_OPEN_RATE",          Op::Create,         {kNone},                                0, OpenRatePreset, nullptr},
    {"IOCTL_SET_STREAM_RATE",        Op::Create,         {kNone},                                0, Unaffected, nullptr},
    {"IOCTL_GET_SAMPLE_WIDTH",       Op::Create,         {kNone},                                0, WidthPreset, nullptr},
    {"IOCTL_GET_CHANNEL_COUNTS",     Op::Create,         {kNone},                                0, NoChannels, nullptr},
    {"IOCTL_ATTACH_CLIENT",          Op::Create,         {kNone},                                0, NoDevice, nullptr},
    {"IOCTL_GET_DEVICE_IDENTITY",    Op::Create,         {kNone},                                0, NoDevice, nullptr},
    {"IOCTL_GET_SETTINGS",           Op::Create,         {kNone},                                0, NoDevice, nullptr},
    {"IOCTL_SET_ASIO_STATE",         Op::Create,         {kNone},                                0, Unaffected, nullptr},
    {"IOCTL_SET_CLIENT_OPTION",      Op::Create,         {kNone},                                0, Unaffected, nullptr},
    {"IOCTL_GET_SETTINGS",           Op::Create,         {kNone},                                1, DefaultLevel, nullptr},
    {"IOCTL_DETACH_CLIENT",          Op::Create,         {kNone},                                0, NoDevice,     "IOCTL_ATTACH_CLIENT"},
    {"IOCTL_GET_BUFFER_LIMITS",      Op::GetBufferSize,  {kIdle, kPrepared, kRunning, kStopped}, 0, LimitsUnknown, nullptr},
    {"IOCTL_GET_LATENCIES",          Op::GetLatencies,   {kIdle, kPrepared, kRunning, kStopped}, 0, DeviceLatencyUnknown, nullptr},
    {"IOCTL_GET_BUFFER_LIMITS",      Op::GetLatencies,   {kIdle, kPrepared, kRunning, kStopped}, 0, LatencyWithoutLimits, nullptr},
    {"IOCTL_CHECK_STREAM_RATE",      Op::CanSampleRate,  {kIdle, kPrepared, kRunning},           0, RateRefused, nullptr},
    {"IOCTL_CHECK_STREAM_RATE",      Op::SetNewRate,     {kIdle, kPrepared, kRunning},           0, RateChangeRefused, nullptr},
    {"IOCTL_CHECK_STREAM_RATE",      Op::SetNewRate,     {kIdle, kPrepared, kRunning},           1, RateChangeRefused, nullptr},
    {"IOCTL_GET_SYSTEM_STREAM_FLAG", Op::SetNewRate,     {kIdle, kPrepared, kRunning},           0, RateChanged, nullptr},
    {"IOCTL_SET_STREAM_RATE",        Op::SetNewRate,     {kIdle, kPrepared, kRunning},           0, RateChangeRefused, nullptr, RateChangeRefusedButTaken},
    {"IOCTL_SET_STREAM_RATE",        Op::SetNewRate,     {kIdle, kPrepared, kRunning},           1, RateChanged, nullptr},
    {"IOCTL_GET_DEVICE_RATE",        Op::SetNewRate,     {kIdle, kPrepared, kRunning},           0, RateChangedAfterPolls, nullptr},
    {"IOCTL_GET_STREAM_RATE",        Op::SetNewRate,     {kIdle, kPrepared, kRunning},           0, RateUnconfirmed, nullptr},
    {"IOCTL_SET_ASIO_STATE",         Op::SetNewRate,     {kIdle, kPrepared, kRunning},           0, RateNotPublished, nullptr, RatePublishedAnsweredShort},
    {"IOCTL_CHECK_STREAM_RATE",      Op::SetSameRate,    {kIdle, kPrepared, kRunning},           0, RateChangeRefused, nullptr},
    {"IOCTL_GET_DEVICE_RATE",        Op::SetSameRate,    {kIdle, kPrepared, kRunning},           0, SameRateSetAgain, nullptr},
    {"IOCTL_GET_BUFFER_LIMITS",      Op::CreateBuffers,  {kIdle},                                0, LimitsRefused, nullptr},
    {"IOCTL_GET_BUFFER_LIMITS",      Op::CreateBuffers,  {kIdle},                                1, BlocksRefused, nullptr},
    {"IOCTL_MAP_BUFFER",             Op::CreateBuffers,  {kIdle},                                0, BlocksRefused, nullptr},
    {"IOCTL_GET_SETTINGS",           Op::CreateBuffers,  {kIdle},                                0, SettingsOfCreation, nullptr},
    {"IOCTL_GET_SETTINGS",           Op::CreateBuffers,  {kIdle},                                1, SettingsOfCreation, nullptr},
    {"IOCTL_START_STREAM",           Op::Start,          {kPrepared, kStopped},                  0, StartFails, nullptr},
    {"IOCTL_START_STREAM",           Op::Start,          {kPrepared, kStopped},                  1, StartFails, nullptr},
    {"IOCTL_STOP_STREAM",            Op::Start,          {kRunning},                             0, RestartRefused, nullptr},
    {"IOCTL_STOP_STREAM",            Op::Start,          {kRunning},                             1, RestartRefused, nullptr},
    {"IOCTL_STOP_STREAM",            Op::Start,          {kPrepared, kStopped},                  0, StartFailsOnce, "IOCTL_START_STREAM"},
    {"IOCTL_STOP_STREAM",            Op::Stop,           {kPrepared, kRunning, kStopped},        0, Stopped, nullptr},
    {"IOCTL_STOP_STREAM",            Op::Stop,           {kPrepared, kRunning, kStopped},        1, Stopped, nullptr},
    {"IOCTL_STOP_STREAM",            Op::DisposeBuffers, {kPrepared, kRunning, kStopped},        0, Disposed, nullptr},
    {"IOCTL_RELEASE_BUFFER",         Op::DisposeBuffers, {kPrepared, kRunning, kStopped},        0, DisposedDeviceLost, nullptr},
    {"IOCTL_GET_STREAM_POSITION",    Op::Period,         {kRunning},                             0, PeriodDropped, nullptr},
    {"IOCTL_GET_ASIO_MESSAGE",       Op::Message,        {kIdle, kPrepared, kRunning, kStopped}, 0, MessageDropped, nullptr, MessageLost},
    {"IOCTL_STOP_STREAM",            Op::Release,        {kPrepared, kRunning, kStopped},        0, Released, nullptr},
    {"IOCTL_RELEASE_BUFFER",         Op::Release,        {kPrepared, kRunning, kStopped},        0, Released, nullptr},
    {"IOCTL_DETACH_CLIENT",          Op::Release,        {kIdle, kPrepared, kRunning, kStopped}, 0, Released, nullptr},
    {"IOCTL_RELEASE_BUFFER",         Op::Removal,        {kPrepared, kRunning, kStopped},        0, RemovalClosed, nullptr},
    {"IOCTL_DETACH_CLIENT",          Op::Removal,        {kIdle, kPrepared, kRunning, kStopped}, 0, RemovalClosed, nullptr},
    {"IOCTL_GET_STREAM_RATE",        Op::Message,        {kIdle, kPrepared, kRunning, kStopped}, 0, MessageRateUnknown, nullptr},
};
// clang-format on

std::string RowName(const ::testing::TestParamInfo<size_t>& info) {
    const Row& row = kRows[info.param];
    std::string name = std::string(row.request + std::strlen("IOCTL_")) + "_" + OpName(row.op) +
                       "_skip" + std::to_string(row.skip);
    if (row.first != nullptr)
        name += std::string("_after") + (row.first + std::strlen("IOCTL_"));
    return name;
}

// One row in one state, failing once or from then on.
void RunCase(const Case& c) {
    Matrix m(c);
    m.Build();
    m.Drive(m.row.state);
    if (!::testing::Test::HasFatalFailure()) {
        const uint64_t failedBefore = m.Failures(m.row.request);
        if (m.row.first != nullptr) {
            EXPECT_TRUE(m.Sim().Fail(1, m.row.first, 1));
        }
        m.port->Arm(m.row.request, m.row.skip, m.row.always ? sim::Component::kAlways : 1,
                    m.row.fault);
        m.Perform();
        if (!::testing::Test::HasFatalFailure()) {
            // A removed instance refuses every request on its own; elsewhere the armed one
            // must have gone out and failed.
            if (m.row.op != Op::Removal) {
                // Requests of the event thread may still be on their way: a message handler's
                // requests after the message read, for one.
                EXPECT_TRUE(testsupport::Eventually([&] { return !m.port->Armed(); }))
                    << "the operation never sent the request";
                EXPECT_TRUE(testsupport::Eventually(
                    [&] { return m.Failures(m.row.request) > failedBefore; }));
            } else {
                EXPECT_GT(m.port->Sent(m.row.request), 0);
            }
            m.row.expect(m);
        }
    }
    m.Finish();
}

class FaultMatrixTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FaultMatrixTest, OutcomeInEveryState) {
    const Row& row = kRows[GetParam()];
    for (State state : row.states) {
        for (bool always : {false, true}) {
            SCOPED_TRACE(std::string(StateName(state)) + (always ? ", always" : ", once"));
            RunCase(Case{row.request, row.op, state, row.skip, row.expect, row.first, always});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrixTest,
                         ::testing::Range(size_t{0}, sizeof kRows / sizeof kRows[0]), RowName);

// The same places with a kernel that answers the request, successfully, with one byte fewer
// than its record, once or from then on. The driver takes a short answer for a failed request,
// so the outcome is the failure's, except where the device's having done what it was asked
// shows (the row's expectShort).
class ShortMatrixTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ShortMatrixTest, OutcomeOfAFailureInEveryState) {
    const Row& row = kRows[GetParam()];
    const protocol::RequestInfo* info = protocol::FindRequestByName(row.request);
    ASSERT_NE(info, nullptr);
    // The map's answer is the block it leaves pending, and the release carries no record.
    if (info->code == protocol::IOCTL_MAP_BUFFER || info->size == 0)
        GTEST_SKIP() << "no record to answer short";
    const Expectation expect = row.expectShort != nullptr ? row.expectShort : row.expect;
    for (State state : row.states) {
        for (bool always : {false, true}) {
            SCOPED_TRACE(std::string(StateName(state)) + (always ? ", always" : ", once"));
            RunCase(Case{row.request, row.op, state, row.skip, expect, row.first, always,
                         Fault::Short});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ShortMatrixTest,
                         ::testing::Range(size_t{0}, sizeof kRows / sizeof kRows[0]), RowName);

// The same places with a kernel that takes the request and never answers it, nor its cancel:
// the operation returns within the driver's limits, the instance counts as gone from then on
// (the host hears it at most once), and the late completion the test gives at the end writes
// into memory that is still alive. Teardown then gives back everything as above.
void RunUnansweredCase(const Case& c) {
    const size_t keptBefore = kport::KeptRequests();
    Matrix m(c);
    m.Build();
    m.Drive(m.row.state);
    if (!::testing::Test::HasFatalFailure()) {
        ASSERT_TRUE(m.Sim().IgnoreCancels(1, true));
        m.port->Arm(m.row.request, m.row.skip, 1, Fault::Unanswered);
        std::atomic<bool> done{false};
        std::thread performer([&] {
            m.Perform();
            done = true;
        });
        const bool returned = testsupport::Eventually([&] { return done.load(); });
        if (!returned)
            m.Sim().Complete(1);  // lets the hung operation go, so that the test can end
        performer.join();
        EXPECT_TRUE(returned) << "the operation waited on the kernel past its limits";
        EXPECT_TRUE(testsupport::Eventually([&] { return !m.port->Armed(); }))
            << "the operation never sent the request";
        if (m.row.op != Op::Release && m.row.op != Op::Create && m.host->asio != nullptr) {
            ASIOLong in = 0, out = 0;
            EXPECT_TRUE(testsupport::Eventually([&] {
                return m.Asio()->getChannels(&in, &out) == ASE_NotPresent;
            })) << "an instance that does not answer still passes for a device";
        }
        if (m.host->asio != nullptr) {
            EXPECT_LE(m.ResetRequests(), 1u);
        }
    }
    // The kernel answers at last, into the storage the driver kept for it.
    m.Sim().Complete(1);
    EXPECT_TRUE(testsupport::Eventually([&] { return kport::KeptRequests() == keptBefore; }));
    m.Finish();
    EXPECT_EQ(kport::KeptRequests(), keptBefore);
}

class UnansweredMatrixTest : public ::testing::TestWithParam<size_t> {
  protected:
    void SetUp() override { kport::CapLimitsForTests(20); }
    void TearDown() override { kport::CapLimitsForTests(0); }
};

TEST_P(UnansweredMatrixTest, ReturnsInItsLimitsAndTheInstanceCountsAsGone) {
    const Row& row = kRows[GetParam()];
    // The map is always pending; the kernel letting go of it has tests of its own.
    if (std::string(row.request) == "IOCTL_MAP_BUFFER" || row.first != nullptr)
        GTEST_SKIP() << "not a request that can be left unanswered here";
    for (State state : row.states) {
        SCOPED_TRACE(StateName(state));
        RunUnansweredCase(Case{row.request, row.op, state, row.skip, row.expect, row.first, false});
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UnansweredMatrixTest,
                         ::testing::Range(size_t{0}, sizeof kRows / sizeof kRows[0]), RowName);

bool Covered(const std::string& op, const std::string& request) {
    for (const Row& row : kRows) {
        if (op == OpName(row.op) && request == row.request)
            return true;
    }
    return false;
}

// A full session through every operation: each request the driver sent, at each operation,
// has a row above, so a new call site without one fails here.
TEST(FaultMatrixCoverage, EveryCallSiteHasARow) {
    Matrix m(Case{"", Op::Create, State::None, 0, nullptr, nullptr, false});
    m.Build();
    auto step = [&](Op op, const std::function<void()>& action) {
        m.port->Label(OpName(op));
        action();
    };
    ASSERT_TRUE(m.Create());
    IASIO* asio = m.Asio();
    ASIOLong a = 0, b = 0, c = 0, d = 0;
    step(Op::GetBufferSize, [&] { EXPECT_EQ(asio->getBufferSize(&a, &b, &c, &d), ASE_OK); });
    step(Op::GetLatencies, [&] { EXPECT_EQ(asio->getLatencies(&a, &b), ASE_OK); });
    step(Op::CanSampleRate, [&] { EXPECT_EQ(asio->canSampleRate(kOpenRate), ASE_OK); });
    step(Op::SetNewRate, [&] { EXPECT_EQ(asio->setSampleRate(kNewRate), ASE_OK); });
    step(Op::SetSameRate, [&] { EXPECT_EQ(asio->setSampleRate(kNewRate), ASE_OK); });
    step(Op::Message, [&] { m.SignalMessage(protocol::kMessageNoAction); });
    EXPECT_EQ(asio->getChannels(&a, &b), ASE_OK);
    step(Op::CreateBuffers, [&] { EXPECT_EQ(m.host->CreateBuffers(2, 2, kSize), ASE_OK); });
    step(Op::GetLatencies, [&] { EXPECT_EQ(asio->getLatencies(&a, &b), ASE_OK); });
    step(Op::Start, [&] { EXPECT_EQ(asio->start(), ASE_OK); });
    step(Op::Period, [&] { EXPECT_TRUE(m.host->TickAndWait(1, 1)); });
    step(Op::Start, [&] { EXPECT_EQ(asio->start(), ASE_OK); });
    step(Op::Period, [&] { EXPECT_TRUE(m.host->TickAndWait(3, 2)); });
    step(Op::Stop, [&] { EXPECT_EQ(asio->stop(), ASE_OK); });
    step(Op::Start, [&] { EXPECT_EQ(asio->start(), ASE_OK); });
    step(Op::DisposeBuffers, [&] { EXPECT_EQ(asio->disposeBuffers(), ASE_OK); });
    step(Op::CreateBuffers, [&] { EXPECT_EQ(m.host->CreateBuffers(2, 2, kSize), ASE_OK); });
    step(Op::Start, [&] { EXPECT_EQ(asio->start(), ASE_OK); });
    step(Op::Release, [&] { EXPECT_TRUE(m.host->ReleaseLast()); });

    // Removal, on a second object of the same device.
    ASSERT_TRUE(m.Create());
    step(Op::CreateBuffers, [&] { EXPECT_EQ(m.host->CreateBuffers(2, 2, kSize), ASE_OK); });
    step(Op::Removal, [&] {
        ASSERT_TRUE(m.Sim().Unplug(1));
        ASSERT_TRUE(testsupport::Eventually([&] {
            return !EngineTestAccess::Slot(DriverTestAccess::Devices(*m.Object()), 0).IsOpen();
        }));
    });
    m.port->Label("teardown");
    EXPECT_EQ(m.Asio()->disposeBuffers(), ASE_OK);

    for (const auto& site : m.port->Sites()) {
        if (site.first == "teardown")
            continue;
        EXPECT_TRUE(Covered(site.first, site.second))
            << site.second << " sent by " << site.first << " has no row";
    }
    sim::Component::Stats stats;
    ASSERT_TRUE(m.Sim().GetStats(1, &stats));
    for (const auto& sent : stats.requests) {
        if (sent.second == 0)
            continue;
        const bool named = std::any_of(std::begin(kRows), std::end(kRows),
                                       [&](const Row& row) { return sent.first == row.request; });
        EXPECT_TRUE(named) << sent.first << " is sent but has no row";
    }
    m.Finish();
}

}  // namespace
}  // namespace faultmatrix
