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

    if (HasControl(res::IDC_NODEVICE_TEXT)) {
        if (std::optional<std::wstring> text = ui::LoadText(res::IDS_STR_NO_DEV))
            Item(res::IDC_NODEVICE_TEXT).SetText(*text);
    }
    if (HasControl(res::IDC_README)) {
        ui::Control readme = Item(res::IDC_README);
        if (std::optional<std::wstring> text = ui::LoadText(res::IDS_README))
            readme.SetText(*text);
        readme.Enable(ReadmeExists());
    }
    if (HasControl(ui::kIdOk)) {
        if (std::optional<std::wstring> text = ui::LoadText(res::IDS_OK))
            Item(ui::kIdOk).SetText(*text);
    }
    return true;
}

void CDrvPropNoDevDlg::OnReadme() {
    OpenReadme();
}

}  // namespace panel
