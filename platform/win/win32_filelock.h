// Byte-range file locks of the Windows stand-in, and the C runtime calls that
// give the OS handle of a stream. Part of win32.h.
//
// Locks are open-file-description locks: they belong to the open file behind
// the handle, conflict with the locks of every other open of the file, in this
// process and in others, and are dropped when the last descriptor of that open
// file is closed. Differences from Windows that callers must not rely on: the
// locks of one handle do not stack (locking a range this handle already holds
// changes the lock kind in place; unlocking a range it does not hold
// succeeds), an exclusive lock needs a file opened for writing and a shared
// lock one opened for reading, and ranges that reach past 2^63 - 1 bytes lock
// to the end of every possible file.
#pragma once

#include "platform/win/win32_base.h"

#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001u
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002u

#define ERROR_LOCK_VIOLATION 33u
#define ERROR_NOT_LOCKED 158u

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        void* Pointer;
    };
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

// Locks bytesLow + 2^32 * bytesHigh bytes from the offset in overlapped
// (Offset + 2^32 * OffsetHigh), shared unless LOCKFILE_EXCLUSIVE_LOCK. With
// LOCKFILE_FAIL_IMMEDIATELY a conflicting lock fails at once with
// ERROR_LOCK_VIOLATION; without it the call waits for the range. FALSE with
// ERROR_INVALID_HANDLE for a handle that is no open file, ERROR_INVALID_PARAMETER
// for a null overlapped, a nonzero reserved word or an empty range, and
// ERROR_ACCESS_DENIED when the file's open mode does not allow the lock kind.
WINSTUB_API BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                            LPOVERLAPPED overlapped);
// Unlocks the range as LockFileEx names it. FALSE with ERROR_INVALID_HANDLE
// or ERROR_INVALID_PARAMETER as above.
WINSTUB_API BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                              LPOVERLAPPED overlapped);
// Writes the file's data through to the disk; FALSE with ERROR_INVALID_HANDLE
// for a handle that is no open file, ERROR_ACCESS_DENIED when the disk
// refuses.
WINSTUB_API BOOL FlushFileBuffers(HANDLE file);

// The descriptor of a stream, -1 (errno EINVAL) for a null stream.
WINSTUB_API int _fileno(FILE* stream);
// The OS handle of an open descriptor, owned by the descriptor (never closed
// with CloseHandle); -1 (INVALID_HANDLE_VALUE, errno EBADF) when fd is not
// open.
WINSTUB_API intptr_t _get_osfhandle(int fd);
