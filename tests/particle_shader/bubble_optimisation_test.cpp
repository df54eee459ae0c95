// Bubble-size optimisation: enclosed bubbles go, crowded ones shrink.
#include "tools/fixtures/particles/particle_frame.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using mainplugin::ScriptedParticleGroup;
using particle_test::TestParticleShader;
using KUtils::Vector;

namespace {

class BubbleTest : public ::testing::Test {
protected:
    void SetUp() override {
        shader = std::make_unique<TestParticleShader>();
        shader->mode = 0;
    }
    // Spheres, velocities and negated displacements are parallel arrays sharing one index, so they
    // grow together here. Tests use the velocity's x as a label that tells which record survived.
    void add(const Vector& p, float r, const Vector& velocity = Vector()) {
        PRT s;
        s.position = p;
        s.radius = r;
        s.radiusSq = r * r;
        const int at = shader->spheres.count;
        shader->spheres.setSize(at + 1, &s);
        shader->recordVelocities.setSize(at + 1, &velocity);
        const Vector neg = velocity * -1.0f;
        shader->negDisplacements.setSize(at + 1, &neg);
    }

    test_support::LogCapture log;
    std::unique_ptr<TestParticleShader> shader;
};

TEST_F(BubbleTest, OfTwoEqualBubblesTheLowerIndexStays) {
    add(Vector(1, 1, 1), 1.0f, Vector(0, 0, 0));
    add(Vector(1, 1, 1), 1.0f, Vector(1, 0, 0));
    shader->optimizeSizes(nullptr);
    ASSERT_EQ(shader->spheres.count, 1);
    EXPECT_EQ(shader->recordVelocities.count, 1);
    EXPECT_EQ(shader->negDisplacements.count, 1);
    // Each bubble encloses the other, so without a tie-break both could go. Velocity 0 identifies
    // the survivor as the first one added.
    EXPECT_EQ(shader->recordVelocities.data[0].x, 0.0f);
    EXPECT_EQ(shader->spheres.data[0].state, 0);
}

TEST_F(BubbleTest, EnclosedAndTouchingFromInsideAreRemoved) {
    add(Vector(0, 0, 0), 2.0f, Vector(0, 0, 0));
    add(Vector(1, 0, 0), 1.0f, Vector(1, 0, 0));     // d + r = 2 exactly
    add(Vector(0, 0.5f, 0), 0.5f, Vector(2, 0, 0));  // well inside
    // Distance plus radius is 1.5 + 1 = 2.5, more than the large radius of 2.
    add(Vector(1.5f, 0, 0), 1.0f, Vector(3, 0, 0));  // pokes out
    add(Vector(20, 0, 0), 1.0f, Vector(4, 0, 0));    // apart
    shader->optimizeSizes(nullptr);
    ASSERT_EQ(shader->spheres.count, 3);
    // From the end down, the last record fills each hole.
    float kept[3];
    for (int i = 0; i < 3; ++i) kept[i] = shader->recordVelocities.data[i].x;
    // With the labels 0 1 2 3 4, removing index 2 first moves 4 into it, giving 0 1 4 3. Removing
    // index 1 then moves 3 into it, giving 0 3 4. Going upwards would give another order.
    EXPECT_EQ(kept[0], 0.0f);
    EXPECT_EQ(kept[1], 3.0f);
    EXPECT_EQ(kept[2], 4.0f);
    // The displacements have to make the same moves as the spheres and velocities, or a record
    // would get another bubble's motion.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(shader->negDisplacements.data[i].x, -kept[i]);
}

TEST_F(BubbleTest, CrowdedBubbleShrinksAndLightlyTouchedOnesKeepTheirSize) {
    // Twelve equal neighbours at distance 1 (icosahedron) around bubble 0:
    // each circle has c = 0.5, b = 0.5, w = 0.75, so W = 1 + 9 = 10 and
    // D = 1 + 12 * 0.375 = 5.5; blend 1/9 towards D / W = 0.55.
    add(Vector(0, 0, 0), 1.0f);
    // The factor s brings each corner to distance 1 from the centre.
    const float p = (1.0f + std::sqrt(5.0f)) / 2.0f, s = 1.0f / std::sqrt(1.0f + p * p);
    const float v[12][3] = {{0, 1, p}, {0, -1, p}, {0, 1, -p}, {0, -1, -p}, {1, p, 0}, {-1, p, 0},
                            {1, -p, 0}, {-1, -p, 0}, {p, 0, 1}, {-p, 0, 1}, {p, 0, -1}, {-p, 0, -1}};
    // Shifting x by 100 and back costs a few low bits, far less than the tolerance below.
    for (const auto& q : v) add(Vector(q[0] * s + 100, q[1] * s, q[2] * s) + Vector(-100, 0, 0), 1.0f);
    // A pair found by the 1.2 r query with small circles, and one beyond it.
    add(Vector(50, 0, 0), 1.0f);
    // The gap of 1.1 is within 1.2 times the radius. The next pair is 1.5 apart and is not found,
    // although its spheres overlap.
    add(Vector(51.1f, 0, 0), 1.0f);
    add(Vector(80, 0, 0), 1.0f);
    add(Vector(81.5f, 0, 0), 1.0f);
    shader->optimizeSizes(nullptr);
    ASSERT_EQ(shader->spheres.count, 17);
    // The radius moves a ninth of the way from 1 to 0.55, which gives 0.95.
    EXPECT_NEAR(shader->spheres.data[0].radius, 1.0f - 0.45f / 9.0f, 1e-4);
    // The stored square must follow the new radius.
    EXPECT_NEAR(shader->spheres.data[0].radiusSq, shader->spheres.data[0].radius * shader->spheres.data[0].radius,
                1e-6);
    // Exact equality, because these radii must not be rewritten at all. The twelve neighbours, 1
    // to 12, crowd each other too and are left unchecked.
    for (int i = 13; i < 17; ++i) EXPECT_EQ(shader->spheres.data[i].radius, 1.0f) << i;
}

TEST_F(BubbleTest, MovedRecordsKeepTheirLightSamplesOnce) {
    test_support::LiveBlocks blocks;
    {
        add(Vector(0, 0, 0), 5.0f);
        add(Vector(1, 0, 0), 1.0f);
        add(Vector(30, 0, 0), 1.0f);
        for (int i = 0; i < 3; ++i) {
            // The counts 2, 3 and 4 tell the records apart. The middle bubble is enclosed, so the
            // last one moves into its slot with 4 samples.
            ASSERT_TRUE(shader->spheres.data[i].lightSamples.setCount(2 + i));
            shader->spheres.data[i].lightSamples.items[0].colour.r = float(i);
        }
        shader->optimizeSizes(nullptr);
        ASSERT_EQ(shader->spheres.count, 2);
        EXPECT_EQ(shader->spheres.data[1].lightSamples.count, 4);
        EXPECT_EQ(shader->spheres.data[1].lightSamples.items[0].colour.r, 2.0f);
        // A moved record must leave one owner of its samples: two would free them twice, none
        // would leak them. The arrays are freed by hand because the shader outlives the leak
        // check.
        shader->spheres.freeData();
        shader->recordVelocities.freeData();
        shader->negDisplacements.freeData();
    }
    blocks.expectLeakFree();
}

TEST_F(BubbleTest, OnlyTheSphereModesWithTheSwitchAreOptimised) {
    ScriptedParticleGroup g;
    g.positions = {{0, 0, 0}, {0.1f, 0, 0}};
    g.sizes = {2.0f, 0.5f};
    struct Case {
        int mode;
        bool optimize;
        // The small bubble lies inside the large one, 0.1 + 0.5 against 2, so a count of 1 means
        // the optimisation ran. Mode 3 keeps both even with the switch on.
        int records;
    } cases[] = {{0, false, 2}, {0, true, 1}, {2, true, 1}, {3, true, 2}};
    for (const Case& c : cases) {
        shader->mode = c.mode;
        shader->frame.optimize = c.optimize;
        ASSERT_TRUE(shader->buildFrame({&g}));
        EXPECT_EQ(shader->getParticleCount(), c.records) << c.mode << " " << c.optimize;
    }
}

TEST_F(BubbleTest, TreeShortageLeavesTheRecords) {
    // Spacing 1 with radius 0.3 leaves no bubble enclosed, so the count of 100 shows that the
    // records survived the failure intact.
    for (int i = 0; i < 100; ++i) add(Vector(float(i % 10), float(i / 10), 0), 0.3f);
    {
        kelto_test::FaultScope fault(-1);
        shader->optimizeSizes(nullptr);
    }
    // The shortage is reported through this flag and the log, so a caller has to look at the flag
    // after the call.
    EXPECT_TRUE(shader->abortFlag);
    EXPECT_EQ(shader->spheres.count, 100);
    EXPECT_NE(log.text().find("ParticleShaderCommon::optimizeSizes 1 out of memory"), std::string::npos);
}

}  // namespace
