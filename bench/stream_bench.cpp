// The driver's streaming costs, each against a baseline measured in the same run:
//   BM_PeriodCost      the work of one period (survey, position, both copies; the host does
//                      nothing) against a plain memcpy of the same bytes through rings and
//                      host halves laid out as the driver's; one_cpu:1 keeps the process on
//                      one CPU (see OneCpu);
//   BM_WakeToCallback  the device's period signal to the entry of bufferSwitch against a bare
//                      event signal-to-wake, median and 99th percentile;
//   BM_Soak            real-time streaming with a host that spends half of every period,
//                      counting the periods the device found late. --soak_seconds=N (60).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
    // Each call's entry and exit while there is room: sized before the stream starts, written
    // by the driver's thread, read once it has ended.
    std::vector<Clock::time_point> entries;
    std::vector<Clock::time_point> exits;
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
    const uint64_t n = h->calls.load(std::memory_order_relaxed);
    if (n < h->entries.size()) {
        h->entries[n] = entered;
        h->exits[n] = Clock::now();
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

// The whole process on the CPU this thread runs on, for one scope. The driver's event thread
// wakes at every step of the device and waits for the period lock this thread holds: on a CPU
// of its own its wake-up runs alongside the measured work, which in the product that very
// thread does alone. On one CPU it cannot run beside the work.
class OneCpu {
  public:
    explicit OneCpu(bool on) {
        if (!on || sched_getaffinity(0, sizeof saved_, &saved_) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu() {
        if (pinned_)
            sched_setaffinity(0, sizeof saved_, &saved_);
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;
    bool Pinned() const { return pinned_; }

  private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

void BM_PeriodCost(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const ASIOLong size = static_cast<ASIOLong>(state.range(1));
    // Before the driver exists: its threads start with the affinity of the thread that makes it.
    const OneCpu cpu(state.range(2) != 0);
    if (state.range(2) != 0 && !cpu.Pinned()) {
        state.SkipWithError("could not keep the process on one CPU");
        return;
    }
    Host h;
    host = &h;
    Session s(Device(sim::ClockMode::Manual, channels, 48000, size), channels, size);
    if (!s.ok) {
        state.SkipWithError("the driver did not start");
        host = nullptr;
        return;
    }
    AsioOurs* object = s.Object();

    // The baseline moves the same bytes through buffers laid out as the driver's: a 64-period
    // ring per channel and direction, and a host block with two halves a channel, inputs
    // first, that the periods take in turn. With only one half the baseline touched half the
    // host memory the driver must (the host's double buffer is the interface), and its copies
    // found more of it in the cache.
    const size_t periodBytes = static_cast<size_t>(size) * 4;
    const size_t ringBytes = periodBytes * 64;
    std::vector<uint8_t> rings(ringBytes * 2 * static_cast<size_t>(channels), 1);
    std::vector<uint8_t> hostBlock(periodBytes * 2 * 2 * static_cast<size_t>(channels), 2);
    size_t at = 0;
    size_t half = 0;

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

        // The device has just written the input period the driver read; do the same here.
        for (int c = 0; c < channels; ++c)
            std::memset(rings.data() + static_cast<size_t>(c) * ringBytes + at, c + 1, periodBytes);
        const Clock::time_point c0 = Clock::now();
        for (int c = 0; c < 2 * channels; ++c) {
            uint8_t* ring = rings.data() + static_cast<size_t>(c) * ringBytes + at;
            uint8_t* host = hostBlock.data() + (static_cast<size_t>(c) * 2 + half) * periodBytes;
            if (c < channels)
                std::memcpy(host, ring, periodBytes);
            else
                std::memcpy(ring, host, periodBytes);
        }
        benchmark::ClobberMemory();
        const Clock::time_point c1 = Clock::now();
        // The baseline too runs while the event thread waits for the lock, so that neither
        // measure has that thread's work beside it (or, on one CPU, in it).
        DriverTestAccess::StateLock(*object).Leave();
        at = (at + periodBytes) % ringBytes;
        half ^= 1;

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
    ->ArgsProduct({{2, 8, 64}, {32, 256, 2048}, {0}})
    ->Args({2, 32, 1})
    ->Args({64, 256, 1})
    ->Args({64, 2048, 1})
    ->ArgNames({"channels", "samples", "one_cpu"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The device's clock stepped in real time (one period every 64 / 48000 s) by this thread: the
// time from just before the step, which writes the period and signals the driver's period
// event, to the entry of the host's bufferSwitch on the driver's event thread. The baseline, a
// bare event wake on a thread of its own, runs in rounds alternating with the driver's, so
// that load from elsewhere meets both alike; with paced:1 it signals at the same pace as the
// device, with paced:0 back to back. The first sample of each round is a warm-up.
void BM_WakeToCallback(benchmark::State& state) {
    const int periods = static_cast<int>(state.range(0));
    const bool paced = state.range(1) != 0;
    const int rounds = 20;
    const int perRound = periods / rounds + 1;
    const ASIOLong size = 64;
    const auto period = std::chrono::nanoseconds(1000000000LL * size / 48000);
    bench::LatencySummary driver;
    bench::LatencySummary bare;
    for (auto _ : state) {
        Host h;
        h.signal = true;
        host = &h;
        std::vector<double> driverUs;
        std::vector<double> bareUs;
        driverUs.reserve(static_cast<size_t>(rounds * perRound));
        {
            Session s(Device(sim::ClockMode::Manual, 2, 48000, size), 2, size);
            if (!s.ok) {
                state.SkipWithError("the driver did not start");
                host = nullptr;
                return;
            }
            for (int r = 0; r < rounds; ++r) {
                Clock::time_point due = Clock::now();
                for (int i = 0; i < perRound; ++i) {
                    due += period;
                    std::this_thread::sleep_until(due);
                    // The callback of this step, not a signal left by an earlier one (the
                    // first bufferSwitch comes from inside start, before any step).
                    const uint64_t before = h.calls.load();
                    const Clock::time_point sent = Clock::now();
                    s.component.Tick(1);
                    while (h.calls.load() == before)
                        WaitForSingleObject(h.called, INFINITE);
                    const Clock::time_point entered(Clock::duration(h.enteredAt.load()));
                    if (i > 0)
                        driverUs.push_back(
                            std::chrono::duration<double, std::micro>(entered - sent).count());
                }
                std::vector<double> round;
                bench::SampleEventWake(perRound, true, paced ? period : std::chrono::nanoseconds(0),
                                       &round);
                bareUs.insert(bareUs.end(), round.begin() + 1, round.end());
            }
        }
        host = nullptr;
        driver = bench::Summarise(std::move(driverUs));
        bare = bench::Summarise(std::move(bareUs));
    }
    state.counters["driver_median_us"] = driver.medianUs;
    state.counters["driver_p99_us"] = driver.p99Us;
    state.counters["bare_median_us"] = bare.medianUs;
    state.counters["bare_p99_us"] = bare.p99Us;
    state.counters["median_ratio"] = bare.medianUs > 0 ? driver.medianUs / bare.medianUs : 0;
    state.counters["p99_ratio"] = bare.p99Us > 0 ? driver.p99Us / bare.p99Us : 0;
    state.counters["periods"] = static_cast<double>(driver.samples);
}
BENCHMARK(BM_WakeToCallback)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->ArgNames({"periods", "paced"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The device's periods of a soak, as the component's clock thread noted them.
struct PeriodLog {
    std::vector<sim::Component::PeriodNote> notes;  // sized before the stream starts
    size_t count = 0;
    static void Note(void* context, const sim::Component::PeriodNote& note) {
        auto* log = static_cast<PeriodLog*>(context);
        if (log->count < log->notes.size())
            log->notes[log->count++] = note;
    }
};

double Us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Why one period was late. The device takes period n at its due time; the driver writes it
// in answer to the signal of period n - 1, so it had from that signal to the due time. The
// driver's thread woke and did its part before the callback (survey, position, input copy,
// well under a microsecond by BM_PeriodCost) in `wake`; the host's callback then took
// `work`, and the output copy after it is as short as the input's.
struct LateReport {
    uint64_t count = 0;         // the late period's number
    double deviceBehindUs = 0;  // how late the device signalled period n - 1
    double windowUs = 0;        // from that signal to period n's due time
    double wakeUs = -1;         // signal to the callback's entry; -1: no callback before due
    double workUs = 0;          // the callback's own time
    bool machine = false;
    const char* why = "";
};

LateReport Judge(const std::vector<sim::Component::PeriodNote>& notes, size_t i, const Host& h,
                 uint64_t calls, Clock::duration period) {
    LateReport r;
    const sim::Component::PeriodNote& note = notes[i];
    r.count = note.count;
    if (i == 0) {
        r.why = "the first period: no signal before it";
        return r;
    }
    const sim::Component::PeriodNote& before = notes[i - 1];
    r.deviceBehindUs = Us(before.signalled - before.due);
    r.windowUs = Us(note.due - before.signalled);
    const auto end = h.entries.begin() +
                     static_cast<std::ptrdiff_t>(std::min<uint64_t>(calls, h.entries.size()));
    const auto entry = std::lower_bound(h.entries.begin(), end, before.signalled);
    const double spendUs = Us(h.spend);
    Clock::time_point exit;
    if (entry != end) {
        exit = h.exits[static_cast<size_t>(entry - h.entries.begin())];
        r.wakeUs = Us(*entry - before.signalled);
        r.workUs = Us(exit - *entry);
    }
    if (entry == end || *entry >= note.due) {
        r.machine = true;
        r.why = "the driver's thread had not reached the callback by the due time";
        return r;
    }
    if (r.windowUs < spendUs) {
        r.machine = true;
        r.why = "the device signalled too late to leave the host its half period";
    } else if (r.wakeUs + spendUs > r.windowUs) {
        r.machine = true;
        r.why = "the thread woke too late for the host's half period";
    } else if (exit >= note.due) {
        // The host only spins: a callback that ran past its time was taken off the core.
        r.machine = r.workUs > spendUs + Us(period) / 10;
        r.why = r.machine ? "the callback was taken off the core"
                          : "the callback ran past the due time";
    } else {
        r.machine = false;
        r.why = "callback done in time: the driver's own work after it was late";
    }
    return r;
}

// The device on its real-time clock at 32 samples and 48000 Hz; the host busy for half of
// every period. Each late period is judged (see Judge) and printed to stderr.
void BM_Soak(benchmark::State& state) {
    const ASIOLong size = 32;
    const auto period = std::chrono::nanoseconds(1000000000LL * size / 48000);
    Host h;
    h.spend = period / 2;
    uint64_t late = 0;
    uint64_t periods = 0;
    uint64_t calls = 0;
    uint64_t machine = 0;
    uint64_t driver = 0;
    for (auto _ : state) {
        // Room for every period of the soak and its start, with a margin.
        const size_t room = static_cast<size_t>(soakSeconds + 5) * 48000 / size;
        h.entries.assign(room, Clock::time_point());
        h.exits.assign(room, Clock::time_point());
        h.calls = 0;
        PeriodLog log;
        log.notes.resize(room);
        host = &h;
        {
            Session s(Device(sim::ClockMode::Realtime, 2, 48000, size), 2, size);
            if (!s.ok) {
                state.SkipWithError("the driver did not start");
                host = nullptr;
                return;
            }
            s.component.ObservePeriods(&PeriodLog::Note, &log);
            const uint64_t lateBefore = s.Late();
            const uint64_t periodsBefore = s.Periods();
            const uint64_t callsBefore = h.calls.load();
            std::this_thread::sleep_for(std::chrono::seconds(soakSeconds));
            late = s.Late() - lateBefore;
            periods = s.Periods() - periodsBefore;
            calls = h.calls.load() - callsBefore;
            s.component.ObservePeriods(nullptr, nullptr);
            s.asio->stop();
        }
        // The driver's and the component's threads have ended: both logs are still.
        host = nullptr;
        const uint64_t allCalls = h.calls.load();
        int printed = 0;
        for (size_t i = 0; i < log.count; ++i) {
            if (!log.notes[i].late)
                continue;
            const LateReport r = Judge(log.notes, i, h, allCalls, period);
            ++(r.machine ? machine : driver);
            if (printed++ < 100) {
                std::fprintf(stderr,
                             "late period %llu: device signalled the one before %.1f us behind "
                             "its time, leaving %.1f us; callback entered %.1f us after the "
                             "signal, took %.1f us: %s (%s)\n",
                             static_cast<unsigned long long>(r.count), r.deviceBehindUs, r.windowUs,
                             r.wakeUs, r.workUs, r.machine ? "machine" : "driver", r.why);
            }
        }
    }
    state.counters["seconds"] = soakSeconds;
    state.counters["periods"] = static_cast<double>(periods);
    state.counters["late_periods"] = static_cast<double>(late);
    state.counters["late_machine"] = static_cast<double>(machine);
    state.counters["late_driver"] = static_cast<double>(driver);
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
