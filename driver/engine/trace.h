// The driver's diagnostic hook. Silent unless MERVA_TRACE is set in the environment (then each
// line goes to the debugger output on Windows, to standard error elsewhere) or a sink is
// installed. The check comes before any formatting, so a silent trace costs one load.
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
