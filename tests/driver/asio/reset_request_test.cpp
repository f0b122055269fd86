// Reset requests to the host: when they are delivered, what the device's message bits do, and
// hosts that call back into the driver while they answer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver/asio/asio_ours.h"
#include "protocol/records.h"
#include "tests/driver/asio/driver_object_fixture.h"
#include "tests/driver/asio/test_host.h"
#include "tests/support/driver_test_access.h"

namespace {

using testsupport::DriverObjectTest;
using testsupport::Eventually;
using testsupport::HostBuffers;
using testsupport::Instances;
using testsupport::ObjectOf;
using testsupport::ReadFlag;
using testsupport::ReadSessionFlag;
using testsupport::Session;
using testsupport::TestHost;
using testsupport::TraceCapture;
using testsupport::WriteFlag;
using testsupport::WriteSessionFlag;

const std::vector<ASIOLong> kQueryAndRequest = {kAsioSelectorSupported, kAsioResetRequest};

class ResetRequestTest : public DriverObjectTest {
  protected:
    AsioOurs* Object() { return ObjectOf(asio); }

    uint32_t MessagesHandled() {
        return EngineTestAccess::MessagesHandled(DriverTestAccess::Devices(*Object()));
    }

    // Gives the device message bits and waits until the driver has fetched them.
    void SendMessage(uint32_t bits) {
        const uint64_t before = sim->Requests(1, "IOCTL_GET_ASIO_MESSAGE");
        ASSERT_TRUE(sim->component.Message(1, bits)) << sim->component.LastReason();
        ASSERT_TRUE(
            Eventually([&] { return sim->Requests(1, "IOCTL_GET_ASIO_MESSAGE") > before; }));
    }

    // Gives the bits and waits until the event thread has finished handling them. It handles
    // one message at a time, fetching each with one request: once as many are handled as were
    // fetched, this one is done too.
    void SendMessageAndWait(uint32_t bits) {
        SendMessage(bits);
        const uint64_t fetched = sim->Requests(1, "IOCTL_GET_ASIO_MESSAGE");
        ASSERT_TRUE(Eventually([&] { return MessagesHandled() >= fetched; }));
    }

    // Messages are handled one at a time on the event thread: once one sent after them has
    // been handled, everything before it is done.
    void WaitUntilMessagesHandled() { SendMessageAndWait(0x100); }
};

// ---- Delivery -----------------------------------------------------------------------------

struct DeliveryCase {
    const char* name;
    bool buffers;      // a buffer size is set
    bool callbacks;    // the host's callbacks are held
    bool asioMessage;  // the host filled asioMessage
    ASIOLong support;  // the host's answer to the support query
    int delivered;     // callAsioResetRequest
    std::vector<ASIOLong> received;
    const char* traced;  // the line that says why
};

std::ostream& operator<<(std::ostream& out, const DeliveryCase& c) {
    return out << c.name;
}

class Delivery : public ResetRequestTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(Delivery, TheRequestReachesOnlyAHostWithBuffersThatSupportsIt) {
    const DeliveryCase& c = GetParam();
    Create(Instances({1}));
    TestHost host;
    host.supportAnswer = c.support;
    if (!c.asioMessage)
        host.callbacks.asioMessage = nullptr;
    AsioOurs* object = Object();
    // Callbacks exist only with buffers: a case without buffers has no session at all.
    if (c.buffers)
        DriverTestAccess::BeginSession(*object, 256, c.callbacks ? &host.callbacks : nullptr);
    TraceCapture capture;

    EXPECT_EQ(DriverTestAccess::CallAsioResetRequest(*object), c.delivered);
    EXPECT_EQ(host.Selectors(), c.received);
    EXPECT_EQ(capture.Count(c.traced), 1u);
    for (const TestHost::Message& m : host.Messages()) {
        EXPECT_TRUE(m.noMessage);
        EXPECT_EQ(m.value, m.selector == kAsioSelectorSupported ? kAsioResetRequest : 0);
    }

    // AsioReset marks the object only when the request was delivered.
    DriverTestAccess::AsioReset(*object);
    EXPECT_EQ(ReadFlag(object, &ResetState::resetRequested), c.delivered);
    EXPECT_EQ(capture.Count(c.delivered == 1 ? "AsioOurs::AsioReset() succeeded.\n"
                                             : "AsioOurs::AsioReset() failed......\n"),
              1u);

