// Self-illumination on the caller's thread: the propagation's falloff and
// attenuation, mirror symmetry, the stop level, a thread without working
// memory; the pass's map size, its abort, and no stale map across passes.
#include "kelto_render_max/volume_shader/grid_light_cache.h"
#include "kelto_render_max/volume_shader/self_illum_map.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tools/fixtures/test_illuminator.h"
#include "tests/volume_shader/grid_downsampling_fixture.h"
#include "tests/volume_shader/self_illum_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using KUtils::Color;
using self_illum_test::relDiff;
using self_illum_test::Scene;

// Checks self-illumination at two levels. The propagation tests fill a Scene, run it on one job
// and compare the returned cells with closed-form values or with a mirrored run. The pass tests
// prepare a volume, call calcSelfIllumMap on its shader and then look at the map's valid flag, its
// size and what sampling returns. That call returns true only for a stop, so the tests read the
// flag separately to learn whether a map exists.
Color scaled(const Color& c, float f) { return Color(c.r * f, c.g * f, c.b * f); }

TEST(SelfIllumPropagation, ClearMediumGivesTheFalloffOnly) {
    struct Case {
        int decay;
        bool scatter;
    } cases[] = {{0, false}, {1, false}, {2, false}, {0, true}, {2, true}};
    const Color c(1.0f, 2.0f, 0.5f);
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "decay " << k.decay << " scatter " << k.scatter);
        // Three different side lengths make a mix-up of axes show. Extinction stays at its default
        // of zero, so distance alone may dim the light, and scattering must change nothing.
        Scene scene(9, 8, 7);
        scene.addLight(3, 4, 2, c);
        scene.decay = k.decay;
        scene.scatter = k.scatter;
        const std::vector<Color> map = scene.run(1);
        // Also catches a failed run, which returns an empty vector.
        ASSERT_EQ(map.size(), scene.extinction.size());
        float worst = 0.0f;
        for (int z = 0; z < 7; ++z)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 9; ++x) {
                    const Color& v = map[scene.index(x, y, z)];
                    const float d2 = float((x - 3) * (x - 3) + (y - 4) * (y - 4) + (z - 2) * (z - 2));
                    // A light adds nothing to its own cell. Skipping it here also keeps the
                    // falloff below from dividing by zero.
                    if (d2 == 0.0f) {
                        EXPECT_EQ(v.r + v.g + v.b, 0.0f) << "the light's own cell";
                        continue;
                    }
                    // Two cells from the light d2 is 4, so the factor is 1 for decay 0, 0.5 for
                    // decay 1 and 0.25 for decay 2.
                    const float f = k.decay == 1 ? 1.0f / std::sqrt(d2) : k.decay == 2 ? 1.0f / d2 : 1.0f;
                    worst = std::max(worst, relDiff(v, scaled(c, f)));
                }
        EXPECT_LT(worst, 1e-5f);
    }
}

TEST(SelfIllumPropagation, AttenuationAlongAnAxis) {
    // Half the light cell's extinction, then all of every cell passed.
    Scene scene(12, 7, 7);
    const float e = -0.2f;
    for (float& v : scene.extinction) v = e;
    // The light's cell differs from the rest, so taking half of the wrong cell's extinction would
    // change the result.
    scene.extinction[scene.index(1, 3, 3)] = -0.6f;
    const Color c(1, 1, 1);
    scene.addLight(1, 3, 3, c);
    const std::vector<Color> map = scene.run(1);
    ASSERT_FALSE(map.empty());
    for (int x = 2; x < 12; ++x) {
        // The receiving cell counts in full: x = 2 gives exp(-0.3 - 0.2) and x = 3 gives exp(-0.3
        // - 0.4), about 0.497. The default decay of 0 adds no falloff.
        const float expected = std::exp(-0.3f + e * float(x - 1));
        EXPECT_NEAR(map[scene.index(x, 3, 3)].g, expected, 1e-5f * expected) << x;
    }
    // One step in the negative direction must give the same value as x = 2 on the other side.
    EXPECT_NEAR(map[scene.index(0, 3, 3)].r, std::exp(-0.3f + e), 1e-6f);
}

