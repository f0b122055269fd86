#include "tools/probe/host_system.h"

#include "platform/winapi.h"

#if defined(_WIN32)
#include <vector>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#endif

namespace probe {

#if defined(_WIN32)

bool StandardErrorIsTerminal() {
    // Only a console has a console mode; the NUL device is a character device too.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return err != nullptr && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode) != 0;
}

namespace {

std::string FileOfModule(HMODULE module) {
    std::vector<char> name(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameA(module, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0)
            return "";
        if (n < name.size())
            return std::string(name.data(), n);
        if (name.size() >= 32768)
            return "";
        name.resize(name.size() * 2);
    }
}

}  // namespace

#else

bool StandardErrorIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

namespace {

// The platform subset maps registry names onto the POSIX file it opens; ask the dynamic
// loader which file that was, through a symbol every in-process server exports.
std::string FileOfModule(HMODULE module) {
    void* symbol = reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject"));
    Dl_info info{};
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr)
        return "";
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr)
        return info.dli_fname;
    return resolved;
}

}  // namespace

#endif

std::string LoadedModulePath(const std::string& registeredPath, std::string* error) {
    if (registeredPath.empty()) {
        *error = "no module registered";
        return "";
    }
    HMODULE module = LoadLibraryA(registeredPath.c_str());
    if (module == nullptr) {
        *error = "cannot be loaded";
        return "";
    }
    std::string file = FileOfModule(module);
    FreeLibrary(module);
    if (file.empty())
        *error = "loaded, but its file is unknown";
    return file;
}

}  // namespace probe
