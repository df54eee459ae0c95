/*
 * Checks that points computed by the fire-light passes reach the light description with the right
 * sizes, multipliers and sampling state, and that shading with it gives light or darkness as
 * expected. The fixture wires a table-driven simulator and scripted passes into one
 * FireLightBuild. buildFireLights reads the parameters, lets the passes fill the frame's array and
 * copies that into the description, which evalAt then shades. The two sides report in opposite
 * senses: a pass returns true when it stops, buildFireLights returns true on success. The
 * remaining tests cover allocation failure, host heap ownership, shadow samplers and Illuminate.
 */
#include "kelto_render_max/host/fire_lights_kelto_max.h"
#include "platform/kelto/krender/krender_queries.h"
#include "platform/max/max_interface_testing.h"
#include "platform/max/max_node.h"
#include "tests/render/fire_lights_fixture.h"
#include "tests/support/alloc_check.h"
#include "tools/mainplugin/fire_light_object.h"
#include "tools/mainplugin/plugin_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace {

using fire_lights_tests::ShadingPoint;
using KUtils::AColor;
using KUtils::Vector;

// A simulator that answers its named parameters from a table (0 for the rest).
class FakeSimulator : public ICdlSimulator {
public:
    float getFrameCellScale(CindralFrameData*) override { return 1.0f; }
    // Integers share the float table and are cut towards zero, so subdivs stored as 4.0f reads
    // back as 4.
    int getParamInt(const WCHAR* name, double, int) override { return int(value(name)); }
    float getParamFloat(const WCHAR* name, double t, int) override {
        // Keeps the last time asked for under each name, so a test can tell that the frame time
        // reached the lookup. Integer reads leave no trace here.
        floatTimes[std::u16string(name)] = t;
        return value(name);
    }
    Point3 getParamPoint3(const WCHAR*, double, int) override { return Point3(); }
    CDLUtils::CdlString getParamString(const WCHAR*, double, int) override { return CDLUtils::CdlString(); }
    Texmap* getParamTexmap(const WCHAR*, double, int) override { return nullptr; }
    INode* getParamNode(const WCHAR*, double, int) override { return nullptr; }
    int getParamCount(const WCHAR*, double) override { return 0; }
    bool setParamFloat(const WCHAR*, double, int, float) override { return false; }
    bool setParamInt(const WCHAR*, double, int, int) override { return false; }
    bool findParam(const WCHAR*, IParamBlock2**, ParamID*) override { return false; }
    void notifyFrameLoaded() override {}
    SimulatorFields& fields() override { return simFields; }

    float value(const WCHAR* name) const {
        auto it = params.find(std::u16string(name));
        return it == params.end() ? 0.0f : it->second;
    }
    std::map<std::u16string, float> params{{u"radmult", 1.0f},  {u"lightsmult", 1.0f}, {u"lightsmultself", 1.0f},
                                           {u"al_decay", 2.0f}, {u"darg", 1.0f},       {u"subdivs", 4.0f},
                                           {u"al_cutoff", 0.0f}};
    std::map<std::u16string, double> floatTimes;
    SimulatorFields simFields;
};