TEST(SelfIllumPropagation, StopLevelEndsTheRows) {
    // Sum 1, decay 2, stop 0.02: axis cells up to 1/j^2 > 0.02 (j <= 7).
    Scene scene(14, 5, 5);
    scene.decay = 2;
    scene.stopLevel = 0.02f;
    // The stop level is held against the sum of the channels, not one of them: at j = 7 the sum is
    // 1/49, about 0.0204, and still passes, though red alone is only about 0.0102. At j = 8 the
    // sum is 1/64, about 0.0156, and the row has ended.
    scene.addLight(0, 2, 2, Color(0.5f, 0.25f, 0.25f));
    const std::vector<Color> map = scene.run(1);
    ASSERT_FALSE(map.empty());
    for (int j = 1; j < 14; ++j) {
        const float r = map[scene.index(j, 2, 2)].r;
        if (j <= 7)
            EXPECT_NEAR(r, 0.5f / float(j * j), 1e-6f) << j;
        else
            EXPECT_EQ(r, 0.0f) << j;
    }
}

TEST(SelfIllumPropagation, MirroredSceneGivesMirroredMap) {
    // Extinction symmetric about the centre of every axis but different per
    // axis; one light off the centre, and the same light mirrored.
    const int n[3] = {9, 7, 5};
    // Builds the base scene for mirrorAxis -1, otherwise the same scene with the light reflected
    // on that axis. The extinction needs no reflecting, as it depends only on distances from the
    // centre cell (4, 3, 2).
    auto build = [&](int mirrorAxis, bool scatter) {
        Scene scene(n[0], n[1], n[2]);
        for (int z = 0; z < n[2]; ++z)
            for (int y = 0; y < n[1]; ++y)
                for (int x = 0; x < n[0]; ++x) {
                    const int dx = std::abs(x - 4), dy = std::abs(y - 3), dz = std::abs(z - 2);
                    scene.extinction[scene.index(x, y, z)] = -0.03f * float((dx + 2 * dy + 5 * dz) % 7);
                }
        int p[3] = {2, 1, 1};
        // Cell p maps to n - 1 - p: on the x axis 2 becomes 6, on y 1 becomes 5, on z 1 becomes 3.
        if (mirrorAxis >= 0) p[mirrorAxis] = n[mirrorAxis] - 1 - p[mirrorAxis];
        scene.addLight(p[0], p[1], p[2], Color(1.0f, 0.5f, 0.25f));
        scene.decay = 1;
        scene.scatter = scatter;
        scene.kappa = 4.0f;
        return scene;
    };
    for (bool scatter : {false, true}) {
        const Scene base = build(-1, scatter);
        const std::vector<Color> a = base.run(1);
        ASSERT_FALSE(a.empty());
        for (int axis = 0; axis < 3; ++axis) {
            SCOPED_TRACE(::testing::Message() << "axis " << axis << " scatter " << scatter);
            const std::vector<Color> b = build(axis, scatter).run(1);
            ASSERT_EQ(b.size(), a.size());
            float worst = 0.0f;
            for (int z = 0; z < n[2]; ++z)
                for (int y = 0; y < n[1]; ++y)
                    for (int x = 0; x < n[0]; ++x) {
                        int q[3] = {x, y, z};
                        q[axis] = n[axis] - 1 - q[axis];
                        // Cell (x, y, z) of the base run is matched with its reflection in the
                        // other run. Both scenes have the same size, so base.index serves for both
                        // maps.
                        worst = std::max(worst, relDiff(a[base.index(x, y, z)], b[base.index(q[0], q[1], q[2])]));
                    }
            EXPECT_LT(worst, 1e-5f);
        }
    }
}

TEST(SelfIllumPropagation, EmptyCellsPassLightOnButReceiveNone) {
    Scene scene(6, 3, 3);
    // The flags need one entry per cell; while the vector is empty, run hands the job a null
    // pointer instead.
    scene.empty.assign(scene.extinction.size(), 0);
    scene.empty[scene.index(2, 1, 1)] = 1;
    scene.addLight(0, 1, 1, Color(1, 1, 1));
    const std::vector<Color> map = scene.run(1);
    ASSERT_FALSE(map.empty());
    EXPECT_EQ(map[scene.index(2, 1, 1)].r, 0.0f);
    // With no extinction and no decay the full value 1 must arrive behind the flagged cell.
    EXPECT_NEAR(map[scene.index(3, 1, 1)].r, 1.0f, 1e-6f);
}

