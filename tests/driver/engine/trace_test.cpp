// The driver's trace hook: formatted lines reach an installed sink, and nothing is formatted
// while the hook is silent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/engine/trace.h"

namespace {

// Collects trace output in one shared vector so that the tests can count and compare whole lines.
// Capture receives nothing but the line, so the vector is a function-local static, and each test
// clears it before tracing. The tests that install Capture put the previous sink back before their
// assertions, so a failed ASSERT cannot leave it installed.
std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
}

void Capture(const char* line) {
    Lines().push_back(line);
}

TEST(Trace, AnInstalledSinkReceivesEachFormattedLine) {
    Lines().clear();
    const TraceSink previous = SetTraceSink(Capture);
    trace("CDevAll::CreateBuf(%d)\n", 256);
    trace("%s %s\n", "AsioOurs::stop()...", "SUCCEEDED");
    SetTraceSink(previous);
    ASSERT_EQ(Lines().size(), 2u);
    EXPECT_EQ(Lines()[0], "CDevAll::CreateBuf(256)\n");
    EXPECT_EQ(Lines()[1], "AsioOurs::stop()... SUCCEEDED\n");
}

TEST(Trace, AnOverlongLineIsCutNotOverrun) {
    Lines().clear();
    const TraceSink previous = SetTraceSink(Capture);
    const std::string word(2000, 'w');
    trace("%s\n", word.c_str());
    SetTraceSink(previous);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_LT(Lines()[0].size(), word.size());
    // Nothing but 'w' may remain, so the cut takes the newline with it.
    EXPECT_EQ(Lines()[0].find_first_not_of('w'), std::string::npos);
}

TEST(Trace, SilentWithoutSinkOrEnvironment) {
    const char* env = std::getenv("MERVA_TRACE");
    // An empty MERVA_TRACE counts as unset.
    if (env != nullptr && env[0] != '\0')
        GTEST_SKIP() << "MERVA_TRACE is set for this run";
    Lines().clear();
    SetTraceSink(nullptr);
    EXPECT_FALSE(trace_detail::enabled.load());
    trace("never seen %d\n", 1);
    EXPECT_TRUE(Lines().empty());
}

}  // namespace
