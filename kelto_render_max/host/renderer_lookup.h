// Run-time look-ups of functions of the renderer's host plug-in, which the
// library does not link against: the module must already be loaded.
#pragma once

#include "platform/win/win32_base.h"

class Class_ID;
namespace KUtils {
class ProgressCallback;
class KeltoRenderGlobalContext2;
}  // namespace KUtils

// The renderer's host plug-in module, by the name the loader knows it under.
extern const WCHAR kRendererHostModule[];
// Decorated names of KUtils::getKeltoProgressCallback() and
// KUtils::getRenderGlobalContext2().
extern const char kProgressCallbackExport[];
extern const char kRenderGlobalContext2Export[];

// The production and GPU Kelto renderer classes.
Class_ID keltoProductionRendererClass();
Class_ID keltoGpuRendererClass();

// An export of an already loaded module (GetModuleHandleW, GetProcAddress);
// null when the module is not loaded or lacks the name.
FARPROC findLoadedExport(const WCHAR* module, const char* name);

// The renderer's second render global context: krender2018 loaded, its
// export found and the call answering one; null otherwise.
KUtils::KeltoRenderGlobalContext2* findRenderGlobalContext2();

// Forgets the cached progress callback (tests only).
void resetKeltoProgressCallbackForTests();
