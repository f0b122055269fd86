// What the probe asks of the system it runs on beyond the Win32 subset: whether standard
// error is a terminal, and which file a module name really loads.
#pragma once

#include <string>

namespace probe {

// True when standard error is an interactive terminal (a console on Windows), where a line
// may be redrawn in place; false for a pipe, a file or a device.
bool StandardErrorIsTerminal();

// Loads the module named `registeredPath` just long enough to ask which file the system
// loaded for it; nothing of the module is called. Empty, with the reason in *error, when it
// cannot be loaded.
std::string LoadedModulePath(const std::string& registeredPath, std::string* error);

}  // namespace probe
