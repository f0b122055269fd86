// Conversions between the wide strings of the W functions and UTF-8, inside the subset.
#pragma once

#include <string>

namespace posix_platform {

std::string Utf8(const wchar_t* text);  // null gives ""

// Malformed UTF-8 bytes stand for themselves.
std::wstring Wide(const std::string& text);

}  // namespace posix_platform
