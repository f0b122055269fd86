// Every stored fuzz input (the seed corpora and the inputs that once broke an invariant)
// replayed through its target in the normal suites, under their sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/check.h"

namespace fuzz {

namespace {
// A function-local static is built on first use and shared by both sides: Failed appends to it
// while a target runs, and the replay test empties it before a run and reads it afterwards.
std::vector<std::string>& Failures() {
    static std::vector<std::string> failures;
    return failures;
}
}  // namespace

// Notes the broken condition as "file:line: condition (detail)" and returns false whatever it is
// given. Nothing is thrown and no test macro is used here, so one input can leave several entries.
bool Failed(const char* condition, const char* file, int line, const std::string& detail) {
    Failures().push_back(std::string(file) + ":" + std::to_string(line) + ": " + condition + " (" +
                         detail + ")");
    return false;
}

}  // namespace fuzz

namespace {

namespace fs = std::filesystem;

// The name does double duty: it is the input folder below corpus and regressions, and the suffix
// of the test's name, where GoogleTest takes only letters, digits and underscores.
struct Target {
    const char* name;
    int (*run)(const uint8_t*, size_t);
};

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, StoredInputsKeepEveryInvariant) {
    const Target target = GetParam();
    int inputs = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(MERVA_FUZZ_DIR) / folder / target.name;
        // A target may lack one of the two folders; the count after the loops catches the one that
        // has neither.
        if (!fs::is_directory(dir))
            continue;
        for (const fs::directory_entry& file : fs::directory_iterator(dir)) {
            std::ifstream in(file.path(), std::ios::binary);
            // The extra parentheses around the first iterator keep this from being parsed as a
            // function declaration.
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            // Emptied before each run, so that an entry is reported with the file that caused it.
            fuzz::Failures().clear();
            target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            for (const std::string& failure : fuzz::Failures())
                ADD_FAILURE() << file.path().string() << ": " << failure;
            ++inputs;
        }
    }
    // Without this, a wrong directory would pass with nothing replayed.
    EXPECT_GT(inputs, 0) << "no stored inputs for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay,
                         ::testing::Values(Target{"sim_config", fuzz::SimConfigTarget},
                                           Target{"sim_commands", fuzz::SimCommandsTarget},
                                           Target{"registry_store", fuzz::RegistryStoreTarget}),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
