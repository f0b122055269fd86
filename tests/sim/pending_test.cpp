// Requests the component holds pending: every way one ends, what it writes when it does, and
// what a cancel finds.
#include <future>
#include <thread>

#include "tests/sim/sim_test_support.h"

namespace {

using namespace protocol;
using simtest::DriverBlock;
using simtest::Event;
using simtest::SimTest;

enum class End { Complete, Cancel, ThreadExits, Close, Removal, Release, Unmap };

struct EndCase {
    const char* what;
    End end;
    bool ignoreCancels;
    DWORD error;        // GetOverlappedResult's answer once the request has ended
    bool stillPending;  // the end left it pending, and "complete" ends it afterwards
};

// A request made with an OVERLAPPED and everything its caller keeps until it completes: a
// pended sample-width read, or the map of a block.
class HeldRequest {
  public:
    enum Kind { PendedRead, Map };
    static constexpr uint32_t kPreset = 2;

    explicit HeldRequest(Kind kind) : kind_(kind), block_(64, 4, 4) {
        overlapped_.hEvent = event_.handle;
    }

    BOOL Issue(HANDLE device) {
        SetLastError(0);
        if (kind_ == Map)
            return block_.Map(device, &overlapped_);
        DWORD returned = 0;
        return kport::Port().Control(device, IOCTL_GET_SAMPLE_WIDTH, &record_, sizeof record_,
                                     &record_, sizeof record_, &returned, &overlapped_);
    }

    // Whether the component still holds it, by the caller's record and by its own state.
    void ExpectHeld(sim::Component& sim) {
        EXPECT_EQ(overlapped_.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
        EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped_));
        EXPECT_FALSE(event_.Signalled());
        EXPECT_EQ(HeldByComponent(sim), 1);
    }

    // Ended with `error` (ERROR_SUCCESS: answered): the record, the event and the component.
    void ExpectEnded(sim::Component& sim, DWORD error, uint32_t answer) {
        EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped_));
        EXPECT_TRUE(event_.Signalled());
        EXPECT_EQ(HeldByComponent(sim), 0);
        DWORD bytes = 99;
        SetLastError(0);
        const BOOL ok = GetOverlappedResult(nullptr, &overlapped_, &bytes, FALSE);
        EXPECT_EQ(ok != FALSE, error == ERROR_SUCCESS);
        if (error != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), error);
        }
        if (kind_ == Map) {
            EXPECT_EQ(bytes, 0u);
            return;
        }
        // Answered from the device's state at completion; anything else leaves the output.
        const bool answered = error == ERROR_SUCCESS;
        EXPECT_EQ(bytes, answered ? sizeof record_ : 0u);
        EXPECT_EQ(record_.bytesPerSample, answered ? answer : kPreset);
    }

    OVERLAPPED& Overlapped() { return overlapped_; }

  private:
    int HeldByComponent(sim::Component& sim) {
        sim::Component::State s;
        EXPECT_TRUE(sim.GetState(1, &s));
        if (kind_ == PendedRead)
            return s.pendingRequests;
        sim::Component::MappedBlock b;
        EXPECT_EQ(sim.GetMappedBlock(1, &b), s.mapPending);
        return s.mapPending ? 1 : 0;
    }

    Kind kind_;
    Event event_{true};
    OVERLAPPED overlapped_{};
    SampleWidthRecord record_{0, kPreset};
    DriverBlock block_;
};

