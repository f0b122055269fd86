// The dialog the panel shows when no device instance opens: a notice, the README and OK.
#pragma once

#include "panel/ui/dialog.h"

namespace panel {

class CDrvPropNoDevDlg : public ui::Dialog {
  public:
    CDrvPropNoDevDlg();
    ~CDrvPropNoDevDlg() override;

  protected:
    void DeclareHandlers(ui::HandlerTable& table) override;
    bool OnInitDialog() override;

  private:
    void OnReadme();

    ui::Icon icon_;
};

}  // namespace panel
