// Mervapnl-virtual.exe: the panel with the simulated KAVELO-6 inside; every request of the
// panel reaches the simulated component, configured by MERVA_SIM_CONFIG like the virtual
// driver.
#include "panel/program/virtual_start.h"
#include "platform/winapi.h"
#include "sim/sim.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    sim::Component& device = sim::DefaultComponent();
    sim::ScopedPort port(device);
    panel::RunVirtualPanel(device);
    return 0;
}
