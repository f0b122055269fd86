// The live "set" command, the text forms of the commands and queries, and inspection.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim/component_impl.h"
#include "sim/numbers.h"
#include "sim/config_keys.h"
#include "protocol/block_header.h"

namespace sim {

using nlohmann::json;

namespace {

std::string Named(int instance) {
    return "instance " + std::to_string(instance);
}

using detail::ParseInt;
using detail::ParseUnsigned;

// Walks the field table shared with the parser, so a field added there shows up here without a
// change. The rate table and the status are appended by hand after the loop.
json SettingsJson(const protocol::SettingsRecord& s) {
    json j = json::object();
    size_t count = 0;
    const detail::SettingsField* fields = detail::SettingsFields(&count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t word = 0;
        // Each table field is copied out as one 32-bit word, so an entry in that table must name a
        // 4-byte member. memcpy avoids reading the record through a pointer of another type.
        std::memcpy(&word, reinterpret_cast<const unsigned char*>(&s) + fields[i].offset,
                    sizeof word);
        // The sign decides how the same bits print: 0xFFFFFFFF becomes -1 for a signed field and
        // 4294967295 for an unsigned one.
        if (fields[i].isSigned) {
            j[fields[i].name] = static_cast<int32_t>(word);
        } else {
            j[fields[i].name] = word;
        }
    }
    json table = json::array();
    for (const auto& row : s.rateTable) {
        json r = json::array();
        for (int32_t cell : row)
            r.push_back(cell);
        table.push_back(r);
    }
    j["rateTable"] = table;
    j["status"] = s.status;
    return j;
}

// One command word: reads its arguments from `in` and runs the command on `sim`. Arguments it
// cannot take leave their usage in *usage and return false; a command that refuses leaves
// *usage empty, its reason already given.
using CommandWord = bool (*)(Component& sim, std::istringstream& in, const std::string& verb,
                             std::string* usage);

bool ParseInstanceArg(const std::string& text, int* instance) {
    long long k = 0;
    if (!ParseInt(text, 1, kMaxInstances, &k))
        return false;
    *instance = static_cast<int>(k);
    return true;
}

bool TickWord(Component& sim, std::istringstream& in, const std::string&, std::string* usage) {
    std::string a;
    std::string b;
    long long n = 0;
    if (!(in >> a) || !ParseInt(a, 0, Component::kMaxTickPeriods, &n) || (in >> b)) {
        *usage = "tick N (N from 0 to " + std::to_string(Component::kMaxTickPeriods) + ")";
        return false;
    }
    return sim.Tick(static_cast<int>(n));
}

// "unplug K", "plug K", "stopped K", and "complete K" and "unmap K" (the pending requests of
// an instance end): an instance and nothing else.
bool InstanceWord(Component& sim, std::istringstream& in, const std::string& verb,
                  std::string* usage) {
    std::string a;
    std::string b;
    int k = 0;
    if (!(in >> a) || !ParseInstanceArg(a, &k) || (in >> b)) {
        *usage = verb + " K (1 to 8)";
        return false;
    }
    if (verb == "unplug")
        return sim.Unplug(k);
    if (verb == "plug")
        return sim.Plug(k);
    if (verb == "stopped")
        return sim.Stopped(k);
    return verb == "complete" ? sim.Complete(k) : sim.Unmap(k);
}

bool MessageWord(Component& sim, std::istringstream& in, const std::string&, std::string* usage) {
    std::string a;
    std::string b;
    std::string c;
    int k = 0;
    unsigned long long bits = 0;
    if (!(in >> a >> b) || !ParseInstanceArg(a, &k) || !ParseUnsigned(b, &bits) ||
        bits > 0xFFFFFFFFull || (in >> c)) {
        *usage = "message K BITS (a 32-bit value)";
        return false;
    }
    return sim.Message(k, static_cast<uint32_t>(bits));
}

bool FailWord(Component& sim, std::istringstream& in, const std::string&, std::string* usage) {
    std::string a;
    std::string b;
    std::string c;
    int k = 0;
    long long count = Component::kAlways;
    if (!(in >> a >> b) || !ParseInstanceArg(a, &k)) {
        *usage = "fail K REQUEST_NAME [COUNT]";
        return false;
    }
    if (in >> c) {
        std::string extra;
        if (!ParseInt(c, 0, Component::kMaxFailCount, &count) || (in >> extra)) {
            *usage = "fail K REQUEST_NAME [COUNT] (COUNT 0 clears)";
            return false;
        }
    }
    return sim.Fail(k, b, static_cast<int>(count));
}

// The value is the rest of the line, spaces inside it kept: JSON or a bare word.
bool SetWord(Component& sim, std::istringstream& in, const std::string&, std::string* usage) {
    std::string a;
    std::string b;
    std::string rest;
    int k = 0;
    if (!(in >> a >> b) || !ParseInstanceArg(a, &k)) {
        *usage = "set K KEY VALUE";
        return false;
    }
    std::getline(in, rest);
    const size_t first = rest.find_first_not_of(" \t");
    if (first == std::string::npos) {
        *usage = "set K KEY VALUE";
        return false;
    }
    const size_t last = rest.find_last_not_of(" \t\r\n");
    return sim.Set(k, b, rest.substr(first, last - first + 1));
}

bool HeaderWord(Component& sim, std::istringstream& in, const std::string&, std::string* usage) {
    std::string a;
    std::string b;
    std::string c;
    std::string rest;
    int k = 0;
    unsigned long long value = 0;
    if (!(in >> a >> b >> c) || !ParseInstanceArg(a, &k) || !ParseUnsigned(c, &value) ||
        (in >> rest)) {
        *usage = "header K FIELD VALUE";
        return false;
    }
    return sim.Header(k, b, value);
}

bool StallWord(Component& sim, std::istringstream& in, const std::string&, std::string* usage) {
    std::string a;
    std::string b;
    std::string c;
    int k = 0;
    if (!(in >> a >> b) || !ParseInstanceArg(a, &k) || (b != "on" && b != "off") || (in >> c)) {
        *usage = "stall K on|off";
        return false;
    }
    return sim.Stall(k, b == "on");
}

std::vector<std::string> RestOf(std::istringstream& in) {
    std::vector<std::string> words;
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// "pend K REQUEST_NAME [COUNT] [MSms]" and "short K REQUEST_NAME [COUNT]".
bool RequestFaultWord(Component& sim, std::istringstream& in, const std::string& verb,
                      std::string* usage) {
    const bool pend = verb == "pend";
    std::string a;
    std::string b;
    int k = 0;
    long long count = Component::kAlways;
    uint32_t ms = 0;
    if (!(in >> a >> b) || !ParseInstanceArg(a, &k) ||
        !detail::ParseCountAndTime(RestOf(in), pend, &count, &ms)) {
        *usage = pend ? "pend K REQUEST_NAME [COUNT] [MSms] (COUNT 0 clears; MS from 1 to " +
                            std::to_string(Component::kMaxFaultMs) + ")"
                      : "short K REQUEST_NAME [COUNT] (COUNT 0 clears)";
        return false;
    }
    return pend ? sim.Pend(k, b, static_cast<int>(count), ms)
                : sim.Short(k, b, static_cast<int>(count));
}

bool CancelsWord(Component& sim, std::istringstream& in, const std::string&, std::string* usage) {
    std::string a;
    std::string b;
    std::string c;
    std::string d;
    int k = 0;
    uint32_t ms = 0;
    if (!(in >> a >> b) || !ParseInstanceArg(a, &k) || (b != "ignore" && b != "honour") ||
        ((in >> c) && (b != "ignore" || !detail::ParseMilliseconds(c, &ms) || (in >> d)))) {
        *usage = "cancels K ignore|honour, or cancels K ignore MSms (MS from 1 to " +
                 std::to_string(Component::kMaxFaultMs) + ")";
        return false;
    }
    return sim.IgnoreCancels(k, b == "ignore", ms);
}

bool ResetWord(Component& sim, std::istringstream& in, const std::string&, std::string* usage) {
    std::string a;
    if (in >> a) {
        *usage = "reset";
        return false;
    }
    sim.Reset();
    return true;
}

struct CommandEntry {
    const char* verb;
    CommandWord run;
};
const CommandEntry kCommandWords[] = {
    {"tick", TickWord},         {"unplug", InstanceWord},   {"plug", InstanceWord},
    {"stopped", InstanceWord},  {"message", MessageWord},   {"fail", FailWord},
    {"set", SetWord},           {"header", HeaderWord},     {"stall", StallWord},
    {"reset", ResetWord},       {"pend", RequestFaultWord}, {"short", RequestFaultWord},
    {"complete", InstanceWord}, {"unmap", InstanceWord},    {"cancels", CancelsWord},
};

}  // namespace

// Edits a copy of the instance's configuration and stores it back only once the key was accepted,
// so a refused command changes nothing but the recorded reason. Takes the mutex itself; the caller
// must not hold it.
bool Component::Set(int instance, const std::string& key, const std::string& value) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        Instance* inst = impl_->Find(instance);
        if (inst == nullptr)
            return impl_->Refuse(Named(instance) + " is not configured");
        // Instances are looked up by number, so changing it live could make two of them answer to
        // one number or leave open handles pointing at none.
        if (key == "number")
            return impl_->Refuse("set: number: cannot change");
        // A value that is not JSON is taken as a word: "set 1 input tone".
        json parsed = json::parse(value, nullptr, false);
        // The parse is told not to throw and returns a discarded value instead. So 96000 arrives
        // as a number, while tone, which is no JSON, arrives as the string "tone".
        if (parsed.is_discarded())
            parsed = value;
        // The current settings may differ from the configured ones, so they are laid over the copy
        // first. The key is then applied on top of what the device holds now.
        InstanceConfig live = inst->config;
        live.settings = inst->settings;
        std::string where;
        std::string reason;
        if (!detail::ApplyInstanceKey(live, key, parsed, "", &where, &reason)) {
            return impl_->Refuse("set: " + where + ": " + reason);
        }
        inst->config = live;
        // The live settings are written only for this key; for other keys the copy carries them
        // through unchanged.
        if (key == "settings")
            inst->settings = live.settings;
        // The comparison needs the old stream rate, so it comes before the assignments. Setting
        // the rate already in use posts no message, but still ends any settling and, while
        // streaming, restarts the schedule from now.
        if (key == "rate") {
            // The device moved on its own: every client hears of it.
            if (live.rate != inst->streamRate)
                impl_->PostToClients(*inst, protocol::kMessageResetRequest, 0);
            inst->streamRate = live.rate;
            inst->deviceRate = live.rate;
            // No polls are left that would still report the old rate: the device rate changes at
            // once here.
            inst->settlePolls = 0;
            if (inst->streaming)
                impl_->ScheduleFromNow(*inst);
        }
        impl_->lastReason.clear();
    }
    // Notified after the lock is released, so a woken thread does not run straight into a held
    // mutex.
    impl_->wake.notify_all();
    return true;
}

