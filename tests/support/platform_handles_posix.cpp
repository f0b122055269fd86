/*
 * Takes the count from the POSIX platform layer, so counting always succeeds here.
 */
#include "tests/support/platform_handles.h"

#include "platform/posix/hooks.h"

bool CountPlatformHandles(size_t* count) {
    *count = posix_platform::OpenHandleCount();
    return true;
}
