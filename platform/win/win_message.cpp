// Per-thread message queues: posting, peeking, getting, dispatching, and
// waiting for objects or input.
#include "win_internal.h"
#include "win32_threads_testing.h"

#include <atomic>

namespace winstub {
namespace {

// Gives threads Windows-style message queues, all guarded by one dispatch lock. Posting and
// sending both append to the target thread's list, record the kind in newKinds and wake the
// waiters; a sender then also waits for a reply object that the receiving thread fills in. On the
// taking side takeMessage runs sent messages first, then looks for a stored message, a pending
// quit, a paint and a due timer, and getMessage repeats that look with waits in between. Sent
// messages run with the lock released, so queue state can change around them. The dispatcher held
// here is the fallback for messages that deliverWindowMessage declines.
std::atomic<MessageDispatcher> g_dispatcher{nullptr};

// A posted message carries both bits, so a wait on either one notices it.
const DWORD kPostedKind = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
// GetMessage and WaitMessage wait on all of these bits; MsgWaitForMultipleObjectsEx rejects a mask
// with a bit outside them.
const DWORD kKnownWakeBits = QS_ALLINPUT | QS_ALLPOSTMESSAGE;

// A null window accepts messages for windows and for the thread alike. The range is inclusive and
// 0, 0 means no filter; 5, 0 is an empty range and matches nothing.
bool matches(const MSG& msg, HWND window, UINT filterMin, UINT filterMax) {
    if (window == reinterpret_cast<HWND>(intptr_t(-1))) {  // thread messages only
        if (msg.hwnd) return false;
    } else if (window && msg.hwnd != window) {
        return false;
    }
    if (filterMin == 0 && filterMax == 0) return true;
    return msg.message >= filterMin && msg.message <= filterMax;
}

const DWORD kMouseKinds = QS_MOUSEMOVE | QS_MOUSEBUTTON;

// The calling thread's last retrieved message, set by a peek that leaves the message queued as
// well. GetMessageTime and GetMessagePos read it without a lock because no other thread can see
// it.
thread_local MSG t_lastMessage{};

bool rangeHas(UINT message, UINT filterMin, UINT filterMax) {
    return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
}

// Under the dispatch lock held by lock: handles the messages other threads
// sent to this one (the lock is let go around each window procedure).
void handleSentMessages(std::unique_lock<std::mutex>& lock, MessageQueue& queue) {
    for (;;) {
        // The scan starts over after each message, because other threads may have changed the list
        // while the lock was free and old iterators can't be trusted.
        auto it = queue.posted.begin();
        while (it != queue.posted.end() && !(it->kind & QS_SENDMESSAGE)) ++it;
        if (it == queue.posted.end()) return;
        // The copy outlives the erased entry and holds a share of the reply, so the reply still
        // exists after the window procedure returns.
        QueuedMessage sent = *it;
        queue.posted.erase(it);
        lock.unlock();
        LRESULT result = 0;
        deliverWindowMessage(sent.msg, &result);
        lock.lock();
        // The result is stored under the lock before the waiters wake, so the sender finds it
        // complete once it sees done.
        if (sent.reply) {
            sent.reply->result = result;
            sent.reply->done = true;
            sent.reply->wakeWaiters();
        }
    }
}

// Under the dispatch lock held by lock: handles sent messages, then takes the
// first matching message: posted messages and input in order, WM_QUIT, WM_PAINT,
// WM_TIMER. Looking at the queue makes its input old for the next message wait.
bool takeMessage(std::unique_lock<std::mutex>& lock, ThreadState& self, MSG* out, HWND window, UINT filterMin,
                 UINT filterMax, bool remove) {
    MessageQueue& queue = self.queue;
    handleSentMessages(lock, queue);
    // Cleared even when nothing matches below. Kinds that arrive later set their bits again, which
    // is how WaitMessage tells new input from input already looked at.
    queue.newKinds = 0;
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        // Routing works on a copy and comes before the filter, so the filter sees the routed
        // message while an entry that stays queued keeps its stored form and is routed again at
        // the next look.
        MSG msg = it->msg;
        if (it->kind & kMouseKinds) routeMouseMessage(self.id, msg);
        if (it->kind & QS_KEY) routeKeyMessage(self.id, msg);
        if (!matches(msg, window, filterMin, filterMax)) continue;
        *out = msg;
        if (remove) queue.posted.erase(it);
        t_lastMessage = *out;
        return true;
    }
    // Reached only when no stored message matched, so messages already posted come out before the
    // quit. Neither the window nor the range filter applies to it.
    if (queue.quitPending) {
        *out = MSG{};
        out->message = WM_QUIT;
        out->wParam = WPARAM(queue.quitCode);
        out->time = GetTickCount();
        if (remove) queue.quitPending = false;
        t_lastMessage = *out;
        return true;
    }
    bool threadOnly = window == reinterpret_cast<HWND>(intptr_t(-1));
    // Paint messages are made up on demand, not stored in the list. A request for thread messages
    // only skips them, since a paint always names a window.
    if (!threadOnly && rangeHas(WM_PAINT, filterMin, filterMax) && queue.ownerThread) {
        HWND paint = windowNeedingPaint(self.id, window);
        if (paint) {
            *out = MSG{};
            out->hwnd = paint;
            out->message = WM_PAINT;
            out->time = GetTickCount();
            t_lastMessage = *out;
            return true;  // stays until the window is painted
        }
    }
    // Timers come last, so a steady flow of posted messages or paints holds them back.
    if (!queue.timers.empty() && rangeHas(WM_TIMER, filterMin, filterMax)) {
        uint64_t now = GetTickCount64();
        QueueTimer* best = nullptr;
        for (QueueTimer& t : queue.timers) {
            if (t.due > now) continue;
            if (threadOnly ? t.window != nullptr : (window && t.window != window)) continue;
            // The earliest due timer wins; on a tie the strict comparison keeps the one that
            // stands first in the list.
            if (!best || t.due < best->due) best = &t;
        }
        if (best) {
            *out = MSG{};
            out->hwnd = best->window;
            out->message = WM_TIMER;
            out->wParam = best->id;
            out->lParam = reinterpret_cast<LPARAM>(best->proc);
            out->time = DWORD(now);
            // The next due time counts from now, not from the missed one, so late ticks don't pile
            // up: with elapse 100 and due 1000, a take at 1250 sets due to 1350. A peek without
            // removal leaves the timer due.
            if (remove) best->due = now + best->elapse;
            t_lastMessage = *out;
            return true;
        }
    }
    return false;
}

// Never waits for input, but it still runs the messages other threads have sent, even if it then
// returns FALSE.
BOOL peekMessage(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg) {
    ThreadState* self = currentThread();
    if (!msg || !self) {
        SetLastError(msg ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::unique_lock<std::mutex> lock(dispatchLock());
    return takeMessage(lock, *self, msg, window, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0) ? TRUE
                                                                                                    : FALSE;
}

// The wait before the next look at the queue: until new input, or until the
// next matching timer is due on the real clock (a fake clock wakes the queue
// itself when it moves).
DWORD nextWaitMilliseconds(const MessageQueue& queue, HWND window, UINT filterMin, UINT filterMax) {
    if (fakeClockInstalled()) return INFINITE;
    uint64_t due = nextTimerDue(queue, window, filterMin, filterMax);
    if (due == UINT64_MAX) return INFINITE;
    uint64_t now = GetTickCount64();
    // Zero tells the caller that a matching timer is already due and that it should look again
    // without sleeping.
    if (due <= now) return 0;
    uint64_t wait = due - now;
    // A finite wait must not turn into INFINITE, so 5000000000 ms becomes 4294967294. Waking early
    // does no harm, as the callers loop and work out the rest anew.
    return wait >= INFINITE ? INFINITE - 1 : DWORD(wait);
}

// Returns -1 for a null msg or when there is no thread state, 0 for WM_QUIT and 1 for other
// messages, so callers can't treat the result as a plain boolean.
BOOL getMessage(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    ThreadState* self = currentThread();
    if (!msg || !self) {
        SetLastError(msg ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return -1;
    }
    WaitRequest request;
    request.queue = &self->queue;
    request.wakeMask = kKnownWakeBits;
    // The lock is held from a failed look until the wait begins, so a message can't be posted
    // unnoticed between the two.
    std::unique_lock<std::mutex> lock(dispatchLock());
    while (!takeMessage(lock, *self, msg, window, filterMin, filterMax, true))
        waitForLocked(lock, request, nextWaitMilliseconds(self->queue, window, filterMin, filterMax), self->id);
    // Tests the message itself and not quitPending, so a WM_QUIT that was posted like an ordinary
    // message gives 0 too.
    return msg->message == WM_QUIT ? 0 : 1;
}

LRESULT dispatchMessage(const MSG* msg) {
    if (!msg) return 0;
    // A timer message with a procedure in lParam calls it directly and never reaches the window
    // procedure, which also lets timers without a window work.
    if (msg->message == WM_TIMER && msg->lParam) {
        auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
        proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (!msg->hwnd) return 0;
    LRESULT result = 0;
    if (deliverWindowMessage(*msg, &result)) return result;
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces the dispatcher in between.
    MessageDispatcher dispatcher = g_dispatcher.load();
    return dispatcher ? dispatcher(msg) : 0;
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
    QueuedMessage queued{msg, kind, nullptr};
    // Stamps the queued copy with the time of posting; the caller's message stays as it was.
    queued.msg.time = GetTickCount();
    std::lock_guard<std::mutex> lock(dispatchLock());
    // Checked again under the lock, because the thread can end after findThread returned it. The
    // shared pointer keeps its state alive meanwhile.
    if (thread->ended) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    MessageQueue& queue = thread->queue;
    // The limit counts everything in the list, sent messages included, though sendToThread itself
    // doesn't test it.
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
    // The kind is recorded only after the message is stored, and both happen under the lock, so a
    // woken thread finds the message in the list.
    queue.newKinds |= kind;
    queue.wakeWaiters();
    return TRUE;
}

void setMessageDispatcher(MessageDispatcher dispatcher) { g_dispatcher = dispatcher; }

// The reference is to the calling thread's own copy, and the next message that thread takes
// overwrites it.
const MSG& lastMessageTaken() { return t_lastMessage; }

// Answers the unhandled sent messages with 0, so their senders stop waiting, and leaves posted
// ones in place. It takes no lock itself, so the caller must hold the one that guards the list.
void MessageQueue::abandonSent() {
    for (auto it = posted.begin(); it != posted.end();) {
        if (!(it->kind & QS_SENDMESSAGE)) {
            ++it;
            continue;
        }
        if (it->reply) {
            it->reply->done = true;
            it->reply->result = 0;
            it->reply->wakeWaiters();
        }
        it = posted.erase(it);
    }
}

LRESULT sendToThread(DWORD threadId, const MSG& msg) {
    std::shared_ptr<ThreadState> target = findThread(threadId);
    ThreadState* self = currentThread();
    // The reply is shared between this function and the queue entry, so it lives until both are
    // done with it.
    std::shared_ptr<SentReply> reply = makeShared<SentReply>();
    if (!target || !self || !reply) {
        SetLastError(target ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_THREAD_ID);
        return 0;
    }
    std::unique_lock<std::mutex> lock(dispatchLock());
    if (target->ended) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return 0;
    }
    QueuedMessage queued{msg, QS_SENDMESSAGE, reply};
    queued.msg.time = GetTickCount();
    try {
        target->queue.posted.push_back(queued);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    target->queue.newKinds |= QS_SENDMESSAGE;
    target->queue.wakeWaiters();
    std::shared_ptr<Waitable> objects[1] = {reply};
    WaitRequest request;
    request.objects = objects;
    request.count = 1;
    // The sender also listens for messages sent to itself. Without this, two threads sending to
    // each other would both wait forever.
    request.queue = &self->queue;
    request.wakeMask = QS_SENDMESSAGE;
    request.inputAvailable = true;
    while (!reply->done) {
        waitForLocked(lock, request, INFINITE, self->id);
        // An incoming message may have ended the wait instead of the reply. It is run here, and
        // the loop then tests done again.
        if (!reply->done) handleSentMessages(lock, self->queue);
    }
    // Still under the lock. The value is 0 if the receiver abandoned the message, which looks the
    // same as a window procedure that returned 0.
    return reply->result;
}

}  // namespace winstub

using namespace winstub;

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return postThreadMessage(threadId, message, wParam, lParam);
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return postThreadMessage(threadId, message, wParam, lParam);
}

BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg) {
    return peekMessage(msg, window, filterMin, filterMax, removeMsg);
}

BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg) {
    return peekMessage(msg, window, filterMin, filterMax, removeMsg);
}

BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    return getMessage(msg, window, filterMin, filterMax);
}

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    return getMessage(msg, window, filterMin, filterMax);
}

