// Hooks and behaviour of the POSIX subset that have no counterpart to test on Windows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel_port.h"
#include "platform/posix/hooks.h"
#include "platform/winapi.h"
#include "tests/support/patience.h"

TEST(PosixClock, WrapsAt32Bits) {
    // The clock now stands at 0xFFFFFFCD, 51 ms short of zero, so the sleep of 120 ms carries it
    // over to about 69. The unsigned difference 69 - 0xFFFFFFCD is again 120.
    posix_platform::SetTickBase(0xFFFFFFFFu - 50);
    const DWORD before = timeGetTime();
    EXPECT_GE(before, 0xFFFFFFFFu - 60);
    Sleep(120);
    const DWORD after = timeGetTime();
    EXPECT_LT(after, 1000u);                 // wrapped past zero
    EXPECT_GE(DWORD(after - before), 100u);  // and unsigned differences still work
    // The base outlives this test, so it goes back to 0 for whatever reads the clock next.
    posix_platform::SetTickBase(0);
}

TEST(PosixHandles, CountedAndReleased) {
    // Counts are compared with a starting value, since other code in the process may already hold
    // handles.
    const size_t before = posix_platform::OpenHandleCount();
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(posix_platform::OpenHandleCount(), before + 2);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(posix_platform::OpenHandleCount(), before);
    // No handle was created since the first close, so the old value cannot have been given out
    // again and a second close has to fail.
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PosixMemory, LiveBlocksCounted) {
    const size_t before = posix_platform::LiveGlobalBlocks();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 100);
    // The count is of blocks, not bytes: 100 bytes add one.
    EXPECT_EQ(posix_platform::LiveGlobalBlocks(), before + 1);
    GlobalFree(h);
    EXPECT_EQ(posix_platform::LiveGlobalBlocks(), before);
}

