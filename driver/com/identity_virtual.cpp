// The virtual KAVELO-6: the same driver on the simulated device, for host developers without
// hardware. Its own class and ASIO entry keep it apart from the real driver.
#include "driver/asio/driver_ids.h"
#include "driver/com/identity.h"
#include "sim/sim.h"

const CLSID CLSID_AsioOurs = {
    0x4F01A33F, 0x8117, 0x4BEE, {0x8A, 0x90, 0xA9, 0x65, 0xA4, 0xDB, 0x3F, 0x32}};

const registration::DriverEntry kDriverRegistration = {"{4F01A33F-8117-4BEE-8A90-A965A4DB3F32}",
                                                       "Mervavdev.dll", "KAVELO-6 Virtual",
                                                       "KAVELO-6 (virtual device)"};

namespace {

// Everything this module sends to a kernel component reaches the simulated device.
const bool simulatedDeviceInstalled = (kport::InstallPort(&sim::DefaultComponent()), true);

}  // namespace
