/*
 * Accepts paths that begin with either kind of slash; null gives false.
 */
#include "platform/full_path.h"

namespace platformpath {

bool IsFullPath(const char* path) {
    return path != nullptr && (path[0] == '/' || path[0] == '\\');
}

}  // namespace platformpath
