// The driver's README: an HTML file in the user's language inside the folder the driver
// package was installed to.
#pragma once

#include <string>

namespace panel {

// The install folder from the driver's registry key and the file name of the user's language
// joined by one backslash; empty when either is missing.
std::wstring GetReadmePath();
// True when the path names an existing entry that is not a folder.
bool ReadmeExists();
// Hands the README to the user's program for HTML documents; nothing when it does not exist.
void OpenReadme();

}  // namespace panel
