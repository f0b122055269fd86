// What the probe learns from a driver: its description (info) and a measured stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/asio/asio.h"

namespace probe {

struct ChannelDescription {
    bool isInput = false;
    int number = 0;
    std::string name;
    ASIOSampleType type = 0;
};

struct DriverInfo {
    bool initialised = false;
    std::string name;
    int32_t version = 0;
    std::string errorMessage;
    ASIOError channelsResult = ASE_OK;
    int32_t inputs = 0;
    int32_t outputs = 0;
    std::vector<ChannelDescription> channels;
    double currentRate = 0;
    std::vector<int32_t> acceptedRates;
    std::vector<std::string> clockSources;
    ASIOError bufferSizeResult = ASE_OK;
    int32_t minSize = 0, maxSize = 0, preferredSize = 0, granularity = 0;
    ASIOError latenciesResult = ASE_OK;
    int32_t inputLatency = 0, outputLatency = 0;
};

DriverInfo Describe(IASIO* asio);

// The progress line on standard error: redrawn in place while streaming (a terminal), one
// line once streaming ends (a pipe or a file), or none.
enum class Progress { None, Live, Final };

struct StreamOptions {
    double rate = 0;         // 0: keep the driver's rate
    int32_t bufferSize = 0;  // 0: the driver's preferred size
    double seconds = 3;
    std::string wavFile;  // empty: no recording written
    Progress progress = Progress::Live;
    // One callback blocked for `stallMs` milliseconds, the first one at or after
    // `stallAtSeconds` of stream time (below 0: half way through). 0: no stall.
    double stallMs = 0;
    double stallAtSeconds = -1;
    // Steps the simulated device's manual clock one period at a time and waits for the driver
    // to follow each step, instead of streaming on the real clock: every figure of the run is
    // then the same on any machine. A stall lets the device run on by the periods it lasts.
    bool step = false;
    std::string reportFile;  // empty: no report page written
};

// Something the host saw or did during the stream, or an entry of the simulated device's fault
// script, at its time in seconds since start() (on the stepped clock: the device's time, which
// a stall of the device does not stop).
struct TimedEvent {
    enum class Kind {
        ResetRequest,
        ResyncRequest,
        RateChange,
        CaughtUp,
        LateCallback,
        HostStall,
        Script
    };
    double seconds = 0;
    Kind kind = Kind::ResetRequest;
    // rate change: Hz; catch-up: periods; late callback: ms since the last; host stall: ms
    double value = 0;
    std::string detail;
};
const char* EventKindName(TimedEvent::Kind kind);

struct StreamResult {
    bool ok = false;
    std::string error;
    double rate = 0;
    int32_t bufferSize = 0;
    int32_t inputs = 0, outputs = 0;
    int32_t reportedInputLatency = 0, reportedOutputLatency = 0;
    uint64_t callbacks = 0;
    uint64_t caughtUpPeriods = 0;  // periods the driver processed without calling us
    uint64_t finalPosition = 0;
    int64_t roundTripSamples = -1;  // -1: no impulse came back
    double periodMs = 0;
    double intervalMeanMs = 0, intervalStdMs = 0, intervalMaxMs = 0, intervalP99Ms = 0;
    int64_t simLatePeriods = -1;  // -1: the module has no simulated component
    int64_t simPeriods = -1;
    std::vector<std::string> events;  // host messages received, in order
    // With a stall: the positions of the blocked callback and of the next one, the periods
    // between them that never reached us, and the round trip measured after it (-1: no
    // impulse came back after the stall). `stallSeconds` is the blocked callback's time on the
    // timeline's clock; the position is behind it by whatever the device did not play
    // meanwhile (a stall of the device).
    bool stalled = false;
    double stallSeconds = 0;
    uint64_t stallPosition = 0, resumePosition = 0;
    uint64_t stallPeriodsLost = 0;
    int64_t roundTripAfterStallSamples = -1;
    // The data round trip found again after the stall, the same as before it.
    bool recovered = false;
    std::vector<TimedEvent> timeline;  // in time order
    // Every callback's time (seconds, as the timeline) and the interval before it (ms; the
    // first callback has none).
    std::vector<double> callbackSeconds;
    std::vector<double> intervalsMs;
};

using SimQueryFn = int (*)(const char* what, char* out, int outLen);
using SimCommandFn = int (*)(const char* line);

// The simulated component's controls, when the loaded module contains one (null otherwise).
struct SimControls {
    SimQueryFn query = nullptr;
    SimCommandFn command = nullptr;
};

StreamResult Stream(IASIO* asio, const StreamOptions& options, const SimControls& sim);

const char* ErrorName(ASIOError error);
const char* SampleTypeName(ASIOSampleType type);

}  // namespace probe
