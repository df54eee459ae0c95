// The library's entry points: the exports the main plug-in calls and the
// process-attach hook.
#include "kelto_render_max/utils/ciwnd.h"
#include "platform/tp/tp_sdk.h"
#include "platform/win/win32_user.h"
#include "thinking_particles/tp_descriptors.h"
#include "thinking_particles/tp_entry.h"
#include "thinking_particles/tp_library.h"
#include "thinking_particles/tp_resources.h"

namespace tplib {

namespace {

// Registration flags: Birth, Force, Sample.
bool registered[3] = {false, false, false};
const int kOperatorCategory = 0x10000003;
const WCHAR* const kDiagramClass = u"DiagramControl";

}  // namespace

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        moduleInstance = instance;
        // Frame lookups return null until the main plug-in calls setFrameLoader.
        frameLoader = nullptr;
        // The window class must exist before a dialog that names it is created. A system colour
        // plus one is the Win32 way of giving a colour index as the background brush.
        CDLUtils::CIWnd::RegisterWndClass(instance, kDiagramClass, createDiagramControl,
                                          reinterpret_cast<HBRUSH>(static_cast<intptr_t>(COLOR_WINDOW + 1)));
        // The module's resources (the rollouts' dialogs and the strings)
        // become visible to the window system.
        registerResources(instance);
    }
    return TRUE;
}

// Frames go back first, while the loader that must take them is still set. Clearing the flags lets
// registerTPOperators register again.
void resetLibraryForTests() {
    releaseAllCachedFrames();
    frameLoader = nullptr;
    for (bool& r : registered) r = false;
}

}  // namespace tplib

using namespace tplib;

TPLIB_EXPORT void getTPOperatorsClassDesc(ClassDesc** birth, ClassDesc** force, ClassDesc** sample) {
    if (birth) *birth = birthClassDesc();
    if (force) *force = forceClassDesc();
    if (sample) *sample = sampleClassDesc();
}

TPLIB_EXPORT bool isTPVersionSupported() {
    int major = 0, minor = 0, build = 0, revision = 0;
    TP_GetTPVersion(&major, &minor, &build, &revision);
    // Accepts 6.7 and later: 6.6 fails, 7.0 passes.
    return major > 6 || (major == 6 && minor >= 7);
}

TPLIB_EXPORT void registerTPOperators() {
    ClassDesc* const descs[3] = {birthClassDesc(), forceClassDesc(), sampleClassDesc()};
    for (int i = 0; i < 3; ++i) {
        // Each descriptor is registered at most once. Without a manager its flag stays false, so a
        // later call tries again.
        if (registered[i]) continue;
        SubClassManager* manager = GetSubClassManager();
        if (!manager) continue;
        manager->RegisterClassDesc(kOperatorCategory, descs[i], 0);
        registered[i] = true;
    }
}

TPLIB_EXPORT void releaseCachedFrames() {
    releaseAllCachedFrames();
}

// Cached frames are released through whichever loader is set at that moment, so call
// releaseCachedFrames before changing or clearing it.
TPLIB_EXPORT void setFrameLoader(IFrameLoader* loader) {
    frameLoader = loader;
}
