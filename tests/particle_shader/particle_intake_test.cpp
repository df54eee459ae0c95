// The intake of particle groups: thinning, sizes, filters, displacement,
// point splitting, the result channels and shortages.
#include "kelto_render_max/particle_shader/particle_random.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tools/fixtures/particles/particle_frame.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>

using mainplugin::ScriptedParticleGroup;
using particle_test::TestParticleShader;
using KUtils::Vector;

namespace {

// gtest builds a new fixture for each test, so flags, limits and frame settings changed in one
// test don't reach the next. Mode 0 sends the intake's results to the spheres array; tests of
// other modes set the mode themselves before they call take.
class IntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        shader = std::make_unique<TestParticleShader>();
        shader->mode = 0;
    }
    // Takes the group in as records (or staged with param 1).
    bool take(ScriptedParticleGroup& g, int param = ParticleShaderCommon::kIntakeRecords) {
        // Clears the records of an earlier take, so one test can run the intake several times and
        // still count a single run. The intake settings stay as the test left them.
        shader->clearFrameData();
        return shader->runIntake(&g, g.count(), param);
    }

    // Declared before the shader, so it is constructed first and destroyed last: messages logged
    // while the shader goes away still have their capture in place.
    test_support::LogCapture log;
    std::unique_ptr<TestParticleShader> shader;
};

TEST(ParticleRandom, HashFollowsItsFormula) {
    for (uint32_t x : {0u, 1u, 345045u, 953474u, 0xFFFFFFFFu, 123456789u}) {
        // The formula is written out a second time here on purpose, so that a change to
        // particleHash shows up. Thinning and variation are drawn from it, and another hash would
        // pick other particles. Unsigned arithmetic wraps modulo 2^32, which the input 0xFFFFFFFF
        // exercises.
        const uint32_t expect = ((x >> 7) ^ (x >> 23) ^ ((x ^ (x << 3)) << 10) ^ x) * 1103515245u - 865315532u;
        EXPECT_EQ(particleHash(x), expect);
    }
    // For 0 each shifted and xored term is 0, so the product vanishes and the subtraction alone is
    // left, wrapped into the unsigned range.
    EXPECT_EQ(particleHash(0), uint32_t(0u - 865315532u));
    EXPECT_EQ(particleLcg(1), 1103515245u + 12345u);
    // 0x80000000 is 2^31, and 2^31 / 2^32 = 0.5: the unit value is the hash over 2^32.
    EXPECT_DOUBLE_EQ(particleUnit(0x80000000u), 0.5);
}

TEST_F(IntakeTest, ThinningKeepsTheSameFractionById) {
    ScriptedParticleGroup g;
    ScriptedParticleGroup::fillCloud(g, 4000, 5, 0, 10, 0.1f, 0.2f, 0);
    shader->frame.countMultiplier = 0.5f;
    ASSERT_TRUE(take(g));
    const int kept = shader->spheres.count;
    // For 4000 independent halves the standard deviation is sqrt(4000 * 0.25), about 32, so 150 is
    // a loose bound. The exact count follows below.
    EXPECT_NEAR(kept, 2000, 150);
    // Exactly those whose id hash falls at or below the multiplier.
    int expect = 0;
    // The draw depends on the id and not on the index, so a particle keeps its fate when the
    // source reorders its particles. The comparison includes equality.
    for (int i = 0; i < g.count(); ++i)
        if (particleUnit(particleHash(uint32_t(g.ids[size_t(i)]) + 345045u)) <= 0.5) ++expect;
    EXPECT_EQ(kept, expect);
    // A second intake of the same group must give the same records number for number, not merely
    // the same count.
    const std::vector<float> first = particle_test::recordNumbers(*shader);
    ASSERT_TRUE(take(g));
    EXPECT_EQ(particle_test::recordNumbers(*shader), first);
    // One or more keeps every particle.
    for (float m : {1.0f, 3.0f}) {
        shader->frame.countMultiplier = m;
        ASSERT_TRUE(take(g, m > 1 ? ParticleShaderCommon::kIntakeStaging : 0));
        // The sum covers whichever array the param filled, since take empties the other. A
        // multiplier of 3 still stages 4000 particles and not 12000: the intake itself makes no
        // copies.
        EXPECT_EQ(shader->spheres.count + shader->stagePositions.count, g.count());
    }
}