class Pending : public SimTest {
  protected:
    // A fresh component, a request of `kind` held, then ended as the case says.
    void RunCase(const EndCase& c, HeldRequest::Kind kind) {
        SCOPED_TRACE(c.what);
        Build(simtest::ManualConfig());
        HANDLE device = Open(1);
        ASSERT_TRUE(sim_->IgnoreCancels(1, c.ignoreCancels));
        if (kind == HeldRequest::PendedRead) {
            ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_SAMPLE_WIDTH", 1));
        }
        HeldRequest held(kind);
        BOOL ok = TRUE;
        DWORD error = 0;
        auto issue = [&] {
            ok = held.Issue(device);
            error = GetLastError();
        };
        if (c.end == End::ThreadExits) {
            std::thread issuer(issue);
            issuer.join();  // the end under test
        } else {
            issue();
        }
        ASSERT_FALSE(ok);
        ASSERT_EQ(error, static_cast<DWORD>(ERROR_IO_PENDING));
        if (c.end != End::ThreadExits) {
            held.ExpectHeld(*sim_);
        }
        // The answer is the device's at completion, not at issue.
        ASSERT_TRUE(sim_->Set(1, "sampleWidth", "3"));
        EndBy(c.end, &device, held);
        if (c.stillPending) {
            held.ExpectHeld(*sim_);
            ASSERT_TRUE(sim_->Complete(1));
        }
        held.ExpectEnded(*sim_, c.error, 3);
        if (device != INVALID_HANDLE_VALUE)
            kport::CloseInstance(device);
    }

    void EndBy(End end, HANDLE* device, HeldRequest& held) {
        switch (end) {
            case End::Complete:
                ASSERT_TRUE(sim_->Complete(1));
                break;
            case End::Cancel:
                EXPECT_TRUE(kport::Port().Cancel(*device, &held.Overlapped()));
                EXPECT_EQ(Stats().cancels, 1u);  // found, whether it ends or not
                break;
            case End::ThreadExits:
                break;  // the issuing thread has exited already
            case End::Close:
                EXPECT_TRUE(kport::CloseInstance(*device));
                *device = INVALID_HANDLE_VALUE;
                break;
            case End::Removal:
                ASSERT_TRUE(sim_->Unplug(1));
                break;
            case End::Release:
                EXPECT_TRUE(Release(*device));
                break;
            case End::Unmap:
                ASSERT_TRUE(sim_->Unmap(1));
                break;
        }
    }
};

TEST_F(Pending, APendedRequestEndsByItsAnswerACancelItsThreadItsHandleOrTheDevice) {
    // clang-format off
    const EndCase cases[] = {
        {"answered",                            End::Complete,    false, ERROR_SUCCESS,           false},
        {"cancelled",                           End::Cancel,      false, ERROR_OPERATION_ABORTED, false},
        {"its thread exits",                    End::ThreadExits, false, ERROR_OPERATION_ABORTED, false},
        {"its handle closes",                   End::Close,       false, ERROR_OPERATION_ABORTED, false},
        {"the device goes",                     End::Removal,     false, ERROR_DEVICE_REMOVED,    false},
        {"answered, cancels ignored",           End::Complete,    true,  ERROR_SUCCESS,           false},
        {"a cancel is ignored",                 End::Cancel,      true,  ERROR_SUCCESS,           true},
        {"its thread's exit is ignored",        End::ThreadExits, true,  ERROR_SUCCESS,           true},
        // Completed after its handle closed, it has nobody to answer.
        {"its handle's close is ignored",       End::Close,       true,  ERROR_OPERATION_ABORTED, true},
        {"the device goes, cancels ignored",    End::Removal,     true,  ERROR_DEVICE_REMOVED,    false},
    };
    // clang-format on
    for (const EndCase& c : cases)
        RunCase(c, HeldRequest::PendedRead);
}

TEST_F(Pending, TheMapEndsByReleaseByTheDeviceOrAsAnyPendingRequest) {
    // clang-format off
    const EndCase cases[] = {
        {"released",                            End::Release,     false, ERROR_SUCCESS,           false},
        {"released, cancels ignored",           End::Release,     true,  ERROR_SUCCESS,           false},
        {"completed",                           End::Complete,    false, ERROR_SUCCESS,           false},
        {"the device lets go",                  End::Unmap,       false, ERROR_GEN_FAILURE,       false},
        {"the device lets go, cancels ignored", End::Unmap,       true,  ERROR_GEN_FAILURE,       false},
        {"cancelled",                           End::Cancel,      false, ERROR_OPERATION_ABORTED, false},
        {"its thread exits",                    End::ThreadExits, false, ERROR_OPERATION_ABORTED, false},
        {"its handle closes",                   End::Close,       false, ERROR_OPERATION_ABORTED, false},
        {"the device goes",                     End::Removal,     false, ERROR_DEVICE_REMOVED,    false},
        {"a cancel is ignored",                 End::Cancel,      true,  ERROR_SUCCESS,           true},
        {"its thread's exit is ignored",        End::ThreadExits, true,  ERROR_SUCCESS,           true},
        {"its handle's close is ignored",       End::Close,       true,  ERROR_SUCCESS,           true},
    };
    // clang-format on
    for (const EndCase& c : cases)
        RunCase(c, HeldRequest::Map);
}

