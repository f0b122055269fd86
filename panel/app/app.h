// The panel program: one dialog, then exit. Only one panel runs at a time; a second start
// brings the running one to the front and ends.
#pragma once

namespace panel {

// Name of the single-instance lock: our reverse-domain prefix, a point, the program file.
constexpr const wchar_t* kSingleInstanceMutexName = L"org.merva-host.Mervapnl.exe";

class CDrvPropApp {
  public:
    // Does the program's whole work: shows the settings or the no-device dialog (or hands
    // over to a panel that already runs) and always returns false, so that the program ends.
    bool InitInstance();
};

}  // namespace panel
