/*
 * Formats one trace line and passes it to the installed sink, to the debugger output, or to both,
 * and keeps the flag that callers test first in step with the environment and the sink.
 */
#include "driver/engine/trace.h"

#include <cstdio>
#include <cstdlib>

#include "platform/winapi.h"

namespace {

bool EnvironmentAsksForTrace() {
    const char* value = std::getenv("MERVA_TRACE");
    return value != nullptr && value[0] != '\0';
}

const bool traceFromEnvironment = EnvironmentAsksForTrace();
std::atomic<TraceSink> sink{nullptr};

}  // namespace

namespace trace_detail {

std::atomic<bool> enabled{traceFromEnvironment};

void Emit(const char* format, va_list args) {
    // Long enough for every line the driver writes; a longer one is cut, never overrun.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    if (TraceSink s = sink.load(std::memory_order_acquire))
        s(line);
    if (traceFromEnvironment)
        OutputDebugStringA(line);
}

}  // namespace trace_detail

TraceSink SetTraceSink(TraceSink newSink) {
    TraceSink previous = sink.exchange(newSink, std::memory_order_acq_rel);
    // Removing the sink silences tracing only if the environment did not ask for it at start-up.
    trace_detail::enabled.store(traceFromEnvironment || newSink != nullptr,
                                std::memory_order_relaxed);
    return previous;
}