TEST_F(Pending, OnlyRequestsThatCanCompleteLaterArePendedAndOnlyAsManyAsAsked) {
    HANDLE device = Open(1);
    ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_MAIN_FLAG", 2));
    DWORD returned = 0;

    // Without an OVERLAPPED, or without an event in it, a request is answered at once and
    // does not count.
    MainFlagValue flag{0};
    EXPECT_TRUE(kport::Port().Control(device, IOCTL_GET_MAIN_FLAG, &flag, sizeof flag, &flag,
                                      sizeof flag, &returned, nullptr));
    EXPECT_EQ(flag.value, 1u);
    OVERLAPPED eventless{};
    flag.value = 0;
    EXPECT_TRUE(kport::Port().Control(device, IOCTL_GET_MAIN_FLAG, &flag, sizeof flag, &flag,
                                      sizeof flag, &returned, &eventless));
    EXPECT_EQ(flag.value, 1u);

    Event events[3] = {Event(true), Event(true), Event(true)};
    OVERLAPPED overlapped[3] = {};
    MainFlagValue flags[3] = {};
    for (int i = 0; i < 3; ++i) {
        overlapped[i].hEvent = events[i].handle;
        const BOOL ok =
            kport::Port().Control(device, IOCTL_GET_MAIN_FLAG, &flags[i], sizeof flags[i],
                                  &flags[i], sizeof flags[i], &returned, &overlapped[i]);
        EXPECT_EQ(ok != FALSE, i == 2) << i;
    }
    EXPECT_EQ(State().pendingRequests, 2);
    // The third was answered at once, and its record says so as the system's would.
    EXPECT_EQ(flags[2].value, 1u);
    EXPECT_EQ(overlapped[2].Internal, 0u);
    EXPECT_EQ(overlapped[2].InternalHigh, sizeof flags[2]);
    EXPECT_TRUE(events[2].Signalled());
    EXPECT_EQ(flags[0].value, 0u);

    // Answered in the order they were made, into each caller's own output.
    ASSERT_TRUE(sim_->Set(1, "mainFlag", "7"));
    ASSERT_TRUE(sim_->Complete(1));
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(GetOverlappedResult(device, &overlapped[i], &returned, FALSE)) << i;
        EXPECT_EQ(flags[i].value, 7u) << i;
    }

    // Always until cleared.
    ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_MAIN_FLAG"));
    ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_MAIN_FLAG", 0));
    flag.value = 0;
    EXPECT_TRUE(Send(device, IOCTL_GET_MAIN_FLAG, flag));
    EXPECT_EQ(flag.value, 7u);
    kport::CloseInstance(device);
}

TEST_F(Pending, APendedRequestCompletesWithItsOwnRefusalAndWakesTheEventItWasMadeWith) {
    HANDLE device = Open(1);
    ASSERT_TRUE(sim_->Pend(1, "IOCTL_SET_STREAM_RATE"));
    ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_BUSY_FLAG"));
    Event made[2] = {Event(true), Event(true)};
    Event later(true);
    OVERLAPPED overlapped[2] = {};
    StreamRateRecord rate{0, 12345, 0};  // not offered
    BusyFlagValue busy{0xB5};
    DWORD returned = 0;
    overlapped[0].hEvent = made[0].handle;
    ASSERT_FALSE(kport::Port().Control(device, IOCTL_SET_STREAM_RATE, &rate, sizeof rate, &rate,
                                       sizeof rate, &returned, &overlapped[0]));
    overlapped[1].hEvent = made[1].handle;
    ASSERT_FALSE(kport::Port().Control(device, IOCTL_GET_BUSY_FLAG, &busy, sizeof busy, &busy,
                                       sizeof busy, &returned, &overlapped[1]));
    // A failure injected after the request was made still meets it when it is answered.
    ASSERT_TRUE(sim_->Fail(1, "IOCTL_GET_BUSY_FLAG", 1));
    overlapped[0].hEvent = later.handle;
    overlapped[1].hEvent = later.handle;

    ASSERT_TRUE(sim_->Complete(1));
    EXPECT_TRUE(made[0].Signalled());
    EXPECT_TRUE(made[1].Signalled());
    EXPECT_FALSE(later.Signalled());
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped[0], &returned, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(rate.sampleRate, 12345u);
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped[1], &returned, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(busy.value, 0xB5u);
    EXPECT_EQ(Stats().failures.at("IOCTL_GET_BUSY_FLAG"), 1u);
    EXPECT_EQ(State().streamRate, 48000u);
    kport::CloseInstance(device);
}

