/*
 * Reads and drives an open Win32 dialog through window messages and copies its drawing into an RGB
 * picture. The view looks each control up again by id on every query and keeps only the dialog
 * handle. The user part changes a control first and then sends the dialog the notifications a real
 * action would cause, because changes made by message do not produce them. Everything goes through
 * SendMessageW, so the dialog has finished handling a step when the call returns.
 */
#include "tests/panel/screens/win32_screen.h"

#include <cstdlib>
#include <utility>

namespace screens {

namespace {

// The buffer has one extra place for the terminator, and the text is then cut to the count really
// copied: "OK" gives length 2, buffer 3, result 2. A null handle or a failed read gives an empty
// string.
std::wstring WindowText(HWND h) {
    if (h == nullptr)
        return {};
    const int length = GetWindowTextLengthW(h);
    std::wstring text(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
    const int got = GetWindowTextW(h, &text[0], static_cast<int>(text.size()));
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

}  // namespace

// A missing control answers -1, the same value as CB_ERR. Callers rely on it: the item loop runs
// zero times, a check box reads as unchecked and a selection as none.
LRESULT Win32View::Send(int id, UINT message, WPARAM w, LPARAM l) const {
    HWND h = GetDlgItem(dialog_, id);
    return h != nullptr ? SendMessageW(h, message, w, l) : -1;
}

std::wstring Win32View::Title() const {
    return WindowText(dialog_);
}

bool Win32View::Exists(int id) const {
    return GetDlgItem(dialog_, id) != nullptr;
}

std::wstring Win32View::Text(int id) const {
    return WindowText(GetDlgItem(dialog_, id));
}

bool Win32View::IsEnabled(int id) const {
    HWND h = GetDlgItem(dialog_, id);
    return h != nullptr && IsWindowEnabled(h);
}

bool Win32View::IsVisible(int id) const {
    HWND h = GetDlgItem(dialog_, id);
    // Tests the control's own style bit; IsWindowVisible would also demand that the parent windows
    // be visible.
    return h != nullptr && (GetWindowLongPtrW(h, GWL_STYLE) & WS_VISIBLE) != 0;
}

bool Win32View::IsChecked(int id) const {
    return Send(id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

ui::PixelRect Win32View::ScreenRect(int id) const {
    RECT r{};
    // A missing control leaves the rectangle all zero.
    if (HWND h = GetDlgItem(dialog_, id))
        GetWindowRect(h, &r);
    return ui::PixelRect{r.left, r.top, r.right, r.bottom};
}

std::vector<std::wstring> Win32View::Items(int id) const {
    std::vector<std::wstring> items;
    const LRESULT count = Send(id, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        // CB_GETLBTEXT takes no buffer size, so the buffer must be sized from the item's length
        // plus a terminator beforehand.
        const LRESULT length = Send(id, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        std::wstring item(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
        const LRESULT got =
            Send(id, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item[0]));
        item.resize(got > 0 ? static_cast<size_t>(got) : 0);
        // An unreadable item is kept as an empty string, so vector indices still match list
        // indices.
        items.push_back(item);
    }
    return items;
}

int Win32View::Selection(int id) const {
    const LRESULT sel = Send(id, CB_GETCURSEL, 0, 0);
    return sel < 0 ? -1 : static_cast<int>(sel);
}

int Win32View::SliderPos(int id) const {
    return static_cast<int>(Send(id, TBM_GETPOS, 0, 0));
}

int Win32View::SliderMax(int id) const {
    return static_cast<int>(Send(id, TBM_GETRANGEMAX, 0, 0));
}

int Win32View::ThumbScreenX(int id) const {
    RECT thumb{};
    // The trackbar reports the thumb in its client coordinates, hence the conversion to screen
    // coordinates below.
    Send(id, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
    POINT centre{(thumb.left + thumb.right) / 2, 0};
    ClientToScreen(GetDlgItem(dialog_, id), &centre);
    return centre.x;
}

int Win32View::TickScreenX(int id, int pos) const {
    HWND slider = GetDlgItem(dialog_, id);
    if (slider == nullptr)
        return -1;
    // The marks set on the trackbar, by position, and where the trackbar draws each.
    const int count = static_cast<int>(SendMessageW(slider, TBM_GETNUMTICS, 0, 0)) - 2;
    const auto* positions =
        reinterpret_cast<const DWORD*>(SendMessageW(slider, TBM_GETPTICS, 0, 0));
    std::vector<std::pair<int, int>> marks;
    // The count includes the two end marks but the array does not, hence the 2 taken off above:
    // nine marks leave seven entries. The array belongs to the trackbar and must not be freed.
    for (int i = 0; positions != nullptr && i < count; ++i) {
        marks.emplace_back(static_cast<int>(positions[i]),
                           static_cast<int>(SendMessageW(slider, TBM_GETTICPOS, i, 0)));
    }
    int client = -1;
    for (const auto& [p, x] : marks) {
        if (p == pos)
            client = x;
    }
    const int min = static_cast<int>(SendMessageW(slider, TBM_GETRANGEMIN, 0, 0));
    const int max = static_cast<int>(SendMessageW(slider, TBM_GETRANGEMAX, 0, 0));
    if (client < 0 && (pos == min || pos == max) && marks.size() >= 2) {
        // The trackbar's own end marks are not listed: they continue the even spacing.
        auto lo = marks.front();
        auto hi = marks.front();
        // Finds the outermost listed marks without relying on their order.
        for (const auto& m : marks) {
            lo = m.first < lo.first ? m : lo;
            hi = m.first > hi.first ? m : hi;
        }
        const auto [p0, x0] = lo;
        const auto [p1, x1] = hi;
        // Extends the line through both marks, multiplying before dividing to keep precision. With
        // marks at (2, 30) and (8, 150), position 9 gives 30 + 7 * 120 / 6 = 170. Equal positions
        // would divide by zero.
        if (p1 != p0)
            client = x0 + (pos - p0) * (x1 - x0) / (p1 - p0);
    }
    if (client < 0)
        return -1;
    POINT pt{client, 0};
    ClientToScreen(slider, &pt);
    return pt.x;
}

void Win32User::DragSlider(int id, int pos) {
    HWND slider = GetDlgItem(dialog_, id);
    // The position is set before the notifications, so a handler that asks the trackbar already
    // sees the new value.
    SendMessageW(slider, TBM_SETPOS, TRUE, pos);
    const auto notify = [&](WORD code, int at) {
        SendMessageW(dialog_, WM_HSCROLL, MAKEWPARAM(code, static_cast<WORD>(at)),
                     reinterpret_cast<LPARAM>(slider));
    };
    notify(TB_THUMBTRACK, pos);
    notify(TB_THUMBPOSITION, pos);
    notify(TB_ENDTRACK, 0);
}

void Win32User::Choose(int id, int index) {
    HWND list = GetDlgItem(dialog_, id);
    const auto notify = [&](WORD code) {
        SendMessageW(dialog_, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(list));
    };
    notify(CBN_DROPDOWN);
    // CB_SETCURSEL sends no CBN_SELCHANGE itself. It has to precede the one sent below, or the
    // handler would read the old selection.
    SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    notify(CBN_SELCHANGE);
    notify(CBN_CLOSEUP);
}

void Win32User::Tick(ui::TimerId timerId) {
    // Delivers the timer message at once, without waiting for the interval to pass.
    SendMessageW(dialog_, WM_TIMER, static_cast<WPARAM>(timerId), 0);
}

bool Picture::UniformIn(int left, int top, int right, int bottom) const {
    left = left < 0 ? 0 : left;
    top = top < 0 ? 0 : top;
    right = right > width ? width : right;
    bottom = bottom > height ? height : bottom;
    // Pixels are stored row by row, three bytes each: at width 100, pixel (5, 2) starts at byte
    // (200 + 5) * 3 = 615.
    const auto at = [&](int x, int y) { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; };
    // A rectangle that is empty after clipping counts as uniform, and returning here keeps the
    // first pixel read inside the buffer.
    if (left >= right || top >= bottom)
        return true;
    const uint8_t* first = at(left, top);
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            const uint8_t* p = at(x, y);
            if (p[0] != first[0] || p[1] != first[1] || p[2] != first[2])
                return false;
        }
    }
    return true;
}

Picture Capture(HWND window) {
    // RDW_UPDATENOW makes the window and its children paint before the call returns, and GdiFlush
    // completes batched drawing, so the copy below sees finished content.
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    GdiFlush();
    RECT r{};
    GetWindowRect(window, &r);
    Picture picture;
    picture.width = r.right - r.left;
    picture.height = r.bottom - r.top;
    // Failure is reported as an empty picture, which callers can recognise by its zero width.
    if (picture.width <= 0 || picture.height <= 0)
        return Picture{};
    // From the window's own drawing rather than from the screen, which the window system
    // may not have caught up with yet.
    HDC source = GetWindowDC(window);
    HDC memory = CreateCompatibleDC(source);
    // Made from the window's context: a new memory context holds a monochrome bitmap, and one
    // compatible with it would lose the colours.
    HBITMAP bitmap = CreateCompatibleBitmap(source, picture.width, picture.height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, picture.width, picture.height, source, 0, 0, SRCCOPY);
    // GetDIBits requires that the bitmap is not selected into a device context.
    SelectObject(memory, old);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = picture.width;
    info.bmiHeader.biHeight = -picture.height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // At 32 bits per pixel the rows need no padding, so width * height * 4 is the exact size.
    std::vector<uint8_t> bgrx(static_cast<size_t>(picture.width) * picture.height * 4);
    const int rows = GetDIBits(memory, bitmap, 0, static_cast<UINT>(picture.height), bgrx.data(),
                               &info, DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(window, source);
    // Tested only after the handles are released, so a failed read frees them too.
    if (rows != picture.height)
        return Picture{};
    picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
    // Turns blue, green, red, unused into red, green, blue: 10, 20, 30, x becomes 30, 20, 10.
    for (size_t i = 0, o = 0; i < bgrx.size(); i += 4, o += 3) {
        picture.rgb[o] = bgrx[i + 2];
        picture.rgb[o + 1] = bgrx[i + 1];
        picture.rgb[o + 2] = bgrx[i];
    }
    return picture;
}

std::string ScreenshotDir() {
    const char* dir = std::getenv("MERVA_SCREENSHOT_DIR");
    // An unset variable becomes an empty string, since a std::string must not be built from null.
    return dir != nullptr ? dir : "";
}

}  // namespace screens
