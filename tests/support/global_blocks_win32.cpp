#include "tests/support/global_blocks.h"

// The system keeps no count of movable blocks that a test could read.
bool CountGlobalBlocks(size_t*) {
    return false;
}
