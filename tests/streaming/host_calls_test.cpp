// Hosts that call the driver back from inside its callbacks, call it from a second thread
// meanwhile, or drop the last reference there. Every sequence must end, and end in a state that
// agrees with what the calls returned.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>

#include "driver/asio/unknown.h"
#include "protocol/records.h"
#include "tests/support/driver_test_access.h"
#include "tests/support/eventually.h"
#include "tests/support/stream_host.h"

namespace streaming {
namespace {

using testsupport::Eventually;
using testsupport::kPatienceMs;
using testsupport::ManualDevice;
using testsupport::StreamHost;

constexpr ASIOLong kSize = 128;

// A second host thread. One that has not come back within the patience is stuck in the driver:
// the test cannot go on from there, so it says so and ends the program.
class HostThread {
  public:
    explicit HostThread(std::function<void()> body) : body_(std::move(body)) {
        handle_ = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
    }
    ~HostThread() { Join(); }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    void Join() {
        if (handle_ == nullptr)
            return;
        if (WaitForSingleObject(handle_, kPatienceMs) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "a host thread did not come back from the driver: deadlock\n");
            std::abort();
        }
        CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    static DWORD WINAPI Run(LPVOID self) {
        static_cast<HostThread*>(self)->body_();
        return 0;
    }
    std::function<void()> body_;
    HANDLE handle_ = nullptr;
};

// A manual-reset event owned by a test.
class Signal {
  public:
    Signal() : handle_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Signal() { CloseHandle(handle_); }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void Set() { SetEvent(handle_); }
    bool Wait() { return WaitForSingleObject(handle_, kPatienceMs) == WAIT_OBJECT_0; }

  private:
    HANDLE handle_;
};

// True once another thread is inside a command (holds the driver's command lock).
bool CommandUnderWayElsewhere(AsioOurs* object) {
    const DWORD start = timeGetTime();
    while (timeGetTime() - start < kPatienceMs) {
        if (!DriverTestAccess::CommandLock(*object).TryEnter())
            return true;
        DriverTestAccess::CommandLock(*object).Leave();
        Sleep(0);
    }
    return false;
}

// The event thread ends an object whose last reference the host dropped inside a callback
// right after that callback; a release elsewhere ends it at once.
bool WaitUntilNoObjectLives() {
    return Eventually([] { return liveObjectCount.load() == 0; });
}

sim::Component::State DeviceState(const StreamHost& host) {
    sim::Component::State state;
    host.component.GetState(1, &state);
    return state;
}

// Nothing of a driver object is left on the device.
void ExpectDeviceLetGo(const StreamHost& host) {
    const sim::Component::State state = DeviceState(host);
    EXPECT_FALSE(state.streaming);
    EXPECT_FALSE(state.mapPending) << "a shared block is still mapped";
    EXPECT_EQ(state.attachedClients, 0);
    EXPECT_EQ(host.component.OpenHandleCount(), 0u) << "instance handles left open";
}

enum class Command { Stop, Dispose, Create, SetRate, Start };

const char* Name(Command c) {
    switch (c) {
        case Command::Stop:
            return "stop";
        case Command::Dispose:
            return "disposeBuffers";
        case Command::Create:
            return "createBuffers";
        case Command::SetRate:
            return "setSampleRate";
        case Command::Start:
            return "start";
    }
    return "?";
}

ASIOError Call(StreamHost& host, Command c) {
    switch (c) {
        case Command::Stop:
            return host.asio->stop();
        case Command::Dispose:
            return host.asio->disposeBuffers();
        case Command::Create: {
            ASIOBufferInfo info{ASIOTrue, 0, {nullptr, nullptr}};
            return host.asio->createBuffers(&info, 1, kSize, &host.callbacks);
        }
        case Command::SetRate:
            return host.asio->setSampleRate(44100.0);
        case Command::Start:
            return host.asio->start();
    }
    return ASE_InvalidParameter;
}

class HostCallsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = std::make_unique<StreamHost>(ManualDevice());
        ASSERT_TRUE(host->Create());
        ASSERT_EQ(host->CreateBuffers(2, 2, kSize), ASE_OK);
        mainThread = GetCurrentThreadId();
    }
    void TearDown() override {
        host->inside = nullptr;
        host->onMessage = nullptr;
        if (host->asio != nullptr) {
            host->asio->stop();
            host->asio->disposeBuffers();
            host->Release();
        }
        EXPECT_TRUE(WaitUntilNoObjectLives());
        ExpectDeviceLetGo(*host);
    }
    bool OnEventThread() const { return GetCurrentThreadId() != mainThread; }

