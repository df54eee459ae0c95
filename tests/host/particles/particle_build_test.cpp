// The per-frame particle build: the collection over the host's providers,
// the multiplication, fog, optimisation and tree steps, and the abort and
// shortage roads at every step.
#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/particle_render_data.h"
#include "tests/host/particles/particle_build_fixture.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "kelto_render_max/utils/message_box.h"
#include "kelto_render_max/utils/ui_threads.h"
#include "platform/win/win32_user_testing.h"
#include "tests/support/log_capture.h"
#include "tools/mainplugin/fake_particle_host.h"
#include "tools/mainplugin/plugin_records.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using mainplugin::FakeParticleHost;
using mainplugin::ScriptedParticleGroup;
using particle_build_test::TestBuildShader;

namespace {

// Fixture with a host offering two systems, 300 particles between -5 and 5 and 200 between 10 and
// 20. The tests lean on these numbers: 500 is the count without multiplication, and as the clouds
// do not overlap, the bounds show which systems were collected.
class ParticleBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shared state outlives a test, so a latch or switch left by an earlier one would
        // change how this build runs.
        getSharedRenderState()->outOfMemoryLatch = 0;
        getSharedRenderState()->skipSwitch = 0;
        ScriptedParticleGroup::fillCloud(groupA, 300, 7, -5.0f, 5.0f, 0.2f, 0.5f, 1.0f);
        ScriptedParticleGroup::fillCloud(groupB, 200, 11, 10.0f, 20.0f, 0.2f, 0.5f, 1.0f);
        // The order matters: tests reach the second system by its index, to break it or to remove
        // it.
        host.addSystem(&systemA, &groupA, "Splash");
        host.addSystem(&systemB, &groupB, "Mist");
        shader.renderData.node = &shaderNode;
    }
    void TearDown() override { getSharedRenderState()->outOfMemoryLatch = 0; }

    // Sets the mode on both sides. The tests that call buildPerFrameData directly skip
    // prepareRenderData, which would otherwise bring the host's mode into the shader, so the two
    // must be made to agree by hand.
    void setMode(int mode) {
        host.values[u"mode"] = float(mode);
        shader.mode = mode;
        shader.sphereTree.firstHitFlag = mode == 0;
    }

    // Tries the lock from a second thread, because a lock that lets its owner enter again would
    // look free to the thread still holding it. A successful try is undone at once, and the join
    // makes the result ready to read.
    static bool lockIsFree() {
        bool free = false;
        std::thread other([&] {
            free = particlePrepareLock().tryEnter();
            if (free) particlePrepareLock().leave();
        });
        other.join();
        return free;
    }

    // What every road must leave behind.
    void expectProvidersSettled() {
        // Looks at the fixture's own host only. Tests that make a local FakeParticleHost have to
        // repeat these checks on that one.
        EXPECT_EQ(host.heldProvider, nullptr);
        EXPECT_EQ(host.liveProviders.load(), 0);
        EXPECT_EQ(host.begins, host.ends);
        EXPECT_TRUE(lockIsFree());
    }
    void expectNoParticles() {
        EXPECT_EQ(shader.getParticleCount(), 0);
        EXPECT_EQ(shader.spheres.count, 0);
        EXPECT_EQ(shader.points.count, 0);
        EXPECT_EQ(shader.stagePositions.count, 0);
    }

    // Members are destroyed in reverse order, so the host and shader go before the nodes and
    // groups whose addresses they were given. Keep them declared last.
    INode shaderNode{u"PShader"};
    INode systemA{u"SystemA"};
    INode systemB{u"SystemB"};
    ScriptedParticleGroup groupA, groupB;
    FakeParticleHost host;
    TestBuildShader shader;
};

