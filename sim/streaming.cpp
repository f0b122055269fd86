// The running device: periods, the loopback, the two clocks, and the fault commands.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/winapi.h"
#include "sim/component_impl.h"
#include "protocol/block_header.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// Event handles are carried as 64-bit integers; zero means there is no event, and the wake-up is
// skipped.
void Signal(uint64_t event) {
    if (event != 0)
        SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event)));
}

// Copies into or out of a circular line of `capacity` bytes starting at `at`; null `src`
// writes silence.
void LineWrite(uint8_t* line, size_t capacity, size_t at, const uint8_t* src, size_t n) {
    // The part up to the end of the line goes first and the rest continues at its start. With
    // capacity 10, at 8 and n 5, two bytes land at 8 and three at 0. Callers must keep at below
    // capacity and n no larger than capacity, or the subtraction wraps and the second part
    // overruns.
    const size_t first = std::min(n, capacity - at);
    if (src != nullptr) {
        std::memcpy(line + at, src, first);
        std::memcpy(line, src + first, n - first);
    } else {
        std::memset(line + at, 0, first);
        std::memset(line, 0, n - first);
    }
}

// Mirrors the split in LineWrite, with the same limits on at and n, so a block written across the
// end reads back in order.
void LineRead(const uint8_t* line, size_t capacity, size_t at, uint8_t* dst, size_t n) {
    const size_t first = std::min(n, capacity - at);
    std::memcpy(dst, line + at, first);
    std::memcpy(dst + first, line, n - first);
}

constexpr uint64_t kToneHz = 1000;
constexpr double kToneAmplitude = 536870911.0;  // a quarter of a 32-bit sample's full scale
// Without a preferred size in the configuration a period is this long.
constexpr uint32_t kFallbackPeriodSamples = 256;

// 1 kHz at a quarter of full scale; the phase restarts every second, so it never drifts.
void ToneInto(uint8_t* dst, uint32_t bytes, uint32_t width, uint64_t first, uint32_t rate) {
    const double kTwoPi = 6.283185307179586;
    // Width must be from 1 to 4, because the shift below counts down from 4. Bytes left over after
    // the last whole sample are not written.
    const uint32_t samples = bytes / width;
    for (uint32_t i = 0; i < samples; ++i) {
        // The phase as an exact fraction of the rate, so that the tone repeats exactly.
        const uint64_t phase = (first + i) % rate * kToneHz % rate;
        const double value = std::sin(kTwoPi * static_cast<double>(phase) / rate);
        // The value goes through a signed integer because converting a negative double straight to
        // an unsigned type is undefined.
        const uint32_t word = static_cast<uint32_t>(static_cast<int32_t>(value * kToneAmplitude));
        for (uint32_t b = 0; b < width; ++b) {
            // Keeps the most significant bytes of the 32-bit word, lowest first. For width 2 the
            // shifts are 16 and 24, for width 3 they are 8, 16 and 24, so a narrower sample has
            // the same loudness.
            dst[i * width + b] = static_cast<uint8_t>(word >> (8 * (4 - width + b)));
        }
    }
}

constexpr uint32_t kRingPeriods = protocol::kRingPeriods;

}  // namespace

// The size of a mapped block wins over the configured preference, so the schedule and the tone
// counter follow what the driver really set up.
uint32_t Component::Impl::PeriodSamples(const Instance& inst) const {
    if (inst.map.pending && inst.map.bufferSize > 0)
        return inst.map.bufferSize;
    return inst.config.bufferLimits.preferred > 0
               ? static_cast<uint32_t>(inst.config.bufferLimits.preferred)
               : kFallbackPeriodSamples;
}

// A stopped or stalled instance keeps its streaming flag; this combined test is what the clock
// loop and Tick go by.
bool Component::Impl::Runs(const Instance& inst) const {
    return inst.present && inst.streaming && !inst.stopped && !inst.stalled;
}

