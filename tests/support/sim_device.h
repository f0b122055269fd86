// A simulated device for one test: a kernel component of the test's configuration with a
// manual clock, installed as the process's kernel port for the test's lifetime.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "sim/sim.h"

namespace testsupport {

// The built-in instances with these numbers, on a clock that only moves when told.
inline sim::Config Instances(std::initializer_list<int> numbers) {
    sim::Config config;
    config.clock = sim::ClockMode::Manual;
    config.instances.clear();
    for (int n : numbers)
        config.instances.push_back(sim::DefaultInstance(n));
    return config;
}

// One instance of the built-in device on a manual clock, 4-byte samples, inputs looped back
// from the outputs.
inline sim::Config ManualDevice(uint32_t rate = 48000) {
    sim::Config config = Instances({1});
    config.instances[0].rate = rate;
    config.instances[0].sampleWidth = 4;
    config.instances[0].input = sim::InputSource::Loopback;
    return config;
}

struct SimDevice {
    explicit SimDevice(const sim::Config& config) : component(config), port(component) {}

    sim::Component::State State(int instance) const {
        sim::Component::State state;
        component.GetState(instance, &state);
        return state;
    }

    uint64_t Requests(int instance, const char* name) const {
        sim::Component::Stats stats;
        component.GetStats(instance, &stats);
        auto it = stats.requests.find(name);
        return it == stats.requests.end() ? 0 : it->second;
    }

    sim::Component component;
    sim::ScopedPort port;
};

}  // namespace testsupport
