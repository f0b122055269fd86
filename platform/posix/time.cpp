#include <atomic>
#include <chrono>

#include "platform/posix/hooks.h"
#include "platform/winapi.h"

namespace {

std::atomic<DWORD> tickOffset{0};

DWORD RawTicks() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

DWORD timeGetTime() {
    return RawTicks() + tickOffset.load(std::memory_order_relaxed);
}

void posix_platform::SetTickBase(DWORD value) {
    // Unsigned wrap-around is fine: value 5 at raw 100 stores 2^32 - 95, and adding 100 gives 5.
    tickOffset.store(value - RawTicks(), std::memory_order_relaxed);
}

DWORD GetTickCount() {
    return RawTicks();
}
