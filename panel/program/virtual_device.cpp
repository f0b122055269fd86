// The panel with the simulated KAVELO-6 inside: every request of the panel reaches the
// simulated component, configured by MERVA_SIM_CONFIG like the virtual driver.
#include "sim/sim.h"

namespace {

const bool simulatedDeviceInstalled = (kport::InstallPort(&sim::DefaultComponent()), true);

}  // namespace
