#include "tests/panel/screens/text_fit.h"

#include <cstdint>
#include <cstdio>

namespace screens {

namespace {

std::string Utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
    return out;
}

std::wstring WindowText(HWND h) {
    const int length = GetWindowTextLengthW(h);
    std::wstring text(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
    const int got = GetWindowTextW(h, &text[0], static_cast<int>(text.size()));
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

std::wstring ClassOf(HWND h) {
    wchar_t name[64] = {};
    GetClassNameW(h, name, 64);
    return name;
}

// A device context of `control` with the control's font selected; restores both on exit.
class FontDc {
  public:
    explicit FontDc(HWND control) : control_(control), dc_(GetDC(control)) {
        HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
        old_ = SelectObject(dc_, font != nullptr ? font : GetStockObject(SYSTEM_FONT));
        GetTextMetricsW(dc_, &metrics_);
    }
    ~FontDc() {
        SelectObject(dc_, old_);
        ReleaseDC(control_, dc_);
    }
    FontDc(const FontDc&) = delete;
    FontDc& operator=(const FontDc&) = delete;

    HDC dc() const { return dc_; }
    const TEXTMETRICW& metrics() const { return metrics_; }

    // The size DrawText gives `text` at most `width` wide (wrapping at words when asked).
    SIZE Calc(const std::wstring& text, LONG width, UINT flags) const {
        RECT r{0, 0, width, 0};
        std::wstring copy = text;  // DrawText may write into the text with some flags
        DrawTextW(dc_, &copy[0], static_cast<int>(copy.size()), &r, flags | DT_CALCRECT);
        return SIZE{r.right - r.left, r.bottom - r.top};
    }

  private:
    HWND control_;
    HDC dc_;
    HGDIOBJ old_ = nullptr;
    TEXTMETRICW metrics_{};
};

}  // namespace

TextRoom MeasureIn(HWND control, const std::wstring& text) {
    TextRoom fit;
    RECT client{};
    GetClientRect(control, &client);
    const FontDc font(control);
    const LONG style = static_cast<LONG>(GetWindowLongPtrW(control, GWL_STYLE));
    const std::wstring kind = ClassOf(control);
    fit.room = SIZE{client.right, client.bottom};
    if (_wcsicmp(kind.c_str(), L"Static") == 0) {
        // Left, centred and right-aligned statics wrap at words; the other text kinds keep
        // one line and clip.
        const LONG type = style & SS_TYPEMASK;
        const bool wraps = type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT;
        UINT flags = DT_EXPANDTABS | (wraps ? DT_WORDBREAK : DT_SINGLELINE);
        if ((style & SS_NOPREFIX) != 0)
            flags |= DT_NOPREFIX;
        fit.needed = font.Calc(text, client.right, flags);
        fit.unwrapped = font.Calc(text, 0, flags & ~static_cast<UINT>(DT_WORDBREAK)).cx;
        return fit;
    }
    if (_wcsicmp(kind.c_str(), L"Button") == 0) {
        fit.needed = font.Calc(text, client.right, DT_SINGLELINE);
        fit.unwrapped = fit.needed.cx;
        const LONG type = style & BS_TYPEMASK;
        const int edgeX = GetSystemMetrics(SM_CXEDGE);
        const int edgeY = GetSystemMetrics(SM_CYEDGE);
        if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON ||
            type == BS_AUTORADIOBUTTON || type == BS_3STATE || type == BS_AUTO3STATE) {
            // The box and the gap before the label.
            fit.room.cx -= GetSystemMetrics(SM_CXMENUCHECK) + 2 * edgeX;
        } else if (type == BS_GROUPBOX) {
            // The frame's corner and a little line before the caption, and as much after it.
            fit.room.cx -= 2 * font.metrics().tmAveCharWidth;
        } else {
            // The raised edge and the focus rectangle inside it, on each side.
            fit.room.cx -= 2 * (2 * edgeX + 1);
            fit.room.cy -= 2 * edgeY;
        }
        return fit;
    }
    // Lists and sliders draw no label of their own.
    fit.needed = SIZE{0, 0};
    return fit;
}

std::vector<std::string> TextsThatDoNotFit(HWND dialog) {
    std::vector<std::string> misfits;
    for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        if ((GetWindowLongPtrW(c, GWL_STYLE) & WS_VISIBLE) == 0)
            continue;
        const std::wstring text = WindowText(c);
        if (text.empty())
            continue;
        const TextRoom fit = MeasureIn(c, text);
        if (fit.Fits())
            continue;
        char sizes[128];
        std::snprintf(sizes, sizeof(sizes), "needs %ldx%ld (%ld wide unwrapped), has %ldx%ld",
                      static_cast<long>(fit.needed.cx), static_cast<long>(fit.needed.cy),
                      static_cast<long>(fit.unwrapped), static_cast<long>(fit.room.cx),
                      static_cast<long>(fit.room.cy));
        misfits.push_back("control " + std::to_string(GetDlgCtrlID(c)) + " \"" + Utf8(text) +
                          "\" " + sizes);
    }
    return misfits;
}

std::string DialogFontDescription(HWND dialog) {
    const FontDc font(dialog);
    // The face actually loaded; GetTextFace gives back the name the dialog asked for.
    std::wstring family;
    const UINT size = GetOutlineTextMetricsW(font.dc(), 0, nullptr);
    if (size >= sizeof(OUTLINETEXTMETRICW)) {
        std::vector<char> buffer(size);
        auto* otm = reinterpret_cast<OUTLINETEXTMETRICW*>(buffer.data());
        if (GetOutlineTextMetricsW(font.dc(), size, otm) != 0) {
            const auto offset = reinterpret_cast<uintptr_t>(otm->otmpFullName);
            if (offset > 0 && offset < size)
                family = reinterpret_cast<const wchar_t*>(buffer.data() + offset);
        }
    }
    const TEXTMETRICW& m = font.metrics();
    char cell[64];
    std::snprintf(cell, sizeof(cell), " (height %ld, average width %ld)",
                  static_cast<long>(m.tmHeight), static_cast<long>(m.tmAveCharWidth));
    return Utf8(family.empty() ? L"?" : family) + cell;
}

bool DialogFaceHasJapanese(HWND dialog) {
    const FontDc font(dialog);
    // Kana and kanji of the panel's texts; the glyph lookup sees the face alone, not the
    // fonts linked to it.
    const wchar_t sample[] = L"設定デバイス";
    WORD glyphs[6] = {};
    if (GetGlyphIndicesW(font.dc(), sample, 6, glyphs, GGI_MARK_NONEXISTING_GLYPHS) != 6)
        return false;
    for (WORD g : glyphs) {
        if (g == 0xFFFF)
            return false;
    }
    return true;
}

}  // namespace screens
