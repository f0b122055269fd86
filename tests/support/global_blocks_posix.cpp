/*
 * Takes the count from the POSIX platform layer, so counting always succeeds here.
 */
#include "tests/support/global_blocks.h"

#include "platform/posix/hooks.h"

bool CountGlobalBlocks(size_t* count) {
    *count = posix_platform::LiveGlobalBlocks();
    return true;
}
