// Functions of the Win32 subset, implemented for POSIX in platform/posix/*.cpp.
#pragma once

#include "platform/posix/win32_types.h"

// Last error, per thread.
DWORD GetLastError();
void SetLastError(DWORD error);

// Handles and waits. Events, threads and (later) other kernel objects share one handle
// table; a wait on several handles reports the lowest signalled index and consumes only
// that one.
BOOL CloseHandle(HANDLE handle);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Threads.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags, LPDWORD threadId);
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
void Sleep(DWORD milliseconds);
// Releases a module reference and ends the calling thread with `exitCode`, as its start
// routine's return would. Only on threads made by CreateThread.
// It ends the thread by throwing an exception of the platform's own that unwinds to the
// thread's first frame, so every frame between there and here must let it through: a
// `catch (...)` that does not rethrow would take the exit for an error and carry on running
// after a call that never returns, and a `noexcept` frame would terminate the process. Call
// it from the start routine itself, as the driver's threads do, or from code that catches
// only what it names. (pthread_exit would not avoid this: it unwinds by an exception too.)
[[noreturn]] void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode);

// Named mutexes: one name table for the process. Opening an unknown name fails with
// ERROR_FILE_NOT_FOUND; a name is forgotten when its last handle closes. Ownership and waits
// on a mutex are not part of the subset.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);

// Re-entrant critical sections.
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

// Interlocked operations: full barriers, as on Windows.
inline LONG InterlockedIncrement(LONG volatile* value) {
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* value) {
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}

// Overlapped results. The subset starts no asynchronous I/O itself; whatever completes a
// request asynchronously keeps the system's record: Internal is STATUS_PENDING until the
// request is done, then its status (stored last, with release order), InternalHigh the bytes,
// and then hEvent is signalled. GetOverlappedResult needs an event in the record.
inline BOOL HasOverlappedIoCompleted(const OVERLAPPED* overlapped) {
    return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING;
}
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait);

// Global memory: a locked block keeps its address for its whole life.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
SIZE_T GlobalSize(HGLOBAL memory);
HGLOBAL GlobalFree(HGLOBAL memory);

// The 32-bit millisecond clock; it wraps after 49.7 days.
DWORD timeGetTime();
// Milliseconds since an arbitrary start; wraps as timeGetTime does.
DWORD GetTickCount();

// Modules: there are no per-thread notifications to switch off.
BOOL DisableThreadLibraryCalls(HMODULE module);

// Formatting (at most 1024 characters, as on Windows).
int wsprintfA(LPSTR buffer, LPCSTR format, ...) __attribute__((format(printf, 2, 3)));

// Diagnostics.
void OutputDebugStringA(LPCSTR text);

// Process start: the command line's first word is looked up on PATH; no wait.
// Returns a value above 31 on success, as on Windows.
UINT WinExec(LPCSTR commandLine, UINT show);

// Process start: `applicationName`, when given, is the program itself ('\\' separates, nothing
// is searched); otherwise the command line's first word is looked up on PATH. The command
// line's words, double quotes grouping, become the arguments. The process and thread handles
// are signalled when the program ends and must be closed; no wait is needed for the child to
// be reaped.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES process,
                    LPSECURITY_ATTRIBUTES thread, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// Message boxes go to a replaceable handler (see platform/posix/hooks.h).
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// Registry, kept in a persistent store shared by every process of the user (see
// platform/posix/hooks.h for where it lives). Results are Windows error codes.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                        REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD bytes);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD bytes);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD bytes);
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved,
                      LPSTR keyClass, LPDWORD classChars, PFILETIME lastWrite);
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
LSTATUS RegCloseKey(HKEY key);

// Modules. Registry contents stay as on Windows: a path may use '\\' as separator, and a
// trailing ".dll" names the ".so" built from the same sources.
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS only: a new reference to the loaded module that holds
// `moduleName`, read as an address; ERROR_MOD_NOT_FOUND when no loaded module holds it.
BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module);

// Looks up one path (no wildcards; '\\' is a separator as for LoadLibraryA): its attributes
// and its last name. The search handle is closed with FindClose.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE findFile);

// The folder that stands for the system directory (see platform/posix/hooks.h).
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
