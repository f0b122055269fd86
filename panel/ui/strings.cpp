/*
 * Picks the interface language and turns string numbers into text. The language is the override if
 * one is set, otherwise the platform's answer, which the mapping functions reduce to an enum value
 * with English as the fallback. Text lookup then goes through the installed resource module's
 * tables. The override is one process-wide variable without a lock, shared by the setter and the
 * scoped guard.
 */
#include "panel/ui/strings.h"

#include <cctype>
#include <cstdarg>
#include <cwchar>

#include "panel/ui/resources.h"

namespace ui {

namespace {
std::optional<Language> languageOverride;

// The primary language of a platform language id (its low ten bits) and the ones we have
// tables for.
constexpr unsigned kPrimaryLanguageMask = 0x3FF;
constexpr unsigned kPrimaryGerman = 0x07;
constexpr unsigned kPrimarySpanish = 0x0A;
constexpr unsigned kPrimaryFrench = 0x0C;
constexpr unsigned kPrimaryItalian = 0x10;
constexpr unsigned kPrimaryDutch = 0x13;
constexpr unsigned kPrimaryPortuguese = 0x16;
constexpr unsigned kPrimaryJapanese = 0x11;
}  // namespace

const char* LanguageName(Language language) {
    switch (language) {
        case Language::German:
            return "German";
        case Language::Spanish:
            return "Spanish";
        case Language::French:
            return "French";
        case Language::Italian:
            return "Italian";
        case Language::Dutch:
            return "Dutch";
        case Language::Portuguese:
            return "Portuguese";
        case Language::English:
            return "English";
        case Language::Japanese:
            return "Japanese";
    }
    // Reached only with a value outside the enum; without it such a value would run off the end of
    // the function.
    return "English";
}

const wchar_t* StringTable::Find(unsigned id) const {
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].id == id)
            return entries[i].text;
    }
    return nullptr;
}

Language CurrentLanguage() {
    return languageOverride ? *languageOverride : UserLanguage();
}

void SetLanguageOverride(std::optional<Language> language) {
    languageOverride = language;
}

// previous_ is copied before the body overwrites the override, so nested scopes unwind in reverse
// order, back to no override if there was none.
ScopedLanguage::ScopedLanguage(Language language) : previous_(languageOverride) {
    languageOverride = language;
}

ScopedLanguage::~ScopedLanguage() {
    languageOverride = previous_;
}

Language LanguageFromLocaleName(const std::string& locale) {
    // The language part ends at the territory, codeset or modifier ("pt_BR.UTF-8@x").
    std::string code;
    // "pt_BR.UTF-8" gives "pt" and "DE-at" gives "de"; "C" becomes "c", matches nothing below and
    // ends as English.
    for (char c : locale) {
        if (c == '_' || c == '-' || c == '.' || c == '@')
            break;
        // tolower is undefined for negative values other than EOF, hence the cast through unsigned
        // char.
        code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (code == "de")
        return Language::German;
    if (code == "es")
        return Language::Spanish;
    if (code == "fr")
        return Language::French;
    if (code == "it")
        return Language::Italian;
    if (code == "nl")
        return Language::Dutch;
    if (code == "pt")
        return Language::Portuguese;
    if (code == "ja")
        return Language::Japanese;
    return Language::English;
}

Language LanguageFromLocaleEnvironment(const char* lcAll, const char* lcMessages,
                                       const char* lang) {
    // A set variable decides even if its language is unknown: LC_ALL=C with LANG=de_DE gives
    // English, not German.
    for (const char* value : {lcAll, lcMessages, lang}) {
        if (value != nullptr && value[0] != '\0')
            return LanguageFromLocaleName(value);
    }
    return Language::English;
}

Language LanguageFromLangId(unsigned short langId) {
    // The bits above the mask hold the regional variant: 0x0C07 (Austrian German) & 0x3FF is 0x07,
    // so it maps to German.
    switch (static_cast<unsigned>(langId) & kPrimaryLanguageMask) {
        case kPrimaryGerman:
            return Language::German;
        case kPrimarySpanish:
            return Language::Spanish;
        case kPrimaryFrench:
            return Language::French;
        case kPrimaryItalian:
            return Language::Italian;
        case kPrimaryDutch:
            return Language::Dutch;
        case kPrimaryPortuguese:
            return Language::Portuguese;
        case kPrimaryJapanese:
            return Language::Japanese;
        default:
            return Language::English;
    }
}

std::optional<std::wstring> LoadText(unsigned id, Language language) {
    const ResourceModule* module = CurrentResourceModule();
    if (module == nullptr)
        return std::nullopt;
    // Like the platform's resource lookup: the user's table first, then the English one.
    for (Language l : {language, Language::English}) {
        const StringTable* table = module->FindStrings(l);
        // A missing table counts like a missing string, and the loop moves on to English.
        if (table == nullptr)
            continue;
        if (const wchar_t* text = table->Find(id))
            return std::wstring(text);
    }
    return std::nullopt;
}

std::optional<std::wstring> LoadText(unsigned id) {
    return LoadText(id, CurrentLanguage());
}

std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to) {
    // An empty pattern matches at every position, so the loop below would never finish.
    if (from.empty())
        return text;
    size_t at = 0;
    while ((at = text.find(from, at)) != std::wstring::npos) {
        text.replace(at, from.size(), to);
        // Steps past the inserted text so that it is not searched again: replacing "a" by "aa" in
        // "ba" gives "baa" and stops.
        at += to.size();
    }
    return text;
}

std::wstring Format(const wchar_t* format, ...) {
    // The platform's formatter writes at most 1024 characters and the NUL.
    constexpr size_t kFormatChars = 1025;
    wchar_t buffer[kFormatChars];
    va_list args;
    va_start(args, format);
    const int written = std::vswprintf(buffer, kFormatChars, format, args);
    va_end(args);
    if (written < 0) {
        // vswprintf reports a cut text as a failure; keep what fits, as the platform does.
        buffer[kFormatChars - 1] = L'\0';
    }
    return std::wstring(buffer);
}

}  // namespace ui
