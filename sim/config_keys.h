// Configuration keys, shared by the file parser and the live "set" command.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "sim/sim.h"

namespace sim {
namespace detail {

// Applies one instance key to `config`. On refusal returns false with *where set to the key's
// path below `path` (e.g. "instances[0].bufferLimits.min") and *reason to why.
bool ApplyInstanceKey(InstanceConfig& config, const std::string& key, const nlohmann::json& value,
                      const std::string& path, std::string* where, std::string* reason);

// Settings fields by name: offset in SettingsRecord and signedness. Null when unknown.
struct SettingsField {
    const char* name;
    size_t offset;
    bool isSigned;
};
const SettingsField* FindSettingsField(const std::string& name);
const SettingsField* SettingsFields(size_t* count);

const char* InputSourceName(InputSource source);

// The configuration brought within the ranges the parser enforces. A Config built in code
// skips the parser, and nothing in it may make the component divide by zero or overrun.
InstanceConfig Sanitized(const InstanceConfig& config);

}  // namespace detail
}  // namespace sim
