// Waiting on one or several objects (and on a message queue) under the
// dispatch lock; WaitForMultipleObjects.
#include "win_internal.h"

#include <chrono>

namespace winstub {

// One block stands for one blocked call and lives on the stack of waitForLocked; the links in each
// target's list point back to it. The request is borrowed and must outlive the wait. Each block
// has its own condition variable, so a wake reaches just the thread whose wait was completed.
struct WaitBlock {
    const WaitRequest* request;
    DWORD threadId;
    std::condition_variable cv;
    bool done = false;
    DWORD result = WAIT_TIMEOUT;

    // Under the dispatch lock: completes the wait when the state allows it.
    bool trySatisfy() {
        const WaitRequest& r = *request;
        bool input = r.queue && r.queue->hasInput(r.wakeMask, r.inputAvailable);
        // Two passes: nothing is acquired until every object is signalled, so a wait that can't
        // complete yet takes nothing from other waiters. With a queue, input is required as well,
        // yet the result is plain WAIT_OBJECT_0.
        if (r.waitAll && r.count > 0) {
            if (r.queue && !input) return false;
            for (DWORD i = 0; i < r.count; ++i)
                if (!r.objects[i]->signalled(threadId)) return false;
            for (DWORD i = 0; i < r.count; ++i) r.objects[i]->acquire(threadId);
            result = WAIT_OBJECT_0;
            return true;
        }
        // The lowest signalled index wins and only that object is acquired. With objects 1 and 2
        // signalled the result is WAIT_OBJECT_0 + 1 and object 2 keeps its state.
        for (DWORD i = 0; i < r.count; ++i) {
            if (r.objects[i]->signalled(threadId)) {
                r.objects[i]->acquire(threadId);
                result = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        // The queue ranks behind all objects: with three objects it answers WAIT_OBJECT_0 + 3,
        // with none WAIT_OBJECT_0.
        if (input) {
            result = WAIT_OBJECT_0 + r.count;
            return true;
        }
        return false;
    }
};

std::mutex& dispatchLock() {
    // Never destroyed: threads may still end while the process exits.
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}

// Appends at the tail, so wakeWaiters serves waiters in order of arrival. The list doesn't own the
// links.
void WaitTarget::link(WaitLink* l) {
    l->prev = tail_;
    l->next = nullptr;
    if (tail_)
        tail_->next = l;
    else
        head_ = l;
    tail_ = l;
}

void WaitTarget::unlink(WaitLink* l) {
    if (l->prev)
        l->prev->next = l->next;
    else
        head_ = l->next;
    if (l->next)
        l->next->prev = l->prev;
    else
        tail_ = l->prev;
    l->prev = l->next = nullptr;
}

void WaitTarget::wakeWaiters() {
    for (WaitLink* l = head_; l; l = l->next) {
        WaitBlock* block = l->block;
        // The object is acquired here on the waiter's behalf, so later waiters in the list already
        // see the changed state. A finished block stays linked until its thread runs again;
        // without the done test it would acquire a second time.
        if (block->done || !block->trySatisfy()) continue;
        block->done = true;
        block->cv.notify_one();
    }
}

bool MessageQueue::hasInput(DWORD wakeMask, bool includeSeen) const {
    if (!includeSeen) return (newKinds & wakeMask) != 0;
    for (const QueuedMessage& m : posted)
        if (m.kind & wakeMask) return true;
    if (quitPending && (wakeMask & QS_POSTMESSAGE)) return true;
    if ((wakeMask & QS_TIMER) && nextTimerDue(*this, nullptr, 0, 0) <= GetTickCount64()) return true;
    if ((wakeMask & QS_PAINT) && ownerThread && windowNeedingPaint(ownerThread, nullptr)) return true;
    return false;
}

DWORD waitForLocked(std::unique_lock<std::mutex>& lock, const WaitRequest& request, DWORD milliseconds,
                    DWORD threadId) {
    WaitBlock block;
    block.request = &request;
    block.threadId = threadId;
    if (block.trySatisfy()) return block.result;
    if (milliseconds == 0) return WAIT_TIMEOUT;

    // One extra link for the queue. The links are on this stack, so each must be unlinked before
    // returning.
    WaitLink links[MAXIMUM_WAIT_OBJECTS + 1];
    for (DWORD i = 0; i < request.count; ++i) {
        links[i].block = &block;
        request.objects[i]->link(&links[i]);
    }
    if (request.queue) {
        links[request.count].block = &block;
        request.queue->link(&links[request.count]);
    }
    // Fixed once, so spurious wakeups don't lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!block.done) {
        if (milliseconds == INFINITE) {
            block.cv.wait(lock);
        } else if (block.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    for (DWORD i = 0; i < request.count; ++i) request.objects[i]->unlink(&links[i]);
    if (request.queue) request.queue->unlink(&links[request.count]);
    // A waker may complete the wait after the timeout but before this thread regains the lock. The
    // objects are acquired by then, so done outranks the timeout.
    return block.done ? block.result : WAIT_TIMEOUT;
}

bool collectWaitables(DWORD count, const HANDLE* handles, bool waitAll, std::shared_ptr<Waitable>* out) {
    for (DWORD i = 0; i < count; ++i) {
        out[i] = lookupWaitable(handles[i]);
        if (!out[i]) return false;
    }
    // Compares the objects, not the handles, so two handles that resolve to one object count as a
    // duplicate too. Wait-any accepts duplicates.
    if (waitAll) {
        for (DWORD i = 0; i < count; ++i)
            for (DWORD j = i + 1; j < count; ++j)
                if (out[i] == out[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return false;
                }
    }
    return true;
}

DWORD waitFor(const WaitRequest& request, DWORD milliseconds) {
    DWORD self = currentThreadId();
    std::unique_lock<std::mutex> lock(dispatchLock());
    return waitForLocked(lock, request, milliseconds, self);
}

}  // namespace winstub

using namespace winstub;

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // These references keep the objects alive until the wait has unlinked itself from them.
    std::shared_ptr<Waitable> objects[MAXIMUM_WAIT_OBJECTS];
    if (!collectWaitables(count, handles, waitAll != 0, objects)) return WAIT_FAILED;
    WaitRequest request;
    request.objects = objects;
    request.count = count;
    request.waitAll = waitAll != 0;
    return waitFor(request, milliseconds);
}
