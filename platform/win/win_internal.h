// Internals shared by the sources of the Windows stand-in.
#pragma once

#include "win32.h"

#include <string>

namespace winstub {

// A kernel object behind a HANDLE. Handles are checked against the table of
// live objects, so a stale or foreign handle gives ERROR_INVALID_HANDLE.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Waits for the object; returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
    virtual DWORD wait(DWORD milliseconds) = 0;
};

HANDLE registerHandle(KernelObject* object);
// The object of a live handle, or null (last error set).
KernelObject* lookupHandle(HANDLE handle);

// UTF-16 to UTF-8 and back for names handed to the stand-in; invalid units
// become U+FFFD.
std::string toUtf8(const WCHAR* text);
std::u16string toUtf16(const char* text);

}  // namespace winstub
