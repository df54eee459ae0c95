// The registry of the Windows stand-in: an in-memory tree of keys with typed
// values, one per process. HKEY_LOCAL_MACHINE is read-only for the process
// (as for a user without elevation): opening or creating a key there for
// writing answers ERROR_ACCESS_DENIED. Key and value names compare without
// regard to ASCII case.
#pragma once

#include "platform/win/win32.h"

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_QWORD 11u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define ERROR_MORE_DATA 234u
#define ERROR_BADKEY 1010u

// sam must ask for at least one right; a missing key answers
// ERROR_FILE_NOT_FOUND.
WINSTUB_API LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result);
// Creates the missing keys of the path; disposition may be null.
WINSTUB_API LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                                    REGSAM sam, SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);
// type, data and size may each be null. With data, *size is the buffer size
// in bytes; a smaller buffer answers ERROR_MORE_DATA and the size needed.
WINSTUB_API LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                     LPDWORD size);
// Needs a key opened with KEY_SET_VALUE.
WINSTUB_API LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                   DWORD size);
WINSTUB_API LSTATUS RegCloseKey(HKEY key);