    if (c.buffers)
        DriverTestAccess::EndSession(*object);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, Delivery,
    ::testing::Values(DeliveryCase{"NoBuffers",
                                   false,
                                   true,
                                   true,
                                   1,
                                   0,
                                   {},
                                   "  >> callAsioResetRequest() CANCELED. no pCbProc\n"},
                      DeliveryCase{"NoCallbacks",
                                   true,
                                   false,
                                   true,
                                   1,
                                   0,
                                   {},
                                   "kAsioResetRequest Func failed. (no *CbProc)\n"},
                      DeliveryCase{"NoAsioMessage",
                                   true,
                                   true,
                                   false,
                                   1,
                                   0,
                                   {},
                                   "kAsioResetRequest Func failed. (no *CbProc)\n"},
                      DeliveryCase{"NotSupported",
                                   true,
                                   true,
                                   true,
                                   0,
                                   0,
                                   {kAsioSelectorSupported},
                                   "Non support kAsioResetRequest\n"},
                      DeliveryCase{"Supported", true, true, true, 1, 1, kQueryAndRequest,
                                   "kAsioResetRequest Func Fin\n"},
                      DeliveryCase{"SupportedAnyNonZero", true, true, true, -7, 1, kQueryAndRequest,
                                   "kAsioResetRequest Func Fin\n"}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return info.param.name; });

// ---- Device messages ----------------------------------------------------------------------

struct MessageCase {
    const char* name;
    uint32_t bits;
    bool reset;   // the host is asked to reset
    bool traced;  // only traced as unknown
};

std::ostream& operator<<(std::ostream& out, const MessageCase& c) {
    return out << c.name;
}

class DeviceMessage : public ResetRequestTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(DeviceMessage, BitsDecideWhatTheEventThreadDoes) {
    const MessageCase& c = GetParam();
    Create(Instances({1}));
    TestHost host;
    HostBuffers buffers(asio, &host.callbacks);
    TraceCapture capture;
    const std::string unknown =
        "Unknown AsioMessages... : cmd=" + std::to_string(static_cast<int32_t>(c.bits)) + "\n";

    SendMessage(c.bits);
    if (c.reset) {
        ASSERT_TRUE(host.WaitForMessages(2));
    }
    WaitUntilMessagesHandled();

