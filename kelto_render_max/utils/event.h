// An unnamed auto-reset Windows event owned by its object: created
// non-signalled on construction, closed on destruction. The object holds only
// the handle, so arrays may move it by byte copy.
#pragma once

#include "platform/win/win32_threads.h"

namespace KUtils {

class Event {
public:
    // handle is null when the event could not be created.
    HANDLE handle;

    Event();
    // A copy is a new event of its own (arrays fill with copies).
    Event(const Event&);
    Event& operator=(const Event&) = delete;
    ~Event();

    bool valid() const { return handle != nullptr; }
    bool set() { return handle && SetEvent(handle); }
    bool reset() { return handle && ResetEvent(handle); }
    // WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for an event that does not exist.
    DWORD wait(DWORD milliseconds) { return handle ? WaitForSingleObject(handle, milliseconds) : WAIT_FAILED; }
};

}  // namespace KUtils
