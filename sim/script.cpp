// The fault script: reading and checking it, and running it on the device's clock.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/winapi.h"
#include "protocol/block_header.h"
#include "protocol/requests.h"
#include "sim/component_impl.h"
#include "sim/numbers.h"
#include "sim/config_keys.h"
#include "sim/script.h"

namespace sim {

using nlohmann::json;

namespace detail {
namespace {

constexpr size_t kMaxScriptEntries = 1000;
constexpr size_t kMaxCommandChars = 512;
constexpr double kMaxScriptSeconds = 86400.0;

// One command line split into its words; `rest` is the line after the instance word, for
// "set", whose value may hold spaces.
struct Words {
    std::vector<std::string> list;
    std::string afterKey;
};

Words Split(const std::string& line) {
    Words w;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        w.list.push_back(word);
        if (w.list.size() == 3) {
            std::getline(in, w.afterKey);
            const size_t first = w.afterKey.find_first_not_of(" \t");
            const size_t last = w.afterKey.find_last_not_of(" \t\r\n");
            w.afterKey = first == std::string::npos ? std::string()
                                                    : w.afterKey.substr(first, last - first + 1);
            std::istringstream again(w.afterKey);
            while (again >> word)
                w.list.push_back(word);
        }
    }
    return w;
}

// What a check knows: the instances of the document, by number.
using Instances = std::map<int, const InstanceConfig*>;

// Checks the words after the verb; false with *reason when the device could not run them.
using Check = bool (*)(const Words& w, const InstanceConfig& inst, std::string* reason);

bool NoMore(const Words& w, size_t count, const std::string& usage, std::string* reason) {
    if (w.list.size() == count)
        return true;
    *reason = "usage: " + usage;
    return false;
}

bool CheckInstanceOnly(const Words& w, const InstanceConfig&, std::string* reason) {
    return NoMore(w, 2, w.list[0] + " K", reason);
}

bool CheckStall(const Words& w, const InstanceConfig&, std::string* reason) {
    if (!NoMore(w, 3, "stall K on|off", reason))
        return false;
    if (w.list[2] == "on" || w.list[2] == "off")
        return true;
    *reason = "usage: stall K on|off";
    return false;
}

bool CheckMessage(const Words& w, const InstanceConfig&, std::string* reason) {
    unsigned long long bits = 0;
    if (NoMore(w, 3, "message K BITS", reason) && ParseUnsigned(w.list[2], &bits) &&
        bits <= 0xFFFFFFFFull) {
        return true;
    }
    *reason = "usage: message K BITS (a 32-bit value)";
    return false;
}

// "fail", "short" and "pend": K REQUEST_NAME [COUNT], and for "pend" a time after it.
bool CheckRequestFault(const Words& w, bool timed, const std::string& usage, std::string* reason) {
    if (w.list.size() < 3 || w.list.size() > (timed ? 5u : 4u)) {
        *reason = "usage: " + usage;
        return false;
    }
    if (protocol::FindRequestByName(w.list[2].c_str()) == nullptr) {
        *reason = "unknown request " + w.list[2];
        return false;
    }
    long long count = 0;
    uint32_t ms = 0;
    const std::vector<std::string> tail(w.list.begin() + 3, w.list.end());
    if (!ParseCountAndTime(tail, timed, &count, &ms)) {
        *reason = "COUNT must be from 0 to " + std::to_string(Component::kMaxFailCount) +
                  (timed ? ", MS from 1 to " + std::to_string(Component::kMaxFaultMs) : "") +
                  " (usage: " + usage + ")";
        return false;
    }
    return true;
}

bool CheckFail(const Words& w, const InstanceConfig&, std::string* reason) {
    return CheckRequestFault(w, false, "fail K REQUEST_NAME [COUNT]", reason);
}

// short K REQUEST_NAME [COUNT]: only a request whose answer is a record can be answered short.
bool CheckShort(const Words& w, const InstanceConfig&, std::string* reason) {
    if (!CheckRequestFault(w, false, "short K REQUEST_NAME [COUNT]", reason))
        return false;
    const protocol::RequestInfo* info = protocol::FindRequestByName(w.list[2].c_str());
    if (info->code == protocol::IOCTL_MAP_BUFFER || info->size == 0) {
        *reason = "short: " + w.list[2] + " answers no record to shorten";
        return false;
    }
    return true;
}

bool CheckHeader(const Words& w, const InstanceConfig&, std::string* reason) {
    unsigned long long value = 0;
    if (!NoMore(w, 4, "header K FIELD VALUE", reason))
        return false;
    const blockheader::Field* f = blockheader::FindField(w.list[2]);
    if (f == nullptr) {
        *reason = "unknown header field " + w.list[2];
        return false;
    }
    if (!ParseUnsigned(w.list[3], &value) || (f->width == 4 && value > 0xFFFFFFFFull)) {
        *reason = "VALUE must fit the " + std::to_string(f->width * 8) + "-bit field " + w.list[2];
        return false;
    }
    return true;
}

// The value as the live "set" takes it: JSON or a bare word, applied to a copy of the
// instance. A rate must be one the instance offers: the device never moves to another.
bool CheckSet(const Words& w, const InstanceConfig& inst, std::string* reason) {
    if (w.list.size() < 4) {
        *reason = "usage: set K KEY VALUE";
        return false;
    }
    const std::string& key = w.list[2];
    if (key == "number") {
        *reason = "set: number cannot change";
        return false;
    }
    json parsed = json::parse(w.afterKey, nullptr, false);
    if (parsed.is_discarded())
        parsed = w.afterKey;
    InstanceConfig copy = inst;
    std::string where;
    if (!ApplyInstanceKey(copy, key, parsed, "", &where, reason)) {
        *reason = where + ": " + *reason;
        return false;
    }
    if (key == "rate" &&
        std::find(inst.rates.begin(), inst.rates.end(), copy.rate) == inst.rates.end()) {
        *reason = "rate " + std::to_string(copy.rate) + " is not one the instance offers";
        return false;
    }
    return true;
}

// pend K REQUEST_NAME [COUNT] [MSms]: as fail, but the map always pends and cannot be named.
bool CheckPend(const Words& w, const InstanceConfig&, std::string* reason) {
    if (!CheckRequestFault(w, true, "pend K REQUEST_NAME [COUNT] [MSms]", reason))
        return false;
    if (w.list[2] == "IOCTL_MAP_BUFFER") {
        *reason = "pend: IOCTL_MAP_BUFFER always pends, until the block is let go";
        return false;
    }
    return true;
}

bool CheckCancels(const Words& w, const InstanceConfig&, std::string* reason) {
    uint32_t ms = 0;
    const bool untimed = w.list.size() == 3 && (w.list[2] == "ignore" || w.list[2] == "honour");
    const bool timed =
        w.list.size() == 4 && w.list[2] == "ignore" && ParseMilliseconds(w.list[3], &ms);
    if (untimed || timed)
        return true;
    *reason = "usage: cancels K ignore|honour, or cancels K ignore MSms (MS from 1 to " +
              std::to_string(Component::kMaxFaultMs) + ")";
    return false;
}

struct Verb {
    const char* word;
    Check check;
};
const Verb kVerbs[] = {
    {"unplug", CheckInstanceOnly}, {"plug", CheckInstanceOnly}, {"stopped", CheckInstanceOnly},
    {"stall", CheckStall},         {"message", CheckMessage},   {"fail", CheckFail},
    {"header", CheckHeader},       {"set", CheckSet},           {"pend", CheckPend},
    {"short", CheckShort},         {"cancels", CheckCancels},   {"complete", CheckInstanceOnly},
    {"unmap", CheckInstanceOnly},
};

// Whether the device could run `command` on the document's instances.
bool CheckCommand(const std::string& command, const Instances& instances, std::string* reason) {
    const Words w = Split(command);
    if (w.list.empty()) {
        *reason = "empty command";
        return false;
    }
    const std::string& verb = w.list[0];
    if (verb == "tick" || verb == "reset") {
        *reason = verb + " is not for a script: the script runs on the device's clock and " +
                  "starts again on reset";
        return false;
    }
    const Verb* found = nullptr;
    for (const Verb& v : kVerbs)
        found = verb == v.word ? &v : found;
    if (found == nullptr) {
        *reason = "unknown command " + verb;
        return false;
    }
    long long k = 0;
    if (w.list.size() < 2 || !ParseInt(w.list[1], 1, kMaxInstances, &k)) {
        *reason = verb + ": the second word must be an instance from 1 to 8";
        return false;
    }
    const auto inst = instances.find(static_cast<int>(k));
    if (inst == instances.end()) {
        *reason = "instance " + std::to_string(k) + " is not configured";
        return false;
    }
    return found->check(w, *inst->second, reason);
}

bool ReadEntry(const json& v, const Instances& instances, ScriptEntry* out, std::string* field,
               std::string* reason) {
    if (!v.is_object()) {
        *reason = "must be an object {\"at\": SECONDS, \"command\": \"COMMAND\"}";
        return false;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() != "at" && it.key() != "command") {
            *field = "." + it.key();
            *reason = "unknown key";
            return false;
        }
    }
    *field = ".at";
    if (!v.contains("at") || !v["at"].is_number() || !std::isfinite(v["at"].get<double>()) ||
        v["at"].get<double>() < 0 || v["at"].get<double>() > kMaxScriptSeconds) {
        *reason = "must be a number of seconds from 0 to 86400";
        return false;
    }
    *field = ".command";
    if (!v.contains("command") || !v["command"].is_string() ||
        v["command"].get<std::string>().size() > kMaxCommandChars) {
        *reason = "must be a command of at most 512 characters";
        return false;
    }
    out->atMicroseconds = static_cast<uint64_t>(std::llround(v["at"].get<double>() * 1e6));
    out->command = v["command"].get<std::string>();
    return CheckCommand(out->command, instances, reason);
}

// Entries that plug in an instance that is in, or unplug one that is out, at their time would
// be refused when they run: say so now. `order` is the running order.
bool CheckPlugSequence(const std::vector<ScriptEntry>& entries, const std::vector<size_t>& order,
                       size_t* bad, std::string* reason) {
    std::map<std::string, size_t> unpluggedBy;  // instance word -> the entry that unplugged it
    for (size_t i : order) {
        const Words w = Split(entries[i].command);
        const bool unplug = w.list[0] == "unplug";
        if (!unplug && w.list[0] != "plug")
            continue;
        long long k = 0;
        ParseInt(w.list[1], 1, kMaxInstances, &k);
        const std::string key = std::to_string(k);
        const auto it = unpluggedBy.find(key);
        if (unplug && it != unpluggedBy.end()) {
            *reason = "instance " + key + " is already unplugged then (by entry " +
                      std::to_string(it->second) + ")";
        } else if (!unplug && it == unpluggedBy.end()) {
            *reason = "instance " + key + " is plugged in then";
        } else {
            if (unplug)
                unpluggedBy[key] = i;
            else
                unpluggedBy.erase(it);
            continue;
        }
        *bad = i;
        return false;
    }
    return true;
}

std::vector<size_t> RunningOrder(const std::vector<ScriptEntry>& entries) {
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&entries](size_t a, size_t b) {
        return entries[a].atMicroseconds < entries[b].atMicroseconds;
    });
    return order;
}

}  // namespace

