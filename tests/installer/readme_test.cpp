// The README documents that the driver package ships: one per language of the panel, under the
// name the panel asks for in that language, quoting the panel's own texts, and describing the
// buffer levels with the sizes the driver really uses.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "panel/resources/panel_resources.h"
#include "platform/posix/text.h"
#include "protocol/tables.h"

namespace {

using namespace res;
using posix_platform::Utf8;

struct Document {
    const char* file;  // below the package's Readme folder
    const ui::StringTable& (*strings)();
    bool spaced;  // false where the language joins sentences without blanks
};

void PrintTo(const Document& document, std::ostream* out) {
    *out << document.file;
}

const Document kDocuments[] = {
    {"Readme_EN.htm", res::EnglishStrings, true},    {"Readme_DE.htm", res::GermanStrings, true},
    {"Readme_ES.htm", res::SpanishStrings, true},    {"Readme_FR.htm", res::FrenchStrings, true},
    {"Readme_IT.htm", res::ItalianStrings, true},    {"Readme_NL.htm", res::DutchStrings, true},
    {"Readme_PT.htm", res::PortugueseStrings, true}, {"Readme_JP.htm", res::JapaneseStrings, false},
};

// Panel texts a reader looks for in the document: what the controls are called and what the
// messages say.
const unsigned kQuotedStrings[] = {
    IDS_STR_TITLE,        IDS_STR_NO_DEV, IDS_CONNECT_DEVICE,
    IDS_CONF_WAVE,        IDS_CONF_MIDI,  IDS_APPLY_QUESTION,
    IDS_BUFFER_GROUP,     IDS_MIN,        IDS_MAX,
    IDS_PERFORMANCE,      IDS_REAL_TIME,  IDS_STABILITY,
    IDS_ASIO_BUFFER_SIZE, IDS_NO_RATE,    IDS_WINDOWS_SOUND,
    IDS_MATCH_RATE,       IDS_APPLY,      IDS_REVERT,
    IDS_DEFAULT,          IDS_CLOSE,      IDS_README,
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// What a browser shows, for comparing: no tags, entities resolved, every run of blanks one
// blank (or none at all for a language written without them).
std::string Visible(const std::string& text, bool spaced) {
    std::string plain = std::regex_replace(text, std::regex("<[^>]*>"), "");
    plain = ReplaceAll(plain, "&lt;", "<");
    plain = ReplaceAll(plain, "&gt;", ">");
    plain = ReplaceAll(plain, "&quot;", "\"");
    plain = ReplaceAll(plain, "&amp;", "&");
    return std::regex_replace(plain, std::regex("\\s+"), spaced ? " " : "");
}

class ReadmeDocument : public ::testing::TestWithParam<Document> {
  protected:
    std::string Html() const {
        return ReadFile(std::string(MERVA_README_DIR "/") + GetParam().file);
    }
};

TEST_P(ReadmeDocument, IsTheFileThePanelOpensInItsLanguage) {
    const wchar_t* name = GetParam().strings().Find(IDS_README_NAME);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(Utf8(name), std::string("Readme\\") + GetParam().file);
    EXPECT_FALSE(Html().empty()) << GetParam().file << " is missing or empty";
}

TEST_P(ReadmeDocument, DeclaresItsEncodingAndIsValidUtf8) {
    const std::string html = Html();
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    // Decoding as UTF-8 must not fail anywhere: a stray 8-bit byte shows as garbage.
    for (size_t i = 0; i < html.size();) {
        const auto lead = static_cast<unsigned char>(html[i]);
        const size_t length = lead < 0x80         ? 1
                              : (lead >> 5) == 6  ? 2
                              : (lead >> 4) == 14 ? 3
                              : (lead >> 3) == 30 ? 4
                                                  : 0;
        ASSERT_NE(length, 0u) << "bad byte at offset " << i;
        ASSERT_LE(i + length, html.size());
        for (size_t k = 1; k < length; ++k)
            ASSERT_EQ(static_cast<unsigned char>(html[i + k]) >> 6, 2u) << "offset " << i + k;
        i += length;
    }
}

TEST_P(ReadmeDocument, QuotesThePanelTextsOfItsLanguage) {
    const bool spaced = GetParam().spaced;
    const std::string visible = Visible(Html(), spaced);
    for (unsigned id : kQuotedStrings) {
        const wchar_t* text = GetParam().strings().Find(id);
        ASSERT_NE(text, nullptr) << id;
        std::string quoted = ReplaceAll(Utf8(text), "__MODEL__", "KAVELO-6");
        quoted = Visible(ReplaceAll(quoted, "\n", " "), spaced);
        EXPECT_NE(visible.find(quoted), std::string::npos)
            << GetParam().file << " does not quote string " << id << ": " << quoted;
    }
}

TEST_P(ReadmeDocument, ListsTheBufferSizeOfEveryLevelAt48kHz) {
    const std::string html = Html();
    for (int level = 0; level < protocol::kLevelCount; ++level) {
        // The row of level p shows the number p + 1, as the slider does.
        const std::regex row("<tr><td>" + std::to_string(level + 1) + "( \\([^)<]*\\))?</td><td>" +
                             std::to_string(protocol::levelBufferSizes[0][level]) + "</td>");
        EXPECT_TRUE(std::regex_search(html, row)) << GetParam().file << ", level " << level + 1;
    }
    EXPECT_EQ(html.find("<tr><td>11"), std::string::npos) << "there are ten levels";
}

INSTANTIATE_TEST_SUITE_P(Languages, ReadmeDocument, ::testing::ValuesIn(kDocuments),
                         [](const ::testing::TestParamInfo<Document>& info) {
                             return std::string(info.param.file).substr(7, 2);
                         });

}  // namespace
