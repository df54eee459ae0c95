// What the renderer's host plug-in answers to a host library's queries: its
// shading context as host shaders see it, and the scene-transform interfaces
// of the renderer object.
#pragma once

#include "platform/kelto/kelto_context.h"
#include "platform/max/max_light.h"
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
    // The light whose shadow or light a segment is traced for, and its
    // exclusion list; null when there is none.
    Object* light = nullptr;
    ExclList* lightExclusion = nullptr;
    // The sampling state the renderer hands to an atmospheric's illuminator.
    int32_t samplingState = 0;
    // Camera space to world space (rows, then the translation).
    Matrix3 cameraToWorld;

    Point3 PointTo(const Point3& p, RefFrame to) override { return to == REF_WORLD ? p * cameraToWorld : p; }
    Point3 PointFrom(const Point3& p, RefFrame from) override {
        return from == REF_WORLD ? p * Inverse(cameraToWorld) : p;
    }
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
