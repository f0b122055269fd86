/*
 * Asks Windows for the process's handle count, which covers handles of every kind.
 */
#include "tests/support/platform_handles.h"

#include "platform/winapi.h"

bool CountPlatformHandles(size_t* count) {
    DWORD handles = 0;
    // Failing before the assignment leaves *count untouched, as the header promises.
    if (!GetProcessHandleCount(GetCurrentProcess(), &handles))
        return false;
    *count = handles;
    return true;
}