    EXPECT_EQ(host.Selectors(), c.reset ? kQueryAndRequest : std::vector<ASIOLong>{});
    for (const TestHost::Message& m : host.Messages())
        EXPECT_NE(m.thread, GetCurrentThreadId()) << "answered on the event thread";
    EXPECT_EQ(ReadFlag(Object(), &ResetState::resetRequested), c.reset ? 1 : 0);
    EXPECT_EQ(capture.Count(unknown), c.traced ? 1u : 0u);
    EXPECT_EQ(capture.Count("  AsioOurs::callAsioResetRequest\n"), c.reset ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Bits, DeviceMessage,
                         ::testing::Values(MessageCase{"Reset", 0x1, true, false},
                                           MessageCase{"NoAction", 0x2, false, false},
                                           MessageCase{"ResetWinsOverNoAction", 0x3, true, false},
                                           MessageCase{"Unknown", 0x4, false, true},
                                           MessageCase{"ResetWithUnknown", 0x5, true, false},
                                           MessageCase{"NoActionWithUnknown", 0x6, false, false},
                                           MessageCase{"HighBit", 0x80000000u, false, true}),
                         [](const ::testing::TestParamInfo<MessageCase>& info) {
                             return info.param.name;
                         });

TEST_F(ResetRequestTest, AResetMessageWithoutBuffersIsCancelledAndTheNextOneGoesThrough) {
    Create(Instances({1}));
    TraceCapture capture;
    TestHost host;

    SendMessageAndWait(protocol::kMessageResetRequest);
    EXPECT_EQ(capture.Count("AsioOurs::AsioReset() failed......\n"), 1u);
    EXPECT_EQ(capture.Count("  >> callAsioResetRequest() CANCELED. no pCbProc\n"), 1u);
    EXPECT_EQ(ReadFlag(Object(), &ResetState::resetRequested), 0);

    // Nothing of the cancelled request is left behind: buffers made afterwards get the next.
    HostBuffers buffers(asio, &host.callbacks);
    SendMessageAndWait(protocol::kMessageResetRequest);
    ASSERT_TRUE(host.WaitForMessages(2));
    EXPECT_EQ(capture.Count("AsioOurs::AsioReset() succeeded.\n"), 1u);
    EXPECT_EQ(host.Selectors(), kQueryAndRequest);
    EXPECT_EQ(ReadFlag(Object(), &ResetState::resetRequested), 1);
}

TEST_F(ResetRequestTest, AHostWithoutResetSupportOnlyEverGetsTheQuery) {
    Create(Instances({1}));
    TestHost host;
    host.supportAnswer = 0;
    HostBuffers buffers(asio, &host.callbacks);
    TraceCapture capture;

    for (int i = 1; i <= 3; ++i) {
        SendMessageAndWait(protocol::kMessageResetRequest);
        ASSERT_EQ(capture.Count("AsioOurs::AsioReset() failed......\n"), static_cast<size_t>(i));
    }
    // A reason pending on the host's own thread fares no better.
    WriteSessionFlag(Object(), &Session::sizeOutOfLimits, 1);
    EXPECT_EQ(asio->setSampleRate(48000.0), ASE_OK);

    EXPECT_EQ(host.Selectors(), std::vector<ASIOLong>(4, kAsioSelectorSupported));
    EXPECT_EQ(ReadFlag(Object(), &ResetState::resetRequested), 0);
    EXPECT_EQ(ReadSessionFlag(Object(), &Session::sizeOutOfLimits), 1) << "the reason stays";
}

// ---- Hosts that call back -------------------------------------------------------------------

// On the event thread the request runs under both locks; a host that calls back into the
// driver from inside asioMessage re-enters them on the same thread.
TEST_F(ResetRequestTest, AHostCallingBackFromInsideTheEventThreadsRequestDoesNotDeadlock) {
    Create(Instances({1}));
    ASIOLong in = 0, out = 0;
    ASSERT_EQ(asio->getChannels(&in, &out), ASE_OK);
    TestHost host;
    HostBuffers buffers(asio, &host.callbacks);

    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> depth{0};
    struct Inside {
        ASIOError rate, channels, sameRate, otherRate, clocks;
        ASIOSampleRate before, after;
    } seen{};
    host.inside = [&](ASIOLong selector) {
        // Only the first request calls back; a nested one would just be answered.
        if (selector != kAsioResetRequest || depth.fetch_add(1) != 0)
            return;
        seen.rate = asio->getSampleRate(&seen.before);
        ASIOLong i = 0, o = 0;
        seen.channels = asio->getChannels(&i, &o);
        seen.sameRate = asio->setSampleRate(seen.before);
        seen.otherRate = asio->setSampleRate(44100.0);
        asio->getSampleRate(&seen.after);
        ASIOClockSource clock;
        ASIOLong count = 0;
        seen.clocks = asio->getClockSources(&clock, &count);
        SetEvent(done);
    };

    SendMessage(protocol::kMessageResetRequest);
    ASSERT_EQ(WaitForSingleObject(done, testsupport::kPatienceMs), WAIT_OBJECT_0)
        << "the event thread is stuck inside the host's callback";
    ASSERT_TRUE(Eventually([&] { return ReadFlag(Object(), &ResetState::resetRequested) == 1; }));
    CloseHandle(done);

    EXPECT_EQ(seen.rate, ASE_OK);
    EXPECT_EQ(seen.before, 48000.0);
    EXPECT_EQ(seen.channels, ASE_OK);
    EXPECT_EQ(seen.sameRate, ASE_OK);
    EXPECT_EQ(seen.otherRate, ASE_OK);
    EXPECT_EQ(seen.after, 44100.0);
    EXPECT_EQ(seen.clocks, ASE_OK);
    // The message's request only: the rate change under buffers would raise another, but the
    // host is answering one already (a host that answers each with a rate change would
    // otherwise be asked again without end).
    EXPECT_EQ(host.Selectors(), (std::vector<ASIOLong>{kAsioSelectorSupported, kAsioResetRequest}));
    for (const TestHost::Message& m : host.Messages())
        EXPECT_NE(m.thread, GetCurrentThreadId());
}

// Requests from the host's thread and from the event thread at once: neither waits for the
// other (the host is called with no lock held), and each thread's query comes right before its
// own request.
TEST_F(ResetRequestTest, RequestsFromTheHostAndTheEventThreadAtOnce) {
    Create(Instances({1}));
    ASIOLong in = 0, out = 0;
    ASSERT_EQ(asio->getChannels(&in, &out), ASE_OK);
    TestHost host;
    HostBuffers buffers(asio, &host.callbacks);
    TraceCapture capture;
    constexpr int kRounds = 10;

    HANDLE finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> okCalls{0};
    std::thread hostThread([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (asio->setSampleRate(i % 2 == 0 ? 44100.0 : 48000.0) == ASE_OK)
                ++okCalls;
        }
        SetEvent(finished);
    });
    for (int i = 0; i < kRounds; ++i)
        SendMessage(protocol::kMessageResetRequest);
    const DWORD waited = WaitForSingleObject(finished, testsupport::kPatienceMs);
    hostThread.join();
    CloseHandle(finished);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    WaitUntilMessagesHandled();

    EXPECT_EQ(okCalls.load(), kRounds);
    // Each rate change under buffers and each message sent one request, after its query.
    const std::vector<TestHost::Message> messages = host.Messages();
    ASSERT_EQ(messages.size(), 4u * kRounds);
    std::map<DWORD, std::vector<ASIOLong>> byThread;
    for (const TestHost::Message& m : messages)
        byThread[m.thread].push_back(m.selector);
    EXPECT_EQ(byThread.size(), 2u) << "the host's thread and the event thread";
    for (const auto& [thread, selectors] : byThread) {
        ASSERT_EQ(selectors.size(), 2u * kRounds);
        for (size_t i = 0; i < selectors.size(); i += 2) {
            EXPECT_EQ(selectors[i], kAsioSelectorSupported);
            EXPECT_EQ(selectors[i + 1], kAsioResetRequest);
        }
    }
    EXPECT_EQ(ReadFlag(Object(), &ResetState::resetRequested), 1);
}

}  // namespace
