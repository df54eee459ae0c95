// The process hooks of the shared library: attach runs DllMain with this
// module; detach takes the window class back, so that an unloaded library
// leaves no window procedure or factory of its own behind.
#include "platform/win/win32_user.h"
#include "thinking_particles/tp_entry.h"
#include "thinking_particles/tp_resources.h"

#include <dlfcn.h>

namespace {

HINSTANCE thisModule() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&thisModule), &info)) return nullptr;
    return info.dli_fbase;
}

__attribute__((constructor)) void processAttach() {
    tplib::DllMain(thisModule(), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void processDetach() {
    UnregisterClassW(u"DiagramControl", thisModule());
    tplib::releaseResources(thisModule());
    tplib::DllMain(thisModule(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
