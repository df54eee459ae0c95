// The atmospheric shading entry over boxes of smoke in a row along x: the
// reject tests, the shadow exclusion rule (list and instance tree), the own
// fire lights, the samples, the shortages, and the camera-space ends.
#include "kelto_render_max/host/atmos_volume_shade.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/volume_shader/illuminator.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/max/max_light.h"
#include "tests/host/prepare/atmos_scene.h"
#include "tools/fixtures/host_volume_shader.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"
#include "tools/mainplugin/atmospheric.h"
#include "tools/mainplugin/atmospheric_effect.h"
#include "tools/mainplugin/plugin_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using atmos_test::AtmosScene;

namespace {

const int kSide = 4;
const float kSpacing = 10.0f;   // volume i covers x in [10 i, 10 i + 4]
const float kLogT = -0.02f;     // per unit length

// A box of smoke whose host object is its node.
class NodeVolume : public VolumeShader {
public:
    void* getHostObject(int index) override { return index == 1 ? nullptr : node; }
    INode* node = nullptr;
};

KUtils::Transform shifted(float x) {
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
            atmos.volumes.push_back(v.get());
            volumes.push_back(std::move(v));
        }
    }
    // Every volume in the instance tree, built.
    void useTree() {
        tree = std::make_unique<mainplugin::InstanceTree>();
        for (size_t i = 0; i < volumes.size(); ++i) {
            KUtils::Box box;
            box.pmin = KUtils::Vector(kSpacing * float(i), 0, 0);
            box.pmax = KUtils::Vector(kSpacing * float(i) + kSide, kSide, kSide);
            ASSERT_TRUE(tree->addVolumeInstance(volumes[i].get(), box));
        }
        ASSERT_TRUE(tree->ensureBuilt());
        atmos.tree = tree.get();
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
    AtmosScene scene{2};
    mainplugin::AtmosphericEffect atmos;
    std::vector<std::unique_ptr<INode>> nodes;
    std::vector<std::unique_ptr<NodeVolume>> volumes;
    std::unique_ptr<mainplugin::InstanceTree> tree;
};

// --- the exclusion rule ------------------------------------------------------------------

TEST(ShadowExclusion, TheListAffectsShadowsOnlyWithItsShadowFlag) {
    INode node(u"Emberon01");
    struct Row {
        bool listed, include, shadowFlag;
        bool excluded;
    };
    const Row rows[] = {
        {false, false, false, false}, {true, false, false, false}, {false, true, false, false},
        {true, true, false, false},   {false, false, true, false}, {true, false, true, true},
        {false, true, true, true},    {true, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.listed << row.include << row.shadowFlag);
        ExclList list;
        if (row.listed) list.Append(&node);
        list.SetFlag(0x1, row.include);
        list.SetFlag(0x4, row.shadowFlag);
        EXPECT_EQ(isExcludedFromShadows(list, &node), row.excluded);
    }
}

TEST_F(AtmosTest, ExcludedVolumeCastsNoShadowButStaysVisible) {
    makeVolumes(1);
    const float full = throughVolumes(1);
    struct Row {
        bool listed, include, shadowFlag;
    };
    const Row rows[] = {{true, false, true}, {false, true, true}, {true, false, false}, {false, false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.listed << row.include << row.shadowFlag);
        ExclList list;
        if (row.listed) list.Append(nodes[0].get());
        list.SetFlag(0x1, row.include);
        list.SetFlag(0x4, row.shadowFlag);
        scene.setLight(nullptr, &list);
        const bool excluded = isExcludedFromShadows(list, nodes[0].get());
        scene.setShadow(true);
        EXPECT_NEAR(shadowOpacity(-1, 6), excluded ? 0.0f : full, 2e-3f);
        scene.setShadow(true, true);
        EXPECT_NEAR(shadowOpacity(-1, 6), excluded ? 0.0f : full, 2e-3f) << "shadow by the context's mode";
        scene.setShadow(false);
        Color opacity, colour(0.5f, 0.5f, 0.5f);
        ASSERT_TRUE(shade(-1, 6, &opacity, &colour));
        EXPECT_NEAR(opacity.r, full, 2e-3f) << "camera segments still show it";
    }
}

