// Sequence fuzzing of the driver's host interface: from a seed, one driver object on a
// simulated device is driven through random sequences of its 21 host methods from up to two
// host threads while the device injects faults; every step is checked against what the
// interface allows. POSIX only: it counts the platform's handles and blocks through its hooks.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace seqfuzz {

struct Options {
    int steps = 400;              // control-thread steps per sequence
    int threads = 2;              // host threads: 1, or 2 (the second calls the thread-safe set)
    unsigned watchdogMs = 20000;  // no step finished for this long: deadlock, the run aborts
    bool verbose = false;         // every step to standard error
};

struct Figures {
    uint64_t sequences = 0;
    uint64_t steps = 0;
    uint64_t faults = 0;
    uint64_t callbacks = 0;
    std::set<std::pair<int, int>> covered;  // (method, transport state) pairs seen
    std::vector<std::string> findings;      // "seed S: what" per violated invariant

    void Add(const Figures& other);
};

// The 21 host methods in the interface's order, and the transport states they are tried in.
constexpr int kMethodCount = 21;
constexpr int kStateCount = 4;
constexpr int kMethodStart = 4;
constexpr int kMethodDisposeBuffers = 17;
constexpr int kStatePrepared = 2;  // buffers held, not running
constexpr int kStateRunning = 3;
const char* MethodName(int method);
const char* StateName(int state);

// One sequence from `seed`. Findings go into `figures`; a deadlock aborts the process after
// printing the seed, the last steps, the blocked calls and the threads' stacks.
void RunSequence(uint64_t seed, const Options& options, Figures* figures);

// The seed of the k-th sequence of a campaign started from `seed`.
uint64_t DerivedSeed(uint64_t seed, uint64_t k);

}  // namespace seqfuzz
