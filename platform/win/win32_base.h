// The core of the Windows stand-in (win32stub): basic types, errors, handles
// and mutexes, directories and wide-character file calls, dynamic loading,
// the performance counter and the environment. The narrower headers beside it
// (threads, files, file locks, the window system, the shell) build on this
// one; win32.h includes them all.
//
// Wide strings are 16-bit units (WCHAR is char16_t). Windows paths are mapped
// to Linux paths in one place, winMapPath (win_path.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#error "build against the real Windows headers on Windows"
#endif

#define WINAPI
#define WINSTUB_API extern "C" __attribute__((visibility("default")))

typedef char16_t WCHAR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef void* HANDLE;
typedef void* HMODULE;
typedef void* HINSTANCE;
typedef void* LPVOID;
// A 0x00bbggrr colour (RGB in win32_user.h).
typedef DWORD COLORREF;
typedef long long (*FARPROC)();

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

struct SECURITY_ATTRIBUTES;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_NOT_OWNER 288u

// --- errors ---------------------------------------------------------------
WINSTUB_API DWORD GetLastError();
WINSTUB_API void SetLastError(DWORD code);

// --- debugger output --------------------------------------------------------
WINSTUB_API void OutputDebugStringA(LPCSTR text);
WINSTUB_API void OutputDebugStringW(LPCWSTR text);

// --- handles and mutexes ----------------------------------------------------
WINSTUB_API BOOL CloseHandle(HANDLE handle);
WINSTUB_API HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCWSTR name);
WINSTUB_API BOOL ReleaseMutex(HANDLE mutex);
WINSTUB_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// --- files and directories --------------------------------------------------
WINSTUB_API BOOL CreateDirectoryA(LPCSTR path, SECURITY_ATTRIBUTES* attributes);
WINSTUB_API BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* attributes);

// C runtime wide-character file functions.
struct _stat64 {
    int64_t st_size;
    int64_t st_mtime;
    int64_t st_atime;
    int64_t st_ctime;
    uint32_t st_mode;
};
WINSTUB_API FILE* _wfopen(const WCHAR* path, const WCHAR* mode);
WINSTUB_API int _wstat64(const WCHAR* path, struct _stat64* out);

// --- dynamic loading --------------------------------------------------------
WINSTUB_API HMODULE LoadLibraryW(LPCWSTR path);
WINSTUB_API HMODULE GetModuleHandleW(LPCWSTR name);
WINSTUB_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);
WINSTUB_API BOOL FreeLibrary(HMODULE module);

// --- time -------------------------------------------------------------------
WINSTUB_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
WINSTUB_API BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);

// --- environment ------------------------------------------------------------
// Returns the length of the value without terminator when it fits into size
// (size includes the terminator), the size needed (with terminator) when it does
// not, and 0 when the variable is not set.
WINSTUB_API DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
