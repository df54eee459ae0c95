// Byte-range file locks over open-file-description locks (F_OFD_SETLK), and
// the OS handles of C runtime descriptors.
//
// A file handle of this stand-in is the descriptor itself, tagged so that it
// never equals a kernel-object handle (those are heap addresses) or a pseudo
// handle: (fd << 3) | 5.
#include "win_internal.h"
#include "win32_filelock_testing.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const intptr_t kFileTag = 5;
const intptr_t kFileTagMask = 7;

std::atomic<int> g_failUnlocks{0};
std::atomic<int> g_failFlushes{0};
std::atomic<int64_t> g_flushes{0};

// Takes one injected failure when any is left.
bool takeFault(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0)
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

// The descriptor behind a file handle, or -1 (last error set).
int descriptorOf(HANDLE file) {
    intptr_t v = reinterpret_cast<intptr_t>(file);
    if (v <= 0 || (v & kFileTagMask) != kFileTag || (v >> 3) > INT_MAX || fcntl(int(v >> 3), F_GETFD) == -1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return int(v >> 3);
}

// The range of a call as a flock record; false for an empty range or a
// missing or malformed overlapped (last error set).
bool rangeOf(DWORD reserved, DWORD bytesLow, DWORD bytesHigh, const OVERLAPPED* overlapped, short type,
             struct flock& out) {
    uint64_t length = uint64_t(bytesHigh) << 32 | bytesLow;
    if (reserved != 0 || !overlapped || length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    uint64_t start = uint64_t(overlapped->OffsetHigh) << 32 | overlapped->Offset;
    if (start > uint64_t(INT64_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    out = {};
    out.l_type = type;
    out.l_whence = SEEK_SET;
    out.l_start = off_t(start);
    // A range past the largest offset runs to the end of every file (0).
    out.l_len = length > uint64_t(INT64_MAX) - start ? 0 : off_t(length);
    out.l_pid = 0;
    return true;
}

DWORD errorOfLock(int error) {
    switch (error) {
        case EAGAIN:
        case EACCES:
        case EDEADLK:
            return ERROR_LOCK_VIOLATION;
        case EBADF:
            return ERROR_ACCESS_DENIED;
        case ENOLCK:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                LPOVERLAPPED overlapped) {
    int fd = descriptorOf(file);
    if (fd < 0) return FALSE;
    struct flock range;
    short type = (flags & LOCKFILE_EXCLUSIVE_LOCK) ? F_WRLCK : F_RDLCK;
    if (!rangeOf(reserved, bytesLow, bytesHigh, overlapped, type, range)) return FALSE;
    int command = (flags & LOCKFILE_FAIL_IMMEDIATELY) ? F_OFD_SETLK : F_OFD_SETLKW;
    for (;;) {
        if (fcntl(fd, command, &range) == 0) return TRUE;
        if (errno != EINTR) break;
    }
    SetLastError(errorOfLock(errno));
    return FALSE;
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped) {
    int fd = descriptorOf(file);
    if (fd < 0) return FALSE;
    struct flock range;
    if (!rangeOf(reserved, bytesLow, bytesHigh, overlapped, F_UNLCK, range)) return FALSE;
    if (takeFault(g_failUnlocks)) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &range) == 0) return TRUE;
        if (errno != EINTR) break;
    }
    SetLastError(errorOfLock(errno));
    return FALSE;
}

BOOL FlushFileBuffers(HANDLE file) {
    int fd = descriptorOf(file);
    if (fd < 0) return FALSE;
    if (takeFault(g_failFlushes)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (fsync(fd) != 0) {
        SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    g_flushes.fetch_add(1);
    return TRUE;
}

int _fileno(FILE* stream) {
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    return fileno(stream);
}

intptr_t _get_osfhandle(int fd) {
    if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
        errno = EBADF;
        return -1;
    }
    return (intptr_t(fd) << 3) | kFileTag;
}

namespace winstub {

void failFileUnlocks(int count) { g_failUnlocks.store(count > 0 ? count : 0); }
void failFileFlushes(int count) { g_failFlushes.store(count > 0 ? count : 0); }
int64_t fileFlushCount() { return g_flushes.load(); }

}  // namespace winstub
