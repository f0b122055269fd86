/*
 * Converts between wide strings, taken as one code point per character, and UTF-8 by shifting
 * six-bit groups, with no state kept between calls.
 */
#include "platform/posix/text.h"

#include <cstdint>

namespace posix_platform {

std::string Utf8(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text) {
        // A wide character is as wide as the result: nothing is sign-extended here.
        const uint32_t c = static_cast<uint32_t>(*text);  // NOLINT(bugprone-signed-char-misuse)
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Each following byte carries six bits: 0xE9 gives 0xC3 here, then 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring Wide(const std::string& text) {
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        // The mask drops the length bits of the lead: 0xC3 0xA9 has one extra byte, so 0xC3 & 0x3F
        // leaves 3, and (3 << 6) | 0x29 gives 0xE9.
        uint32_t c = lead & (0x7F >> extra);
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool wellFormed = i + extra < text.size();
        for (size_t k = 1; wellFormed && k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            wellFormed = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        if (wellFormed) {
            out += static_cast<wchar_t>(c);
            i += 1 + extra;
        } else {
            // Only the lead is consumed, so the bytes after it are decoded afresh: 0xC3 0x41 gives
            // 0xC3, then 'A'.
            out += static_cast<wchar_t>(lead);
            i += 1;
        }
    }
    return out;
}

}  // namespace posix_platform
