/*
 * Answers a file search for a single path: the path is looked up with stat and the caller's record
 * is filled from the result. The handle returned holds no search state; it exists so that
 * FindClose can tell it from handles of other kinds.
 */
#include <sys/stat.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "platform/posix/objects.h"
#include "platform/posix/text.h"
#include "platform/winapi.h"

namespace posix_platform {
namespace {

// A finished search: FindFirstFileW looks up exactly one path, so there is nothing to resume.
class FileSearch : public KernelObject {};

}  // namespace
}  // namespace posix_platform

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
    if (fileName == nullptr || findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = posix_platform::Utf8(fileName);
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Fields not set below, such as the file times, read as zero.
    std::memset(findData, 0, sizeof *findData);
    findData->dwFileAttributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    // FILE_ATTRIBUTE_NORMAL stands only where no other attribute is set.
    if (findData->dwFileAttributes == 0)
        findData->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    // A size of 0x140000000 bytes gives high 1 and low 0x40000000.
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    findData->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    findData->nFileSizeLow = static_cast<DWORD>(size);
    // The last name of the path, cut to fit as the system cuts it.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // Both "dir/sub" and "dir/sub/" give "sub"; a path without a slash is the name itself.
    const size_t slash = path.rfind('/');
    const std::wstring name =
        posix_platform::Wide(slash == std::string::npos ? path : path.substr(slash + 1));
    const size_t chars = name.size() < MAX_PATH - 1 ? name.size() : MAX_PATH - 1;
    std::wmemcpy(findData->cFileName, name.data(), chars);
    findData->cFileName[chars] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return posix_platform::InsertHandle(std::make_shared<posix_platform::FileSearch>());
}

BOOL FindClose(HANDLE findFile) {
    // The cast refuses live handles of other kinds, which CloseHandle alone would close.
    if (!std::dynamic_pointer_cast<posix_platform::FileSearch>(
            posix_platform::LookupHandle(findFile))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(findFile);
}
