// Types and constants of the Win32 subset, with the widths that Windows gives them
// (LONG and DWORD are 32 bits on every platform).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE
// C linkage keeps the function's name unmangled, so a module's entry point declared with it can be
// found by its plain name, as GetProcAddress looks names up.
#define STDAPI extern "C" HRESULT

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using UINT = unsigned int;
using INT = int;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using UINT_PTR = uintptr_t;
using SIZE_T = size_t;
using CHAR = char;
using WCHAR = wchar_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;
using HRESULT = int32_t;

using HANDLE = void*;
using HGLOBAL = void*;
// Declared but not defined here: the pointers serve as opaque handles, and since HWND__ and
// HINSTANCE__ are different types, the compiler rejects a window passed where a module is
// expected. HANDLE, being void*, gives no such check.
struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using FARPROC = void (*)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits set, so it is not null: a handle from CreateFileA or FindFirstFileW has to be compared
// with this value, while CreateEventA reports failure with a null handle.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
// Counts the terminating zero, so a buffer of this size holds at most 259 characters of path.
#define MAX_PATH 260

// Error codes (GetLastError).
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_INVALID_FUNCTION = 1;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_BAD_FORMAT = 11;
constexpr LONG ERROR_OUTOFMEMORY = 14;
constexpr LONG ERROR_GEN_FAILURE = 31;
constexpr LONG ERROR_NOT_SUPPORTED = 50;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
constexpr LONG ERROR_MOD_NOT_FOUND = 126;
constexpr LONG ERROR_ALREADY_EXISTS = 183;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_CANTOPEN = 1011;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_KEY_DELETED = 1018;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_OPERATION_ABORTED = 995;
constexpr LONG ERROR_IO_INCOMPLETE = 996;
constexpr LONG ERROR_IO_PENDING = 997;
constexpr LONG ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr LONG ERROR_DEVICE_REMOVED = 1617;
constexpr LONG ERROR_DEV_NOT_EXIST = 55;
constexpr LONG ERROR_INVALID_DATA = 13;
constexpr LONG ERROR_NOT_FOUND = 1168;
constexpr LONG ERROR_TIMEOUT = 1460;
constexpr LONG ERROR_BUSY = 170;
constexpr LONG ERROR_MR_MID_NOT_FOUND = 317;

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// COM results.
#define MERVA_HR(v) static_cast<HRESULT>(static_cast<uint32_t>(v))
constexpr HRESULT S_OK = 0;
// A success code despite its name: SUCCEEDED(S_FALSE) is true, so code that needs to tell it from
// S_OK must compare with S_OK itself.
constexpr HRESULT S_FALSE = 1;
// The value does not fit a positive int32_t, hence the cast through uint32_t: 0x80004001 becomes
// -2147467263. That set top bit is what marks a failure.
constexpr HRESULT E_NOTIMPL = MERVA_HR(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MERVA_HR(0x80004002u);
constexpr HRESULT E_POINTER = MERVA_HR(0x80004003u);
constexpr HRESULT E_FAIL = MERVA_HR(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MERVA_HR(0x8000FFFFu);
// The 0x8007 prefix wraps a Win32 error code in the low 16 bits: 0x000E is 14, ERROR_OUTOFMEMORY,
// and 0x0057 in E_INVALIDARG is 87, ERROR_INVALID_PARAMETER.
constexpr HRESULT E_OUTOFMEMORY = MERVA_HR(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MERVA_HR(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MERVA_HR(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MERVA_HR(0x80040111u);
constexpr HRESULT SELFREG_E_CLASS = MERVA_HR(0x80040201u);
#undef MERVA_HR
// Tests the sign only. The cast matters when the argument is unsigned, such as a DWORD holding
// 0x80004005, which would otherwise always compare as >= 0.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// Waits.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// A wait on several handles returns this plus the index of the signalled one. With at most 64
// handles the results run from 0 to 63 and stay clear of WAIT_ABANDONED_0 (128) and WAIT_TIMEOUT
// (258).
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
// Same bits as INFINITE, but this one is a result and INFINITE a timeout argument. It must be
// ruled out before a result is used as a handle index.
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
// Shares its number with ordinary exit codes: a thread that ends with 259 looks as if it were
// still running to a caller of GetExitCodeThread.
constexpr DWORD STILL_ACTIVE = 259;

// Module entry reasons.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// Threads.
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

// Global memory.
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// Files and devices.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// Same bit as GENERIC_WRITE. The two belong to different arguments of CreateFile, flags and
// access, and must not be swapped or merged.
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    // Pointer occupies the same storage as the offset words, so writing one overwrites the other.
    // With 64-bit pointers it covers both words, with 32-bit pointers only Offset.
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// What an OVERLAPPED's Internal holds while its request is still with the kernel.
constexpr ULONG_PTR STATUS_PENDING = 0x103;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// A re-entrant lock, as on Windows.
struct CRITICAL_SECTION {
    // Recursion is an attribute given when a pthread mutex is initialised, so zeroed storage is no
    // substitute for InitializeCriticalSection. The structure must also stay where it is: POSIX
    // does not define the use of a copied mutex.
    pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

// Process start and message boxes.
constexpr UINT SW_HIDE = 0;
constexpr UINT SW_SHOWNORMAL = 1;
constexpr UINT SW_SHOW = 5;
constexpr DWORD STARTF_USESHOWWINDOW = 0x1;

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The low hex digit selects the buttons and the next one the icon, so MB_YESNO | MB_ICONWARNING is
// 0x34. Icons are values, not single flags: 0x30 contains the bits of both 0x10 and 0x20, so mask
// the digit and compare it whole.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_ICONHAND = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Registry. The predefined roots carry Windows' values.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
// Going through int32_t sign-extends the value: with 64-bit pointers the root is
// 0xFFFFFFFF80000000. A zero-extended 0x80000000 would be a different pointer and would not
// compare equal.
#define HKEY_CLASSES_ROOT \
    (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000000u))))
#define HKEY_CURRENT_USER \
    (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001u))))
