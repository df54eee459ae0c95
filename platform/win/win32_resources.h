// Windows subset: the resources of a module (dialog templates, strings).
// On Windows the resource compiler puts them into the module's image; here a
// module hands its resource section to the window system once, when it is
// attached (registerModuleResources), and the usual look-ups find them.
#pragma once

#include "platform/win/win32_user.h"

typedef void* HRSRC;
typedef void* HGLOBAL;
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814u

// Only numbered resources (MAKEINTRESOURCEW) are known; null with
// ERROR_RESOURCE_NAME_NOT_FOUND otherwise.
WINSTUB_API HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
WINSTUB_API HGLOBAL LoadResource(HMODULE module, HRSRC resource);
WINSTUB_API LPVOID LockResource(HGLOBAL data);
WINSTUB_API DWORD SizeofResource(HMODULE module, HRSRC resource);
// Copies at most count - 1 units and a terminator; answers the units copied,
// 0 for an unknown id. With count 0 *buffer receives a pointer to the
// read-only text and the answer is its length.
WINSTUB_API int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int count);

namespace winstub {

struct ResourceEntry {
    LPCWSTR type;      // RT_DIALOG or RT_STRING
    UINT id;
    const void* data;  // a dialog template, or a terminated UTF-16 text
    DWORD size;        // bytes
};

// The resource section of a module; the table is not copied and must stay.
// A second call for one module replaces the first. False when memory runs out.
WINSTUB_API bool registerModuleResources(HMODULE module, const ResourceEntry* entries, int count);
WINSTUB_API void unregisterModuleResources(HMODULE module);

}  // namespace winstub
