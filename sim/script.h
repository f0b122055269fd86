// The fault script: commands the device runs on its own clock, timed from the first stream
// start. Reading it (ParseScript) refuses what the device could not run; ScriptRun keeps its
// progress inside the component.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace sim {
namespace detail {

// Reads the "script" key against the instances the same document configures. On refusal
// returns false with *where naming the entry ("script[2].command") and *reason saying why.
bool ParseScript(const nlohmann::json& value, const std::vector<InstanceConfig>& instances,
                 std::vector<ScriptEntry>* out, std::string* where, std::string* reason);

// The time of a timed fault as a command gives it: "250ms", 1 to Component::kMaxFaultMs.
bool ParseMilliseconds(const std::string& word, uint32_t* ms);
// The words after a fault's request name: "[COUNT]", or with `timed` "[COUNT] [MSms]" (either,
// both in that order, or neither). Leaves what is not given as it is; false when the words are
// not that.
bool ParseCountAndTime(const std::vector<std::string>& words, bool timed, long long* count,
                       uint32_t* ms);

}  // namespace detail

// Where a script stands. Every member is called with the component's mutex held.
class ScriptRun {
  public:
    using Clock = std::chrono::steady_clock;

    ScriptRun(const std::vector<ScriptEntry>& entries, ClockMode clock);

    // Back to the beginning: the next stream start starts the script's time again.
    void Restart();
    // A stream starts. The first one starts the script's time; its instance's periods then
    // advance the manual clock's script time.
    void Begin(Clock::time_point now, int instance, uint32_t periodSamples, uint32_t rate);
    int ReferenceInstance() const { return reference_; }
    // Started, with entries not yet run: the device's clock must keep running for them, even
    // while no handle is open (a host that lost the device waits for it to come back).
    bool Pending() const;

    // Manual clock: one period of `samples` at `rate` has passed; 0 for either: as the last.
    void AdvancePeriod(uint32_t samples, uint32_t rate);
    // The real-time moment the next entry is due; the far future when none is.
    Clock::time_point NextDue() const;
    // Takes the entries due at the script's time (`now` on the real-time clock) in the order
    // they run; each is taken once.
    std::vector<size_t> TakeDue(Clock::time_point now);
    const std::string& Command(size_t index) const { return entries_[index].command; }
    // Records the outcome of a taken entry; an empty refusal means it was done.
    void Ran(size_t index, const std::string& refusal);

    // For the state query: the script's time and, per entry in the configuration's order,
    // whether it ran, when, and why the device refused it if it did.
    nlohmann::json StateJson() const;

  private:
    uint64_t ElapsedNanoseconds(Clock::time_point now) const;

    struct Entry {
        uint64_t atMicroseconds = 0;
        std::string command;
        bool ran = false;
        uint64_t ranAtNanoseconds = 0;
        std::string refusal;
    };
    ClockMode clock_;
    std::vector<Entry> entries_;  // in the configuration's order
    std::vector<size_t> order_;   // indices into entries_ in running order
    size_t next_ = 0;             // the first entry of order_ not yet taken
    bool started_ = false;
    int reference_ = 0;
    Clock::time_point origin_{};
    // Manual clock: the time of the periods before the last rate change, then the samples
    // since it at `rate_`, so that the sum stays exact however long the script runs.
    uint64_t foldedNanoseconds_ = 0;
    uint64_t samples_ = 0;
    uint32_t rate_ = 0;
    uint32_t periodSamples_ = 0;  // the reference instance's last period
};

}  // namespace sim