TEST(SelfIllumPropagation, ThreadWithoutWorkingMemoryPropagatesNothing) {
    Scene scene(16, 16, 16);
    scene.addLight(8, 8, 8, Color(1, 1, 1));
    test_support::LogCapture log;
    // Starts as true, so a false afterwards can only have come from the job's own flag.
    bool ok = true;
    // The limit applies only while the job runs. The map is allocated and blackened before that,
    // so it comes back at full size and shows that nothing was added.
    scene.failAbove = 512;
    const std::vector<Color> map = scene.run(1, &ok);
    ASSERT_FALSE(map.empty());
    EXPECT_FALSE(ok);
    for (const Color& v : map) ASSERT_EQ(v.r + v.g + v.b, 0.0f);
    EXPECT_NE(log.text().find("MTCalcSelfIllumMap: not enough memory for the working data"), std::string::npos);
}

TEST(SelfIllumScatterTable, Entries) {
    MTCalcSelfIllumMap job;
    // One albedo per rule: red lies above 0.99, green and blue below it, where the entry depends
    // on m (1 - a).
    job.buildScatterTable(Color(0.995f, 0.5f, 0.0f));
    EXPECT_EQ(job.table[0].r, 1.0f);
    EXPECT_EQ(job.table[0].g, 1.0f);
    EXPECT_FLOAT_EQ(job.table[9].r, 0.1f);        // albedo above 0.99: 1 / (m + 1)
    EXPECT_NEAR(job.table[1].b, std::exp(-1.0f), 2e-3f);
    EXPECT_EQ(job.table[12].b, 0.0f);             // m (1 - a) reaches 12
    // Green has albedo 0.5, so m (1 - a) reaches 12 only at m = 24.
    EXPECT_EQ(job.table[24].g, 0.0f);
    // An entry of tableDiff is the step from its table entry to the next one.
    EXPECT_FLOAT_EQ(job.tableDiff[3].g, job.table[4].g - job.table[3].g);
    // The difference at 99 is zero although 1 / (m + 1) is still falling there.
    EXPECT_EQ(job.tableDiff[99].r, 0.0f);
}

// The pass on a prepared volume: smoke everywhere, fire in a small ball.
float fireBall(int channel, int x, int y, int z) {
    if (channel == GridChannels::ChSmoke) return 0.3f;
    const int dx = x - 12, dy = y - 10, dz = z - 8;
    // Radius 3 with the surface included: x = 15 on the axis through the centre is fire, x = 16 is
    // not.
    return dx * dx + dy * dy + dz * dz <= 9 ? 4.0f : 0.0f;
}

class SelfIllumPass : public ::testing::Test {
protected:
    static void SetUpTestSuite() { downsampling_test::warmUpOnce(); }
    VolumeRenderSettings settings() const {
        VolumeRenderSettings s;
        s.selfIllumination = true;
        // With a threshold of 0 the cells that emit become lights, while cells with no fire still
        // do not.
        s.selfIllumMinPower = 0.0f;
        s.stopTransparency = 0.001f;
        return s;
    }
};

TEST_F(SelfIllumPass, CoarseResolutionOfTheReduction) {
    struct Case {
        int size[3];
        float reduction;
        // The reduction applies to the number of cells, so the factor per axis is its cube root:
        // 10 gives 2.1544. Sizes round up: 100 / 2.1544 is 46.4 and becomes 47.
        float factor;
        int coarse[3];
    } cases[] = {{{24, 20, 16}, 1.0f, 1.0f, {24, 20, 16}}, {{100, 60, 40}, 10.0f, 2.1544349f, {47, 28, 19}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reduction);
        downsampling_test::PreparedFire fire(k.size, fireBall, settings());
        ASSERT_TRUE(fire.ok);
        fixtures::RecordingProgress progress;
        fire.shader.progress = &progress;
        EXPECT_FALSE(fire.shader.calcSelfIllumMap(k.reduction, 1.0f, 2, 1));
        EXPECT_FLOAT_EQ(fire.shader.selfIllumReduction, k.factor);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(fire.shader.selfIllumSize[a], k.coarse[a]);
        ASSERT_TRUE(fire.shader.selfIllumMap.valid);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(fire.shader.selfIllumMap.data->size[a], k.coarse[a]);
        const auto texts = progress.statusTexts();
        ASSERT_EQ(texts.size(), 1u);
        // rfind with position 0 can only match at the start, so this tests the prefix.
        EXPECT_EQ(texts[0].rfind("Calculating self-illumination from ", 0), 0u) << texts[0];
        // Lit next to the fire, dimmer further away.
        Color nearFire, farAway;
        // This point lies 4 cells from the centre of the fire, just outside the ball; the second
        // is about 14 cells away.
        fire.shader.sampleSelfIllumination(nearFire, KUtils::Vector(16, 10, 8));
        fire.shader.sampleSelfIllumination(farAway, KUtils::Vector(22, 18, 14));
        EXPECT_GT(nearFire.r, farAway.r);
        EXPECT_GT(farAway.r, 0.0f);
    }
}

