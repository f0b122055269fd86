// The kernel's faults beyond a refusal: an answer with fewer bytes than its record, a request
// pended for a time of the device's clock after which it answers by itself, and cancels
// ignored for a time after which the cancels asked for meanwhile take effect. The manual clock
// decides every time here: each period a tick makes is one period of the instance's.
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/sim/sim_test_support.h"
#include "tests/support/patience.h"

namespace {

using namespace protocol;
using simtest::DriverBlock;
using simtest::Event;
using simtest::SimTest;

// A request sent with an OVERLAPPED that carries an event, so that it may pend.
struct Overlapped {
    Event event{true};
    OVERLAPPED overlapped{};
    Overlapped() { overlapped.hEvent = event.handle; }
    bool Ended() const { return HasOverlappedIoCompleted(&overlapped) != FALSE; }
    // GetOverlappedResult's answer: ERROR_SUCCESS with the bytes, or the error.
    DWORD Result(DWORD* bytes) {
        SetLastError(0);
        return GetOverlappedResult(nullptr, &overlapped, bytes, FALSE) ? ERROR_SUCCESS
                                                                       : GetLastError();
    }
};

BOOL SendOverlapped(HANDLE device, uint32_t code, void* record, DWORD bytes, Overlapped& o,
                    DWORD* returned) {
    return kport::Port().Control(device, code, record, bytes, record, bytes, returned,
                                 &o.overlapped);
}

class ShortAnswers : public SimTest {};

// The record's last byte is the one the device leaves out: only the bytes returned are written.
TEST_F(ShortAnswers, AShortAnswerSucceedsWithOneByteFewerAndWritesOnlyThoseBytes) {
    enum class Way { AtOnce, AtOnceOverlapped, AfterAPend };
    struct Case {
        const char* what;
        Way way;
    };
    const Case cases[] = {
        {"answered at once", Way::AtOnce},
        {"answered at once to an overlapped call", Way::AtOnceOverlapped},
        {"answered after a pend", Way::AfterAPend},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build(simtest::ManualConfig());
        HANDLE device = Open(1);
        LatencyRecord whole{};
        ASSERT_TRUE(Send(device, IOCTL_GET_LATENCIES, whole));
        ASSERT_TRUE(sim_->Short(1, "IOCTL_GET_LATENCIES", 1));
        if (c.way == Way::AfterAPend) {
            ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_LATENCIES", 1));
        }
        LatencyRecord record{};
        std::memset(&record, 0xEE, sizeof record);
        record.selector = whole.selector;  // the request's input, which comes back
        Overlapped o;
        DWORD returned = 0;
        BOOL ok = FALSE;
        if (c.way == Way::AtOnce) {
            ok = kport::Port().Control(device, IOCTL_GET_LATENCIES, &record, sizeof record, &record,
                                       sizeof record, &returned, nullptr);
        } else {
            ok = SendOverlapped(device, IOCTL_GET_LATENCIES, &record, sizeof record, o, &returned);
        }
        if (c.way == Way::AfterAPend) {
            ASSERT_FALSE(ok);
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_TRUE(sim_->Complete(1));
            ASSERT_EQ(o.Result(&returned), static_cast<DWORD>(ERROR_SUCCESS));
        } else {
            ASSERT_TRUE(ok);
        }
        if (c.way != Way::AtOnce) {
            EXPECT_EQ(o.overlapped.InternalHigh, sizeof record - 1);
        }
        EXPECT_EQ(returned, sizeof record - 1);
        EXPECT_EQ(std::memcmp(&record, &whole, sizeof record - 1), 0) << "the bytes returned";
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
        EXPECT_EQ(bytes[sizeof record - 1], 0xEE) << "a byte the answer did not return";
        EXPECT_EQ(Stats().shortAnswers.at("IOCTL_GET_LATENCIES"), 1u);
        EXPECT_EQ(Stats().failures.at("IOCTL_GET_LATENCIES"), 0u) << "answered, not refused";
        // Once only: the next answer is whole, and the platform's request takes it.
        EXPECT_TRUE(Send(device, IOCTL_GET_LATENCIES, record));
        kport::CloseInstance(device);
    }
}

// The device did what the request asked; it only answered short. The platform's request
// takes that for a failure all the same.
TEST_F(ShortAnswers, ARequestAnsweredShortHasTakenEffectAndThePlatformCallsItAFailure) {
    HANDLE device = Open(1);
    ASSERT_TRUE(sim_->Short(1, "IOCTL_SET_STREAM_RATE"));
    StreamRateRecord rate{0, 96000, 0};
    SetLastError(0);
    EXPECT_FALSE(Send(device, IOCTL_SET_STREAM_RATE, rate));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(State().streamRate, 96000u);
    // Until cleared, every answer of that name; 0 clears.
    rate.sampleRate = 44100;
    EXPECT_FALSE(Send(device, IOCTL_SET_STREAM_RATE, rate));
    EXPECT_EQ(Stats().shortAnswers.at("IOCTL_SET_STREAM_RATE"), 2u);
    ASSERT_TRUE(sim_->Short(1, "IOCTL_SET_STREAM_RATE", 0));
    EXPECT_TRUE(Send(device, IOCTL_SET_STREAM_RATE, rate));
    // A request the device refuses is refused, not answered short.
    ASSERT_TRUE(sim_->Short(1, "IOCTL_SET_STREAM_RATE", 1));
    rate.sampleRate = 12345;
    SetLastError(0);
    EXPECT_FALSE(Send(device, IOCTL_SET_STREAM_RATE, rate));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(Stats().shortAnswers.at("IOCTL_SET_STREAM_RATE"), 2u);
    kport::CloseInstance(device);
}

// A pended request on an instance of `periodSamples` at `rate`, timed by `pend … MSms`.
struct TimedCase {
    const char* what;
    uint32_t ms;
    int32_t periodSamples;  // the instance's preferred size (a period while nothing is mapped)
    uint32_t rate;
    bool streaming;
    int answeredAtPeriod;  // the first period whose end reaches the time
};

class TimedPend : public SimTest {
  protected:
    void RunCase(const TimedCase& c) {
        SCOPED_TRACE(c.what);
        sim::Config config = simtest::ManualConfig();
        config.instances[0].bufferLimits.preferred = c.periodSamples;
        config.instances[0].bufferLimits.min = 16;
        config.instances[0].rate = c.rate;
        Build(config);
        HANDLE device = Open(1);
        Event period;
        if (c.streaming) {
            ASSERT_TRUE(Start(device, 1, period.Value()));
        }
        ASSERT_TRUE(
            sim_->Command("pend 1 IOCTL_GET_SAMPLE_WIDTH 1 " + std::to_string(c.ms) + "ms"));
        SampleWidthRecord record{0, 0};
        Overlapped o;
        DWORD returned = 0;
        ASSERT_FALSE(
            SendOverlapped(device, IOCTL_GET_SAMPLE_WIDTH, &record, sizeof record, o, &returned));
        // Time moves only by the periods a tick makes.
        ASSERT_TRUE(sim_->Tick(0));
        ASSERT_TRUE(sim_->Set(1, "sampleWidth", "3"));
        for (int k = 1; k < c.answeredAtPeriod; ++k) {
            ASSERT_TRUE(sim_->Tick(1));
            ASSERT_FALSE(o.Ended()) << "answered at period " << k;
        }
        ASSERT_TRUE(sim_->Tick(1));
        ASSERT_TRUE(o.Ended()) << "not answered at period " << c.answeredAtPeriod;
        EXPECT_TRUE(o.event.Signalled());
        EXPECT_EQ(o.Result(&returned), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(record.bytesPerSample, 3u) << "answered from the device's state at its time";
        EXPECT_EQ(State().pendingRequests, 0);
        // Only the next one was timed: the one after is answered at once.
        EXPECT_TRUE(Send(device, IOCTL_GET_SAMPLE_WIDTH, record));
        kport::CloseInstance(device);
    }
};

TEST_F(TimedPend, ATimedPendAnswersByItselfAtThePeriodThatReachesItsTime) {
    // clang-format off
    const TimedCase cases[] = {
        {"20 ms of 256-sample periods at 48000 Hz (5.33 ms)", 20, 256, 48000, true,  4},
        {"30 ms of 480-sample periods at 48000 Hz, exactly",  30, 480, 48000, true,  3},
        {"1 ms: the first period",                             1, 256, 44100, true,  1},
        {"an instance that does not stream keeps time too",   20, 256, 48000, false, 4},
        {"250 ms at 96000 Hz in 64-sample periods",          250,  64, 96000, true,  375},
    };
    // clang-format on
    for (const TimedCase& c : cases)
        RunCase(c);
}

TEST_F(TimedPend, ACancelHonouredEndsATimedPendBeforeItsTime) {
    HANDLE device = Open(1);
    ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_MAIN_FLAG", 1, 20));
    MainFlagValue flag{0};
    Overlapped o;
    DWORD returned = 0;
    ASSERT_FALSE(SendOverlapped(device, IOCTL_GET_MAIN_FLAG, &flag, sizeof flag, o, &returned));
    ASSERT_TRUE(kport::Port().Cancel(device, &o.overlapped));
    EXPECT_EQ(o.Result(&returned), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    ASSERT_TRUE(sim_->Tick(10));
    EXPECT_EQ(flag.value, 0u) << "answered after it had ended";
    kport::CloseInstance(device);
}

// What asked for the cancel while cancels were ignored for 20 ms (four 5.33-ms periods).
enum class Asker { Cancel, ThreadExits, Close, Nobody };

struct IgnoreCase {
    const char* what;
    Asker asker;
    bool map;          // the request is the map, not a pended read
    uint32_t pendMs;   // the read's own time (0: until completed)
    DWORD errorAfter;  // how it has ended after the ignore's time; ERROR_IO_PENDING: it has not
};

class TimedIgnore : public SimTest {
  protected:
    void RunCase(const IgnoreCase& c) {
        SCOPED_TRACE(c.what);
        Build(simtest::ManualConfig());
        HANDLE device = Open(1);
        ASSERT_TRUE(sim_->Command("cancels 1 ignore 20ms"));
        ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_MAIN_FLAG", 1, c.pendMs));
        DriverBlock block(256, 4, 4);  // the instance's period stays 256 samples with the map
        MainFlagValue flag{0};
        Overlapped o;
        auto issue = [&] {
            DWORD returned = 0;
            const BOOL ok = c.map ? block.Map(device, &o.overlapped)
                                  : SendOverlapped(device, IOCTL_GET_MAIN_FLAG, &flag, sizeof flag,
                                                   o, &returned);
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        };
        if (c.asker == Asker::ThreadExits) {
            std::thread issuer(issue);
            issuer.join();
        } else {
            issue();
        }
        if (c.asker == Asker::Cancel) {
            EXPECT_TRUE(kport::Port().Cancel(device, &o.overlapped));
        } else if (c.asker == Asker::Close) {
            EXPECT_TRUE(kport::CloseInstance(device));
            device = INVALID_HANDLE_VALUE;
        }
        EXPECT_TRUE(State().cancelsIgnored);
        ASSERT_TRUE(sim_->Tick(3));
        EXPECT_FALSE(o.Ended()) << "the cancel took effect while it was ignored";
        ASSERT_TRUE(sim_->Tick(1));
        EXPECT_FALSE(State().cancelsIgnored);
        DWORD returned = 0;
        if (c.errorAfter == ERROR_IO_PENDING) {
            EXPECT_FALSE(o.Ended());
            // Cancels are honoured again: one asked for now takes effect at once.
            EXPECT_TRUE(kport::Port().Cancel(device, &o.overlapped));
        }
        const DWORD expected = c.errorAfter == ERROR_IO_PENDING
                                   ? static_cast<DWORD>(ERROR_OPERATION_ABORTED)
                                   : c.errorAfter;
        EXPECT_TRUE(o.Ended());
        EXPECT_EQ(o.Result(&returned), expected);
        EXPECT_EQ(State().mapPending, false);
        EXPECT_EQ(State().pendingRequests, 0);
        if (device != INVALID_HANDLE_VALUE)
            kport::CloseInstance(device);
    }
};

TEST_F(TimedIgnore, CancelsAskedForWhileIgnoredTakeEffectWhenTheTimeEnds) {
    // clang-format off
    const IgnoreCase cases[] = {
        {"a cancel",                              Asker::Cancel,      false, 0,  ERROR_OPERATION_ABORTED},
        {"the issuing thread's exit",             Asker::ThreadExits, false, 0,  ERROR_OPERATION_ABORTED},
        {"the close of the handle",               Asker::Close,       false, 0,  ERROR_OPERATION_ABORTED},
        {"nobody: it stays pending",              Asker::Nobody,      false, 0,  ERROR_IO_PENDING},
        {"a cancel of the map",                   Asker::Cancel,      true,  0,  ERROR_OPERATION_ABORTED},
        {"the exit of the thread that mapped",    Asker::ThreadExits, true,  0,  ERROR_OPERATION_ABORTED},
        {"the close of the handle that mapped",   Asker::Close,       true,  0,  ERROR_OPERATION_ABORTED},
        // Its own time comes later: the cancel ends it first.
        {"a cancel before a later timed answer",  Asker::Cancel,      false, 40, ERROR_OPERATION_ABORTED},
    };
    // clang-format on
    for (const IgnoreCase& c : cases)
        RunCase(c);
}

// The untimed forms keep their meaning: "cancels K ignore" until "honour", and a cancel it
// ignored stays ignored.
TEST_F(TimedIgnore, AnUntimedIgnoreOutlastsAnyTimeAndItsCancelsStayIgnored) {
    HANDLE device = Open(1);
    ASSERT_TRUE(sim_->Command("cancels 1 ignore 20ms"));
    ASSERT_TRUE(sim_->Command("cancels 1 ignore"));
    ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_MAIN_FLAG", 1));
    MainFlagValue flag{0};
    Overlapped o;
    DWORD returned = 0;
    ASSERT_FALSE(SendOverlapped(device, IOCTL_GET_MAIN_FLAG, &flag, sizeof flag, o, &returned));
    EXPECT_TRUE(kport::Port().Cancel(device, &o.overlapped));
    ASSERT_TRUE(sim_->Tick(100));
    EXPECT_TRUE(State().cancelsIgnored);
    ASSERT_TRUE(sim_->IgnoreCancels(1, false));
    ASSERT_TRUE(sim_->Tick(1));
    EXPECT_FALSE(o.Ended());
    ASSERT_TRUE(sim_->Complete(1));
    EXPECT_EQ(o.Result(&returned), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(flag.value, 1u);
    kport::CloseInstance(device);
}

class TimedRealtime : public SimTest {};

// On the real-time clock the time is the platform's: a timed pend answers by itself, not
// before its time, with no stream running and after its handle has closed (it then has
// nobody to answer and ends as cancelled).
TEST_F(TimedRealtime, ATimedPendEndsByItselfNotBeforeItsTimeEvenAfterItsHandleClosed) {
    constexpr uint32_t kMs = 50;
    for (bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "its handle closed, cancels ignored" : "its handle open");
        Build(sim::Config());
        HANDLE device = Open(1);
        ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_MAIN_FLAG", 1, kMs));
        if (closeFirst) {
            ASSERT_TRUE(sim_->IgnoreCancels(1, true));
        }
        MainFlagValue flag{0};
        Overlapped o;
        DWORD returned = 0;
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_FALSE(SendOverlapped(device, IOCTL_GET_MAIN_FLAG, &flag, sizeof flag, o, &returned));
        if (closeFirst) {
            ASSERT_TRUE(kport::CloseInstance(device));
        }
        ASSERT_EQ(WaitForSingleObject(o.event.handle, testsupport::kPatienceMs), WAIT_OBJECT_0);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(kMs));
        EXPECT_EQ(o.Result(&returned),
                  closeFirst ? static_cast<DWORD>(ERROR_OPERATION_ABORTED) : ERROR_SUCCESS);
        EXPECT_EQ(flag.value, closeFirst ? 0u : 1u);
        if (!closeFirst)
            kport::CloseInstance(device);
    }
}

}  // namespace
