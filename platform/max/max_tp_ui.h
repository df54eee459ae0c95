// Host SDK subset for the particle operators: class descriptors, the
// rotation from an axis and an angle, and rollouts of parameter maps as far as
// the operators open and close them. Header only.
#pragma once

#include "platform/max/max_sdk.h"

#include <cmath>
#include <new>

// The rotation by angle radians around the unit axis, right-handed, as a
// host matrix (rows the images of the axes).
inline Matrix3 RotAngleAxisMatrix(const Point3& axis, float angle) {
    const float c = std::cos(angle), s = std::sin(angle), t = 1.0f - c;
    const float x = axis.x, y = axis.y, z = axis.z;
    return Matrix3(Point3(t * x * x + c, t * x * y + s * z, t * x * z - s * y),
                   Point3(t * x * y - s * z, t * y * y + c, t * y * z + s * x),
                   Point3(t * x * z + s * y, t * y * z - s * x, t * z * z + c), Point3(0, 0, 0));
}

// A plug-in class with what the host's panels and scene files ask of it
// beyond ClassDesc.
class ClassDesc2 : public ClassDesc {
public:
    virtual int IsPublic() = 0;
    virtual int OkToCreate() { return 1; }
    virtual const WCHAR* Category() = 0;
    virtual DWORD InitialRollupPageState() { return 0x7fffffff; }
    virtual const WCHAR* InternalName() { return nullptr; }
    virtual HINSTANCE HInstance() { return nullptr; }
};

// The host's panel interfaces handed to BeginEditParams; opaque here.
class IObjParam;
class IRendParams;
class ParamMap2UserDlgProc;

// A rollout of a parameter block: what it was made from.
class IParamMap2 {
public:
    int mapId = 0;
    IParamBlock2* block = nullptr;
    IRendParams* panel = nullptr;
    HINSTANCE instance = nullptr;
    int dialogId = 0;
    WCHAR title[128] = {};
    int flags = 0;
    ParamMap2UserDlgProc* proc = nullptr;
    int category = 0;

    void SetParamBlock(IParamBlock2* b) { block = b; }
    IParamBlock2* GetParamBlock() { return block; }
};

// A rollout in the render panel; null when memory runs out.
inline IParamMap2* CreateRParamMap2(int mapId, IParamBlock2* block, IRendParams* panel, HINSTANCE instance,
                                    int dialogId, const WCHAR* title, int flags, ParamMap2UserDlgProc* proc,
                                    HWND oldRollup, int category) {
    (void)oldRollup;
    IParamMap2* map = new (std::nothrow) IParamMap2();
    if (!map) return nullptr;
    map->mapId = mapId;
    map->block = block;
    map->panel = panel;
    map->instance = instance;
    map->dialogId = dialogId;
    for (int i = 0; title && title[i] && i < 127; ++i) map->title[i] = title[i];
    map->flags = flags;
    map->proc = proc;
    map->category = category;
    return map;
}

inline void DestroyRParamMap2(IParamMap2* map) {
    delete map;
}
