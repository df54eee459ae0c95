// The dialog thread list and the host module handle.
#include "kelto_render_max/utils/ui_threads.h"

#include "platform/win/win32_user.h"

#include <atomic>

namespace CDLUtils {

namespace {

// Constant-initialised, so it exists before any caller and needs no lock.
UIThreadIds g_emptyIds = {};
std::atomic<UIThreadIds*> g_handedIn{nullptr};
std::atomic<void*> g_hostModule{nullptr};

}  // namespace

UIThreadIds* getUIThreadIds() {
    UIThreadIds* ids = g_handedIn.load(std::memory_order_acquire);
    return ids ? ids : &g_emptyIds;
}

bool isUIThread() {
    const UIThreadIds* ids = getUIThreadIds();
    const uint32_t self = GetCurrentThreadId();
    // 0 is no thread's id: the empty record must never match.
    if (self == 0) return false;
    if (self == ids->firstId || self == ids->secondId) return true;
    int n = ids->moreCount;
    if (n < 0) n = 0;
    if (n > 10) n = 10;
    for (int i = 0; i < n; ++i)
        if (self == ids->moreIds[i]) return true;
    return false;
}

void setUIThreadIds(UIThreadIds* ids) { g_handedIn.store(ids, std::memory_order_release); }

void* getHostModule() { return g_hostModule.load(std::memory_order_acquire); }

void setHostModule(void* module) { g_hostModule.store(module, std::memory_order_release); }

}  // namespace CDLUtils
