// Threads: _beginthread over detached POSIX threads, the per-thread record
// behind thread handles and ids, priorities, names, exit codes.
#include "win_internal.h"
#include "win32_threads_testing.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <unordered_map>

namespace winstub {
namespace {

// --- registry of live threads by id ---------------------------------------------
typedef std::unordered_map<DWORD, std::weak_ptr<ThreadState>, std::hash<DWORD>, std::equal_to<DWORD>,
                           SysAllocator<std::pair<const DWORD, std::weak_ptr<ThreadState>>>>
    ThreadMap;

// Built in malloc storage and never destroyed, so detached threads still running while the process
// exits can go on using it. The registry below is kept the same way.
std::mutex& registryLock() {
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}
ThreadMap& registry() {
    static ThreadMap* map = new (std::malloc(sizeof(ThreadMap))) ThreadMap;
    return *map;
}

// The registry holds only a weak reference, so listing a thread does not keep its record alive.
void registerThread(const std::shared_ptr<ThreadState>& thread) {
    try {
        std::lock_guard<std::mutex> lock(registryLock());
        registry()[thread->id] = thread;
    } catch (const std::bad_alloc&) {
        // Unlisted: messages cannot be posted to it by id.
    }
}

// An id that is not listed is simply ignored. This matters because a thread marked by
// TerminateThread is removed there and again when finishThread runs for it.
void unregisterThread(DWORD id) {
    std::weak_ptr<ThreadState> gone;  // released after the lock
    std::lock_guard<std::mutex> lock(registryLock());
    auto it = registry().find(id);
    if (it == registry().end()) return;
    gone = std::move(it->second);
    registry().erase(it);
}

// Ids are multiples of 4 and start at 4, then 8, then 12.
DWORD nextThreadId() {
    static std::atomic<DWORD> counter{0};
    return (counter.fetch_add(1) + 1) * 4;  // never 0, never reused
}

// --- the calling thread's record ----------------------------------------------------
// Kept through a thread-local pointer; a POSIX key destructor, which runs after
// the thread's C++ thread-local destructors, ends the record.
struct ThreadLocal {
    std::shared_ptr<ThreadState> state;
};
thread_local ThreadLocal* t_local = nullptr;

// Closes the record once the thread's code is done. The registry is touched only after the
// dispatch lock is released, so the two locks are not nested here.
void finishThread(ThreadState& thread) {
    {
        std::lock_guard<std::mutex> lock(dispatchLock());
        thread.running = false;
        // A thread that TerminateThread has already marked keeps the exit code given there; one
        // that simply returned gets 0.
        if (!thread.ended) {
            thread.ended = true;
            thread.exitCode = 0;
        }
        thread.queue.abandonSent();
        thread.wakeWaiters();
    }
    unregisterThread(thread.id);
}

void onThreadExit(void* value) {
    auto* local = static_cast<ThreadLocal*>(value);
    // The state is moved out first because the holder is freed below, while finishThread still
    // needs the record. Clearing t_local keeps later calls on this thread from reaching the freed
    // holder.
    std::shared_ptr<ThreadState> state = std::move(local->state);
    if (t_local == local) t_local = nullptr;
    local->~ThreadLocal();
    std::free(local);
    if (state) finishThread(*state);
}

// The static initialiser creates the key once, even when several threads arrive together, and
// every adopted record hangs on that one key.
pthread_key_t exitKey() {
    static pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, onThreadExit);
        return k;
    }();
    return key;
}

// Makes the record the calling thread's own. t_local is set only after the key holds the pointer,
// since the key destructor is what later frees the holder and finishes the thread. On false
// nothing is left behind.
bool adopt(const std::shared_ptr<ThreadState>& state) {
    void* memory = std::malloc(sizeof(ThreadLocal));
    if (!memory) return false;
    auto* local = new (memory) ThreadLocal{state};
    if (pthread_setspecific(exitKey(), local) != 0) {
        local->~ThreadLocal();
        std::free(memory);
        return false;
    }
    t_local = local;
    return true;
}

