// Signal-to-wake latency of the platform's events and waits, read against a raw futex wake
// measured in the same run: the series of one benchmark alternate in rounds, so that they
// share whatever load the machine has.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/wake_latency.h"
#include "platform/posix/hooks.h"
#include "platform/winapi.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSignals = 3000;  // per series
// Short rounds: load from elsewhere comes in bursts, which should hit every series alike.
constexpr int kRounds = 30;
constexpr int kWarmUp = 5;  // signals at the start of each round that are not recorded
constexpr auto kSpacing = std::chrono::microseconds(200);

double Us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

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

// ---- The baseline: one futex word per direction, no platform code at all ----

struct FutexPingPong {
    std::atomic<uint32_t> signal{0};
    std::atomic<uint32_t> ack{0};
    std::atomic<bool> quit{false};
    Clock::time_point woke{};
};

void FutexWait(std::atomic<uint32_t>* word, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

std::vector<double> MeasureFutex(int count) {
    FutexPingPong p;
    std::thread waiter([&p] {
        uint32_t seen = 0;
        for (;;) {
            while (p.signal.load(std::memory_order_acquire) == seen)
                FutexWait(&p.signal, seen);
            p.woke = Clock::now();
            seen = p.signal.load(std::memory_order_acquire);
            if (p.quit.load())
                return;
            p.ack.fetch_add(1, std::memory_order_release);
            FutexWake(&p.ack);
        }
    });
    std::vector<double> us;
    us.reserve(count + kWarmUp);
    Clock::time_point next = Clock::now() + kSpacing;
    for (int i = 0; i < count + kWarmUp; ++i) {
        std::this_thread::sleep_until(next);
        next += kSpacing;
        const uint32_t acked = p.ack.load(std::memory_order_acquire);
        const Clock::time_point sent = Clock::now();
        p.signal.fetch_add(1, std::memory_order_release);
        FutexWake(&p.signal);
        while (p.ack.load(std::memory_order_acquire) == acked)
            FutexWait(&p.ack, acked);
        us.push_back(Us(p.woke - sent));
    }
    p.quit = true;
    p.signal.fetch_add(1, std::memory_order_release);
    FutexWake(&p.signal);
    waiter.join();
    return us;
}

// ---- Our events: SetEvent to the return of a wait, with idle threads on other objects ----

struct EventPingPong {
    std::vector<HANDLE> events;  // the waiter's wait-any
    HANDLE ack = nullptr;
    std::atomic<bool> quit{false};
    Clock::time_point woke{};
};

DWORD WINAPI EventWaiter(LPVOID raw) {
    auto* p = static_cast<EventPingPong*>(raw);
    for (;;) {
        WaitForMultipleObjects(static_cast<DWORD>(p->events.size()), p->events.data(), FALSE,
                               INFINITE);
        p->woke = Clock::now();
        if (p->quit.load())
            return 0;
        SetEvent(p->ack);
    }
}

// Idle threads, each blocked in a wait-any on an event of its own and a common stop event.
struct IdleWaiters {
    explicit IdleWaiters(int count) {
        stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        for (int i = 0; i < count; ++i)
            own.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        for (int i = 0; i < count; ++i)
            threads.push_back(CreateThread(nullptr, 0, Idle, this, 0, nullptr));
        while (posix_platform::BlockedWaits(stop) != static_cast<size_t>(count))
            Sleep(1);
    }
    ~IdleWaiters() {
        SetEvent(stop);
        for (HANDLE t : threads) {
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
        for (HANDLE e : own)
            CloseHandle(e);
        CloseHandle(stop);
    }
    static DWORD WINAPI Idle(LPVOID raw) {
        auto* self = static_cast<IdleWaiters*>(raw);
        HANDLE mine = self->own[self->next++];
        HANDLE both[2] = {mine, self->stop};
        WaitForMultipleObjects(2, both, FALSE, INFINITE);
        return 0;
    }
    HANDLE stop = nullptr;
    std::vector<HANDLE> own;
    std::vector<HANDLE> threads;
    std::atomic<size_t> next{0};
};

std::vector<double> MeasureEvent(int count, int idleCount, int anyCount) {
    IdleWaiters idle(idleCount);
    EventPingPong p;
    for (int i = 0; i < anyCount; ++i)
        p.events.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    p.ack = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, EventWaiter, &p, 0, nullptr);
    std::vector<double> us;
    us.reserve(count + kWarmUp);
    Clock::time_point next = Clock::now() + kSpacing;
    for (int i = 0; i < count + kWarmUp; ++i) {
        std::this_thread::sleep_until(next);
        next += kSpacing;
        // Every index in turn: the wait-any looks at the ones below it first.
        HANDLE target = p.events[i % anyCount];
        const Clock::time_point sent = Clock::now();
        SetEvent(target);
        WaitForSingleObject(p.ack, INFINITE);
        us.push_back(Us(p.woke - sent));
    }
    p.quit = true;
    SetEvent(p.events[0]);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    for (HANDLE e : p.events)
        CloseHandle(e);
    CloseHandle(p.ack);
    return us;
}

// Runs the series in alternating rounds (reversed every other round) and sums them up.
std::vector<bench::LatencySummary> Interleave(
    const std::vector<std::function<std::vector<double>(int)>>& series) {
    std::vector<std::vector<double>> samples(series.size());
    for (int round = 0; round < kRounds; ++round) {
        for (size_t n = 0; n < series.size(); ++n) {
            const size_t s = round % 2 == 0 ? n : series.size() - 1 - n;
            std::vector<double> part = series[s](kSignals / kRounds);
            samples[s].insert(samples[s].end(), part.begin() + kWarmUp, part.end());
        }
    }
    std::vector<bench::LatencySummary> out;
    for (auto& s : samples)
        out.push_back(bench::Summarise(std::move(s)));
    return out;
}

void Report(benchmark::State& state, const char* prefix, const bench::LatencySummary& s) {
    state.counters[std::string(prefix) + "p50_us"] = s.medianUs;
    state.counters[std::string(prefix) + "p99_us"] = s.p99Us;
}

void Ratio(benchmark::State& state, const char* name, const bench::LatencySummary& a,
           const bench::LatencySummary& b) {
    state.counters[std::string(name) + "_p50"] = a.medianUs / b.medianUs;
    state.counters[std::string(name) + "_p99"] = a.p99Us / b.p99Us;
}

void BM_RawFutexWake(benchmark::State& state) {
    for (auto _ : state) {
        const auto r = Interleave({MeasureFutex});
        Report(state, "", r[0]);
    }
}
BENCHMARK(BM_RawFutexWake)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The futex, our event with nobody else waiting, and our event with `idle` threads blocked
// on other objects. Counters: `x_futex` = event / futex, `x_none` = with idle / without.
void BM_EventWake(benchmark::State& state) {
    const int idleCount = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::function<std::vector<double>(int)>> series = {
            MeasureFutex, [](int n) { return MeasureEvent(n, 0, 1); }};
        if (idleCount > 0)
            series.push_back([idleCount](int n) { return MeasureEvent(n, idleCount, 1); });
        const auto r = Interleave(series);
        Report(state, "futex_", r[0]);
        Report(state, "", r.back());
        Ratio(state, "x_futex", r.back(), r[0]);
        if (idleCount > 0) {
            Report(state, "none_", r[1]);
            Ratio(state, "x_none", r[2], r[1]);
        }
    }
}
BENCHMARK(BM_EventWake)
    ->ArgName("idle")
    ->Arg(0)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A wait-any over `events` events, each of them set in turn, against the futex and a
// single-object wait.
void BM_WaitAnyWake(benchmark::State& state) {
    const int anyCount = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const auto r = Interleave({MeasureFutex, [](int n) { return MeasureEvent(n, 0, 1); },
                                   [anyCount](int n) { return MeasureEvent(n, 0, anyCount); }});
        Report(state, "futex_", r[0]);
        Report(state, "single_", r[1]);
        Report(state, "", r[2]);
        Ratio(state, "x_futex", r[2], r[0]);
        Ratio(state, "x_single", r[2], r[1]);
    }
}
BENCHMARK(BM_WaitAnyWake)
    ->ArgName("events")
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
