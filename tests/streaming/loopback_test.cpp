// End to end through the simulated device's loopback: what the host writes into its outputs
// comes back on its inputs bit for bit, late by exactly what the configuration predicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "protocol/tables.h"
#include "tests/support/stream_host.h"

namespace streaming {
namespace {

using testsupport::ManualDevice;
using testsupport::Signal;
using testsupport::SignalOfWidth;
using testsupport::StreamHost;

// The output pre-roll in samples, worked out from the level tables on our own: the device's
// margin c for the level's milliseconds, a pad at the small levels, and the three regimes of a
// buffer below, above or equal to that margin.
int64_t PreRoll(int64_t rate, int level, int64_t a) {
    const int64_t c = protocol::levelMillis[level] * rate / 1000;
    const int64_t pad = protocol::levelLatencyPad[level] != 0 ? 11 * rate / 44100 : 0;
    const int64_t shortLead = 2 * c + 2 - a * ((c + 1) / a);
    if (a < c)
        return shortLead + pad;
    const double q = static_cast<double>(a) / static_cast<double>(c - 1);
    const int64_t fraction = static_cast<int64_t>(
        ((q - static_cast<double>(a / (c - 1))) * static_cast<double>(c + 1) + 1.0) +
        static_cast<double>(a - c + 1));
    const int64_t longLead = ((c + a - 2) / (c - 1)) * (c + 1) - a + c + 1;
    int64_t slack = fraction;
    int64_t lead = longLead + pad;
    if (a == c) {
        slack = std::max(a * ((c + a) / a) - c + 1, fraction);
        lead = std::max(shortLead, longLead) + pad;
    }
    // A slack of a buffer or more moves its excess into the lead.
    if (slack >= a)
        lead += slack - a + 1;
    return lead;
}

struct LoopbackCase {
    uint32_t rate;
    int level;
    ASIOLong bufferSize;
    uint32_t loopbackDelay;
    uint32_t sampleWidth = 4;
};

void PrintTo(const LoopbackCase& c, std::ostream* os) {
    *os << c.rate << " Hz, level " << c.level << ", " << c.bufferSize << " samples, loopback "
        << c.loopbackDelay << ", " << c.sampleWidth << "-byte samples";
}

class LoopbackTest : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackTest, OutputsReturnBitExactDelayedByPreRollRingsAndLoopback) {
    const LoopbackCase p = GetParam();
    sim::Config config = ManualDevice(p.rate);
    sim::InstanceConfig& inst = config.instances[0];
    inst.loopbackDelay = p.loopbackDelay;
    inst.sampleWidth = p.sampleWidth;
    inst.settings.bufferLevel = p.level;
    inst.bufferLimits = sim::BufferLimits{16, 8192, 256, 16};

    StreamHost host(config);
    ASSERT_TRUE(host.Create());
    const int channels = 2;
    ASSERT_EQ(host.CreateBuffers(channels, channels, p.bufferSize), ASE_OK);

    const int64_t b = p.bufferSize;
    const int64_t lead = PreRoll(p.rate, p.level, b);
    // The pre-roll is written only when it fits the ring; these cases all fit.
    ASSERT_LT(lead, 64 * b);
    // The host's k-th buffer (the priming one is k = 0) carries device input of period k - 1,
    // since the input rings restart after the priming period; the device plays output from
    // the pre-roll offset on, and loops it back `loopbackDelay` samples later.
    const int64_t delay = b + lead + p.loopbackDelay;

    // Past one wrap of the 64-period rings, and long enough to see the signal well after it.
    const int periods = static_cast<int>(std::max<int64_t>(80, (delay + 8 * b) / b));
    host.Record(static_cast<size_t>(periods) + 1);
    ASSERT_EQ(host.asio->start(), ASE_OK);
    for (int k = 0; k < periods; ++k)
        ASSERT_TRUE(host.TickAndWait(1, 1)) << "period " << k;
    ASSERT_EQ(host.asio->stop(), ASE_OK);
    ASSERT_EQ(host.asio->disposeBuffers(), ASE_OK);

    for (int ch = 0; ch < channels; ++ch) {
        const std::vector<int32_t>& in = host.Recorded(ch);
        ASSERT_EQ(in.size(), static_cast<size_t>((periods + 1) * b));
        int64_t mismatches = 0;
        int64_t first = -1;
        for (int64_t n = 0; n < static_cast<int64_t>(in.size()); ++n) {
            const int32_t expected =
                n >= delay ? SignalOfWidth(Signal(static_cast<uint64_t>(n - delay), ch),
                                           static_cast<int>(p.sampleWidth))
                           : 0;
            if (in[static_cast<size_t>(n)] != expected) {
                ++mismatches;
                if (first < 0)
                    first = n;
            }
        }
        EXPECT_EQ(mismatches, 0) << "input " << ch << ", first difference at sample " << first
                                 << " (expected delay " << delay << ")";
    }
    EXPECT_EQ(host.LatePeriods(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, LoopbackTest,
    ::testing::Values(LoopbackCase{48000, 5, 64, 0},     // buffer below the margin
                      LoopbackCase{48000, 5, 256, 37},   // above it
                      LoopbackCase{48000, 5, 144, 0},    // equal to it
                      LoopbackCase{44100, 2, 32, 5},     // padded level
                      LoopbackCase{44100, 2, 128, 300},  // slack folded into the lead
                      LoopbackCase{96000, 9, 512, 1000},
                      // 3-byte samples end to end, at a wrap-friendly and an odd size, and 2.
                      LoopbackCase{48000, 5, 256, 37, 3}, LoopbackCase{44100, 2, 48, 5, 3},
                      LoopbackCase{96000, 9, 8192, 11, 3}, LoopbackCase{48000, 5, 144, 3, 2}));

}  // namespace
}  // namespace streaming
