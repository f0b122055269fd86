#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "protocol/tables.h"
#include "sim/config_keys.h"
#include "sim/script.h"
#include "sim/sim.h"

namespace sim {

using nlohmann::json;

// The default rates come from column 0 of the protocol's rate table, so a new row counted by
// kKnownRateCount also becomes a default rate. The identity set here suits unit 1; DefaultInstance
// replaces it for the number it is given.
InstanceConfig::InstanceConfig() : settings(protocol::DefaultStoredSettings()) {
    for (int i = 0; i < protocol::kKnownRateCount; ++i) {
        rates.push_back(static_cast<uint32_t>(protocol::kRateTable[i][0]));
    }
    identity = "KAVELO-6 unit 1";
}

// The identity is built from the number, so the number has to be known before other keys are
// applied: number 3 yields "KAVELO-6 unit 3".
InstanceConfig DefaultInstance(int number) {
    InstanceConfig c;
    c.number = number;
    c.identity = "KAVELO-6 unit " + std::to_string(number);
    return c;
}

// A document without an "instances" key keeps this single unit. One that has the key replaces the
// list, so an empty array yields a configuration with no instances.
Config::Config() {
    instances.push_back(DefaultInstance(1));
}

namespace detail {
namespace {

// These limits are shared by the key parser, which refuses values outside them, and by Sanitized,
// which brings values inside them. Some refusal messages spell the numbers out, such as "at most
// 64 rates", and have to change along with the constants.
constexpr int kMaxChannels = 64;
constexpr uint32_t kMaxLoopbackDelay = 262144;
constexpr uint32_t kMaxSettlePolls = 1000000;
constexpr size_t kMaxRates = 64;

// The member's name is also turned into the JSON key, so renaming a member of SettingsRecord
// renames the key that configurations use.
#define MERVA_SETTING(field, isSigned) \
    { #field, offsetof(protocol::SettingsRecord, field), isSigned }
// Only single 32-bit members belong here, because ApplySettingsMembers writes exactly four bytes
// at the offset. The rate table is an array and is handled there by name. The signed flag decides
// which range is accepted: with it -1 is valid, without it -1 is refused.
const SettingsField kSettingsFields[] = {
    MERVA_SETTING(optionA, false),      MERVA_SETTING(optionB, false),
    MERVA_SETTING(bufferLevel, true),   MERVA_SETTING(optionC, false),
    MERVA_SETTING(rateMatchOff, false), MERVA_SETTING(adjustAEnabled, false),
    MERVA_SETTING(adjustA, true),       MERVA_SETTING(adjustBEnabled, false),
    MERVA_SETTING(adjustB, true),       MERVA_SETTING(outputMode, false),
    MERVA_SETTING(optionD, false),      MERVA_SETTING(optionE, false),
    MERVA_SETTING(optionF, false),      MERVA_SETTING(optionG, false),
};
#undef MERVA_SETTING

// Integer readers: false with a reason when the value is not an integer within [lo, hi].
bool ReadInteger(const json& v, int64_t lo, int64_t hi, int64_t* out, std::string* reason) {
    *reason = "must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
    // A number written as 1.0 is a floating-point value to the JSON library and is refused here,
    // even though it is whole. The reason text is already filled in by now, also for a value that
    // passes, so it means something only after a false return.
    if (!v.is_number_integer())
        return false;
    // Values above the int64 range have to be caught before the cast: 18446744073709551615 would
    // turn into -1 and then pass a signed range check. Casting `hi` to unsigned relies on it not
    // being negative, which holds for the callers here.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(hi))
            return false;
        *out = static_cast<int64_t>(u);
    } else {
        *out = v.get<int64_t>();
    }
    return *out >= lo && *out <= hi;
}

// `out` is written only after the check succeeds, so callers can pass a field of the live
// structure directly and keep its old value on a refusal.
bool ReadU32(const json& v, uint32_t lo, uint32_t hi, uint32_t* out, std::string* reason) {
    int64_t x = 0;
    if (!ReadInteger(v, lo, hi, &x, reason))
        return false;
    *out = static_cast<uint32_t>(x);
    return true;
}

// Accepts the full int32 range, negative values included; a narrower meaning is left to whoever
// uses the value.
bool ReadI32(const json& v, int32_t* out, std::string* reason) {
    int64_t x = 0;
    if (!ReadInteger(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                     &x, reason)) {
        return false;
    }
    *out = static_cast<int32_t>(x);
    return true;
}

// Flags are words on the wire: true/false, or any 32-bit value a hostile device might send.
bool ReadFlag(const json& v, uint32_t max, uint32_t* out, std::string* reason) {
    // Booleans are taken before the integer test because the JSON library does not count them as
    // numbers; true is stored as 1 and false as 0.
    if (v.is_boolean()) {
        *out = v.get<bool>() ? 1 : 0;
        return true;
    }
    // Checked here as well as in ReadInteger so that the message mentions true and false, which
    // the integer reader's message would not.
    if (!v.is_number_integer()) {
        *reason = "must be true, false or an integer";
        return false;
    }
    return ReadU32(v, 0, max, out, reason);
}

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Applies every member of an object through `apply`, refusing unknown names.
template <class Apply>
bool ForEachMember(const json& value, const std::string& path, std::string* where,
                   std::string* reason, Apply apply) {
    // Stops at the first refusal, when members visited earlier have already been applied. Callers
    // therefore let `apply` work on a copy and store it after a true return. The callback also has
    // to set `where` itself, since only the non-object case is covered here.
    if (!value.is_object()) {
        *where = path;
        *reason = "must be an object";
        return false;
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string sub = path + "." + it.key();
        if (!apply(it.key(), it.value(), sub, where, reason))
            return false;
    }
    return true;
}

// Changes only the members that are named, so a partial object is merged over the current
// settings. It can leave `s` half changed on a refusal; ApplyKeyInner guards against that by
// passing a copy.
bool ApplySettingsMembers(protocol::SettingsRecord& s, const json& value, const std::string& path,
                          std::string* where, std::string* reason) {
    return ForEachMember(
        value, path, where, reason,
        [&s](const std::string& name, const json& v, const std::string& sub, std::string* w,
             std::string* r) {
            *w = sub;
            if (name == "rateTable") {
                if (!v.is_array() || v.size() != protocol::kRateTableRows) {
                    *r = "must be an array of 10 rows of 7 integers";
                    return false;
                }
                // The cells are read into a copy, so a bad cell late in the table does not leave a
                // mix of old and new rows in `s`. A refusal names the cell, for example
                // "settings.rateTable[3][2]" for the fourth row and third column.
                protocol::SettingsRecord copy = s;
                for (int row = 0; row < protocol::kRateTableRows; ++row) {
                    const json& cells = v[static_cast<size_t>(row)];
                    if (!cells.is_array() || cells.size() != protocol::kRateTableColumns) {
                        *w = sub + "[" + std::to_string(row) + "]";
                        *r = "must be an array of 7 integers";
                        return false;
                    }
                    for (int col = 0; col < protocol::kRateTableColumns; ++col) {
                        if (!ReadI32(cells[static_cast<size_t>(col)], &copy.rateTable[row][col],
                                     r)) {
                            *w = sub + "[" + std::to_string(row) + "][" + std::to_string(col) + "]";
                            return false;
                        }
                    }
                }
                // Only the table is copied back.
                std::memcpy(s.rateTable, copy.rateTable, sizeof s.rateTable);
                return true;
            }
            const SettingsField* f = FindSettingsField(name);
            if (f == nullptr) {
                *r = name == "status" ? "is no stored setting (see settingsStatus)"
                                      : "unknown settings field";
                return false;
            }
            // Both kinds of field go through one unsigned word. The cast keeps the bit pattern, so
            // -1 becomes 0xFFFFFFFF and reads as -1 again through the signed member.
            uint32_t word = 0;
            if (f->isSigned) {
                int32_t x = 0;
                if (!ReadI32(v, &x, r))
                    return false;
                word = static_cast<uint32_t>(x);
            } else if (!ReadU32(v, 0, kU32Max, &word, r)) {
                return false;
            }
            // The field is known only by its byte offset, so the bytes are copied instead of
            // assigned through a typed member.
            std::memcpy(reinterpret_cast<unsigned char*>(&s) + f->offset, &word, sizeof word);
            return true;
        });
}

// The output mode is derived after all members are applied, because only then is the final level
// known. An "outputMode" in the same object wins, whatever the order of the keys. The level may be
// any int32 at this point, so it goes through ClampLevel before it indexes the mode table.
bool ApplySettings(protocol::SettingsRecord& s, const json& value, const std::string& path,
                   std::string* where, std::string* reason) {
    if (!ApplySettingsMembers(s, value, path, where, reason))
        return false;
    // The panel writes the output mode with the level. A level given alone takes the mode the
    // panel would give it, so that an untouched dialog finds nothing to apply.
    if (value.contains("bufferLevel") && !value.contains("outputMode"))
        s.outputMode = protocol::levelOutputMode[protocol::ClampLevel(s.bufferLevel)];
    return true;
}

// One instance key's value, where it sits in the document, and where to say why it is refused.
struct KeyValue {
    const json& value;
    const std::string& path;
    std::string* where;
    std::string* reason;
};

// Reads one instance key into `c`; false with *where and *reason when the value is refused.
using KeyReader = bool (*)(InstanceConfig& c, const KeyValue& k);

bool ReadNumber(InstanceConfig& c, const KeyValue& k) {
    int64_t x = 0;
    if (!ReadInteger(k.value, 1, kMaxInstances, &x, k.reason))
        return false;
    c.number = static_cast<int>(x);
    return true;
}

// The keys that are one word in a range, a flag, or a channel count.
template <uint32_t InstanceConfig::*field, uint32_t lo, uint32_t hi>
bool ReadWord(InstanceConfig& c, const KeyValue& k) {
    return ReadU32(k.value, lo, hi, &(c.*field), k.reason);
}

template <uint32_t InstanceConfig::*field>
bool ReadFlagKey(InstanceConfig& c, const KeyValue& k) {
    return ReadFlag(k.value, kU32Max, &(c.*field), k.reason);
}

template <int InstanceConfig::*field>
bool ReadChannels(InstanceConfig& c, const KeyValue& k) {
    int64_t x = 0;
    if (!ReadInteger(k.value, 0, kMaxChannels, &x, k.reason))
        return false;
    c.*field = static_cast<int>(x);
    return true;
}

bool ReadRates(InstanceConfig& c, const KeyValue& k) {
    const json& v = k.value;
    if (!v.is_array() || v.size() > kMaxRates) {
        *k.reason = "must be an array of at most 64 rates";
        return false;
    }
    std::vector<uint32_t> rates;
    for (size_t i = 0; i < v.size(); ++i) {
        uint32_t r = 0;
        if (!ReadU32(v[i], 1, kU32Max, &r, k.reason)) {
            *k.where = k.path + "[" + std::to_string(i) + "]";
            return false;
        }
        rates.push_back(r);
    }
    c.rates = rates;
    return true;
}

bool ReadBufferLimits(InstanceConfig& c, const KeyValue& k) {
    BufferLimits b = c.bufferLimits;
    if (!ForEachMember(k.value, k.path, k.where, k.reason,
                       [&b](const std::string& name, const json& e, const std::string& sub,
                            std::string* w, std::string* r) {
                           *w = sub;
                           int32_t* target = name == "min"           ? &b.min
                                             : name == "max"         ? &b.max
                                             : name == "preferred"   ? &b.preferred
                                             : name == "granularity" ? &b.granularity
                                                                     : nullptr;
                           if (target == nullptr) {
                               *r = "unknown key";
                               return false;
                           }
                           return ReadI32(e, target, r);
                       })) {
        return false;
    }
    c.bufferLimits = b;
    return true;
}

bool ReadLatencies(InstanceConfig& c, const KeyValue& k) {
    Latencies l = c.latencies;
    if (!ForEachMember(k.value, k.path, k.where, k.reason,
                       [&l](const std::string& name, const json& e, const std::string& sub,
                            std::string* w, std::string* r) {
                           *w = sub;
                           int32_t* target = name == "input"    ? &l.input
                                             : name == "output" ? &l.output
                                                                : nullptr;
                           if (target == nullptr) {
                               *r = "unknown key";
                               return false;
                           }
                           return ReadI32(e, target, r);
                       })) {
        return false;
    }
    c.latencies = l;
    return true;
}

bool ReadIdentity(InstanceConfig& c, const KeyValue& k) {
    if (!k.value.is_string()) {
        *k.reason = "must be a string";
        return false;
    }
    const std::string id = k.value.get<std::string>();
    if (id.size() > protocol::kIdentityBytes) {
        *k.reason = "must be at most " + std::to_string(protocol::kIdentityBytes) + " bytes";
        return false;
    }
    c.identity = id;
    return true;
}

bool ReadSettings(InstanceConfig& c, const KeyValue& k) {
    protocol::SettingsRecord s = c.settings;
    if (!ApplySettings(s, k.value, k.path, k.where, k.reason))
        return false;
    c.settings = s;
    return true;
}

bool ReadClockState(InstanceConfig& c, const KeyValue& k) {
    ClockState cs = c.clockState;
    if (!ForEachMember(k.value, k.path, k.where, k.reason,
                       [&cs](const std::string& name, const json& e, const std::string& sub,
                             std::string* w, std::string* r) {
                           *w = sub;
                           uint32_t word = 0;
                           if (name == "runningRate")
                               return ReadU32(e, 0, kU32Max, &cs.runningRate, r);
                           if (name == "selectedRate")
                               return ReadU32(e, 0, kU32Max, &cs.selectedRate, r);
                           if (name != "external" && name != "locked") {
                               *r = "unknown key";
                               return false;
                           }
                           if (!ReadFlag(e, 255, &word, r))
                               return false;
                           (name == "external" ? cs.external : cs.locked) =
                               static_cast<uint8_t>(word);
                           return true;
                       })) {
        return false;
    }
    c.clockState = cs;
    return true;
}

bool ReadInputSource(InstanceConfig& c, const KeyValue& k) {
    const std::string s = k.value.is_string() ? k.value.get<std::string>() : std::string();
    if (s == "loopback") {
        c.input = InputSource::Loopback;
    } else if (s == "silence") {
        c.input = InputSource::Silence;
    } else if (s == "tone") {
        c.input = InputSource::Tone;
    } else {
        *k.reason = "must be \"loopback\", \"silence\" or \"tone\"";
        return false;
    }
    return true;
}

// Every instance key of the configuration file and of the live "set" command.
struct InstanceKey {
    const char* name;
    KeyReader read;
};
const InstanceKey kInstanceKeys[] = {
    {"number", ReadNumber},
    {"mainFlag", ReadFlagKey<&InstanceConfig::mainFlag>},
    {"inputs", ReadChannels<&InstanceConfig::inputs>},
    {"outputs", ReadChannels<&InstanceConfig::outputs>},
    {"sampleWidth", ReadWord<&InstanceConfig::sampleWidth, 1, 4>},
    {"rate", ReadWord<&InstanceConfig::rate, 1, kU32Max>},
    {"rates", ReadRates},
    {"bufferLimits", ReadBufferLimits},
    {"latencies", ReadLatencies},
    {"identity", ReadIdentity},
    {"settings", ReadSettings},
    {"settingsStatus", ReadWord<&InstanceConfig::settingsStatus, 0, kU32Max>},
    {"writeStatus", ReadWord<&InstanceConfig::writeStatus, 0, kU32Max>},
    {"busy", ReadFlagKey<&InstanceConfig::busy>},
    {"systemStreaming", ReadFlagKey<&InstanceConfig::systemStreaming>},
    {"clockState", ReadClockState},
    {"rateSettlePolls", ReadWord<&InstanceConfig::rateSettlePolls, 0, kMaxSettlePolls>},
    {"input", ReadInputSource},
    {"loopbackDelay", ReadWord<&InstanceConfig::loopbackDelay, 0, kMaxLoopbackDelay>},
};

bool ApplyKeyInner(InstanceConfig& c, const std::string& key, const json& v, const std::string& sub,
                   std::string* where, std::string* reason) {
    *where = sub;
    for (const InstanceKey& k : kInstanceKeys) {
        if (key == k.name)
            return k.read(c, KeyValue{v, sub, where, reason});
    }
    *reason = "unknown key";
    return false;
}

// Builds one instance from its defaults plus the given keys and writes `out` only when every key
// was accepted. `index` is the position in the array and serves as the number when none is given:
// the third entry has index 2 and becomes number 3.
bool ParseInstance(const json& v, size_t index, const std::string& path, InstanceConfig* out,
                   std::string* where, std::string* reason) {
    if (!v.is_object()) {
        *where = path;
        *reason = "must be an object";
        return false;
    }
    // The number chooses the defaults (the identity names it), so it goes first.
    int number = static_cast<int>(index) + 1;
    // Only the number is read in this first pass, into a throwaway configuration, so that it gets
    // the same range check and message as any other key.
    auto n = v.find("number");
    if (n != v.end()) {
        InstanceConfig probe;
        if (!ApplyKeyInner(probe, "number", *n, path + ".number", where, reason))
            return false;
        number = probe.number;
    } else if (number > kMaxInstances) {
        *where = path;
        *reason = "needs a number from 1 to 8";
        return false;
    }
    InstanceConfig c = DefaultInstance(number);
    // The number is applied a second time here, with the same value, so it needs no exception. An
    // explicit "identity" replaces the one that DefaultInstance derived from the number.
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!ApplyKeyInner(c, it.key(), it.value(), path + "." + it.key(), where, reason)) {
            return false;
        }
    }
    *out = c;
    return true;
}

}  // namespace