bool Component::Command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    auto refuse = [this, &line](const std::string& reason) {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->lastCommand = line;
        impl_->lastReason = reason;
        return false;
    };
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->lastCommand = line;
    }
    for (const CommandEntry& word : kCommandWords) {
        if (verb != word.verb)
            continue;
        std::string usage;
        if (word.run(*this, in, verb, &usage))
            return true;
        return usage.empty() ? false : refuse("usage: " + usage);
    }
    return refuse(verb.empty() ? "empty command" : "unknown command " + verb);
}

bool Component::Query(const std::string& what, std::string* out) {
    std::istringstream in(what);
    std::string verb;
    std::string a;
    std::string extra;
    in >> verb;
    long long k = 0;
    const bool withInstance = verb == "stats" || verb == "state";
    if (withInstance && (!(in >> a) || !ParseInt(a, 1, kMaxInstances, &k) || (in >> extra))) {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        return impl_->Refuse("usage: " + verb + " K (1 to 8)");
    }
    json j;
    if (verb == "stats") {
        Stats s;
        if (!GetStats(static_cast<int>(k), &s)) {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            return impl_->Refuse(Named(static_cast<int>(k)) + " is not configured");
        }
        j = {{"instance", k},          {"periods", s.periods},   {"latePeriods", s.latePeriods},
             {"requests", s.requests}, {"failures", s.failures}, {"shortAnswers", s.shortAnswers},
             {"cancels", s.cancels}};
    } else if (verb == "state") {
        State s;
        if (!GetState(static_cast<int>(k), &s)) {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            return impl_->Refuse(Named(static_cast<int>(k)) + " is not configured");
        }
        j = {{"instance", k},
             {"present", s.present},
             {"deviceRate", s.deviceRate},
             {"streamRate", s.streamRate},
             {"asioState",
              {{"deviceCount", s.asioState.deviceCount}, {"sampleRate", s.asioState.sampleRate}}},
             {"streaming", s.streaming},
             {"mapPending", s.mapPending},
             {"bufferSize", s.bufferSize},
             {"attachedClients", s.attachedClients},
             {"openHandles", s.openHandles},
             {"messages", s.messages},
             {"stopped", s.stopped},
             {"stalled", s.stalled},
             {"pendingRequests", s.pendingRequests},
             {"cancelsIgnored", s.cancelsIgnored},
             {"nextPeriodWritten", s.nextPeriodWritten},
             {"devicePeriod", s.devicePeriod},
             {"periodTime", s.periodTime},
             {"outputMode", s.outputMode},
             {"clientOption", s.clientOption},
             {"settings", SettingsJson(s.settings)}};
        std::lock_guard<std::mutex> lock(impl_->mutex);
        j["script"] = impl_->script.StateJson();
    } else if (verb == "handles" && !(in >> extra)) {
        j = {{"openHandles", OpenHandleCount()}};
    } else if (verb == "last" && !(in >> extra)) {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        j = {{"command", impl_->lastCommand},
             {"refused", !impl_->lastReason.empty()},
             {"reason", impl_->lastReason}};
    } else {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        return impl_->Refuse(verb.empty() ? "empty query" : "unknown query " + what);
    }
    // Texts from the caller (a command line) may hold any bytes; never throw on them.
    *out = j.dump(-1, ' ', false, json::error_handler_t::replace);
    return true;
}

