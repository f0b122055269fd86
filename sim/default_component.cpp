#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/winapi.h"
#include "sim/component_impl.h"
#include "sim/sim.h"

namespace sim {

ScopedPort::ScopedPort(kport::KernelPort& port) : previous_(kport::InstallPort(&port)) {}

ScopedPort::~ScopedPort() {
    kport::InstallPort(previous_);
}

std::unique_ptr<Component> ComponentFromEnvironment() {
    Config config;
    std::string error;
    if (LoadConfigFromEnvironment(&config, &error))
        return std::make_unique<Component>(config);
    const std::string line = "simulated kernel component: " + error + "\n";
    std::fputs(line.c_str(), stderr);
#if defined(_WIN32)
    // A host with windows has no console to show standard error; a debugger or a debug-output
    // viewer still shows this. On POSIX the debugger output is standard error itself.
    OutputDebugStringA(line.c_str());
#endif
    Config none;
    none.instances.clear();
    auto empty = std::make_unique<Component>(none);
    {
        std::lock_guard<std::mutex> lock(empty->impl_->mutex);
        empty->impl_->configurationRefusal = error;
        empty->impl_->lastReason = "configuration refused: " + error;
    }
    return empty;
}

Component& DefaultComponent() {
    // Never destroyed: a module that contains it may be unloaded at a moment when no thread
    // could be joined, and handles to it may outlive every static destructor.
    static Component* component = ComponentFromEnvironment().release();
    return *component;
}

Component& ActiveComponent() {
    if (auto* installed = dynamic_cast<Component*>(&kport::Port()))
        return *installed;
    return DefaultComponent();
}

}  // namespace sim
