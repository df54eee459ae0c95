// Last error, handles, mutexes, debugger output and environment.
#include "win_internal.h"
#include "win32_testing.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace winstub {
namespace {

thread_local DWORD t_lastError = 0;

std::mutex& handleLock() {
    static std::mutex m;
    return m;
}
std::unordered_set<KernelObject*>& handleTable() {
    static std::unordered_set<KernelObject*> table;
    return table;
}

std::mutex& debugLock() {
    static std::mutex m;
    return m;
}
std::string& debugBuffer() {
    static std::string buffer;
    return buffer;
}

void appendDebug(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(debugLock());
        debugBuffer() += text;
    }
    const char* echo = std::getenv("WINSTUB_DEBUG_ECHO");
    if (echo && std::strcmp(echo, "1") == 0) std::fputs(text.c_str(), stderr);
}

// A Windows mutex: recursive, owned by one thread at a time.
class Mutex : public KernelObject {
public:
    DWORD wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> lock(m_);
        std::thread::id self = std::this_thread::get_id();
        if (depth_ > 0 && owner_ == self) {
            ++depth_;
            return WAIT_OBJECT_0;
        }
        auto free = [this] { return depth_ == 0; };
        if (milliseconds == INFINITE) {
            cv_.wait(lock, free);
        } else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), free)) {
            return WAIT_TIMEOUT;
        }
        owner_ = self;
        depth_ = 1;
        return WAIT_OBJECT_0;
    }
    bool release() {
        std::lock_guard<std::mutex> lock(m_);
        if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
        if (--depth_ == 0) cv_.notify_one();
        return true;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_;
    int depth_ = 0;
};

}  // namespace

HANDLE registerHandle(KernelObject* object) {
    std::lock_guard<std::mutex> lock(handleLock());
    handleTable().insert(object);
    return object;
}

KernelObject* lookupHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(handleLock());
    auto* object = static_cast<KernelObject*>(handle);
    if (!handle || handleTable().count(object) == 0) {
        t_lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return object;
}

std::string takeDebugOutput() {
    std::lock_guard<std::mutex> lock(debugLock());
    std::string out;
    out.swap(debugBuffer());
    return out;
}

void clearDebugOutput() {
    std::lock_guard<std::mutex> lock(debugLock());
    debugBuffer().clear();
}

std::string toUtf8(const WCHAR* text) {
    std::string out;
    if (!text) return out;
    for (const WCHAR* p = text; *p; ++p) {
        uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string toUtf16(const char* text) {
    std::u16string out;
    if (!text) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        uint32_t c = *p;
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        ++p;
        if (extra < 0) {
            out += u'\uFFFD';
            continue;
        }
        c &= extra == 0 ? 0x7F : (0x3F >> extra);
        bool ok = true;
        for (int i = 0; i < extra; ++i) {
            if ((*p & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (*p++ & 0x3F);
        }
        if (!ok || c > 0x10FFFF) {
            out += u'\uFFFD';
        } else if (c >= 0x10000) {
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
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
    if (text) appendDebug(toUtf8(text));
}

BOOL CloseHandle(HANDLE handle) {
    KernelObject* object;
    {
        std::lock_guard<std::mutex> lock(handleLock());
        object = static_cast<KernelObject*>(handle);
        if (!handle || handleTable().erase(object) == 0) {
            t_lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
    }
    delete object;
    return TRUE;
}

HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL initialOwner, LPCWSTR name) {
    if (name) {  // named mutexes are not needed by the libraries
        t_lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto* mutex = new Mutex();
    if (initialOwner) mutex->wait(INFINITE);
    return registerHandle(mutex);
}

BOOL ReleaseMutex(HANDLE handle) {
    auto* mutex = dynamic_cast<Mutex*>(lookupHandle(handle));
    if (!mutex) return FALSE;
    if (!mutex->release()) {
        t_lastError = ERROR_NOT_OWNER;
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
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
    if (!buffer || length + 1 > size) return DWORD(length + 1);
    std::memcpy(buffer, value, length + 1);
    return DWORD(length);
}