TEST_F(ParticleBuildTest, CollectsEverySystemAndBuildsTheTree) {
    setMode(0);
    host.values[u"cntmul"] = 1.5f;
    test_support::LogCapture log;
    buildPerFrameData(&host, &shader, 0);
    EXPECT_GT(shader.getParticleCount(), 500);
    EXPECT_EQ(host.madeProviders, 2);
    EXPECT_EQ(host.begins, 2);
    expectProvidersSettled();
    // The staging positions serve only during the build and must be empty once the records are
    // made.
    EXPECT_EQ(shader.stagePositions.count, 0);
    // The object box is the particle bounds.
    EXPECT_LT(shader.renderData.objectBox.pmin.x, -4.0f);
    // Each limit needs a different cloud: only the first reaches below -4 and only the second goes
    // beyond 19, so a box that missed one system fails.
    EXPECT_GT(shader.renderData.objectBox.pmax.x, 19.0f);
    EXPECT_NE(log.text().find("#~buildPerFrameData PShader ^^^^^^^^^"), std::string::npos);
    EXPECT_NE(log.text().find("[INFO] Particles to collect: 300"), std::string::npos);
    // Stops the test here if there are no texts, since front() and back() on an empty vector are
    // undefined.
    ASSERT_FALSE(shader.progressTexts.empty());
    EXPECT_EQ(shader.progressTexts.front(), "PShader: Collecting Particles");
    EXPECT_EQ(shader.progressTexts.back(), "Building Tree");
}

TEST_F(ParticleBuildTest, ModesAndMultiplication) {
    struct Case {
        int mode;
        float countMultiplier;
        bool multiplied;
        int cameraChecks;
    };
    // A multiplier of 1 must skip the multiplying and transfer steps altogether. The camera check
    // depends on the mode alone: once in mode 3, not in mode 0, whatever the multiplier.
    const Case cases[] = {
        {0, 1.0f, false, 0},
        {0, 1.5f, true, 0},
        {3, 1.0f, false, 1},
        {3, 2.0f, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " cntmul " << c.countMultiplier);
        // The shader is new for each case, so its texts and camera checks start from nothing. The
        // host is shared and its counters run on, which is fine because begins are only compared
        // with ends.
        TestBuildShader s;
        s.renderData.node = &shaderNode;
        host.values[u"mode"] = float(c.mode);
        host.values[u"cntmul"] = c.countMultiplier;
        s.mode = c.mode;
        buildPerFrameData(&host, &s, 0);
        bool sawMultiply = false, sawTransfer = false;
        for (const std::string& t : s.progressTexts) {
            sawMultiply = sawMultiply || t == "PShader: Multiplying particle count";
            sawTransfer = sawTransfer || t == "Transferring Multiplied Particles";
        }
        EXPECT_EQ(sawMultiply, c.multiplied);
        EXPECT_EQ(sawTransfer, c.multiplied);
        if (c.multiplied)
            EXPECT_GT(s.getParticleCount(), 500);
        else
            EXPECT_EQ(s.getParticleCount(), 500);
        EXPECT_EQ(s.cameraChecks, c.cameraChecks);
        expectProvidersSettled();
    }
}

TEST_F(ParticleBuildTest, FogModeBuildsTheGrid) {
    setMode(4);
    host.values[u"fogres"] = 0.5f;
    buildPerFrameData(&host, &shader, 0);
    expectProvidersSettled();
    EXPECT_EQ(shader.stagePositions.count, 0);
    EXPECT_GT(shader.gridSize[0], 1);
    // In fog mode the object box is measured in grid cells, not world units: its upper x equals
    // the number of cells along x.
    EXPECT_EQ(shader.renderData.objectBox.pmax.x, float(shader.gridSize[0]));
}

// An abort at each step or a shortage at each allocation leaves no
// particles, the providers ended and deleted, one abort request at most,
// and the lock free.
TEST_F(ParticleBuildTest, AbortAtEveryStepLeavesNothing) {
    struct Case {
        int mode;
        float countMultiplier;
        bool optimize;
    };
    // The cases take different roads through the build: multiplication with optimisation, the fog
    // grid, and mode 3 with multiplication, so the checks met on each road are covered.
    const Case cases[] = {{0, 1.5f, true}, {4, 1.0f, false}, {3, 2.0f, false}};
    for (const Case& c : cases) {
        // Each run aborts one check later than the last. With at = 2, checks 0 and 1 pass and the
        // third aborts. The loop ends with the first run that finishes before reaching its chosen
        // check, so no total has to be kept up to date here.
        for (int at = 0;; ++at) {
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << " abort at check " << at);
            // An aborted run leaves the latch at 1, so it must be cleared before the next run can
            // be judged.
            getSharedRenderState()->outOfMemoryLatch = 0;
            FakeParticleHost h;
            h.addSystem(&systemA, &groupA, "Splash");
            h.addSystem(&systemB, &groupB, "Mist");
            h.values[u"mode"] = float(c.mode);
            h.values[u"cntmul"] = c.countMultiplier;
            h.values[u"optimize"] = c.optimize ? 1.0f : 0.0f;
            TestBuildShader s;
            s.renderData.node = &shaderNode;
            s.mode = c.mode;
            s.abortAt = at;
            buildPerFrameData(&h, &s, 0);
            EXPECT_EQ(h.heldProvider, nullptr);
            EXPECT_EQ(h.liveProviders.load(), 0);
            EXPECT_EQ(h.begins, h.ends);
            EXPECT_TRUE(lockIsFree());
            if (!s.aborted) {
                // A run that finishes at index 3 has met three checks, 0 to 2, and each was tried
                // as an abort point. Ending sooner would mean the build hardly asks.
                EXPECT_GT(at, 2);
                EXPECT_EQ(getSharedRenderState()->outOfMemoryLatch.load(), 0);
                break;
            }
            EXPECT_EQ(s.getParticleCount(), 0);
            EXPECT_EQ(s.spheres.count + s.points.count, 0);
            EXPECT_EQ(getSharedRenderState()->outOfMemoryLatch.load(), 1);
            // An abort is the user's wish and not an error, so nothing goes to the renderer's log,
            // unlike the shortages in the next test.
            EXPECT_EQ(s.rendererLogs, 0);
        }
    }
}

