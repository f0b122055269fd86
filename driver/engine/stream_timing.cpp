#include "driver/engine/stream_timing.h"

#include <cstdint>

#include "protocol/tables.h"

namespace {

// The two's-complement reading of a 32-bit pattern, spelled out so that it is defined for every
// value rather than left to the compiler.
int32_t ToInt32(uint32_t v) {
    return v <= 0x7FFFFFFFu ? static_cast<int32_t>(v)
                            : static_cast<int32_t>(v - 0x80000000u) + INT32_MIN;
}

uint32_t Larger(uint32_t x, uint32_t y) {
    return x > y ? x : y;
}

// The fractional term of the larger buffers, in double precision with the operations in this
// exact order (each step is a named value so that nothing is fused or reordered). Needs
// margin >= 2.
uint32_t FractionalTerm(uint32_t buffer, uint32_t margin) {
    const uint32_t divisor = margin - 1u;
    const double q = static_cast<double>(buffer) / static_cast<double>(divisor);
    const uint32_t i = buffer / divisor;
    const double fraction = q - static_cast<double>(i);
    const double scaled = fraction * static_cast<double>(margin + 1u);
    const double inner = scaled + 1.0;
    const double f = inner + static_cast<double>(buffer - margin + 1u);
    // f lies in [1, 2^33): truncate in 64 bits, then keep the low 32 like every other term.
    return static_cast<uint32_t>(static_cast<uint64_t>(f));
}

constexpr uint32_t MILLIS_PER_SECOND = 1000u;
// The levels with a latency pad add this many samples at PAD_REFERENCE_RATE, in proportion at
// other rates.
constexpr uint32_t LATENCY_PAD_SAMPLES = 11u;
constexpr uint32_t PAD_REFERENCE_RATE = 44100u;

}  // namespace

bool CalcStreamOffsets(int32_t bufferSamples, uint32_t rate, int32_t level, int32_t* outputSlack,
                       int32_t* outputLead) {
    const uint32_t buffer = static_cast<uint32_t>(bufferSamples);
    if (buffer == 0 || rate == 0)
        return false;

    const int l = protocol::ClampLevel(level);
    // The level's safety margin in samples.
    uint32_t margin = static_cast<uint32_t>(protocol::levelMillis[l]) * rate / MILLIS_PER_SECOND;
    // Below two samples of margin (rates of a few kHz at most) the larger-buffer formulas would
    // divide by margin - 1 <= 0; such a margin counts as two, the smallest they are defined for.
    if (margin < 2u)
        margin = 2u;
    const uint32_t pad =
        protocol::levelLatencyPad[l] != 0 ? LATENCY_PAD_SAMPLES * rate / PAD_REFERENCE_RATE : 0u;

    uint32_t slack = 0;
    uint32_t lead = 0;
    if (buffer < margin) {
        slack = buffer * ((margin + buffer) / buffer) - margin + 1u;
        lead = 2u * margin + 2u - buffer * ((margin + 1u) / buffer) + pad;
    } else {
        const uint32_t f = FractionalTerm(buffer, margin);
        const uint32_t longLead =
            ((margin + buffer - 2u) / (margin - 1u)) * (margin + 1u) - buffer + margin + 1u;
        if (buffer > margin) {
            slack = f;
            lead = longLead + pad;
        } else {
            slack = Larger(buffer * ((margin + buffer) / buffer) - margin + 1u, f);
            lead = Larger(2u * margin + 2u - buffer * ((margin + 1u) / buffer), longLead) + pad;
        }
        // A slack of a whole buffer or more is folded back below it and moved into the lead.
        if (slack >= buffer) {
            const uint32_t r = slack - buffer + 1u;
            slack = buffer - r;
            lead += r;
        }
    }
    *outputSlack = ToInt32(slack);
    *outputLead = ToInt32(lead);
    return true;
}

StreamLatencies ComposeLatencies(int32_t deviceInputLatency, int32_t deviceOutputLatency,
                                 int32_t bufferSize, int32_t preferredSize, uint32_t currentRate,
                                 int32_t level) {
    const int32_t samples = bufferSize != 0 ? bufferSize : preferredSize;
    int32_t slack = 0;
    int32_t lead = 0;
    if (!CalcStreamOffsets(samples, currentRate, level, &slack, &lead)) {
        // Without a rate (or without any size) there are no offsets; the output then reports
        // one buffer like the input, since nothing leaves earlier than the buffer it was in.
        slack = 0;
        lead = samples;
    }
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    return StreamLatencies{
        ToInt32(u(deviceInputLatency) + u(samples)),
        ToInt32(u(deviceOutputLatency) + u(slack) + u(lead)),
    };
}

void StreamPosition::Reset(uint32_t nowMs) {
    samplesDone = 0;
    samplePosition = 0;
    periodTimeMs = nowMs;
    timeStampNs = MillisToNs(nowMs);
    kernelPeriod = 0;
}

void StreamPosition::Advance(uint32_t bufferSize, uint32_t currentRate, uint32_t mainDriverPeriod) {
    samplesDone += bufferSize;
    const uint64_t ref = MillisToNs(periodTimeMs);
    samplePosition = samplesDone;
    if (mainDriverPeriod < kernelPeriod) {
        // Without a rate a period has no known duration: the stamp stays, still capped below.
        const uint64_t step =
            currentRate != 0 ? uint64_t{bufferSize} * NANOS_PER_SECOND / currentRate : 0u;
        // min(timeStampNs + step, ref), without letting the sum wrap past the cap.
        timeStampNs = (timeStampNs > ref || step > ref - timeStampNs) ? ref : timeStampNs + step;
    } else {
        timeStampNs = ref;
    }
}

void StreamPosition::Skip(uint64_t samples) {
    samplesDone += samples;
    samplePosition = samplesDone;
}
