// The log writer and the log file path.
#include "kelto_render_max/utils/cdl_log.h"

#include "kelto_render_max/utils/cdl_platform.h"
#include "kelto_render_max/utils/cdl_string.h"
#include "kelto_render_max/utils/cdl_text.h"
#include "platform/kelto/kelto_alloc.h"
#include "platform/win/win32_threads.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace CDLUtils {
namespace {

const int kPathSize = 512;
const int kDebugCopySize = 1024;
const int kDebugPrintSize = 4096;
const char kHostVersion[] = "3ds Max 2018";

char g_logPath[kPathSize] = "";

// The process-wide log mutex, created once (also when two threads log first
// at the same moment: the initialisation of a local static is serialised).
HANDLE logMutex() {
    static HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    return mutex;
}

// Used only when the Windows mutex could not be created, so that texts still
// never interleave.
std::mutex& fallbackMutex() {
    static std::mutex m;
    return m;
}

class LogLock {
public:
    LogLock() : mutex_(logMutex()) {
        if (!mutex_ || WaitForSingleObject(mutex_, INFINITE) != WAIT_OBJECT_0) {
            mutex_ = nullptr;
            fallbackMutex().lock();
        }
    }
    ~LogLock() {
        if (mutex_)
            ReleaseMutex(mutex_);
        else
            fallbackMutex().unlock();
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;

private:
    HANDLE mutex_;
};

// SystemDrive (else "C:") + "\Emberon\" in a block of vmalloc (null when it
// cannot be allocated); the folder is created when missing.
char* composeWorkFolder() {
    char drive[64];
    char* value = drive;
    DWORD n = GetEnvironmentVariableA("SystemDrive", drive, sizeof(drive));
    if (n >= sizeof(drive)) {
        value = static_cast<char*>(vmalloc(n));
        if (!value) return nullptr;
        DWORD again = GetEnvironmentVariableA("SystemDrive", value, n);
        if (again == 0 || again >= n) value[0] = '\0';
    } else if (n == 0) {
        drive[0] = '\0';
    }
    if (!value[0]) std::strcpy(value, "C:");

    static const char kFolder[] = "\\Emberon";
    size_t length = std::strlen(value);
    char* folder = static_cast<char*>(vmalloc(length + sizeof(kFolder) + 1));
    if (folder) {
        std::memcpy(folder, value, length);
        std::memcpy(folder + length, kFolder, sizeof(kFolder));
        CreateDirectoryA(folder, nullptr);  // an existing folder is fine
        std::strcat(folder, "\\");
    }
    if (value != drive) vfree(value);
    return folder;
}

}  // namespace

void logPrintf(const char* format, ...) {
    if (!format) return;
    LogLock lock;
    FILE* file = g_logPath[0] ? fopenUtf8(g_logPath, "at") : nullptr;
    va_list args;
    va_start(args, format);
    if (format[0] == '#') {
        char copy[kDebugCopySize];
        va_list again;
        va_copy(again, args);
        if (std::vsnprintf(copy, sizeof(copy), format, again) < 0) copy[0] = '\0';
        va_end(again);
        copy[kDebugCopySize - 1] = '\0';
        OutputDebugStringA(copy);
    }
    if (file) {
        std::vfprintf(file, format, args);
        std::fclose(file);
    }
    va_end(args);
}

void debugPrint(const char* format, ...) {
    if (!format) return;
    char text[kDebugPrintSize];
    std::memset(text, 0, sizeof(text));
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(text, sizeof(text), format, args) < 0) text[0] = '\0';
    va_end(args);
    text[kDebugPrintSize - 1] = '\0';
    Utf16Temp wide(text);
    const WCHAR* converted = wide.get();
    // An empty copy of a non-empty text means the conversion had no memory.
    if (converted[0] || !text[0])
        OutputDebugStringW(converted);
    else
        OutputDebugStringA(text);
}

void setLogFilePath(const char* path) {
    if (!path) return;
    LogLock lock;
    copyStringN(g_logPath, path, kPathSize);
}

const char* getLogFilePath() { return g_logPath; }

CdlString getDefaultWorkFolder() {
    char* folder = composeWorkFolder();
    CdlString result(folder ? folder : "");
    vfree(folder);
    return result;
}

CdlString hostVersionString() { return CdlString(kHostVersion); }

void initLogFile(bool startNew) {
    // The file on disk is appended to either way; startNew writes no banner.
    (void)startNew;
    CdlString folder = getDefaultWorkFolder();
    CdlString version = hostVersionString();
    CdlString path;
    // Both parts are empty only when their strings got no memory.
    if (folder.isEmpty() || version.isEmpty() || !path.format("%sEmberon %s.log", folder.c_str(), version.c_str()))
        return;
    setLogFilePath(path.c_str());
}

}  // namespace CDLUtils