TEST_F(ParticleBuildTest, ShortageAtEveryAllocationLeavesNothing) {
    const int modes[] = {0, 4};
    for (int mode : modes) {
        int logged = 0;
        // Lets skip allocations through and fails the one after, moving the failure along by one
        // each run until the build finishes without meeting it.
        for (int skip = 0;; ++skip) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " failing allocation " << skip);
            FakeParticleHost h;
            h.addSystem(&systemA, &groupA, "Splash");
            h.values[u"mode"] = float(mode);
            h.values[u"cntmul"] = 1.5f;
            h.values[u"optimize"] = 1.0f;
            TestBuildShader s;
            s.renderData.node = &shaderNode;
            s.mode = mode;
            s.recordTexts = false;
            // The count of failed allocations runs on over the runs, so only a change across this
            // build shows that the failure was really met.
            const int64_t failedBefore = kelto_test::stats().failedAllocs;
            {
                // The scope closes straight after the build, so the checks below allocate
                // normally.
                kelto_test::FaultScope fault(1, skip);
                buildPerFrameData(&h, &s, 0);
            }
            const bool injected = kelto_test::stats().failedAllocs != failedBefore;
            EXPECT_EQ(h.heldProvider, nullptr);
            EXPECT_EQ(h.liveProviders.load(), 0);
            EXPECT_EQ(h.begins, h.ends);
            EXPECT_TRUE(lockIsFree());
            // The latch follows aborts, not these failures: an abort sets it to 1, while a failed
            // allocation must leave it at 0.
            EXPECT_EQ(getSharedRenderState()->outOfMemoryLatch.load(), 0);
            if (!injected) {
                // The run without a failure must give a full result, or the loop could end on a
                // build that did nothing.
                if (mode == 4)
                    EXPECT_NE(s.fogGrid.data, nullptr);
                else
                    EXPECT_GT(s.getParticleCount(), 0);
                break;
            }
            // Some failures need not reach the renderer's log, and then the result is not checked
            // for emptiness. Once one is logged, no grid and no particles may remain.
            if (s.rendererLogs > 0) {
                ++logged;
                EXPECT_EQ(s.fogGrid.data, nullptr);
                EXPECT_EQ(s.getParticleCount(), 0);
                EXPECT_EQ(s.spheres.count + s.points.count, 0);
            }
            // Bounds the loop, so a build that fails an allocation on every run ends as a test
            // failure instead of running forever.
            ASSERT_LT(skip, 5000);
        }
        // Without this the test could pass with the checks for logged failures never run.
        EXPECT_GT(logged, 0) << "no shortage reached the renderer's log";
    }
}

