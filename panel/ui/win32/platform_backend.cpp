// On Windows the framework runs real windows unless a test installs another backend.
#include "panel/ui/win32/win32_backend.h"

namespace ui {

Backend& PlatformBackend() {
    static win32::Win32Backend backend;
    return backend;
}

}  // namespace ui