void Component::Impl::StartStreaming(Instance& inst) {
    inst.streaming = true;
    inst.stopped = false;
    // The driver cleared the header's counters after the last stop; ours start over with it.
    inst.devicePeriod = 0;
    inst.inputWritePos = 0;
    inst.inputWriteWraps = 0;
    inst.outputReadPos = 0;
    inst.outputReadWraps = 0;
    inst.toneSample = 0;
    inst.periodTime = timeGetTime();
    PrepareLoopback(inst);
    script.Begin(Clock::now(), inst.number, PeriodSamples(inst), inst.streamRate);
    if (clock == ClockMode::Realtime) {
        ScheduleFromNow(inst);
        EnsureClockThread();
        wake.notify_all();
    }
}

void Component::Impl::PrepareLoopback(Instance& inst) {
    // Cleared before the early returns, because ProducePeriod takes an empty line to mean that
    // there is no loopback.
    inst.delay.clear();
    inst.delayCapacity = 0;
    inst.delayBytes = 0;
    inst.delayWrite = 0;
    const Mapping& m = inst.map;
    if (!m.pending || m.outputs == 0)
        return;
    inst.delayBytes = size_t{inst.config.loopbackDelay} * m.sampleWidth;
    // One period more than the delay, so that a whole period can be written before the delayed one
    // is read without overwriting it. A delay of 100 samples and a period of 256, at 4 bytes each,
    // give 400 + 1024 = 1424 bytes per output channel.
    inst.delayCapacity = inst.delayBytes + m.periodBytes;
    if (inst.delayCapacity == 0)
        return;
    // Allocated here, on a request, so that the period itself never allocates.
    inst.delay.assign(inst.delayCapacity * static_cast<size_t>(m.outputs), 0);
}

bool Component::Impl::NextPeriodWritten(const Instance& inst) const {
    const Mapping& m = inst.map;
    const uint32_t R = m.ringBytes;
    // The driver moves its position and then its wrap count; read until they agree.
    uint32_t wraps = blockheader::Load(m.block, blockheader::kOutputWriteWraps);
    uint32_t pos = 0;
    // The retries are bounded so that a driver that keeps moving cannot hold up the period; after
    // the third mismatch the latest values are used.
    for (int tries = 0; tries < 3; ++tries) {
        pos = blockheader::Load(m.block, blockheader::kOutputWritePos);
        const uint32_t again = blockheader::Load(m.block, blockheader::kOutputWriteWraps);
        if (again == wraps)
            break;
        wraps = again;
    }
    // Positions are turned into running totals so that they compare across a wrap. With a ring of
    // 4096 and a period of 1024, a writer at wrap 1, position 1024 has written 5120; a reader at
    // wrap 1, position 0 has taken 4096, so exactly one period is ready.
    const uint64_t written = uint64_t{wraps} * R + pos;
    const uint64_t taken = uint64_t{inst.outputReadWraps} * R + inst.outputReadPos;
    return written >= taken + m.periodBytes;
}

