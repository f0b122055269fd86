#include "tools/probe/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "protocol/naming.h"
#include "protocol/tables.h"

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;

int BytesOf(ASIOSampleType type) {
    return type == ASIOSTInt16LSB ? 2 : type == ASIOSTInt24LSB ? 3 : 4;
}

// A host's callbacks carry no context: one stream at a time, reached through this pointer.
struct StreamState {
    IASIO* asio = nullptr;
    // The driver may keep a pointer to these until its buffers are disposed of.
    ASIOCallbacks hostCallbacks{};
    int32_t bufferSize = 0;
    // Inputs first, then outputs. The entries of bytesPerSample and recording use the same index,
    // so the order must stay fixed once the stream is set up. createBuffers fills in the two
    // buffer pointers of each entry.
    std::vector<ASIOBufferInfo> infos;
    std::vector<int> bytesPerSample;  // per info
    int32_t inputs = 0;

    // Recorded inputs, sized before the start: the callback never allocates.
    std::vector<std::vector<int32_t>> recording;
    // Samples kept per input; the callback drops what lies at or beyond this position.
    uint64_t recordCapacity = 0;
    // Distance between impulses in samples. It must be at least 1, because the callback and the
    // round trip both divide by it.
    uint64_t impulseEvery = 0;

    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint64_t> caughtUp{0};
    std::atomic<uint64_t> lastPosition{0};
    std::atomic<int> resetRequests{0};
    std::atomic<int> resyncRequests{0};
    std::atomic<int> otherMessages{0};
    // The one blocked callback: 0 ms for none.
    uint32_t stallMs = 0;
    uint64_t stallAtSamples = 0;
    std::atomic<bool> stallArmed{false};
    std::atomic<bool> stallDone{false};
    std::atomic<bool> resumePending{false};
    std::atomic<uint64_t> stallPosition{0};
    std::atomic<double> stallSeconds{0};
    std::atomic<uint64_t> resumePosition{0};
    std::vector<double> intervalsMs;  // preallocated; filled up to its capacity
    std::atomic<size_t> intervalCount{0};
    Clock::time_point lastCallback{};
    // The time of every callback (preallocated like the intervals), and what the host was told
    // when: the callbacks and asioMessage write, the run reads after stop().
    Clock::time_point begin{};
    double rate = 0;
    std::atomic<uint64_t> steppedSamples{0};  // stepped clock: the samples of the steps so far
    std::vector<double> callbackSeconds;
    std::atomic<size_t> callbackCount{0};
    struct Noted {
        double seconds;
        TimedEvent::Kind kind;
        double value;
    };
    std::vector<Noted> noted;
    std::atomic<size_t> notedCount{0};

    // Stepped clock: the stalled callback blocks until the device has run on by the stall.
    bool step = false;
    std::mutex stallMutex;
    std::condition_variable stallChanged;
    // Both flags are guarded by stallMutex: the callback sets stallHeld when it blocks, and Stream
    // or StepClock sets stallReleased to let it go.
    bool stallHeld = false;
    bool stallReleased = false;
};

// Points at a local variable of Stream, so it must be null again before that function returns.
StreamState* current = nullptr;

// The stream's clock for the timeline: wall time since start(), or on the stepped clock the
// time of the steps so far (the device's own time, which a stall does not stop).
double SecondsNow(const StreamState& s, Clock::time_point now) {
    if (s.step)
        return s.rate > 0 ? static_cast<double>(s.steppedSamples.load()) / s.rate : 0;
    return std::chrono::duration<double>(now - s.begin).count();
}

// From a callback or asioMessage: no allocation, the slot claimed atomically.
void Note(StreamState& s, TimedEvent::Kind kind, double value, double seconds) {
    const size_t slot = s.notedCount.fetch_add(1);
    if (slot < s.noted.size())
        s.noted[slot] = StreamState::Noted{seconds, kind, value};
}

void Note(StreamState& s, TimedEvent::Kind kind, double value) {
    Note(s, kind, value, SecondsNow(s, Clock::now()));
}

// The result keeps the scale of the sample's own width. An impulse written by WriteSample reads
// back as 0x4000 from 2 bytes, 0x400000 from 3 and 0x40000000 from 4, which is why the round trip
// uses one threshold per width.
int32_t ReadSample(const void* buffer, int bytes, int32_t i) {
    if (bytes == 2)
        return static_cast<const int16_t*>(buffer)[i];
    if (bytes == 3) {
        // Packed little-endian, sign-extended from the top byte.
        const auto* p = static_cast<const uint8_t*>(buffer) + 3 * size_t(i);
        // The three bytes go into the upper 24 bits so that the sign lands in bit 31, and the
        // shift back spreads it. Bytes 00 00 C0 give 0xC0000000, then -0x400000.
        const uint32_t raw = uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24;
        return static_cast<int32_t>(raw) >> 8;
    }
    return static_cast<const int32_t*>(buffer)[i];
}

// Unlike the result of ReadSample, the value is given in 32-bit scale whatever the width; narrower
// formats keep its upper bits.
void WriteSample(void* buffer, int bytes, int32_t i, int32_t value) {
    if (bytes == 2) {
        static_cast<int16_t*>(buffer)[i] = static_cast<int16_t>(value >> 16);
    } else if (bytes == 3) {
        auto* p = static_cast<uint8_t*>(buffer) + 3 * size_t(i);
        // Stores bits 8 to 15 first and bits 24 to 31 last, dropping the lowest eight: 0x40000000
        // becomes the bytes 00 00 40.
        for (int b = 0; b < 3; ++b)
            p[b] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * (b + 1)));
    } else {
        static_cast<int32_t*>(buffer)[i] = value;
    }
}

