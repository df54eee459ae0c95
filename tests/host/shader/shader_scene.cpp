/*
 * Builds and tears down the cache frame and the atmospheric effect that the host shader tests work
 * on, handing both out as bare pointers that the caller has to give back.
 */
#include "tests/host/shader/shader_scene.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/mainplugin/atmospheric_effect.h"

namespace shader_test {

CindralFrameData* makeVelocityFrame() {
    const int size[3] = {4, 4, 4};
    return fixtures::makeDenseFrame(size, {4, 5, 6}, [](int ch, int x, int y, int z) {
        // Channel 4 gets the factor 1, so cell (3, 2, 1) holds 123 there and 369 in channel 6.
        return float(x + 10 * y + 100 * z) * float(ch - 3);
    });
}

void releaseFrame(CindralFrameData* frame) {
    if (frame) releaseFrameData(frame);
}

ICdlAtmospheric* addAtmospheric() {
    auto* effect = new mainplugin::AtmosphericEffect;
    GetCOREInterface()->AddAtmosphere(effect);
    return effect;
}

void removeAtmospheric(ICdlAtmospheric* atmos) {
    Interface* core = GetCOREInterface();
    // Runs from the end, so that a deletion does not shift entries still to be visited.
    for (int i = core->NumAtmospheric() - 1; i >= 0; --i)
        if (core->GetAtmospheric(i) == atmos) core->DeleteAtmosphere(i);
    delete static_cast<mainplugin::AtmosphericEffect*>(atmos);
}

int atmosphericVolumeCount(ICdlAtmospheric* atmos) { return atmos ? atmos->shaderList()->count : 0; }

int atmosphericTreeCount(ICdlAtmospheric* atmos) {
    return atmos ? int(static_cast<mainplugin::AtmosphericEffect*>(atmos)->tree.primitiveCount) : 0;
}

}  // namespace shader_test
