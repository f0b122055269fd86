#include "panel/app/app.h"

#include <memory>
#include <string>

#include "panel/device/device.h"
#include "panel/dialogs/common.h"
#include "panel/dialogs/drv_prop_dlg.h"
#include "panel/dialogs/no_dev_dlg.h"
#include "panel/resources/panel_resources.h"
#include "panel/ui/desktop.h"
#include "panel/ui/resources.h"

namespace panel {

namespace {

// Hands the focus to the first top-level window whose title begins with the panel's title.
// A best effort: the named lock, not this search, keeps a second panel from running.
void BringRunningPanelForward() {
    const std::wstring title = PanelTitle();
    if (title.empty())
        return;
    ui::EnumerateTopLevelWindows(kTitleSearchChars, [&title](const ui::TopLevelWindow& window) {
        if (window.title.compare(0, title.size(), title) != 0 || window.title.size() < title.size())
            return true;
        ui::BringToFront(window.window);
        return false;
    });
}

}  // namespace

CDrvPropApp::~CDrvPropApp() {
    if (singleInstanceLock_ != nullptr)
        CloseHandle(singleInstanceLock_);
}

bool CDrvPropApp::InitInstance() {
    if (ui::CurrentResourceModule() == nullptr)
        ui::SetResourceModule(&res::PanelResources());

    ui::InitCommonControls();

    if (HANDLE running = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kSingleInstanceMutexName)) {
        CloseHandle(running);
        BringRunningPanelForward();
        return false;
    }
    // Without the lock the panel still runs; only the hand-over to a second start is lost.
    if (singleInstanceLock_ == nullptr)
        singleInstanceLock_ = CreateMutexW(nullptr, FALSE, kSingleInstanceMutexName);

    auto settings = std::make_unique<CDrvPropDlg>();
    FillDevicePathTable(settings->Paths());
    if (ProbeDevices(settings->Paths())) {
        settings->DoModal();
    } else {
        CDrvPropNoDevDlg noDevice;
        noDevice.DoModal();
    }
    return false;
}

}  // namespace panel
