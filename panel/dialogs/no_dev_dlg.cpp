/*
 * Shows the notice that no device is connected: OnInitDialog sets icons, title and language texts,
 * and a click on the README button goes through the handler table to OpenReadme.
 */
#include "panel/dialogs/no_dev_dlg.h"

#include <optional>
#include <string>

#include "panel/dialogs/common.h"
#include "panel/dialogs/readme.h"
#include "panel/resources/ids.h"
#include "panel/ui/desktop.h"

namespace panel {

CDrvPropNoDevDlg::CDrvPropNoDevDlg()
    : ui::Dialog(res::IDD_NODEVICE), icon_(ui::LoadAppIcon(res::IDI_APP)) {}

CDrvPropNoDevDlg::~CDrvPropNoDevDlg() = default;

void CDrvPropNoDevDlg::DeclareHandlers(ui::HandlerTable& t) {
    t.OnCommand(res::IDC_README, ui::Notify::Clicked, this, &CDrvPropNoDevDlg::OnReadme);
}

bool CDrvPropNoDevDlg::OnInitDialog() {
    ui::Dialog::OnInitDialog();
    RemoveSystemMenu();
    SetIcon(icon_, ui::IconSize::Big);
    SetIcon(icon_, ui::IconSize::Small);
    // The settings dialog's title, so that a second start of the panel finds this one too.
    SetTitle(PanelTitle());

    SetControlTexts(res::kNoDeviceControlTexts);
    // A layout without this button is accepted; otherwise it stays greyed when no README file is
    // found at this moment.
    if (HasControl(res::IDC_README))
        Item(res::IDC_README).Enable(ReadmeExists());
    return true;
}

void CDrvPropNoDevDlg::OnReadme() {
    OpenReadme();
}

}  // namespace panel
