// Without a window system the framework runs on a headless screen. Documents go to the
// desktop's opener, started directly with the path as its one argument (no shell).
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "panel/ui/headless/headless.h"

extern char** environ;

namespace ui {

namespace {

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        const auto c = static_cast<unsigned long>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void LaunchOpener(const std::wstring& path) {
    std::string program = "xdg-open";
    std::string argument = ToUtf8(path);
    std::vector<char*> argv{&program[0], &argument[0], nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return;
    // The outcome is not looked at; the child only needs reaping.
    std::thread([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

Backend& PlatformBackend() {
    static headless::Screen* screen = [] {
        auto* s = new headless::Screen();
        s->SetDocumentOpener(LaunchOpener);
        return s;
    }();
    return *screen;
}

}  // namespace ui
