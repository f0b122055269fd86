// Without a window system the framework runs on a headless screen. Documents go to the
// desktop's opener, started directly with the path as its one argument (no shell).
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "panel/ui/headless/headless.h"
#include "platform/posix/text.h"

extern char** environ;

namespace ui {

namespace {

void LaunchOpener(const std::wstring& path) {
    std::string program = "xdg-open";
    std::string argument = posix_platform::Utf8(path.c_str());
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
