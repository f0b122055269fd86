// A bounded campaign of the host-interface sequence fuzzer: a fixed list of seeds and a few
// derived from them. MERVA_SEQFUZZ_SEED=<seed> runs that one sequence alone (a finding's seed).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <string>
#include <thread>

#include "driver/asio/asio.h"
#include "tests/support/driver_factory.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_device.h"
#include "tests/reliability/seqfuzz.h"
#include "tests/reliability/transport_judge.h"
#include "tests/support/driver_test_access.h"
#include "tests/support/stream_host.h"

namespace {

// Seeds that once found a fault stay here as regression cases.
constexpr uint64_t kSeeds[] = {1, 2, 3, 0x5EEDF00D, 0xC0FFEE, 0xDEADBEEF};
// Enough sequences that every method meets held buffers however the two host threads
// interleave (refused buffer requests and the second thread's disposeBuffers make them rarer).
constexpr uint64_t kDerived = 150;

std::string Report(const seqfuzz::Figures& figures) {
    std::string text;
    for (const std::string& f : figures.findings)
        text += "  " + f + "\n";
    return text;
}

TEST(SeqFuzz, CampaignFindsNoViolation) {
    seqfuzz::Options options;
    options.steps = 400;
    seqfuzz::Figures figures;
    const char* only = std::getenv("MERVA_SEQFUZZ_SEED");
    if (only != nullptr && *only != '\0') {
        const uint64_t seed = std::strtoull(only, nullptr, 0);
        seqfuzz::RunSequence(seed, options, &figures);
        EXPECT_TRUE(figures.findings.empty()) << Report(figures);
        return;
    }
    for (uint64_t seed : kSeeds) {
        seqfuzz::Figures one;
        seqfuzz::RunSequence(seed, options, &one);
        EXPECT_TRUE(one.findings.empty()) << "seed " << seed << ":\n" << Report(one);
        figures.Add(one);
    }
    for (uint64_t k = 0; k < kDerived; ++k) {
        const uint64_t seed = seqfuzz::DerivedSeed(kSeeds[0], k);
        seqfuzz::Figures one;
        seqfuzz::RunSequence(seed, options, &one);
        EXPECT_TRUE(one.findings.empty()) << "derived seed " << seed << ":\n" << Report(one);
        figures.Add(one);
    }
    // The campaign reached the states that matter: every method with buffers held, and the
    // transport running for the calls a host makes while streaming.
    EXPECT_GT(figures.callbacks, 0u);
    for (int m = 0; m < seqfuzz::kMethodCount; ++m) {
        EXPECT_TRUE(figures.covered.count({m, seqfuzz::kStatePrepared}) != 0)
            << seqfuzz::MethodName(m) << " never called with buffers held";
    }
    EXPECT_TRUE(figures.covered.count({seqfuzz::kMethodStart, seqfuzz::kStateRunning}) != 0)
        << "start never called while running";
    EXPECT_TRUE(figures.covered.count({seqfuzz::kMethodDisposeBuffers, seqfuzz::kStateRunning}) !=
                0)
        << "disposeBuffers never called while running";
}

void NoSwitch(ASIOLong, ASIOBool) {}
ASIOLong NoMessage(ASIOLong, ASIOLong, void*, double*) {
    return 0;
}

// Found by the campaign under the thread sanitizer: createBuffers rewrote the stored settings
// while another host thread's getLatencies read their buffer level. The sanitizer's report
// fails this test where the race is back.
TEST(SeqFuzzRegression, LatenciesFromASecondThreadWhileBuffersAreMade) {
    testsupport::SimDevice sim(testsupport::Instances({1}));
    IASIO* asio = testsupport::CreateAsio();
    ASSERT_NE(asio, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        while (!done.load()) {
            ASIOLong in = -1;
            ASIOLong out = -1;
            if (asio->getLatencies(&in, &out) != ASE_OK || in < 0 || out < 0)
                failures.fetch_add(1);
        }
    });
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {nullptr, nullptr}},
                               {ASIOFalse, 0, {nullptr, nullptr}}};
    ASIOCallbacks callbacks{&NoSwitch, nullptr, &NoMessage, nullptr};
    int made = 0;
    for (int i = 0; i < 50; ++i) {
        if (asio->createBuffers(infos, 2, 256, &callbacks) != ASE_OK)
            break;
        ++made;
        if (asio->disposeBuffers() != ASE_OK)
            break;
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(made, 50);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
}

