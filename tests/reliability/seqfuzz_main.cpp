// seqfuzz: long local campaigns of the host-interface sequence fuzzer.
//   seqfuzz [--seconds N] [--seed S] [--threads 1|2] [--steps N] [--watchdog-ms N] [--replay]
//           [--verbose]
// Without --replay it runs sequences from seeds derived from S until N seconds have passed,
// then prints its figures; with --replay it runs the one sequence of seed S.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/reliability/seqfuzz.h"

namespace {

// Returns 2, which main passes on as the exit code, so a bad command line can be told apart from a
// campaign with findings, which exits with 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: seqfuzz [--seconds N] [--seed S] [--threads 1|2] [--steps N] "
                 "[--watchdog-ms N] [--replay] [--verbose]\n");
    return 2;
}

}  // namespace

// Parses the options, runs one sequence or a timed campaign into one Figures, and prints the
// totals. The exit code is 0 without findings, 1 with findings and 2 for a bad command line, so a
// script can act on it.
int main(int argc, char** argv) {
    double seconds = 60;
    uint64_t seed = 1;
    bool replay = false;
    seqfuzz::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches none of the branches below and ends
        // in Usage, so argv[++i] stays within argc.
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (a == "--seed" && hasValue) {
            // Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so a seed printed below
            // as 0x... can be given back unchanged together with --replay.
            seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (a == "--threads" && hasValue) {
            // A number above 1 becomes 2 and the rest becomes 1, including text that atoi reads as
            // 0.
            options.threads = std::atoi(argv[++i]) > 1 ? 2 : 1;
        } else if (a == "--steps" && hasValue) {
            options.steps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--watchdog-ms" && hasValue) {
            // The clamp comes before the cast: a negative value cast directly would turn into a
            // huge unsigned timeout.
            options.watchdogMs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (a == "--replay") {
            replay = true;
        } else if (a == "--verbose") {
            options.verbose = true;
        } else {
            return Usage();
        }
    }

    seqfuzz::Figures figures;
    const auto begin = std::chrono::steady_clock::now();
    if (replay) {
        seqfuzz::RunSequence(seed, options, &figures);
    } else {
        for (uint64_t k = 0;; ++k) {
            // The time is looked at between sequences only, so a campaign may run over by the
            // length of its last sequence. With --seconds 0 it runs none and exits with 0.
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
            if (spent.count() >= seconds)
                break;
            // Each sequence gets its own figures, so the count printed belongs to this seed alone;
            // Add then merges them into the totals.
            seqfuzz::Figures one;
            const uint64_t s = seqfuzz::DerivedSeed(seed, k);
            seqfuzz::RunSequence(s, options, &one);
            if (!one.findings.empty())
                std::printf("seed 0x%llx: %zu finding(s)\n", static_cast<unsigned long long>(s),
                            one.findings.size());
            figures.Add(one);
        }
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
    std::printf(
        "seconds: %.1f\nsequences: %llu\nsteps: %llu\nfaults injected: %llu\n"
        "bufferSwitch calls: %llu\n(method, state) pairs covered: %zu of %d\n"
        "findings: %zu\n",
        spent.count(), static_cast<unsigned long long>(figures.sequences),
        static_cast<unsigned long long>(figures.steps),
        static_cast<unsigned long long>(figures.faults),
        static_cast<unsigned long long>(figures.callbacks), figures.covered.size(),
        seqfuzz::kMethodCount * seqfuzz::kStateCount, figures.findings.size());
    for (const std::string& f : figures.findings)
        std::printf("  %s\n", f.c_str());
    return figures.findings.empty() ? 0 : 1;
}