// Half of full scale in 32 bits. Its low bits are zero, so nothing is lost when it is cut to 24 or
// 16 bits.
constexpr int32_t kImpulse = 0x40000000;
// Channels per direction the probe lists and streams at most.
constexpr int32_t kMaxChannels = 512;
// The rate assumed when the driver reports none.
constexpr double kFallbackRate = 48000;
// How often the stream's progress is looked at while it runs.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The interval since the last callback (ms; 0 for the first), kept for the statistics.
double RecordTiming(StreamState& s, Clock::time_point now, uint64_t count) {
    const double intervalMs =
        count > 1 ? std::chrono::duration<double, std::milli>(now - s.lastCallback).count() : 0;
    if (count > 1) {
        const size_t slot = s.intervalCount.load();
        if (slot < s.intervalsMs.size()) {
            s.intervalsMs[slot] = intervalMs;
            s.intervalCount.store(slot + 1);
        }
    }
    s.lastCallback = now;
    return intervalMs;
}

void OnBufferSwitch(ASIOLong index, ASIOBool) {
    StreamState* s = current;
    if (s == nullptr || (index != 0 && index != 1))
        return;
    const Clock::time_point now = Clock::now();
    const uint64_t count = s->callbacks.fetch_add(1) + 1;
    const double intervalMs = RecordTiming(*s, now, count);

    // The driver counts this buffer already: it covers [position - size, position).
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    s->asio->getSamplePosition(&position, &stamp);
    const uint64_t end = (uint64_t(position.hi) << 32) | position.lo;
    const uint64_t previous = s->lastPosition.exchange(end);
    // The gap after the stall is the stall's own, reported apart from the driver's catch-up.
    const bool resuming = s->resumePending.exchange(false);
    if (resuming)
        s->resumePosition = end;
    const double seconds = SecondsNow(*s, now);
    if (end > previous + uint64_t(s->bufferSize) && count > 1 && !resuming) {
        const uint64_t skipped = (end - previous) / uint64_t(s->bufferSize) - 1;
        s->caughtUp += skipped;
        Note(*s, TimedEvent::Kind::CaughtUp, static_cast<double>(skipped), seconds);
    }
    const size_t callbackSlot = s->callbackCount.load();
    if (callbackSlot < s->callbackSeconds.size()) {
        s->callbackSeconds[callbackSlot] = seconds;
        s->callbackCount.store(callbackSlot + 1);
    }
    // Late as a host hears it: the callback came more than half a period after it was due.
    if (count > 1 && !s->step && intervalMs > 1500.0 * s->bufferSize / s->rate)
        Note(*s, TimedEvent::Kind::LateCallback, intervalMs, seconds);
    const uint64_t start = end >= uint64_t(s->bufferSize) ? end - uint64_t(s->bufferSize) : 0;

    for (size_t i = 0; i < s->infos.size(); ++i) {
        void* half = s->infos[i].buffers[index];
        const int bytes = s->bytesPerSample[i];
        if (half == nullptr)
            continue;
        if (s->infos[i].isInput) {
            std::vector<int32_t>& track = s->recording[i];
            for (int32_t k = 0; k < s->bufferSize; ++k) {
                const uint64_t at = start + static_cast<uint64_t>(k);
                if (at < s->recordCapacity)
                    track[static_cast<size_t>(at)] = ReadSample(half, bytes, k);
            }
        } else {
            // An impulse on every output at fixed sample times: its return on the inputs gives
            // the round trip.
            for (int32_t k = 0; k < s->bufferSize; ++k) {
                const bool impulse = (start + static_cast<uint64_t>(k)) % s->impulseEvery == 0;
                WriteSample(half, bytes, k, impulse ? kImpulse : 0);
            }
        }
    }
    // A host that blocks once, as a busy or swapped-out host would: after the buffer is done,
    // so the stream's own data up to here is complete.
    if (s->stallMs > 0 && s->stallArmed.load() && end >= s->stallAtSamples &&
        !s->stallDone.exchange(true)) {
        s->stallPosition = end;
        // On the clock of the timeline and the report's plot, which a device's stall does not
        // hold back as it holds back the position.
        s->stallSeconds = seconds;
        Note(*s, TimedEvent::Kind::HostStall, static_cast<double>(s->stallMs), seconds);
        if (s->step) {
            std::unique_lock<std::mutex> lock(s->stallMutex);
            s->stallHeld = true;
            s->stallChanged.notify_all();
            s->stallChanged.wait(lock, [s] { return s->stallReleased; });
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(s->stallMs));
        }
        s->resumePending = true;
    }
}

void OnRateChange(ASIOSampleRate rate) {
    if (StreamState* s = current)
        Note(*s, TimedEvent::Kind::RateChange, rate);
}