TEST_F(ParticleBuildTest, NothingCollectedRunsNothingMore) {
    setMode(0);
    host.values[u"cntmul"] = 2.0f;
    host.values[u"optimize"] = 1.0f;
    ScriptedParticleGroup empty;
    FakeParticleHost h;
    // setMode and the lines above wrote to the fixture's host, so the values are copied to the
    // local one. Multiplication and optimisation are switched on to show that they still do not
    // run with nothing collected.
    h.values = host.values;
    h.addSystem(&systemA, &empty, "Empty");
    h.addSystem(&systemB, &groupB, "Broken");
    h.systems[1].valid = false;
    test_support::LogCapture log;
    buildPerFrameData(&h, &shader, 0);
    EXPECT_EQ(shader.getParticleCount(), 0);
    EXPECT_NE(log.text().find("[INFO] Skipping empty particle system Empty"), std::string::npos);
    EXPECT_EQ(log.text().find("#~buildPerFrameData"), std::string::npos);
    // The two systems are passed over differently: an empty one is named in the log, an invalid
    // one is not mentioned.
    EXPECT_EQ(log.text().find("Broken"), std::string::npos);
    EXPECT_TRUE(shader.progressTexts.empty());
    EXPECT_EQ(h.liveProviders.load(), 0);
    EXPECT_EQ(h.heldProvider, nullptr);
}

TEST_F(ParticleBuildTest, NoNodeOrBuildSwitchedOffDoesNothing) {
    setMode(0);
    host.buildEnabled = 0;
    buildPerFrameData(&host, &shader, 0);
    EXPECT_EQ(host.madeProviders, 0);
    // Switched on again so that the missing node is the only reason left for the second build to
    // do nothing.
    host.buildEnabled = 1;
    shader.renderData.node = nullptr;
    buildPerFrameData(&host, &shader, 0);
    EXPECT_EQ(host.madeProviders, 0);
    EXPECT_TRUE(lockIsFree());
}

// With the skip switch the frame keeps its own records but no tree, and
// nothing of the last frame's tree or box.
TEST_F(ParticleBuildTest, SkipSwitchLeavesNoStaleTreeOrBounds) {
    setMode(0);
    host.values[u"optimize"] = 1.0f;
    host.values[u"cntmul"] = 1.5f;
    buildPerFrameData(&host, &shader, 0);
    ASSERT_GT(shader.getParticleCount(), 500);
    // Counts a root as filled if it is a leaf with entries or an inner node. An inner node with
    // count 0 gives 1, an empty leaf gives 0.
    ASSERT_GT(shader.sphereTree.getRoot().count + (shader.sphereTree.getRoot().isLeaf() ? 0 : 1), 0);
    shader.progressTexts.clear();
    // Only the cloud ending at 5 remains, so a box or bounds kept from the first build, reaching
    // towards 20, would break the limit of 6 below.
    host.systems.erase(host.systems.begin() + 1);
    getSharedRenderState()->skipSwitch = 1;
    buildPerFrameData(&host, &shader, 0);
    getSharedRenderState()->skipSwitch = 0;
    // 300 particles times 1.5: the multiplication still runs with the switch set.
    EXPECT_GT(shader.getParticleCount(), 300);
    EXPECT_EQ(shader.stagePositions.count, 0);
    EXPECT_EQ(shader.sphereTree.getRoot().count, 0);
    EXPECT_LT(shader.renderData.objectBox.pmax.x, 6.0f);
    EXPECT_LT(shader.particleBounds[3], 6.0f);
    for (const std::string& t : shader.progressTexts) EXPECT_NE(t, "Optimizing Particle Congestion");
}

TEST_F(ParticleBuildTest, FoamAndMotionBlurSettings) {
    struct Case {
        const char* name;
        int moblur;
        bool moving;
        bool foamWarning;
    };
    // Names with a capital "Foam" at the start or later in the name warn, while the lower-case
    // "sea foam" does not. Setting moblur to 2 turns motion off even though the renderer's blur is
    // on.
    const Case cases[] = {
        {"Big Foam", 0, true, true},
        {"Foamy", 1, true, true},
        {"sea foam", 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeParticleHost h;
        h.values[u"moblur"] = float(c.moblur);
        h.addSystem(&systemA, &groupA, c.name);
        TestBuildShader s;
        s.renderData.node = &shaderNode;
        s.messagesAllowed = true;
        s.motionBlurOn = true;
        s.renderFlags |= 0x10;
        test_support::LogCapture log;
        buildPerFrameData(&h, &s, 0);
        EXPECT_EQ(s.settings.moving, c.moving);
        EXPECT_EQ(log.text().find("Rendering foam with no Liquid Simulator") != std::string::npos, c.foamWarning);
        // The fixture's shutter runs from t - 80 to t + 80, so 160 ticks, turned into frames. At
        // 160 ticks per frame this is 1.0. It is expected even in the case that is not moving.
        EXPECT_FLOAT_EQ(s.settings.motionBlurDuration, 160.0f / float(GetTicksPerFrame()));
    }
}

TEST_F(ParticleBuildTest, CollectSettingsReadOnceAndClamped) {
    setMode(0);
    host.values[u"ptAlpha"] = 1.7f;
    host.values[u"ptSize"] = -2.0f;
    host.values[u"ptShadStren"] = -1.0f;
    host.values[u"cntmul_inc_meth"] = 1.0f;
    host.values[u"cntmul_inc_nbrs"] = 6.0f;
    // Lets the first system be collected by more than one thread, which gives the check on the
    // reading threads below something to catch.
    host.systems.front().oneThread = false;
    buildPerFrameData(&host, &shader, 0);
    EXPECT_EQ(shader.pointAlpha, 1.0f);
    EXPECT_EQ(shader.pointSize, 0.0f);
    EXPECT_EQ(shader.pointShadowStrength, 0.0f);
    EXPECT_EQ(shader.multiplyInSphere, 1);
    EXPECT_EQ(shader.multiplyNeighbours, 6);
    // Two systems are collected, yet the setting is read once for the whole build and not once per
    // system.
    EXPECT_EQ(host.readsOf(u"szmul"), 1);
    for (int i = 0; i < host.readCount; ++i) EXPECT_EQ(host.readThreads[i], std::this_thread::get_id());
}

}  // namespace

