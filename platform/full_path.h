// Whether a path names its file from a root of its own, so that neither the process's current
// folder nor its current drive nor the search path takes part in finding it. The rules differ
// between the platforms; the answer is the one the platform's own file calls would give.
#pragma once

namespace platformpath {

// Windows: a drive letter, a colon and a separator ("C:\..."), or a UNC name ("\\server\...").
// POSIX: a leading separator ('/' or '\', which the platform subset takes as '/').
bool IsFullPath(const char* path);

}  // namespace platformpath
