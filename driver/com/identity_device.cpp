// The KAVELO-6 driver itself.
#include "driver/asio/driver_ids.h"
#include "driver/com/identity.h"

const CLSID CLSID_AsioOurs = {
    0x9E60DD2F, 0xD010, 0x45E4, {0x8B, 0xA5, 0x7A, 0x5E, 0xB7, 0xA8, 0x2C, 0xA4}};

// The text has to spell the same identifier as CLSID_AsioOurs, which classes are matched against
// in DllGetClassObject.
const registration::DriverEntry kDriverRegistration = {"{9E60DD2F-D010-45e4-8BA5-7A5EB7A82CA4}",
                                                       "Mervadrv.dll", "KAVELO-6", "KAVELO-6"};
