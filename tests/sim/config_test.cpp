// The configuration file: defaults, a full file, and the refusal of anything malformed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "protocol/tables.h"
#include "sim/sim.h"

namespace {

// Looks at a default-constructed Config with no text parsed, which is the base that a file's
// missing keys fall back to.
TEST(Config, BuiltInDeviceIsOneMainInstanceOfTwoByTwoAt48k) {
    const sim::Config c;
    EXPECT_EQ(c.clock, sim::ClockMode::Realtime);
    ASSERT_EQ(c.instances.size(), 1u);
    const sim::InstanceConfig& i = c.instances[0];
    EXPECT_EQ(i.number, 1);
    EXPECT_NE(i.mainFlag, 0u);
    EXPECT_EQ(i.inputs, 2);
    EXPECT_EQ(i.outputs, 2);
    EXPECT_EQ(i.sampleWidth, 4u);
    EXPECT_EQ(i.rate, 48000u);
    ASSERT_EQ(i.rates.size(), static_cast<size_t>(protocol::kKnownRateCount));
    // The default device offers the whole rate table in table order; column 0 of each row is the
    // rate itself.
    for (int r = 0; r < protocol::kKnownRateCount; ++r) {
        EXPECT_EQ(i.rates[r], static_cast<uint32_t>(protocol::kRateTable[r][0]));
    }
    EXPECT_EQ(i.input, sim::InputSource::Loopback);
    EXPECT_EQ(i.loopbackDelay, 0u);
    // The limits are checked for their order and a ceiling, not for exact values, so the defaults
    // may be tuned as long as min <= preferred <= max <= 16384.
    EXPECT_LE(i.bufferLimits.min, i.bufferLimits.preferred);
    EXPECT_LE(i.bufferLimits.preferred, i.bufferLimits.max);
    EXPECT_LE(i.bufferLimits.max, 16384);
    const protocol::SettingsRecord defaults = protocol::DefaultStoredSettings();
    // Comparing the bytes covers the fields that no expectation names. A field added to the record
    // is covered too, as long as kSettingsBytes counts it.
    EXPECT_EQ(std::memcmp(&i.settings, &defaults, protocol::kSettingsBytes), 0);
    EXPECT_NE(i.settingsStatus, 0u);
    EXPECT_EQ(sim::DefaultInstance(3).identity, "KAVELO-6 unit 3");
}

// The README's example, kept here word for word.
const char* const kExample = R"({
  "clock": "manual",
  "instances": [
    { "number": 1, "inputs": 2, "outputs": 2, "rate": 44100, "loopbackDelay": 64,
      "settings": { "bufferLevel": 3 }, "rateSettlePolls": 5 },
    { "number": 2, "mainFlag": false, "input": "tone", "busy": true }
  ]
})";

// Instance 1 names only some keys and instance 2 others, so each also shows what an unnamed key
// falls back to. Booleans land in integer fields: "mainFlag": false is read back as 0 and "busy":
// true as 1.
TEST(Config, ExampleFileSetsWhatItNamesAndDefaultsTheRest) {
    sim::Config c;
    std::string error;
    ASSERT_TRUE(sim::ParseConfig(kExample, "example.json", &c, &error)) << error;
    EXPECT_EQ(c.clock, sim::ClockMode::Manual);
    ASSERT_EQ(c.instances.size(), 2u);
    EXPECT_EQ(c.instances[0].rate, 44100u);
    EXPECT_EQ(c.instances[0].loopbackDelay, 64u);
    EXPECT_EQ(c.instances[0].settings.bufferLevel, 3);
    // The example gives no outputMode. The 1 is derived from bufferLevel 3, while a file with no
    // level gets 0.
    EXPECT_EQ(c.instances[0].settings.outputMode, 1u);
    EXPECT_EQ(c.instances[0].settings.optionC, 1u);
    EXPECT_EQ(c.instances[0].rateSettlePolls, 5u);
    EXPECT_EQ(c.instances[1].number, 2);
    EXPECT_EQ(c.instances[1].mainFlag, 0u);
    EXPECT_EQ(c.instances[1].input, sim::InputSource::Tone);
    EXPECT_EQ(c.instances[1].busy, 1u);
    // No identity is given either, so it is built from the instance's number, here 2.
    EXPECT_EQ(c.instances[1].identity, "KAVELO-6 unit 2");
    EXPECT_EQ(c.instances[1].sampleWidth, 4u);
}

