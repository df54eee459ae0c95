// The exports of thinking_particles_cdl (plain C names) and the library's
// process hooks.
#pragma once

#include "platform/max/max_tp_ui.h"
#include "platform/win/win32_base.h"
#include "tools/mainplugin/tp_interfaces.h"

#define TPLIB_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef DLL_PROCESS_ATTACH
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#endif

TPLIB_EXPORT void getTPOperatorsClassDesc(ClassDesc** birth, ClassDesc** force, ClassDesc** sample);
TPLIB_EXPORT bool isTPVersionSupported();
TPLIB_EXPORT void registerTPOperators();
TPLIB_EXPORT void releaseCachedFrames();
TPLIB_EXPORT void setFrameLoader(IFrameLoader* loader);

namespace CDLUtils {
class CIWnd;
}

namespace tplib {

// Process attach keeps the module, clears the loader and registers the
// "DiagramControl" window class; TRUE for every reason.
BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
// The class factory of "DiagramControl"; null when memory runs out.
CDLUtils::CIWnd* createDiagramControl();
// Empties the frame cache, forgets the loader and the registrations.
void resetLibraryForTests();

}  // namespace tplib
