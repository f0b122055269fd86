// Small pieces both dialogs and the start routine share.
#pragma once

#include <string>

#include "panel/ui/dialog.h"

namespace panel {

// String 33088 with the model name filled in; empty when the string does not load. Both
// dialogs show it, and a second start of the panel looks for it.
std::wstring PanelTitle();

// Writes a control's text only when it differs from what the control shows, so that the
// timer's refreshes do not make the labels flicker.
void SetTextIfChanged(ui::Control control, const std::wstring& text);

// Shows string `id` in a box owned by `owner` (nothing when the string does not load).
ui::Answer ShowStringMessage(ui::Dialog& owner, unsigned id, ui::Buttons buttons);

}  // namespace panel