// The output mode follows a level given alone, as the panel derives it; a file that gives
// both keeps both, and a level out of the table takes the mode of the nearest level.
TEST(Config, OutputModeFollowsALevelGivenAlone) {
    // One settings object with the level and output mode expected after parsing. The level is
    // expected exactly as written, even when it lies outside the table.
    struct Case {
        const char* settings;
        int32_t level;
        uint32_t outputMode;
    };
    // The mode changes between levels 4 and 5: 3 and 4 give 1, 5 and 9 give 0. Level -2 takes the
    // mode of the low end and 40 that of the high end, but both levels are stored unchanged. The
    // row with outputMode ahead of bufferLevel shows that an explicit mode wins whichever key
    // comes first; level 8 alone would be expected to give 0. With no level at all, the default
    // level stays and the mode is 0 unless given.
    const Case cases[] = {
        {R"({"bufferLevel":3})", 3, 1},
        {R"({"bufferLevel":4})", 4, 1},
        {R"({"bufferLevel":5})", 5, 0},
        {R"({"bufferLevel":9})", 9, 0},
        {R"({"bufferLevel":-2})", -2, 1},
        {R"({"bufferLevel":40})", 40, 0},
        {R"({"bufferLevel":3,"outputMode":0})", 3, 0},
        {R"({"outputMode":1,"bufferLevel":8})", 8, 1},
        {R"({"outputMode":7})", protocol::kDefaultLevel, 7},
        {R"({"optionA":1})", protocol::kDefaultLevel, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // The case text is wrapped into a file with a single instance that sets nothing else, so
        // the result comes from the settings object alone.
        const std::string text = std::string(R"({"instances":[{"settings":)") + c.settings + "}]}";
        sim::Config config;
        std::string error;
        ASSERT_TRUE(sim::ParseConfig(text, "levels.json", &config, &error)) << error;
        EXPECT_EQ(config.instances.at(0).settings.bufferLevel, c.level);
        EXPECT_EQ(config.instances.at(0).settings.outputMode, c.outputMode);
    }
}

// Uses each value at or near the end of its range and adds combinations that make no sense
// together, such as a preferred size of 3 above a max of 2. Parsing checks each key for itself and
// does not compare keys of the buffer limits with each other; a new cross-check would break this
// test.
TEST(Config, EveryKeyIsAccepted) {
    const char* text = R"({"clock":"realtime","instances":[{"number":4,"mainFlag":7,
        "inputs":0,"outputs":64,"sampleWidth":2,"rate":32000,"rates":[32000],
        "bufferLimits":{"min":1,"max":2,"preferred":3,"granularity":-1},
        "latencies":{"input":-5,"output":6},"identity":"x","settings":{"optionA":1,
        "optionB":2,"bufferLevel":-3,"optionC":4,"rateMatchOff":5,"adjustAEnabled":6,
        "adjustA":-7,"adjustBEnabled":8,"adjustB":-9,"outputMode":10,"optionD":11,
        "optionE":12,"optionF":13,"optionG":4294967295,"rateTable":[[1,2,3,4,5,6,7],
        [0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],
        [0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,-2147483648]]},
        "settingsStatus":0,"writeStatus":3,"busy":false,"systemStreaming":true,
        "clockState":{"runningRate":1,"selectedRate":2,"external":true,"locked":255},
        "rateSettlePolls":30,"input":"silence","loopbackDelay":262144}]})";
    sim::Config c;
    std::string error;
    ASSERT_TRUE(sim::ParseConfig(text, "all.json", &c, &error)) << error;
    const sim::InstanceConfig& i = c.instances.at(0);
    EXPECT_EQ(i.number, 4);
    // A flag takes a number as well as true or false, and the number is kept as it is: 7 stays 7
    // and is not reduced to 1.
    EXPECT_EQ(i.mainFlag, 7u);
    EXPECT_EQ(i.outputs, 64);
    EXPECT_EQ(i.bufferLimits.granularity, -1);
    EXPECT_EQ(i.latencies.input, -5);
    EXPECT_EQ(i.settings.bufferLevel, -3);
    EXPECT_EQ(i.settings.adjustB, -9);
    // 4294967295 is the largest unsigned 32-bit value; a parser that went through a signed 32-bit
    // integer would lose it.
    EXPECT_EQ(i.settings.optionG, 4294967295u);
    EXPECT_EQ(i.settings.rateTable[0][6], 7);
    // The first row's last cell and the table's very last cell are the ones checked, so swapped
    // indexes or a short read of the 10 rows of 7 would show. The last one also holds the smallest
    // signed 32-bit value.
    EXPECT_EQ(i.settings.rateTable[9][6], INT32_MIN);
    EXPECT_EQ(i.writeStatus, 3u);
    EXPECT_EQ(i.systemStreaming, 1u);
    // The clock flags take both forms too: true becomes 1, and 255 is the largest number accepted
    // for them.
    EXPECT_EQ(i.clockState.external, 1);
    EXPECT_EQ(i.clockState.locked, 255);
    EXPECT_EQ(i.input, sim::InputSource::Silence);
    EXPECT_EQ(i.loopbackDelay, 262144u);
}

