// How many global memory blocks the process holds, so that a test can see that the device set
// gave back every block it took.
#pragma once

#include <cstddef>

// False where the platform cannot count them; *count is then untouched.
bool CountGlobalBlocks(size_t* count);
