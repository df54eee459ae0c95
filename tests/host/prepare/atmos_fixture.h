// Boxes of smoke in a row along x for the tests of the atmospheric shading
// entry: volume i covers x in [10 i, 10 i + 4] (y and z in [0, 4]); the
// effect lists them; a renderer context per render thread.
#pragma once

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/host/atmos_volume_shade.h"
#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/volume_shader/illuminator.h"
#include "platform/max/max_light.h"
#include "tests/host/prepare/atmos_scene.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"
#include "tools/mainplugin/atmospheric.h"
#include "tools/mainplugin/atmospheric_effect.h"
#include "tools/mainplugin/plugin_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace atmos_test {

const int kSide = 4;
const float kSpacing = 10.0f;
const float kLogT = -0.02f;  // per unit length

// A box of smoke whose host object is its node.
class NodeVolume : public VolumeShader {
public:
    void* getHostObject(int index) override { return index == 1 ? nullptr : node; }
    INode* node = nullptr;
};

inline KUtils::Transform shifted(float x) {
    KUtils::Transform t = fixtures::identityTransform();
    t.offs = KUtils::Vector(-x, 0, 0);
    return t;
}

class AtmosTest : public ::testing::Test {
protected:
    void SetUp() override {
        const int size[3] = {kSide, kSide, kSide};
        const int lo[3] = {0, 0, 0}, hi[3] = {kSide - 1, kSide - 1, kSide - 1};
        frame = fixtures::makeUniformBox(size, lo, hi, 1.0f, {GridChannels::ChSmoke});
        ASSERT_NE(frame, nullptr);
        cdlKeltoPassGlobals(nullptr, &state, nullptr, nullptr);
    }
    void TearDown() override {
        atmos.volumes.setSize(0);
        atmos.tree.clearForNextRender();
        volumes.clear();
        nodes.clear();
        releaseFrameData(frame);
        cdlKeltoPassGlobals(nullptr, nullptr, nullptr, nullptr);
    }
    // n volumes in a row, all listed by the effect.
    void makeVolumes(int n) {
        for (int i = 0; i < n; ++i) {
            nodes.push_back(std::make_unique<INode>(u"Emberon"));
            auto v = std::make_unique<NodeVolume>();
            v->node = nodes.back().get();
            fixtures::ShaderSetup setup;
            setup.frame = frame;
            setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
            setup.settings.smokeLogTransmittance = kLogT;
            setup.settings.shadowStep = 0.25f;
            setup.settings.renderStep = 0.25f;
            setup.worldToGrid[0] = setup.worldToGrid[1] = shifted(kSpacing * float(i));
            setup.renderFlags = VolumeShader::kFlagDiffuse;
            ASSERT_TRUE(fixtures::prepareShader(*v, setup));
            ASSERT_TRUE(atmos.volumes.setSize(atmos.volumes.count + 1));
            atmos.volumes.data[atmos.volumes.count - 1] = v.get();
            volumes.push_back(std::move(v));
        }
    }
    // Every volume in the effect's instance tree, built.
    void useTree() {
        for (size_t i = 0; i < volumes.size(); ++i) {
            KUtils::Box box;
            box.pmin = KUtils::Vector(kSpacing * float(i), 0, 0);
            box.pmax = KUtils::Vector(kSpacing * float(i) + kSide, kSide, kSide);
            ASSERT_TRUE(atmos.tree.addVolumeInstance(volumes[i].get(), box));
        }
        ASSERT_TRUE(atmos.tree.ensureBuilt());
    }
    // The segment along the row at y = z = 2, from x0 to x1.
    bool shade(float x0, float x1, Color* opacity, Color* colour, int thread = 0) {
        return atmosVolumeShadeKelto(&atmos, scene.context(thread), Point3(x0, 2, 2), Point3(x1, 2, 2), opacity,
                                     colour);
    }
    float shadowOpacity(float x0, float x1) {
        Color opacity(-1, -1, -1);
        Color colour(0.5f, 0.5f, 0.5f);
        EXPECT_TRUE(shade(x0, x1, &opacity, &colour));
        EXPECT_EQ(colour.r, 0.5f) << "a shadow segment leaves the colour";
        return opacity.r;
    }
    static float throughVolumes(int n) { return 1.0f - std::exp(kLogT * float(kSide) * float(n)); }

    CdlSharedRenderState state;
    CindralFrameData* frame = nullptr;
    AtmosScene scene{4};  // render threads 0 to 3
    mainplugin::AtmosphericEffect atmos;
    std::vector<std::unique_ptr<INode>> nodes;
    std::vector<std::unique_ptr<NodeVolume>> volumes;
};

}  // namespace atmos_test