std::string Component::LastReason() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lastReason;
}

std::string Component::ConfigurationRefusal() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->configurationRefusal;
}

bool Component::GetStats(int instance, Stats* out) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr)
        return false;
    Stats s;
    s.periods = inst->periods;
    s.latePeriods = inst->latePeriods;
    s.cancels = inst->cancels;
    for (size_t i = 0; i < static_cast<size_t>(protocol::kRequestCount); ++i) {
        s.requests[protocol::kRequests[i].name] = inst->requests[i];
        s.failures[protocol::kRequests[i].name] = inst->failures[i];
        s.shortAnswers[protocol::kRequests[i].name] = inst->shortAnswers[i];
    }
    *out = s;
    return true;
}

bool Component::GetState(int instance, State* out) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr)
        return false;
    State s;
    s.configured = true;
    s.present = inst->present;
    s.deviceRate = inst->deviceRate;
    s.streamRate = inst->streamRate;
    s.asioState = inst->asioState;
    s.streaming = inst->streaming;
    s.mapPending = inst->map.pending;
    s.bufferSize = inst->map.bufferSize;
    s.attachedClients = static_cast<int>(inst->clients.size());
    for (const auto& h : impl_->handles) {
        if (h.second.number == instance && h.second.generation == inst->generation) {
            ++s.openHandles;
        }
    }
    s.messages = impl_->PendingMessages(*inst);
    s.stopped = inst->stopped;
    s.stalled = inst->stalled;
    s.pendingRequests = static_cast<int>(inst->pending.size());
    s.cancelsIgnored = inst->cancelsIgnored;
    s.nextPeriodWritten = inst->streaming && inst->map.pending && inst->map.periodBytes > 0 &&
                          impl_->NextPeriodWritten(*inst);
    s.devicePeriod = inst->devicePeriod;
    s.periodTime = inst->periodTime;
    s.periodEvent = inst->periodEvent;
    s.outputMode = inst->outputMode;
    s.clientOption = inst->clientOption;
    s.settings = inst->settings;
    s.settings.status = inst->config.settingsStatus;
    *out = s;
    return true;
}

