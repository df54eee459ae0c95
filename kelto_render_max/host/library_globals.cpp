// The lifetime exports that the main plug-in calls to set the library up
// and release it, the render progress helper and the out-of-memory report.
#include "kelto_render_max/host/library_globals.h"

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/host/renderer_lookup.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/message_box.h"
#include "kelto_render_max/utils/progress_callback.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "kelto_render_max/utils/ui_threads.h"
#include "tools/mainplugin/plugin_records.h"

#include <new>

// The functions reach this library only through its C exports, so the names stay unmangled and
// visible to the loader.
#define EMBERON_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

LibraryGlobals g_globals;

}  // namespace

const LibraryGlobals& libraryGlobals() { return g_globals; }

CdlSharedRenderState* getSharedRenderState() {
    // The fallback record is made on the first call, so callers get a usable pointer even before
    // the main plug-in passes its own. A latch taken in it does not carry over to a shared record
    // passed later.
    static CdlSharedRenderState own;
    return g_globals.sharedRenderState ? g_globals.sharedRenderState : &own;
}

// RenderProgressHelperKelto

bool RenderProgressHelperKelto::isAborted() {
    // The callback is asked for on each call and not stored here. Having no callback counts as not
    // aborted.
    KUtils::ProgressCallback* callback = findKeltoProgressCallback();
    return callback && callback->getAbort() != 0;
}

void RenderProgressHelperKelto::abortRender(int code) {
    if (KUtils::ProgressCallback* callback = findKeltoProgressCallback()) callback->setAbort(code);
}

void RenderProgressHelperKelto::error(const char* text) {
    if (!text) text = "";
    KUtils::ProgressCallback* callback = findKeltoProgressCallback();
    // The thread is tested before the callback, so a UI thread gets the box even while a renderer
    // callback exists. Handing the text over through "%s" keeps a percent sign in it from being
    // read as a format.
    if (CDLUtils::isUIThread())
        CDLUtils::showMessageBox(text, 16, nullptr, nullptr, nullptr, -1, nullptr);
    else if (callback)
        callback->error("%s", text);
    else
        CDLUtils::logPrintf("[ERROR] %s\n", text);
}

bool isRenderAborted() { return g_globals.progressHelper && g_globals.progressHelper->isAborted(); }

void reportOutOfMemoryOnce(std::atomic<int64_t>& latch, const char* text) {
    int64_t clear = 0;
    // When several threads run out of memory together, the exchange from 0 to 1 succeeds for one
    // of them, so the user sees one message. A null text aborts silently, as the particle build
    // does after a user abort.
    if (!latch.compare_exchange_strong(clear, 1)) return;
    RenderProgressHelperKelto* helper = g_globals.progressHelper;
    if (!helper) return;
    if (text) helper->error(text);
    helper->abortRender(1);
}

void reportVolumeOutOfMemory() {
    reportOutOfMemoryOnce(getSharedRenderState()->outOfMemoryLatch,
                          "Out of memory during volumetric rendering initialization.\nPlease disable the Volume "
                          "Light Cache, do not use Grid-based Self-shadowing, and render again.");
}

// Exports

EMBERON_EXPORT void cdlKeltoPassGlobals(void* hostModule, CdlSharedRenderState* shared, FrameDataArray* frames,
                                        UIThreadIds* uiThreads) {
    g_globals.hostModuleInstance = hostModule;
    g_globals.sharedRenderState = shared;
    g_globals.frames = frames;
    g_globals.uiThreads = uiThreads;
    CDLUtils::setHostModule(hostModule);
    CDLUtils::setUIThreadIds(uiThreads);
    setFrameDataArray(frames);
}

EMBERON_EXPORT void cdlKeltoInitKeltoSpecificGlobals() {
    // The null tests let a repeated call keep the pool and the helper that already exist.
    if (!g_globals.libraryThreadPool) g_globals.libraryThreadPool = KUtils::createThreadManager();
    CDLUtils::setGlobalThreadManager(g_globals.libraryThreadPool);
    if (!g_globals.progressHelper) g_globals.progressHelper = new (std::nothrow) RenderProgressHelperKelto;
    CDLUtils::initLogFile(false);
    if (!g_globals.libraryThreadPool)
        CDLUtils::logPrintf("[ERROR] The worker-thread pool could not be created; jobs run single-threaded.\n");
}

EMBERON_EXPORT void cdlKeltoReleaseKeltoSpecificGlobals() {
    // Deletion goes through the concrete class because the destructor of the interface is
    // protected and not virtual.
    delete g_globals.progressHelper;
    g_globals.progressHelper = nullptr;
    // The pool is destroyed only when the release call returns true. Otherwise the pointer stays,
    // and the next init call uses the same pool again.
    if (CDLUtils::releaseGlobalThreadManager() && g_globals.libraryThreadPool) {
        KUtils::destroyThreadManager(g_globals.libraryThreadPool);
        g_globals.libraryThreadPool = nullptr;
    }
}

EMBERON_EXPORT int cdlKeltoInitCacheIO(int flags, const char* folders, const char* suffix) {
    return CacheIO::initCacheIO(flags, folders, suffix);
}

EMBERON_EXPORT RenderProgressHelper* getKeltoProgressHelper() { return g_globals.progressHelper; }