// A host whose bufferSwitch asks the fuzzer's judge whether the call may come at all.
struct JudgedHost {
    seqfuzz::TransportJudge* judge = nullptr;
    std::atomic<int> calls{0};
    std::mutex lock;
    std::vector<std::string> findings;
};
JudgedHost* judgedHost = nullptr;

void JudgedSwitch(ASIOLong, ASIOBool) {
    JudgedHost* host = judgedHost;
    const std::string wrong = host->judge->OnBufferSwitch();
    if (!wrong.empty()) {
        std::lock_guard<std::mutex> guard(host->lock);
        host->findings.push_back(wrong);
    }
    host->calls.fetch_add(1);
}

// Steps the device one period and waits for the host's call and the end of that wake-up.
bool OnePeriod(testsupport::SimDevice& sim, IASIO* asio, JudgedHost& host) {
    const int target = host.calls.load() + 1;
    if (!sim.component.Tick(1) ||
        !testsupport::Eventually([&] { return host.calls.load() >= target; }))
        return false;
    testsupport::SettleWakeUp(asio);
    return true;
}

// Found by a campaign under the thread sanitizer, twice in one sequence that did not replay: a
// host thread's start was counted as begun, then waited for the driver's command lock while
// the other thread's stop went through (a stop needs no command lock); the start then made its
// stream and returned before the stopping thread did its bookkeeping, which found no start
// under way and none begun since its call, and so took the new stream for the stopped one:
// "bufferSwitch after stop or disposeBuffers had returned" at each of its periods. The same
// order of events on one thread: the judge must let the new stream call, and still catch a
// call of the stream that the stop ended.
TEST(SeqFuzzRegression, AStartServedAfterAStopItBeganBeforeIsNotTheStoppedStream) {
    testsupport::SimDevice sim(testsupport::ManualDevice());
    IASIO* asio = testsupport::CreateAsio();
    ASSERT_NE(asio, nullptr);
    AsioOurs* object = testsupport::ObjectOf(asio);
    seqfuzz::TransportJudge judge(object);
    JudgedHost host;
    host.judge = &judge;
    judgedHost = &host;
    ASIOBufferInfo infos[1] = {{ASIOFalse, 0, {nullptr, nullptr}}};
    ASIOCallbacks callbacks{&JudgedSwitch, nullptr, &NoMessage, nullptr};
    ASSERT_EQ(asio->createBuffers(infos, 1, 256, &callbacks), ASE_OK);
    {
        seqfuzz::TransportJudge::StartScope starting(judge);
        ASSERT_EQ(asio->start(), ASE_OK);
    }
    ASSERT_TRUE(OnePeriod(sim, asio, host));
    ASSERT_EQ(host.calls.load(), 2);

    uint32_t stopCalledAt = 0;
    {
        // Thread B calls start; before the driver serves it, thread A calls stop.
        seqfuzz::TransportJudge::StartScope starting(judge);
        stopCalledAt = judge.BeforeEnd();
        ASSERT_EQ(asio->stop(), ASE_OK);
        // B's start is served after the stop and returns first.
        ASSERT_EQ(asio->start(), ASE_OK);
    }
    // Only now does A see its stop returned.
    judge.Ended(stopCalledAt);
    ASSERT_TRUE(DriverTestAccess::Running(*object));
    ASSERT_TRUE(OnePeriod(sim, asio, host));
    ASSERT_TRUE(OnePeriod(sim, asio, host));
    EXPECT_EQ(host.calls.load(), 5);
    {
        std::lock_guard<std::mutex> guard(host.lock);
        std::string text;
        for (const std::string& f : host.findings)
            text += f + "\n";
        EXPECT_TRUE(host.findings.empty()) << text;
    }

    // A call of a stream that a returned stop ended is still a finding.
    const uint32_t before = judge.BeforeEnd();
    ASSERT_EQ(asio->stop(), ASE_OK);
    judge.Ended(before);
    DriverTestAccess::StateLock(*object).Enter();
    const std::string late = judge.OnBufferSwitch();
    DriverTestAccess::StateLock(*object).Leave();
    EXPECT_FALSE(late.empty());

    ASSERT_EQ(asio->disposeBuffers(), ASE_OK);
    EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
    judgedHost = nullptr;
}

}  // namespace
