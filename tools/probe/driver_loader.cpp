/*
 * Creates an ASIO object straight from its module's class factory, without COM's own activation.
 * Load goes from CLSID text to module, to factory, to object, and a failure after the module is
 * loaded runs Unload again. The interface and the sim pointers lead into the module, so they hold
 * only until the next Load, Unload or destruction.
 */
#include "tools/probe/driver_loader.h"

#include <cstdio>

namespace probe {
namespace {

using GetClassObjectFn = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace

LoadedDriver::~LoadedDriver() {
    Unload();
}

void LoadedDriver::Unload() {
    // The object goes before the module, since Release runs code inside it. Clearing the fields
    // makes a second call do nothing.
    if (asio_ != nullptr)
        asio_->Release();
    asio_ = nullptr;
    sim_ = SimControls{};
    if (module_ != nullptr)
        FreeLibrary(module_);
    module_ = nullptr;
}

bool LoadedDriver::Load(const InstalledDriver& driver, std::string* error) {
    // Lets one object be loaded repeatedly; a failed Load therefore also loses the previous
    // driver.
    Unload();
    GUID clsid{};
    if (!ParseGuid(driver.clsid, &clsid)) {
        *error = "the registry entry of \"" + driver.name + "\" has no valid CLSID";
        return false;
    }
    if (driver.modulePath.empty()) {
        *error = "class " + driver.clsid + " of \"" + driver.name + "\" is not registered";
        return false;
    }
    module_ = LoadLibraryA(driver.modulePath.c_str());
    if (module_ == nullptr) {
        *error = "cannot load " + driver.modulePath;
        return false;
    }
    // Through void*: the platform's generic procedure type differs from the real signature.
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    if (getClassObject == nullptr) {
        *error = driver.modulePath + " exports no DllGetClassObject";
        Unload();
        return false;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || factory == nullptr) {
        *error = "DllGetClassObject failed with " + Hex(hr);
        Unload();
        return false;
    }
    // ASIO drivers hand out their interface under their own class identifier.
    hr = factory->CreateInstance(nullptr, clsid, reinterpret_cast<void**>(&asio_));
    // Needed only for the one CreateInstance call, so it is released whether that succeeded or
    // not.
    factory->Release();
    if (FAILED(hr) || asio_ == nullptr) {
        // Drops whatever a failed call may have stored, so that Unload does not release it.
        asio_ = nullptr;
        *error = "CreateInstance failed with " + Hex(hr);
        Unload();
        return false;
    }
    // Either pointer is null when the module lacks the export; Load succeeds all the same.
    sim_.query = reinterpret_cast<SimQueryFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "MervaSimQuery")));
    sim_.command = reinterpret_cast<SimCommandFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "MervaSimCommand")));
    return true;
}

}  // namespace probe