bool ParseMilliseconds(const std::string& word, uint32_t* ms) {
    const size_t digits = word.size() >= 2 ? word.size() - 2 : 0;
    long long value = 0;
    if (digits == 0 || word.compare(digits, 2, "ms") != 0 ||
        !ParseInt(word.substr(0, digits), 1, Component::kMaxFaultMs, &value)) {
        return false;
    }
    *ms = static_cast<uint32_t>(value);
    return true;
}

bool ParseCountAndTime(const std::vector<std::string>& words, bool timed, long long* count,
                       uint32_t* ms) {
    size_t next = 0;
    if (next < words.size() && !ParseMilliseconds(words[next], ms)) {
        if (!ParseInt(words[next], 0, Component::kMaxFailCount, count))
            return false;
        ++next;
    }
    if (timed && next < words.size()) {
        if (!ParseMilliseconds(words[next], ms))
            return false;
        ++next;
    }
    return next == words.size();
}

bool ParseScript(const json& value, const std::vector<InstanceConfig>& instances,
                 std::vector<ScriptEntry>* out, std::string* where, std::string* reason) {
    *where = "script";
    if (!value.is_array() || value.size() > kMaxScriptEntries) {
        *reason = "must be an array of at most 1000 entries";
        return false;
    }
    Instances byNumber;
    for (const InstanceConfig& c : instances)
        byNumber[c.number] = &c;
    std::vector<ScriptEntry> entries;
    for (size_t i = 0; i < value.size(); ++i) {
        ScriptEntry e;
        std::string field;
        if (!ReadEntry(value[i], byNumber, &e, &field, reason)) {
            *where = "script[" + std::to_string(i) + "]" + field;
            return false;
        }
        entries.push_back(e);
    }
    size_t bad = 0;
    if (!CheckPlugSequence(entries, RunningOrder(entries), &bad, reason)) {
        *where = "script[" + std::to_string(bad) + "].command";
        return false;
    }
    *out = entries;
    return true;
}

}  // namespace detail

