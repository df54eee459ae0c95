// The main plug-in's fire-light light object: the light of the temporary
// fire-light node. The host volume shader creates it by class id and stores
// its VolumeShader part in the shader field; the object makes its light
// description through the library's export and owns it.
#pragma once

#include "kelto_render_max/host/fire_lights_kelto_max.h"
#include "platform/max/max_interface.h"

const Class_ID FIRE_LIGHT_OBJECT_CLASS_ID(0x127a6e1b, 0x12c0c0a);

class FireLightObject : public Object {
public:
    FireLightObject() : lightDesc(nullptr) {}
    FireLightObject(INode* node, void* sourceVolume)
        : lightDesc(createFireLightsBaseKeltoMax(node, sourceVolume)) {}
    ~FireLightObject() override { delete lightDesc; }

    Class_ID ClassID() override { return FIRE_LIGHT_OBJECT_CLASS_ID; }
    SClass_ID SuperClassID() override { return LIGHT_CLASS_ID; }

    // The description of the light of node for the shader field's volume
    // (made once); null when the export could not make one.
    ObjLightDesc* createLightDesc(INode* node) {
        if (!lightDesc) lightDesc = createFireLightsBaseKeltoMax(node, shader);
        return lightDesc;
    }

    // The shader field: the VolumeShader part of the host volume shader.
    void* shader = nullptr;
    // The light-descriptor field: null when the export could not make one.
    ObjLightDesc* lightDesc;
};

// The class of the object, as the main plug-in registers it with the host.
class FireLightObjectClassDesc : public ClassDesc {
public:
    void* Create(BOOL) override { return static_cast<Object*>(new FireLightObject); }
    const WCHAR* ClassName() override { return u"Emberon Fire Lights"; }
    SClass_ID SuperClassID() override { return LIGHT_CLASS_ID; }
    Class_ID ClassID() override { return FIRE_LIGHT_OBJECT_CLASS_ID; }
};

// Registers the class in the host's class directory, once per process (as
// a class of the main plug-in's module).
inline bool registerFireLightObjectClass() {
    static FireLightObjectClassDesc desc;
    DllDir& dlls = GetCOREInterface()->GetDllDir();
    const int dll = dlls.AddDll(u"emberon_main.dlo");
    return dll >= 0 && dlls.ClassDir().AddClass(&desc, dll);
}