void Component::Impl::ProducePeriod(Instance& inst) {
    Mapping& m = inst.map;
    bool late = false;
    if (m.pending && m.periodBytes > 0) {
        const uint32_t P = m.periodBytes;
        const uint32_t R = m.ringBytes;
        uint8_t* rings = m.block + protocol::kSharedHeaderBytes;
        // Must be asked before the read position moves on below, since it compares against the
        // period about to be taken.
        late = !NextPeriodWritten(inst);

        const bool loop = !inst.delay.empty();
        for (int c = 0; loop && c < m.outputs; ++c) {
            // The input rings come first in the block and the output rings follow. The copy is not
            // split at the end of the ring, so the ring size has to be a multiple of the period.
            const uint8_t* src = rings + size_t(m.inputs + c) * R + inst.outputReadPos;
            // Outputs go into the delay line before inputs are read from it, so a delay of zero
            // returns this very period. A late period is stored as silence instead of repeating
            // what the ring still holds.
            LineWrite(inst.delay.data() + size_t(c) * inst.delayCapacity, inst.delayCapacity,
                      inst.delayWrite, late ? nullptr : src, P);
        }
        // Reads delayBytes behind the write position; adding the capacity first keeps the unsigned
        // difference from going below zero. With capacity 1424 and delay 400, a write position of
        // 0 reads at 1024, and one of 1024 reads at 624.
        const size_t readAt =
            loop ? (inst.delayWrite + inst.delayCapacity - inst.delayBytes) % inst.delayCapacity
                 : 0;
        for (int c = 0; c < m.inputs; ++c) {
            uint8_t* dst = rings + size_t(c) * R + inst.inputWritePos;
            switch (inst.config.input) {
                case InputSource::Tone:
                    // The tone counter moves only after the loop, so all input channels carry the
                    // same phase.
                    ToneInto(dst, P, m.sampleWidth, inst.toneSample, inst.streamRate);
                    break;
                case InputSource::Loopback:
                    // An input without an output of the same number has nothing to loop back and
                    // falls through to silence.
                    if (loop && c < m.outputs) {
                        LineRead(inst.delay.data() + size_t(c) * inst.delayCapacity,
                                 inst.delayCapacity, readAt, dst, P);
                        break;
                    }
                    std::memset(dst, 0, P);
                    break;
                case InputSource::Silence:
                    std::memset(dst, 0, P);
                    break;
            }
        }
        if (loop)
            inst.delayWrite = (inst.delayWrite + P) % inst.delayCapacity;

        // One subtraction is enough, since the position was inside the ring and moves by a single
        // period. The wrap count keeps the running total that NextPeriodWritten needs.
        inst.outputReadPos += P;
        if (inst.outputReadPos >= R) {
            inst.outputReadPos -= R;
            ++inst.outputReadWraps;
        }
        inst.inputWritePos += P;
        if (inst.inputWritePos >= R) {
            inst.inputWritePos -= R;
            ++inst.inputWriteWraps;
        }
        blockheader::Store(m.block, blockheader::kOutputReadPos, inst.outputReadPos);
        blockheader::Store(m.block, blockheader::kOutputReadWraps, inst.outputReadWraps);
        blockheader::Store(m.block, blockheader::kInputWritePos, inst.inputWritePos);
        blockheader::Store(m.block, blockheader::kInputWriteWraps, inst.inputWriteWraps);
    }
    // The tone, the period index and the period count advance even when no block is mapped.
    inst.toneSample += PeriodSamples(inst);
    inst.devicePeriod = (inst.devicePeriod + 1) % kRingPeriods;
    // Published last: a driver that sees the new period index finds its data in place.
    if (m.pending)
        blockheader::Store(m.block, blockheader::kDevicePeriod, inst.devicePeriod);
    inst.periodTime = timeGetTime();
    ++inst.periods;
    if (late)
        ++inst.latePeriods;
}

// The first deadline lies one full period ahead, so nothing is produced at the moment of starting.
void Component::Impl::ScheduleFromNow(Instance& inst) {
    inst.scheduleBase = Clock::now();
    inst.scheduledSamples = PeriodSamples(inst);
}

namespace {
// Shared by all components; a thread counts from just before it starts until it has been joined.
std::atomic<int> runningThreads{0};
}  // namespace

int RunningThreads() {
    return runningThreads.load();
}

void Component::Impl::EnsureClockThread() {
    // Only for a client: a thread started without an open handle would have nobody to end it
    // before the module goes away.
    if (clockThread.joinable() && clockLoopDone) {
        // It ended by itself and no longer needs the mutex: the join is immediate.
        JoinClockThread(clockThread);
        clockLoopDone = false;
    }
    if (clockThread.joinable() || quit || handles.empty())
        return;
    runningThreads.fetch_add(1);
    try {
        const uint64_t epoch = clockEpoch;
        clockThread = std::thread([this, epoch] { ClockLoop(epoch); });
    } catch (...) {
        // No thread, no periods: the driver sees a device that does not stream.
        runningThreads.fetch_sub(1);
    }
}

std::thread Component::Impl::EndClockThread() {
    ++clockEpoch;
    clockLoopDone = false;
    std::thread thread;
    thread.swap(clockThread);
    return thread;
}

void JoinClockThread(std::thread& thread) {
    if (!thread.joinable())
        return;
    thread.join();
    // Counted down only after a real join; an empty thread object returns above and leaves the
    // count alone.
    runningThreads.fetch_sub(1);
}