ASIOLong OnMessage(ASIOLong selector, ASIOLong value, void*, double*) {
    StreamState* s = current;
    switch (selector) {
        case kAsioSelectorSupported:
            return value == kAsioResetRequest || value == kAsioResyncRequest ||
                           value == kAsioEngineVersion
                       ? 1
                       : 0;
        case kAsioEngineVersion:
            return 2;
        case kAsioResetRequest:
            if (s != nullptr) {
                ++s->resetRequests;
                Note(*s, TimedEvent::Kind::ResetRequest, 0);
            }
            return 1;
        case kAsioResyncRequest:
            if (s != nullptr) {
                ++s->resyncRequests;
                Note(*s, TimedEvent::Kind::ResyncRequest, 0);
            }
            return 1;
        default:
            if (s != nullptr)
                ++s->otherMessages;
            return 0;
    }
}

ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, ASIOLong index, ASIOBool direct) {
    // Both forms of the callback take the same path: the position is queried from the driver
    // there, so the time info is passed back unread.
    OnBufferSwitch(index, direct);
    return params;
}

// Writes the inputs as interleaved integer PCM, one track per input in the order of infos. The
// frames must not exceed the length of a track, because the loop indexes the recordings directly.
bool WriteWav(const std::string& file, const StreamState& s, uint64_t frames, int32_t rate,
              int bytes, std::string* error) {
    std::vector<const std::vector<int32_t>*> tracks;
    for (size_t i = 0; i < s.infos.size(); ++i) {
        if (s.infos[i].isInput)
            tracks.push_back(&s.recording[i]);
    }
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + file;
        return false;
    }
    const uint32_t channels = static_cast<uint32_t>(tracks.size());
    const uint32_t sampleBytes = static_cast<uint32_t>(bytes);
    const uint32_t dataBytes = static_cast<uint32_t>(frames * channels * sampleBytes);
    auto put32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto put16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size counts what follows it besides the samples: 4 bytes for WAVE, 24 for the fmt
    // chunk and 8 for the data header, 36 in all.
    put32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put32(16);
    put16(1);  // integer PCM
    put16(static_cast<uint16_t>(channels));
    put32(static_cast<uint32_t>(rate));
    // Bytes per second, followed by bytes per frame. Two channels of 3 bytes at 48000 Hz give
    // 288000 and 6.
    put32(static_cast<uint32_t>(rate) * channels * sampleBytes);
    put16(static_cast<uint16_t>(channels * sampleBytes));
    put16(static_cast<uint16_t>(bytes * 8));
    std::fwrite("data", 1, 4, f);
    put32(dataBytes);
    for (uint64_t n = 0; n < frames; ++n) {
        for (const std::vector<int32_t>* track : tracks) {
            const int32_t v = (*track)[static_cast<size_t>(n)];
            if (bytes == 2) {
                // The recording holds samples in their own scale, so the low 16 bits are the whole
                // sample and no shift is needed.
                put16(static_cast<uint16_t>(v));
            } else if (bytes == 3) {
                put16(static_cast<uint16_t>(v));
                // The third byte follows the low two, which makes the packed little-endian order
                // that ReadSample takes apart.
                std::fputc(static_cast<int>((static_cast<uint32_t>(v) >> 16) & 0xFF), f);
            } else {
                put32(static_cast<uint32_t>(v));
            }
        }
    }
    // Closing flushes what is still buffered, so an error in that last write shows up here.
    const bool ok = std::fclose(f) == 0;
    if (!ok)
        *error = "cannot write " + file;
    return ok;
}

// How long a stepped stream waits for the driver to follow one step of the clock. The driver
// answers within a period; this only ends a run whose driver has stopped following.
constexpr auto kStepPatience = std::chrono::seconds(10);

// Until the callbacks have counted `target` samples, or, with `stall`, until the stalled
// callback blocks. False when that does not come within the patience.
bool WaitForDriver(StreamState& s, uint64_t target, bool stall) {
    // One deadline covers the whole wait, however many times the loop wakes.
    const Clock::time_point deadline = Clock::now() + kStepPatience;
    std::unique_lock<std::mutex> lock(s.stallMutex);
    auto reached = [&] { return stall ? s.stallHeld : s.lastPosition.load() >= target; };
    while (!reached()) {
        // The callback notifies when it blocks, but not when it moves lastPosition. The short
        // timeout of 200 microseconds makes this loop look at the position again by itself.
        if (s.stallChanged.wait_until(
                lock, std::min(deadline, Clock::now() + std::chrono::microseconds(200)), reached)) {
            break;
        }
        if (Clock::now() > deadline)
            return false;
    }
    return true;
}

// What the simulated device says of one instance, or null when the query fails.
nlohmann::json SimState(SimQueryFn query, int instance) {
    // Both kinds of failure come back as something that is not an object: null when the query
    // fails, a discarded value when the text is not valid JSON, since exceptions are turned off in
    // parse. Callers therefore test is_object() before reading a field.
    char out[8192];
    const std::string what = "state " + std::to_string(instance);
    if (query(what.c_str(), out, sizeof out) < 0)
        return nullptr;
    return nlohmann::json::parse(out, nullptr, false);
}

// The simulated instance the driver streams on; 0 when there is none.
int StreamingInstance(SimQueryFn query) {
    // Instances are numbered from 1, which leaves 0 free to mean none.
    for (int instance = 1; instance <= protocol::kDriverSlots; ++instance) {
        const nlohmann::json state = SimState(query, instance);
        if (state.is_object() && state.value("streaming", false))
            return instance;
    }
    return 0;
}