namespace {

TEST_F(ParticleBuildTest, PrepareReadsTheSettings) {
    struct Case {
        int mode, subgroup, geommode;
        int32_t shaderFlags;
        bool atmospheric;
    };
    // Subgroup 3 combines two flags where the others set one or none, and only the case with
    // geommode 1 loses the atmospheric flag.
    const Case cases[] = {
        {0, 0, 0, 0, true},
        {2, 3, 1, ParticleShaderCommon::kKeepAtMostSizeLimit | ParticleShaderCommon::kDropInsideLiquid, false},
        {3, 4, 0, ParticleShaderCommon::kKeepAboveSizeLimit, true},
        {4, 1, 0, ParticleShaderCommon::kDropOutsideLiquid, true},
        {0, 2, 0, ParticleShaderCommon::kDropInsideLiquid, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " subgroup " << c.subgroup);
        FakeParticleHost h;
        h.addSystem(&systemA, &groupA, "Splash");
        h.values[u"mode"] = float(c.mode);
        h.values[u"subgroup"] = float(c.subgroup);
        h.values[u"geommode"] = float(c.geommode);
        h.values[u"bounces"] = 3;
        h.values[u"ri"] = 1.33f;
        h.values[u"lightcache"] = 1;
        TestBuildShader s;
        s.renderData.node = &shaderNode;
        prepareRenderData(&h, &s, 160);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.bounces, 3);
        EXPECT_FLOAT_EQ(s.refractionIndex, 1.33f);
        EXPECT_EQ(s.shaderFlags, c.shaderFlags);
        EXPECT_EQ((s.renderFlags & VolumeShader::kFlagAtmospheric) != 0, c.atmospheric);
        EXPECT_NE(s.renderFlags & VolumeShader::kFlagLightCache, 0u);
        EXPECT_NE(s.renderFlags & VolumeShader::kFlagIdentityTransforms, 0u);
        EXPECT_EQ(s.renderData.time, 160);
        EXPECT_TRUE(lockIsFree());
    }
}

TEST_F(ParticleBuildTest, PrepareWithoutSystemsReadsNoSettings) {
    FakeParticleHost h;
    h.values[u"bounces"] = 5;
    TestBuildShader s;
    s.renderData.node = &shaderNode;
    // Remembers the shader's own value, so the test holds whatever the default is. With no systems
    // the time is still stored, but the settings are neither read nor changed.
    const int32_t bounces = s.bounces;
    prepareRenderData(&h, &s, 80);
    EXPECT_EQ(s.bounces, bounces);
    EXPECT_EQ(h.readsOf(u"bounces"), 0);
    EXPECT_EQ(s.renderData.time, 80);
    buildPerFrameData(&h, &s, 80);
    EXPECT_EQ(h.madeProviders, 0);
    EXPECT_TRUE(lockIsFree());
}

}  // namespace

