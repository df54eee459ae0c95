// The fire lights as a renderer light: packs and probabilities, culling,
// picking, the adaptive estimator against the direct sum, the volume's own
// lights, light samplers, photons, shortages and a rendered image.
// The stand-in's scene objects come first: its host headers must precede the
// system headers that gtest pulls in.
#include "platform/kelto/krender/krender_scene.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/render/fire_lights_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace fire_lights_tests {
namespace {

using KUtils::AColor;
using KUtils::KeltoContext;
using KUtils::Vector;

// The tests fill a TestFireLights with points, build its packs and probabilities, prepare its
// per-thread samplers where evaluation needs them, and then query it through a shading context.
// Sampling mode 0, the direct sum, is the reference for mode 1, the estimator, and for the light
// samplers. Points changed by hand need the packs or probabilities rebuilt before the next query.
// Averaging the channels gives one brightness figure to compare or to test for black.
float mean3(const AColor& c) { return (c.r + c.g + c.b) / 3.0f; }

TEST(FireLightsKeltoPacks, CoverEveryPointOnceWithBoundingBoxes) {
    // The sizes sit around the limit of 101 points a pack: 102 points need a second pack, and 5000
    // need at least 50.
    for (int n : {0, 1, 101, 102, 5000}) {
        TestFireLights f;
        fillCloud(f, n, Vector(-1, -2, 0), Vector(3, 1, 2), 0.1f);
        ASSERT_GE(f.packs.count, 1);
        // An empty cloud still has one pack. Its last index of -1 makes a loop from first to last
        // run zero times, and its box is inverted, with the low corner above the high one.
        if (n == 0) {
            EXPECT_EQ(f.packs.count, 1);
            EXPECT_EQ(f.packs.data[0].first, 0);
            EXPECT_EQ(f.packs.data[0].last, -1);
            EXPECT_GT(f.packs.data[0].corners[0][0], f.packs.data[0].corners[7][0]);
            continue;
        }
        // Holds the index at which the next pack must begin. Packs that follow each other without
        // gap or overlap and end at n hold each point exactly once.
        int next = 0;
        for (int k = 0; k < f.packs.count; ++k) {
            const FireLightPack& p = f.packs.data[k];
            EXPECT_EQ(p.first, next);
            EXPECT_LE(p.last - p.first + 1, 101);
            for (int i = p.first; i <= p.last; ++i) {
                const FireLightProps& l = f.points.data[i];
                for (int a = 0; a < 3; ++a) {
                    EXPECT_LE(p.corners[0][a], l.position[a]);
                    EXPECT_GE(p.corners[7][a], l.position[a]);
                }
                // Both pack values are upper bounds over its points; the intensity is the mean of
                // a point's three channels.
                EXPECT_LE(colourSum(l) / 3, p.maxIntensity);
                EXPECT_LE(l.size, p.maxSize);
            }
            // The bits of a corner's index choose low or high for each axis: 5 is binary 101, so x
            // and z come from the high corner 7 and y from the low corner 0.
            EXPECT_EQ(p.corners[5][0], p.corners[7][0]);
            EXPECT_EQ(p.corners[5][1], p.corners[0][1]);
            EXPECT_EQ(p.corners[5][2], p.corners[7][2]);
            next = p.last + 1;
        }
        EXPECT_EQ(next, n);
    }
}

TEST(FireLightsKeltoPacks, ProbabilitiesEndAtOneAndZeroSumsStayZero) {
    TestFireLights f;
    fillCloud(f, 3000, Vector(0, 0, 0), Vector(1, 1, 1), 0.05f);
    ASSERT_EQ(f.probs.count, 3000);
    // Compared exactly: rounding over 3000 additions must not leave the last entry just below one.
    EXPECT_EQ(f.probs.data[2999].cumulative, 1.0f);
    for (int i = 1; i < 3000; ++i) EXPECT_GE(f.probs.data[i].cumulative, f.probs.data[i - 1].cumulative);
    // With all colours zero the total is zero, and dividing by it would give NaN. The entries must
    // be 0 instead, while the last cumulative value is still 1.
    for (int i = 0; i < 3000; ++i) f.points.data[i].colour[0] = f.points.data[i].colour[1] = f.points.data[i].colour[2] = 0;
    f.buildLightProbs();
    EXPECT_EQ(f.probs.data[0].single, 0.0f);
    EXPECT_EQ(f.probs.data[1000].cumulative, 0.0f);
    EXPECT_EQ(f.probs.data[2999].cumulative, 1.0f);
}

// A flat pack seen from just above its middle: every corner is far, the
// nearest points are close and bright.
TEST(FireLightsKeltoCulling, UsesTheDistanceToTheBox) {
    TestFireLights f;
    ASSERT_TRUE(f.points.setSize(100, nullptr, true));
    for (int i = 0; i < 100; ++i) {
        FireLightProps& p = f.points.data[i];
        // A 10 x 10 grid with spacing 2 from -9 to 9: i = 37 lands at x = 5, y = -3. The points
        // nearest the middle are at plus or minus 1.
        p.position[0] = -9.0f + 2.0f * float(i % 10);
        p.position[1] = -9.0f + 2.0f * float(i / 10);
        p.position[2] = 0;
        p.colour[0] = p.colour[1] = p.colour[2] = 1;
        p.size = 0.5f;
    }
    f.buildLightPacks();
    ASSERT_EQ(f.packs.count, 1);
    f.cutoff = 0.1f;
    KUtils::KeltoRenderer r;
    ShadingPoint sp(r);
    // Only the address is used: a non-null current object marks the context as being inside a
    // volume.
    int volume = 0;
    sp.ctx->currentObject = &volume;  // inside a volume: no facing test
    FireLightsKelto::PointSampler s;
    s.owner = &f;
    struct Case {
        Vector p;
        // At (0, 0, 0.8) the box is 0.8 away but its corners are about 12.8 away, so a test
        // against the corners would wrongly drop the pack. The two dark positions are 30 and 31
        // away from the box itself.
        bool lit;
    } cases[] = {{Vector(0, 0, 0.8f), true}, {Vector(1, 1, 0.5f), true}, {Vector(0, 0, 30), false},
                 {Vector(40, 0, 0), false}};
    for (const Case& c : cases) {
        s.position[0] = c.p.x;
        s.position[1] = c.p.y;
        s.position[2] = c.p.z;
        // The sampler is reused from case to case, so the dark cases after the lit ones also show
        // that prepare discards earlier candidates.
        ASSERT_TRUE(s.prepare(sp.ctx));
        EXPECT_EQ(s.candidates.count > 0, c.lit) << c.p.x << " " << c.p.z;
    }
    // Inside the box every point is kept whatever the cutoff.
    f.cutoff = 1e6f;
    s.position[0] = s.position[1] = s.position[2] = 0;
    ASSERT_TRUE(s.prepare(sp.ctx));
    EXPECT_EQ(s.candidates.count, 100);
}

TEST(FireLightsKeltoCulling, SurfacePointsSkipLightsInTheirTangentPlane) {
    TestFireLights f;
    ASSERT_TRUE(f.points.setSize(2, nullptr, true));
    // The initialiser gives colour, position and size in that order, so this light sits at (1, 0,
    // 0).
    f.points.data[0] = FireLightProps{{1, 1, 1}, {1, 0, 0}, 0.1f};  // in the plane
    f.points.data[1] = FireLightProps{{1, 1, 1}, {0, 0, 1}, 0.1f};  // above it
    f.buildLightPacks();
    KUtils::KeltoRenderer r;
    ShadingPoint sp(r);
    FireLightsKelto::PointSampler s;
    s.owner = &f;
    // The surface normal is +z. From z = -0.5 both lights are in front of the surface; from z = 0
    // the first one lies at a right angle to the normal and contributes nothing.
    s.position[2] = -0.5f;  // below the box
    ASSERT_TRUE(s.prepare(sp.ctx));
    ASSERT_EQ(s.candidates.count, 2);
    s.position[2] = 0;
    ASSERT_TRUE(s.prepare(sp.ctx));
    ASSERT_EQ(s.candidates.count, 1);
    // Candidates point into the light's own point array, so they hold only as long as that array
    // is not resized.
    EXPECT_EQ(s.candidates.items[0].light, &f.points.data[1]);
}

TEST(FireLightsKeltoPick, NeverChoosesAZeroWeightCandidate) {
    FireLightsKelto::PointSampler s;
    // Zero weights stand at the start, in the middle and at the end. The running totals are 0, 1,
    // 1, 1, 3, 3, so weightless entries share a total with a neighbour.
    const float w[] = {0, 1, 0, 0, 2, 0};
    ASSERT_TRUE(s.candidates.setCount(6, true));
    double total = 0;
    for (int i = 0; i < 6; ++i) {
        total += w[i];
        s.candidates.items[i] = FireLightCandidate{nullptr, {0, 0, 1}, 1, 1, float(total), w[i]};
    }
    s.total = total;
    int hits[6] = {};
    for (int i = 0; i <= 3000; ++i) {
        FireLightCandidate* c = s.pick(float(i) / 3000.0f);
        ASSERT_NE(c, nullptr);
        ASSERT_GT(c->weight, 0) << "u " << float(i) / 3000.0f;
        ++hits[c - s.candidates.items];
    }
    // Exactly on a boundary (u x total = 1) and at both ends.
    EXPECT_EQ(s.pick(0.0f), &s.candidates.items[1]);
    // Here u x total reaches 1, the running total of entries 1 to 3, and the choice must move on
    // to entry 4. At u = 0 entry 0 is passed over in the same way, and at u = 1 the result is
    // entry 4, not the weightless entry 5.
    EXPECT_EQ(s.pick(1.0f / 3.0f)->weight, 2.0f);
    EXPECT_EQ(s.pick(1.0f), &s.candidates.items[4]);
    // Each share of the 3001 evenly spaced picks must equal weight over total.
    EXPECT_NEAR(hits[1] / 3001.0, 1.0 / 3.0, 0.01);
    EXPECT_NEAR(hits[4] / 3001.0, 2.0 / 3.0, 0.01);
    // Candidates with no total weight, and a total with no candidates, both give null, so a caller
    // has to check the result.
    s.total = 0;
    EXPECT_EQ(s.pick(0.5f), nullptr);
    s.candidates.count = 0;
    s.total = 3;
    EXPECT_EQ(s.pick(0.5f), nullptr);
}

// Receivers on the plane z = 0 under a cloud of a few thousand points.
struct PlaneOfReceivers : ::testing::Test {
    void SetUp() override {
        fillCloud(f, 4000, Vector(-1.5f, -1.5f, 0.6f), Vector(1.5f, 1.5f, 1.6f), 0.03f);
        f.cutoff = 0;
        // Evaluation on a thread that has no prepared sampler gives black, so this must come
        // before any eval call.
        ASSERT_TRUE(f.prepareThreads(1));
        r.getSettings().shadows = 0;
    }
    // The sampling mode and the hit point stay set after the call, and later calls to
    // newLightSampler see them. The current object is left as the test set it.
    AColor eval(int mode, float x, float y) {
        f.samplingMode = mode;
        sp.at(x, y, 0);
        AColor out;
        f.evalLight(out, sp.ctx, &brdf, 0);
        return out;
    }
    TestFireLights f;
    KUtils::KeltoRenderer r;
    // Declared after the renderer because it takes its context from it; members are destroyed in
    // reverse order, so the context is released while the renderer still exists.
    ShadingPoint sp{r};
    KUtils::DiffuseBRDF brdf{AColor(1, 1, 1, 1)};
};

TEST_F(PlaneOfReceivers, EstimatorEqualsTheDirectSumWithinOnePercent) {
    f.subdivisions = 48;
    double worst = 0;
    // A 5 x 5 set of receivers. The outer ones, at plus or minus 2, lie beyond the cloud's edge at
    // 1.5.
    for (float x = -2.0f; x <= 2.01f; x += 1.0f) {
        for (float y = -2.0f; y <= 2.01f; y += 1.0f) {
            const AColor direct = eval(0, x, y);
            const AColor estimate = eval(1, x, y);
            // Also guards the divisions by the direct result below.
            ASSERT_GT(mean3(direct), 0);
            // Blue needs no entry of its own: fillCloud makes it a fixed tenth of red, so its
            // relative error follows red's.
            for (float d : {(estimate.r - direct.r) / direct.r, (estimate.g - direct.g) / direct.g,
                             (mean3(estimate) - mean3(direct)) / mean3(direct)})
                worst = std::max(worst, double(std::fabs(d)));
        }
    }
    EXPECT_LT(worst, 0.01);
}

TEST_F(PlaneOfReceivers, LightSamplersAgreeWithTheDirectSum) {
    r.getSettings().lightSamples = 4096;
    f.prepareThreads(1);
    for (float x : {-1.0f, 0.5f, 2.0f}) {
        const AColor direct = eval(0, x, 0.25f);
        sp.at(x, 0.25f, 0);
        // The sampler comes from the pool of the context's thread and counts as in use until it is
        // handed back with deleteLightSampler.
        KUtils::LightSampler* s = f.newLightSampler(sp.ctx, 0, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(f.pools[0].inUse, 1);
        const AColor got = s->eval(sp.ctx, &brdf, r.getSettings().lightSamples);
        f.deleteLightSampler(sp.ctx, s);
        EXPECT_EQ(f.pools[0].inUse, 0);
        EXPECT_NEAR(mean3(got) / mean3(direct), 1.0, 0.02) << x;
    }
    // Reused from the free list: no new block.
    const size_t bytes = f.pools[0].bytes;
    KUtils::LightSampler* s = f.newLightSampler(sp.ctx, 0, 0);
    f.deleteLightSampler(sp.ctx, s);
    EXPECT_EQ(f.pools[0].bytes, bytes);
}

TEST_F(PlaneOfReceivers, AVolumeWithItsSelfIlluminationMapIsNotLitByItsOwnLights) {
    // Only the addresses matter: appliesTo compares them as object identities.
    int volume = 0, other = 0;
    f.source = &volume;
    f.selfIllumMap = true;
    for (int mode : {0, 1}) {
        sp.ctx->currentObject = &volume;
        EXPECT_EQ(mean3(eval(mode, 0, 0)), 0.0f) << mode;
        f.samplingMode = mode;
        // Null is a regular answer here, meaning that the light does not apply to this object, so
        // callers must expect it even when memory is plentiful.
        EXPECT_EQ(f.newLightSampler(sp.ctx, 0, 0), nullptr);
        sp.ctx->currentObject = &other;
        EXPECT_GT(mean3(eval(mode, 0, 0)), 0.0f) << mode;
    }
    // Without the map the self multiplier scales the volume's own lighting.
    f.selfIllumMap = false;
    f.selfMultiplier = 0.5f;
    for (int mode : {0, 1}) {
        sp.ctx->currentObject = &other;
        const AColor full = eval(mode, 0, 0);
        sp.ctx->currentObject = &volume;
        EXPECT_NEAR(mean3(eval(mode, 0, 0)) / mean3(full), 0.5, 0.02) << mode;
    }
    // A light without a source volume treats surface points as other points.
    f.source = nullptr;
    f.selfMultiplier = 0;
    sp.ctx->currentObject = nullptr;
    EXPECT_GT(mean3(eval(0, 0, 0)), 0.0f);
}

TEST_F(PlaneOfReceivers, EvaluationWritesTheLightsChannels) {
    f.addRenderChannel(3);
    ASSERT_EQ(f.getRenderChannelsCount(), 1);
    EXPECT_EQ(f.getRenderChannel(0), 3);
    // An index past the last channel gives -1.
    EXPECT_EQ(f.getRenderChannel(1), -1);
    // No element record: nothing written, the colour still comes.
    sp.ctx->elements[0] = nullptr;
    EXPECT_GT(mean3(eval(1, 0, 0)), 0.0f);
}

TEST_F(PlaneOfReceivers, BlackWhenEveryPackIsCulled) {
    // Points inside a pack's box are kept whatever the cutoff, so the receiver at (10, 10) has to
    // lie well outside the cloud, which spans plus or minus 1.5.
    f.cutoff = 1e9f;
    sp.at(10, 10, 0);
    EXPECT_EQ(mean3(eval(1, 10, 10)), 0.0f);
    EXPECT_EQ(mean3(eval(0, 10, 10)), 0.0f);
    KUtils::LightSampler* s = f.newLightSampler(sp.ctx, 0, 0);
    // Having no candidates is not a failure: the sampler exists, offers no shadow to trace and
    // returns zero for a sample, and it must still be given back.
    ASSERT_NE(s, nullptr);
    int id = 0, flags = 0;
    EXPECT_EQ(s->beginShadow(sp.ctx, id, flags), nullptr);
    EXPECT_EQ(s->sampleCandidate(sp.ctx, 0.5f), 0.0f);
    f.deleteLightSampler(sp.ctx, s);
}

TEST_F(PlaneOfReceivers, ShortagesGiveNullOrBlackWithALogLine) {
    {
        // Light-sampler blocks.
        test_support::LogCapture log;
        KUtils::LightSampler* s;
        {
            // The inner block limits the forced failures to this one call, so reading the log and
            // the checks after it can allocate normally.
            kelto_test::FaultScope faults(-1);
            s = f.newLightSampler(sp.ctx, 0, 0);
        }
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(f.pools[0].inUse, 0);
        EXPECT_NE(log.text().find("[SequenceDetail::Block] Could not allocate memory"), std::string::npos);
    }
    {
        // A render thread without samplers.
        test_support::LogCapture log;
        // SetUp prepared the light for one thread, so thread 3 has a context but no sampler.
        KUtils::KeltoThreadData* td = r.getThreadData(3);
        KeltoContext* c = td->acquireContext();
        c->hitPoint = Vector(0, 0, 0);
        c->normal = c->facingNormal = Vector(0, 0, 1);
        // Starts at 5 so that a black result proves evalLight wrote the output and did not just
        // leave it alone.
        AColor out(5, 5, 5, 5);
        f.evalLight(out, c, &brdf, 0);
        EXPECT_EQ(mean3(out), 0.0f);
        EXPECT_EQ(f.newLightSampler(c, 0, 0), nullptr);
        td->releaseContext(c);
        EXPECT_NE(log.text().find("render thread 3"), std::string::npos);
    }
    {
        // The candidate table of a larger point set.
        TestFireLights big;
        fillCloud(big, 20000, Vector(-1, -1, 1), Vector(1, 1, 2), 0.05f);
        // The samplers are allocated before the faults begin, so the failure falls in evalLight,
        // where the candidate table has to hold up to 20000 points.
        ASSERT_TRUE(big.prepareThreads(1));
        test_support::LogCapture log;
        AColor out;
        {
            kelto_test::FaultScope faults(-1);
            big.evalLight(out, sp.ctx, &brdf, 0);
        }
        EXPECT_EQ(mean3(out), 0.0f);
        EXPECT_NE(log.text().find("no memory for the candidates"), std::string::npos);
    }
    {
        // Thread samplers.
        TestFireLights g;
        test_support::LogCapture log;
        {
            kelto_test::FaultScope faults(-1);
            EXPECT_FALSE(g.prepareThreads(4));
        }
        // Failure leaves no partly prepared set: the count stays at 0, not at some number below 4.
        EXPECT_EQ(g.preparedThreads(), 0);
        EXPECT_NE(log.text().find("no memory for the samplers"), std::string::npos);
    }
}

TEST(FireLightsKeltoThreads, SamplersGrowWithALaterRendersThreadCount) {
    TestFireLights f;
    ASSERT_TRUE(f.prepareThreads(2));
    EXPECT_EQ(f.preparedThreads(), 2);
    // A request for fewer threads keeps the samplers that exist, so the count remains 2.
    ASSERT_TRUE(f.prepareThreads(1));
    EXPECT_EQ(f.preparedThreads(), 2);
    ASSERT_TRUE(f.prepareThreads(8));
    EXPECT_EQ(f.preparedThreads(), 8);
}

struct PhotonCase {
    float q;
    int distribution;
};

TEST(FireLightsKeltoPhotons, EmitFromTheLightsSurfaceWithoutDividingByZero) {
    TestFireLights f;
    fillCloud(f, 50, Vector(0, 0, 0), Vector(1, 1, 1), 0.2f);
    KUtils::KeltoRenderer r;
    ShadingPoint sp(r);
    FirePhotonDistribution rec{0};
    // Registered by pointer, so the q values written in the loop below reach the light without
    // registering again.
    r.setRendererInterface(FireLightsKelto::kPhotonDistributionId, &rec);
    // The values of q include 0, 1 and one below the range, where a sampling formula could divide
    // by zero; the last case switches the distribution setting off.
    for (PhotonCase c : {PhotonCase{0.0f, 1}, PhotonCase{-1.0f, 1}, PhotonCase{0.3f, 1}, PhotonCase{0.7f, 1},
                         PhotonCase{1.0f, 1}, PhotonCase{0.5f, 0}}) {
        rec.q = c.q;
        r.getSettings().distribution = c.distribution;
        for (int i = 0; i < 200; ++i) {
            sp.ctx->power = AColor();
            f.sampleLightPoint(sp.ctx, 1.0f, 0);
            ASSERT_TRUE(std::isfinite(sp.ctx->photonSample)) << c.q;
            ASSERT_GE(sp.ctx->photonSample, 0.0) << c.q;
            ASSERT_LE(sp.ctx->photonSample, 1.0) << c.q;
            ASSERT_TRUE(std::isfinite(sp.ctx->power.r));
            ASSERT_GT(sp.ctx->power.r, 0);
            EXPECT_NEAR(kelto::vlen(sp.ctx->normDirection), 1.0f, 1e-5f);
            // The origin lies on the sphere of one of the points.
            bool onSphere = false;
            // Which point emitted the photon is not reported, so all are searched until one lies
            // at its own size from the origin. With sizes from 0.1 to 0.3 the tolerance of 1e-4 is
            // tight.
            for (int k = 0; k < f.points.count && !onSphere; ++k) {
                const FireLightProps& l = f.points.data[k];
                const Vector d = sp.ctx->origin - Vector(l.position[0], l.position[1], l.position[2]);
                onSphere = std::fabs(kelto::vlen(d) - l.size) < 1e-4f;
            }
            EXPECT_TRUE(onSphere);
        }
    }
    // Points without weight emit nothing.
    for (int k = 0; k < f.points.count; ++k) f.points.data[k].colour[0] = f.points.data[k].colour[1] =
        f.points.data[k].colour[2] = 0;
    f.buildLightProbs();
    // The -1 must survive: when nothing can be emitted the power is left untouched, so a caller
    // has to give it a start value.
    sp.ctx->power = AColor(-1, -1, -1, -1);
    f.sampleLightPoint(sp.ctx, 1.0f, 0);
    EXPECT_EQ(sp.ctx->power.r, -1.0f);
}

// A plane lit by a few thousand points, with a ball between them and the plane.
TEST(FireLightsKeltoImage, APlaneLitByTheFireIsWrittenAsPng) {
    KUtils::KeltoRenderer r;
    KUtils::SequenceSettings& s = r.getSettings();
    s.progressLine = 0;
    s.threadCount = 2;
    KUtils::KeltoView& v = r.getView();
    v.width = 160;
    v.height = 120;
    v.fov = 1.1f;
    v.camToWorld.offs = Vector(0, 0, 6);
    KUtils::SurfaceShadeable grey(AColor(0.8f, 0.8f, 0.8f, 1));
    KUtils::PlanePrimitive floor(Vector(0, 0, 0), Vector(0, 0, 1), &grey);
    KUtils::SpherePrimitive ball(Vector(0.6f, 0.3f, 0.5f), 0.35f, &grey);
    r.addPrimitive(&floor);
    r.addPrimitive(&ball);
    TestFireLights f;
    fillCloud(f, 3000, Vector(-0.6f, -0.6f, 1.0f), Vector(0.6f, 0.6f, 1.8f), 0.04f);
    f.subdivisions = 4;
    f.cutoff = 1e-6f;
    // Uses the thread count set above and has to come before render, since threads without
    // samplers would see the light as black.
    ASSERT_TRUE(f.prepareThreads(r.getThreadCount()));
    r.addLight(&f);
    KUtils::Image image;
    ASSERT_TRUE(r.render(image));
    test_support::TempDir dir;
    EXPECT_TRUE(image.savePng(dir.file("fire_lights_plane.png")));
    const AColor centre = image.at(80, 60), corner = image.at(2, 2);
    EXPECT_GT(centre.r, 0.05f);
    // The middle pixel looks towards the cloud and the corner far past it, so the ratio shows that
    // the light falls off with distance and is not a uniform fill.
    EXPECT_GT(centre.r, 4 * corner.r);
    // The cloud's blue is a tenth of its red and the surfaces are grey, so red must dominate.
    EXPECT_GT(centre.r, centre.b);
    EXPECT_EQ(r.badEventCount(), 0);
}

}  // namespace
}  // namespace fire_lights_tests