// Until the driver has written the whole output period that the next step takes: a real
// device leaves the driver a period for that, which a step must not cut short.
bool WaitForOutput(SimQueryFn query, int instance) {
    // Polls the device's state, as there is nothing to wait on. A failed query counts as not yet
    // written and is tried again until the deadline.
    const Clock::time_point deadline = Clock::now() + kStepPatience;
    for (;;) {
        const nlohmann::json state = SimState(query, instance);
        if (state.is_object() && state.value("nextPeriodWritten", false))
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Whether the instance makes periods: present, streaming, neither stopped nor stalled.
bool DeviceRuns(SimQueryFn query, int instance) {
    const nlohmann::json state = SimState(query, instance);
    return state.is_object() && state.value("present", false) && state.value("streaming", false) &&
           !state.value("stopped", false) && !state.value("stalled", false);
}

// Steps the manual clock through the stream, one period at a time, each followed by the
// driver's callback and its output; a stall lets the device run on by its periods while the
// callback blocks. Empty when the stream ran to its end, otherwise why not.
std::string StepClock(StreamState& s, const StreamOptions& options, double rate,
                      const SimControls& sim) {
    if (sim.command == nullptr || sim.query == nullptr)
        return "--step needs a module that contains the simulated device";
    const int instance = StreamingInstance(sim.query);
    if (instance == 0)
        return "--step found no simulated instance streaming";
    const uint64_t size = static_cast<uint64_t>(s.bufferSize);
    const double periodsPerSecond = rate / static_cast<double>(size);
    const uint64_t periods = std::max<uint64_t>(
        1, static_cast<uint64_t>(std::llround(options.seconds * periodsPerSecond)));
    const uint64_t stallPeriods =
        s.stallMs > 0
            ? std::max<uint64_t>(
                  1, static_cast<uint64_t>(std::llround(s.stallMs / 1000.0 * periodsPerSecond)))
            : 0;
    const uint64_t progressEvery =
        std::max<uint64_t>(1, static_cast<uint64_t>(periodsPerSecond / 10.0));
    // The callback that start() made counts the first buffer; each step adds one.
    uint64_t target = s.lastPosition.load();
    bool stallPending = s.stallMs > 0;
    for (uint64_t done = 0; done < periods;) {
        // A device that a fault script stalled or took away makes no period of this step, and
        // the driver has nothing to follow.
        s.steppedSamples += size;
        if (!DeviceRuns(sim.query, instance)) {
            if (sim.command("tick 1") != 0)
                return "the simulated device refused a clock step";
            ++done;
            continue;
        }
        if (!WaitForOutput(sim.query, instance))
            return "the driver did not write its output for period " + std::to_string(done + 1);
        if (sim.command("tick 1") != 0) {
            return "the simulated device refused a clock step: --step needs \"clock\": "
                   "\"manual\" in its configuration (MERVA_SIM_CONFIG)";
        }
        ++done;
        target += size;
        const bool stallHere = stallPending && target >= s.stallAtSamples;
        if (!WaitForDriver(s, target, stallHere))
            return "the driver did not follow the clock at period " + std::to_string(done);
        if (stallHere) {
            stallPending = false;
            const std::string runOn = "tick " + std::to_string(stallPeriods);
            s.steppedSamples += stallPeriods * size;
            if (sim.command(runOn.c_str()) != 0)
                return "the simulated device refused a clock step";
            done += stallPeriods;
            target += stallPeriods * size;
            {
                std::lock_guard<std::mutex> lock(s.stallMutex);
                s.stallReleased = true;
            }
            s.stallChanged.notify_all();
            if (!WaitForDriver(s, target, false))
                return "the driver did not recover from the stall by period " +
                       std::to_string(done);
        }
        if (options.progress == Progress::Live && done % progressEvery == 0) {
            std::fprintf(stderr, "\rstreaming %4.1f / %.1f s   callbacks %8llu",
                         static_cast<double>(done) / periodsPerSecond, options.seconds,
                         static_cast<unsigned long long>(s.callbacks.load()));
        }
    }
    return "";
}

// Takes the figures of the first instance that reports a period count other than zero. If there is
// none, the result keeps its -1 values.
void QuerySim(SimQueryFn query, StreamResult* r) {
    if (query == nullptr)
        return;
    // The stream runs on the main instance; the first instance that answers is it.
    for (int instance = 1; instance <= protocol::kDriverSlots; ++instance) {
        char text[8192];
        const std::string what = "stats " + std::to_string(instance);
        if (query(what.c_str(), text, sizeof text) < 0)
            continue;
        const nlohmann::json stats = nlohmann::json::parse(text, nullptr, false);
        if (!stats.is_object())
            continue;
        const int64_t periods = stats.value("periods", int64_t{0});
        if (periods == 0)
            continue;
        r->simPeriods = periods;
        r->simLatePeriods = stats.value("latePeriods", int64_t{0});
        return;
    }
}

// The entries of the simulated device's fault script that ran, as timeline events.
void ScriptEvents(SimQueryFn query, std::vector<TimedEvent>* events) {
    if (query == nullptr)
        return;
    for (int instance = 1; instance <= protocol::kDriverSlots; ++instance) {
        const nlohmann::json state = SimState(query, instance);
        if (!state.is_object() || !state.contains("script"))
            continue;
        for (const auto& e : state["script"].value("entries", nlohmann::json::array())) {
            if (!e.value("ran", false))
                continue;
            TimedEvent t;
            t.seconds = e.value("ranAt", 0.0);
            t.kind = TimedEvent::Kind::Script;
            t.detail = e.value("command", std::string());
            const std::string refused = e.value("refused", std::string());
            if (!refused.empty())
                t.detail += " (refused: " + refused + ")";
            events->push_back(t);
        }
        return;
    }
}

// What the callbacks noted, the script's entries beside them, in time order.
void BuildTimeline(const StreamState& s, const SimControls& sim, StreamResult* r) {
    // The script's entries first, so that what the host saw of one at the same time follows it.
    ScriptEvents(sim.query, &r->timeline);
    const size_t noted = std::min(s.notedCount.load(), s.noted.size());
    for (size_t i = 0; i < noted; ++i) {
        const StreamState::Noted& n = s.noted[i];
        TimedEvent t;
        t.seconds = n.seconds;
        t.kind = n.kind;
        t.value = n.value;
        char text[64] = {};
        if (n.kind == TimedEvent::Kind::RateChange)
            std::snprintf(text, sizeof text, "%.0f Hz", n.value);
        else if (n.kind == TimedEvent::Kind::CaughtUp)
            std::snprintf(text, sizeof text, "%.0f periods without a callback", n.value);
        else if (n.kind == TimedEvent::Kind::LateCallback)
            std::snprintf(text, sizeof text, "%.3f ms since the last callback", n.value);
        else if (n.kind == TimedEvent::Kind::HostStall)
            std::snprintf(text, sizeof text, "callback blocked for %.0f ms", n.value);
        t.detail = text;
        r->timeline.push_back(t);
    }
    std::stable_sort(
        r->timeline.begin(), r->timeline.end(),
        [](const TimedEvent& a, const TimedEvent& b) { return a.seconds < b.seconds; });
    const size_t callbacks = std::min(s.callbackCount.load(), s.callbackSeconds.size());
    r->callbackSeconds.assign(s.callbackSeconds.begin(),
                              s.callbackSeconds.begin() + static_cast<std::ptrdiff_t>(callbacks));
    const size_t intervals = std::min(s.intervalCount.load(), s.intervalsMs.size());
    r->intervalsMs.assign(s.intervalsMs.begin(),
                          s.intervalsMs.begin() + static_cast<std::ptrdiff_t>(intervals));
}

}  // namespace

const char* EventKindName(TimedEvent::Kind kind) {
    switch (kind) {
        case TimedEvent::Kind::ResetRequest:
            return "reset request";
        case TimedEvent::Kind::ResyncRequest:
            return "resync request";
        case TimedEvent::Kind::RateChange:
            return "rate change";
        case TimedEvent::Kind::CaughtUp:
            return "silent catch-up";
        case TimedEvent::Kind::LateCallback:
            return "late callback";
        case TimedEvent::Kind::HostStall:
            return "host stall";
        case TimedEvent::Kind::Script:
            return "script";
    }
    return "event";
}

// The names go into error texts. Codes without a case give "unknown", so the result can be printed
// without a null check.
const char* ErrorName(ASIOError e) {
    switch (e) {
        case ASE_OK:
            return "ASE_OK";
        case ASE_SUCCESS:
            return "ASE_SUCCESS";
        case ASE_NotPresent:
            return "ASE_NotPresent";
        case ASE_HWMalfunction:
            return "ASE_HWMalfunction";
        case ASE_InvalidParameter:
            return "ASE_InvalidParameter";
        case ASE_InvalidMode:
            return "ASE_InvalidMode";
        case ASE_SPNotAdvancing:
            return "ASE_SPNotAdvancing";
        case ASE_NoClock:
            return "ASE_NoClock";
        case ASE_NoMemory:
            return "ASE_NoMemory";
        default:
            return "unknown";
    }
}

const char* SampleTypeName(ASIOSampleType type) {
    switch (type) {
        case ASIOSTInt16LSB:
            return "Int16LSB";
        case ASIOSTInt24LSB:
            return "Int24LSB";
        case ASIOSTInt32LSB:
            return "Int32LSB";
        case ASIOSTFloat32LSB:
            return "Float32LSB";
        case ASIOSTFloat64LSB:
            return "Float64LSB";
        default:
            return "other";
    }
}

// Continues when init or a later call fails, and keeps the result codes of the channel, buffer
// size and latency queries, so that the caller can show which parts of the description hold.
DriverInfo Describe(IASIO* asio) {
    DriverInfo info;
    info.initialised = asio->init(nullptr) != ASIOFalse;
    // One byte more than the 32 characters ASIO allows for a driver name, and zeroed, so the text
    // stays terminated; the message buffer does the same for 124 characters.
    char name[33] = {};
    asio->getDriverName(name);
    info.name = name;
    info.version = asio->getDriverVersion();
    char message[125] = {};
    asio->getErrorMessage(message);
    info.errorMessage = message;

    info.channelsResult = asio->getChannels(&info.inputs, &info.outputs);
    // Direction 1 is input and 0 is output, so the inputs are listed first.
    for (int direction = 1; direction >= 0; --direction) {
        const int32_t count = direction ? info.inputs : info.outputs;
        for (int32_t c = 0; c < count && c < kMaxChannels; ++c) {
            ASIOChannelInfo ci{};
            ci.channel = c;
            ci.isInput = direction;
            if (asio->getChannelInfo(&ci) != ASE_OK)
                continue;
            // Forces an end on the name before it becomes a string, in case the driver filled the
            // whole array.
            ci.name[sizeof ci.name - 1] = '\0';
            info.channels.push_back({direction == 1, c, ci.name, ci.type});
        }
    }
    asio->getSampleRate(&info.currentRate);
    for (int i = 0; i < protocol::kKnownRateCount; ++i) {
        const int32_t rate = protocol::kRateTable[i][0];
        // Asks without switching, so the driver's current rate is left as it was.
        if (asio->canSampleRate(rate) == ASE_OK)
            info.acceptedRates.push_back(rate);
    }
    ASIOClockSource clocks[8] = {};
    // Passes the array's capacity in and receives the number of sources. The loop still stops at
    // 8, in case the driver reports more than fit.
    ASIOLong clockCount = 8;
    if (asio->getClockSources(clocks, &clockCount) == ASE_OK) {
        for (ASIOLong i = 0; i < clockCount && i < 8; ++i) {
            clocks[i].name[sizeof clocks[i].name - 1] = '\0';
            info.clockSources.push_back(clocks[i].name);
        }
    }
    info.bufferSizeResult =
        asio->getBufferSize(&info.minSize, &info.maxSize, &info.preferredSize, &info.granularity);
    info.latenciesResult = asio->getLatencies(&info.inputLatency, &info.outputLatency);
    return info;
}

namespace {

std::string Refused(const char* what, ASIOError e) {
    return std::string(what) + " returned " + ErrorName(e);
}

// The rates most hosts offer their users, which the probe names when a rate is refused.
constexpr double kCommonRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// "a", "a and b", "a, b and c".
std::string Enumerate(const std::vector<std::string>& words) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            text += i + 1 == words.size() ? " and " : ", ";
        text += words[i];
    }
    return text;
}

