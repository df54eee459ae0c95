// Last error, handles, mutexes, debugger output and environment.
#include "win_internal.h"
#include "win32_testing.h"
#include "win32_threads_testing.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

namespace winstub {
namespace {

// Handles are plain KernelObject pointers that count as valid only while they are in one
// process-wide table; registering puts an object in, closing takes it out and deletes it. Waits
// and mutex releases first turn a handle into a shared Waitable, so the state being waited on can
// outlive the handle. Failures are reported through this per-thread error code, which successful
// calls leave alone. The UTF-8 and UTF-16 converters here also serve the wide debugger output,
// which ends up in the same buffer as the narrow one.
thread_local DWORD t_lastError = 0;

// Never destroyed, like the table it guards, so handles can still be used by threads running
// during process exit.
std::mutex& handleLock() {
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}
typedef std::unordered_set<KernelObject*, std::hash<KernelObject*>, std::equal_to<KernelObject*>,
                           SysAllocator<KernelObject*>>
    HandleTable;
HandleTable& handleTable() {
    static HandleTable* table = new (std::malloc(sizeof(HandleTable))) HandleTable;
    return *table;
}

std::mutex& debugLock() {
    static std::mutex m;
    return m;
}
// Never destroyed: threads that outlive main (a worker let go by its pool)
// may still write debugger output while the process exits.
SysString& debugBuffer() {
    static SysString* buffer = new (std::malloc(sizeof(SysString))) SysString();
    return *buffer;
}

void appendDebug(const char* text) {
    {
        std::lock_guard<std::mutex> lock(debugLock());
        try {
            debugBuffer() += text;
        } catch (const std::bad_alloc&) {
            // the debugger output loses this text when the C heap is exhausted
        }
    }
    // The echo runs after the lock is released, so slow output to stderr does not hold up other
    // threads. The variable is read on every call, and only the exact value 1 turns the echo on.
    const char* echo = std::getenv("WINSTUB_DEBUG_ECHO");
    if (echo && std::strcmp(echo, "1") == 0) std::fputs(text, stderr);
}

// A Windows mutex: recursive, owned by one thread at a time.
class MutexState : public Waitable {
public:
    // A free mutex is signalled for everyone, an owned one only for its owner; this is what makes
    // it recursive.
    bool signalled(DWORD threadId) const override { return depth == 0 || owner == threadId; }
    // Does not check for another owner, so call it only when signalled is true for this thread.
    // Each acquire needs its own release: after two, depth is 2.
    void acquire(DWORD threadId) override {
        owner = threadId;
        ++depth;
    }
    DWORD owner = 0;
    int depth = 0;
};

}  // namespace

DWORD KernelObject::wait(DWORD milliseconds) {
    std::shared_ptr<Waitable> state = waitable();
    if (!state) {
        t_lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    WaitRequest request;
    // The request points at the local shared pointer, which keeps the state alive until waitFor
    // returns.
    request.objects = &state;
    request.count = 1;
    return waitFor(request, milliseconds);
}

// The pseudo handles are fixed values that are never put in the table and point at no object, so
// they must be compared before any table lookup.
HANDLE currentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(intptr_t(-1)); }
HANDLE currentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(intptr_t(-2)); }

// Takes ownership of the object: if the table cannot grow, the object is deleted here and the
// caller gets null. A null object is treated as a failed allocation, so callers can pass on the
// result of a creation unchecked.
HANDLE registerHandle(KernelObject* object) {
    if (!object) {
        t_lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> lock(handleLock());
        handleTable().insert(object);
    } catch (const std::bad_alloc&) {
        delete object;
        t_lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    return object;
}

// Only the pointer value is looked up, so a stale handle is rejected without being dereferenced.
// The lock is released on return, so the result is usable only as long as the handle stays open.
KernelObject* lookupHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(handleLock());
    auto* object = static_cast<KernelObject*>(handle);
    if (!handle || handleTable().count(object) == 0) {
        t_lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return object;
}

std::shared_ptr<Waitable> lookupWaitable(HANDLE handle) {
    if (handle == currentThreadPseudoHandle()) {
        std::shared_ptr<Waitable> self = currentThreadShared();
        if (!self) t_lastError = ERROR_NOT_ENOUGH_MEMORY;
        return self;
    }
    std::shared_ptr<Waitable> state;
    {
        std::lock_guard<std::mutex> lock(handleLock());
        auto* object = static_cast<KernelObject*>(handle);
        // The shared pointer is taken under the table lock, so a concurrent CloseHandle cannot
        // delete the object in the middle of the call.
        if (handle && handleTable().count(object) != 0) state = object->waitable();
    }
    // Also reached for a valid handle whose object has no Waitable.
    if (!state) t_lastError = ERROR_INVALID_HANDLE;
    return state;
}

size_t liveHandleCount() {
    std::lock_guard<std::mutex> lock(handleLock());
    return handleTable().size();
}

std::string takeDebugOutput() {
    // Copying and clearing under one lock means text added by another thread lands either in this
    // result or in the next one.
    std::lock_guard<std::mutex> lock(debugLock());
    std::string out(debugBuffer().data(), debugBuffer().size());
    debugBuffer().clear();
    return out;
}

void clearDebugOutput() {
    std::lock_guard<std::mutex> lock(debugLock());
    debugBuffer().clear();
}

// Leaves p on the last unit it used, so the caller's own increment moves to the next character.
// D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; an unpaired surrogate becomes 0xFFFD.
// Looking at p[1] stays inside the text because a high surrogate is followed at least by the
// terminating zero.
uint32_t readUtf16(const WCHAR*& p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
        ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
    }
    return c;
}