// Passes that fill a fixed cloud of points, or stop.
class FakePasses : public FireLightPasses {
public:
    bool hasEmissionSource() override { return emission; }
    bool selfIllumMapOn() override { return selfMap; }
    float gridReduction() override { return 2.0f; }
    // Notes its arguments before answering, so they can be checked even when the pass stops.
    bool calcSelfIllumMap(float reduction, float weight, int decay) override {
        ++selfRuns;
        selfArgs[0] = reduction;
        selfArgs[1] = weight;
        selfArgs[2] = float(decay);
        return stop;
    }
    bool calcAdditionalLights(CDLUtils::CdlArray<FireLightProps, int>& out, int) override {
        ++additionalRuns;
        // A stop leaves the output array untouched, so whatever happens to it after a stopped pass
        // is the builder's doing.
        if (stop) return true;
        if (!out.setSize(count, nullptr, true)) return true;
        for (int i = 0; i < count; ++i) {
            FireLightProps& p = out.data[i];
            p.colour[0] = 1.0f;
            p.colour[1] = 0.5f;
            p.colour[2] = 0.1f;
            // The points form layers of 10 by 10, all above the origin where most tests shade.
            // Point 123 lands at x = 3 * 0.2 - 1 = -0.4, y = 2 * 0.2 - 1 = -0.6, z = 1 + 0.1 =
            // 1.1.
            p.position[0] = float(i % 10) * 0.2f - 1.0f;
            p.position[1] = float((i / 10) % 10) * 0.2f - 1.0f;
            p.position[2] = 1.0f + float(i / 100) * 0.1f;
            p.size = 0.05f;
        }
        return false;
    }
    bool emission = true, selfMap = false, stop = false;
    int count = 200;
    int selfRuns = 0, additionalRuns = 0;
    float selfArgs[3] = {0, 0, 0};
};

// The build record holds plain pointers to the other members, so it must not outlive the fixture.
// The nodes are declared before the light, which takes their address on construction and is
// destroyed before them.
struct FireLightsMax : ::testing::Test {
    FireLightsMax() : node(u"FireLights"), simNode(u"Simulator"), light(&node, &volume) {
        build.sim = &sim;
        build.simNode = &simNode;
        build.fireLightNodeCount = 1;
        build.points = &points;
        build.descriptor = light.lightDesc;
        build.shared = &shared;
        r.getSettings().shadows = 0;
        // lights() dereferences the description without a test, so a failed creation has to be
        // skipped here; the first test then reports it.
        if (light.lightDesc) lights().prepareThreads(1);
    }
    FireLightsKeltoMax& lights() { return *static_cast<FireLightsKeltoMax*>(light.lightDesc); }
    // The object is set after the point and before the evaluation, because the light compares it
    // with its source volume to decide whether to shine. The BRDF is plain white, so it does not
    // tint the result.
    AColor evalAt(void* object, float x, float y) {
        sp.at(x, y, 0);
        sp.ctx->currentObject = object;
        AColor out;
        lights().evalLight(out, sp.ctx, &brdf, 0);
        return out;
    }
    static float mean3(const AColor& c) { return (c.r + c.g + c.b) / 3.0f; }

    // The volumes are bare integers because the tests use nothing but their addresses as
    // identities.
    int volume = 0, otherVolume = 0;
    INode node, simNode;
    FireLightObject light;
    FakeSimulator sim;
    FakePasses passes;
    CDLUtils::CdlArray<FireLightProps, int> points;
    CdlSharedRenderState shared;
    FireLightBuild build;
    KUtils::KeltoRenderer r;
    ShadingPoint sp{r};
    KUtils::DiffuseBRDF brdf{AColor(1, 1, 1, 1)};
};

