#include "bench/wake_latency.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/winapi.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

struct PingPong {
    HANDLE signal = nullptr;
    HANDLE ack = nullptr;
    std::atomic<bool> quit{false};
    bool timeCritical = false;
    Clock::time_point woke{};
};

DWORD WINAPI Waiter(LPVOID raw) {
    auto* p = static_cast<PingPong*>(raw);
    if (p->timeCritical)
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        WaitForSingleObject(p->signal, INFINITE);
        p->woke = Clock::now();
        // quit is stored before the final signal, so that wake ends the loop without an
        // acknowledgement.
        if (p->quit.load())
            break;
        SetEvent(p->ack);
    }
    return 0;
}

}  // namespace

LatencySummary Summarise(std::vector<double> us) {
    LatencySummary s;
    s.samples = us.size();
    if (us.empty())
        return s;
    std::sort(us.begin(), us.end());
    s.medianUs = us[us.size() / 2];
    // The index is clamped to the last sample: 200 samples give us[198], one gives us[0].
    s.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    s.maxUs = us.back();
    return s;
}

void SampleEventWake(int count, bool timeCritical, std::chrono::nanoseconds interval,
                     std::vector<double>* us) {
    PingPong p;
    p.signal = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    p.ack = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    p.timeCritical = timeCritical;
    HANDLE thread = CreateThread(nullptr, 0, Waiter, &p, 0, nullptr);
    us->reserve(us->size() + static_cast<size_t>(count));
    Clock::time_point due = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (interval.count() > 0) {
            due += interval;
            std::this_thread::sleep_until(due);
        }
        const Clock::time_point sent = Clock::now();
        SetEvent(p.signal);
        WaitForSingleObject(p.ack, INFINITE);
        us->push_back(std::chrono::duration<double, std::micro>(p.woke - sent).count());
    }
    p.quit = true;
    SetEvent(p.signal);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(p.signal);
    CloseHandle(p.ack);
}

LatencySummary MeasureEventWake(int count, bool timeCritical) {
    std::vector<double> us;
    SampleEventWake(count, timeCritical, std::chrono::nanoseconds(0), &us);
    return Summarise(std::move(us));
}

}  // namespace bench
