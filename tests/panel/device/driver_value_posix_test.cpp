// The driver's registry values as the panel reads them, in a fresh registry store.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "panel/device/device.h"
#include "platform/posix/hooks.h"
#include "platform/winapi.h"
#include "tests/platform/registry_fixture.h"

namespace {

// Relative to HKEY_CLASSES_ROOT. The tests hold only while this is the same key that
// ReadDriverValue opens.
constexpr const char* kDriverKey = "CLSID\\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}\\MERVAKEY";
constexpr size_t kBufferBytes = sizeof(panel::DriverValue);

// Values go in through the ANSI registry calls and come back as wide text through ReadDriverValue,
// so each test covers the stored form as well as the read.
class DriverValue : public RegistryFixture {
  protected:
    // Creates the key on first use and keeps the handle for the rest of the test. A test that
    // reads before it sets anything therefore meets a registry without the key.
    HKEY DriverKey() {
        if (key_ == nullptr) {
            EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, kDriverKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key_, nullptr),
                      ERROR_SUCCESS);
        }
        return key_;
    }
    // The added 1 stores the terminator too: "1.2.3" is passed as 6 bytes. An empty name sets the
    // key's default value.
    void SetString(const char* name, const std::string& text) {
        ASSERT_EQ(RegSetValueExA(DriverKey(), name, 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
    }
    // Stores the bytes exactly as given, with no terminator added. REG_BINARY and REG_DWORD data
    // is not converted by the ANSI call, unlike REG_SZ.
    void SetRaw(const char* name, DWORD type, const void* data, size_t bytes) {
        ASSERT_EQ(RegSetValueExA(DriverKey(), name, 0, type, static_cast<const BYTE*>(data),
                                 static_cast<DWORD>(bytes)),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // Still null when the test never set a value. The handle is closed ahead of the base class
        // teardown.
        if (key_ != nullptr)
            RegCloseKey(key_);
        RegistryFixture::TearDown();
    }

    // Reads with a buffer full of marks; checks the key was closed and the text terminated.
    bool Read(const wchar_t* name, std::wstring* text) {
        panel::DriverValue buffer;
        // Marks rather than zeros, so that a terminator found later must have been written by
        // ReadDriverValue.
        std::wmemset(buffer, L'#', panel::kDriverValueChars);
        // Compared as a before and after pair because the fixture's own handle may be open during
        // the read.
        const size_t keysBefore = posix_platform::OpenRegistryKeyCount();
        const bool ok = panel::ReadDriverValue(name, buffer);
        EXPECT_EQ(posix_platform::OpenRegistryKeyCount(), keysBefore) << "the key is closed";
        const wchar_t* end = std::wmemchr(buffer, L'\0', panel::kDriverValueChars);
        EXPECT_NE(end, nullptr) << "the buffer is terminated";
        // The text is handed back on failure too, which lets the tests check that a refused value
        // leaves an empty string and not a truncated one.
        text->assign(buffer, end != nullptr ? static_cast<size_t>(end - buffer) : 0);
        return ok;
    }

  private:
    HKEY key_ = nullptr;
};

TEST_F(DriverValue, MissingKeyOrValueIsAbsent) {
    std::wstring text;
    EXPECT_FALSE(Read(panel::kVersionValue, &text));
    EXPECT_TRUE(text.empty());
    // This creates the key with one value in it, so the reads that follow meet a missing value
    // where the first read met a missing key.
    SetString("copyright", "(c) the makers");
    EXPECT_FALSE(Read(panel::kVersionValue, &text));
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(Read(panel::kInstallFolderValue, &text));
    EXPECT_TRUE(Read(panel::kCopyrightValue, &text));
    EXPECT_EQ(text, L"(c) the makers");
}

TEST_F(DriverValue, DefaultAndNamedValuesAreRead) {
    SetString("", "C:\\Program Files\\Merva");
    SetString("version", "1.2.3");
    std::wstring text;
    EXPECT_TRUE(Read(panel::kInstallFolderValue, &text));
    EXPECT_EQ(text, L"C:\\Program Files\\Merva");
    EXPECT_TRUE(Read(panel::kVersionValue, &text));
    EXPECT_EQ(text, L"1.2.3");
}

// Sizes in bytes are those of the stored wide text, terminator included: a value must fit
// strictly inside the buffer.
TEST_F(DriverValue, OnlyValuesSmallerThanTheBufferAreRead) {
    struct Case {
        size_t chars;  // without terminator
        bool read;
    };
    // With N characters in the buffer, a text of N - 2 takes N - 1 with its terminator and is
    // read. A text of N - 1 fills all N and is refused. The empty text comes last, right after
    // refusals, and must still count as present.
    const size_t most = panel::kDriverValueChars;
    for (const Case& c : {Case{most - 2, true}, Case{most - 1, false}, Case{most, false},
                          Case{4 * most, false}, Case{0, true}}) {
        const std::string stored(c.chars, 'v');
        SetString("version", stored);
        std::wstring text;
        EXPECT_EQ(Read(panel::kVersionValue, &text), c.read) << c.chars;
        EXPECT_EQ(text, c.read ? std::wstring(c.chars, L'v') : std::wstring()) << c.chars;
    }
}

TEST_F(DriverValue, ValuesWithoutTerminatorOrOfOtherTypesEndInsideTheBuffer) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<uint8_t> bytes;
        bool read;
        std::wstring text;
    };
    // The size leaves out the string's own terminator, so the reader has to supply one.
    auto wide = [](const std::wstring& w) {
        const auto* p = reinterpret_cast<const uint8_t*>(w.data());
        return std::vector<uint8_t>(p, p + w.size() * sizeof(wchar_t));
    };
    const std::wstring longest(panel::kDriverValueChars - 1, L'w');
    // The longest accepted value leaves room for exactly one terminator. The single byte 0x41 is
    // less than one wide character, so it yields empty text, yet the value still counts as read.
    const std::vector<Case> cases = {
        {"unterminated short", REG_BINARY, wide(L"abc"), true, L"abc"},
        {"unterminated longest", REG_BINARY, wide(longest), true, longest},
        {"unterminated full buffer", REG_BINARY, wide(std::wstring(panel::kDriverValueChars, L'w')),
         false, L""},
        {"empty", REG_BINARY, {}, true, L""},
        {"half a character", REG_BINARY, {0x41}, true, L""},
        // Four bytes are one wide character here; the type is not looked at.
        {"dword", REG_DWORD, {0x41, 0, 0, 0}, true, L"A"},
    };
    for (const Case& c : cases) {
        SetRaw("copyright", c.type, c.bytes.data(), c.bytes.size());
        std::wstring text;
        EXPECT_EQ(Read(panel::kCopyrightValue, &text), c.read) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    static_assert(kBufferBytes == panel::kDriverValueChars * sizeof(wchar_t), "buffer size");
}

}  // namespace