namespace {
// Rounded, not cut: a cut would put a period that ends exactly at an entry's time (after a
// rate change) a fraction of a nanosecond before it, and the entry one period late.
uint64_t Nanoseconds(uint64_t samples, uint32_t rate) {
    return (samples * 1000000000ull + rate / 2) / rate;
}
}  // namespace

ScriptRun::ScriptRun(const std::vector<ScriptEntry>& entries, ClockMode clock) : clock_(clock) {
    for (const ScriptEntry& e : entries) {
        Entry entry;
        entry.atMicroseconds = e.atMicroseconds;
        entry.command = e.command;
        entries_.push_back(entry);
    }
    order_.resize(entries_.size());
    for (size_t i = 0; i < order_.size(); ++i)
        order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(), [this](size_t a, size_t b) {
        return entries_[a].atMicroseconds < entries_[b].atMicroseconds;
    });
}

void ScriptRun::Restart() {
    for (Entry& e : entries_) {
        e.ran = false;
        e.ranAtNanoseconds = 0;
        e.refusal.clear();
    }
    next_ = 0;
    started_ = false;
    reference_ = 0;
    foldedNanoseconds_ = 0;
    samples_ = 0;
    rate_ = 0;
}

void ScriptRun::Begin(Clock::time_point now, int instance, uint32_t periodSamples, uint32_t rate) {
    if (started_ || entries_.empty())
        return;
    started_ = true;
    reference_ = instance;
    origin_ = now;
    periodSamples_ = periodSamples;
    rate_ = rate;
}

