// The atmospheric shading entry over boxes of smoke in a row along x: the
// reject tests, the shadow exclusion rule (list and instance tree), the own
// fire lights, the samples, the shortages, and the camera-space ends.
#include "tests/host/prepare/atmos_fixture.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tools/fixtures/host_volume_shader.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace atmos_test;

namespace {

// --- the exclusion rule ------------------------------------------------------------------

TEST(ShadowExclusion, TheListAffectsShadowsOnlyWithItsShadowFlag) {
    INode node(u"Emberon01");
    struct Row {
        bool listed, include, shadowFlag;
        bool excluded;
    };
    // A node is excluded when the shadow flag is set and being listed differs from the include
    // setting. The last row is a listed node on an include list, which keeps its shadow.
    const Row rows[] = {
        {false, false, false, false}, {true, false, false, false}, {false, true, false, false},
        {true, true, false, false},   {false, false, true, false}, {true, false, true, true},
        {false, true, true, true},    {true, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.listed << row.include << row.shadowFlag);
        ExclList list;
        if (row.listed) list.Append(&node);
        // Bit 0x1 turns the list into an include list, and bit 0x4 makes it apply to shadows.
        list.SetFlag(0x1, row.include);
        list.SetFlag(0x4, row.shadowFlag);
        EXPECT_EQ(isExcludedFromShadows(list, &node), row.excluded);
    }
}

TEST_F(AtmosTest, ExcludedVolumeCastsNoShadowButStaysVisible) {
    makeVolumes(1);
    // One box is 4 units thick, so its opacity is 1 - exp(-0.02 * 4), about 0.077. The segments
    // below run from x = -1 to 6 and cross it completely.
    const float full = throughVolumes(1);
    struct Row {
        bool listed, include, shadowFlag;
    };
    // By the rule above, the first two rows exclude the volume and the last two do not, so each
    // outcome is reached in two ways.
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
        // The same segment is repeated with the ray flags at 0 and only the context's mode saying
        // shadow; the exclusion must work equally well that way.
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
    // Box 5 covers x from 50 to 54; removing it lowers the opacity over the whole row from about
    // 0.585 for eleven boxes to about 0.551 for ten.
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
    // The neighbour from x = 60 to 64 still casts its full shadow, so the filter removes the
    // listed node's volume and not the tree's other hits.
    EXPECT_NEAR(shadowOpacity(59, 66), throughVolumes(1), 2e-3f);
    EXPECT_EQ(atmos.segmentTests, 0);
    // Between the boxes the tree rejects the segment.
    Color opacity(-1, -1, -1);
    // A rejected segment returns false and leaves the opacity at -1. That differs from the
    // excluded box above, where the call succeeds and writes an opacity of 0.
    EXPECT_FALSE(shade(5, 9, &opacity, nullptr));
    EXPECT_EQ(opacity.r, -1.0f);
}

TEST_F(AtmosTest, TenVolumesUseTheEffectsSegmentTest) {
    makeVolumes(10);
    // The tree is built here as well, so the expected single segment test shows that the number of
    // volumes decides: ten go to the effect's own test and eleven to the tree.
    useTree();
    scene.setShadow(true);
    EXPECT_NEAR(shadowOpacity(-1, 120), throughVolumes(10), 2e-3f);
    EXPECT_EQ(atmos.segmentTests, 1);
    // The segment does cross every box, so a false result can only come from the effect's own
    // answer being respected.
    atmos.segmentAnswer = false;
    Color opacity(-1, -1, -1);
    EXPECT_FALSE(shade(-1, 120, &opacity, nullptr));
    EXPECT_EQ(opacity.r, -1.0f);
}

// Volumes of the other render modes are renderer primitives: an effect that
// lists none leaves every segment alone, shadow segments included.
TEST_F(AtmosTest, AnEffectWithoutVolumesLeavesSegmentsAlone) {
    for (const bool shadow : {false, true}) {
        scene.setShadow(shadow);
        Color opacity(-1, -1, -1), colour(0.5f, 0.5f, 0.5f);
        EXPECT_FALSE(shade(-1, 16, &opacity, &colour)) << shadow;
        EXPECT_EQ(opacity.r, -1.0f);
        EXPECT_EQ(colour.r, 0.5f);
    }
    // Each of the two calls still asks the effect's segment test once, even though its list is
    // empty.
    EXPECT_EQ(atmos.segmentTests, 2);
}

// --- rejects and shortages ---------------------------------------------------------------

TEST_F(AtmosTest, DegenerateSegmentsAndOtherContextsAreLeftAlone) {
    makeVolumes(1);
    Color opacity(-1, -1, -1), colour(0.5f, 0.5f, 0.5f);
    // The ends differ by about 5e-7 in z alone, which counts as no length although the point lies
    // inside the box.
    EXPECT_FALSE(atmosVolumeShadeKelto(&atmos, scene.context(), Point3(2, 2, 2), Point3(2, 2, 2.0000005f), &opacity,
                                       &colour));
    // A bare ShadeContext has no renderer context behind it, so the entry must turn it down before
    // looking for one.
    ShadeContext plain;
    EXPECT_FALSE(atmosVolumeShadeKelto(&atmos, plain, Point3(-1, 2, 2), Point3(6, 2, 2), &opacity, &colour));
    EXPECT_FALSE(atmosVolumeShadeKelto(nullptr, scene.context(), Point3(-1, 2, 2), Point3(6, 2, 2), &opacity,
                                       &colour));
    const float nan = std::nanf("");
    EXPECT_FALSE(atmosVolumeShadeKelto(&atmos, scene.context(), Point3(nan, 2, 2), Point3(6, 2, 2), &opacity,
                                       &colour));
    EXPECT_EQ(opacity.r, -1.0f);
    EXPECT_EQ(colour.r, 0.5f);
    // All four rejections happen before the effect is asked about the segment.
    EXPECT_EQ(atmos.segmentTests, 0);
}

TEST_F(AtmosTest, FailedListCopyLeavesTheSegmentAlone) {
    makeVolumes(2);
    ExclList list;
    // An empty list without flags excludes nothing, so once memory is available again both boxes
    // must cast their shadow.
    scene.setLight(nullptr, &list);
    scene.setShadow(true);
    Color opacity(-1, -1, -1), colour(0.5f, 0.5f, 0.5f);
    bool ok;
    {
        // The fault is confined to these braces, and the last check repeats the same segment
        // outside them to show that the failure is not remembered.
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
    atmos.tree.failure = true;
    Color opacity(-1, -1, -1);
    EXPECT_FALSE(shade(-1, 120, &opacity, nullptr));
    // The second call fails the same way, and the latch must still read 1 after it.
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
    ASSERT_TRUE(atmos.pairs.setSize(1));
    // The pair is what links the light to the volume: the light belongs to the owner shader, and
    // the node is matched with that of the listed volume.
    atmos.pairs.data[0] = CdlLightPair{nodes[0].get(), &owner};
    scene.setLight(&light, nullptr);
    Color opacity(-1, -1, -1), colour(0.5f, 0.5f, 0.5f);
    scene.setShadow(true);
    EXPECT_FALSE(shade(-1, 6, &opacity, &colour));
    scene.setShadow(false);
    // This follows setShadow because setShadow rewrites all the ray flags and would clear the
    // light-ray bit.
    scene.setLightRay(true);
    EXPECT_FALSE(shade(-1, 6, &opacity, &colour)) << "nor for rays towards it";
    EXPECT_EQ(opacity.r, -1.0f);
    scene.setLightRay(false);
    EXPECT_TRUE(shade(-1, 6, &opacity, &colour)) << "camera rays see the volume";
    // A disabled fire light, a pair without a node, another light: shadows.
    scene.setShadow(true);
    // From here each condition is broken alone and put back before the next, so each shadow that
    // returns has a single cause.
    owner.fireLightState = 1;
    EXPECT_NEAR(shadowOpacity(-1, 6), throughVolumes(1), 2e-3f);
    owner.fireLightState = 0;
    atmos.pairs.data[0].node = nullptr;
    EXPECT_NEAR(shadowOpacity(-1, 6), throughVolumes(1), 2e-3f);
    atmos.pairs.data[0].node = nodes[0].get();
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
    // Switched off gives 0 whatever the counts are. Otherwise flags of 0 take the first count and
    // camera or probabilistic rays take the GI count, each raised to at least 1: -5 and 0 both
    // give 1.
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
    // A missing effect reads the same as one with the option switched off.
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
    // Camera x from -11 to 6 is world x from -1 to 16, which covers both boxes.
    ASSERT_TRUE(shade(-11, 6, &opacity, &colour));
    EXPECT_NEAR(opacity.r, throughVolumes(2), 2e-3f);
}

}  // namespace
