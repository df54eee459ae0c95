// Wrappers over Windows and the C runtime: libraries loaded at run time, files
// by UTF-8 names, a performance-counter stopwatch and a point-box distance.
// Names are converted to UTF-16 before they reach the wide-character functions.
#pragma once

#include "platform/kelto/kutils_math.h"
#include "platform/win/win32_base.h"

#include <cstdint>
#include <cstdio>

namespace CDLUtils {

class CdlDynamicLibrary {
public:
    HMODULE handle = nullptr;

    CdlDynamicLibrary() = default;
    ~CdlDynamicLibrary() { unload(); }
    CdlDynamicLibrary(const CdlDynamicLibrary&) = delete;
    CdlDynamicLibrary& operator=(const CdlDynamicLibrary&) = delete;

    // False when a library is already loaded (the first one stays) or the
    // library cannot be loaded.
    bool load(const char* path);
    // Null when nothing is loaded or the entry is not exported.
    void* getProc(const char* name);
    void unload();
    bool isLoaded() const { return handle != nullptr; }
};

// Wide-character open of the converted name and mode; null on failure.
FILE* fopenUtf8(const char* name, const char* mode);

// Times in seconds since 1970.
struct FileStatus {
    int64_t size;
    int64_t mtime;
    int64_t atime;
    int64_t ctime;
};

// 0 with out filled, else the C error number (22, EINVAL, when the runtime
// left none); out is then unchanged.
int statFile(FileStatus& out, const char* name);
// The modification time, 0 for a null or empty name or a failed status.
int64_t getFileTime(const char* name);

// A stopwatch over the performance counter.
class PerfTimer {
public:
    enum { kMilliseconds = 1, kMicroseconds = 2, kNanoseconds = 3 };

    // Frequency 0 when the counter is not available.
    PerfTimer();
    // Time since construction in the unit (1 ms, 2 us, 3 ns); 0 for another
    // unit or without a counter. Saturates instead of overflowing.
    int64_t elapsed(int unit) const;

    int64_t frequency;
    int64_t start;
    int64_t last;
};

// Squared distance from p to the box [box[0], box[1]]; 0 inside.
float pointBoxDistanceSq(const KUtils::Vector box[2], const KUtils::Vector& p);

}  // namespace CDLUtils
