// The exported entry points of emberon_kelto that the main plug-in calls to set
// the library up and release it.
#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/utils/cdl_log.h"

namespace {
LibraryGlobals g_globals;
}

const LibraryGlobals& libraryGlobals() { return g_globals; }

extern "C" __attribute__((visibility("default"))) void cdlKeltoPassGlobals(void* hostModule,
                                                                           CdlSharedRenderState* shared,
                                                                           FrameDataArray* frames,
                                                                           UIThreadIds* uiThreads) {
    g_globals.hostModule = hostModule;
    g_globals.sharedRenderState = shared;
    g_globals.frames = frames;
    g_globals.uiThreads = uiThreads;
}

extern "C" __attribute__((visibility("default"))) void cdlKeltoInitKeltoSpecificGlobals() {
    CDLUtils::initLogFile(false);
}

extern "C" __attribute__((visibility("default"))) void cdlKeltoReleaseKeltoSpecificGlobals() {}
