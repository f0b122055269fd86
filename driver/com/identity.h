// Who a module is: its class identifier (driver/asio/driver_ids.h) and what its
// self-registration writes. Each module links exactly one identity.
#pragma once

#include "driver/com/registration.h"

extern const registration::DriverEntry kDriverRegistration;
