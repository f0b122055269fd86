// The C entry points of the simulated component. Kept in a file of their own: a module that
// contains the component links its library whole, so that these are always present.
#include <cstring>
#include <string>

#include "sim/sim.h"

extern "C" int MervaSimCommand(const char* line) {
    try {
        return sim::ActiveComponent().Command(line != nullptr ? line : "") ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

extern "C" int MervaSimQuery(const char* what, char* out, int outLen) {
    try {
        std::string answer;
        const bool ok = sim::ActiveComponent().Query(what != nullptr ? what : "", &answer);
        if (out != nullptr && outLen > 0)
            out[0] = '\0';
        if (!ok || out == nullptr || outLen <= 0 || answer.size() >= static_cast<size_t>(outLen)) {
            return -1;
        }
        std::memcpy(out, answer.c_str(), answer.size() + 1);
        return static_cast<int>(answer.size());
    } catch (...) {
        return -1;
    }
}

extern "C" kport::KernelPort* MervaSimDefaultPort() {
    try {
        return &sim::DefaultComponent();
    } catch (...) {
        return nullptr;
    }
}