TEST_F(IntakeTest, NonFiniteAndTinyParticlesAreDropped) {
    ScriptedParticleGroup g;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    g.positions = {{0, 0, 0}, {nan, 0, 0}, {0, inf, 0}, {1, 1, 1}, {2, 2, 2}};
    // 1e-20f is a positive, finite float and is dropped all the same. Its square, 1e-40, lies
    // below the smallest normal float.
    g.sizes = {1, 1, 1, 1e-20f, 0.5f};
    ASSERT_TRUE(take(g));
    ASSERT_EQ(shader->spheres.count, 2);
    EXPECT_EQ(shader->spheres.data[0].position.x, 0.0f);
    // The kept records close up: the fifth particle lands at index 1, so a record index is not a
    // particle index once something was dropped.
    EXPECT_EQ(shader->spheres.data[1].radius, 0.5f);
    EXPECT_EQ(shader->spheres.data[1].radiusSq, 0.25f);
}

TEST_F(IntakeTest, SubgroupSizeLimits) {
    ScriptedParticleGroup g;
    g.positions = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    g.sizes = {0.5f, 1.0f, 2.0f};
    shader->frame.intake.sizeLimit = 1.0f;
    // The size equal to the limit belongs to the "at most" side: 0.5 and 1.0 pass there, 2.0 alone
    // passes the other way. Together the two flags take each particle exactly once, 2 + 1 = 3.
    struct Case {
        int32_t flags;
        int kept;
    } cases[] = {{ParticleShaderCommon::kKeepAtMostSizeLimit, 2}, {ParticleShaderCommon::kKeepAboveSizeLimit, 1}};
    for (const Case& c : cases) {
        shader->shaderFlags = c.flags;
        ASSERT_TRUE(take(g));
        EXPECT_EQ(shader->spheres.count, c.kept) << c.flags;
    }
}

TEST_F(IntakeTest, SizesMultipliersAndAgeTable) {
    ScriptedParticleGroup g;
    g.positions = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    g.sizes = {1.0f, 2.0f, 3.0f};
    g.ages = {0.0f, 5.5f, 1000.0f};
    auto& in = shader->frame.intake;
    in.sizeMultiplier = 2.0f;
    in.sizeAdd = 0.5f;
    in.sizeByAgeOn = true;
    // No table: the size multiplier stays.
    ASSERT_TRUE(take(g));
    ASSERT_EQ(shader->spheres.count, 3);
    // The addition comes after the multiplication: 2 * 2 + 0.5 = 4.5. The switch for sizes by age
    // is already on, but an empty table leaves the multiplier in force.
    EXPECT_FLOAT_EQ(shader->spheres.data[1].radius, 4.5f);
    // The table is read at trunc(age * scale), clamped into it.
    const float table[] = {10.0f, 20.0f, 30.0f};
    shader->sizeByAge.setSize(3);
    for (int i = 0; i < 3; ++i) shader->sizeByAge.data[i] = table[i];
    // The indices become 0, 1 and, clamped from 250, 2. The table value replaces the size
    // multiplier instead of joining it: the second radius is 2 * 20 + 0.5 = 40.5.
    in.ageScale = 0.25f;  // 0, 1.375, 250
    ASSERT_TRUE(take(g));
    EXPECT_FLOAT_EQ(shader->spheres.data[0].radius, 1.0f * 10 + 0.5f);
    EXPECT_FLOAT_EQ(shader->spheres.data[1].radius, 2.0f * 20 + 0.5f);
    EXPECT_FLOAT_EQ(shader->spheres.data[2].radius, 3.0f * 30 + 0.5f);
    // Ignored sizes: the multiplier is the size.
    in.ignoreSize = true;
    in.sizeByAgeOn = false;
    ASSERT_TRUE(take(g));
    // The particle's own 3.0 is unused, and so is the size addition of 0.5, which is still set:
    // the result is 2.0 and not 2.5.
    EXPECT_FLOAT_EQ(shader->spheres.data[2].radius, 2.0f);
}

