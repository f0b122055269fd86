// The driver's diagnostic hook. Silent unless MERVA_TRACE is set in the environment (then each
// line goes to the debugger output on Windows, to standard error elsewhere) or a sink is
// installed. The check comes before any formatting, so a silent trace costs one load.
//
// No behaviour of the driver depends on a trace line. Some tests install a sink and count
// lines where the driver has no other outward sign of a decision (a reset request that was
// not delivered, a device message that was ignored): the text of such a line is part of what
// those tests check, so change it together with them. Where a state can be
// observed instead (a flag of the reset state, a request the device saw), tests wait for the
// state.
#pragma once

#include <atomic>
#include <cstdarg>

namespace trace_detail {
extern std::atomic<bool> enabled;
void Emit(const char* format, va_list args);
}  // namespace trace_detail

// printf-style; the caller supplies the newline.
__attribute__((format(printf, 1, 2))) inline void trace(const char* format, ...) {
    if (!trace_detail::enabled.load(std::memory_order_relaxed))
        return;
    va_list args;
    va_start(args, format);
    trace_detail::Emit(format, args);
    va_end(args);
}

// Receives every traced line while installed, whether or not MERVA_TRACE is set; null
// removes it. Returns the sink it replaces.
using TraceSink = void (*)(const char* line);
TraceSink SetTraceSink(TraceSink sink);