TEST_F(FireLightsMax, PointsLandWithRadmultApplied) {
    ASSERT_NE(light.lightDesc, nullptr);
    struct Case {
        float radmult;
        // For radmult 2 the size becomes 0.1, the multipliers 3 / 4 = 0.75 and 5 / 4 = 1.25. The
        // case with no subdivisions must select sampling mode 0.
        int subdivs;
    } cases[] = {{1.0f, 4}, {2.0f, 0}, {0.5f, 3}};
    for (const Case& c : cases) {
        sim.params[u"radmult"] = c.radmult;
        sim.params[u"lightsmult"] = 3.0f;
        sim.params[u"lightsmultself"] = 5.0f;
        sim.params[u"subdivs"] = float(c.subdivs);
        sim.params[u"al_cutoff"] = 0.001f;
        ASSERT_TRUE(buildFireLights(build, passes, 480));
        FireLightsKeltoMax& f = lights();
        // Must hold before the loop, which reads both arrays with one index.
        ASSERT_EQ(f.points.count, passes.count);
        // The packs reorder the points: compare what does not depend on order.
        double zFrame = 0, zLights = 0;
        for (int i = 0; i < f.points.count; ++i) {
            EXPECT_FLOAT_EQ(f.points.data[i].size, 0.05f * c.radmult);
            zFrame += points.data[i].position[2];
            zLights += f.points.data[i].position[2];
            // The frame's own array keeps the unscaled size: radmult goes into the light's copy
            // alone.
            EXPECT_FLOAT_EQ(points.data[i].size, 0.05f);
        }
        EXPECT_NEAR(zLights, zFrame, 1e-3);
        // Dividing by the square balances the larger points: with radmult 2, 0.75 * 0.1 * 0.1
        // equals 3 * 0.05 * 0.05, both 0.0075.
        EXPECT_FLOAT_EQ(f.otherMultiplier, 3.0f / (c.radmult * c.radmult));
        EXPECT_FLOAT_EQ(f.selfMultiplier, 5.0f / (c.radmult * c.radmult));
        EXPECT_EQ(f.subdivisions, c.subdivs);
        EXPECT_EQ(f.samplingMode, c.subdivs != 0 ? 1 : 0);
        EXPECT_EQ(f.decayMode, 2);
        EXPECT_FLOAT_EQ(f.cutoff, 0.001f);
        EXPECT_GT(f.packs.count, 0);
        // There is one probability for each point, so both arrays have to change size together.
        EXPECT_EQ(f.probs.count, f.points.count);
        EXPECT_EQ(sim.floatTimes[u"radmult"], 480.0);
    }
    EXPECT_EQ(shared.outOfMemoryLatch.load(), 0);
    // Lit everywhere; no self-illumination map ran.
    EXPECT_GT(mean3(evalAt(&volume, 0, 0)), 0.0f);
    // With no such map the source volume is lit by its own lights, which is why the evaluation
    // above uses that volume.
    EXPECT_EQ(passes.selfRuns, 0);
}

TEST_F(FireLightsMax, AVolumeWithItsSelfIlluminationMapIsNotLitByItsOwnLights) {
    passes.selfMap = true;
    sim.params[u"radmult"] = 2.0f;
    sim.params[u"lightsmultself"] = 8.0f;
    ASSERT_TRUE(buildFireLights(build, passes, 0));
    // The map's multiplier is the self multiplier over radmult squared.
    EXPECT_EQ(passes.selfRuns, 1);
    // The two values agree by coincidence: the reduction comes from gridReduction(), the weight is
    // 8 / (2 * 2) = 2.
    EXPECT_FLOAT_EQ(passes.selfArgs[0], 2.0f);
    EXPECT_FLOAT_EQ(passes.selfArgs[1], 2.0f);
    FireLightsKeltoMax& f = lights();
    ASSERT_TRUE(f.prepareThreads(1));
    for (int mode : {0, 1}) {
        // The mode is switched on the finished description, so both evaluation paths run over the
        // same points.
        f.samplingMode = mode;
        EXPECT_EQ(mean3(evalAt(&volume, 0, 0)), 0.0f) << mode;
        EXPECT_GT(mean3(evalAt(&otherVolume, 0, 0)), 0.0f) << mode;
        // A null current object does not count as the source volume and stays lit.
        EXPECT_GT(mean3(evalAt(nullptr, 0, 0)), 0.0f) << mode;
    }
    sp.ctx->currentObject = &volume;
    // The exclusion also has to hold for callers that ask for a sampler instead of calling
    // evalLight.
    EXPECT_EQ(f.newLightSampler(sp.ctx, 0, 0), nullptr);
    // A hidden simulator node gets no map, but its lights still skip it.
    simNode.SetRenderable(FALSE);
    ASSERT_TRUE(buildFireLights(build, passes, 0));
    // The counter runs on across builds, so staying at 1 means the second build skipped the map.
    EXPECT_EQ(passes.selfRuns, 1);
}

