// Count multiplication of the staged particles.
#include "kelto_render_max/particle_shader/particle_random.h"
#include "kelto_render_max/volume_shader/transform_math.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tools/fixtures/particles/particle_frame.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

using mainplugin::ScriptedParticleGroup;
using particle_test::TestParticleShader;
using KUtils::Vector;

namespace {

// Stages particles through the intake and checks what multiplyCount appends to the staging arrays.
// A test fills the scripted group, calls stage() and then multiply(), which hands the shader's own
// arrays over for growing in place. childrenOf recomputes the expected number of children from a
// particle's id, so totals can be checked exactly. The log capture shows which errors were
// reported; the last test goes through buildFrame instead.
class MultiplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        shader = std::make_unique<TestParticleShader>();
        shader->mode = 0;
        shader->frame.intake.extraChannel = true;
        shader->settings.particleVelocity = true;
    }
    void stage(ScriptedParticleGroup& group) {
        // Several tests stage more than once, so what an earlier run left must go before the
        // intake adds to the arrays.
        shader->clearFrameData();
        shader->frame.countMultiplier = 2.5f;
        ASSERT_TRUE(shader->runIntake(&group, group.count(), ParticleShaderCommon::kIntakeStaging));
    }
    long long multiply(float m) {
        return shader->multiplyCount(m, shader->stagePositions, shader->stageVelocities, shader->stageSizes,
                                     shader->stageValues, shader->stageIds, nullptr);
    }
    // The number of children of staged particle e at multiplier m.
    long long childrenOf(long long e, float m) {
        // The multiplier counts the source itself, so m - 1 children are due. At 2.5 that is 1.5:
        // one child for sure, and a second when the hash of the id falls below 0.5. At 3.0 the
        // fraction is 0 and the count is 2.
        const double a = double(m) - 1.0, whole = std::floor(a);
        const uint32_t x = uint32_t(shader->stageIds.data[e]);
        return (long long)whole + (a - whole > particleUnit(particleHash(x)) ? 1 : 0);
    }

    test_support::LogCapture log;
    std::unique_ptr<TestParticleShader> shader;
    ScriptedParticleGroup g;
};

TEST_F(MultiplyTest, ChildrenByTheIdHashAroundTheirSource) {
    ScriptedParticleGroup::fillCloud(g, 2000, 11, 0, 10, 0.1f, 0.3f, 1.0f);
    stage(g);
    const long long n = shader->stagePositions.count;
    ASSERT_EQ(n, 2000);
    // A copy is needed because multiply() grows this same array, which may move its storage.
    const std::vector<Vector> sources(shader->stagePositions.data, shader->stagePositions.data + n);
    long long expect = n, twos = 0;
    for (long long e = 0; e < n; ++e) {
        const long long c = childrenOf(e, 2.5f);
        EXPECT_TRUE(c == 1 || c == 2);
        twos += c == 2;
        expect += c;
    }
    // Half of the sources should get a second child. With 2000 fair draws the standard deviation
    // of the share is about 0.011, so 0.05 leaves more than four of them.
    EXPECT_NEAR(double(twos) / n, 0.5, 0.05);
    ASSERT_EQ(multiply(2.5f), expect);
    EXPECT_EQ(shader->stageVelocities.count, expect);
    EXPECT_EQ(shader->stageSizes.count, expect);
    EXPECT_EQ(shader->stageValues.count, expect);
    EXPECT_EQ(shader->stageIds.count, n) << "ids are read, never extended";
    for (long long e = 0; e < n; ++e) ASSERT_TRUE(shader->stagePositions.data[e] == sources[size_t(e)]);
    // On one thread the children follow their sources in order: each lies in
    // the ball reaching its source's sixth nearest neighbour, and its size is
    // a weighted mean of the neighbours' sizes.
    long long at = n;
    // The index at walks the appended children and moves on by childrenOf(e) per source, so a
    // wrong count would shift all later pairs. Stopping at 200 sources limits the scan to 200 *
    // 2000 distances.
    for (long long e = 0; e < n && e < 200; ++e) {
        std::vector<float> d2;
        for (long long j = 0; j < n; ++j) {
            const Vector d = sources[size_t(j)] - sources[size_t(e)];
            d2.push_back(KUtils::dot(d, d));
        }
        // The list holds the source's own distance of 0 too, so index 5 is the sixth smallest with
        // the source counted. nth_element puts it in place without a full sort.
        std::nth_element(d2.begin(), d2.begin() + 5, d2.end());
        const float reach = std::sqrt(d2[5]);
        for (long long c = childrenOf(e, 2.5f); c > 0; --c, ++at) {
            const Vector d = shader->stagePositions.data[at] - sources[size_t(e)];
            EXPECT_LE(volume_math::length(d), reach * 1.0001f + 1e-6f);
            EXPECT_GE(shader->stageSizes.data[at], 0.1f - 1e-6f);
            EXPECT_LE(shader->stageSizes.data[at], 0.3f + 1e-6f);
        }
    }
}

