/*
 * Keeps a pointer to the installed resource module and answers lookups in a module by linear
 * search, where the first match wins and null entries in the pointer lists are skipped.
 */
#include "panel/ui/resources.h"

namespace ui {

namespace {
// Borrowed from the caller and null until a module is installed, so users must check it.
const ResourceModule* installedModule = nullptr;
}  // namespace

const DialogTemplate* ResourceModule::FindDialog(int id) const {
    for (const DialogTemplate* d : dialogs) {
        if (d != nullptr && d->id == id)
            return d;
    }
    return nullptr;
}

const StringTable* ResourceModule::FindStrings(Language language) const {
    for (const StringTable* t : strings) {
        if (t != nullptr && t->language == language)
            return t;
    }
    return nullptr;
}

bool ResourceModule::HasIcon(int id) const {
    for (int i : icons) {
        if (i == id)
            return true;
    }
    return false;
}

void SetResourceModule(const ResourceModule* module) {
    installedModule = module;
}

const ResourceModule* CurrentResourceModule() {
    return installedModule;
}

}  // namespace ui
