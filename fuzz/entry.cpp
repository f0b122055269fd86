// The libFuzzer entry point of one target, chosen when the executable is built.
#include <cstdio>
#include <cstdlib>

#include "fuzz/check.h"

namespace fuzz {

bool Failed(const char* condition, const char* file, int line, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", file, line, condition,
                 detail.c_str());
    std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return MERVA_FUZZ_TARGET(data, size);
}