TEST_F(AtmosTest, ExclusionAlsoFiltersTheInstanceTreesHits) {
    makeVolumes(11);
    useTree();
    ExclList list;
    list.Append(nodes[5].get());
    list.SetFlag(0x4);
    scene.setShadow(true);
    EXPECT_NEAR(shadowOpacity(-1, 120), throughVolumes(11), 2e-3f);
    EXPECT_EQ(atmos.segmentTests, 0) << "11 volumes: the tree rejects";
    scene.setLight(nullptr, &list);
    EXPECT_NEAR(shadowOpacity(-1, 120), throughVolumes(10), 2e-3f);
    // A segment through the excluded volume alone: the tree finds it, the
    // filter drops it.
    EXPECT_NEAR(shadowOpacity(49, 56), 0.0f, 1e-6f);
    EXPECT_NEAR(shadowOpacity(59, 66), throughVolumes(1), 2e-3f);
    EXPECT_EQ(atmos.segmentTests, 0);
    // Between the boxes the tree rejects the segment.
    Color opacity(-1, -1, -1);
    EXPECT_FALSE(shade(5, 9, &opacity, nullptr));
    EXPECT_EQ(opacity.r, -1.0f);
}

TEST_F(AtmosTest, TenVolumesUseTheEffectsSegmentTest) {
    makeVolumes(10);
    useTree();
    scene.setShadow(true);
    EXPECT_NEAR(shadowOpacity(-1, 120), throughVolumes(10), 2e-3f);
    EXPECT_EQ(atmos.segmentTests, 1);
    atmos.segmentAnswer = false;
    Color opacity(-1, -1, -1);
    EXPECT_FALSE(shade(-1, 120, &opacity, nullptr));
    EXPECT_EQ(opacity.r, -1.0f);
}

// --- rejects and shortages ---------------------------------------------------------------

TEST_F(AtmosTest, DegenerateSegmentsAndOtherContextsAreLeftAlone) {
    makeVolumes(1);
    Color opacity(-1, -1, -1), colour(0.5f, 0.5f, 0.5f);
    EXPECT_FALSE(atmosVolumeShadeKelto(&atmos, scene.context(), Point3(2, 2, 2), Point3(2, 2, 2.0000005f), &opacity,
                                       &colour));
    ShadeContext plain;
    EXPECT_FALSE(atmosVolumeShadeKelto(&atmos, plain, Point3(-1, 2, 2), Point3(6, 2, 2), &opacity, &colour));
    EXPECT_FALSE(atmosVolumeShadeKelto(nullptr, scene.context(), Point3(-1, 2, 2), Point3(6, 2, 2), &opacity,
                                       &colour));
    const float nan = std::nanf("");
    EXPECT_FALSE(atmosVolumeShadeKelto(&atmos, scene.context(), Point3(nan, 2, 2), Point3(6, 2, 2), &opacity,
                                       &colour));
    EXPECT_EQ(opacity.r, -1.0f);
    EXPECT_EQ(colour.r, 0.5f);
    EXPECT_EQ(atmos.segmentTests, 0);
}

TEST_F(AtmosTest, FailedListCopyLeavesTheSegmentAlone) {
    makeVolumes(2);
    ExclList list;
    scene.setLight(nullptr, &list);
    scene.setShadow(true);
    Color opacity(-1, -1, -1), colour(0.5f, 0.5f, 0.5f);
    bool ok;
    {
        kelto_test::FaultScope fault(-1);
        ok = shade(-1, 16, &opacity, &colour);
    }
    EXPECT_FALSE(ok) << "never shaded with no volume";
    EXPECT_EQ(opacity.r, -1.0f);
    EXPECT_NEAR(shadowOpacity(-1, 16), throughVolumes(2), 2e-3f);
}

