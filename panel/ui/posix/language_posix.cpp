// The user's language on POSIX: the locale environment.
#include <cstdlib>

#include "panel/ui/strings.h"

namespace ui {

Language UserLanguage() {
    return LanguageFromLocaleEnvironment(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                         std::getenv("LANG"));
}

}  // namespace ui
