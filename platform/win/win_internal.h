// Internals shared by the sources of the Windows stand-in.
#pragma once

#include "win32.h"
#include "platform/c_heap.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>

namespace winstub {

// The stand-in's own bookkeeping lives on the C heap (platform/c_heap.h; on
// Windows, kernel objects are not part of the process heap either).
template <class T>
using SysAllocator = stubheap::CHeap<T>;

// Strings of the stand-in's own bookkeeping, on the C heap.
typedef std::basic_string<char, std::char_traits<char>, SysAllocator<char>> SysString;
typedef std::basic_string<char16_t, std::char_traits<char16_t>, SysAllocator<char16_t>> SysU16String;

// A shared object on the C heap, or null when memory runs out.
template <class T, class... Args>
std::shared_ptr<T> makeShared(Args&&... args) {
    try {
        return std::allocate_shared<T>(SysAllocator<T>(), std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// --- waiting ------------------------------------------------------------------
// Every synchronisation object's state and wait list is guarded by one lock,
// the dispatch lock, so that a wait on several objects is decided atomically.
// A waiter blocks on its own condition variable; a state change offers the
// object to its waiters in arrival order, and the signalling thread completes
// each satisfied wait itself (the waiter only wakes up to read its result).
std::mutex& dispatchLock();

struct WaitBlock;
struct WaitLink {
    WaitBlock* block = nullptr;
    WaitLink* prev = nullptr;
    WaitLink* next = nullptr;
};

// Something a wait can be registered on: a synchronisation object or a
// thread's message queue. All members are used under the dispatch lock.
class WaitTarget {
public:
    void link(WaitLink* l);
    void unlink(WaitLink* l);
    // Completes every registered wait that the current state satisfies.
    void wakeWaiters();

private:
    WaitLink* head_ = nullptr;
    WaitLink* tail_ = nullptr;
};

// The state of an event, mutex or thread, shared by all handles naming it.
class Waitable : public WaitTarget {
public:
    virtual ~Waitable() = default;
    // Under the dispatch lock: whether a wait of the given thread is satisfied.
    virtual bool signalled(DWORD threadId) const = 0;
    // Under the dispatch lock: the effect of a satisfied wait (auto reset,
    // mutex ownership).
    virtual void acquire(DWORD threadId) { (void)threadId; }
};

// The answer to a message sent to another thread's window; signalled once
// the owner thread has handled it (or has ended).
class SentReply : public Waitable {
public:
    bool done = false;
    LRESULT result = 0;
    bool signalled(DWORD) const override { return done; }
};

// A message as it waits in a thread's queue; kind holds its QS_* bits. A sent
// message (QS_SENDMESSAGE) carries the reply its sender waits for.
struct QueuedMessage {
    MSG msg;
    DWORD kind;
    std::shared_ptr<SentReply> reply;
};

// A timer of a thread (window timers and thread timers); due in GetTickCount64
// milliseconds.
struct QueueTimer {
    HWND window;
    UINT_PTR id;
    UINT elapse;
    void* proc;  // TIMERPROC
    uint64_t due;
};

// A thread's message queue. Guarded by the dispatch lock. Posted messages,
// input and sent messages wait in posted; WM_QUIT, WM_PAINT and WM_TIMER are
// made when the queue is looked at.
class MessageQueue : public WaitTarget {
public:
    static constexpr size_t kLimit = 10000;  // posted messages per queue
    std::deque<QueuedMessage, SysAllocator<QueuedMessage>> posted;
    DWORD newKinds = 0;  // kinds posted since the thread last looked at the queue
    std::deque<QueueTimer, SysAllocator<QueueTimer>> timers;
    bool quitPending = false;
    int quitCode = 0;
    DWORD ownerThread = 0;  // set when the thread makes its first window
    MessageQueue() = default;
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Input of wakeMask: unread input when includeSeen, else only new input.
    bool hasInput(DWORD wakeMask, bool includeSeen) const;
    // Under the dispatch lock: answers every waiting sent message with 0 (the
    // thread has ended).
    void abandonSent();
};

// The window system's part of the queue, in the window sources. Under the
// dispatch lock (they take the window lock inside).
// A visible window of the thread that needs painting, or null.
HWND windowNeedingPaint(DWORD threadId, HWND filter);
// Moves a waiting mouse message to the capture window when the thread has one.
void routeMouseMessage(DWORD threadId, MSG& msg);
// Moves a waiting keyboard message to the thread's focus window (or its active
// window without focus), as input goes where the focus is when it is read.
void routeKeyMessage(DWORD threadId, MSG& msg);
// The earliest due time among the timers that match the filter, or UINT64_MAX.
uint64_t nextTimerDue(const MessageQueue& queue, HWND filter, UINT filterMin, UINT filterMax);
// Called after the fake clock moved: wakes threads whose timers became due.
void clockMoved();
// Whether the fake clock is installed.
bool fakeClockInstalled();
// Hands a message to its window's procedure on the calling thread; false when
// msg.hwnd is not a window.
bool deliverWindowMessage(const MSG& msg, LRESULT* result);
// Sends a message to a window of another thread through that thread's queue
// and waits for the answer, handling messages sent to the calling thread
// meanwhile. 0 when the thread has ended.
LRESULT sendToThread(DWORD threadId, const MSG& msg);
// The message last taken from the calling thread's queue.
const MSG& lastMessageTaken();

struct WaitRequest {
    const std::shared_ptr<Waitable>* objects = nullptr;
    DWORD count = 0;
    bool waitAll = false;
    MessageQueue* queue = nullptr;  // null: no message wake
    DWORD wakeMask = 0;
    bool inputAvailable = false;
};

// The states of count wait handles (at most MAXIMUM_WAIT_OBJECTS) into out;
// false with the last error set for a bad handle, or for one object named
// twice in a wait for all.
bool collectWaitables(DWORD count, const HANDLE* handles, bool waitAll, std::shared_ptr<Waitable>* out);

// Waits for the request; WAIT_OBJECT_0 + index (count: input), or WAIT_TIMEOUT.
// Timeouts are measured in real time, also under a fake tick clock.
DWORD waitFor(const WaitRequest& request, DWORD milliseconds);
// The same with the dispatch lock already held by lock.
DWORD waitForLocked(std::unique_lock<std::mutex>& lock, const WaitRequest& request, DWORD milliseconds,
                    DWORD threadId);

// --- handles --------------------------------------------------------------------
// A kernel object behind a HANDLE. Handles are checked against the table of
// live objects, so a stale or foreign handle gives ERROR_INVALID_HANDLE.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Waits for the object; returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
    // The default waits on waitable().
    virtual DWORD wait(DWORD milliseconds);
    // The synchronisation state behind the handle, shared by its duplicates;
    // null for an object that cannot be waited on with others.
    virtual std::shared_ptr<Waitable> waitable() const { return nullptr; }
    // A second handle object on the same state (DuplicateHandle), or null.
    virtual KernelObject* duplicate() const { return nullptr; }

    static void* operator new(size_t size) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }
};

// The handle of a waitable state.
class WaitableHandle : public KernelObject {
public:
    explicit WaitableHandle(std::shared_ptr<Waitable> state) : state_(std::move(state)) {}
    std::shared_ptr<Waitable> waitable() const override { return state_; }
    KernelObject* duplicate() const override { return new WaitableHandle(state_); }

private:
    std::shared_ptr<Waitable> state_;
};

// Registers the object and returns its handle. A null object, or a full
// table, gives null with ERROR_NOT_ENOUGH_MEMORY (the object is deleted).
HANDLE registerHandle(KernelObject* object);
// The object of a live handle, or null (last error set).
KernelObject* lookupHandle(HANDLE handle);
// The waitable state behind a live handle or the current thread's
// pseudo-handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<Waitable> lookupWaitable(HANDLE handle);

HANDLE currentProcessPseudoHandle();
HANDLE currentThreadPseudoHandle();

// --- threads --------------------------------------------------------------------
// One thread, made when it is created with _beginthread or, for any other
// thread, on its first call that needs it. Signalled when the thread ends.
// Fields other than id are guarded by the dispatch lock.
class ThreadState : public Waitable {
public:
    DWORD id = 0;
    pthread_t pthread{};
    bool running = false;     // the system thread exists (pthread is valid)
    bool ended = false;       // signalled: returned or terminated
    bool terminated = false;  // ended by TerminateThread
    DWORD exitCode = STILL_ACTIVE;
    int priority = THREAD_PRIORITY_NORMAL;
    bool boostDisabled = false;
    bool affinitySet = false;  // else the process default
    GROUP_AFFINITY affinity{};
    int affinityChanges = 0;
    char name[64] = {};
    MessageQueue queue;

    bool signalled(DWORD) const override { return ended; }
};

// The calling thread's state, or null when memory runs out.
ThreadState* currentThread();
std::shared_ptr<ThreadState> currentThreadShared();
DWORD currentThreadId();
// A live thread by id, or null.
std::shared_ptr<ThreadState> findThread(DWORD id);
// The thread of a thread handle or of GetCurrentThread(), or null with
// ERROR_INVALID_HANDLE.
std::shared_ptr<ThreadState> resolveThread(HANDLE handle);
// Under the dispatch lock: gives the thread its name (also the system
// thread's, when it is running).
void nameThreadLocked(ThreadState& thread, const char* utf8Name);

// The affinity of a thread that never set one (from the topology).
GROUP_AFFINITY defaultThreadAffinity();

// Posts a message of the given QS_* kind to a thread's queue.
BOOL postToThread(DWORD threadId, const MSG& msg, DWORD kind);

// UTF-16 to UTF-8 and back for names handed to the stand-in. Bytes that are
// not valid UTF-8 travel as U+100000 + byte, the escape of the libraries'
// own conversion, so a name in any encoding comes back whole; lone
// surrogates become U+FFFD.
SysString toUtf8(const WCHAR* text);
SysU16String toUtf16(const char* text);
// The code point at p: a surrogate pair is read whole (p is left on its second
// unit), a lone surrogate gives U+FFFD.
uint32_t readUtf16(const WCHAR*& p);
// c as 1 to 4 bytes of UTF-8 into buf; answers how many.
size_t encodeUtf8(uint32_t c, char* buf);

// mapPath on the C heap.
SysString mapPathSys(const char* windowsPath);

}  // namespace winstub
