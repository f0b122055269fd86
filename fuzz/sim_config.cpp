// The simulated component's configuration text: any bytes are either refused with a message
// that names the source, leaving the result untouched, or give a configuration within the
// documented ranges that a component can be built from and answers with.
#include <cstring>
#include <set>
#include <string>

#include "fuzz/check.h"
#include "protocol/naming.h"
#include "protocol/records.h"
#include "protocol/requests.h"
#include "sim/sim.h"

namespace fuzz {
namespace {

constexpr const char* kSource = "fuzz.json";

bool WithinRanges(const sim::Config& config) {
    FUZZ_CHECK(config.instances.size() <= static_cast<size_t>(sim::kMaxInstances), "count");
    std::set<int> numbers;
    for (const sim::InstanceConfig& c : config.instances) {
        const std::string at = "instance " + std::to_string(c.number);
        FUZZ_CHECK(c.number >= 1 && c.number <= sim::kMaxInstances, at);
        FUZZ_CHECK(numbers.insert(c.number).second, at);
        FUZZ_CHECK(c.inputs >= 0 && c.inputs <= 64 && c.outputs >= 0 && c.outputs <= 64, at);
        FUZZ_CHECK(c.sampleWidth >= 1 && c.sampleWidth <= 4, at);
        FUZZ_CHECK(c.rate >= 1, at);
        FUZZ_CHECK(c.rates.size() <= 64, at);
        for (uint32_t r : c.rates)
            FUZZ_CHECK(r >= 1, at);
        FUZZ_CHECK(c.identity.size() <= protocol::kIdentityBytes, at);
        FUZZ_CHECK(c.loopbackDelay <= 262144 && c.rateSettlePolls <= 1000000, at);
    }
    // A script the parser took names only configured instances and times within a day.
    FUZZ_CHECK(config.script.size() <= 1000, "script entries");
    for (const sim::ScriptEntry& e : config.script) {
        FUZZ_CHECK(e.atMicroseconds <= 86400000000ull, "script time");
        FUZZ_CHECK(!e.command.empty() && e.command.size() <= 512, "script command");
    }
    return true;
}

// Every configured instance opens and answers with what its configuration says.
bool Answers(sim::Config config) {
    config.clock = sim::ClockMode::Manual;  // no device thread per input
    sim::Component component(config);
    for (const sim::InstanceConfig& c : config.instances) {
        const std::string at = "instance " + std::to_string(c.number);
        char name[protocol::kInstanceNameChars];
        protocol::FormatInstanceName(name, c.number);
        HANDLE h = component.OpenA(name);
        FUZZ_CHECK(h != INVALID_HANDLE_VALUE, at);
        DWORD returned = 0;
        protocol::DeviceIdentityRecord identity{};
        const BOOL gotIdentity =
            component.Control(h, protocol::IOCTL_GET_DEVICE_IDENTITY, &identity, sizeof identity,
                              &identity, sizeof identity, &returned, nullptr);
        protocol::SettingsRecord settings{};
        const BOOL gotSettings =
            component.Control(h, protocol::IOCTL_GET_SETTINGS, &settings, sizeof settings,
                              &settings, sizeof settings, &returned, nullptr);
        // Closed before the answers are checked, as a failed check returns at once.
        component.Close(h);
        FUZZ_CHECK(gotIdentity && gotSettings, at);
        // The length is compared first, so that extra bytes in the record cannot pass unnoticed by
        // the memcmp, which looks only at the configured ones.
        FUZZ_CHECK(identity.length == c.identity.size(), at);
        FUZZ_CHECK(std::memcmp(identity.identity, c.identity.data(), c.identity.size()) == 0, at);
        FUZZ_CHECK(settings.status == c.settingsStatus, at);
        FUZZ_CHECK(settings.bufferLevel == c.settings.bufferLevel, at);
    }
    FUZZ_CHECK(component.OpenHandleCount() == 0, "handles left open");
    return true;
}

}  // namespace

int SimConfigTarget(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::Config out;
    // Known starting values, so that a refused text which changed either of them shows. The same
    // goes for error, which must keep its text on success.
    out.instances.clear();
    out.clock = sim::ClockMode::Manual;
    std::string error = "untouched";
    if (!sim::ParseConfig(text, kSource, &out, &error)) {
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the message begins with "fuzz.json: ". In the returns, the comma drops Failed's result
        // and gives the 0 that libFuzzer expects.
        if (error.rfind(std::string(kSource) + ": ", 0) != 0)
            return Failed("refusal names its source", __FILE__, __LINE__, error), 0;
        if (!out.instances.empty() || out.clock != sim::ClockMode::Manual)
            return Failed("a refusal leaves the result untouched", __FILE__, __LINE__, error), 0;
        return 0;
    }
    if (error != "untouched")
        return Failed("no message on success", __FILE__, __LINE__, error), 0;
    // The result of Answers is not needed, since a failed check has already been reported through
    // Failed.
    if (WithinRanges(out))
        Answers(out);
    return 0;
}

}  // namespace fuzz