TEST_F(IntakeTest, SizeAndRadiusVariationComeFromTheIdHash) {
    ScriptedParticleGroup g;
    ScriptedParticleGroup::fillCloud(g, 50, 9, 0, 1, 1.0f, 1.0f, 0);
    auto& in = shader->frame.intake;
    in.sizeVariation = 0.5f;
    in.sizeDistribution = 2.0f;
    in.radiusVariation = 0.25f;
    ASSERT_TRUE(take(g));
    // All 50 must survive, otherwise sphere i and id i below would no longer belong together.
    ASSERT_EQ(shader->spheres.count, 50);
    for (int i = 0; i < 50; ++i) {
        const uint32_t id = uint32_t(g.ids[size_t(i)]);
        const uint32_t h = particleHash(id + 345045u);
        // The size draw is one generator step past the hash that also decides thinning; the radius
        // draw below hashes the bare id. The exponent 2 favours small growth: a draw of 0.5 gives
        // w = 0.25 and a size of 1.125.
        const float w = std::pow(float(particleUnit(particleLcg(h))), 2.0f);
        const float size = 1.0f + 0.5f * w;
        EXPECT_FLOAT_EQ(shader->spheres.data[i].radius, size);
        // The radius variation goes to variedRadius and multiplies the size already varied. The
        // plain radius stays at the size, so the two must not be exchanged.
        EXPECT_FLOAT_EQ(shader->spheres.data[i].variedRadius, size * (1 + 0.25f * float(particleUnit(particleHash(id)))));
    }
}

TEST_F(IntakeTest, DisplacementAndVerticalOffset) {
    ScriptedParticleGroup g;
    g.positions = {{0.5f, 0, 0}, {1.0f, 2, 3}};
    g.sizes = {1, 1};
    mainplugin::WaveDisplacementSource wave(0.5f, 2.0f, Vector(1, 0, 0));
    auto& in = shader->frame.intake;
    in.displace = true;
    // The intake borrows the source through a plain pointer, so wave has to live for as long as
    // the take runs.
    in.displacement = &wave;
    in.verticalOffset = 0.25f;
    in.offset = Vector(0, 0, 1);
    ASSERT_TRUE(take(g));
    ASSERT_EQ(shader->spheres.count, 2);
    ASSERT_EQ(shader->negDisplacements.count, 2);
    for (int i = 0; i < 2; ++i) {
        const Vector p = g.positions[size_t(i)];
        // For the first particle d = 0.5 * sin(3), about 0.071, and its z becomes 0 - 1 + 0.071 +
        // 0.25 = -0.679. The offset is subtracted and the vertical offset added.
        const float d = 0.5f * std::sin(2.0f * (p.x + 1.0f));
        EXPECT_FLOAT_EQ(shader->spheres.data[i].position.z, p.z - 1.0f + d + 0.25f);
        // Stored with the sign turned, and without the vertical offset, so adding it to the
        // position takes back the displacement alone.
        EXPECT_FLOAT_EQ(shader->negDisplacements.data[i].z, -d);
    }
    // One lookup per particle: the position and the stored negative share one result.
    EXPECT_EQ(wave.lookups.load(), 2);
}

TEST_F(IntakeTest, OneThreadPreparesEveryChannel) {
    ScriptedParticleGroup g;
    ScriptedParticleGroup::fillCloud(g, 10, 3, 0, 1, 1, 1, 1.0f);
    // Motion blur, size variation and the extra channel are switched on together so that
    // velocities, ids and ages are all wanted; a channel nobody needs isn't prepared.
    shader->settings.motionBlur = true;
    shader->frame.intake.sizeVariation = 0.1f;
    shader->frame.intake.extraChannel = true;
    shader->frame.time = 320;
    ASSERT_TRUE(take(g));
    for (int c = 0; c < ScriptedParticleGroup::kChannels; ++c) {
        const auto ch = ScriptedParticleGroup::Channel(c);
        EXPECT_EQ(g.prepareCount(ch), 1) << c;
        EXPECT_EQ(g.lastTime(ch), 320);
        // Compares thread ids with the one that prepared the positions, so the test asks for a
        // single thread without caring which one it is.
        EXPECT_EQ(g.prepareThreads(ch)[0], g.prepareThreads(ScriptedParticleGroup::kPositions)[0]);
    }
    EXPECT_EQ(shader->pointValues.count, 10);
    // The extra channel carries the ages, in particle order.
    EXPECT_EQ(shader->pointValues.data[3], g.ages[3]);
}

