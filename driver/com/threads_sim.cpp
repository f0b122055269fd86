// For modules with the simulated device inside: its clock thread runs code of this module.
#include "driver/com/module.h"
#include "sim/sim.h"

bool ModuleThreadsRunning() {
    return sim::RunningThreads() != 0;
}
