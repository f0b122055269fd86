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
// exact order (each step is a named value so that nothing is fused or reordered). Needs c >= 2.
uint32_t FractionalTerm(uint32_t a, uint32_t c) {
    const uint32_t divisor = c - 1u;
    const double q = static_cast<double>(a) / static_cast<double>(divisor);
    const uint32_t i = a / divisor;
    const double fraction = q - static_cast<double>(i);
    const double scaled = fraction * static_cast<double>(c + 1u);
    const double inner = scaled + 1.0;
    const double f = inner + static_cast<double>(a - c + 1u);
    // f lies in [1, 2^33): truncate in 64 bits, then keep the low 32 like every other term.
    return static_cast<uint32_t>(static_cast<uint64_t>(f));
}

}  // namespace

int CalcStreamOffsets(int32_t a, uint32_t rate, int32_t level, int32_t* outputSlack,
                      int32_t* outputLead) {
    const uint32_t ua = static_cast<uint32_t>(a);
    if (ua == 0 || rate == 0)
        return 0;

    const int l = protocol::ClampLevel(level);
    uint32_t c = static_cast<uint32_t>(protocol::levelMillis[l]) * rate / 1000u;
    // Below two samples of margin (rates of a few kHz at most) the larger-buffer formulas would
    // divide by c - 1 <= 0; such a margin counts as two, the smallest they are defined for.
    if (c < 2u)
        c = 2u;
    const uint32_t pad = protocol::levelLatencyPad[l] != 0 ? 11u * rate / 44100u : 0u;

    uint32_t slack = 0;
    uint32_t lead = 0;
    if (ua < c) {
        slack = ua * ((c + ua) / ua) - c + 1u;
        lead = 2u * c + 2u - ua * ((c + 1u) / ua) + pad;
    } else {
        const uint32_t f = FractionalTerm(ua, c);
        const uint32_t longLead = ((c + ua - 2u) / (c - 1u)) * (c + 1u) - ua + c + 1u;
        if (ua > c) {
            slack = f;
            lead = longLead + pad;
        } else {
            slack = Larger(ua * ((c + ua) / ua) - c + 1u, f);
            lead = Larger(2u * c + 2u - ua * ((c + 1u) / ua), longLead) + pad;
        }
        // A slack of a whole buffer or more is folded back below it and moved into the lead.
        if (slack >= ua) {
            const uint32_t r = slack - ua + 1u;
            slack = ua - r;
            lead += r;
        }
    }
    *outputSlack = ToInt32(slack);
    *outputLead = ToInt32(lead);
    return 1;
}

StreamLatencies ComposeLatencies(int32_t deviceInputLatency, int32_t deviceOutputLatency,
                                 int32_t bufferSize, int32_t preferredSize, uint32_t currentRate,
                                 int32_t level) {
    const int32_t a = bufferSize != 0 ? bufferSize : preferredSize;
    int32_t slack = 0;
    int32_t lead = 0;
    if (CalcStreamOffsets(a, currentRate, level, &slack, &lead) == 0) {
        // Without a rate (or without any size) there are no offsets; the output then reports
        // one buffer like the input, since nothing leaves earlier than the buffer it was in.
        slack = 0;
        lead = a;
    }
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    return StreamLatencies{
        ToInt32(u(deviceInputLatency) + u(a)),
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
            currentRate != 0 ? uint64_t{bufferSize} * 1000000000u / currentRate : 0u;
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
