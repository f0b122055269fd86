// The stream's report as one self-contained page: inline SVG plots, no script, nothing fetched.
#pragma once

#include <string>

#include "tools/probe/session.h"

namespace probe {

// What the page names besides the measured stream.
struct ReportContext {
    std::string driverName;
    StreamOptions options;
};

// The page's text. Every text from outside (the driver's name, script commands, file names) is
// escaped.
std::string ReportHtml(const StreamResult& result, const ReportContext& context);

// Writes ReportHtml() to `file`; false with *error when it cannot.
bool WriteReport(const std::string& file, const StreamResult& result, const ReportContext& context,
                 std::string* error);

// Text for HTML: & < > " ' escaped.
std::string EscapeHtml(const std::string& text);

}  // namespace probe
