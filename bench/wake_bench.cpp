// Baseline wake-up latency of an event on this platform, median and 99th percentile.
#include <benchmark/benchmark.h>

#include "bench/wake_latency.h"

namespace {

void BM_BareEventWake(benchmark::State& state) {
    const bool timeCritical = state.range(0) != 0;
    bench::LatencySummary summary;
    for (auto _ : state)
        summary = bench::MeasureEventWake(10000, timeCritical);
    state.counters["median_us"] = summary.medianUs;
    state.counters["p99_us"] = summary.p99Us;
    state.counters["max_us"] = summary.maxUs;
}
BENCHMARK(BM_BareEventWake)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
