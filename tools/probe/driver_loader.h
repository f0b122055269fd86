// Loads an installed ASIO driver the way hosts do: registry, module, class factory, object.
#pragma once

#include <string>

#include "driver/asio/asio.h"
#include "tools/probe/driver_list.h"
#include "tools/probe/session.h"

namespace probe {

class LoadedDriver {
  public:
    LoadedDriver() = default;
    ~LoadedDriver();
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;

    // False with a message in *error when any step fails; nothing is left loaded then.
    bool Load(const InstalledDriver& driver, std::string* error);
    void Unload();

    IASIO* get() const { return asio_; }

    // The simulated component's controls, when the module contains one.
    const SimControls& sim() const { return sim_; }

  private:
    HMODULE module_ = nullptr;
    IASIO* asio_ = nullptr;
    SimControls sim_;
};

}  // namespace probe
