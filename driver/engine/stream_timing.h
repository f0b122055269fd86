// The driver's timing arithmetic: the output offsets, the latencies reported to the host and
// the published stream position. Pure computation: no device, no locks; callers hold whatever
// lock guards the values they pass in or keep.
#pragma once

#include <cstdint>

// Output offsets in samples for a buffer of `bufferSamples` samples at `rate` Hz and
// buffer-size level `level`: `outputSlack`, and `outputLead`, the pre-roll written ahead in
// every output ring. True with both written, false with nothing written (no samples or rate 0).
// The arithmetic is 32-bit and wraps, so any input gives a defined result; the size is compared
// as unsigned. A level outside the tables is clamped to the nearest entry. Both pointers must be
// valid.
bool CalcStreamOffsets(int32_t bufferSamples, uint32_t rate, int32_t level, int32_t* outputSlack,
                       int32_t* outputLead);

struct StreamLatencies {
    int32_t input;
    int32_t output;
};

// What getLatencies reports: the device's own figures (`deviceInputLatency`,
// `deviceOutputLatency`), the host buffer size (0 without buffers, then `preferredSize` of the
// limits reply stands in), the set's current rate and the settings' level. Sums wrap in 32 bits.
StreamLatencies ComposeLatencies(int32_t deviceInputLatency, int32_t deviceOutputLatency,
                                 int32_t bufferSize, int32_t preferredSize, uint32_t currentRate,
                                 int32_t level);

// A millisecond value of the 32-bit system clock as nanoseconds. The clock wraps after 2^32 ms
// and the stamps follow it: the 32-bit value is widened before the multiply, never truncated.
constexpr uint64_t NANOS_PER_MILLI = 1000000u;
constexpr uint64_t NANOS_PER_SECOND = 1000000000u;
constexpr uint64_t MillisToNs(uint32_t ms) {
    return uint64_t{ms} * NANOS_PER_MILLI;
}

// Sample position and time stamp of a stream. `samplePosition` and `timeStampNs` are the
// published pair; the caller holds its position lock while Advance writes them.
struct StreamPosition {
    uint64_t samplesDone = 0;     // samples processed since the start
    uint64_t samplePosition = 0;  // published copy of samplesDone
    uint32_t periodTimeMs = 0;    // clock value of the kernel's latest period
    uint64_t timeStampNs = 0;     // published stamp, on the same clock
    uint32_t kernelPeriod = 0;    // index of the kernel's latest period

    // At start: position 0, stamped `nowMs` (the clock's current value).
    void Reset(uint32_t nowMs);

    // One processed period of `bufferSize` samples. `mainDriverPeriod` is the main instance's
    // period index after the advance (0 without a streaming main instance). A period behind
    // `kernelPeriod` is being caught up: its stamp steps one buffer's duration but never passes
    // the kernel's latest stamp, which any other period takes exactly.
    void Advance(uint32_t bufferSize, uint32_t currentRate, uint32_t mainDriverPeriod);

    // Samples the device played that no period moved (whole rings lost): counted all the same,
    // the stamp stays until the next period.
    void Skip(uint64_t samples);
};