TEST_F(FireLightsMax, RadmultZeroGivesNoLightInsteadOfInfiniteSizes) {
    ASSERT_TRUE(buildFireLights(build, passes, 0));
    // Real points must be present first, or the zero counts below would not show that a bad
    // radmult clears them.
    ASSERT_GT(lights().points.count, 0);
    // Zero would divide by zero and infinity would give infinite sizes. Minus one needs its own
    // rejection: its square is 1, so the multipliers would look normal while the sizes turned
    // negative.
    for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::infinity()}) {
        sim.params[u"radmult"] = bad;
        // An unusable radmult is not a failed build; it succeeds with an empty light.
        ASSERT_TRUE(buildFireLights(build, passes, 0));
        FireLightsKeltoMax& f = lights();
        EXPECT_EQ(f.points.count, 0) << bad;
        EXPECT_EQ(f.selfMultiplier, 0.0f);
        EXPECT_EQ(f.otherMultiplier, 0.0f);
        // The disabled flag is kept for multipliers that are both zero, so a bad radmult must not
        // set it.
        EXPECT_FALSE(f.disabled);
        for (int mode : {0, 1}) {
            f.samplingMode = mode;
            const AColor c = evalAt(&otherVolume, 0, 0);
            EXPECT_EQ(mean3(c), 0.0f);
            EXPECT_TRUE(std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b));
        }
    }
    // A usable radmult brings the light back.
    sim.params[u"radmult"] = 1.0f;
    ASSERT_TRUE(buildFireLights(build, passes, 0));
    EXPECT_EQ(lights().points.count, passes.count);
}

TEST_F(FireLightsMax, BothMultipliersZeroDisableTheLights) {
    // NaN compares unequal to zero, so a plain equality test would let it through.
    for (float zero : {0.0f, std::nanf("")}) {
        // Each turn gets a new description, so neither the flag nor the points can be left over
        // from the previous value. The build points at it until the end of the turn and must not
        // be used after the loop.
        FireLightObject fresh(&node, &volume);
        build.descriptor = fresh.lightDesc;
        sim.params[u"lightsmult"] = zero;
        sim.params[u"lightsmultself"] = zero;
        ASSERT_TRUE(buildFireLights(build, passes, 0));
        FireLightsKeltoMax& f = *static_cast<FireLightsKeltoMax*>(fresh.lightDesc);
        EXPECT_TRUE(f.disabled);
        EXPECT_EQ(f.points.count, 0);
        sp.ctx->currentObject = &otherVolume;
        EXPECT_FALSE(f.appliesTo(sp.ctx));
        sp.ctx->currentObject = nullptr;
        EXPECT_FALSE(f.appliesTo(sp.ctx));
    }
    // Without a source volume nothing is lit either.
    FireLightsKeltoMax sourceless(&node, nullptr);
    // The context still has the null object set in the last turn of the loop.
    EXPECT_FALSE(sourceless.appliesTo(sp.ctx));
}

TEST_F(FireLightsMax, APassThatStopsDropsTheFrameAndKeepsThePreviousPoints) {
    ASSERT_TRUE(buildFireLights(build, passes, 0));
    const int before = lights().points.count;
    // From here both passes report a stop, whichever of them the builder runs.
    passes.stop = true;
    passes.selfMap = true;
    EXPECT_FALSE(buildFireLights(build, passes, 0));
    EXPECT_EQ(shared.outOfMemoryLatch.load(), 1);
    EXPECT_EQ(points.count, 0);
    // Zero capacity and a null pointer show that the frame's block was released and not just
    // marked empty.
    EXPECT_EQ(points.capacity, 0);
    EXPECT_EQ(points.data, nullptr);
    // The light keeps its last complete set of points, unlike after a failed copy, where it ends
    // up empty.
    EXPECT_EQ(lights().points.count, before);
    // The latch is taken once per render.
    EXPECT_FALSE(buildFireLights(build, passes, 0));
    // The latch is a flag and not a count: a second failure leaves it at 1.
    EXPECT_EQ(shared.outOfMemoryLatch.load(), 1);
}

