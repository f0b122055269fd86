/*
 * Maps the Windows module calls onto the dynamic loader: an HMODULE is the handle dlopen returned.
 * LoadLibraryA and GetModuleHandleExA each take a reference to the module, and FreeLibrary gives
 * one back, so successful calls must be paired with it.
 */
#include <dlfcn.h>

#include <string>

#include "platform/winapi.h"

namespace {

// "C:\dir\Mervadrv.dll" style names from the registry become loadable POSIX paths.
std::string PosixModulePath(const char* name) {
    std::string path = name;
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    // The ending is compared in lower case, but the rest of the name keeps its case, since POSIX
    // file names depend on it: "drivers\Foo.DLL" becomes "drivers/Foo.so".
    const std::string dll = ".dll";
    if (path.size() >= dll.size()) {
        std::string tail = path.substr(path.size() - dll.size());
        for (char& c : tail)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (tail == dll)
            path.replace(path.size() - dll.size(), dll.size(), ".so");
    }
    return path;
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // RTLD_NOW makes a module with unresolved functions fail here rather than at their first call.
    void* module = dlopen(PosixModulePath(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        SetLastError(ERROR_FILE_NOT_FOUND);
    return static_cast<HMODULE>(module);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    void* symbol = module != nullptr && procName != nullptr ? dlsym(module, procName) : nullptr;
    if (symbol == nullptr)
        SetLastError(ERROR_INVALID_FUNCTION);
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    // The test is for equality, so this flag combined with another one is refused as well.
    if (flags != GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {  // lookups by name: not in the subset
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // With this flag moduleName is not text but an address inside the wanted module; dladdr finds
    // the file that contains it.
    Dl_info info{};
    if (moduleName == nullptr || dladdr(moduleName, &info) == 0 || info.dli_fname == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // Opening what is already loaded only counts one more reference to it.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = static_cast<HMODULE>(handle);
    return TRUE;
}

BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr || dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
