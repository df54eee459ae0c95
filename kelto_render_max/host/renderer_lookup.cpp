/*
 * Finds functions in renderer modules by export name at run time and calls them through typed
 * pointers. The progress callback is reached through the host's class directory, the second render
 * context through a fixed module name. Nothing is loaded on the way, and a failed step yields
 * null. The callback is cached in an atomic, while the context is looked up again on every call.
 */
#include "kelto_render_max/host/renderer_lookup.h"

#include "kelto_render_max/host/library_globals.h"
#include "platform/max/max_interface.h"

#include <atomic>

const WCHAR kRendererHostModule[] = u"krender2018.dlr";
const char kProgressCallbackExport[] = "_ZN6KUtils24getKeltoProgressCallbackEv";
const char kRenderGlobalContext2Export[] = "_ZN6KUtils23getRenderGlobalContext2Ev";

namespace {

// A function pointer from an export address.
template<class F>
F asFunction(FARPROC address) {
    // A null address stays null, so callers test the result before calling. The signature named by
    // F is not checked against the export.
    return reinterpret_cast<F>(reinterpret_cast<void*>(address));
}

// Kept after the first successful look-up, for the life of the library.
std::atomic<KUtils::ProgressCallback*> g_keltoProgressCallback{nullptr};

}  // namespace

Class_ID keltoProductionRendererClass() { return Class_ID(0x73bab286, 0x77f8fd0c); }
Class_ID keltoGpuRendererClass() { return Class_ID(0x698a4b98, 0x4edd05f5); }

FARPROC findLoadedExport(const WCHAR* module, const char* name) {
    HMODULE handle = module ? GetModuleHandleW(module) : nullptr;
    return handle ? GetProcAddress(handle, name) : nullptr;
}

KUtils::ProgressCallback* findKeltoProgressCallback() {
    Interface* ip = GetCOREInterface();
    Renderer* renderer = ip->GetCurrentRenderer(true);
    if (!renderer || renderer->ClassID() != keltoProductionRendererClass()) return nullptr;
    // The renderer check comes before the cache, so a cached callback is not handed out while
    // another renderer is current.
    if (KUtils::ProgressCallback* known = g_keltoProgressCallback.load(std::memory_order_acquire)) return known;

    DllDir& dlls = ip->GetDllDir();
    ClassEntry* entry = dlls.ClassDir().FindClass(RENDERER_CLASS_ID, keltoProductionRendererClass());
    if (!entry) return nullptr;
    const DllDesc* module = dlls.GetDllDescription(entry->DllNumber());
    HMODULE handle = module ? module->Handle() : nullptr;
    if (!handle) return nullptr;
    auto lookup = asFunction<KUtils::ProgressCallback* (*)()>(GetProcAddress(handle, kProgressCallbackExport));
    if (!lookup) return nullptr;
    KUtils::ProgressCallback* callback = lookup();
    // A null answer is not stored, so the next call repeats the whole search.
    if (callback) g_keltoProgressCallback.store(callback, std::memory_order_release);
    return callback;
}

KUtils::KeltoRenderGlobalContext2* findRenderGlobalContext2() {
    auto lookup = asFunction<KUtils::KeltoRenderGlobalContext2* (*)()>(
        findLoadedExport(kRendererHostModule, kRenderGlobalContext2Export));
    return lookup ? lookup() : nullptr;
}

void resetKeltoProgressCallbackForTests() { g_keltoProgressCallback.store(nullptr); }
