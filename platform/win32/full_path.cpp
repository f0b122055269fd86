#include "platform/full_path.h"

namespace platformpath {

namespace {
bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}
}  // namespace

bool IsFullPath(const char* path) {
    if (path == nullptr)
        return false;
    const char c = path[0];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // "C:dir" is relative to that drive's current folder, "\dir" to the current drive.
    if (letter && path[1] == ':' && IsSeparator(path[2]))
        return true;
    return IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] != '\0' && !IsSeparator(path[2]);
}

}  // namespace platformpath
