// Run-time libraries, files by UTF-8 names, the stopwatch and the point-box
// distance.
#include "cdl_platform.h"

#include "cdl_text.h"

#include <cerrno>
#include <climits>
#include <new>

namespace CDLUtils {

namespace {

// A UTF-16 copy of a name: on the stack when short, else on the heap.
class WideName {
public:
    // The first conversion has no buffer and only measures. The count leaves out the terminator,
    // so a name of 259 units still fits local_, while one of 260 goes to the heap.
    explicit WideName(const char* name) {
        int n = utf8ToUtf16(name, nullptr, 0);
        wide_ = n < int(sizeof(local_) / sizeof(local_[0])) ? local_ : new (std::nothrow) WCHAR[size_t(n) + 1];
        if (wide_) utf8ToUtf16(name, wide_, n + 1);
    }
    ~WideName() {
        if (wide_ != local_) delete[] wide_;
    }
    // A copy would hold a pointer into the other object's local_, or delete the same heap block
    // twice.
    WideName(const WideName&) = delete;
    WideName& operator=(const WideName&) = delete;
    // Null when the copy could not be allocated.
    const WCHAR* get() const { return wide_; }

private:
    WCHAR local_[260];
    WCHAR* wide_;
};

}  // namespace

bool CdlDynamicLibrary::load(const char* path) {
    // A second load is refused, since overwriting handle would lose the only means to free the
    // first library.
    if (handle || !path) return false;
    WideName wide(path);
    if (!wide.get()) return false;
    handle = LoadLibraryW(wide.get());
    if (!handle) GetLastError();  // dropped: the caller reports what it needs
    return handle != nullptr;
}

void* CdlDynamicLibrary::getProc(const char* name) {
    if (!handle || !name) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(handle, name));
}

void CdlDynamicLibrary::unload() {
    if (!handle) return;
    if (!FreeLibrary(handle)) GetLastError();
    // The handle is dropped even when FreeLibrary fails, so the destructor does not free it again
    // and load can be used anew.
    handle = nullptr;
}

FILE* fopenUtf8(const char* name, const char* mode) {
    if (!name || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    WideName wideName(name);
    WideName wideMode(mode);
    if (!wideName.get() || !wideMode.get()) {
        // The reason goes into errno by hand, so callers can read it as after a failed _wfopen.
        errno = ENOMEM;
        return nullptr;
    }
    return _wfopen(wideName.get(), wideMode.get());
}

int statFile(FileStatus& out, const char* name) {
    if (!name) return EINVAL;
    WideName wide(name);
    if (!wide.get()) return ENOMEM;
    struct _stat64 st;
    // Cleared first, so that an error left by an earlier call is not returned as the reason for
    // this one. If it is still 0 after a failure, EINVAL stands in, because 0 means success here.
    errno = 0;
    if (_wstat64(wide.get(), &st) != 0) return errno ? errno : EINVAL;
    out.size = st.st_size;
    out.mtime = st.st_mtime;
    out.atime = st.st_atime;
    out.ctime = st.st_ctime;
    return 0;
}

int64_t getFileTime(const char* name) {
    if (!name || !*name) return 0;
    FileStatus status;
    // A file stamped exactly 0 looks the same as a failed status.
    return statFile(status, name) == 0 ? status.mtime : 0;
}

PerfTimer::PerfTimer() : frequency(0), start(0), last(0) {
    LARGE_INTEGER f, now;
    // If either query fails, frequency stays 0, and elapsed then answers 0 instead of dividing by
    // it.
    if (QueryPerformanceFrequency(&f) && QueryPerformanceCounter(&now) && f.QuadPart > 0) {
        frequency = f.QuadPart;
        start = now.QuadPart;
    }
    last = start;
}

int64_t PerfTimer::elapsed(int unit) const {
    // Units per second; 0 marks an unknown unit.
    int64_t scale = unit == kMilliseconds   ? 1000
                    : unit == kMicroseconds ? 1000000
                    : unit == kNanoseconds  ? 1000000000
                                            : 0;
    if (!scale || frequency <= 0) return 0;
    LARGE_INTEGER now;
    if (!QueryPerformanceCounter(&now)) return 0;
    // In 128 bits: counts x 1e9 outgrows 64 bits after about 15 minutes of a
    // 10 MHz counter.
    __int128 value = (__int128(now.QuadPart) - start) * scale / frequency;
    if (value > INT64_MAX) return INT64_MAX;
    if (value < INT64_MIN) return INT64_MIN;
    return int64_t(value);
}

// Adds up the squared gap of each axis on which p lies outside. For the box (0,0,0)-(1,1,1) and p
// = (3, 0.5, -2) the gaps are 2, 0 and 2, which gives 8. On the upper face the second branch
// yields 0.
float pointBoxDistanceSq(const KUtils::Vector box[2], const KUtils::Vector& p) {
    float sum = 0;
    for (int axis = 0; axis < 3; ++axis) {
        float v = p[axis];
        float d = 0;
        if (v < box[0][axis])
            d = box[0][axis] - v;
        else if (v >= box[1][axis])
            d = v - box[1][axis];
        sum += d * d;
    }
    return sum;
}

}  // namespace CDLUtils
