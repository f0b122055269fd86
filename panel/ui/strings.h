// Strings by number in the user's interface language, and the small text helpers the
// dialogs need to fill them in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ui {

// The languages the panel ships. English serves every language that is not listed.
enum class Language { German, Spanish, French, Italian, Dutch, Portuguese, English, Japanese };
constexpr int kLanguageCount = 8;

const char* LanguageName(Language language);  // "German", ... for messages and test names

struct StringEntry {
    unsigned id;
    const wchar_t* text;
};

// One language's table. Entries may come in any order; an id appears at most once.
struct StringTable {
    Language language;
    const StringEntry* entries;
    size_t count;

    const wchar_t* Find(unsigned id) const;
};

// The language strings are looked up in: the override when one is set, otherwise the user's.
Language CurrentLanguage();
// The user's interface language as the platform reports it: the user's UI language on
// Windows, the locale environment (LC_ALL, LC_MESSAGES, LANG) elsewhere.
Language UserLanguage();
// Tests and tools pin the language; std::nullopt goes back to the user's.
void SetLanguageOverride(std::optional<Language> language);

class ScopedLanguage {
  public:
    explicit ScopedLanguage(Language language);
    ~ScopedLanguage();
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

  private:
    std::optional<Language> previous_;
};

// How platform language descriptions map onto the eight (pure; used by UserLanguage).
// A locale name such as "pt_BR.UTF-8" or "de_AT@euro"; "C", "POSIX" and unknown ones: English.
Language LanguageFromLocaleName(const std::string& locale);
// The locale environment in POSIX precedence: the first of LC_ALL, LC_MESSAGES and LANG
// that is set and not empty decides. Null pointers stand for unset variables.
Language LanguageFromLocaleEnvironment(const char* lcAll, const char* lcMessages, const char* lang);
// A Windows language identifier; only its primary language counts.
Language LanguageFromLangId(unsigned short langId);

// String `id` in the current language; the English one when that language lacks it;
// std::nullopt when neither has it (the string does not load). Named LoadText because the
// platform headers turn LoadString into a macro.
std::optional<std::wstring> LoadText(unsigned id);
// The same for a given language, ignoring the override.
std::optional<std::wstring> LoadText(unsigned id, Language language);

// Every occurrence of `from` replaced by `to` (placeholders such as "__MODEL__").
std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to);
// printf-style formatting of a wide format string; texts longer than 1024 characters are cut
// there, as the platform's own formatting does.
std::wstring Format(const wchar_t* format, ...);

}  // namespace ui
