// Shows one of the panel's layouts with real windows, its texts taken from the string table
// of the user's language (LC_ALL under wine64). Arguments: the layout number (136, the
// default, or 187), then optionally --screenshot FILE.bmp to save the window and close, or
// --close-after MS to close by itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "panel/resources/panel_resources.h"
#include "panel/ui/desktop.h"
#include "panel/ui/dialog.h"
#include "platform/winapi.h"

namespace {

constexpr ui::TimerId kCloseTimer = 1;
// Long enough for the window to be drawn before it is captured.
constexpr unsigned kScreenshotDelayMs = 500;
constexpr WORD kBitmapFileMagic = 0x4D42;  // "BM"
constexpr WORD kBitsPerPixel = 24;

bool SaveWindowBitmap(HWND hwnd, const char* path) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof(info);
    info.biWidth = w;
    info.biHeight = h;
    info.biPlanes = 1;
    info.biBitCount = kBitsPerPixel;
    info.biCompression = BI_RGB;
    // Rows of three bytes a pixel, each padded to whole 32-bit words.
    const int stride = (w * 3 + 3) & ~3;
    std::vector<unsigned char> pixels(static_cast<size_t>(stride) * static_cast<size_t>(h));
    GetDIBits(memory, bitmap, 0, static_cast<UINT>(h), pixels.data(),
              reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    BITMAPFILEHEADER file{};
    file.bfType = kBitmapFileMagic;
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr)
        return false;
    std::fwrite(&file, sizeof(file), 1, out);
    std::fwrite(&info, sizeof(info), 1, out);
    std::fwrite(pixels.data(), 1, pixels.size(), out);
    return std::fclose(out) == 0;
}

class LayoutDemo : public ui::Dialog {
  public:
    LayoutDemo(int layout, const char* screenshot, unsigned closeAfter)
        : ui::Dialog(layout), screenshot_(screenshot), closeAfter_(closeAfter) {}

  protected:
    void DeclareHandlers(ui::HandlerTable& t) override {
        t.OnTimer([this](ui::TimerId) {
            KillTimer(kCloseTimer);
            if (screenshot_ != nullptr) {
                HWND hwnd = FindWindowW(L"#32770", Title().c_str());
                if (hwnd == nullptr || !SaveWindowBitmap(hwnd, screenshot_))
                    EndDialog(-1);
            }
            EndDialog(ui::kIdOk);
        });
    }
    bool OnInitDialog() override {
        ui::Dialog::OnInitDialog();
        SetTitle(ui::ReplaceAll(ui::LoadText(res::IDS_STR_TITLE).value_or(L""),
                                res::kModelPlaceholder, res::kModelName));
        if (TemplateId() == res::IDD_NODEVICE) {
            SetControlTexts(res::kNoDeviceControlTexts);
        } else {
            SetControlTexts(res::kSettingsControlTexts);
            // The settings dialog's notice when no package registered one.
            SetControlTexts({{res::IDC_NOTICE, res::IDS_NOTICE}});
        }
        if (screenshot_ != nullptr || closeAfter_ != 0) {
            SetTimer(kCloseTimer, closeAfter_ != 0 ? closeAfter_ : kScreenshotDelayMs);
        }
        return true;
    }

  private:
    const char* screenshot_;
    unsigned closeAfter_;
};

}  // namespace

int main(int argc, char** argv) {
    int layout = res::IDD_NODEVICE;
    const char* screenshot = nullptr;
    unsigned closeAfter = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            screenshot = argv[++i];
        } else if (std::strcmp(argv[i], "--close-after") == 0 && i + 1 < argc) {
            closeAfter = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            layout = std::atoi(argv[i]);
        }
    }
    ui::SetResourceModule(&res::PanelResources());
    ui::InitCommonControls();
    LayoutDemo demo(layout, screenshot, closeAfter);
    const int result = demo.DoModal();
    std::printf("layout %d ended with %d\n", layout, result);
    return result == ui::kIdOk ? 0 : 1;
}
