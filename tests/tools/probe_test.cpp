// The registration tool and the host probe as a user runs them: separate processes sharing one
// registry store, against the module as built.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out;  // standard output and standard error together
};

class Tools : public ::testing::Test {
  protected:
    void SetUp() override {
        store_ = ::testing::TempDir() + "merva-tools-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sqlite";
        std::remove(store_.c_str());
    }
    void TearDown() override { std::remove(store_.c_str()); }

    Outcome Exec(const std::string& program, const std::string& args) {
        const std::string command =
            "MERVA_REGISTRY='" + store_ + "' '" + program + "' " + args + " 2>&1";
        Outcome r;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return r;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            r.out.append(buffer, n);
        const int status = pclose(pipe);
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
    Outcome Probe(const std::string& args) { return Exec(ASIO_PROBE, args); }
    Outcome Regsvr(const std::string& args) { return Exec(MERVA_REGSVR, args); }

    std::string store_;
};

TEST_F(Tools, RegisterListDescribeAndUnregister) {
    ASSERT_EQ(Probe("list").out.find("KAVELO-6"), std::string::npos);
    const Outcome reg = Regsvr(std::string("'") + MERVADRV_MODULE + "'");
    ASSERT_EQ(reg.exitCode, 0) << reg.out;

    const Outcome list = Probe("--json list");
    ASSERT_EQ(list.exitCode, 0) << list.out;
    const nlohmann::json drivers = nlohmann::json::parse(list.out);
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0]["name"], "KAVELO-6");
    EXPECT_EQ(drivers[0]["clsid"], "{9E60DD2F-D010-45e4-8BA5-7A5EB7A82CA4}");
    const std::string module = drivers[0]["module"];
    EXPECT_EQ(module.substr(module.size() - 13), "\\Mervadrv.dll");

    const Outcome info = Probe("--json info kavelo-6");  // names match without regard to case
    ASSERT_EQ(info.exitCode, 0) << info.out;
    const nlohmann::json j = nlohmann::json::parse(info.out);
    EXPECT_EQ(j["name"], "KAVELO-6");
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["init"], true);  // the module's default device is the simulated one

    ASSERT_EQ(Regsvr(std::string("/u /s '") + MERVADRV_MODULE + "'").exitCode, 0);
    EXPECT_EQ(Probe("--json list").out.find("KAVELO-6"), std::string::npos);
}

// A second of real-time streaming through the module's simulated device. The round trip is
// fixed by the configuration: pre-roll (179 samples at level 5, 256 samples, 48000 Hz) plus one
// buffer plus the loopback delay (0). A run that the machine's load disturbed (late or
// caught-up periods can lose or repeat the impulse) is tried again, up to three times.
TEST_F(Tools, StreamMeasuresTheLoopbackRoundTrip) {
    ASSERT_EQ(Regsvr(std::string("/s '") + MERVADRV_MODULE + "'").exitCode, 0);
    // The stream runs on the real clock. A period the host thread misses on a busy machine
    // plays silence and may swallow the impulse, so a measurement gets three chances; late
    // periods themselves are a matter for the benchmarks, not for this test.
    nlohmann::json j;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Outcome stream = Probe("--json stream KAVELO-6 --seconds 1 --buffer 256");
        ASSERT_EQ(stream.exitCode, 0) << stream.out;
        j = nlohmann::json::parse(stream.out);
        EXPECT_GT(j["callbacks"].get<int>(), 20);
        EXPECT_EQ(j["reportedLatency"]["input"], 24 + 256);
        EXPECT_EQ(j["reportedLatency"]["output"], 40 + 228 + 179);
        if (j["roundTripSamples"] == 179 + 256)
            break;
    }
    EXPECT_EQ(j["roundTripSamples"], 179 + 256) << j.dump();
}

TEST_F(Tools, BadArgumentsAndMissingDriversFailWithAMessage) {
    struct Case {
        const char* args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {"", 2, "no command"},
        {"frobnicate", 2, "unknown command"},
        {"info", 2, "one driver name"},
        {"stream KAVELO-6 --buffer 0", 2, "bad --buffer"},
        {"stream KAVELO-6 --buffer 12.5", 2, "bad --buffer"},
        {"stream KAVELO-6 --seconds -1", 2, "bad --seconds"},
        {"stream KAVELO-6 --rate", 2, "needs a value"},
        {"stream KAVELO-6 --loud 1", 2, "unknown option"},
        {"info NoSuchDriver", 1, "no ASIO driver named"},
        {"stream NoSuchDriver", 1, "no ASIO driver named"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = Probe(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    EXPECT_EQ(Regsvr("").exitCode, 1);
    EXPECT_EQ(Regsvr("/nonexistent/Mervadrv.dll").exitCode, 3);
}

}  // namespace