TEST_F(MultiplyTest, BlendingCopiesADonor) {
    ScriptedParticleGroup::fillCloud(g, 300, 12, 0, 10, 0.1f, 0.3f, 1.0f);
    stage(g);
    // With this switch off a child takes its size unchanged from one staged particle, which is why
    // the search below can ask for exact equality.
    shader->multiplyInSphere = 0;
    const long long n = shader->stagePositions.count;
    const std::vector<float> sizes(shader->stageSizes.data, shader->stageSizes.data + n);
    const long long total = multiply(3.0f);
    ASSERT_EQ(total, 3 * n);
    for (long long c = n; c < total; ++c)
        EXPECT_NE(std::find(sizes.begin(), sizes.end(), shader->stageSizes.data[c]), sizes.end());
}

TEST_F(MultiplyTest, NoNeighbourNoChild) {
    g.positions = {{1, 1, 1}};
    stage(g);
    EXPECT_EQ(multiply(4.0f), 1);
    ScriptedParticleGroup::fillCloud(g, 50, 3, 0, 1, 1, 1, 0);
    stage(g);
    // No child is expected from one neighbour either. The call adds nothing, so the next one can
    // use the same staging.
    shader->multiplyNeighbours = 1;
    EXPECT_EQ(multiply(4.0f), 50);
    // A negative neighbour count must not crash: it ends in the logged array error and leaves the
    // 50 particles as they were.
    shader->multiplyNeighbours = -2;
    EXPECT_EQ(multiply(4.0f), 50);
    EXPECT_NE(log.text().find("[ERROR] CdlArray setSize() with a negative newsz!"), std::string::npos);
}

TEST_F(MultiplyTest, CoincidentNeighboursGiveFiniteChildrenOnTheSource) {
    // All distances between neighbours are 0 here, so any weight divided by a distance would give
    // NaN. NaN fails the equality checks below. Four sources with two children each make 12, with
    // the children at 4 to 11.
    g.positions.assign(4, Vector(2, 3, 4));
    g.sizes = {0.5f, 0.5f, 0.5f, 0.5f};
    g.velocities.assign(4, Vector(1, 0, 0));
    stage(g);
    const long long total = multiply(3.0f);
    ASSERT_EQ(total, 12);
    for (long long c = 4; c < total; ++c) {
        EXPECT_TRUE(shader->stagePositions.data[c] == Vector(2, 3, 4));
        EXPECT_EQ(shader->stageSizes.data[c], 0.5f);
        EXPECT_EQ(shader->stageVelocities.data[c].x, 1.0f);
    }
}

TEST_F(MultiplyTest, ShortageEmptiesThePositions) {
    ScriptedParticleGroup::fillCloud(g, 3000, 13, 0, 10, 0.1f, 0.3f, 1.0f);
    int failures = 0;
    for (int skip = 0; skip < 40; skip += 4) {
        // Staging stays outside the fault scope, so the failure can strike in multiply() alone. It
        // is repeated per round because an aborted round can leave the positions empty.
        stage(g);
        long long total;
        {
            kelto_test::FaultScope fault(1, skip);
            total = multiply(2.5f);
        }
        if (shader->abortFlag) {
            ++failures;
            // A tree shortage leaves the staged particles; a shortage while
            // adding or gathering empties them.
            EXPECT_EQ(total, 0) << skip;
        } else {
            EXPECT_GT(total, 3000) << skip;
        }
    }
    // Without this the loop could pass with no round reaching a shortage.
    EXPECT_GE(failures, 3);
    EXPECT_NE(log.text().find("out of memory"), std::string::npos);
}

TEST_F(MultiplyTest, FrameWithMultiplicationMakesRecords) {
    ScriptedParticleGroup::fillCloud(g, 1000, 14, 0, 10, 0.1f, 0.3f, 1.0f);
    shader->frame.countMultiplier = 2.0f;
    // buildFrame clears and stages by itself, so stage() is not called. At 2.0 there is no
    // fraction left to the hash: 1000 sources and 1000 children.
    ASSERT_TRUE(shader->buildFrame({&g}));
    EXPECT_EQ(shader->spheres.count, 2000);
    EXPECT_EQ(shader->recordVelocities.count, 2000);
    EXPECT_EQ(shader->stagePositions.count, 0) << "staging is freed";
}

}  // namespace
