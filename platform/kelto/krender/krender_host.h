// How the renderer's host plug-in shows itself to the host application: the
// production and the GPU renderer classes of the module "krender2018.dlr" in
// the host's class directory, so that the host can make either the current
// renderer and a library can find the module behind the current renderer.
#pragma once

#include "platform/kelto/krender/krender.h"
#include "platform/max/max_types.h"

namespace KUtils {

const Class_ID kKeltoProductionRendererClassID(0x73bab286, 0x77f8fd0c);
const Class_ID kKeltoGPURendererClassID(0x698a4b98, 0x4edd05f5);

// Adds the module to the host's module list and its two renderer classes to
// the class directory (once); answers the module's index, -1 when the host
// has no memory.
KRENDER_API int registerKeltoRendererClasses();

}  // namespace KUtils