TEST_F(FireLightsMax, NoWorkWithoutNodesEmissionOrDescription) {
    build.fireLightNodeCount = 0;
    // Having nothing to do counts as success, so the caller goes on with the frame.
    EXPECT_TRUE(buildFireLights(build, passes, 0));
    EXPECT_EQ(passes.additionalRuns, 0);
    build.fireLightNodeCount = 1;
    // A texture-driven fire is an emission source too: the passes decide.
    passes.emission = false;
    EXPECT_TRUE(buildFireLights(build, passes, 0));
    EXPECT_EQ(passes.additionalRuns, 0);
    passes.emission = true;
    build.descriptor = nullptr;
    EXPECT_TRUE(buildFireLights(build, passes, 0));
    // Without a description the pass still runs and fills the frame's array; only the copy into a
    // light is left out.
    EXPECT_EQ(passes.additionalRuns, 1);
    EXPECT_EQ(points.count, passes.count);
    EXPECT_EQ(lights().points.count, 0);
}

TEST_F(FireLightsMax, ThePointCopyChecksItsResize) {
    ASSERT_TRUE(buildFireLights(build, passes, 0));
    ASSERT_EQ(lights().points.count, passes.count);
    // The frame's own array is sized before the injection; only the larger
    // copy needs a new block.
    passes.count = 20000;  // 560 kB of points
    // Called directly to give the frame's array its full capacity while allocations still succeed;
    // false means the pass completed.
    ASSERT_FALSE(passes.calcAdditionalLights(points, 0));
    passes.count = points.count;
    // The limit lies well below the 560 kB copy, so the copy fails while small allocations still
    // go through.
    kelto_test::failAllocationsAbove(100000);
    const bool ok = buildFireLights(build, passes, 0);
    // Faults are cleared before the first expectation, since reporting a failure may itself
    // allocate.
    kelto_test::clearFaults();
    EXPECT_FALSE(ok);
    FireLightsKeltoMax& f = lights();
    // The points of the first build are gone too: a failed resize must leave count, pointer and
    // probabilities consistently empty, because evaluation may follow.
    EXPECT_EQ(f.points.count, 0);
    EXPECT_EQ(f.points.data, nullptr);
    EXPECT_EQ(f.probs.count, 0);
    EXPECT_EQ(shared.outOfMemoryLatch.load(), 1);
    for (int mode : {0, 1}) {
        f.samplingMode = mode;
        EXPECT_EQ(mean3(evalAt(&otherVolume, 0, 0)), 0.0f);
    }
    // The next frame copies again.
    shared.outOfMemoryLatch = 0;
    ASSERT_TRUE(buildFireLights(build, passes, 0));
    EXPECT_EQ(f.points.count, 20000);
}