// Writes up to four bytes without a terminating zero and returns how many. 0x20AC becomes E2 82
// AC.
size_t encodeUtf8(uint32_t c, char* buf) {
    if (c < 0x80) {
        buf[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        buf[0] = char(0xC0 | (c >> 6));
        buf[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        buf[0] = char(0xE0 | (c >> 12));
        buf[1] = char(0x80 | ((c >> 6) & 0x3F));
        buf[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    buf[0] = char(0xF0 | (c >> 18));
    buf[1] = char(0x80 | ((c >> 12) & 0x3F));
    buf[2] = char(0x80 | ((c >> 6) & 0x3F));
    buf[3] = char(0x80 | (c & 0x3F));
    return 4;
}

SysString toUtf8(const WCHAR* text) {
    SysString out;
    if (!text) return out;
    for (const WCHAR* p = text; *p; ++p) {
        const uint32_t c = readUtf16(p);
        if (c >= 0x100080 && c <= 0x1000FF) {
            out += char(c - 0x100000);  // a raw byte escaped by the libraries' UTF-8 to UTF-16
        } else {
            char buf[4];
            out.append(buf, encodeUtf8(c, buf));
        }
    }
    return out;
}

namespace {
// The low half needs no subtraction, as 0x10000 has its low ten bits clear: 0x1F600 becomes D83D
// DE00.
void appendCodePoint(SysU16String& out, uint32_t c) {
    if (c >= 0x10000) {
        out += char16_t(0xD800 + ((c - 0x10000) >> 10));
        out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
        out += char16_t(c);
    }
}
}  // namespace

// Bytes that do not form valid UTF-8 are each escaped as 0x100000 plus the byte, which toUtf8
// turns back into the same single byte. Null input gives an empty string.
SysU16String toUtf16(const char* text) {
    SysU16String out;
    if (!text) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        uint32_t c = *p;
        // The top bits of the lead byte tell how many continuation bytes follow: E2 >> 4 is 14, so
        // two. A stray continuation byte or anything from F8 up gives -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // Keeps the payload bits of the lead byte: the mask is 1F, 0F or 07 for one, two or three
        // extra bytes.
        uint32_t value = extra <= 0 ? c : c & (0x3F >> extra);
        bool ok = extra >= 0;
        // The terminating zero fails the continuation test, so a sequence cut short at the end of
        // the text stops the loop before it reads further.
        for (int i = 1; ok && i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                ok = false;
            else
                value = (value << 6) | (p[i] & 0x3F);
        }
        static const uint32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, surrogates and values past the Unicode range: C0 80 decodes to
        // 0, below the least value 0x80 for two bytes. Testing ok first keeps extra = -1 from
        // indexing the table.
        if (ok && (value < kLeast[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) ok = false;
        if (!ok) {
            appendCodePoint(out, 0x100000 + c);  // escape the byte, as the libraries do
            // Only the lead byte is consumed, so the bytes after it are examined afresh: in E2 28
            // the E2 is escaped and the 28 is still read as a parenthesis.
            ++p;
            continue;
        }
        appendCodePoint(out, value);
        p += extra + 1;
    }
    return out;
}

}  // namespace winstub

using namespace winstub;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

void OutputDebugStringA(LPCSTR text) {
    if (text) appendDebug(text);
}

void OutputDebugStringW(LPCWSTR text) {
    if (!text) return;
    try {
        appendDebug(toUtf8(text).c_str());
    } catch (const std::bad_alloc&) {
    }
}

BOOL CloseHandle(HANDLE handle) {
    if (handle == currentProcessPseudoHandle() || handle == currentThreadPseudoHandle()) return TRUE;
    KernelObject* object;
    {
        std::lock_guard<std::mutex> lock(handleLock());
        object = static_cast<KernelObject*>(handle);
        // The erase decides who closes: if two threads close the same handle, only the one that
        // removes the entry goes on to delete the object.
        if (!handle || handleTable().erase(object) == 0) {
            t_lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
    }
    // Deleted after the table lock is released, so the object's destructor does not run under it.
    delete object;
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD, BOOL,
                     DWORD options) {
    if (sourceProcess != currentProcessPseudoHandle() || targetProcess != currentProcessPseudoHandle()) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (!target) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    KernelObject* copy = nullptr;
    if (source == currentThreadPseudoHandle()) {
        std::shared_ptr<Waitable> self = currentThreadShared();
        if (!self) {
            t_lastError = ERROR_NOT_ENOUGH_MEMORY;
            return FALSE;
        }
        copy = new WaitableHandle(self);
    } else {
        std::lock_guard<std::mutex> lock(handleLock());
        auto* object = static_cast<KernelObject*>(source);
        if (!source || handleTable().count(object) == 0) {
            t_lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        // Runs under the table lock so that the source cannot be closed while it is being copied;
        // null means this kind of object cannot be duplicated.
        copy = object->duplicate();
        if (!copy) {
            t_lastError = ERROR_NOT_SUPPORTED;
            return FALSE;
        }
    }
    // registerHandle takes the table lock itself, so the block above must have released it. On
    // failure it has already deleted the copy and set the error.
    HANDLE handle = registerHandle(copy);
    if (!handle) return FALSE;
    // The source is closed only once the copy is registered, so a failed call leaves it open. For
    // the pseudo handle this does nothing.
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
    *target = handle;
    return TRUE;
}

HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL initialOwner, LPCWSTR name) {
    if (name) {  // named mutexes are not needed by the libraries
        t_lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    DWORD self = currentThreadId();
    std::shared_ptr<MutexState> mutex = makeShared<MutexState>();
    if (!mutex) {
        t_lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // No other thread can reach the new mutex yet, so it is taken without dispatchLock.
    if (initialOwner) mutex->acquire(self);
    return registerHandle(new WaitableHandle(mutex));
}

BOOL ReleaseMutex(HANDLE handle) {
    // The cast also yields null for a handle to another kind of waitable, which is then reported
    // as an invalid handle.
    std::shared_ptr<MutexState> mutex = std::dynamic_pointer_cast<MutexState>(lookupWaitable(handle));
    if (!mutex) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    DWORD self = currentThreadId();
    // Ownership is tested and changed under one lock, so no other holder of dispatchLock sees a
    // half-released mutex.
    std::lock_guard<std::mutex> lock(dispatchLock());
    if (mutex->depth == 0 || mutex->owner != self) {
        t_lastError = ERROR_NOT_OWNER;
        return FALSE;
    }
    // Only the outermost release frees the mutex and wakes waiters; going from depth 2 to 1 leaves
    // it owned.
    if (--mutex->depth == 0) {
        mutex->owner = 0;
        mutex->wakeWaiters();
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (std::shared_ptr<Waitable> state = lookupWaitable(handle)) {
        WaitRequest request;
        request.objects = &state;
        request.count = 1;
        return waitFor(request, milliseconds);
    }
    // Objects of other kinds wait on their own.
    KernelObject* object = lookupHandle(handle);
    if (!object) return WAIT_FAILED;
    return object->wait(milliseconds);
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    const char* value = name ? std::getenv(name) : nullptr;
    if (!value) {
        t_lastError = 203;  // ERROR_ENVVAR_NOT_FOUND
        return 0;
    }
    size_t length = std::strlen(value);
    // Too small a buffer gets the size needed including the zero, a copy gets the length without
    // it: for a three-letter value, size 3 answers 4 and size 4 answers 3. An empty value copied
    // also answers 0, but leaves the last error as it was, unlike a missing variable.
    if (!buffer || length + 1 > size) return DWORD(length + 1);
    std::memcpy(buffer, value, length + 1);
    return DWORD(length);
}
