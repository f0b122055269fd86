// The user's language on Windows: the user's interface language (under Wine it follows
// LC_ALL and LANG).
#include "panel/ui/strings.h"
#include "platform/winapi.h"

namespace ui {

Language UserLanguage() {
    return LanguageFromLangId(GetUserDefaultUILanguage());
}

}  // namespace ui
