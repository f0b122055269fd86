// For the module on the real kernel driver: every thread it starts belongs to a driver object.
#include "driver/com/module.h"

bool ModuleThreadsRunning() {
    return false;
}