void Component::Impl::ClockLoop(uint64_t epoch) {
    for (;;) {
        std::vector<size_t> due;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!ClockTurn(lock, epoch, &due))
                return;
        }
        RunScriptEntries(due);
    }
}

bool Component::Impl::ClockTurn(std::unique_lock<std::mutex>& lock, uint64_t epoch,
                                std::vector<size_t>* due) {
    auto dueAt = [](const Instance& inst) {
        const uint64_t ns = inst.scheduledSamples * 1000000000ull / inst.streamRate;
        return inst.scheduleBase + std::chrono::nanoseconds(ns);
    };
    for (;;) {
        if (quit || epoch != clockEpoch)
            return false;
        // Kept past the last handle by a script or timed faults that have now run out: nobody
        // else will end it.
        const bool timed = TimedFaultsPending();
        if (handles.empty() && !script.Pending() && !timed) {
            clockLoopDone = true;
            return false;
        }
        bool any = false;
        Clock::time_point next = std::min(script.NextDue(), NextTimedFault());
        for (const Instance& inst : instances) {
            if (!Runs(inst))
                continue;
            any = true;
            next = std::min(next, dueAt(inst));
        }
        // Idle between streams: no timed wake-ups until a stream starts, the script's next
        // entry or a timed fault is due or the thread ends.
        if (!any && !script.Pending() && !timed) {
            wake.wait(lock);
            continue;
        }
        wake.wait_until(lock, next);
        if (quit || epoch != clockEpoch)
            return false;
        for (Instance& inst : instances)
            RunTimedFaults(inst, DeviceNs(inst));
        const Clock::time_point now = Clock::now();
        if (script.NextDue() <= now) {
            *due = script.TakeDue(now);
            return true;
        }
        for (Instance& inst : instances) {
            if (Runs(inst) && dueAt(inst) <= now)
                RealtimePeriod(inst, now, dueAt(inst));
        }
    }
}

void Component::Impl::RealtimePeriod(Instance& inst, Clock::time_point now, Clock::time_point due) {
    const uint32_t period = PeriodSamples(inst);
    const Clock::duration behind = now - due;
    // After a long pause (a debugger, a suspended machine) start afresh rather than burst
    // through the backlog.
    if (behind > std::chrono::nanoseconds(uint64_t{period} * kRingPeriods * 1000000000ull /
                                          inst.streamRate)) {
        ScheduleFromNow(inst);
        return;
    }
    const uint64_t lateBefore = inst.latePeriods;
    ProducePeriod(inst);
    const Clock::time_point signalled = periodObserver != nullptr ? Clock::now() : now;
    Signal(inst.periodEvent);
    NotePeriod(inst, due, signalled, lateBefore);
    inst.scheduledSamples += period;
    while (inst.scheduledSamples >= inst.streamRate) {
        inst.scheduleBase += std::chrono::seconds(1);
        inst.scheduledSamples -= inst.streamRate;
    }
}

void Component::Impl::NotePeriod(const Instance& inst, Clock::time_point due,
                                 Clock::time_point signalled, uint64_t lateBefore) {
    if (periodObserver == nullptr)
        return;
    PeriodNote note;
    note.instance = inst.number;
    note.count = inst.periods;
    note.due = due;
    note.signalled = signalled;
    note.late = inst.latePeriods != lateBefore;
    periodObserver(periodObserverContext, note);
}

void Component::ObservePeriods(PeriodObserver observer, void* context) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->periodObserver = observer;
    impl_->periodObserverContext = context;
}

bool Component::Tick(int periods) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->clock != ClockMode::Manual)
            return impl_->Refuse("tick needs the manual clock");
        if (periods < 0 || periods > kMaxTickPeriods) {
            return impl_->Refuse("tick: the count must be from 0 to " +
                                 std::to_string(kMaxTickPeriods));
        }
    }
    // "tick 0" only signals: it wakes the driver with nothing new.
    impl_->TickPeriods(periods);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->lastReason.clear();
    return true;
}

namespace {
std::string Named(int instance) {
    return "instance " + std::to_string(instance);
}
}  // namespace