TEST_F(Pending, ACancelFindsOnlyTheRequestsOfItsHandleAndOverlapped) {
    HANDLE a = Open(1);
    HANDLE b = Open(1);
    ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_MAIN_FLAG"));
    Event events[3] = {Event(true), Event(true), Event(true)};
    OVERLAPPED overlapped[3] = {};
    MainFlagValue flags[3] = {};
    const HANDLE through[3] = {a, a, b};
    DWORD returned = 0;
    for (int i = 0; i < 3; ++i) {
        overlapped[i].hEvent = events[i].handle;
        ASSERT_FALSE(kport::Port().Control(through[i], IOCTL_GET_MAIN_FLAG, &flags[i],
                                           sizeof flags[i], &flags[i], sizeof flags[i], &returned,
                                           &overlapped[i]));
    }
    auto ended = [&](int i) { return HasOverlappedIoCompleted(&overlapped[i]) != FALSE; };

    struct Attempt {
        const char* what;
        HANDLE device;
        OVERLAPPED* overlapped;
        DWORD error;  // ERROR_SUCCESS: found
        bool endedAfter[3];
    };
    // clang-format off
    const Attempt attempts[] = {
        {"another handle's request",    a,                            &overlapped[2], ERROR_NOT_FOUND,      {false, false, false}},
        {"one of another handle",       b,                            &overlapped[0], ERROR_NOT_FOUND,      {false, false, false}},
        {"a handle that is no handle",  reinterpret_cast<HANDLE>(8), nullptr,         ERROR_INVALID_HANDLE, {false, false, false}},
        {"one request",                 a,                            &overlapped[0], ERROR_SUCCESS,        {true,  false, false}},
        {"one that has ended",          a,                            &overlapped[0], ERROR_NOT_FOUND,      {true,  false, false}},
        {"all of a handle",             a,                            nullptr,        ERROR_SUCCESS,        {true,  true,  false}},
        {"all of a handle, none left",  a,                            nullptr,        ERROR_NOT_FOUND,      {true,  true,  false}},
    };
    // clang-format on
    for (const Attempt& t : attempts) {
        SCOPED_TRACE(t.what);
        SetLastError(0);
        const BOOL ok = kport::Port().Cancel(t.device, t.overlapped);
        EXPECT_EQ(ok != FALSE, t.error == ERROR_SUCCESS);
        if (t.error != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), t.error);
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ended(i), t.endedAfter[i]) << i;
    }
    EXPECT_EQ(Stats().cancels, 2u);
    EXPECT_EQ(State().pendingRequests, 1);
    for (int i = 0; i < 2; ++i) {
        SetLastError(0);
        EXPECT_FALSE(GetOverlappedResult(a, &overlapped[i], &returned, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
        EXPECT_EQ(flags[i].value, 0u);
    }
    ASSERT_TRUE(sim_->Complete(1));
    EXPECT_TRUE(GetOverlappedResult(b, &overlapped[2], &returned, FALSE));
    EXPECT_EQ(flags[2].value, 1u);
    kport::CloseInstance(a);
    kport::CloseInstance(b);
}

// A thread's exit cancels what that thread left pending, in every component still alive, and
// never reaches one that has gone.
TEST(PendingThreadExit, EndsOnlyTheThreadsOwnRequestsInEveryLiveComponent) {
    std::unique_ptr<sim::Component> gone(new sim::Component(simtest::ManualConfig()));
    sim::Component live(simtest::ManualConfig());
    const HANDLE onGone = gone->OpenA("\\\\.\\Mervakrn001");
    const HANDLE onLive = live.OpenA("\\\\.\\Mervakrn001");
    ASSERT_TRUE(gone->Pend(1, "IOCTL_GET_MAIN_FLAG"));
    ASSERT_TRUE(live.Pend(1, "IOCTL_GET_MAIN_FLAG"));

    struct Made {
        Event event{true};
        OVERLAPPED overlapped{};
        MainFlagValue flag{0};
        BOOL Issue(sim::Component& sim, HANDLE device) {
            overlapped.hEvent = event.handle;
            DWORD returned = 0;
            return sim.Control(device, IOCTL_GET_MAIN_FLAG, &flag, sizeof flag, &flag, sizeof flag,
                               &returned, &overlapped);
        }
    };
    Made byThreadOnGone;
    Made byThreadOnLive;
    Made byThisThread;
    ASSERT_FALSE(byThisThread.Issue(live, onLive));
    std::promise<void> issued;
    std::promise<void> mayExit;
    std::thread thread([&] {
        EXPECT_FALSE(byThreadOnGone.Issue(*gone, onGone));
        EXPECT_FALSE(byThreadOnLive.Issue(live, onLive));
        issued.set_value();
        mayExit.get_future().wait();
    });
    issued.get_future().wait();
    gone.reset();
    mayExit.set_value();
    thread.join();

    SetLastError(0);
    DWORD returned = 0;
    EXPECT_FALSE(GetOverlappedResult(onLive, &byThreadOnLive.overlapped, &returned, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(HasOverlappedIoCompleted(&byThisThread.overlapped));
    EXPECT_FALSE(HasOverlappedIoCompleted(&byThreadOnGone.overlapped));
    sim::Component::State state;
    ASSERT_TRUE(live.GetState(1, &state));
    EXPECT_EQ(state.pendingRequests, 1);
    EXPECT_TRUE(live.Complete(1));
    EXPECT_TRUE(GetOverlappedResult(onLive, &byThisThread.overlapped, &returned, FALSE));
    EXPECT_EQ(byThisThread.flag.value, 1u);
    live.Close(onLive);
}

TEST_F(Pending, ResetEndsPendedRequestsAndClearsTheirFaultsButKeepsTheBlock) {
    HANDLE device = Open(1);
    Event mapEvent(true);
    OVERLAPPED mapOverlapped{};
    mapOverlapped.hEvent = mapEvent.handle;
    DriverBlock block(64, 4, 4);
    ASSERT_FALSE(block.Map(device, &mapOverlapped));
    ASSERT_TRUE(sim_->Pend(1, "IOCTL_GET_MAIN_FLAG"));
    ASSERT_TRUE(sim_->IgnoreCancels(1, true));
    Event event(true);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.handle;
    MainFlagValue flag{0};
    DWORD returned = 0;
    ASSERT_FALSE(kport::Port().Control(device, IOCTL_GET_MAIN_FLAG, &flag, sizeof flag, &flag,
                                       sizeof flag, &returned, &overlapped));
    ASSERT_TRUE(kport::Port().Cancel(device, &overlapped));
    EXPECT_EQ(Stats().cancels, 1u);

    sim_->Reset();
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &returned, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    const sim::Component::State state = State();
    EXPECT_EQ(state.pendingRequests, 0);
    EXPECT_FALSE(state.cancelsIgnored);
    EXPECT_TRUE(state.mapPending);
    EXPECT_EQ(Stats().cancels, 0u);
    EXPECT_TRUE(Send(device, IOCTL_GET_MAIN_FLAG, flag));  // answered at once again
    EXPECT_TRUE(kport::CloseInstance(device));
    EXPECT_FALSE(State().mapPending);  // cancels are honoured again
    EXPECT_FALSE(GetOverlappedResult(device, &mapOverlapped, &returned, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

}  // namespace
