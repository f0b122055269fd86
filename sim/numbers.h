// Numbers in the text of commands and script entries, read as the command interpreter reads
// them: the whole word or nothing.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

namespace sim {
namespace detail {

// A decimal integer within [lo, hi].
inline bool ParseInt(const std::string& text, long long lo, long long hi, long long* out) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Decimal or 0x-prefixed hexadecimal, never negative.
inline bool ParseUnsigned(const std::string& text, unsigned long long* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

}  // namespace detail
}  // namespace sim