// Parsing replaces the whole configuration and does not merge into the old one: the clock set to
// Manual here returns to Realtime because "{}" does not name it. A missing "instances" key means
// the one built-in device, whereas an empty array really means none.
TEST(Config, EmptyFileObjectIsTheBuiltInDeviceAndNoInstancesIsAllowed) {
    sim::Config c;
    c.clock = sim::ClockMode::Manual;
    std::string error;
    ASSERT_TRUE(sim::ParseConfig("{}", "empty.json", &c, &error)) << error;
    EXPECT_EQ(c.clock, sim::ClockMode::Realtime);
    EXPECT_EQ(c.instances.size(), 1u);
    ASSERT_TRUE(sim::ParseConfig(R"({"instances":[]})", "none.json", &c, &error)) << error;
    EXPECT_TRUE(c.instances.empty());
}

// A text that must be refused, the path of the key the error has to name, and a fragment of the
// reason. Only a fragment is matched, so the rest of the wording may change.
struct Bad {
    const char* text;
    const char* key;
    const char* reason;
};

// Builds an array one longer than the eight allowed. The table expects the error on "instances"
// itself, so the count is refused as a whole and not blamed on one element.
std::string NineInstances() {
    std::string s = R"({"instances":[)";
    for (int i = 0; i < 9; ++i)
        s += i == 0 ? "{}" : ",{}";
    return s + "]}";
}

// Carries no state of its own; it exists so that the table below can feed one test body row by
// row.
class BadConfig : public ::testing::TestWithParam<Bad> {};

// The configuration starts out as Manual with no instances, the opposite of the defaults. A
// refusal that applied part of the text, or that reset the target to the built-in device, would
// therefore be caught by the last two expectations.
TEST_P(BadConfig, IsRefusedNamingFileKeyAndReasonAndNothingIsApplied) {
    const Bad& b = GetParam();
    sim::Config c;
    c.clock = sim::ClockMode::Manual;
    c.instances.clear();
    std::string error;
    EXPECT_FALSE(sim::ParseConfig(b.text, "bad.json", &c, &error));
    // rfind with position 0 can match only at the start, so this demands that the message begins
    // with the file name.
    EXPECT_EQ(error.rfind("bad.json: ", 0), 0u) << error;
    // The key is searched for together with the separators around it, so that expecting
    // "instances" is not satisfied by an error about "instances[0].rate".
    EXPECT_NE(error.find(std::string(": ") + b.key + ": "), std::string::npos)
        << error << "\nexpected key " << b.key;
    EXPECT_NE(error.find(b.reason), std::string::npos) << error << "\nexpected " << b.reason;
    EXPECT_EQ(c.clock, sim::ClockMode::Manual);
    EXPECT_TRUE(c.instances.empty());
}

