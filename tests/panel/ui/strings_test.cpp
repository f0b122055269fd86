// String lookup by language with its fallbacks, the language of the user, and the panel's
// eight string tables checked against each other.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "panel/resources/panel_resources.h"
#include "panel/ui/strings.h"

namespace {

using ui::Language;

// The per-language tests below loop over this array, so a language left out here would go
// unchecked without any test failing.
const Language kAll[] = {Language::German,  Language::Spanish, Language::French,
                         Language::Italian, Language::Dutch,   Language::Portuguese,
                         Language::English, Language::Japanese};

// One locale name and the language it must give. The pointers refer to string literals, which
// outlive the registered test cases.
struct LocaleCase {
    const char* locale;
    Language expected;
};

class LocaleNames : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleNames, MapToTheirLanguageOrEnglish) {
    EXPECT_EQ(ui::LanguageFromLocaleName(GetParam().locale), GetParam().expected)
        << GetParam().locale;
}

// The rows vary the form as well as the language: upper case without a region ("DE"), a hyphen for
// the underscore ("pt-PT"), a codeset suffix and a modifier ("de_AT@euro"). A well-formed name of
// a language the panel does not speak, such as "sv_SE.UTF-8", ends in English like the empty name
// does.
INSTANTIATE_TEST_SUITE_P(
    All, LocaleNames,
    ::testing::Values(
        LocaleCase{"de_DE.UTF-8", Language::German}, LocaleCase{"de_AT@euro", Language::German},
        LocaleCase{"DE", Language::German}, LocaleCase{"es_MX", Language::Spanish},
        LocaleCase{"fr_CA.UTF-8", Language::French}, LocaleCase{"it_CH", Language::Italian},
        LocaleCase{"nl_BE", Language::Dutch}, LocaleCase{"pt_BR.UTF-8", Language::Portuguese},
        LocaleCase{"pt-PT", Language::Portuguese}, LocaleCase{"ja_JP.UTF-8", Language::Japanese},
        LocaleCase{"en_GB.UTF-8", Language::English}, LocaleCase{"sv_SE.UTF-8", Language::English},
        LocaleCase{"C", Language::English}, LocaleCase{"POSIX", Language::English},
        LocaleCase{"", Language::English},
        // Not a language prefix: "dex" is no German.
        LocaleCase{"dex_DE", Language::English}));

// The arguments are tried from left to right. Null and the empty string both count as unset, but a
// set value that names none of the languages still ends the search, with English as the result.
TEST(LocaleEnvironment, FirstSetVariableDecidesInPosixOrder) {
    EXPECT_EQ(ui::LanguageFromLocaleEnvironment("fr_FR", "de_DE", "ja_JP"), Language::French);
    EXPECT_EQ(ui::LanguageFromLocaleEnvironment(nullptr, "de_DE", "ja_JP"), Language::German);
    EXPECT_EQ(ui::LanguageFromLocaleEnvironment("", "", "ja_JP.UTF-8"), Language::Japanese);
    // A set LC_ALL of "C" wins over a German LANG.
    EXPECT_EQ(ui::LanguageFromLocaleEnvironment("C", nullptr, "de_DE"), Language::English);
    EXPECT_EQ(ui::LanguageFromLocaleEnvironment(nullptr, nullptr, nullptr), Language::English);
}

TEST(LanguageIds, OnlyThePrimaryLanguageCounts) {
    // A Windows language id keeps the primary language in its low ten bits and the regional
    // variant above them. 0x0407 and 0x0807 both leave 0x07 and so give German; 0x041D leaves
    // 0x1D, which has no table, and falls back to English.
    const std::map<unsigned short, Language> cases = {
        {0x0407, Language::German},     {0x0807, Language::German},
        {0x0C0A, Language::Spanish},    {0x040C, Language::French},
        {0x0410, Language::Italian},    {0x0813, Language::Dutch},
        {0x0416, Language::Portuguese}, {0x0816, Language::Portuguese},
        {0x0409, Language::English},    {0x0809, Language::English},
        {0x0411, Language::Japanese},   {0x041D, Language::English}};
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(ui::LanguageFromLangId(id), expected) << std::hex << id;
    }
}