// Changes a single key of an existing configuration, under the same rules as a whole document.
// With an empty path the refusal names the bare key, otherwise "path.key".
bool ApplyInstanceKey(InstanceConfig& config, const std::string& key, const json& value,
                      const std::string& path, std::string* where, std::string* reason) {
    InstanceConfig copy = config;
    if (!ApplyKeyInner(copy, key, value, path.empty() ? key : path + "." + key, where, reason)) {
        return false;
    }
    config = copy;
    return true;
}

// The match is exact and case-sensitive, and null means there is no such field. The pointer refers
// to the constant table, so it stays valid and must not be freed.
const SettingsField* FindSettingsField(const std::string& name) {
    for (const SettingsField& f : kSettingsFields) {
        if (name == f.name)
            return &f;
    }
    return nullptr;
}

// Gives access to the whole table in its declared order; the array has no end marker, so the
// caller needs `count`.
const SettingsField* SettingsFields(size_t* count) {
    *count = sizeof kSettingsFields / sizeof kSettingsFields[0];
    return kSettingsFields;
}

// For configurations whose values may not have come through the parser. Out-of-range values are
// moved to the nearest limit, so a sample width of 0 becomes 1 and 7 becomes 4. Fields not touched
// here, such as the number, buffer limits and settings, pass through as given.
InstanceConfig Sanitized(const InstanceConfig& config) {
    InstanceConfig c = config;
    c.inputs = std::min(std::max(c.inputs, 0), kMaxChannels);
    c.outputs = std::min(std::max(c.outputs, 0), kMaxChannels);
    c.sampleWidth = std::min(std::max(c.sampleWidth, 1u), 4u);
    c.rate = std::max(c.rate, 1u);
    std::vector<uint32_t> rates;
    // Zero rates are dropped instead of raised to 1, which would add a rate nobody listed. They do
    // not use up the limit either: the first 64 non-zero entries are kept in order.
    for (uint32_t r : c.rates) {
        if (r != 0 && rates.size() < kMaxRates)
            rates.push_back(r);
    }
    c.rates = rates;
    if (c.identity.size() > protocol::kIdentityBytes)
        c.identity.resize(protocol::kIdentityBytes);
    c.rateSettlePolls = std::min(c.rateSettlePolls, kMaxSettlePolls);
    c.loopbackDelay = std::min(c.loopbackDelay, kMaxLoopbackDelay);
    return c;
}