// Bad holds bare pointers, so the generated texts live at namespace scope for the whole run. A
// temporary string in the table would leave its c_str() dangling.
const std::string kNine = NineInstances();
// One character more than the 2048 allowed.
const std::string kLongIdentity =
    R"({"instances":[{"identity":")" + std::string(2049, 'x') + R"("}]})";

// "(document)" stands in for the key when the text is not JSON, "(top level)" when it is JSON but
// not an object. Elsewhere the key is the path with indexes from 0. Many rows sit one step outside
// a range: 65 inputs, rate 4294967296, clock flag 256, delay 262145. The rateTable row with ten
// short rows passes the row count, so that the check on the length of row 0 is reached. When
// adding a key or limit, add its refusal here.
INSTANTIATE_TEST_SUITE_P(
    Table, BadConfig,
    ::testing::Values(
        Bad{"", "(document)", "not valid JSON"},
        Bad{R"({"clock":)", "(document)", "not valid JSON"}, Bad{"[1,2]", "(top level)", "object"},
        Bad{R"({"clock":"fast"})", "clock", "\"realtime\" or \"manual\""},
        Bad{R"({"clokc":"manual"})", "clokc", "unknown key"},
        Bad{R"({"clock":"manual","instances":{}})", "instances", "array"},
        Bad{kNine.c_str(), "instances", "at most 8"},
        Bad{R"({"instances":[1]})", "instances[0]", "object"},
        Bad{R"({"instances":[{"number":9}]})", "instances[0].number", "from 1 to 8"},
        Bad{R"({"instances":[{"number":0}]})", "instances[0].number", "from 1 to 8"},
        Bad{R"({"instances":[{"number":2},{"number":2}]})", "instances[1].number", "twice"},
        Bad{R"({"instances":[{},{"number":1}]})", "instances[1].number", "twice"},
        Bad{R"({"instances":[{"inputs":65}]})", "instances[0].inputs", "from 0 to 64"},
        Bad{R"({"instances":[{"outputs":-1}]})", "instances[0].outputs", "from 0 to 64"},
        Bad{R"({"instances":[{"sampleWidth":0}]})", "instances[0].sampleWidth", "from 1 to 4"},
        Bad{R"({"instances":[{"rate":48000.5}]})", "instances[0].rate", "integer"},
        Bad{R"({"instances":[{"rate":"48000"}]})", "instances[0].rate", "integer"},
        Bad{R"({"instances":[{"rate":4294967296}]})", "instances[0].rate", "from 1 to 4294967295"},
        Bad{R"({"instances":[{"rates":[44100,-1]}]})", "instances[0].rates[1]", "from 1"},
        Bad{R"({"instances":[{"rates":44100}]})", "instances[0].rates", "array"},
        Bad{R"({"instances":[{"bufferLimits":{"minimum":1}}]})",
            "instances[0].bufferLimits.minimum", "unknown key"},
        Bad{R"({"instances":[{"bufferLimits":[1]}]})", "instances[0].bufferLimits", "object"},
        Bad{R"({"instances":[{"latencies":{"input":3000000000}}]})", "instances[0].latencies.input",
            "from -2147483648 to 2147483647"},
        Bad{R"({"instances":[{"identity":42}]})", "instances[0].identity", "string"},
        Bad{kLongIdentity.c_str(), "instances[0].identity", "2048"},
        Bad{R"({"instances":[{"settings":{"bufferLevel":"5"}}]})",
            "instances[0].settings.bufferLevel", "integer"},
        Bad{R"({"instances":[{"settings":{"optionA":-1}}]})", "instances[0].settings.optionA",
            "from 0"},
        Bad{R"({"instances":[{"settings":{"status":1}}]})", "instances[0].settings.status",
            "settingsStatus"},
        Bad{R"({"instances":[{"settings":{"optionZ":1}}]})", "instances[0].settings.optionZ",
            "unknown settings field"},
        Bad{R"({"instances":[{"settings":{"rateTable":[[1,2]]}}]})",
            "instances[0].settings.rateTable", "10 rows"},
        Bad{R"({"instances":[{"settings":{"rateTable":[[1],[],[],[],[],[],[],[],[],[]]}}]})",
            "instances[0].settings.rateTable[0]", "7 integers"},
        Bad{R"({"instances":[{"clockState":{"external":256}}]})",
            "instances[0].clockState.external", "from 0 to 255"},
        Bad{R"({"instances":[{"clockState":{"rate":1}}]})", "instances[0].clockState.rate",
            "unknown key"},
        Bad{R"({"instances":[{"input":"sine"}]})", "instances[0].input", "\"tone\""},
        Bad{R"({"instances":[{"loopbackDelay":262145}]})", "instances[0].loopbackDelay",
            "from 0 to 262144"},
        Bad{R"({"instances":[{"rateSettlePolls":-3}]})", "instances[0].rateSettlePolls", "from 0"},
        Bad{R"({"instances":[{"busy":"yes"}]})", "instances[0].busy", "true, false"},
        Bad{R"({"instances":[{"mainFlag":null}]})", "instances[0].mainFlag", "true, false"},
        Bad{R"({"instances":[{"speed":1}]})", "instances[0].speed", "unknown key"}));

// Goes through the three outcomes of loading by name in turn: a file that cannot be opened, one
// that is accepted, and one that is refused. The same Config is passed throughout, so the last
// step can show what a refusal leaves behind.
TEST(Config, FilesAreReadOrRefusedByName) {
    sim::Config c;
    std::string error;
    EXPECT_FALSE(sim::LoadConfigFile("no-such-dir/sim.json", &c, &error));
    EXPECT_EQ(error, "no-such-dir/sim.json: (file): cannot be read");

    const std::string path = "sim_config_test_file.json";
    {
        // The inner block closes the stream, which flushes it; without that the load below could
        // read an empty or partial file.
        std::ofstream f(path, std::ios::binary);
        f << R"({"clock":"manual","instances":[{"number":2,"inputs":4}]})";
    }
    ASSERT_TRUE(sim::LoadConfigFile(path, &c, &error)) << error;
    EXPECT_EQ(c.clock, sim::ClockMode::Manual);
    EXPECT_EQ(c.instances.at(0).inputs, 4);
    {
        std::ofstream f(path, std::ios::binary);
        // The valid "inputs" stands before the bad "outputs", so a parser that stored values into
        // the target as it went would already have changed it when it met the error.
        f << R"({"instances":[{"inputs":4,"outputs":"two"}]})";
    }
    EXPECT_FALSE(sim::LoadConfigFile(path, &c, &error));
    // The whole message is compared here, which fixes its form as file, key path and reason
    // separated by colons.
    EXPECT_EQ(error, path + ": instances[0].outputs: must be an integer from 0 to 64");
    EXPECT_EQ(c.instances.at(0).number, 2);  // the earlier configuration stands
    std::remove(path.c_str());
}

}  // namespace