#define HKEY_LOCAL_MACHINE \
    (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u))))
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
// KEY_QUERY_VALUE, KEY_ENUMERATE_SUB_KEYS and KEY_NOTIFY (0x19) plus the standard read right
// 0x20000. KEY_WRITE adds KEY_SET_VALUE and KEY_CREATE_SUB_KEY (0x6) to the same right, so testing
// for any shared bit does not tell the two apart.
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// One 64-bit count in two halves, high << 32 | low. The structure is only 4-byte aligned, so
// combine the halves rather than casting its address to a 64-bit pointer.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;

// Named mutexes.
constexpr DWORD SYNCHRONIZE = 0x00100000u;
// Already includes SYNCHRONIZE, which is one of the bits in 0x1F0000.
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001u;

// File-system lookups.
constexpr LONG ERROR_NO_MORE_FILES = 18;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The size is (nFileSizeHigh << 32) | nFileSizeLow, with the high word widened before the
    // shift: 5 GiB is high 1, low 0x40000000.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    // The bound is in characters. Where wchar_t has 32 bits, as on Linux, the array takes 1040
    // bytes, so a byte count must not be used as its length.
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// COM basics.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

// Compares the fields by value, which makes two separately defined copies of an identifier equal.
// IID and CLSID are aliases of GUID, so this one function and the operators below serve them all.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i])
            return false;
    }
    return true;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b) {
    return IsEqualGUID(a, b);
}
inline bool operator!=(REFGUID a, REFGUID b) {
    return !IsEqualGUID(a, b);
}

// COM interfaces have no virtual destructor: objects are destroyed through Release only.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
// Callers in other modules reach these methods by their position in the virtual table. Reordering
// them, or adding a virtual method here, even a destructor, would shift the slots of each derived
// interface and break modules built against the old order.
struct IUnknown {
    // By COM's rules, success hands the caller a reference it must Release, and an unsupported
    // riid yields E_NOINTERFACE with *ppvObject set to null.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : public IUnknown {
    // A non-null pUnkOuter asks for aggregation; a class that does not support it answers
    // CLASS_E_NOAGGREGATION.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                     void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The extern is needed: a const at namespace scope has internal linkage by default, and these
// identifiers are defined once in a source file.
extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
