// How many platform handles the test process holds, so that a test can see that the driver
// gave back every event and thread it took.
#pragma once

#include <cstddef>

// False where the platform cannot count them reliably; *count is then untouched.
bool CountPlatformHandles(size_t* count);
