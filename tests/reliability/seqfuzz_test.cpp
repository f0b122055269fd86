// A bounded campaign of the host-interface sequence fuzzer: a fixed list of seeds and a few
// derived from them. MERVA_SEQFUZZ_SEED=<seed> runs that one sequence alone (a finding's seed).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "driver/asio/asio.h"
#include "tests/support/driver_factory.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_device.h"
#include "tests/reliability/seqfuzz.h"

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

}  // namespace