namespace {

// A cache frame's particle system through its provider: positions from
// cells to world, and a system without positions collecting nothing.
TEST_F(ParticleBuildTest, CollectsACacheParticleSystem) {
    const int n = 64;
    std::vector<float> cells(3 * n), ages(n, 2.0f);
    // Fills a 4 by 4 by 4 block of cells, x fastest. Particle 37 lands at x 1, y 1, z 2.
    for (int i = 0; i < n; ++i) {
        cells[3 * i] = float(i % 4);
        cells[3 * i + 1] = float((i / 4) % 4);
        cells[3 * i + 2] = float(i / 16);
    }
    KUtils::Transform cellToWorld;
    cellToWorld.m[0] = KUtils::Vector(2.0f, 0.0f, 0.0f);
    cellToWorld.m[1] = KUtils::Vector(0.0f, 2.0f, 0.0f);
    cellToWorld.m[2] = KUtils::Vector(0.0f, 0.0f, 2.0f);
    // Doubles each axis and moves x by 100, so cells 0 to 3 along x become 100 to 106 in the
    // world.
    cellToWorld.offs = KUtils::Vector(100.0f, 0.0f, 0.0f);
    struct Case {
        long long positionBytes;
        int collected;
    };
    const long long bytes = (long long)cells.size() * 4;
    // Without a position channel the system is empty.
    const Case cases[] = {{bytes, n}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.positionBytes);
        CindralFramePartSys system;
        system.name = "Foam Layer";
        system.particleCount = n;
        if (c.positionBytes > 0) {
            ASSERT_TRUE(system.setChannelData(0, cells.data(), c.positionBytes));
        }
        // The ages are set in both cases and the particle count stays 64, so only the missing
        // positions can make the system empty.
        ASSERT_TRUE(system.setChannelData(3, ages.data(), -1));
        FakeParticleHost h;
        h.values[u"cntmul"] = 1.5f;
        h.addCacheSystem(&systemA, &system, cellToWorld);
        TestBuildShader s;
        s.renderData.node = &shaderNode;
        buildPerFrameData(&h, &s, 0);
        EXPECT_EQ(h.heldProvider, nullptr);
        if (c.collected == 0) {
            EXPECT_EQ(s.getParticleCount(), 0);
            continue;
        }
        EXPECT_GE(s.getParticleCount(), n);
        // The bounds may pass the outermost positions, 100 and 106, by at most 2, the world size
        // of one cell. Untransformed cell positions would fall far outside these limits.
        EXPECT_GE(s.particleBounds[0], 98.0f);
        EXPECT_LE(s.particleBounds[0], 100.0f);
        EXPECT_GE(s.particleBounds[3], 106.0f);
        EXPECT_LE(s.particleBounds[3], 108.0f);
    }
}

}  // namespace

namespace {

TEST_F(ParticleBuildTest, HostMessagesHonourTheMutedBits) {
    UIThreadIds ids{};
    // Makes this thread count as the UI thread for the message box code. It is taken back at the
    // end, as ids lives only in this test.
    ids.firstId = GetCurrentThreadId();
    CDLUtils::setUIThreadIds(&ids);
    int boxes = 0;
    // Presses OK in each dialog, which would otherwise wait for a user, and counts it.
    winstub::setModalDialogHook([&boxes](HWND dialog) {
        ++boxes;
        winstub::clickControl(dialog, CDLUtils::kMessageIdOk);
    });
    for (int muted = 0; muted < 2; ++muted) {
        SCOPED_TRACE(muted);
        boxes = 0;
        FakeParticleHost h;
        h.addSystem(&systemA, &groupA, "Foam");
        IParamBlock2& block = h.messageBlock();
        ASSERT_TRUE(block.SetCount(0, 1));
        // Muting sets bit 1, the value 2, in entry 0, which exists only after SetCount has given
        // the parameter one entry.
        ASSERT_TRUE(block.SetValue(0, 0, muted ? 1 << 1 : 0, 0));
        TestBuildShader s;
        s.renderData.node = &shaderNode;
        s.messagesAllowed = true;
        s.renderFlags |= VolumeShader::kFlagAtmospheric;
        test_support::LogCapture log;
        buildPerFrameData(&h, &s, 0);
        // A muted message moves from the box to the log: one box and no muted line, or no box and
        // the line.
        EXPECT_EQ(boxes, muted ? 0 : 1);
        EXPECT_EQ(log.text().find("Message (Muted): Rendering foam") != std::string::npos, muted == 1);
    }
    // The hook holds a reference to the local counter, so it must be gone before the test returns.
    winstub::setModalDialogHook(nullptr);
    CDLUtils::setUIThreadIds(nullptr);
    winstub::destroyThreadWindows();
}

}  // namespace