TEST_F(IntakeTest, VelocitiesOnlyWhenWanted) {
    ScriptedParticleGroup g;
    ScriptedParticleGroup::fillCloud(g, 20, 3, 0, 1, 1, 1, 2.0f);
    ASSERT_TRUE(take(g));
    EXPECT_FALSE(shader->hasChannel("velocities"));
    // Without a use for velocities the source isn't even asked to prepare them.
    EXPECT_EQ(g.prepareCount(ScriptedParticleGroup::kVelocities), 0);
    shader->settings.particleVelocity = true;
    shader->settings.velocityScale = 0.5f;
    ASSERT_TRUE(take(g));
    ASSERT_TRUE(shader->hasChannel("velocities"));
    EXPECT_FLOAT_EQ(shader->recordVelocities.data[4].y, g.velocities[4].y * 0.5f);
    // A source without velocities clears the particle-velocity flag.
    g.velocities.clear();
    ASSERT_TRUE(take(g));
    // The intake writes back into the settings here, so the flag has to be set again before a
    // later group's velocities can count.
    EXPECT_FALSE(shader->settings.particleVelocity);
    EXPECT_FALSE(shader->hasChannel("velocities"));
}

TEST_F(IntakeTest, PointModeSplitsAlongTheMotion) {
    ScriptedParticleGroup g;
    g.positions = {{0, 0, 0}, {5, 5, 5}};
    g.sizes = {1, 1};
    g.velocities = {{4, 0, 0}, {0, 0, 0}};
    shader->mode = 3;
    shader->settings.motionBlur = true;
    shader->settings.motionBlurDuration = 1.0f;
    shader->settings.motionBlurCenter = 0.0f;
    shader->frame.intake.motionLimit = 4;
    shader->frame.intake.motionStep = 1.0f;
    ASSERT_TRUE(take(g));
    // Path 4 steps long: floor(4) + 1 = 5, limited to 4 points of half size.
    ASSERT_EQ(shader->points.count, 5);
    ASSERT_EQ(shader->recordVelocities.count, 5);
    // Mirrors the generator chain: the seed comes from the id and advances once before each point,
    // so the points have to be made in order to get the same places.
    uint32_t seed = particleHash(uint32_t(g.ids.empty() ? 0 : g.ids[0]) + 953474u);
    for (int k = 0; k < 4; ++k) {
        seed = particleLcg(seed);
        const double u = particleUnit(seed);
        EXPECT_FLOAT_EQ(shader->points.data[k].size, 0.5f);
        // Each point is drawn inside its own quarter of the path, which is centred on the
        // particle: the point for k = 0 falls in [-2, -1), the one for k = 3 in [1, 2). Squared,
        // four sizes of 0.5 add up to 1, the square of the unsplit size.
        EXPECT_NEAR(shader->points.data[k].position.x, 4.0 * ((k + u) / 4.0 - 0.5), 1e-5);
    }
    EXPECT_EQ(shader->points.data[4].size, 1.0f);
    EXPECT_EQ(shader->getParticleCount(), 5);
}

TEST_F(IntakeTest, ChannelsByModeAndBufferCapacity) {
    ScriptedParticleGroup g;
    g.positions = {{1, 2, 3}, {4, 5, 6}};
    g.sizes = {0.5f, 0.25f};
    float buffer[6] = {};
    for (int mode : {0, 3}) {
        shader->mode = mode;
        ASSERT_TRUE(take(g));
        EXPECT_TRUE(shader->hasChannel("positions"));
        EXPECT_TRUE(shader->hasChannel("radii"));
        EXPECT_FALSE(shader->hasChannel("colours"));
        // The capacity is counted in floats and not in particles: two positions need 6. A buffer
        // that is too short is refused.
        EXPECT_FALSE(shader->getChannel("positions", buffer, 5)) << "buffer of 5 floats for 6";
        ASSERT_TRUE(shader->getChannel("positions", buffer, 6));
        EXPECT_EQ(buffer[5], 6.0f);
        EXPECT_FALSE(shader->getChannel("radii", buffer, 1));
        ASSERT_TRUE(shader->getChannel("radii", buffer, 2));
        EXPECT_EQ(buffer[1], 0.25f);
        EXPECT_FALSE(shader->getChannel("unknown", buffer, 6));
    }
    // No new take happens here, so the points of mode 3 are still stored. The answers go by the
    // mode and not by what is left in the arrays.
    shader->mode = 4;
    EXPECT_EQ(shader->getParticleCount(), 0);
    EXPECT_FALSE(shader->hasChannel("radii"));
    EXPECT_FALSE(shader->getChannel("radii", buffer, 6));
}

