// An illuminator for the renderer light cache: light from a field over grid
// points (or a constant), the four cached render elements filled from the
// light, two per-light colours written into the target set it is handed.
// It records its queries and can come back into a light cache from inside a
// query, as nested shading does.
#pragma once

#include "kelto_render_max/render/grid_light_cache_kelto.h"
#include "kelto_render_max/volume_shader/illuminator.h"

#include <functional>
#include <vector>

namespace render_test {

class LightCacheIlluminator : public VolumeShader::Illuminator, public LightCacheResultsTarget {
public:
    struct Call {
        KUtils::Vector gridPoint;
        float diffuse[4];
        uint32_t rayFlags;
        int32_t sampleIndex;
        uint32_t elementMask;
    };

    LightCacheIlluminator() { results.empty(&allocator); }
    ~LightCacheIlluminator() override { results.release(); }

    KUtils::Color& directLight(KUtils::Color& out, const KUtils::Vector& p, const float diffuse[4],
                               LightSampleList*, KUtils::LightingResult* b) override {
        ++directLightCalls;
        if (record) {
            Call c{p, {diffuse[0], diffuse[1], diffuse[2], diffuse[3]}, rayFlags, sampleIndex, renderElementMask};
            calls.push_back(c);
        }
        out = field ? field(p) : constantLight;
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j) renderChannels[4 + k][j] = out.r * 0.1f * float(k + 1) + float(j) * 0.01f;
        if (b) {
            KUtils::LightingResult* set = b;
            set->add(0, KUtils::AColor(out.r, 0, 0, 1));
            set->add(5, KUtils::AColor(0, out.g, out.b, 1));
        }
        if (nested) nested(p);
        return out;
    }
    KUtils::LightingResult* lightCacheResults() override { return &results; }
    void useLightCacheResults(bool on) override { usingCacheResults = on; }

    std::function<KUtils::Color(const KUtils::Vector&)> field;
    KUtils::Color constantLight = KUtils::Color(1, 1, 1);
    bool record = false;
    std::vector<Call> calls;
    int directLightCalls = 0;
    KUtils::LightingResultsAllocator allocator;
    KUtils::LightingResult results;
    bool usingCacheResults = false;
    std::function<void(const KUtils::Vector&)> nested;
};

}  // namespace render_test
