// The driver's streaming costs, each against a baseline measured in the same run:
//   BM_PeriodCost      the work of one period (survey, position, both copies; the host does
//                      nothing) against a plain memcpy of the same bytes through rings of the
//                      same size;
//   BM_WakeToCallback  the device's period signal to the entry of bufferSwitch against a bare
//                      event signal-to-wake, median and 99th percentile;
//   BM_Soak            real-time streaming with a host that spends half of every period,
//                      counting the periods the device found late. --soak_seconds=N (60).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/wake_latency.h"
#include "driver/asio/asio.h"
#include "driver/asio/asio_ours.h"
#include "driver/asio/driver_ids.h"
#include "driver/com/module.h"
#include "platform/winapi.h"
#include "sim/sim.h"
#include "tests/support/driver_test_access.h"

namespace {

using Clock = std::chrono::steady_clock;

int soakSeconds = 60;

sim::Config Device(sim::ClockMode clock, int channels, uint32_t rate, int32_t preferred) {
    sim::Config config;
    config.clock = clock;
    config.instances.clear();
    sim::InstanceConfig inst = sim::DefaultInstance(1);
    inst.inputs = channels;
    inst.outputs = channels;
    inst.sampleWidth = 4;
    inst.rate = rate;
    inst.input = sim::InputSource::Silence;
    inst.bufferLimits = sim::BufferLimits{16, 8192, preferred, 16};
    config.instances.push_back(inst);
    return config;
}

// The host side: callbacks that find their work through one pointer.
struct Host {
    std::atomic<Clock::time_point::rep> enteredAt{0};
    std::atomic<uint64_t> calls{0};
    HANDLE called = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::chrono::nanoseconds spend{0};
    bool signal = false;
    ~Host() { CloseHandle(called); }
};
std::atomic<Host*> host{nullptr};

void BufferSwitch(ASIOLong, ASIOBool) {
    const Clock::time_point entered = Clock::now();
    Host* h = host.load();
    if (h == nullptr)
        return;
    h->enteredAt.store(entered.time_since_epoch().count());
    if (h->spend.count() > 0) {
        while (Clock::now() - entered < h->spend) {
        }
    }
    h->calls.fetch_add(1);
    if (h->signal)
        SetEvent(h->called);
}
void RateChanged(ASIOSampleRate) {}
ASIOLong Message(ASIOLong selector, ASIOLong, void*, double*) {
    return selector == kAsioSelectorSupported ? 1 : 0;
}
ASIOCallbacks hostCallbacks{&BufferSwitch, &RateChanged, &Message, nullptr};

// A driver streaming `channels` in and out at `size` samples on `config`'s device.
struct Session {
    sim::Component component;
    sim::ScopedPort port;
    IASIO* asio = nullptr;
    std::vector<ASIOBufferInfo> infos;
    bool ok = false;

