// Registers or unregisters an in-process server, as the system's registration tool does:
// load the module by the path given and call its DllRegisterServer or DllUnregisterServer.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/winapi.h"

namespace {

// The system tool's exit codes.
constexpr int kFailArguments = 1;
constexpr int kFailLoad = 3;
constexpr int kFailEntry = 4;
constexpr int kFailRegistration = 5;

using EntryPoint = HRESULT(STDMETHODCALLTYPE*)();

bool IsSwitch(const char* arg, const char* name) {
    return (arg[0] == '/' || arg[0] == '-') && std::strcmp(arg + 1, name) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    bool silent = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (IsSwitch(argv[i], "u")) {
            unregister = true;
        } else if (IsSwitch(argv[i], "s")) {
            silent = true;
        } else if (path == nullptr) {
            // Anything that is not a known switch is the module: POSIX paths start with '/'.
            path = argv[i];
        } else {
            std::fprintf(stderr, "merva-regsvr: unexpected argument %s\n", argv[i]);
            path = nullptr;
            break;
        }
    }
    if (path == nullptr) {
        std::fprintf(stderr, "usage: merva-regsvr [/u] [/s] MODULE\n");
        return kFailArguments;
    }
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) {
        std::fprintf(stderr, "merva-regsvr: cannot load %s\n", path);
        return kFailLoad;
    }
    const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto entry =
        reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(module, entryName)));
    if (entry == nullptr) {
        std::fprintf(stderr, "merva-regsvr: %s has no %s\n", path, entryName);
        FreeLibrary(module);
        return kFailEntry;
    }
    const HRESULT hr = entry();
    FreeLibrary(module);
    if (FAILED(hr)) {
        std::fprintf(stderr, "merva-regsvr: %s in %s failed with 0x%08X\n", entryName, path,
                     static_cast<unsigned>(hr));
        return kFailRegistration;
    }
    if (!silent)
        std::printf("%s in %s succeeded.\n", entryName, path);
    return 0;
}
