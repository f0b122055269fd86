#include <cstdio>

#include "sim/component_impl.h"
#include "sim/sim.h"

namespace sim {

ScopedPort::ScopedPort(kport::KernelPort& port) : previous_(kport::InstallPort(&port)) {}

ScopedPort::~ScopedPort() {
    kport::InstallPort(previous_);
}

Component& DefaultComponent() {
    // Never destroyed: a module that contains it may be unloaded at a moment when no thread
    // could be joined, and handles to it may outlive every static destructor.
    static Component* component = [] {
        Config config;
        std::string error;
        if (LoadConfigFromEnvironment(&config, &error))
            return new Component(config);
        std::fprintf(stderr, "simulated kernel component: %s\n", error.c_str());
        Config none;
        none.instances.clear();
        auto* empty = new Component(none);
        empty->impl_->lastReason = "configuration refused: " + error;
        return empty;
    }();
    return *component;
}

Component& ActiveComponent() {
    if (auto* installed = dynamic_cast<Component*>(&kport::Port()))
        return *installed;
    return DefaultComponent();
}

}  // namespace sim
