// Per-thread message queues: posting, peeking, getting, dispatching, and
// waiting for objects or input.
#include "win_internal.h"
#include "win32_threads_testing.h"

#include <atomic>

namespace winstub {
namespace {

std::atomic<MessageDispatcher> g_dispatcher{nullptr};

const DWORD kPostedKind = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
const DWORD kKnownWakeBits = QS_ALLINPUT | QS_ALLPOSTMESSAGE;

bool matches(const MSG& msg, HWND window, UINT filterMin, UINT filterMax) {
    if (window == reinterpret_cast<HWND>(intptr_t(-1))) {  // thread messages only
        if (msg.hwnd) return false;
    } else if (window && msg.hwnd != window) {
        return false;
    }
    if (filterMin == 0 && filterMax == 0) return true;
    return msg.message >= filterMin && msg.message <= filterMax;
}

// Under the dispatch lock: the first matching message. Looking at the queue
// makes its input old for the next message wait.
bool takeMessage(MessageQueue& queue, MSG* out, HWND window, UINT filterMin, UINT filterMax, bool remove) {
    queue.newKinds = 0;
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (!matches(it->msg, window, filterMin, filterMax)) continue;
        *out = it->msg;
        if (remove) queue.posted.erase(it);
        return true;
    }
    return false;
}

BOOL postThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg{};
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return postToThread(threadId, msg, kPostedKind);
}

}  // namespace

BOOL postToThread(DWORD threadId, const MSG& msg, DWORD kind) {
    std::shared_ptr<ThreadState> thread = findThread(threadId);
    if (!thread) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    QueuedMessage queued{msg, kind};
    queued.msg.time = GetTickCount();
    std::lock_guard<std::mutex> lock(dispatchLock());
    if (thread->ended) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    MessageQueue& queue = thread->queue;
    if (queue.posted.size() >= MessageQueue::kLimit) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    try {
        queue.posted.push_back(queued);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    queue.newKinds |= kind;
    queue.wakeWaiters();
    return TRUE;
}

void setMessageDispatcher(MessageDispatcher dispatcher) { g_dispatcher = dispatcher; }

}  // namespace winstub

using namespace winstub;

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return postThreadMessage(threadId, message, wParam, lParam);
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return postThreadMessage(threadId, message, wParam, lParam);
}

BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg) {
    ThreadState* self = currentThread();
    if (!msg || !self) {
        SetLastError(msg ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(dispatchLock());
    return takeMessage(self->queue, msg, window, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0) ? TRUE
                                                                                                   : FALSE;
}

BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    ThreadState* self = currentThread();
    if (!msg || !self) {
        SetLastError(msg ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return -1;
    }
    WaitRequest request;
    request.queue = &self->queue;
    request.wakeMask = kKnownWakeBits;
    std::unique_lock<std::mutex> lock(dispatchLock());
    while (!takeMessage(self->queue, msg, window, filterMin, filterMax, true))
        waitForLocked(lock, request, INFINITE, self->id);
    return msg->message == WM_QUIT ? 0 : 1;
}

// No keyboard input reaches the queues yet, so there is nothing to translate.
BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
    if (!msg || !msg->hwnd) return 0;
    MessageDispatcher dispatcher = g_dispatcher.load();
    return dispatcher ? dispatcher(msg) : 0;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask,
                                  DWORD flags) {
    if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && !handles) ||
        (flags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) != 0 || (wakeMask & ~kKnownWakeBits) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    bool waitAll = (flags & MWMO_WAITALL) != 0;
    std::shared_ptr<Waitable> objects[MAXIMUM_WAIT_OBJECTS];
    if (!collectWaitables(count, handles, waitAll, objects)) return WAIT_FAILED;
    ThreadState* self = currentThread();
    if (!self) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
    WaitRequest request;
    request.objects = objects;
    request.count = count;
    request.waitAll = waitAll;
    request.queue = &self->queue;
    request.wakeMask = wakeMask;
    request.inputAvailable = (flags & MWMO_INPUTAVAILABLE) != 0;
    return waitFor(request, milliseconds);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask) {
    return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wakeMask, waitAll ? MWMO_WAITALL : 0u);
}