BOOL WaitMessage() {
    ThreadState* self = currentThread();
    if (!self) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    WaitRequest request;
    request.queue = &self->queue;
    request.wakeMask = kKnownWakeBits;
    std::unique_lock<std::mutex> lock(dispatchLock());
    for (;;) {
        handleSentMessages(lock, self->queue);
        // Sent messages have just been run, so they alone don't end the wait. Input that came
        // before the last look at the queue doesn't either, as takeMessage cleared its bits.
        if (self->queue.newKinds & ~DWORD(QS_SENDMESSAGE)) return TRUE;
        DWORD wait = nextWaitMilliseconds(self->queue, nullptr, 0, 0);
        // A timer that is already due counts as input, though it sets no bit here.
        if (wait == 0) return TRUE;
        waitForLocked(lock, request, wait, self->id);
    }
}

LRESULT DispatchMessageA(const MSG* msg) { return dispatchMessage(msg); }
LRESULT DispatchMessageW(const MSG* msg) { return dispatchMessage(msg); }

void PostQuitMessage(int exitCode) {
    ThreadState* self = currentThread();
    if (!self) return;
    std::lock_guard<std::mutex> lock(dispatchLock());
    // The quit is a flag and not a list entry, so it isn't subject to the queue limit, and a
    // second call before it is taken just replaces the exit code.
    self->queue.quitPending = true;
    self->queue.quitCode = exitCode;
    self->queue.newKinds |= kPostedKind;
    self->queue.wakeWaiters();
}

LONG GetMessageTime() { return LONG(t_lastMessage.time); }

DWORD GetMessagePos() {
    // Packs x in the low and y in the high 16 bits, keeping the sign of each half: x = -5, y = 10
    // gives 0x000AFFFB.
    return DWORD(MAKELONG(WORD(SHORT(t_lastMessage.pt.x)), WORD(SHORT(t_lastMessage.pt.y))));
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask,
                                  DWORD flags) {
    // At most 63 handles are allowed, one fewer than MAXIMUM_WAIT_OBJECTS, because the queue
    // itself takes a place in the wait result.
    if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && !handles) ||
        (flags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) != 0 || (wakeMask & ~kKnownWakeBits) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    bool waitAll = (flags & MWMO_WAITALL) != 0;
    // Holds a share of each object for the length of the call, so closing a handle elsewhere
    // doesn't destroy an object during the wait.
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