// The sizes getBufferSize offers: min to max in steps of the granularity, the powers of two
// between them for a granularity of -1, and for 0 the preferred size alone. Limits the probe
// cannot read that way (min above max, another negative granularity) leave the choice to the
// driver.
struct OfferedSizes {
    int32_t min = 0, max = 0, preferred = 0, granularity = 0;

    bool Known() const { return min > 0 && min <= max && granularity >= -1; }
    // The smallest and the largest offered size; first > last when none is.
    int32_t First() const {
        if (granularity != -1)
            return granularity == 0 ? preferred : min;
        int64_t p = 1;
        while (p < min)
            p *= 2;
        return static_cast<int32_t>(std::min<int64_t>(p, int64_t{max} + 1));
    }
    int32_t Last() const {
        if (granularity == 0)
            return preferred;
        if (granularity > 0)
            return min + (max - min) / granularity * granularity;
        int64_t p = 1;
        while (p * 2 <= max)
            p *= 2;
        return static_cast<int32_t>(p);
    }
    bool Offers(int32_t size) const {
        if (!Known())
            return true;
        if (size < First() || size > Last())
            return false;
        if (granularity == -1)
            return (size & (size - 1)) == 0;
        return granularity == 0 || (size - min) % granularity == 0;
    }
    std::string Describe() const {
        const int32_t first = First(), last = Last();
        if (first > last)
            return "no size (limits " + Number(min) + " to " + Number(max) + ", granularity " +
                   Number(granularity) + ")";
        const std::string preferredText = " (preferred " + Number(preferred) + ")";
        if (first == last)
            return "only " + Number(first) + (first == preferred ? "" : preferredText);
        const std::string steps =
            granularity == -1 ? " in powers of two" : " in steps of " + Number(granularity);
        return Number(first) + " to " + Number(last) + steps + preferredText;
    }
};