// Returns the same words that the "input" key accepts, so a printed name can be fed back in.
// Leaving out a default case lets compilers warn when a new source is not handled; the final
// return serves Loopback.
const char* InputSourceName(InputSource source) {
    switch (source) {
        case InputSource::Silence:
            return "silence";
        case InputSource::Tone:
            return "tone";
        case InputSource::Loopback:
            break;
    }
    return "loopback";
}

}  // namespace detail

bool ParseConfig(const std::string& text, const std::string& source, Config* out,
                 std::string* error) {
    std::string where;
    std::string reason;
    Config config;
    try {
        const json doc = json::parse(text);
        if (!doc.is_object()) {
            *error = source + ": (top level): must be a JSON object";
            return false;
        }
        bool ok = true;
        const json* script = nullptr;
        for (auto it = doc.begin(); ok && it != doc.end(); ++it) {
            const std::string& key = it.key();
            const json& v = it.value();
            where = key;
            if (key == "clock") {
                const std::string s = v.is_string() ? v.get<std::string>() : std::string();
                if (s == "realtime") {
                    config.clock = ClockMode::Realtime;
                } else if (s == "manual") {
                    config.clock = ClockMode::Manual;
                } else {
                    reason = "must be \"realtime\" or \"manual\"";
                    ok = false;
                }
            } else if (key == "instances") {
                if (!v.is_array() || v.size() > static_cast<size_t>(kMaxInstances)) {
                    reason = "must be an array of at most 8 instances";
                    ok = false;
                    break;
                }
                std::vector<InstanceConfig> list;
                std::set<int> numbers;
                for (size_t i = 0; ok && i < v.size(); ++i) {
                    const std::string path = "instances[" + std::to_string(i) + "]";
                    InstanceConfig c;
                    ok = detail::ParseInstance(v[i], i, path, &c, &where, &reason);
                    if (ok && !numbers.insert(c.number).second) {
                        where = path + ".number";
                        reason = "instance " + std::to_string(c.number) + " is given twice";
                        ok = false;
                    }
                    if (ok)
                        list.push_back(c);
                }
                if (ok)
                    config.instances = list;
            } else if (key == "script") {
                script = &v;  // read below, against the instances however they are ordered
            } else {
                reason = "unknown key";
                ok = false;
            }
        }
        if (ok && script != nullptr)
            ok = detail::ParseScript(*script, config.instances, &config.script, &where, &reason);
        if (!ok) {
            *error = source + ": " + where + ": " + reason;
            return false;
        }
    } catch (const json::exception& e) {
        *error = source + ": (document): not valid JSON: " + e.what();
        return false;
    }
    *out = config;
    return true;
}

// The path doubles as the source name in messages, including those from the parser. An empty file
// gets past the reading and is then refused by ParseConfig as invalid JSON.
bool LoadConfigFile(const std::string& path, Config* out, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": (file): cannot be read";
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        *error = path + ": (file): cannot be read";
        return false;
    }
    return ParseConfig(text.str(), path, out, error);
}

// An unset or empty variable means the default configuration and counts as success. Once a path is
// given, a file that cannot be read or parsed is an error and does not fall back to the defaults.
bool LoadConfigFromEnvironment(Config* out, std::string* error) {
    const char* path = std::getenv("MERVA_SIM_CONFIG");
    if (path == nullptr || *path == '\0') {
        *out = Config();
        return true;
    }
    return LoadConfigFile(path, out, error);
}

}  // namespace sim