// --- names ------------------------------------------------------------------------------
// Copies UTF-8 text into out (capacity bytes with the terminator), cutting
// only between characters.
void copyUtf8(char* out, size_t capacity, const char* text) {
    size_t n = std::strlen(text);
    if (n >= capacity) {
        // text[n] is the first byte to be dropped. If it continues a character, the cut moves back
        // to where that character starts: "abc" plus a two-byte character into 5 bytes first gives
        // 4, then 3, so only "abc" is kept.
        n = capacity - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// UTF-16 to UTF-8 into a fixed buffer; stops before a character that does
// not fit. Invalid units become U+FFFD.
void utf16ToUtf8(const WCHAR* text, char* out, size_t capacity) {
    size_t used = 0;
    for (const WCHAR* p = text; *p; ++p) {
        char buf[4];
        const size_t len = encodeUtf8(readUtf16(p), buf);
        // Reaching the capacity exactly also stops, because the terminator needs a byte. With 16
        // bytes, a three-byte character still fits after 12 used bytes but not after 13.
        if (used + len >= capacity) break;
        std::memcpy(out + used, buf, len);
        used += len;
    }
    out[used] = '\0';
}

// --- thread creation ------------------------------------------------------------------------
std::atomic<int> g_failCreations{0};
std::atomic<int64_t> g_created{0};

// Uses up one requested failure. A failed exchange reloads n, so threads racing here cannot push
// the count below 0. After a request for 2, two calls return true and later ones return false.
bool injectedCreationFailure() {
    int n = g_failCreations.load();
    while (n > 0)
        if (g_failCreations.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

// Carries the start data from _beginthread to the new thread. Once pthread_create succeeds the new
// thread owns it; if that fails, the creator destroys it. It lives in malloc storage, so both
// sides pair an explicit destructor call with free.
struct StartContext {
    void (*start)(void*);
    void* argument;
    std::shared_ptr<ThreadState> state;
};

void* threadMain(void* raw) {
    auto* context = static_cast<StartContext*>(raw);
    void (*start)(void*) = context->start;
    void* argument = context->argument;
    std::shared_ptr<ThreadState> state = std::move(context->state);
    context->~StartContext();
    std::free(context);

    // Must come before start runs, so that currentThread finds this record instead of making a
    // second one with another id.
    bool adopted = adopt(state);
    {
        // The handle can be used before this point. A name set that early was only stored, because
        // running was still false, so it is passed to the system here, once the pthread value is
        // in place.
        std::lock_guard<std::mutex> lock(dispatchLock());
        state->pthread = pthread_self();
        state->running = true;
        if (state->name[0]) nameThreadLocked(*state, state->name);
    }
    if (adopted) {
        state.reset();  // the thread-local record holds it until the thread ends
        start(argument);
    } else {
        // No holder was installed, so no key destructor will close this record. It is finished by
        // hand, and the local reference keeps it alive until then.
        start(argument);
        finishThread(*state);
    }
    return nullptr;
}

// Only the named levels pass; an integer that lies between two of them is refused.
bool validPriority(int priority) {
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        return true;
    default:
        return false;
    }
}

}  // namespace

// A thread that _beginthread did not start, such as the main thread, gets its record on the first
// call. The plain pointer stays good until the thread ends, because the thread-local holder owns a
// reference. Null means that memory or the key slot could not be had. Listing comes last, so a
// failed adopt leaves no id in the registry.
ThreadState* currentThread() {
    if (t_local) return t_local->state.get();
    std::shared_ptr<ThreadState> state = makeShared<ThreadState>();
    if (!state) return nullptr;
    state->id = nextThreadId();
    state->pthread = pthread_self();
    state->running = true;
    if (!adopt(state)) return nullptr;
    registerThread(state);
    return state.get();
}

// The call to currentThread comes first because it may create t_local, which is then read.
std::shared_ptr<ThreadState> currentThreadShared() {
    return currentThread() ? t_local->state : nullptr;
}

DWORD currentThreadId() {
    ThreadState* self = currentThread();
    return self ? self->id : 0;
}

// Gives null for an id that is not listed and also for a listed record whose last owner has gone.
// The caller's shared pointer then keeps the record alive after the lock is released.
std::shared_ptr<ThreadState> findThread(DWORD id) {
    std::lock_guard<std::mutex> lock(registryLock());
    auto it = registry().find(id);
    return it == registry().end() ? nullptr : it->second.lock();
}

// A handle to some other kind of waitable fails the cast and is reported as invalid, just like an
// unknown one.
std::shared_ptr<ThreadState> resolveThread(HANDLE handle) {
    auto thread = std::dynamic_pointer_cast<ThreadState>(lookupWaitable(handle));
    if (!thread) SetLastError(ERROR_INVALID_HANDLE);
    return thread;
}

// The dispatch lock must be held. threadMain passes the record's own name to have it sent to the
// system, and the copy is skipped then because source and target are the same bytes.
void nameThreadLocked(ThreadState& thread, const char* utf8Name) {
    if (utf8Name != thread.name) copyUtf8(thread.name, sizeof thread.name, utf8Name);
    // Before the thread runs its pthread field is not set, and after it ends the value must not be
    // used, so the name is only stored.
    if (!thread.running) return;
    char systemName[16];  // the system keeps 15 bytes
    copyUtf8(systemName, sizeof systemName, thread.name);
    pthread_setname_np(thread.pthread, systemName);
}

// A negative count is taken as 0, which turns the forced failures off.
void failThreadCreations(int count) { g_failCreations = count > 0 ? count : 0; }

int64_t threadsCreated() { return g_created.load(); }

bool threadInfo(HANDLE handle, ThreadInfo* out) {
    if (!out) return false;
    std::shared_ptr<ThreadState> thread = resolveThread(handle);
    if (!thread) return false;
    // Fetched before the dispatch lock is taken, because this call takes the topology lock and
    // need not hold up the dispatcher.
    GROUP_AFFINITY fallback = defaultThreadAffinity();
    std::lock_guard<std::mutex> lock(dispatchLock());
    out->id = thread->id;
    out->priority = thread->priority;
    out->priorityBoostDisabled = thread->boostDisabled;
    out->affinity = thread->affinitySet ? thread->affinity : fallback;
    out->affinityChanges = thread->affinityChanges;
    std::memcpy(out->name, thread->name, sizeof out->name);
    out->ended = thread->ended;
    out->terminated = thread->terminated;
    out->exitCode = thread->exitCode;
    return true;
}

}  // namespace winstub

using namespace winstub;

// Returns a handle, or -1 with errno set. The handle and the registry entry exist before the
// thread starts, so the id can be looked up even if the new thread has not run yet. The code that
// ends a thread does not close this handle.
uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* argument) {
    const uintptr_t failed = uintptr_t(-1);
    if (!start) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return failed;
    }
    if (injectedCreationFailure()) {
        errno = EAGAIN;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failed;
    }
    // Both allocations are made before a handle exists, so running out of memory here leaves
    // nothing to undo.
    std::shared_ptr<ThreadState> state = makeShared<ThreadState>();
    void* memory = state ? std::malloc(sizeof(StartContext)) : nullptr;
    if (!memory) {
        errno = EAGAIN;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failed;
    }
    state->id = nextThreadId();
    HANDLE handle = registerHandle(new WaitableHandle(state));
    if (!handle) {
        std::free(memory);
        errno = EAGAIN;
        return failed;
    }
    auto* context = new (memory) StartContext{start, argument, state};
    registerThread(state);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        // Small stacks are raised to a floor that the system and the
        // sanitizers can live with.
        size_t page = size_t(sysconf(_SC_PAGESIZE));
        // The size is then rounded up to whole pages: with 4096-byte pages, 300000 becomes 303104,
        // while 100000 is raised to 262144, already a multiple.
        size_t size = stackSize < 256u * 1024u ? 256u * 1024u : stackSize;
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attributes, size);
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, threadMain, context);
    pthread_attr_destroy(&attributes);
    // threadMain never ran, so the context still belongs to this function. The registry entry, the
    // context and the handle are all given up here.
    if (rc != 0) {
        unregisterThread(state->id);
        context->~StartContext();
        std::free(context);
        CloseHandle(handle);
        errno = EAGAIN;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failed;
    }
    g_created.fetch_add(1);
    return reinterpret_cast<uintptr_t>(handle);
}