TEST_F(SelfIllumPass, AbortDropsTheMapAndTheLightCacheAddsNothing) {
    const int size[3] = {24, 20, 16};
    downsampling_test::PreparedFire fire(size, fireBall, settings());
    ASSERT_TRUE(fire.ok);
    VolumeShader& shader = fire.shader;
    VolumeShader::CdlGridLightCacheBasic cache;
    ASSERT_TRUE(cache.allocateGridLightCache(&shader, shader.gridSize));
    fixtures::TestIlluminator il;
    il.mode = fixtures::TestIlluminator::kConstant;
    // The illuminator itself gives black, so whatever the cache returns must come from
    // self-illumination.
    il.constantLight = Color(0, 0, 0);
    il.setVolume(&shader);
    const KUtils::Vector p(16.0f, 10.0f, 8.0f);
    // The reset discards the value cached by an earlier call, which would otherwise hide a change
    // of the map. The 9s show up if getLight leaves its output unwritten.
    auto cached = [&]() {
        cache.reset();
        Color out(9, 9, 9);
        cache.getLight(out, &shader, p, &il);
        return out;
    };

    EXPECT_FALSE(shader.calcSelfIllumMap(1.0f, 1.0f, 2, 1));
    ASSERT_TRUE(shader.selfIllumMap.valid);
    Color direct;
    shader.sampleSelfIllumination(direct, p);
    EXPECT_GT(direct.r, 0.0f);
    const Color lit = cached();
    EXPECT_GT(lit.r, 0.0f);
    EXPECT_NEAR(lit.r, direct.r, 0.2f * direct.r);

    // Stops as the propagation starts.
    struct StopAtStart : fixtures::RecordingProgress {
        int setTotal(int n) override {
            // The base class still records the total before the abort is raised.
            const int r = RecordingProgress::setTotal(n);
            setAbort(1);
            return r;
        }
    } progress;
    fire.shader.progress = &progress;
    EXPECT_TRUE(shader.calcSelfIllumMap(1.0f, 1.0f, 2, 1));
    // The first pass left a valid map, so this also shows that an aborted pass does not fall back
    // on the old one.
    EXPECT_FALSE(shader.selfIllumMap.valid);
    Color after(9, 9, 9);
    shader.sampleSelfIllumination(after, p);
    // Sampling without a valid map must write black, not leave the caller's 9s in place.
    EXPECT_EQ(after.r + after.g + after.b, 0.0f);
    const Color unlit = cached();
    EXPECT_EQ(unlit.r + unlit.g + unlit.b, 0.0f);
}

TEST_F(SelfIllumPass, NoMapOutlivesAPassOfOtherSettings) {
    const int size[3] = {24, 20, 16};
    downsampling_test::PreparedFire fire(size, fireBall, settings());
    ASSERT_TRUE(fire.ok);
    VolumeShader& shader = fire.shader;
    ASSERT_FALSE(shader.calcSelfIllumMap(1.0f, 1.0f, 2, 1));
    ASSERT_TRUE(shader.selfIllumMap.valid);

    // A new resolution: the map matches it.
    EXPECT_FALSE(shader.calcSelfIllumMap(8.0f, 1.0f, 2, 1));
    ASSERT_TRUE(shader.selfIllumMap.valid);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(shader.selfIllumMap.data->size[a], shader.selfIllumSize[a]);
    // A reduction of 8 gives a factor of 2 per axis, so 24 cells become 12.
    EXPECT_EQ(shader.selfIllumSize[0], 12);

    // No light any more: no map either.
    shader.settings.selfIllumMinPower = 1e9f;
    // Finding no lights is not a stop: the call returns false and yet leaves no map.
    EXPECT_FALSE(shader.calcSelfIllumMap(1.0f, 1.0f, 2, 1));
    EXPECT_FALSE(shader.selfIllumMap.valid);
    Color c(9, 9, 9);
    shader.sampleSelfIllumination(c, KUtils::Vector(16, 10, 8));
    EXPECT_EQ(c.r + c.g + c.b, 0.0f);
}