TEST(FireLightsMaxObject, TheCreatedObjectIsNullTestedAndFreedInTheHostHeap) {
    INode node(u"FireLights");
    int volume = 0;
    // Taken after the node exists, so that its own blocks do not enter the comparison.
    const long hostBefore = maxstub::hostHeapLiveBlocks();
    {
        // Zero makes the next host allocation fail and -1 turns the fault off again. It is turned
        // off before any expectation runs.
        maxstub::failHostAllocation(0);
        FireLightObject failed(&node, &volume);
        maxstub::failHostAllocation(-1);
        EXPECT_EQ(failed.lightDesc, nullptr);
    }
    // The object must also be destructible without a description.
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), hostBefore);
    {
        FireLightObject ok(&node, &volume);
        ASSERT_NE(ok.lightDesc, nullptr);
        EXPECT_EQ(maxstub::hostHeapLiveBlocks(), hostBefore + 1);
        FireLightsKeltoMax& f = *static_cast<FireLightsKeltoMax*>(ok.lightDesc);
        EXPECT_EQ(f.inode, &node);
        EXPECT_EQ(f.sourceVolume, &volume);
        EXPECT_EQ(f.samplingMode, 1);
        EXPECT_EQ(f.subdivisions, 4);
        EXPECT_FLOAT_EQ(f.cutoff, 1e-6f);
        EXPECT_EQ(f.getHostLight(), static_cast<void*>(ok.lightDesc));
        EXPECT_EQ(f.getSourceVolume(nullptr), &volume);
        // The casts matter with several base classes, since a base can lie at a different address
        // than the whole object.
        EXPECT_EQ(f.GetRenderLight(KRENDER_LIGHT_INTERFACE_ID), static_cast<KUtils::KRenderLight*>(&f));
        EXPECT_EQ(f.GetRenderLight(Interface_ID(1, 2)), nullptr);
        // The same ID gets an answer from GetRenderLight but not from GetInterface.
        EXPECT_EQ(f.GetInterface(KRENDER_LIGHT_INTERFACE_ID), nullptr);
        EXPECT_EQ(f.getLightInterface(), static_cast<KUtils::LightInterface*>(&f));
    }
    // The object owns its description, so leaving the scope has to return the one extra block.
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), hostBefore);
}

TEST(FireLightsMaxThreads, ShadowSamplersGrowWithTheRenderersThreadCount) {
    INode node(u"FireLights");
    FireLightsKeltoMax f(&node, nullptr);
    KUtils::KeltoRenderer r;
    // Without a renderer there is no thread count, so nothing is allocated.
    f.renderBegin(0, nullptr);
    EXPECT_EQ(f.shadowSamplers, nullptr);
    for (int threads : {3, 2, 7}) {
        r.getSettings().threadCount = threads;
        f.renderBegin(0, &r);
        // At least, not exactly: after 3 threads a render with 2 may keep the larger set. The last
        // step to 7 has to grow it.
        EXPECT_GE(f.preparedThreads(), r.getThreadCount());
        EXPECT_NE(f.shadowSamplers, nullptr);
    }
    EXPECT_EQ(f.preparedThreads(), 7);
}

TEST_F(FireLightsMax, IlluminateReportsTheFireLightAtARendererPoint) {
    ASSERT_TRUE(buildFireLights(build, passes, 0));
    FireLightsKeltoMax& f = lights();
    KUtils::KeltoShadeContext sc;
    sc.context = sp.ctx;
    sp.at(0, 0, 0);
    sp.ctx->currentObject = &otherVolume;
    Point3 n(0, 0, 1), dir;
    Color c;
    // The start values lie outside the expected results, so an output left unwritten fails the
    // checks.
    float cosine = -1, diffuse = 0;
    struct Place {
        Point3 light;
        // The normal points up z. A light straight above gives cosine 1, one behind would give -1
        // but is held at 1e-4, and one at the horizon gives 0 and is lifted to at least 1e-4.
        float minCos, maxCos;
    } places[] = {{Point3(0, 0, 5), 1.0f, 1.0f}, {Point3(0, 0, -5), 1e-4f, 1e-4f}, {Point3(5, 0, 0), 1e-4f, 1e-3f}};
    for (const Place& p : places) {
        f.lightPos = p.light;
        EXPECT_TRUE(f.Illuminate(sc, n, c, dir, cosine, diffuse));
        EXPECT_GE(cosine, p.minCos);
        EXPECT_LE(cosine, p.maxCos);
        EXPECT_EQ(diffuse, 1.0f);
        EXPECT_NEAR(Length(dir), 1.0f, 1e-5f);
    }
    EXPECT_GT(c.r, 0.0f);
    // A context of another renderer gives no light.
    ShadeContext plain;
    EXPECT_FALSE(f.Illuminate(plain, n, c, dir, cosine, diffuse));
    // The colour still held light from the loop, so the rejected call has to clear it as well as
    // return false.
    EXPECT_EQ(c, Color());
}

}  // namespace
