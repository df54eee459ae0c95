// A smoke volume as the stand-in renderer's primitive beside the same
// volume on the direct road (shadeVolumeList with the renderer's lights),
// under one point light on the camera's side.
#pragma once

#include "kelto_render_max/render/volume_shader_kelto.h"
#include "platform/kelto/krender/krender_scene.h"
#include "tests/render/volume_march_support.h"
#include "tools/fixtures/kelto/volume_primitive_scene.h"
#include "tools/fixtures/test_volume_shader.h"

#include <memory>

namespace march_test {

class MarchScene {
public:
    // frame: side^3 cells of smoke (owned). flags: render flags beyond
    // diffuse colour (light cache, render mode 2).
    // lightSelect: the render has a light-select output.
    MarchScene(CindralFrameData* frame, int side, uint32_t flags, int threads = 1, int imageSide = 33,
               bool lightSelect = false)
        : frame_(frame) {
        if (lightSelect) renderer.addRenderElement(163, "lightselect");
        KUtils::SequenceSettings& s = renderer.getSettings();
        s.threadCount = threads;
        s.maxTranspLevels = 1 << 20;
        s.shadows = 1;
        s.progressLine = 0;
        const float c = 0.5f * float(side);
        renderer.getView() = fixtures::pinholeView(KUtils::Vector(c, -2.0f * float(side), c), KUtils::Vector(0, 1, 0),
                                                   KUtils::Vector(1, 0, 0), KUtils::Vector(0, 0, 1), 0.5f, imageSide,
                                                   imageSide);
        // Above, left of and in front of the sphere, about 1 at its centre.
        const KUtils::Vector at(c - float(side), -float(side), c + float(side));
        const KUtils::Vector d(at.x - c, at.y - c, at.z - c);
        light.reset(new KUtils::PointLight(at, KUtils::AColor(1, 1, 1, 1), KUtils::dot(d, d)));
        renderer.addLight(light.get());
        ready = frame_ && prepare(primitive, flags) && prepare(direct, flags | VolumeShader::kFlagAtmospheric) &&
                fixtures::beginVolumeRender(primitive, renderer);
    }
    ~MarchScene() {
        fixtures::endVolumeRender(primitive, renderer);
        primitive.releaseVolumeShader();
        direct.releaseVolumeShader();
        march_support::releaseFrame(frame_);
    }
    MarchScene(const MarchScene&) = delete;
    MarchScene& operator=(const MarchScene&) = delete;

    fixtures::TracedRay throughRenderer(int x, int y) { return fixtures::traceCameraRay(renderer, x, y); }
    fixtures::TracedRay throughCore(int x, int y) { return fixtures::shadeCameraRay(renderer, {&direct}, x, y); }

    KUtils::KeltoRenderer renderer;
    VolumeShaderKelto primitive;
    VolumeShaderKelto direct;
    std::unique_ptr<KUtils::PointLight> light;
    bool ready = false;
    // The smoke of the scene.
    static void smokeSettings(VolumeRenderSettings& s) {
        s.constantColor = KUtils::Color(0.9f, 0.8f, 0.7f);
        s.smokeLogTransmittance = -0.1f;
        s.renderStep = 0.5f;
        s.shadowStep = 1.0f;
        // Every sample with opacity is lit on both roads.
        s.skipThreshold = 0.0f;
        // Shadows as plain transmittance on both roads.
        s.scatterMode = 1;
        s.brdfScatterNoGI = 1.0f;
    }

private:
    bool prepare(VolumeShaderKelto& shader, uint32_t flags) {
        fixtures::bindToRenderer(shader, renderer);
        fixtures::ShaderSetup setup;
        setup.frame = frame_;
        setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
        smokeSettings(setup.settings);
        setup.renderFlags = VolumeShader::kFlagDiffuse | flags;
        if (!fixtures::prepareShader(shader, setup)) return false;
        // Camera rays are lit by the primitive's own shading.
        shader.giFlags |= 0x10;
        return !(flags & VolumeShader::kFlagLightCache) || shader.usesGridLightCache();
    }

    CindralFrameData* frame_;
};

}  // namespace march_test
