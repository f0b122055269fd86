// What the fuzz targets share: the invariant check and the entry points, so that the same
// targets run under libFuzzer and, replaying stored inputs, in the normal test suites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Reports a broken invariant. Under libFuzzer it aborts, so that the input is kept; in the
// replay tests it is recorded and the target returns at once.
bool Failed(const char* condition, const char* file, int line, const std::string& detail);

// The targets: one input each, 0 always (libFuzzer's convention).
int SimConfigTarget(const uint8_t* data, size_t size);
int SimCommandsTarget(const uint8_t* data, size_t size);
int RegistryStoreTarget(const uint8_t* data, size_t size);

}  // namespace fuzz

// Returns false from the enclosing function when `cond` does not hold.
#define FUZZ_CHECK(cond, detail)                                        \
    do {                                                                \
        if (!(cond))                                                    \
            return ::fuzz::Failed(#cond, __FILE__, __LINE__, (detail)); \
    } while (0)
