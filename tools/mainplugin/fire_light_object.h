// The main plug-in's fire-light light object: the light of the temporary
// fire-light node. It makes its light description through the library's
// export and owns it.
#pragma once

#include "kelto_render_max/host/fire_lights_kelto_max.h"

class FireLightObject {
public:
    FireLightObject(INode* node, void* sourceVolume)
        : lightDesc(createFireLightsBaseKeltoMax(node, sourceVolume)) {}
    ~FireLightObject() { delete lightDesc; }
    FireLightObject(const FireLightObject&) = delete;
    FireLightObject& operator=(const FireLightObject&) = delete;

    // The light-descriptor field: null when the export could not make one.
    ObjLightDesc* lightDesc;
};