size_t Component::OpenHandleCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->handles.size();
}

ClockMode Component::Clock() const {
    // Read without the mutex, so the mode must stay fixed while other threads can call in.
    return impl_->clock;
}

// The address points into the driver's own block, and the lock is gone on return. The caller must
// keep the map request pending for as long as it uses the address.
bool Component::GetMappedBlock(int instance, MappedBlock* out) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr || !inst->map.pending)
        return false;
    const Mapping& m = inst->map;
    MappedBlock b;
    b.address = m.block;
    b.bytes = m.bytes;
    b.bufferSize = m.bufferSize;
    b.periodBytes = m.periodBytes;
    b.ringBytes = m.ringBytes;
    b.inputs = m.inputs;
    b.outputs = m.outputs;
    *out = b;
    return true;
}

// Copies the ring while holding the mutex. The layout comes from the header words, not the map
// record, so a changed header shows in the result.
bool Component::ReadRing(int instance, int ring, std::vector<uint8_t>* out) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Instance* inst = impl_->Find(instance);
    if (inst == nullptr || !inst->map.pending || ring < 0)
        return false;
    const Mapping& m = inst->map;
    const uint64_t headerSize = blockheader::Load(m.block, blockheader::kHeaderSize);
    const uint64_t ringBytes = blockheader::Load(m.block, blockheader::kInputRingBytes);
    const uint64_t start = headerSize + uint64_t(ring) * ringBytes;
    // Testing start first keeps the subtraction from wrapping below zero. With a header size of
    // 256 and rings of 8192 bytes, ring 2 starts at 16640 and needs a block of at least 24832
    // bytes.
    if (start > m.bytes || ringBytes > m.bytes - start)
        return false;
    out->assign(m.block + start, m.block + start + ringBytes);
    return true;
}

}  // namespace sim
