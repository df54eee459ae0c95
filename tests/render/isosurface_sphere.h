// An isosurface volume over an analytic sphere of grid space for the
// renderer tests: surface value 1000 (1 - r / 10) about the grid centre, so
// the level 100 lies at r = 9 exactly. Its surface either records the hits
// and stays transparent, or is lit as an opaque grey Lambert surface.
#pragma once

#include "kelto_render_max/render/volume_shader_kelto.h"

#include <cmath>
#include <vector>

namespace render_test {

const KUtils::Vector kSphereCentre(16, 16, 16);
const float kSphereSurfaceRadius = 9.0f;

struct SurfaceHit {
    KUtils::Vector point, normal;
    float dist;
};

class SphereVolume : public VolumeShaderKelto {
public:
    SphereVolume() {
        const int size[3] = {32, 32, 32};
        setGridSize(size);
        renderFlags |= kFlagIsosurface;
        giFlags = 0;
        settings.surfaceLevel = 100.0f;
        settings.renderStep = 0.5f;
    }
    void sampleChannels(const KUtils::Vector& p, Sample& out, uint32_t, DisplacementSample*, float, int) override {
        for (float& v : out.values) v = 0.0f;
        out.gridPosition = p;
        const KUtils::Vector d = p - kSphereCentre;
        out.values[kSlotSurface] = 1000.0f * (1.0f - std::sqrt(KUtils::dot(d, d)) / 10.0f);
    }
    void shadeSurface(KUtils::KeltoContext* ctx) override {
        if (!lit) {
            hits.push_back({ctx->hitPoint, ctx->geomNormal, ctx->hitDist});
            return;
        }
        KUtils::DiffuseBRDF brdf(KUtils::AColor(0.8f, 0.8f, 0.8f, 1.0f));
        ctx->result.colour = KUtils::AColor();
        ctx->lightWithBRDF(&brdf, 1);
        ctx->result.colour.a = 1.0f;
        ctx->result.transparency = ctx->result.transparency2 = KUtils::AColor();
        ctx->result.alpha = KUtils::AColor(1, 1, 1, 1);
    }
    bool isOwnObject(void*) override { return ownsAll; }

    std::vector<SurfaceHit> hits;
    bool lit = false;
    bool ownsAll = false;
};

}  // namespace render_test
