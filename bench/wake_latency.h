// Signal-to-wake latency of the platform's events: the baseline against which the driver's
// period-to-callback latency is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

struct LatencySummary {
    double medianUs = 0;
    double p99Us = 0;
    double maxUs = 0;
    size_t samples = 0;
};

LatencySummary Summarise(std::vector<double> microseconds);

// Signals an auto-reset event `count` times from one thread and measures how long the thread
// waiting on it takes to wake, one signal at a time.
LatencySummary MeasureEventWake(int count, bool timeCritical);

// The same, with one signal every `interval` (none: back to back), the wake times in
// microseconds appended to *us. A thread that waits longer between signals wakes from a deeper
// idle, so a baseline for a periodic wake-up must keep its pace.
void SampleEventWake(int count, bool timeCritical, std::chrono::nanoseconds interval,
                     std::vector<double>* us);

}  // namespace bench
