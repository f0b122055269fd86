// The registration tool and the host probe as a user runs them: separate processes sharing one
// registry store, against the module as built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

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
    void TearDown() override {
        std::remove(store_.c_str());
        if (!manualConfig_.empty())
            std::remove(manualConfig_.c_str());
    }

    // Standard output and standard error both go to one pipe. `env` is put before the
    // command as it stands ("NAME='value' ...").
    Outcome Exec(const std::string& program, const std::string& args, const std::string& env = "") {
        const std::string command =
            "MERVA_REGISTRY='" + store_ + "' " + env + " '" + program + "' " + args + " 2>&1";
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
    Outcome Probe(const std::string& args, const std::string& env = "") {
        return Exec(ASIO_PROBE, args, env);
    }

    // The environment of a probe whose module's simulated device runs on the manual clock,
    // with a fault script when one is given.
    std::string ManualClock(const std::string& script = "") {
        return Configured(script.empty() ? "" : "\"script\": " + script);
    }
    // The same with further top-level keys of the device's configuration ("KEY": VALUE, ...).
    std::string Configured(const std::string& keys) {
        const std::string file = store_ + ".manual.json";
        FILE* f = std::fopen(file.c_str(), "w");
        if (f != nullptr) {
            const std::string text =
                "{\"clock\": \"manual\"" + (keys.empty() ? "" : ", " + keys) + "}\n";
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        manualConfig_ = file;
        return "MERVA_SIM_CONFIG='" + file + "'";
    }
    Outcome Regsvr(const std::string& args, const std::string& env = "") {
        return Exec(MERVA_REGSVR, args, env);
    }

    // Runs the probe with standard error on a terminal of its own (standard output is
    // discarded) and returns what that terminal received.
    std::string ProbeOnTerminal(const std::vector<std::string>& args) {
        int terminal = -1;
        int side = -1;
        if (openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0)
            return "(no pseudo-terminal)";
        // Raw output: the terminal must show the program's own bytes, not "\r\n" for "\n".
        termios modes{};
        tcgetattr(side, &modes);
        modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(side, TCSANOW, &modes);
        std::vector<std::string> words{ASIO_PROBE};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        // Everything the child needs is built before the fork.
        std::string registry = "MERVA_REGISTRY=" + store_;
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("MERVA_REGISTRY=", 0) != 0)
                env.push_back(*e);
        }
        env.push_back(&registry[0]);
        env.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(side, STDERR_FILENO);
            close(terminal);
            execve(ASIO_PROBE, argv.data(), env.data());
            _exit(127);
        }
        close(side);
        std::string received;
        char buffer[4096];
        ssize_t n = 0;
        // Reading ends with an error once the program has closed its side.
        while ((n = read(terminal, buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(n));
        close(terminal);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            received += "(exit status " + std::to_string(status) + ")";
        return received;
    }

    std::string store_;
    std::string manualConfig_;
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

// A second of streaming through the module's simulated device, its clock stepped by the
// probe. The round trip is fixed by the configuration: pre-roll (179 samples at level 5, 256
// samples, 48000 Hz) plus one buffer plus the loopback delay (0).
TEST_F(Tools, StreamMeasuresTheLoopbackRoundTrip) {
    ASSERT_EQ(Regsvr(std::string("/s '") + MERVADRV_MODULE + "'").exitCode, 0);
    const Outcome stream =
        Probe("--json stream KAVELO-6 --seconds 1 --buffer 256 --step", ManualClock());
    ASSERT_EQ(stream.exitCode, 0) << stream.out;
    const nlohmann::json j = nlohmann::json::parse(stream.out);
    const int64_t periods = std::lround(48000.0 / 256);
    EXPECT_EQ(j["devicePeriods"], periods);
    EXPECT_EQ(j["callbacks"], periods + 1) << "one per period, and the one inside start";
    EXPECT_EQ(j["latePeriods"], 0);
    EXPECT_EQ(j["caughtUpPeriods"], 0);
    EXPECT_EQ(j["position"], (periods + 1) * 256);
    EXPECT_EQ(j["reportedLatency"]["input"], 24 + 256);
    EXPECT_EQ(j["reportedLatency"]["output"], 40 + 228 + 179);
    EXPECT_EQ(j["roundTripSamples"], 179 + 256) << j.dump();
}

// The registry names the module as on Windows ("...\Mervadrv.dll"); the list shows beside it
// the file that name really loads, or why nothing loads.
TEST_F(Tools, ListShowsTheModuleFileThatIsLoaded) {
    ASSERT_EQ(Regsvr(std::string("/s '") + MERVADRV_MODULE + "'").exitCode, 0);
    char built[PATH_MAX];
    ASSERT_NE(realpath(MERVADRV_MODULE, built), nullptr);

    const Outcome list = Probe("--json list");
    ASSERT_EQ(list.exitCode, 0) << list.out;
    const nlohmann::json drivers = nlohmann::json::parse(list.out);
    ASSERT_EQ(drivers.size(), 1u);
    const std::string registered = drivers[0]["module"];
    EXPECT_EQ(registered.substr(registered.size() - 13), "\\Mervadrv.dll");
    ASSERT_TRUE(drivers[0].contains("loadedModule")) << list.out;
    EXPECT_EQ(drivers[0]["loadedModule"], built);
    EXPECT_EQ(drivers[0]["loadError"], "");

    const Outcome text = Probe("list");
    ASSERT_EQ(text.exitCode, 0) << text.out;
    EXPECT_NE(text.out.find(registered + " (loaded: " + built + ")"), std::string::npos)
        << text.out;

    // Registered from a folder that does not exist: nothing loads, and the list says so.
    ASSERT_EQ(Regsvr(std::string("/u /s '") + MERVADRV_MODULE + "'").exitCode, 0);
    ASSERT_EQ(Regsvr(std::string("/s '") + MERVADRV_MODULE + "'",
                     "MERVA_SYSTEM_DIR=/nonexistent-merva-folder")
                  .exitCode,
              0);
    const Outcome missing = Probe("--json list");
    ASSERT_EQ(missing.exitCode, 0) << missing.out;
    const nlohmann::json moved = nlohmann::json::parse(missing.out);
    ASSERT_EQ(moved.size(), 1u);
    ASSERT_TRUE(moved[0].contains("loadedModule")) << missing.out;
    EXPECT_EQ(moved[0]["module"], "/nonexistent-merva-folder\\Mervadrv.dll");
    EXPECT_EQ(moved[0]["loadedModule"], "");
    EXPECT_EQ(moved[0]["loadError"], "cannot be loaded");
    EXPECT_NE(Probe("list").out.find("/nonexistent-merva-folder\\Mervadrv.dll (cannot be loaded)"),
              std::string::npos);
}

// In a pipe or a log the progress line is not redrawn with carriage returns: one line at the
// end instead. On a terminal it is redrawn in place.
TEST_F(Tools, StreamDrawsItsProgressInPlaceOnlyOnATerminal) {
    ASSERT_EQ(Regsvr(std::string("/s '") + MERVADRV_MODULE + "'").exitCode, 0);
    const Outcome piped = Probe("stream KAVELO-6 --seconds 0.5");
    ASSERT_EQ(piped.exitCode, 0) << piped.out;
    EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;
    EXPECT_EQ(piped.out.find("streaming "), std::string::npos) << piped.out;
    const std::regex finalLine("(^|\n)streamed [0-9]+\\.[0-9] s   callbacks [0-9]+\n");
    const auto lines =
        std::distance(std::sregex_iterator(piped.out.begin(), piped.out.end(), finalLine),
                      std::sregex_iterator());
    EXPECT_EQ(lines, 1) << piped.out;

    const std::string shown = ProbeOnTerminal({"stream", "KAVELO-6", "--seconds", "0.5"});
    EXPECT_NE(shown.find("\rstreaming "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("streamed "), std::string::npos) << shown;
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
        {"stream KAVELO-6 --stall 0", 2, "bad --stall"},
        {"stream KAVELO-6 --stall 100 --stall-at -1", 2, "bad --stall-at"},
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

// A size or a rate the driver does not offer is refused by the probe itself, before it sets or
// creates anything, with what the driver does offer (getBufferSize, canSampleRate); what it
// offers streams. The whole output is the one line.
TEST_F(Tools, StreamSaysWhichSizesAndRatesTheDriverOffers) {
    ASSERT_EQ(Regsvr(std::string("/s '") + MERVADRV_MODULE + "'").exitCode, 0);
    const std::string steps = "";  // the built-in device: 48 to 8192 in steps of 16, 256
    const std::string upTo4010 =
        R"("instances": [{"bufferLimits": {"min": 64, "max": 4010, "preferred": 128,
            "granularity": 32}}])";
    const std::string powers =
        R"("instances": [{"bufferLimits": {"min": 48, "max": 3000, "preferred": 256,
            "granularity": -1}}])";
    const std::string threeRates = R"("instances": [{"rates": [44100, 48000, 96000]}])";
    const std::string uncommon = R"("instances": [{"rate": 32000, "rates": [32000]}])";
    struct Case {
        const std::string& device;
        const char* args;
        const char* says;  // the whole output of a refusal; empty: it streams
    };
    const Case cases[] = {
        {steps, "--buffer 32",
         "buffer size 32 is not offered by the driver: 48 to 8192 in steps of 16 (preferred 256)"},
        {steps, "--buffer 8208",
         "buffer size 8208 is not offered by the driver: 48 to 8192 in steps of 16 (preferred "
         "256)"},
        {steps, "--buffer 100",
         "buffer size 100 is not offered by the driver: 48 to 8192 in steps of 16 (preferred "
         "256)"},
        {upTo4010, "--buffer 4010",
         "buffer size 4010 is not offered by the driver: 64 to 4000 in steps of 32 (preferred "
         "128)"},
        {powers, "--buffer 48",
         "buffer size 48 is not offered by the driver: 64 to 2048 in powers of two (preferred "
         "256)"},
        {powers, "--buffer 96",
         "buffer size 96 is not offered by the driver: 64 to 2048 in powers of two (preferred "
         "256)"},
        {threeRates, "--rate 88200",
         "sample rate 88200 Hz is not offered by the driver: of the common rates it offers "
         "44100, 48000 and 96000 Hz"},
        {uncommon, "--rate 48000",
         "sample rate 48000 Hz is not offered by the driver: it offers none of the common rates "
         "(44100, 48000, 88200, 96000, 176400 and 192000 Hz)"},
        {steps, "--buffer 8192", ""},
        {upTo4010, "--buffer 4000", ""},
        {powers, "--buffer 2048", ""},
        {threeRates, "--rate 96000 --buffer 64", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " against {" + c.device + "}");
        const Outcome r =
            Probe(std::string("--json stream KAVELO-6 --seconds 0.2 --step ") + c.args,
                  Configured(c.device));
        if (*c.says != '\0') {
            EXPECT_EQ(r.exitCode, 1) << r.out;
            EXPECT_EQ(r.out, std::string("asio-probe: ") + c.says + "\n");
            continue;
        }
        ASSERT_EQ(r.exitCode, 0) << r.out;
        const nlohmann::json j = nlohmann::json::parse(r.out);
        const std::string args = c.args;
        EXPECT_EQ(j["bufferSize"], std::stoi(args.substr(args.find("--buffer ") + 9)));
        EXPECT_GT(j["callbacks"].get<int64_t>(), 1);
    }
}

