// The renderer's shading context of an atmospheric segment for the tests of
// the shading entry: a renderer of the stand-in, a context per render
// thread, and the context's ray kind, light and camera. Apart from the test
// sources, because the renderer's headers and the job system's cannot meet
// in one source file.
#pragma once

#include "platform/max/max_light.h"
#include "platform/max/max_sdk.h"

#include <cstdint>

namespace atmos_test {

class AtmosScene {
public:
    explicit AtmosScene(int threads = 1);
    ~AtmosScene();
    AtmosScene(const AtmosScene&) = delete;
    AtmosScene& operator=(const AtmosScene&) = delete;

    // The shading context of render thread i.
    ShadeContext& context(int thread = 0);
    // Camera ray (shadow false) or shadow ray, for every thread's context.
    void setShadow(bool shadow, bool byMode = false);
    void setLightRay(bool on);
    void setLight(Object* light, ExclList* exclusion);
    void setCameraToWorld(const Matrix3& m);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace atmos_test
