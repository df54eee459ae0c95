// What the renderer's host plug-in answers to a host library's queries: its
// shading context as host shaders see it, and the scene-transform interfaces
// of the renderer object.
#pragma once

#include "platform/kelto/kelto_context.h"
#include "platform/max/max_shade.h"

#include <cstdint>

namespace KUtils {

// The class id of the renderer's shading context.
const Class_ID kKeltoShadeContextClassID(0x777f469e, 0x4b0675f2);

// The renderer's shading context over its per-ray context.
class KeltoShadeContext : public ShadeContext {
public:
    Class_ID ClassID() override { return kKeltoShadeContextClassID; }

    KeltoContext* context = nullptr;  // its thread data gives the thread index
    double rayTime = 0;               // the ray's motion-blur time
};

// Ids of the renderer object's scene-transform interfaces, newest first (as
// int ids: dates read in decimal).
constexpr int64_t kSceneTransformInterfaceIds[4] = {2018191203, 2018310523, 2016020123, 2014071721};

// A scene-transform interface: slot 4 gives the transform of the scene at a
// time as four rows (three axes, then the translation).
class SceneTransformInterface {
public:
    virtual ~SceneTransformInterface() = default;  // 0, 1
    virtual int interfaceVersion() { return 1; }   // 2
    virtual void reserved3() {}                    // 3
    virtual void getTransform(double t, Vector rows[4]) = 0;  // 4
};

// The settings' render-element list interface.
constexpr int64_t kSettingsElementListInterface = 0x7783def9;

}  // namespace KUtils