bool Component::Unplug(int instance) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr)
        return impl_->Refuse(Named(instance) + " is not configured");
    if (!inst->present)
        return impl_->Refuse(Named(instance) + " is already unplugged");
    impl_->RemoveInstance(*inst);
    impl_->lastReason.clear();
    return true;
}

bool Component::Plug(int instance) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr)
        return impl_->Refuse(Named(instance) + " is not configured");
    if (inst->present)
        return impl_->Refuse(Named(instance) + " is already plugged in");
    inst->present = true;
    impl_->lastReason.clear();
    return true;
}

bool Component::Message(int instance, uint32_t bits) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr || !inst->present) {
        return impl_->Refuse(Named(instance) + " is not present");
    }
    impl_->PostToClients(*inst, bits, 0);
    impl_->lastReason.clear();
    return true;
}

bool Component::Fail(int instance, const std::string& requestName, int count) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const protocol::RequestInfo* info = nullptr;
    Instance* inst = impl_->FaultTarget("fail", instance, requestName, count, &info);
    if (inst == nullptr)
        return false;
    inst->failCount[static_cast<size_t>(RequestIndex(info->code))] = count;
    impl_->lastReason.clear();
    return true;
}

bool Component::Stopped(int instance) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr || !inst->present) {
        return impl_->Refuse(Named(instance) + " is not present");
    }
    if (!inst->streaming)
        return impl_->Refuse(Named(instance) + " is not streaming");
    // The streaming flag stays set, so the command can be repeated; Runs is false from here until
    // StartStreaming clears the flag.
    inst->stopped = true;
    if (inst->map.pending)
        blockheader::Store(inst->map.block, blockheader::kStopped, 1);
    // One more wake-up, so that the driver looks at the flag.
    Signal(inst->periodEvent);
    impl_->lastReason.clear();
    return true;
}

bool Component::Header(int instance, const std::string& field, uint64_t value) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr || !inst->present) {
        return impl_->Refuse(Named(instance) + " is not present");
    }
    if (!inst->map.pending)
        return impl_->Refuse("no block is mapped on " + Named(instance));
    const blockheader::Field* f = blockheader::FindField(field);
    if (f == nullptr)
        return impl_->Refuse("header: unknown field " + field);
    // Refused rather than cut down to its low half: 0x100000000 would otherwise be stored as 0 in
    // a 32-bit field.
    if (f->width == 4 && value > 0xFFFFFFFFull) {
        return impl_->Refuse("header: " + field + " is a 32-bit field");
    }
    blockheader::StoreField(inst->map.block, *f, value);
    impl_->lastReason.clear();
    return true;
}

bool Component::Stall(int instance, bool on) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        Instance* inst = impl_->Find(instance);
        if (inst == nullptr)
            return impl_->Refuse(Named(instance) + " is not configured");
        // Without a new schedule the time spent stalled would count as backlog. Repeating "off" on
        // an instance that was not stalled leaves its schedule alone.
        if (inst->stalled && !on && inst->streaming)
            impl_->ScheduleFromNow(*inst);
        inst->stalled = on;
        // Comes after the flag is changed, because Runs reads it.
        if (!on && impl_->clock == ClockMode::Realtime && impl_->Runs(*inst)) {
            impl_->EnsureClockThread();
        }
        impl_->lastReason.clear();
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    impl_->wake.notify_all();
    return true;
}

void Component::Reset() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->script.Restart();
        for (Instance& inst : impl_->instances) {
            if (!inst.configured)
                continue;
            const InstanceConfig* ic = nullptr;
            for (const InstanceConfig& c : impl_->original.instances) {
                if (c.number == inst.number && ic == nullptr)
                    ic = &c;
            }
            impl_->ResetInstance(inst, ic);
            if (inst.streaming) {
                impl_->PrepareLoopback(inst);
                impl_->ScheduleFromNow(inst);
                if (impl_->clock == ClockMode::Realtime)
                    impl_->EnsureClockThread();
            }
        }
        impl_->lastReason.clear();
    }
    impl_->wake.notify_all();
}

}  // namespace sim