// A host that blocks one callback for a second at 64 samples, while the stepped device runs on
// by the second's 750 periods: whole rings go by unseen. The stream must carry the loopback
// again with the round trip it had before, the position must still be the device's count, and
// the host is asked to resync, once.
TEST_F(Tools, StreamRecoversFromAStalledCallback) {
    ASSERT_EQ(Regsvr(std::string("/s '") + MERVADRV_MODULE + "'").exitCode, 0);
    const Outcome stream =
        Probe("--json stream KAVELO-6 --buffer 64 --seconds 3 --stall 1000 --stall-at 1 --step",
              ManualClock());
    ASSERT_EQ(stream.exitCode, 0) << stream.out;
    const nlohmann::json j = nlohmann::json::parse(stream.out);
    ASSERT_TRUE(j.contains("stall")) << stream.out;
    EXPECT_EQ(j["stall"]["happened"], true) << stream.out;
    EXPECT_EQ(j["stall"]["atPosition"], 48000) << "the first callback at or after 1 s";
    const int64_t stallPeriods = 750;
    EXPECT_EQ(j["devicePeriods"], 3 * stallPeriods);
    // The recovering wake-up may still hand over the newest periods of the ring.
    EXPECT_GE(j["stall"]["periodsLost"].get<int64_t>(), stallPeriods - 2) << stream.out;
    EXPECT_LE(j["stall"]["periodsLost"].get<int64_t>(), stallPeriods) << stream.out;
    EXPECT_EQ(j["position"], (3 * stallPeriods + 1) * 64) << "the device's count, and start's";
    EXPECT_EQ(j["hostMessages"], nlohmann::json::array({"kAsioResyncRequest"})) << stream.out;
    EXPECT_EQ(j["stall"]["recovered"], true) << j.dump();
    EXPECT_GE(j["roundTripSamples"].get<int64_t>(), 0) << j.dump();
    EXPECT_EQ(j["stall"]["roundTripAfterSamples"], j["roundTripSamples"]) << j.dump();

    // The text says the same in words.
    const Outcome text =
        Probe("stream KAVELO-6 --buffer 64 --seconds 2 --stall 300 --step", ManualClock());
    ASSERT_EQ(text.exitCode, 0) << text.out;
    const std::regex stallLine("\nstall +300 ms at 1\\.00 s: [0-9]+ periods lost, recovered\n");
    EXPECT_TRUE(std::regex_search(text.out, stallLine)) << text.out;
}