TEST(PosixMessageBox, HandlerSeesTextsAndAnswers) {
    std::string seenText, seenCaption;
    // 99 is neither type passed below, so the later check can hold only if the handler ran and
    // stored its argument.
    UINT seenType = 99;
    // The handler captures this test's locals by reference, so it must be replaced before they go
    // out of scope; the previous one is kept for that.
    auto previous = posix_platform::SetMessageBoxHandler(
        [&](const std::string& text, const std::string& caption, UINT type) {
            seenText = text;
            seenCaption = caption;
            seenType = type;
            return IDYES;
        });
    EXPECT_EQ(MessageBoxW(nullptr, L"Gr\u00fc\u00dfe \u65e5\u672c", L" ", MB_YESNO), IDYES);
    // The handler gets UTF-8: U+00FC arrives as C3 BC and U+65E5 as E6 97 A5. The literal is split
    // after 9F because the following e would otherwise be read as another hex digit.
    EXPECT_EQ(seenText,
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(seenCaption, " ");
    EXPECT_EQ(seenType, MB_YESNO);
    MessageBoxA(nullptr, "Mervapnl.exe DrvConfig 0", nullptr, MB_OK);
    EXPECT_EQ(seenText, "Mervapnl.exe DrvConfig 0");
    EXPECT_EQ(seenType, MB_OK);
    posix_platform::SetMessageBoxHandler(previous);
    // The test's own handler answers IDYES whatever the type, so IDOK shows that it is no longer
    // called.
    EXPECT_EQ(MessageBoxA(nullptr, "default", nullptr, MB_OK), IDOK);
}

TEST(PosixWinExec, StartsFromPathOrReportsNotFound) {
    // WinExec reports success with a value above 31 and an error with a smaller one, which is why
    // the failures are compared with the error code directly.
    EXPECT_GT(WinExec("true DrvConfig 0", SW_SHOW), 31u);
    EXPECT_EQ(WinExec("merva-no-such-program-xyz DrvConfig 0", SW_SHOW), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(WinExec("", SW_SHOW), ERROR_FILE_NOT_FOUND);
}

// A program named in full runs from there with the command line's words as its arguments;
// nothing is searched for it, and its handles are signalled once it has ended.
TEST(PosixCreateProcess, RunsTheNamedProgramOnlyAndSignalsItsEnd) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char folder[] = "/tmp/merva-process-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    // The space in the name makes the quotes in the command line matter: without them the path
    // would split into two words.
    const std::string program = dir + "/tool name";
    FILE* f = std::fopen(program.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script writes its arguments, without its own name, to a file beside it; that file is how
    // the test sees what was passed.
    std::fprintf(f, "#!/bin/sh\necho \"$@\" > \"%s/out\"\n", dir.c_str());
    // The script must be closed before it is started: that flushes its text, and a file still open
    // for writing can be refused for execution.
    std::fclose(f);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string line = "\"" + program + "\" DrvConfig 0";
    // Only the program name gets backslashes; the command line keeps its slashes. The call must
    // therefore find the file from the converted first argument.
    std::string windowsName = program;
    for (char& c : windowsName)
        c = c == '/' ? '\\' : c;
    ASSERT_TRUE(CreateProcessA(windowsName.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
    // The output is read only after this wait, since before the process ends the file may be
    // absent or empty.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, testsupport::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(process.hThread, testsupport::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(process.hProcess));
    EXPECT_TRUE(CloseHandle(process.hThread));
    // Zero-filled, so the comparison below still has a terminated string if fgets reads nothing.
    char out[64] = {};
    FILE* r = std::fopen((dir + "/out").c_str(), "r");
    ASSERT_NE(r, nullptr);
    EXPECT_NE(std::fgets(out, sizeof out, r), nullptr);
    std::fclose(r);
    EXPECT_STREQ(out, "DrvConfig 0\n");

    // A bare name given as the program is not looked up on the search path.
    std::string bare = "true";
    // The WinExec test starts the same name through the search path, so the failure here comes
    // from not searching, not from a missing program.
    EXPECT_FALSE(CreateProcessA("true", &bare[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &process));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    std::string missing = "x";
    EXPECT_FALSE(CreateProcessA((dir + "/missing").c_str(), &missing[0], nullptr, nullptr, FALSE, 0,
                                nullptr, nullptr, &startup, &process));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    std::remove((dir + "/out").c_str());
    // rmdir removes only an empty folder, so both files go first.
    std::remove(program.c_str());
    rmdir(folder);
}

TEST(PosixKernelPort, WithoutComponentEveryInstanceIsAbsent) {
    EXPECT_EQ(kport::OpenInstanceA("\\\\.\\Mervakrn001"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(kport::OpenInstanceW(L"\\\\.\\Mervakrn001"), INVALID_HANDLE_VALUE);
}

namespace {
class CountingPort final : public kport::KernelPort {
  public:
    HANDLE OpenA(const char*) override { return reinterpret_cast<HANDLE>(++opens * 8); }
    HANDLE OpenW(const wchar_t*) override { return INVALID_HANDLE_VALUE; }
    // Answers every request whole, as a kernel component that knows the record does.
    BOOL Control(HANDLE, DWORD code, void*, DWORD, void*, DWORD outBytes, DWORD* returned,
                 OVERLAPPED*) override {
        lastCode = code;
        if (returned != nullptr)
            *returned = outBytes;
        return TRUE;
    }
    BOOL Close(HANDLE) override { return TRUE; }
    int opens = 0;
    DWORD lastCode = 0;
};
}  // namespace

TEST(PosixKernelPort, InstalledPortReceivesCallsUntilRemoved) {
    CountingPort port;
    // InstallPort returns the port it replaces. The new one lives on this stack frame, so the
    // previous one has to be back before the test returns.
    kport::KernelPort* previous = kport::InstallPort(&port);
    HANDLE h = kport::OpenInstanceA("x");
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD value = 0;
    EXPECT_TRUE(kport::Request(h, 0x222044, &value, sizeof value));
    EXPECT_EQ(port.lastCode, 0x222044u);
    EXPECT_EQ(kport::InstallPort(previous), &port);
    // The same name opened a moment ago; its failure shows that calls no longer reach the counting
    // port.
    EXPECT_EQ(kport::OpenInstanceA("x"), INVALID_HANDLE_VALUE);
}

TEST(PosixModules, WindowsStyleNamesLoadTheSharedObject) {
    // libm is on every system; ask for it the way a registry entry would name a module.
    HMODULE module = LoadLibraryA("\\lib\\x86_64-linux-gnu\\libm.so.6");
    // The path is specific to one architecture and directory layout, so a failed load skips the
    // test instead of failing it.
    if (module == nullptr)
        GTEST_SKIP() << "libm not at the Debian multiarch path";
    EXPECT_NE(GetProcAddress(module, "cos"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "no_such_symbol_here"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(LoadLibraryA("/nonexistent/Mervadrv.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

namespace {

// Shared by the test and its thread without a lock: the test fills in library before the thread
// starts and reads the rest only after the thread has ended.
struct PinnedExit {
    HMODULE library = nullptr;
    HMODULE found = nullptr;
    bool pastTheExit = false;
};

// Finds the module from an address inside it, which adds a reference, then drops that reference
// and ends the thread in one call. The exit code tells the paths apart: 1 for a failed lookup, 9
// for the intended exit, 2 if the exit call came back.
DWORD WINAPI PinThenExit(LPVOID raw) {
    auto* p = static_cast<PinnedExit*>(raw);
    const auto inside = reinterpret_cast<LPCSTR>(GetProcAddress(p->library, "cos"));
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, inside, &p->found))
        return 1;
    // Release and exit are one call because a thread whose code lies in the module could not
    // return into it once the last reference is gone.
    FreeLibraryAndExitThread(p->found, 9);
    p->pastTheExit = true;  // never reached
    return 2;
}

}  // namespace

// A thread that holds the module it runs in and gives it back as it ends: the reference is
// to the module that holds the address, and the thread ends with the code it names.
TEST(PosixModules, AThreadHoldsItsModuleUntilItEnds) {
    PinnedExit p;
    p.library = LoadLibraryA("libm.so.6");
    ASSERT_NE(p.library, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, PinThenExit, &p, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(p.found, p.library);
    EXPECT_FALSE(p.pastTheExit);
    CloseHandle(thread);
    // The thread gave back only the reference it took, so the one from LoadLibraryA is still there
    // to release.
    EXPECT_TRUE(FreeLibrary(p.library));

    // Starts out non-null so that the check for null proves the failed lookup cleared it. A heap
    // address belongs to no loaded module.
    HMODULE none = reinterpret_cast<HMODULE>(0x1);
    std::vector<char> heap(16);
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, heap.data(), &none));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(none, nullptr);
    // Without the address flag the argument is a name, and that form is refused as unsupported
    // rather than reported as not found.
    EXPECT_FALSE(GetModuleHandleExA(0, "libm.so.6", &none));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(PosixNamedMutex, NameLivesWhileAHandleHoldsIt) {
    const wchar_t* name = L"org.merva-host.tests.PosixNamedMutex";
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // The failed open above left ERROR_FILE_NOT_FOUND, so reading ERROR_SUCCESS afterwards shows
    // that creating a new mutex resets the last error.
    HANDLE first = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(second, nullptr);
    // Creating an existing name still yields a valid handle; only the last error tells the caller
    // that it was there already.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"org.merva-host.tests.other"), nullptr);

    // Two of the three handles go, the creator's among them. The name must survive on the second
    // one alone, whichever call made it.
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(opened));
    HANDLE stillThere = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
    EXPECT_NE(stillThere, nullptr);
    CloseHandle(stillThere);
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name), nullptr);  // last handle gone
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(PosixFindFile, AttributesOfOnePathWithWindowsSeparators) {
    const std::string dir = ::testing::TempDir() + "merva-find-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    FILE* f = std::fopen((dir + "/sub/file.htm").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("<html></html>", f);
    std::fclose(f);
    const size_t before = posix_platform::OpenHandleCount();
    // Widens byte by byte, which is right only for ASCII paths.
    auto wide = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };

    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(wide(dir + "\\sub\\file.htm").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(std::wstring(data.cFileName), L"file.htm");
    // The text written above is 13 characters long, 6 for the opening tag and 7 for the closing
    // one, with no line end.
    EXPECT_EQ(data.nFileSizeLow, 13u);
    EXPECT_TRUE(FindClose(h));

    h = FindFirstFileW(wide(dir + "\\sub").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(posix_platform::OpenHandleCount(), before);

    // A failed search returns INVALID_HANDLE_VALUE, not null, so it must be tested against that
    // and needs no FindClose.
    EXPECT_EQ(FindFirstFileW(wide(dir + "\\sub\\missing.htm").c_str(), &data),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    std::remove((dir + "/sub/file.htm").c_str());
    rmdir((dir + "/sub").c_str());
    rmdir(dir.c_str());
}

namespace {

// Waits until `count` waits are blocked on the object of `handle`: no time limit, the
// waiting threads get there whatever the load.
void AwaitBlocked(HANDLE handle, size_t count) {
    // Only an exact match ends the loop, so the count must include waits already blocked on the
    // object; a number too low would spin forever.
    while (posix_platform::BlockedWaits(handle) != count)
        Sleep(1);
}

// One waiter's input and outcome. It must outlive its thread and stay at its address, and result
// may be read only after that thread ends. WAIT_FAILED at the start keeps an unfinished wait from
// looking like a success.
struct Blocked {
    std::vector<HANDLE> waitOn;
    DWORD result = WAIT_FAILED;
};

// Waits for any one of the handles, so result is WAIT_OBJECT_0 plus the index of the one that
// ended the wait.
DWORD WINAPI BlockOn(LPVOID raw) {
    auto* b = static_cast<Blocked*>(raw);
    b->result = WaitForMultipleObjects(static_cast<DWORD>(b->waitOn.size()), b->waitOn.data(),
                                       FALSE, INFINITE);
    return 0;
}

// The argument is the event handle itself, not a pointer to it, so nothing has to be kept alive
// for the thread.
DWORD WINAPI WaitForOpen(LPVOID raw) {
    return WaitForSingleObject(static_cast<HANDLE>(raw), INFINITE) == WAIT_OBJECT_0 ? 5 : 1;
}

}  // namespace

// A handle closed while another thread waits on it: the object lives on through the wait,
// which still ends the way it would have.
TEST(PosixWaits, HandleClosedWhileWaitedOn) {
    struct Case {
        const char* name;
        bool closeThread;  // close the handle of a thread whose exit is awaited; else an event
    };
    const Case cases[] = {{"a thread handle, the thread then exits", true},
                          {"an event in a wait-any, another event then set", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t handlesBefore = posix_platform::OpenHandleCount();
        HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // In the first case the closed handle is that of a thread held back by the gate; in the
        // second it is an event that is never set.
        HANDLE closed = c.closeThread ? CreateThread(nullptr, 0, WaitForOpen, gate, 0, nullptr)
                                      : CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(closed, nullptr);
        Blocked b;
        b.waitOn.push_back(closed);
        if (!c.closeThread)
            b.waitOn.push_back(gate);
        HANDLE waiter = CreateThread(nullptr, 0, BlockOn, &b, 0, nullptr);
        // Without this the handle could be closed before the waiter has looked it up, and the wait
        // would start on an invalid handle.
        AwaitBlocked(closed, 1);
        EXPECT_TRUE(CloseHandle(closed));
        // Closing must not count as signalling: the waiter has to be still blocked until the gate
        // opens.
        EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_TIMEOUT);
        SetEvent(gate);
        EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
        // With a thread, the gate lets it exit and that exit ends the wait at index 0. With
        // events, the gate itself is the second handle, so the result is index 1.
        EXPECT_EQ(b.result, c.closeThread ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1);
        CloseHandle(waiter);
        CloseHandle(gate);
        EXPECT_EQ(posix_platform::OpenHandleCount(), handlesBefore);
    }
}

// A set hands an auto-reset event to exactly one blocked waiter, the one that came first,
// and leaves the others blocked; a manual-reset event releases them all. Waiters blocked on
// other objects are never taken off their objects.
TEST(PosixWaits, SetReleasesOnlyTheWaitersItShould) {
    struct Case {
        const char* name;
        BOOL manual;
        int waiters;
    };
    const Case cases[] = {{"auto-reset, three waiters", FALSE, 3},
                          {"manual-reset, three waiters", TRUE, 3},
                          {"auto-reset, one waiter", FALSE, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE event = CreateEventA(nullptr, c.manual, FALSE, nullptr);
        HANDLE other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Blocked on a different event for the whole case, to show that setting the first one does
        // not disturb it.
        Blocked bystander;
        bystander.waitOn = {other};
        HANDLE bystanderThread = CreateThread(nullptr, 0, BlockOn, &bystander, 0, nullptr);
        AwaitBlocked(other, 1);
        // Sized up front: the threads keep pointers to the elements, and growing the vector later
        // would move them.
        std::vector<Blocked> blocked(c.waiters);
        std::vector<HANDLE> threads;
        for (int i = 0; i < c.waiters; ++i) {
            blocked[i].waitOn = {event};
            threads.push_back(CreateThread(nullptr, 0, BlockOn, &blocked[i], 0, nullptr));
            AwaitBlocked(event, i + 1);  // one after the other: they queue in this order
        }
        for (int i = 0; i < c.waiters; ++i) {
            SetEvent(event);
            // With three waiters an auto-reset event has released 1, 2, then 3 after each set,
            // leaving 2, 1, then 0 blocked. A manual-reset event releases all three at the first
            // set.
            const int released = c.manual ? c.waiters : i + 1;
            for (int j = 0; j < c.waiters; ++j) {
                if (j < released) {
                    // Released threads are waited for without a limit and come first in the order,
                    // so the set has taken effect before the others are checked as still blocked.
                    EXPECT_EQ(WaitForSingleObject(threads[j], INFINITE), WAIT_OBJECT_0);
                    EXPECT_EQ(blocked[j].result, WAIT_OBJECT_0);
                } else {
                    EXPECT_EQ(WaitForSingleObject(threads[j], 0), WAIT_TIMEOUT) << j;
                }
            }
            EXPECT_EQ(posix_platform::BlockedWaits(event),
                      static_cast<size_t>(c.waiters - released));
            EXPECT_EQ(posix_platform::BlockedWaits(other), 1u);
            // A manual-reset event stays set, so one pass shows everything and the check that no
            // signal is left would not hold for it.
            if (c.manual)
                break;
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // handed over, not kept
        }
        // The waiters have all ended by now; the bystander is let go last so that its thread can
        // be joined before the handles are closed.
        SetEvent(other);
        EXPECT_EQ(WaitForSingleObject(bystanderThread, INFINITE), WAIT_OBJECT_0);
        for (HANDLE t : threads)
            CloseHandle(t);
        CloseHandle(bystanderThread);
        CloseHandle(event);
        CloseHandle(other);
    }
}