// Installs the panel's real resources for one test. The module pointer is global state, so the
// destructor clears it again and the next test starts without one.
class StringLookup : public ::testing::Test {
  protected:
    StringLookup() { ui::SetResourceModule(&res::PanelResources()); }
    ~StringLookup() override { ui::SetResourceModule(nullptr); }
};

TEST_F(StringLookup, EachLanguageGetsItsOwnTable) {
    for (Language l : kAll) {
        // Lives for one pass of the loop, so each override has ended before the next language is
        // pinned.
        ui::ScopedLanguage pinned(l);
        // Fetches the table directly, which gives LoadText a second route to be compared with.
        const ui::StringTable* table = res::PanelResources().FindStrings(l);
        ASSERT_NE(table, nullptr) << ui::LanguageName(l);
        EXPECT_EQ(ui::CurrentLanguage(), l);
        EXPECT_EQ(ui::LoadText(res::IDS_STR_TITLE), std::wstring(table->Find(res::IDS_STR_TITLE)))
            << ui::LanguageName(l);
    }
}

// Overrides nest like a stack: the end of the inner one must bring back Dutch, the override around
// it, and not the default language.
TEST_F(StringLookup, OverrideIsRestoredWhenItsScopeEnds) {
    ui::ScopedLanguage outer(Language::Dutch);
    {
        ui::ScopedLanguage inner(Language::Japanese);
        EXPECT_EQ(ui::CurrentLanguage(), Language::Japanese);
    }
    EXPECT_EQ(ui::CurrentLanguage(), Language::Dutch);
}

// Two tiny tables cover the four cases: id 1 is in both, 2 only in English, 3 only in German and 4
// in neither. The outcome therefore does not depend on the panel's own texts.
TEST(StringFallback, MissingStringsComeFromEnglishOrNotAtAll) {
    static const ui::StringEntry english[] = {{1, L"one"}, {2, L"two"}};
    static const ui::StringEntry german[] = {{1, L"eins"}, {3, L"drei"}};
    // The last value is the number of entries and has to be kept in step with the array above.
    const ui::StringTable en{Language::English, english, 2};
    const ui::StringTable de{Language::German, german, 2};
    ui::ResourceModule module;
    module.strings = {&de, &en};
    // The module is a local, so it must be detached before the test returns. The checks that
    // follow are all EXPECT, which carry on after a failure, so the reset further down is always
    // reached.
    ui::SetResourceModule(&module);
    ui::ScopedLanguage pinned(Language::German);
    EXPECT_EQ(ui::LoadText(1), L"eins");
    EXPECT_EQ(ui::LoadText(2), L"two");   // German lacks it
    EXPECT_EQ(ui::LoadText(3), L"drei");  // only German has it
    EXPECT_FALSE(ui::LoadText(4).has_value());
    // A language without a table of its own reads English.
    EXPECT_EQ(ui::LoadText(1, Language::Italian), L"one");
    ui::SetResourceModule(nullptr);
    EXPECT_FALSE(ui::LoadText(1).has_value());
}

// ---- the panel's tables ----

// The printf conversions of a text in order ("%5d", "%6d", ...).
std::vector<std::wstring> Conversions(const std::wstring& text) {
    // Reads flags, width, precision, length and type, and also takes "%%" as a conversion: "%5d of
    // 100%%" gives "%5d" and "%%". A space is a flag, as in printf, so a bare percent sign
    // followed by " de" is read as "% d".
    static const std::wregex conversion(L"%[-+ #0]*[0-9]*(\\.[0-9]+)?[hlL]*[diouxXcsSeEfgGp%]");
    std::vector<std::wstring> found;
    // A default-constructed iterator marks the end of the matches.
    for (std::wsregex_iterator it(text.begin(), text.end(), conversion), end; it != end; ++it) {
        found.push_back(it->str());
    }
    return found;
}