// False with r->error, before anything is set, when the driver does not offer the rate:
// the message names the common rates it does offer.
bool RateOffered(IASIO* asio, double rate, StreamResult* r) {
    const ASIOError answer = asio->canSampleRate(rate);
    if (answer == ASE_OK)
        return true;
    std::vector<std::string> offered;
    for (double common : kCommonRates) {
        if (asio->canSampleRate(common) == ASE_OK)
            offered.push_back(Number(common));
    }
    std::vector<std::string> common;
    for (double c : kCommonRates)
        common.push_back(Number(c));
    r->error = "sample rate " + Number(rate) + " Hz is not offered by the driver";
    if (answer != ASE_NoClock)
        r->error += std::string(" (canSampleRate returned ") + ErrorName(answer) + ")";
    r->error += offered.empty()
                    ? ": it offers none of the common rates (" + Enumerate(common) + " Hz)"
                    : ": of the common rates it offers " + Enumerate(offered) + " Hz";
    return false;
}

// The driver's device, rate, channels and buffer size for the stream. False with r->error
// when the driver cannot stream, or does not offer the rate or size asked for.
bool ReadStreamFormat(IASIO* asio, const StreamOptions& options, StreamResult* r) {
    auto fail = [r](const char* what, ASIOError e) {
        r->error = Refused(what, e);
        return false;
    };
    if (asio->init(nullptr) == ASIOFalse) {
        char message[125] = {};
        asio->getErrorMessage(message);
        r->error = std::string("the driver has no device: ") + message;
        return false;
    }
    if (options.rate > 0) {
        if (!RateOffered(asio, options.rate, r))
            return false;
        if (ASIOError e = asio->setSampleRate(options.rate); e != ASE_OK) {
            return fail("setSampleRate", e);
        }
    }
    asio->getSampleRate(&r->rate);
    if (r->rate <= 0)
        r->rate = kFallbackRate;
    if (ASIOError e = asio->getChannels(&r->inputs, &r->outputs); e != ASE_OK) {
        return fail("getChannels", e);
    }
    OfferedSizes sizes;
    if (ASIOError e =
            asio->getBufferSize(&sizes.min, &sizes.max, &sizes.preferred, &sizes.granularity);
        e != ASE_OK) {
        return fail("getBufferSize", e);
    }
    if (options.bufferSize > 0 && !sizes.Offers(options.bufferSize)) {
        r->error = "buffer size " + Number(options.bufferSize) +
                   " is not offered by the driver: " + sizes.Describe();
        return false;
    }
    r->bufferSize = options.bufferSize > 0 ? options.bufferSize : sizes.preferred;
    if (r->bufferSize <= 0) {
        r->error = "the driver proposes no buffer size; give one with --buffer";
        return false;
    }
    return true;
}