bool ScriptRun::Pending() const {
    return started_ && next_ < order_.size();
}

void ScriptRun::AdvancePeriod(uint32_t samples, uint32_t rate) {
    if (!started_)
        return;
    samples = samples != 0 ? samples : periodSamples_;
    rate = rate != 0 ? rate : rate_;
    periodSamples_ = samples;
    if (rate == 0)
        return;
    if (rate != rate_ && rate_ != 0) {
        foldedNanoseconds_ += Nanoseconds(samples_, rate_);
        samples_ = 0;
    }
    rate_ = rate;
    samples_ += samples;
}

uint64_t ScriptRun::ElapsedNanoseconds(Clock::time_point now) const {
    if (clock_ == ClockMode::Realtime) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin_);
        return ns.count() > 0 ? static_cast<uint64_t>(ns.count()) : 0;
    }
    return foldedNanoseconds_ + (rate_ == 0 ? 0 : Nanoseconds(samples_, rate_));
}

ScriptRun::Clock::time_point ScriptRun::NextDue() const {
    if (!Pending())
        return Clock::time_point::max();
    return origin_ + std::chrono::microseconds(entries_[order_[next_]].atMicroseconds);
}

std::vector<size_t> ScriptRun::TakeDue(Clock::time_point now) {
    std::vector<size_t> due;
    if (!started_)
        return due;
    const uint64_t elapsed = ElapsedNanoseconds(now);
    while (next_ < order_.size() && entries_[order_[next_]].atMicroseconds * 1000ull <= elapsed) {
        Entry& e = entries_[order_[next_]];
        e.ranAtNanoseconds = elapsed;
        due.push_back(order_[next_]);
        ++next_;
    }
    return due;
}