TEST_F(AtmosTest, TreeOutOfMemoryStopsTheRenderOnce) {
    makeVolumes(11);
    useTree();
    tree->failure = true;
    Color opacity(-1, -1, -1);
    EXPECT_FALSE(shade(-1, 120, &opacity, nullptr));
    EXPECT_FALSE(shade(-1, 120, &opacity, nullptr));
    EXPECT_EQ(state.outOfMemoryLatch.load(), 1);
    EXPECT_EQ(opacity.r, -1.0f);
}

// --- fire lights, samples, camera space -----------------------------------------------------

TEST_F(AtmosTest, NoShadowForTheVolumesOwnFireLight) {
    makeVolumes(1);
    Object light;
    fixtures::HostVolumeShader owner(nodes[0].get());
    owner.fireLight = &light;
    atmos.pairs.push_back(CdlAtmosLightPair{nodes[0].get(), &owner});
    scene.setLight(&light, nullptr);
    Color opacity(-1, -1, -1), colour(0.5f, 0.5f, 0.5f);
    scene.setShadow(true);
    EXPECT_FALSE(shade(-1, 6, &opacity, &colour));
    scene.setShadow(false);
    scene.setLightRay(true);
    EXPECT_FALSE(shade(-1, 6, &opacity, &colour)) << "nor for rays towards it";
    EXPECT_EQ(opacity.r, -1.0f);
    scene.setLightRay(false);
    EXPECT_TRUE(shade(-1, 6, &opacity, &colour)) << "camera rays see the volume";
    // A disabled fire light, a pair without a node, another light: shadows.
    scene.setShadow(true);
    owner.fireLightState = 1;
    EXPECT_NEAR(shadowOpacity(-1, 6), throughVolumes(1), 2e-3f);
    owner.fireLightState = 0;
    atmos.pairs[0].node = nullptr;
    EXPECT_NEAR(shadowOpacity(-1, 6), throughVolumes(1), 2e-3f);
    atmos.pairs[0].node = nodes[0].get();
    Object other;
    scene.setLight(&other, nullptr);
    EXPECT_NEAR(shadowOpacity(-1, 6), throughVolumes(1), 2e-3f);
}

TEST_F(AtmosTest, ProbabilisticSamples) {
    using Il = VolumeShader::Illuminator;
    struct Row {
        int on, samples, giSamples;
        uint32_t flags;
        int expected;
    };
    const Row rows[] = {
        {0, 8, 4, 0, 0},          {1, 8, 4, 0, 8},   {1, 8, 4, Il::kRayCamera, 4}, {1, 8, 4, Il::kRayProbabilistic, 4},
        {1, -5, 4, 0, 1},         {1, 0, 4, 0, 1},   {1, 8, -2, Il::kRayCamera, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.on << " " << row.samples << " " << row.flags);
        atmos.block.SetValue(kAtmosProbabilistic, 0, row.on);
        atmos.block.SetValue(kAtmosSamples, 0, row.samples);
        atmos.block.SetValue(kAtmosGISamples, 0, row.giSamples);
        EXPECT_EQ(atmosphericSamples(&atmos, row.flags), row.expected);
    }
    EXPECT_EQ(atmosphericSamples(nullptr, 0), 0);
}

TEST_F(AtmosTest, EndsAreTakenFromCameraToWorldSpace) {
    makeVolumes(2);
    scene.setCameraToWorld([] {
        Matrix3 m;
        m.SetTrans(Point3(10, 0, 0));
        return m;
    }());
    scene.setShadow(false);
    Color opacity, colour(0, 0, 0);
    // Camera x from -1 to 6 is world x 9 to 16: the second box only.
    ASSERT_TRUE(shade(-1, 6, &opacity, &colour));
    EXPECT_NEAR(opacity.r, throughVolumes(1), 2e-3f);
    ASSERT_TRUE(shade(-11, 6, &opacity, &colour));
    EXPECT_NEAR(opacity.r, throughVolumes(2), 2e-3f);
}

}  // namespace