int Count(const std::wstring& text, const std::wstring& part) {
    int n = 0;
    // Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The first inner loop finds repeated and extra ids, the second finds missing ones; together they
// prove that the id sets are equal. English runs through the same checks against itself.
TEST(PanelStrings, EveryLanguageHasExactlyTheEnglishIdsWithCompatibleTexts) {
    const ui::StringTable& english = res::EnglishStrings();
    // With an empty English table the second loop would have nothing to compare and would pass.
    ASSERT_GT(english.count, 0u);
    for (Language l : kAll) {
        const ui::StringTable* table = res::PanelResources().FindStrings(l);
        ASSERT_NE(table, nullptr) << ui::LanguageName(l);
        EXPECT_EQ(table->language, l);
        std::map<unsigned, int> seen;
        for (size_t i = 0; i < table->count; ++i) {
            const ui::StringEntry& e = table->entries[i];
            // A new id starts at 0 and becomes 1; a repeated one reaches 2 and fails.
            EXPECT_EQ(++seen[e.id], 1) << ui::LanguageName(l) << " repeats " << e.id;
            EXPECT_NE(english.Find(e.id), nullptr) << ui::LanguageName(l) << " has extra " << e.id;
        }
        for (size_t i = 0; i < english.count; ++i) {
            const unsigned id = english.entries[i].id;
            const std::wstring en = english.entries[i].text;
            const wchar_t* text = table->Find(id);
            // Has to be an ASSERT, because the next step builds a string from this pointer.
            ASSERT_NE(text, nullptr) << ui::LanguageName(l) << " lacks " << id;
            const std::wstring t = text;
            EXPECT_FALSE(t.empty()) << ui::LanguageName(l) << " " << id;
            // Formatting reads the same arguments in every language.
            EXPECT_EQ(Conversions(t), Conversions(en)) << ui::LanguageName(l) << " " << id;
            // Placeholders are only counted, so a translation may put them elsewhere in the
            // sentence.
            for (const wchar_t* placeholder : {res::kModelPlaceholder, res::kVersionPlaceholder}) {
                EXPECT_EQ(Count(t, placeholder), Count(en, placeholder))
                    << ui::LanguageName(l) << " " << id;
            }
            EXPECT_EQ(Count(t, L"\n"), Count(en, L"\n")) << ui::LanguageName(l) << " " << id;
        }
    }
}

TEST(PanelStrings, NonEnglishTablesAreTranslations) {
    // Texts every translation must change; a table copied from English fails here.
    const unsigned mustDiffer[] = {
        res::IDS_STR_TITLE, res::IDS_CONNECT_DEVICE, res::IDS_STR_NO_DEV, res::IDS_MATCH_RATE,
        res::IDS_REVERT,    res::IDS_BUFFER_GROUP,   res::IDS_CREDIT,     res::IDS_WINDOWS_SOUND};
    for (Language l : kAll) {
        // English would be compared with itself and fail.
        if (l == Language::English)
            continue;
        const ui::StringTable* table = res::PanelResources().FindStrings(l);
        ASSERT_NE(table, nullptr);
        for (unsigned id : mustDiffer) {
            ASSERT_NE(table->Find(id), nullptr);
            EXPECT_NE(std::wstring(table->Find(id)), std::wstring(res::EnglishStrings().Find(id)))
                << ui::LanguageName(l) << " " << id;
        }
    }
}

TEST(PanelStrings, TitleBlankAndReadmeNamesPerLanguage) {
    // The suffixes are file name parts and not language codes throughout: Japanese uses JP, where
    // its locale names begin with "ja".
    const std::map<Language, std::wstring> readme = {
        {Language::German, L"DE"},  {Language::Spanish, L"ES"}, {Language::French, L"FR"},
        {Language::Italian, L"IT"}, {Language::Dutch, L"NL"},   {Language::Portuguese, L"PT"},
        {Language::English, L"EN"}, {Language::Japanese, L"JP"}};
    for (Language l : kAll) {
        const ui::StringTable* table = res::PanelResources().FindStrings(l);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(std::wstring(table->Find(res::IDS_APP_TITLE)), L" ") << ui::LanguageName(l);
        EXPECT_EQ(std::wstring(table->Find(res::IDS_README_NAME)),
                  L"Readme\\Readme_" + readme.at(l) + L".htm")
            << ui::LanguageName(l);
    }
    // The English title is what a second start searches for.
    EXPECT_EQ(std::wstring(res::EnglishStrings().Find(res::IDS_STR_TITLE)),
              L"__MODEL__ Driver Settings");
}

}  // namespace