void ScriptRun::Ran(size_t index, const std::string& refusal) {
    entries_[index].ran = true;
    entries_[index].refusal = refusal;
}

json ScriptRun::StateJson() const {
    json list = json::array();
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        json j = {{"index", i},
                  {"at", static_cast<double>(e.atMicroseconds) / 1e6},
                  {"command", e.command},
                  {"ran", e.ran}};
        if (e.ran) {
            j["ranAt"] = static_cast<double>(e.ranAtNanoseconds) / 1e9;
            j["refused"] = e.refusal;
        }
        list.push_back(j);
    }
    const uint64_t now = started_ ? ElapsedNanoseconds(Clock::now()) : 0;
    return {{"started", started_}, {"time", static_cast<double>(now) / 1e9}, {"entries", list}};
}

namespace {
void Signal(uint64_t event) {
    if (event != 0)
        SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event)));
}
}  // namespace

void Component::Impl::RunScriptEntries(const std::vector<size_t>& due) {
    for (size_t index : due) {
        std::string line;
        std::string callerCommand;
        std::string callerReason;
        {
            std::lock_guard<std::mutex> lock(mutex);
            line = script.Command(index);
            callerCommand = lastCommand;
            callerReason = lastReason;
        }
        const bool done = self->Command(line);
        std::lock_guard<std::mutex> lock(mutex);
        script.Ran(index, done ? std::string() : lastReason);
        lastCommand = callerCommand;
        lastReason = callerReason;
    }
}

void Component::Impl::TickOnePeriod(std::array<uint64_t, kMaxInstances>& events) {
    // While the reference instance does not run, the script's time goes on by its last
    // period, so that a script can plug it back in.
    const Instance* reference = Find(script.ReferenceInstance());
    const bool runs = reference != nullptr && Runs(*reference);
    const uint32_t samples = runs ? PeriodSamples(*reference) : 0;
    const uint32_t rate = runs ? reference->streamRate : 0;
    for (Instance& inst : instances) {
        if (!Runs(inst))
            continue;
        const uint64_t lateBefore = inst.latePeriods;
        ProducePeriod(inst);
        events[static_cast<size_t>(inst.number - 1)] = inst.periodEvent;
        // The manual clock has no schedule: a period is due when its tick produces it.
        if (periodObserver != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            NotePeriod(inst, now, now, lateBefore);
        }
    }
    script.AdvancePeriod(samples, rate);
    AdvanceManualTime();
}

void Component::Impl::SignalTickEnd(std::array<uint64_t, kMaxInstances>& events) {
    for (Instance& inst : instances) {
        uint64_t& event = events[static_cast<size_t>(inst.number - 1)];
        if (Runs(inst))
            event = inst.periodEvent;
        // An entry may have ended the stream whose event this was (a removal, a stop by the
        // driver meanwhile): its handle is no longer ours to signal.
        if (event != 0 && event == inst.periodEvent)
            Signal(event);
    }
}

void Component::Impl::TickPeriods(int periods) {
    std::array<uint64_t, kMaxInstances> events{};
    const auto now = std::chrono::steady_clock::now();
    int done = 0;
    for (;;) {
        std::vector<size_t> due;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Taken before any runs: a command that starts a stream must not run them again.
            due = script.TakeDue(now);
            while (due.empty() && done < periods) {
                TickOnePeriod(events);
                ++done;
                due = script.TakeDue(now);
            }
            if (due.empty()) {
                SignalTickEnd(events);
                return;
            }
        }
        RunScriptEntries(due);
    }
}

}  // namespace sim
