// Test controls of the file locks of the Windows stand-in. Product code never
// includes this header.
#pragma once

#include "platform/win/win32.h"

#define WINSTUB_TEST_API __attribute__((visibility("default")))

namespace winstub {

// The next `count` calls of UnlockFileEx fail with ERROR_NOT_LOCKED and leave
// the lock in place, process-wide; 0 ends the injection.
WINSTUB_TEST_API void failFileUnlocks(int count);
// The next `count` calls of FlushFileBuffers fail with ERROR_ACCESS_DENIED.
WINSTUB_TEST_API void failFileFlushes(int count);
// Calls of FlushFileBuffers that reached the disk since the process started.
WINSTUB_TEST_API int64_t fileFlushCount();

}  // namespace winstub
