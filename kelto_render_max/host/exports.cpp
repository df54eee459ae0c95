// The exported entry points of emberon_kelto that the main plug-in calls to set
// the library up and release it.
#include "kelto_render_max/host/library_globals.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "kelto_render_max/utils/ui_threads.h"

namespace {
LibraryGlobals g_globals;
// The library's worker-thread pool, while it holds one.
KUtils::WinThreadManager* g_pool = nullptr;
}  // namespace

const LibraryGlobals& libraryGlobals() { return g_globals; }

// Stores the four pointers as given, so what they point at stays the caller's; a later call
// replaces them all. Three are also passed on to the utilities and the frame registry, while the
// shared render state is only stored here.
extern "C" __attribute__((visibility("default"))) void cdlKeltoPassGlobals(void* hostModule,
                                                                           CdlSharedRenderState* shared,
                                                                           FrameDataArray* frames,
                                                                           UIThreadIds* uiThreads) {
    g_globals.hostModule = hostModule;
    g_globals.sharedRenderState = shared;
    g_globals.frames = frames;
    g_globals.uiThreads = uiThreads;
    CDLUtils::setHostModule(hostModule);
    CDLUtils::setUIThreadIds(uiThreads);
    setFrameDataArray(frames);
}

extern "C" __attribute__((visibility("default"))) void cdlKeltoInitKeltoSpecificGlobals() {
    // A pool from an earlier call is kept, so repeated calls do not make a second one; after a
    // failed creation the next call tries again.
    if (!g_pool) {
        g_pool = KUtils::createThreadManager();
        if (g_pool) CDLUtils::setGlobalThreadManager(g_pool);
    }
    CDLUtils::initLogFile(false);
    if (!g_pool)
        CDLUtils::logPrintf("[ERROR] The worker-thread pool could not be created; jobs run single-threaded.\n");
}

extern "C" __attribute__((visibility("default"))) void cdlKeltoReleaseKeltoSpecificGlobals() {
    if (!g_pool) return;
    CDLUtils::releaseGlobalThreadManager();
    // The pool is destroyed only when no global manager is set any more. If one is still set after
    // the release, g_pool is kept and a later call can finish the job.
    if (!CDLUtils::getGlobalThreadManager()) {
        KUtils::destroyThreadManager(g_pool);
        g_pool = nullptr;
    }
}
