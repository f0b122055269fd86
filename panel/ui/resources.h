// The resources a program brings: dialog layouts, string tables and icons by number. The
// program installs its module once at start; dialogs and string lookups then find them.
#pragma once

#include <vector>

#include "panel/ui/dialog_template.h"
#include "panel/ui/strings.h"

namespace ui {

struct ResourceModule {
    std::vector<const DialogTemplate*> dialogs;
    std::vector<const StringTable*> strings;  // at most one per language
    std::vector<int> icons;                   // icon resources the program carries

    const DialogTemplate* FindDialog(int id) const;
    const StringTable* FindStrings(Language language) const;
    bool HasIcon(int id) const;
};

// The module stays owned by the caller and must outlive its use; nullptr uninstalls.
void SetResourceModule(const ResourceModule* module);
const ResourceModule* CurrentResourceModule();

}  // namespace ui
