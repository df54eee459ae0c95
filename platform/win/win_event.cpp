// Events: manual reset (stays set, releases every waiter) and auto reset
// (released to exactly one waiter, which resets it).
#include "win_internal.h"

namespace winstub {
namespace {

class EventState : public Waitable {
public:
    EventState(bool manual, bool initial) : manualReset(manual), set(initial) {}
    bool signalled(DWORD) const override { return set; }
    void acquire(DWORD) override {
        if (!manualReset) set = false;
    }
    const bool manualReset;
    bool set;
};

std::shared_ptr<EventState> lookupEvent(HANDLE handle) {
    auto event = std::dynamic_pointer_cast<EventState>(lookupWaitable(handle));
    if (!event) SetLastError(ERROR_INVALID_HANDLE);
    return event;
}

}  // namespace
}  // namespace winstub

using namespace winstub;

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name) {  // named events are not needed by the libraries
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto event = makeShared<EventState>(manualReset != 0, initialState != 0);
    if (!event) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return registerHandle(new WaitableHandle(event));
}

BOOL SetEvent(HANDLE handle) {
    std::shared_ptr<EventState> event = lookupEvent(handle);
    if (!event) return FALSE;
    std::lock_guard<std::mutex> lock(dispatchLock());
    event->set = true;
    event->wakeWaiters();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    std::shared_ptr<EventState> event = lookupEvent(handle);
    if (!event) return FALSE;
    std::lock_guard<std::mutex> lock(dispatchLock());
    event->set = false;
    return TRUE;
}
