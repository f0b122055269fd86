// The start of the virtual panel (Mervapnl-virtual.exe): the panel as shipped, against a
// simulated KAVELO-6. Kept apart from the program so that tests run it on the headless screen.
#pragma once

#include <string>

#include "sim/sim.h"

namespace panel {

// The text of the message box that tells why the device's configuration was refused.
std::wstring RefusedConfigurationText(const std::string& refusal);

// Runs the panel's start routine against `device`, which must be the installed kernel port.
// When the device's configuration was refused, the user is told why in one message box
// before the no-device dialog; a second start that only hands over to a running panel says
// nothing.
void RunVirtualPanel(const sim::Component& device);

}  // namespace panel
