// A platform thread that finishes while the process exits, after the platform has joined the
// threads that had finished before: it must leave nothing unjoined behind. The thread
// sanitizer reports such a thread as leaked and then fails the process, which fails the test.
#include <cstdio>
#include <cstdlib>

#include "platform/winapi.h"

namespace {

HANDLE release = nullptr;
HANDLE thread = nullptr;

DWORD WINAPI WaitForExit(LPVOID) {
    WaitForSingleObject(release, INFINITE);
    return 0;
}

// Registered before the first thread starts, so it runs after the platform's own exit handler.
void LetTheThreadFinish() {
    SetEvent(release);
    if (WaitForSingleObject(thread, 5000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "the thread did not finish\n");
        std::_Exit(1);
    }
}

}  // namespace

int main() {
    release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atexit(LetTheThreadFinish);
    thread = CreateThread(nullptr, 0, WaitForExit, nullptr, 0, nullptr);
    if (release == nullptr || thread == nullptr) {
        std::fprintf(stderr, "could not start the thread\n");
        return 1;
    }
    return 0;
}