// Stepping needs a device whose clock waits for it: on the real clock the probe says so and
// streams nothing.
TEST_F(Tools, SteppingARealTimeDeviceIsRefused) {
    ASSERT_EQ(Regsvr(std::string("/s '") + MERVADRV_MODULE + "'").exitCode, 0);
    const Outcome r = Probe("stream KAVELO-6 --seconds 1 --step");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("--step needs \"clock\": \"manual\""), std::string::npos) << r.out;
}

// The events a host sees, each with its time, beside the script's entries: on the stepped
// clock the times are the device's own, the same on every run.
TEST_F(Tools, StreamListsWhatTheHostSawBesideTheScriptEntries) {
    ASSERT_EQ(Regsvr(std::string("/s '") + MERVADRV_MODULE + "'").exitCode, 0);
    const std::string script = R"([{"at": 0.5, "command": "stall 1 on"},
        {"at": 0.6, "command": "stall 1 off"}, {"at": 1.0, "command": "message 1 1"}])";
    const Outcome r = Probe("--json stream KAVELO-6 --seconds 2 --step --stall 500 --stall-at 1.3",
                            ManualClock(script));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    const double period = 256.0 / 48000;
    auto first = [&j](const std::string& event, const std::string& detail) {
        for (const auto& e : j["timeline"]) {
            if (e["event"] == event && (detail.empty() || e["detail"] == detail))
                return e["seconds"].get<double>();
        }
        return -1.0;
    };
    // Each entry at the first period that reaches its time.
    // (The device counts its time in nanoseconds.)
    EXPECT_NEAR(first("script", "stall 1 on"), std::ceil(0.5 / period) * period, 1e-9) << r.out;
    EXPECT_NEAR(first("script", "stall 1 off"), std::ceil(0.6 / period) * period, 1e-9) << r.out;
    const double message = first("script", "message 1 1");
    EXPECT_NEAR(message, std::ceil(1.0 / period) * period, 1e-9) << r.out;
    // The device's message reaches the host as a reset request right after it.
    const double reset = first("reset request", "");
    EXPECT_GE(reset, message - 1e-9) << r.out;
    EXPECT_LE(reset, message + 10 * period) << r.out;
    // The host's own stall beyond the rings: the resync request after it.
    EXPECT_GE(first("resync request", ""), 1.3) << r.out;
    // The host's stall is listed at the time of the callback it blocked, on the clock of every
    // other event: the first callback whose buffer ends at or after stream position 1.3 s came
    // one period after the start's (whose buffer has no step) and, besides, the 19 periods the
    // device stood still later than its position says.
    const double position = j["stall"]["atPosition"].get<double>() / 48000;
    const double stalled = std::ceil(0.6 / period) - std::ceil(0.5 / period);
    EXPECT_EQ(stalled, 19);
    EXPECT_NEAR(first("host stall", "callback blocked for 500 ms"),
                position - period + stalled * period, 1e-9)
        << r.out;
    EXPECT_EQ(j["stall"]["atSeconds"], first("host stall", "")) << r.out;
    // The timeline is in time order, and the text lists the same events.
    double last = 0;
    for (const auto& e : j["timeline"]) {
        EXPECT_GE(e["seconds"].get<double>(), last) << r.out;
        last = e["seconds"].get<double>();
    }
    const Outcome text = Probe("stream KAVELO-6 --seconds 1.6 --step --stall 100 --stall-at 1.3",
                               ManualClock(script));
    ASSERT_EQ(text.exitCode, 0) << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\nstall +100 ms at 1\\.40 s: ")))
        << text.out;
    EXPECT_TRUE(std::regex_search(
        text.out, std::regex("\nevent +1\\.397 s  host stall: callback blocked for 100 ms\n")))
        << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\nevent +0\\.501 s  script: stall 1 on\n")))
        << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\nevent +1\\.[0-9]+ s  reset request\n")))
        << text.out;
}

}  // namespace
