// How kernel component instances are named.
#pragma once

#include <cstdio>
#include <cwchar>

namespace protocol {

constexpr const char* kInstanceNameFormat = "\\\\.\\%s00%d";
constexpr const wchar_t* kInstanceNameFormatW = L"\\\\.\\%ls00%d";
constexpr const char* kInstanceStem = "Mervakrn";
constexpr const wchar_t* kInstanceStemW = L"Mervakrn";

constexpr int kDriverSlots = 8;     // the driver names slots 1 to 8
constexpr int kMainCandidates = 4;  // the main instance is sought among 1 to 4
constexpr int kPanelInstances = 4;  // the panel probes 1 to 4

// Room for "\\.\Mervakrn00" and any int.
constexpr int kInstanceNameChars = 32;

inline void FormatInstanceName(char (&out)[kInstanceNameChars], int number) {
    std::snprintf(out, sizeof out, kInstanceNameFormat, kInstanceStem, number);
}

inline void FormatInstanceName(wchar_t (&out)[kInstanceNameChars], int number) {
    std::swprintf(out, kInstanceNameChars, kInstanceNameFormatW, kInstanceStemW, number);
}

}  // namespace protocol
