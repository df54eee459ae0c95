// Folder listing with wildcards and file times of the Windows stand-in.
// Part of win32.h.
//
// FindFirstFileW matches the file-name part of its pattern against the
// entries of the pattern's folder: '*' stands for any run of characters, '?'
// for exactly one, and letters compare without regard to case, as on Windows.
// The entries come in the order of their case-folded names (as an NTFS folder
// lists them); "." and ".." are listed like any other name that matches.
// Wildcards in the folder part are taken literally.
#pragma once

#include "platform/win/win32_base.h"

#define MAX_PATH 260

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define ERROR_NO_MORE_FILES 18u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

// 100-nanosecond intervals since 1 January 1601 (UTC).
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;

// The first entry that matches, or INVALID_HANDLE_VALUE with the last error
// ERROR_FILE_NOT_FOUND (nothing matches), ERROR_PATH_NOT_FOUND (no such
// folder), ERROR_ACCESS_DENIED or ERROR_INVALID_PARAMETER. The entries are
// taken when the search starts; later changes of the folder are not seen.
WINSTUB_API HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
// The next entry; FALSE with ERROR_NO_MORE_FILES after the last one.
WINSTUB_API BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);
// Ends a search. Find handles are closed only here, never by CloseHandle.
WINSTUB_API BOOL FindClose(HANDLE findFile);

