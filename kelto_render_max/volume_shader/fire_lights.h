// Point lights from a volume's fire: the records the host bridge copies into
// the renderer's fire-light object, their brightest-first array, and the job
// that turns the cells of the downsampled fire into lights.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/volume_shader/fire_light_props.h"
#include "platform/kelto/kutils_math.h"


// Sorts brightest first (by colour sum); equal sums keep no fixed order.
class LightSort : public CDLUtils::CdlArray<FireLightProps, int> {
public:
    bool compare(const FireLightProps* a, const FireLightProps* b) const override {
        return colourSum(*b) > colourSum(*a);
    }
};

// Thread t of T takes the coarse cells t, t + T, ... (its range only sets
// the thread count) and appends a light for each cell whose colour sum is
// above the threshold to its own list.
class MTGatherLights : public CDLUtils::CdlParallel {
public:
    MTGatherLights() : CDLUtils::CdlParallel(CDLUtils::getGlobalThreadManager()) {}
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override { return "MTGatherLights"; }

    float lightSize = 0.0f;
    float cellFactor = 1.0f;  // simulation cells per coarse cell
    float threshold = 0.0f;
    KUtils::Transform gridToWorld = {};
    const KUtils::Color* grid = nullptr;
    int32_t size[3] = {0, 0, 0};
    CDLUtils::CdlArray<CDLUtils::CdlArray<FireLightProps, int>> lists;  // one per job
    // Set by a job whose list could not grow (the run is then stopped).
    int shortage = 0;
};