TEST_F(IntakeTest, StagingKeepsParallelArraysAndBounds) {
    ScriptedParticleGroup g;
    g.positions = {{0, 0, 0}, {10, 0, 0}};
    g.sizes = {1, 2};
    g.velocities = {{1, 0, 0}, {0, 1, 0}};
    shader->settings.motionBlur = true;
    shader->frame.intake.extraChannel = true;
    g.ages = {3, 4};
    ASSERT_TRUE(take(g, ParticleShaderCommon::kIntakeStaging));
    EXPECT_EQ(shader->stagePositions.count, 2);
    EXPECT_EQ(shader->stageVelocities.count, 2);
    EXPECT_EQ(shader->stageSizes.count, 2);
    EXPECT_EQ(shader->stageValues.count, 2);
    EXPECT_EQ(shader->stageIds.count, 2);
    EXPECT_EQ(shader->spheres.count, 0);
    // The bounds grow by 1.1 times each particle's size: 0 - 1.1 * 1 = -1.1, 10 + 1.1 * 2 = 12.2,
    // and 2.2 for the largest y. Index 0 is the smallest x, 3 the largest x and 4 the largest y.
    EXPECT_FLOAT_EQ(shader->particleBounds[0], -1.1f);
    EXPECT_FLOAT_EQ(shader->particleBounds[3], 12.2f);
    EXPECT_FLOAT_EQ(shader->particleBounds[4], 2.2f);
}

// A failed growth is a shortage: the job reports it, and the per-record
// arrays keep equal counts.
TEST_F(IntakeTest, ShortageKeepsEqualCounts) {
    ScriptedParticleGroup g;
    ScriptedParticleGroup::fillCloud(g, 3000, 4, 0, 1, 1, 1, 1.0f);
    shader->settings.particleVelocity = true;
    shader->frame.intake.extraChannel = true;
    int failures = 0;
    // Twenty passes move the fault step by step through the intake, so that it strikes the growth
    // of different arrays.
    for (int skip = 0; skip < 60; skip += 3) {
        shader->clearFrameData();
        bool ok;
        {
            // The scope ends before the checks, so allocations made by gtest or the log can't run
            // into the fault.
            kelto_test::FaultScope fault(1, skip);
            ok = shader->runIntake(&g, g.count(), ParticleShaderCommon::kIntakeRecords);
        }
        failures += ok ? 0 : 1;
        EXPECT_EQ(shader->spheres.count, shader->recordVelocities.count) << skip;
        EXPECT_EQ(shader->spheres.count, shader->pointValues.count) << skip;
        // Success has to mean complete: a run that lost particles may not return true.
        if (ok) {
            EXPECT_EQ(shader->spheres.count, g.count()) << skip;
        }
    }
    // Guards the test itself. Late faults may fall beyond the last allocation and let a run pass,
    // but enough of them must really have struck.
    EXPECT_GT(failures, 5);
    EXPECT_NE(log.text().find("[ERROR] ParticleShaderCommon::addParticles out of memory"), std::string::npos);
}

TEST_F(IntakeTest, RecordLimitFailsCleanly) {
    ScriptedParticleGroup g;
    ScriptedParticleGroup::fillCloud(g, 100, 4, 0, 1, 1, 1, 0);
    shader->recordLimit = 99;
    EXPECT_FALSE(take(g));
    // The limit fails the whole intake, and no 99 records are left behind. It is inclusive: a
    // limit of 100 takes 100 particles.
    EXPECT_EQ(shader->spheres.count, 0);
    EXPECT_NE(log.text().find("more than 99 particle records"), std::string::npos);
    shader->recordLimit = 100;
    EXPECT_TRUE(take(g));
    EXPECT_EQ(shader->spheres.count, 100);
}

TEST_F(IntakeTest, FrameDataIsFreed) {
    // Created before the inner scope, so that the shader and the group are both destroyed by the
    // time the blocks are compared.
    test_support::LiveBlocks blocks;
    {
        TestParticleShader s;
        s.mode = 0;
        ScriptedParticleGroup g;
        ScriptedParticleGroup::fillCloud(g, 500, 4, 0, 5, 0.1f, 0.5f, 1.0f);
        s.frame.optimize = true;
        s.frame.countMultiplier = 2.0f;
        ASSERT_TRUE(s.buildFrame({&g}));
        // More spheres than the 500 particles prove that the multiplier of 2 added records, so
        // their storage is part of the check too.
        EXPECT_GT(s.spheres.count, 500);
        // Gives one record a list with memory of its own, which has to be freed along with the
        // sphere array.
        s.spheres.data[0].lightSamples.setCount(3);
    }
    blocks.expectLeakFree();
}

}  // namespace
