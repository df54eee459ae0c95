// Shell calls of the Windows stand-in.
#include "platform/win/win32.h"
#include "platform/win/win32_shell_testing.h"
#include "platform/win/win_internal.h"

#include <mutex>

namespace {

std::mutex g_lock;
// The requests, on the C heap; made on first use and kept to the end.
typedef std::vector<winstub::SysU16String, winstub::SysAllocator<winstub::SysU16String>> OpenedList;
OpenedList& opened() {
    static OpenedList* list = new (std::malloc(sizeof(OpenedList))) OpenedList;
    return *list;
}

}  // namespace

HINSTANCE ShellExecuteW(HWND, LPCWSTR, LPCWSTR file, LPCWSTR, LPCWSTR, int) {
    if (!file || !*file) return reinterpret_cast<HINSTANCE>(uintptr_t(ERROR_FILE_NOT_FOUND));
    try {
        std::lock_guard<std::mutex> lock(g_lock);
        opened().emplace_back(file);
    } catch (const std::bad_alloc&) {
        return reinterpret_cast<HINSTANCE>(uintptr_t(ERROR_NOT_ENOUGH_MEMORY));
    }
    return reinterpret_cast<HINSTANCE>(uintptr_t(42));
}

namespace winstub {

std::vector<std::u16string> shellOpenedFiles() {
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<std::u16string> out;
    for (const SysU16String& s : opened()) out.emplace_back(s.data(), s.size());
    return out;
}

void clearShellOpenedFiles() {
    std::lock_guard<std::mutex> lock(g_lock);
    opened().clear();
}

}  // namespace winstub
