// panel-window.exe: looks at a top-level window of another program from outside, the way a
// user (or a script playing one) would: finds it by the beginning of its title, lists its
// controls and presses its buttons. Used by the panel's smoke test and the installer test.
//
//   panel-window.exe wait TITLE [SECONDS]      wait until the window exists (default 20 s)
//   panel-window.exe gone TITLE [SECONDS]      wait until no such window exists (default 20 s)
//   panel-window.exe count TITLE               print how many visible windows match
//   panel-window.exe dump TITLE [--lines]      print the controls as JSON, or one per line:
//                                              id TAB class TAB enabled TAB visible TAB
//                                              left,top,right,bottom TAB text (\n, \t, \\ escaped)
//   panel-window.exe click TITLE ID            press button ID (BM_CLICK)
//   panel-window.exe command TITLE ID          send the button's click command (WM_COMMAND)
//
// TITLE matches every visible top-level window whose title begins with it (case-sensitive);
// the first match in stacking order is used. dump, click and command wait up to 10 s for it.
// Exit codes: 0 done, 1 no such window, 2 bad arguments, 3 no such control or it is disabled.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/winapi.h"

namespace {

struct Search {
    std::wstring prefix;
    std::vector<HWND> found;
};

BOOL CALLBACK Collect(HWND hwnd, LPARAM lParam) {
    auto* search = reinterpret_cast<Search*>(lParam);
    if (!IsWindowVisible(hwnd))
        return TRUE;
    wchar_t title[520] = {};
    GetWindowTextW(hwnd, title, 520);
    if (std::wstring(title).compare(0, search->prefix.size(), search->prefix) == 0)
        search->found.push_back(hwnd);
    return TRUE;
}

std::vector<HWND> FindAll(const std::wstring& prefix) {
    Search search{prefix, {}};
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitFor(const std::wstring& prefix, double seconds) {
    const DWORD start = GetTickCount();
    for (;;) {
        const std::vector<HWND> all = FindAll(prefix);
        if (!all.empty())
            return all.front();
        if (GetTickCount() - start >= static_cast<DWORD>(seconds * 1000))
            return nullptr;
        Sleep(100);
    }
}

bool WaitGone(const std::wstring& prefix, double seconds) {
    const DWORD start = GetTickCount();
    while (!FindAll(prefix).empty()) {
        if (GetTickCount() - start >= static_cast<DWORD>(seconds * 1000))
            return false;
        Sleep(100);
    }
    return true;
}

std::string Utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
    return out;
}

// Escapes for both output forms: JSON strings and tab-separated lines.
std::string Escape(const std::wstring& text, bool json) {
    std::string out;
    for (char c : Utf8(text)) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += json ? "\\\"" : "\"";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::wstring TextOf(HWND hwnd) {
    const int length = GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
    const int got = GetWindowTextW(hwnd, &text[0], static_cast<int>(text.size()));
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

std::wstring ClassOf(HWND hwnd) {
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    return name;
}

std::vector<std::wstring> ComboItems(HWND combo) {
    std::vector<std::wstring> items;
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        std::wstring item(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
        const LRESULT got = SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i),
                                         reinterpret_cast<LPARAM>(&item[0]));
        item.resize(got > 0 ? static_cast<size_t>(got) : 0);
        items.push_back(item);
    }
    return items;
}

int Dump(HWND dialog, bool lines) {
    RECT frame{};
    GetWindowRect(dialog, &frame);
    if (!lines) {
        std::printf("{\"title\": \"%s\", \"rect\": [%ld, %ld, %ld, %ld], \"controls\": [",
                    Escape(TextOf(dialog), true).c_str(), frame.left, frame.top, frame.right,
                    frame.bottom);
    }
    bool first = true;
    for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(c, &r);
        const int id = GetDlgCtrlID(c);
        const std::wstring cls = ClassOf(c);
        const bool enabled = IsWindowEnabled(c) != FALSE;
        const bool visible = (GetWindowLongPtrW(c, GWL_STYLE) & WS_VISIBLE) != 0;
        if (lines) {
            std::printf("%d\t%s\t%d\t%d\t%ld,%ld,%ld,%ld\t%s\n", id, Utf8(cls).c_str(),
                        enabled ? 1 : 0, visible ? 1 : 0, r.left, r.top, r.right, r.bottom,
                        Escape(TextOf(c), false).c_str());
            continue;
        }
        std::printf(
            "%s\n  {\"id\": %d, \"class\": \"%s\", \"text\": \"%s\", \"enabled\": %s, "
            "\"visible\": %s, \"rect\": [%ld, %ld, %ld, %ld]",
            first ? "" : ",", id, Escape(cls, true).c_str(), Escape(TextOf(c), true).c_str(),
            enabled ? "true" : "false", visible ? "true" : "false", r.left, r.top, r.right,
            r.bottom);
        if (lstrcmpiW(cls.c_str(), L"ComboBox") == 0) {
            std::printf(", \"selection\": %d, \"items\": [",
                        static_cast<int>(SendMessageW(c, CB_GETCURSEL, 0, 0)));
            const std::vector<std::wstring> items = ComboItems(c);
            for (size_t i = 0; i < items.size(); ++i)
                std::printf("%s\"%s\"", i == 0 ? "" : ", ", Escape(items[i], true).c_str());
            std::printf("]");
        } else if (lstrcmpiW(cls.c_str(), L"msctls_trackbar32") == 0) {
            std::printf(", \"pos\": %d, \"max\": %d",
                        static_cast<int>(SendMessageW(c, TBM_GETPOS, 0, 0)),
                        static_cast<int>(SendMessageW(c, TBM_GETRANGEMAX, 0, 0)));
        }
        std::printf("}");
        first = false;
    }
    if (!lines)
        std::printf("\n]}\n");
    return 0;
}

int Press(HWND dialog, int id, bool asCommand) {
    HWND button = GetDlgItem(dialog, id);
    if (button == nullptr) {
        std::fprintf(stderr, "panel-window: no control %d\n", id);
        return 3;
    }
    if (!IsWindowEnabled(button)) {
        std::fprintf(stderr, "panel-window: control %d is disabled\n", id);
        return 3;
    }
    if (asCommand) {
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(button));
    } else {
        PostMessageW(button, BM_CLICK, 0, 0);
    }
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: panel-window.exe wait|gone TITLE [SECONDS] | count TITLE |"
                 " dump TITLE [--lines] | click|command TITLE ID\n");
    return 2;
}

}  // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 3)
        return Usage();
    const std::wstring verb = argv[1];
    const std::wstring title = argv[2];
    const double seconds = argc > 3 ? _wtof(argv[3]) : 20.0;

    if (verb == L"wait")
        return WaitFor(title, seconds) != nullptr ? 0 : 1;
    if (verb == L"gone")
        return WaitGone(title, seconds) ? 0 : 1;
    if (verb == L"count") {
        std::printf("%d\n", static_cast<int>(FindAll(title).size()));
        return 0;
    }
    if (verb != L"dump" && verb != L"click" && verb != L"command")
        return Usage();
    if ((verb == L"click" || verb == L"command") && argc < 4)
        return Usage();
    HWND dialog = WaitFor(title, 10.0);
    if (dialog == nullptr) {
        std::fprintf(stderr, "panel-window: no window titled \"%s...\"\n", Utf8(title).c_str());
        return 1;
    }
    if (verb == L"dump")
        return Dump(dialog, argc > 3 && std::wstring(argv[3]) == L"--lines");
    return Press(dialog, _wtoi(argv[3]), verb == L"command");
}
