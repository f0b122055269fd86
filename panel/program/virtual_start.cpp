#include "panel/program/virtual_start.h"

#include "panel/app/app.h"
#include "panel/dialogs/common.h"
#include "panel/resources/panel_resources.h"
#include "panel/ui/backend.h"
#include "panel/ui/dialog.h"
#include "panel/ui/resources.h"
#include "platform/winapi.h"

namespace panel {
namespace {

// The refusal names a file and a JSON key in UTF-8; a byte that does not start a valid UTF-8
// sequence stands for itself, so that nothing of the reason is lost.
std::wstring FromUtf8(const std::string& text) {
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        char32_t code = lead;
        char32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, least = 0x10000;
        }
        bool valid = lead < 0x80 || (length > 1 && i + length <= text.size());
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid || code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = lead;
            length = 1;
        }
        if (sizeof(wchar_t) == 2 && code >= 0x10000) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(code));
        }
        i += length;
    }
    return out;
}

}  // namespace

std::wstring RefusedConfigurationText(const std::string& refusal) {
    // For host developers trying the panel: English, as the configuration file and its
    // reasons are.
    return L"The virtual KAVELO-6 has no device: its configuration (MERVA_SIM_CONFIG) was "
           L"refused.\n\n" +
           FromUtf8(refusal);
}

void RunVirtualPanel(const sim::Component& device) {
    if (ui::CurrentResourceModule() == nullptr)
        ui::SetResourceModule(&res::PanelResources());
    const std::string refusal = device.ConfigurationRefusal();
    // Standard error is out of sight for a program with windows. A second start only hands
    // over to the running panel, which has told the user already.
    if (!refusal.empty()) {
        HANDLE running = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kSingleInstanceMutexName);
        if (running != nullptr)
            CloseHandle(running);
        else
            ui::CurrentBackend().ShowMessage(RefusedConfigurationText(refusal), PanelTitle(),
                                             ui::Buttons::Ok);
    }
    CDrvPropApp app;
    app.InitInstance();
}

}  // namespace panel