// Buffers on every channel, inputs first, with this stream as the callbacks' `current`. False
// with r->error (and no `current`) when the driver refuses them.
bool CreateStreamBuffers(IASIO* asio, StreamState& s, StreamResult* r) {
    s.asio = asio;
    s.bufferSize = r->bufferSize;
    s.inputs = std::min(r->inputs, kMaxChannels);
    const int32_t outputs = std::min(r->outputs, kMaxChannels);
    for (int direction = 1; direction >= 0; --direction) {
        const int32_t count = direction ? s.inputs : outputs;
        for (int32_t c = 0; c < count; ++c) {
            ASIOBufferInfo bi{};
            bi.isInput = direction;
            bi.channelNum = c;
            s.infos.push_back(bi);
        }
    }
    s.hostCallbacks =
        ASIOCallbacks{OnBufferSwitch, OnRateChange, OnMessage, OnBufferSwitchTimeInfo};
    current = &s;
    if (ASIOError e = asio->createBuffers(s.infos.data(), static_cast<ASIOLong>(s.infos.size()),
                                          r->bufferSize, &s.hostCallbacks);
        e != ASE_OK) {
        current = nullptr;
        r->error = Refused("createBuffers", e);
        return false;
    }
    for (const ASIOBufferInfo& bi : s.infos) {
        ASIOChannelInfo ci{};
        ci.channel = bi.channelNum;
        ci.isInput = bi.isInput;
        asio->getChannelInfo(&ci);
        s.bytesPerSample.push_back(BytesOf(ci.type));
    }
    asio->getLatencies(&r->reportedInputLatency, &r->reportedOutputLatency);
    return true;
}

// Everything the callbacks fill, sized before the start so that they never allocate, and the
// stall the options ask for.
void PrepareRecording(StreamState& s, const StreamOptions& options, StreamResult* r) {
    s.recordCapacity =
        static_cast<uint64_t>(options.seconds * r->rate) + static_cast<uint64_t>(r->bufferSize);
    s.impulseEvery = std::max<uint64_t>(static_cast<uint64_t>(r->rate / 2), 1);
    s.recording.resize(s.infos.size());
    for (size_t i = 0; i < s.infos.size(); ++i) {
        if (s.infos[i].isInput)
            s.recording[i].assign(static_cast<size_t>(s.recordCapacity), 0);
    }
    r->periodMs = 1000.0 * r->bufferSize / r->rate;
    if (options.stallMs > 0) {
        const double at =
            options.stallAtSeconds >= 0 ? options.stallAtSeconds : options.seconds / 2;
        s.stallMs = static_cast<uint32_t>(options.stallMs);
        s.stallAtSamples = static_cast<uint64_t>(at * r->rate);
    }
    s.intervalsMs.assign(static_cast<size_t>(options.seconds * 1000.0 / r->periodMs) * 2 + 64, 0.0);
    s.callbackSeconds.assign(s.intervalsMs.size() + 1, 0.0);
    s.noted.assign(4096, StreamState::Noted{0, TimedEvent::Kind::ResetRequest, 0});
    s.rate = r->rate;
    s.step = options.step;
    // On the stepped clock the callback inside start() runs on this thread, which must go on
    // stepping: only callbacks after it may stall.
    s.stallArmed = !options.step;
}

// Lets the started stream run for its length, on the stepped or on the real clock, with its
// progress line. Empty when it ran to its end, otherwise why the stepping stopped.
std::string RunStream(StreamState& s, const StreamOptions& options, double rate,
                      const SimControls& sim) {
    const Clock::time_point begin = Clock::now();
    const auto total = std::chrono::duration<double>(options.seconds);
    std::string stepError;
    if (options.step)
        stepError = StepClock(s, options, rate, sim);
    while (!options.step && Clock::now() - begin < total) {
        std::this_thread::sleep_for(kProgressInterval);
        if (options.progress == Progress::Live) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
            std::fprintf(stderr, "\rstreaming %4.1f / %.1f s   callbacks %8llu", elapsed,
                         options.seconds, static_cast<unsigned long long>(s.callbacks.load()));
        }
    }
    if (options.progress == Progress::Live) {
        std::fprintf(stderr, "\n");
    } else if (options.progress == Progress::Final) {
        const double elapsed = options.step
                                   ? options.seconds
                                   : std::chrono::duration<double>(Clock::now() - begin).count();
        std::fprintf(stderr, "streamed %.1f s   callbacks %llu\n", elapsed,
                     static_cast<unsigned long long>(s.callbacks.load()));
    }
    return stepError;
}