    std::unique_ptr<StreamHost> host;
    DWORD mainThread = 0;
};

// A command from inside bufferSwitch on the event thread while another host thread is inside a
// command that waits for that very callback. The inner one cannot wait for the lock the other
// holds: it is refused (stop needs no such lock and works), and the other then completes.
struct CrossCase {
    Command inside;
    Command outside;
};

std::ostream& operator<<(std::ostream& out, const CrossCase& c) {
    return out << Name(c.inside) << "_inside_" << Name(c.outside) << "_outside";
}

class CrossCommands : public HostCallsTest, public ::testing::WithParamInterface<CrossCase> {};

TEST_P(CrossCommands, NeitherWaitsForTheOther) {
    const CrossCase c = GetParam();
    AsioOurs* object = host->Object();
    ASSERT_EQ(host->asio->start(), ASE_OK);

    Signal go;
    std::atomic<bool> fired{false};
    std::atomic<bool> sawOtherCommand{false};
    std::atomic<ASIOError> insideResult{1};
    std::atomic<ASIOError> outsideResult{1};
    host->inside = [&](ASIOLong) {
        if (!OnEventThread() || fired.exchange(true))
            return;
        go.Set();
        sawOtherCommand = CommandUnderWayElsewhere(object);
        insideResult = Call(*host, c.inside);
    };
    HostThread other([&] {
        if (go.Wait())
            outsideResult = Call(*host, c.outside);
    });
    ASSERT_TRUE(host->component.Tick(1));
    other.Join();
    host->inside = nullptr;

    ASSERT_TRUE(sawOtherCommand.load());
    EXPECT_EQ(insideResult.load(), c.inside == Command::Stop ? ASE_OK : ASE_InvalidMode);
    EXPECT_EQ(outsideResult.load(), ASE_OK);
    host->Settle();
    const sim::Component::State state = DeviceState(*host);
    if (c.outside == Command::Dispose) {
        EXPECT_FALSE(state.streaming);
        EXPECT_FALSE(state.mapPending);
        EXPECT_EQ(DriverTestAccess::BufferSize(*object).load(), 0);
    } else {
        // The other thread's start restarted the stream: it runs and calls the host.
        EXPECT_TRUE(state.streaming);
        EXPECT_TRUE(host->TickAndWait(1, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, CrossCommands,
                         ::testing::Values(CrossCase{Command::Dispose, Command::Dispose},
                                           CrossCase{Command::Stop, Command::Dispose},
                                           CrossCase{Command::SetRate, Command::Dispose},
                                           CrossCase{Command::Create, Command::Dispose},
                                           CrossCase{Command::Start, Command::Dispose},
                                           CrossCase{Command::Dispose, Command::Start},
                                           CrossCase{Command::Stop, Command::Start},
                                           CrossCase{Command::SetRate, Command::Start},
                                           CrossCase{Command::Create, Command::Start},
                                           CrossCase{Command::Start, Command::Start}),
                         [](const ::testing::TestParamInfo<CrossCase>& info) {
                             return std::string(Name(info.param.inside)) + "Inside" +
                                    Name(info.param.outside) + "Outside";
                         });

// stop or disposeBuffers inside start's own priming call wins over that start: it reports the
// stream as not started, the device does not run, and the host can go on from there.
class InsidePriming : public HostCallsTest, public ::testing::WithParamInterface<Command> {};

TEST_P(InsidePriming, TheHostsCommandWinsOverTheStart) {
    const Command command = GetParam();
    std::atomic<ASIOError> insideResult{1};
    host->inside = [&](ASIOLong) {
        if (host->CallCount() == 0)
            insideResult = Call(*host, command);
    };
    EXPECT_EQ(host->asio->start(), ASE_InvalidMode);
    host->inside = nullptr;
    EXPECT_EQ(insideResult.load(), ASE_OK);
    EXPECT_FALSE(DeviceState(*host).streaming);
    EXPECT_EQ(DriverTestAccess::Running(*host->Object()), 0);

    // Nothing more reaches the host, and it carries on as after its command.
    ASSERT_TRUE(host->component.Tick(1));
    DriverTestAccess::OnPeriod(*host->Object());
    EXPECT_EQ(host->CallCount(), 1);
    if (command == Command::Stop) {
        EXPECT_EQ(host->asio->stop(), ASE_OK);
        EXPECT_EQ(host->asio->disposeBuffers(), ASE_OK);
    } else {
        EXPECT_EQ(host->asio->stop(), ASE_InvalidMode) << "no buffers left";
        ASSERT_EQ(host->CreateBuffers(2, 2, kSize), ASE_OK);
    }
    if (command == Command::Dispose) {
        ASSERT_EQ(host->asio->start(), ASE_OK);
        EXPECT_TRUE(host->TickAndWait(1, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, InsidePriming, ::testing::Values(Command::Stop, Command::Dispose),
                         [](const ::testing::TestParamInfo<Command>& info) {
                             return std::string(Name(info.param));
                         });

// The host drops its last reference from inside one of the driver's calls into it. The call
// returns, and the object ends right after it without anything left behind.
enum class Where { BufferSwitch, PrimingCall, AsioMessage };

class LastReference : public HostCallsTest, public ::testing::WithParamInterface<Where> {};

TEST_P(LastReference, ReleasedInsideACallback) {
    const Where where = GetParam();
    // From here on the reference is the callback's to drop.
    IASIO* const asio = host->asio;
    host->asio = nullptr;
    std::atomic<bool> released{false};
    std::atomic<int> callsAtRelease{-1};
    const auto release = [&] {
        if (!released.exchange(true)) {
            callsAtRelease = host->CallCount();
            asio->Release();
        }
    };
    if (where == Where::AsioMessage) {
        host->onMessage = [&](ASIOLong selector) {
            if (selector == kAsioResetRequest)
                release();
        };
        ASSERT_TRUE(host->component.Message(1, protocol::kMessageResetRequest));
    } else {
        host->inside = [&](ASIOLong) {
            if ((where == Where::PrimingCall) != OnEventThread())
                release();
        };
        ASSERT_EQ(asio->start(), ASE_OK);
        if (where == Where::PrimingCall) {
            // start held its own reference through the call and ended the object on return.
            EXPECT_TRUE(released.load());
            EXPECT_EQ(liveObjectCount.load(), 0);
        } else {
            // Three periods in one wake-up: the host lets go in the first it is called for,
            // and the second must not reach it any more.
            ASSERT_TRUE(host->component.Tick(3));
        }
    }
    ASSERT_TRUE(WaitUntilNoObjectLives());
    ASSERT_TRUE(released.load());
    if (where != Where::AsioMessage) {
        EXPECT_EQ(host->CallCount(), callsAtRelease.load() + 1) << "called after it let go";
    }
    host->inside = nullptr;
    host->onMessage = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Hosts, LastReference,
                         ::testing::Values(Where::BufferSwitch, Where::PrimingCall,
                                           Where::AsioMessage),
                         [](const ::testing::TestParamInfo<Where>& info) {
                             switch (info.param) {
                                 case Where::BufferSwitch:
                                     return "BufferSwitch";
                                 case Where::PrimingCall:
                                     return "PrimingCall";
                                 case Where::AsioMessage:
                                     return "AsioMessage";
                             }
                             return "Unknown";
                         });

// start again from inside bufferSwitch on the driver's thread: the new stream's first call and
// index stand, and the call it was made from does not turn them back.
TEST_F(HostCallsTest, StartInsideBufferSwitchRestartsInStep) {
    ASSERT_EQ(host->asio->start(), ASE_OK);
    std::atomic<ASIOError> restarted{1};
    std::atomic<bool> fired{false};
    host->inside = [&](ASIOLong) {
        if (OnEventThread() && !fired.exchange(true))
            restarted = host->asio->start();
    };
    // The event thread's call, and inside it the new stream's priming call (this host counts
    // the two as one, but records both).
    ASSERT_TRUE(host->TickAndWait(1, 1));
    host->inside = nullptr;
    ASSERT_EQ(restarted.load(), ASE_OK);
    EXPECT_EQ(host->CallAt(2).index, 0) << "the new stream's priming call";
    ASSERT_TRUE(host->TickAndWait(1, 1));
    EXPECT_EQ(host->CallAt(3).index, 1);
    EXPECT_EQ(host->Position(), static_cast<uint64_t>(2 * kSize));
}

// start on one host thread and stop on another, many times: whatever order they took, a device
// that streams calls the host, and a driver that says it stopped has no streaming device.
TEST_F(HostCallsTest, StartAndStopOnTwoThreadsAgreeWithTheDevice) {
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        Signal go;
        std::atomic<ASIOError> started{1};
        std::atomic<ASIOError> stopped{1};
        {
            HostThread starter([&] {
                if (go.Wait())
                    started = host->asio->start();
            });
            HostThread stopper([&] {
                if (go.Wait())
                    stopped = host->asio->stop();
            });
            go.Set();
        }
        ASSERT_EQ(started.load(), ASE_OK) << "round " << round;
        ASSERT_EQ(stopped.load(), ASE_OK) << "round " << round;
        const bool streaming = DeviceState(*host).streaming;
        ASSERT_EQ(streaming, DriverTestAccess::Running(*host->Object()) != 0) << "round " << round;
        if (streaming) {
            ASSERT_TRUE(host->TickAndWait(1, 1)) << "round " << round;
        }
        ASSERT_EQ(host->asio->stop(), ASE_OK);
    }
}

// The host's reset handler on the event thread waits for its main thread, which is inside
// stop meanwhile. The handler runs with no driver lock held, so stop returns.
TEST_F(HostCallsTest, ResetHandlerMayWaitForTheHostsOtherThread) {
    ASSERT_EQ(host->asio->start(), ASE_OK);
    Signal inHandler;
    Signal mainDone;
    std::atomic<bool> handlerSawMain{false};
    host->onMessage = [&](ASIOLong selector) {
        if (selector != kAsioResetRequest || !OnEventThread())
            return;
        inHandler.Set();
        handlerSawMain = mainDone.Wait();
    };
    ASSERT_TRUE(host->component.Message(1, protocol::kMessageResetRequest));
    ASSERT_TRUE(inHandler.Wait());
    EXPECT_EQ(host->asio->stop(), ASE_OK);
    mainDone.Set();
    EXPECT_TRUE(Eventually([&] { return handlerSawMain.load(); }));
    host->onMessage = nullptr;
}

// A second host thread that only reads, while the first makes and gives back buffers. Under
// the thread sanitizer any unguarded state shows as a race.
TEST_F(HostCallsTest, ReadersOnAnotherThreadDuringBufferChanges) {
    ASSERT_EQ(host->asio->disposeBuffers(), ASE_OK);
    std::atomic<bool> done{false};
    std::atomic<int> badResults{0};
    HostThread reader([&] {
        while (!done.load()) {
            for (ASIOLong channel = 0; channel < 2; ++channel) {
                for (ASIOBool input : {ASIOFalse, ASIOTrue}) {
                    ASIOChannelInfo info{};
                    info.channel = channel;
                    info.isInput = input;
                    if (host->asio->getChannelInfo(&info) != ASE_OK ||
                        (info.isActive != ASIOTrue && info.isActive != ASIOFalse))
                        ++badResults;
                }
            }
            ASIOLong in = 0, out = 0;
            if (host->asio->getLatencies(&in, &out) != ASE_OK)
                ++badResults;
        }
    });
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(host->CreateBuffers(2, 2, kSize), ASE_OK);
        ASSERT_EQ(host->asio->disposeBuffers(), ASE_OK);
    }
    done = true;
    reader.Join();
    EXPECT_EQ(badResults.load(), 0);
}

}  // namespace
}  // namespace streaming