HANDLE GetCurrentProcess() { return currentProcessPseudoHandle(); }
HANDLE GetCurrentThread() { return currentThreadPseudoHandle(); }
DWORD GetCurrentThreadId() { return currentThreadId(); }

DWORD GetThreadId(HANDLE handle) {
    std::shared_ptr<ThreadState> thread = resolveThread(handle);
    return thread ? thread->id : 0;
}

// The priority is recorded for the getters and not passed on to the system scheduler. It is
// checked before the handle, so a bad value is reported first when both are wrong.
BOOL SetThreadPriority(HANDLE handle, int priority) {
    if (!validPriority(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<ThreadState> thread = resolveThread(handle);
    if (!thread) return FALSE;
    std::lock_guard<std::mutex> lock(dispatchLock());
    thread->priority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE handle) {
    std::shared_ptr<ThreadState> thread = resolveThread(handle);
    if (!thread) return THREAD_PRIORITY_ERROR_RETURN;
    std::lock_guard<std::mutex> lock(dispatchLock());
    return thread->priority;
}

BOOL SetThreadPriorityBoost(HANDLE handle, BOOL disable) {
    std::shared_ptr<ThreadState> thread = resolveThread(handle);
    if (!thread) return FALSE;
    std::lock_guard<std::mutex> lock(dispatchLock());
    thread->boostDisabled = disable != 0;
    return TRUE;
}

BOOL GetThreadPriorityBoost(HANDLE handle, PBOOL disabled) {
    if (!disabled) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<ThreadState> thread = resolveThread(handle);
    if (!thread) return FALSE;
    std::lock_guard<std::mutex> lock(dispatchLock());
    *disabled = thread->boostDisabled ? TRUE : FALSE;
    return TRUE;
}

HRESULT SetThreadDescription(HANDLE handle, PCWSTR description) {
    if (!description) return E_INVALIDARG;
    std::shared_ptr<ThreadState> thread = resolveThread(handle);
    if (!thread) return E_HANDLE;
    // Sized like the stored name, so any cut happens during the conversion, between characters,
    // and outside the lock.
    char name[sizeof thread->name];
    utf16ToUtf8(description, name, sizeof name);
    std::lock_guard<std::mutex> lock(dispatchLock());
    nameThreadLocked(*thread, name);
    return S_OK;
}

// Marks the record as ended and wakes its waiters, but does not stop the system thread, which runs
// on until its start function returns. finishThread then finds the mark and leaves the exit code
// alone.
BOOL TerminateThread(HANDLE handle, DWORD exitCode) {
    std::shared_ptr<ThreadState> thread = resolveThread(handle);
    if (!thread) return FALSE;
    {
        std::lock_guard<std::mutex> lock(dispatchLock());
        // A thread that has already ended keeps its first exit code, and the call still succeeds.
        if (thread->ended) return TRUE;
        thread->ended = true;
        thread->terminated = true;
        thread->exitCode = exitCode;
        thread->wakeWaiters();
    }
    unregisterThread(thread->id);
    return TRUE;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<ThreadState> thread = resolveThread(handle);
    if (!thread) return FALSE;
    std::lock_guard<std::mutex> lock(dispatchLock());
    *exitCode = thread->exitCode;
    return TRUE;
}

// Only the thread naming convention has an effect. Any other code returns quietly to the caller,
// and no exception is raised.
void RaiseException(DWORD code, DWORD, DWORD argumentCount, const ULONG_PTR* arguments) {
    // Arguments of the naming convention: type 0x1000, name, thread id
    // (only the low 32 bits of a word count, as the record packs them).
    if (code != 0x406D1388u || argumentCount < 2 || !arguments || DWORD(arguments[0]) != 0x1000u) return;
    const char* name = reinterpret_cast<const char*>(arguments[1]);
    if (!name) return;
    // A missing id counts as -1, which means the calling thread; an id such as 8 is looked up in
    // the registry instead.
    DWORD id = argumentCount >= 3 ? DWORD(arguments[2]) : DWORD(-1);
    std::shared_ptr<ThreadState> thread = id == DWORD(-1) ? currentThreadShared() : findThread(id);
    if (!thread) return;
    std::lock_guard<std::mutex> lock(dispatchLock());
    nameThreadLocked(*thread, name);
}