// Ends the stream: a stall that the stepping gave up on lets its callback go, so that stop()
// can end; the device's own counts are read before the buffers go.
void EndStream(IASIO* asio, StreamState& s, const SimControls& sim, StreamResult* r) {
    {
        std::lock_guard<std::mutex> lock(s.stallMutex);
        s.stallReleased = true;
    }
    s.stallChanged.notify_all();
    asio->stop();
    QuerySim(sim.query, r);
    asio->disposeBuffers();
    current = nullptr;
}

// The round trip: the first impulse found on any input in [from, to), measured from the last
// one sent; -1 when none came back there.
int64_t RoundTrip(const StreamState& s, uint64_t from, uint64_t to) {
    int64_t arrival = -1;
    for (size_t i = 0; i < s.infos.size(); ++i) {
        if (!s.infos[i].isInput)
            continue;
        for (uint64_t n = from; n < to; ++n) {
            const int32_t v = s.recording[i][static_cast<size_t>(n)];
            const int bytes = s.bytesPerSample[i];
            const int32_t threshold = bytes == 2   ? 0x2000
                                      : bytes == 3 ? (kImpulse >> 8) / 2
                                                   : kImpulse / 2;
            if ((v > threshold || v < -threshold) &&
                (arrival < 0 || static_cast<int64_t>(n) < arrival)) {
                arrival = static_cast<int64_t>(n);
                break;
            }
        }
    }
    if (arrival < 0)
        return -1;
    return arrival - static_cast<int64_t>((uint64_t(arrival) / s.impulseEvery) * s.impulseEvery);
}

// The round trip over the first `frames` recorded, and with a stall the periods it lost and
// the round trip before and after it.
void MeasureRoundTrips(const StreamState& s, uint64_t frames, StreamResult* r) {
    r->stalled = s.stallDone.load() && !s.resumePending.load();
    if (!r->stalled) {
        r->roundTripSamples = RoundTrip(s, 0, frames);
        return;
    }
    r->stallPosition = s.stallPosition.load();
    r->stallSeconds = s.stallSeconds.load();
    r->resumePosition = s.resumePosition.load();
    const uint64_t gap = r->resumePosition > r->stallPosition
                             ? (r->resumePosition - r->stallPosition) / uint64_t(r->bufferSize)
                             : 1;
    r->stallPeriodsLost = gap > 0 ? gap - 1 : 0;
    r->roundTripSamples = RoundTrip(s, 0, std::min(r->stallPosition, frames));
    r->roundTripAfterStallSamples = RoundTrip(s, std::min(r->resumePosition, frames), frames);
    r->recovered =
        r->roundTripAfterStallSamples >= 0 && r->roundTripAfterStallSamples == r->roundTripSamples;
}

// Mean, deviation, maximum and 99th percentile of the intervals between callbacks.
void MeasureIntervals(const StreamState& s, StreamResult* r) {
    const size_t n = s.intervalCount.load();
    if (n == 0)
        return;
    std::vector<double> v(s.intervalsMs.begin(),
                          s.intervalsMs.begin() + static_cast<std::ptrdiff_t>(n));
    double sum = 0;
    for (double x : v)
        sum += x;
    r->intervalMeanMs = sum / static_cast<double>(n);
    double sq = 0;
    for (double x : v)
        sq += (x - r->intervalMeanMs) * (x - r->intervalMeanMs);
    r->intervalStdMs = std::sqrt(sq / static_cast<double>(n));
    std::sort(v.begin(), v.end());
    r->intervalMaxMs = v.back();
    r->intervalP99Ms = v[std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * 0.99))];
}

}  // namespace

StreamResult Stream(IASIO* asio, const StreamOptions& options, const SimControls& sim) {
    StreamResult r;
    if (!ReadStreamFormat(asio, options, &r))
        return r;
    StreamState s;
    if (!CreateStreamBuffers(asio, s, &r))
        return r;
    PrepareRecording(s, options, &r);

    s.begin = Clock::now();
    const ASIOError started = asio->start();
    if (started != ASE_OK) {
        asio->disposeBuffers();
        current = nullptr;
        r.error = Refused("start", started);
        return r;
    }
    s.stallArmed = true;
    const std::string stepError = RunStream(s, options, r.rate, sim);
    EndStream(asio, s, sim, &r);
    if (!stepError.empty()) {
        r.error = stepError;
        return r;
    }

    r.callbacks = s.callbacks.load();
    r.caughtUpPeriods = s.caughtUp.load();
    r.finalPosition = s.lastPosition.load();
    for (int i = 0; i < s.resetRequests.load(); ++i)
        r.events.push_back("kAsioResetRequest");
    for (int i = 0; i < s.resyncRequests.load(); ++i)
        r.events.push_back("kAsioResyncRequest");
    const uint64_t frames = std::min<uint64_t>(r.finalPosition, s.recordCapacity);
    MeasureRoundTrips(s, frames, &r);
    MeasureIntervals(s, &r);
    BuildTimeline(s, sim, &r);
    if (!options.wavFile.empty()) {
        const int bytes = s.bytesPerSample.empty() ? 4 : s.bytesPerSample.front();
        if (!WriteWav(options.wavFile, s, frames, static_cast<int32_t>(r.rate), bytes, &r.error)) {
            return r;
        }
    }
    r.ok = true;
    return r;
}

}  // namespace probe