    Session(const sim::Config& config, int channels, ASIOLong size)
        : component(config), port(component) {
        IClassFactory* factory = nullptr;
        if (FAILED(DllGetClassObject(CLSID_AsioOurs, IID_IClassFactory,
                                     reinterpret_cast<void**>(&factory))))
            return;
        factory->CreateInstance(nullptr, CLSID_AsioOurs, reinterpret_cast<void**>(&asio));
        factory->Release();
        if (asio == nullptr)
            return;
        for (int c = 0; c < channels; ++c) {
            infos.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
            infos.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
        }
        ok = asio->createBuffers(infos.data(), static_cast<ASIOLong>(infos.size()), size,
                                 &hostCallbacks) == ASE_OK &&
             asio->start() == ASE_OK;
    }
    ~Session() {
        if (asio != nullptr) {
            asio->stop();
            asio->disposeBuffers();
            asio->Release();
        }
    }
    AsioOurs* Object() const { return static_cast<AsioOurs*>(asio); }
    uint64_t Late() const {
        sim::Component::Stats stats;
        component.GetStats(1, &stats);
        return stats.latePeriods;
    }
    uint64_t Periods() const {
        sim::Component::Stats stats;
        component.GetStats(1, &stats);
        return stats.periods;
    }
};

void BM_PeriodCost(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const ASIOLong size = static_cast<ASIOLong>(state.range(1));
    Host h;
    host = &h;
    Session s(Device(sim::ClockMode::Manual, channels, 48000, size), channels, size);
    if (!s.ok) {
        state.SkipWithError("the driver did not start");
        host = nullptr;
        return;
    }
    AsioOurs* object = s.Object();

    // The baseline moves the same bytes between a 64-period ring and one host half per
    // channel and direction, so that both sides see the same amount of memory.
    const size_t periodBytes = static_cast<size_t>(size) * 4;
    const size_t ringBytes = periodBytes * 64;
    std::vector<uint8_t> rings(ringBytes * 2 * static_cast<size_t>(channels), 1);
    std::vector<uint8_t> halves(periodBytes * 2 * static_cast<size_t>(channels), 2);
    size_t at = 0;

    double driverNs = 0;
    double copyNs = 0;
    for (auto _ : state) {
        // The device's period, then the driver's work for it on this thread; the event
        // thread waits for the period lock meanwhile and then finds nothing left to do.
        DriverTestAccess::StateLock(*object).Enter();
        s.component.Tick(1);
        const Clock::time_point t0 = Clock::now();
        DriverTestAccess::OnPeriod(*object);
        const Clock::time_point t1 = Clock::now();
        DriverTestAccess::StateLock(*object).Leave();

        // The device has just written the input period the driver read; do the same here.
        for (int c = 0; c < channels; ++c)
            std::memset(rings.data() + static_cast<size_t>(c) * ringBytes + at, c + 1, periodBytes);
        const Clock::time_point c0 = Clock::now();
        for (int c = 0; c < 2 * channels; ++c) {
            uint8_t* ring = rings.data() + static_cast<size_t>(c) * ringBytes + at;
            uint8_t* half = halves.data() + static_cast<size_t>(c) * periodBytes;
            if (c < channels)
                std::memcpy(half, ring, periodBytes);
            else
                std::memcpy(ring, half, periodBytes);
        }
        benchmark::ClobberMemory();
        const Clock::time_point c1 = Clock::now();
        at = (at + periodBytes) % ringBytes;

        const double d = std::chrono::duration<double, std::nano>(t1 - t0).count();
        driverNs += d;
        copyNs += std::chrono::duration<double, std::nano>(c1 - c0).count();
        state.SetIterationTime(d * 1e-9);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["driver_ns"] = driverNs / n;
    state.counters["memcpy_ns"] = copyNs / n;
    state.counters["ratio"] = copyNs > 0 ? driverNs / copyNs : 0;
    state.counters["host_calls"] = static_cast<double>(h.calls.load());
    host = nullptr;
}
BENCHMARK(BM_PeriodCost)
    ->ArgsProduct({{2, 8, 64}, {32, 256, 2048}})
    ->ArgNames({"channels", "samples"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The device's clock stepped in real time (one period every 64 / 48000 s) by this thread: the
// time from just before the step, which writes the period and signals the driver's period
// event, to the entry of the host's bufferSwitch on the driver's event thread.
void BM_WakeToCallback(benchmark::State& state) {
    const int periods = static_cast<int>(state.range(0));
    const ASIOLong size = 64;
    const auto period = std::chrono::nanoseconds(1000000000LL * size / 48000);
    bench::LatencySummary driver;
    bench::LatencySummary bare;
    for (auto _ : state) {
        Host h;
        h.signal = true;
        host = &h;
        {
            Session s(Device(sim::ClockMode::Manual, 2, 48000, size), 2, size);
            if (!s.ok) {
                state.SkipWithError("the driver did not start");
                host = nullptr;
                return;
            }
            std::vector<double> us;
            us.reserve(static_cast<size_t>(periods));
            Clock::time_point due = Clock::now();
            for (int i = 0; i < periods; ++i) {
                due += period;
                std::this_thread::sleep_until(due);
                // The callback of this step, not a signal left by an earlier one (the first
                // bufferSwitch comes from inside start, before any step).
                const uint64_t before = h.calls.load();
                const Clock::time_point sent = Clock::now();
                s.component.Tick(1);
                while (h.calls.load() == before)
                    WaitForSingleObject(h.called, INFINITE);
                const Clock::time_point entered(Clock::duration(h.enteredAt.load()));
                us.push_back(std::chrono::duration<double, std::micro>(entered - sent).count());
            }
            driver = bench::Summarise(std::move(us));
        }
        host = nullptr;
        bare = bench::MeasureEventWake(periods, true);
    }
    state.counters["driver_median_us"] = driver.medianUs;
    state.counters["driver_p99_us"] = driver.p99Us;
    state.counters["bare_median_us"] = bare.medianUs;
    state.counters["bare_p99_us"] = bare.p99Us;
    state.counters["median_ratio"] = bare.medianUs > 0 ? driver.medianUs / bare.medianUs : 0;
    state.counters["p99_ratio"] = bare.p99Us > 0 ? driver.p99Us / bare.p99Us : 0;
    state.counters["periods"] = static_cast<double>(driver.samples);
}
BENCHMARK(BM_WakeToCallback)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

// The device on its real-time clock at 32 samples and 48000 Hz; the host busy for half of
// every period.
void BM_Soak(benchmark::State& state) {
    const ASIOLong size = 32;
    Host h;
    h.spend = std::chrono::nanoseconds(1000000000LL * size / 48000 / 2);
    uint64_t late = 0;
    uint64_t periods = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
        host = &h;
        Session s(Device(sim::ClockMode::Realtime, 2, 48000, size), 2, size);
        if (!s.ok) {
            state.SkipWithError("the driver did not start");
            host = nullptr;
            return;
        }
        const uint64_t lateBefore = s.Late();
        const uint64_t periodsBefore = s.Periods();
        const uint64_t callsBefore = h.calls.load();
        std::this_thread::sleep_for(std::chrono::seconds(soakSeconds));
        late = s.Late() - lateBefore;
        periods = s.Periods() - periodsBefore;
        calls = h.calls.load() - callsBefore;
        s.asio->stop();
        host = nullptr;
    }
    state.counters["seconds"] = soakSeconds;
    state.counters["periods"] = static_cast<double>(periods);
    state.counters["late_periods"] = static_cast<double>(late);
    state.counters["host_calls"] = static_cast<double>(calls);
    state.counters["late_ratio"] = periods > 0 ? static_cast<double>(late) / periods : 0;
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // Our own flag first; Google Benchmark refuses flags it does not know.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string prefix = "--soak_seconds=";
        if (arg.compare(0, prefix.size(), prefix) == 0)
            soakSeconds = std::max(1, std::atoi(arg.c_str() + prefix.size()));
        else
            rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