TEST_F(SelfIllumPass, ShortageAtAnyAllocationEndsWithoutAMapOrALeak) {
    // Either the full map or none at all.
    const int size[3] = {12, 10, 8};
    // The ball's centre (12, 10, 8) lies just outside this grid, so only the few fire cells in its
    // far corner are lights, such as (11, 9, 7).
    downsampling_test::PreparedFire fire(size, fireBall, settings());
    ASSERT_TRUE(fire.ok);
    ASSERT_FALSE(fire.shader.calcSelfIllumMap(1.0f, 1.0f, 2, 1));
    ASSERT_TRUE(fire.shader.selfIllumMap.valid);
    const Color* v = fire.shader.selfIllumMap.denseValues();
    // Copied, because the release below ends the life of the values v points to.
    const std::vector<Color> expected(v, v + fire.shader.selfIllumMap.data->values.count);
    fire.shader.selfIllumMap.release();
    bool failedOnce = false;
    // Moves the point of failure along the pass's allocations, one further per round.
    for (int skip = 0; skip < 40; ++skip) {
        SCOPED_TRACE(skip);
        test_support::LiveBlocks blocks;
        bool stopped;
        {
            // The fault must end with this block, or the checks below could meet it themselves.
            kelto_test::FaultScope fault(1, skip);
            stopped = fire.shader.calcSelfIllumMap(1.0f, 1.0f, 2, 1);
        }
        EXPECT_FALSE(stopped);
        if (fire.shader.selfIllumMap.valid) {
            const Color* m = fire.shader.selfIllumMap.denseValues();
            ASSERT_EQ(fire.shader.selfIllumMap.data->values.count, (long long)expected.size());
            // Exact equality is fair here: both passes run on one thread and add in the same
            // order.
            for (size_t c = 0; c < expected.size(); ++c) ASSERT_EQ(relDiff(m[c], expected[c]), 0.0f) << c;
        } else {
            failedOnce = true;
        }
        // Released before the leak check, since a map still held would count as a live block.
        fire.shader.selfIllumMap.release();
        blocks.expectLeakFree();
    }
    // Guards against a loop in which no failure ever reached the pass.
    EXPECT_TRUE(failedOnce);
}

TEST_F(SelfIllumPass, ProgressTextCountsTheLights) {
    const int size[3] = {10, 10, 5};
    struct Case {
        int lights;
        const char* text;
    } cases[] = {{499, "Calculating self-illumination from 499 cells"},
                 {500, "Calculating self-illumination from 0.5K cells"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lights);
        // Cells are numbered row by row and the first `dark` of them get no fire: 499 lights leave
        // just cell 0 dark. From 500 on the text counts in thousands.
        const int dark = 500 - k.lights;
        downsampling_test::PreparedFire fire(
            size,
            [dark](int channel, int x, int y, int z) {
                if (channel == GridChannels::ChSmoke) return 0.3f;
                return x + 10 * (y + 10 * z) < dark ? 0.0f : 1.0f;
            },
            settings());
        ASSERT_TRUE(fire.ok);
        fixtures::RecordingProgress progress;
        fire.shader.progress = &progress;
        EXPECT_FALSE(fire.shader.calcSelfIllumMap(1.0f, 1.0f, 2, 1));
        const auto texts = progress.statusTexts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], k.text);
        const auto totals = progress.totals();
        ASSERT_FALSE(totals.empty());
        // Progress is measured in lights, so the last total set must equal their number.
        EXPECT_EQ(totals.back(), k.lights);
    }
}

}  // namespace
