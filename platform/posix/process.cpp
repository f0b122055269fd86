/*
 * Starts programs, shows message boxes through a replaceable handler and supplies a few small
 * system calls. WinExec and CreateProcessA split the command line into words, build an argument
 * vector over them and spawn the child. A detached thread then reaps the child, and for
 * CreateProcessA also signals the objects behind the returned handles. The message box handler is
 * shared by all threads under handlerMutex.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/hooks.h"
#include "platform/posix/objects.h"
#include "platform/posix/text.h"
#include "platform/winapi.h"

// POSIX leaves this declaration to the program; passing it on lets the child inherit the
// environment.
extern char** environ;

using posix_platform::Utf8;

namespace {

// Splits a command line into words: blanks separate, double quotes group.
std::vector<std::string> SplitCommandLine(const char* line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word so that a pair of quotes with nothing between them still counts as a
    // word. The line run "a b" "" gives three words: run, a b and an empty one. Quotes may also
    // open inside a word, backslashes are ordinary characters, and an unclosed quote reaches to
    // the end of the line.
    bool inWord = false;
    bool quoted = false;
    for (const char* p = line; *p != '\0'; ++p) {
        if (*p == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((*p == ' ' || *p == '\t') && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += *p;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

// A started program: signalled for good once it has ended and been reaped.
class Process : public posix_platform::WaitableObject {
  public:
    // Manual reset and not signalled at first: every waiter is released at the end, and later
    // waits return at once.
    Process() : WaitableObject(true, false) {}
    void Ended() { Signal(); }
};

// Maps a spawn error to the Windows code.
DWORD SpawnError(int rc) {
    // These codes are all below 32, which lets WinExec return them as failures; errors not listed
    // count as a lack of resources.
    if (rc == ENOENT)
        return ERROR_FILE_NOT_FOUND;
    if (rc == ENOTDIR)
        return ERROR_PATH_NOT_FOUND;
    if (rc == ENOEXEC || rc == EACCES)
        return ERROR_BAD_FORMAT;
    return ERROR_NOT_ENOUGH_MEMORY;
}

int DefaultMessageBox(const std::string& text, const std::string& caption, UINT) {
    std::fprintf(stderr, "[message box \"%s\"] %s\n", caption.c_str(), text.c_str());
    return IDOK;
}

std::mutex handlerMutex;
posix_platform::MessageBoxHandler& Handler() {
    // Never destroyed, so message boxes still work while static destructors run.
    static auto* handler = new posix_platform::MessageBoxHandler(DefaultMessageBox);
    return *handler;
}

int ShowMessageBox(const std::string& text, const std::string& caption, UINT type) {
    // The handler is copied and called without the lock, so it may take its time, show another box
    // or replace itself without a deadlock.
    posix_platform::MessageBoxHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        handler = Handler();
    }
    return handler(text, caption, type);
}

// The spawn functions' argument vector over `words`, ended by a null pointer; it points into
// `words`, which must outlive it.
std::vector<char*> ArgumentVector(std::vector<std::string>& words) {
    std::vector<char*> argv;
    // One extra place for the closing null pointer.
    argv.reserve(words.size() + 1);
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

posix_platform::MessageBoxHandler posix_platform::SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    MessageBoxHandler previous = Handler();
    // An empty handler brings the default back, so the stored one can always be called. The
    // previous handler is returned for the caller to restore later.
    Handler() = handler ? std::move(handler) : MessageBoxHandler(DefaultMessageBox);
    return previous;
}

// A null caption means the system's default one, "Error" on Windows.
int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    return ShowMessageBox(text != nullptr ? text : "", caption != nullptr ? caption : "Error",
                          type);
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
    return ShowMessageBox(Utf8(text), caption != nullptr ? Utf8(caption) : "Error", type);
}

UINT WinExec(LPCSTR commandLine, UINT) {
    if (commandLine == nullptr)
        return ERROR_FILE_NOT_FOUND;
    std::vector<std::string> words = SplitCommandLine(commandLine);
    if (words.empty())
        return ERROR_FILE_NOT_FOUND;
    std::vector<char*> argv = ArgumentVector(words);
    pid_t child = 0;
    // The spawn call with the p searches PATH when the name has no slash.
    const int rc = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        // WinExec answers 0 when it ran out of resources, otherwise the error code.
        const DWORD error = SpawnError(rc);
        return error == ERROR_NOT_ENOUGH_MEMORY ? 0 : error;
    }
    // WinExec does not wait; someone must still reap the child.
    posix_platform::RunDetached([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    });
    // WinExec reports success by a value above 31.
    return 33;
}

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCSTR, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
    if ((applicationName == nullptr && commandLine == nullptr) || startupInfo == nullptr ||
        processInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The command line supplies the arguments when there is one, its first word becoming argv[0];
    // the application name, if given, still decides which file runs.
    std::vector<std::string> words =
        SplitCommandLine(commandLine != nullptr ? commandLine : applicationName);
    std::string program;
    if (applicationName != nullptr) {
        program = applicationName;
        for (char& c : program) {
            if (c == '\\')
                c = '/';
        }
        // A blank command line has no words, but the program still expects its own name in
        // argv[0].
        if (words.empty())
            words.push_back(program);
    } else if (!words.empty()) {
        program = words[0];
    }
    // Reached with a blank command line, or one whose first word is an empty pair of quotes.
    if (program.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::vector<char*> argv = ArgumentVector(words);
    pid_t child = 0;
    // An application name is taken as an exact path, while a name from the command line may be
    // searched for in PATH.
    const int rc =
        applicationName != nullptr
            ? posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ)
            : posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        SetLastError(SpawnError(rc));
        return FALSE;
    }
    // Two objects, because the caller gets two handles and closes each by itself. The reaping
    // thread shares ownership, so closing them early does not pull the objects away from under it.
    auto process = std::make_shared<Process>();
    auto thread = std::make_shared<Process>();
    posix_platform::RunDetached([child, process, thread] {
        int status = 0;
        // A signal may interrupt the wait, which is then begun again; giving up would leave the
        // child unreaped and signal its end too early.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        thread->Ended();
        process->Ended();
    });
    processInformation->hProcess = posix_platform::InsertHandle(process);
    processInformation->hThread = posix_platform::InsertHandle(thread);
    // There is no separate id for the first thread, so both fields carry the child's pid.
    processInformation->dwProcessId = static_cast<DWORD>(child);
    processInformation->dwThreadId = static_cast<DWORD>(child);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    // The buffer's size is not passed in, so the caller must provide for up to 1025 bytes.
    // vsnprintf returns the full length even when it cuts the text: for a result of 2000
    // characters it stores 1024 and the NUL, and 1024 is returned.
    constexpr size_t kLimit = 1025;  // 1024 characters and the NUL
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer, kLimit, format, args);
    va_end(args);
    if (written < 0)
        return 0;
    return written < static_cast<int>(kLimit) ? written : static_cast<int>(kLimit) - 1;
}

BOOL DisableThreadLibraryCalls(HMODULE) {
    return TRUE;
}

void OutputDebugStringA(LPCSTR text) {
    // The text goes out as it is, with no line end added.
    if (text != nullptr)
        std::fputs(text, stderr);
}

// The two interface identifiers of COM's base interfaces.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
