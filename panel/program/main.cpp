// Mervapnl.exe: the settings panel. All of its work is the application's start routine; the
// command line (the driver passes "DrvConfig 0") is not read.
#include "panel/app/app.h"
#include "platform/winapi.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    panel::CDrvPropApp app;
    app.InitInstance();
    return 0;
}
