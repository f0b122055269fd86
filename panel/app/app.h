// The panel program: one dialog, then exit. Only one panel runs at a time; a second start
// brings the running one to the front and ends.
#pragma once

#include <cstddef>

#include "platform/winapi.h"

namespace panel {

// Name of the single-instance lock: our reverse-domain prefix, a point, the program file.
constexpr const wchar_t* kSingleInstanceMutexName = L"org.merva-host.Mervapnl.exe";

// How many characters of a window title the search for a running panel reads.
constexpr size_t kTitleSearchChars = 515;

class CDrvPropApp {
  public:
    CDrvPropApp() = default;
    // The lock is held for the object's life; the program ends right after InitInstance.
    ~CDrvPropApp();
    CDrvPropApp(const CDrvPropApp&) = delete;
    CDrvPropApp& operator=(const CDrvPropApp&) = delete;

    // Does the program's whole work: shows the settings or the no-device dialog (or hands
    // over to a panel that already runs) and always returns false, so that the program ends.
    // Installs the panel's resources unless a module is installed already.
    bool InitInstance();

  private:
    HANDLE singleInstanceLock_ = nullptr;
};

}  // namespace panel
