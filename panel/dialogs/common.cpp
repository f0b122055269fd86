/*
 * Builds the window title from a string resource and the model name, and wraps label updates and
 * message boxes; a string that does not load becomes empty text rather than an error.
 */
#include "panel/dialogs/common.h"

#include "panel/resources/ids.h"

namespace panel {

std::wstring PanelTitle() {
    const std::optional<std::wstring> title = ui::LoadText(res::IDS_STR_TITLE);
    if (!title)
        return {};
    return ui::ReplaceAll(*title, res::kModelPlaceholder, res::kModelName);
}

void SetTextIfChanged(ui::Control control, const std::wstring& text) {
    if (control.Exists() && control.Text() != text)
        control.SetText(text);
}

ui::Answer ShowStringMessage(ui::Dialog& owner, unsigned id, ui::Buttons buttons) {
    return owner.ShowMessage(ui::LoadText(id).value_or(std::wstring()), buttons);
}

}  // namespace panel
