#include "panel/dialogs/readme.h"

#include <optional>

#include "panel/device/device.h"
#include "panel/resources/ids.h"
#include "panel/ui/desktop.h"
#include "panel/ui/strings.h"
#include "platform/winapi.h"

namespace panel {

std::wstring GetReadmePath() {
    DriverValue folder;
    if (!ReadDriverValue(kInstallFolderValue, folder) || folder[0] == L'\0')
        return {};
    const std::optional<std::wstring> name = ui::LoadText(res::IDS_README_NAME);
    if (!name)
        return {};
    // A folder that already ends in a backslash gives two in a row; the file system takes
    // that as it is.
    return std::wstring(folder) + L"\\" + *name;
}

bool ReadmeExists() {
    const std::wstring path = GetReadmePath();
    if (path.empty())
        return false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void OpenReadme() {
    if (ReadmeExists())
        ui::OpenDocument(GetReadmePath());
}

}  // namespace panel
