// The abort and shortage roads of the per-frame build through the host
// particle shader, at every abort check and every allocation.
#include "tests/host/particle_shader/particle_shader_fixture.h"
#include "tools/fixtures/recording_progress.h"

#include <gtest/gtest.h>

using particle_shader_test::ParticleShaderScene;

namespace {

// The shader whose user aborts the render at its n-th abort check.
class AbortingShader : public ParticleShaderKeltoMax {
public:
    using ParticleShaderKeltoMax::ParticleShaderKeltoMax;
    // The index is compared before it is incremented, so abortAt 0 raises the abort at the first
    // check, and the default -1 matches no check. The answer still comes from the base class,
    // which has to notice the flag on the progress callback by itself.
    bool userAborted() override {
        if (checks++ == abortAt) KUtils::getKeltoProgressCallback()->setAbort(1);
        return ParticleShaderKeltoMax::userAborted();
    }
    int abortAt = -1;
    int checks = 0;
};

// Adds a second system and a count multiplier to the scene, so that a build passes through more
// stages in which it can be stopped.
struct BuildRoads : ParticleShaderScene {
    void SetUp() override {
        ParticleShaderScene::SetUp();
        mainplugin::ScriptedParticleGroup::fillCloud(second, 150, 9, 2.0f, 3.0f, 0.1f, 0.2f, 0.0f);
        host.addSystem(&secondNode, &second, "Mist");
        host.values[u"cntmul"] = 1.5f;
        host.values[u"optimize"] = 1;
        KUtils::getRenderGlobalContext()->setCurrentRenderer(&renderer);
        // The fixture's renderer is the current one, so what the shader reports to the renderer
        // during a build ends up in rendererLog.
        renderer.getCore().setProgressCallback(&rendererLog);
    }
    void TearDown() override {
        // Detached first: the base TearDown still ends the render on this core, and rendererLog, a
        // member of the derived struct, is destroyed before the renderer.
        renderer.getCore().setProgressCallback(nullptr);
        ParticleShaderScene::TearDown();
    }
    // A shader bound to its node through the host's render object, as the
    // render instance's frame begin finds it.
    AbortingShader* bind() {
        // A fresh shader per round starts with checks at 0 and carries nothing over from the build
        // that was cut short before it.
        deleteShader();
        auto* s = new AbortingShader(&shaderNode, &hostData, &host);
        shader = s;
        host.particleShader = s;
        if (s) {
            KUtils::KRenderObject* object = s->createRenderSpecificData();
            // Without a bound node prepareFrame does no work, and the loops below would end
            // without testing a stage.
            if (object) object->init(nullptr, &shaderNode, &renderer.getCore());
        }
        return s;
    }
    void expectNoParticles() {
        EXPECT_EQ(shader->getParticleCount(), 0);
        EXPECT_EQ(shader->spheres.count + shader->points.count, 0);
        EXPECT_EQ(shader->stagePositions.count, 0);
        EXPECT_EQ(shader->fogGrid.data, nullptr);
        EXPECT_FALSE(shader->renderFlags & VolumeShader::kFlagDataPresent);
    }
    // A build that leaves early must still give back the provider it holds and match its begins
    // with ends.
    void expectProvidersSettled() {
        EXPECT_EQ(host.heldProvider, nullptr);
        EXPECT_EQ(host.liveProviders.load(), 0);
        EXPECT_EQ(host.begins, host.ends);
    }

    INode secondNode{u"PSystem02"};
    mainplugin::ScriptedParticleGroup second;
    fixtures::RecordingProgress rendererLog;
};

// Moves the abort one check later per round until a build finishes with no check numbered at. If a
// full build makes 7 checks, at 0 to 6 abort it; at 7 the counter stops at 7, which is not above
// at, and the loop ends.
TEST_F(BuildRoads, AbortAtEveryStageLeavesNoParticles) {
    const int modes[] = {0, 3, 4};
    for (int mode : modes) {
        setMode(mode);
        int aborted = 0;
        for (int at = 0;; ++at) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " abort at check " << at);
            // The abort flag and the latch live outside the shader, so a leftover from the last
            // round would stop this build before its chosen check.
            KUtils::getKeltoProgressCallback()->setAbort(0);
            getSharedRenderState()->outOfMemoryLatch = 0;
            AbortingShader* s = bind();
            ASSERT_NE(s, nullptr);
            s->abortAt = at;
            static_cast<IParticleShader3dsMax*>(s)->prepareFrame(0);
            expectProvidersSettled();
            if (s->checks <= at) {
                // Every stage ran to its end.
                EXPECT_EQ(getSharedRenderState()->outOfMemoryLatch.load(), 0);
                if (mode == 4)
                    EXPECT_NE(s->fogGrid.data, nullptr);
                else
                    EXPECT_GT(s->getParticleCount(), 0);
                break;
            }
            ++aborted;
            expectNoParticles();
            // The render is asked to stop once.
            EXPECT_EQ(getSharedRenderState()->outOfMemoryLatch.load(), 1);
            EXPECT_EQ(KUtils::getKeltoProgressCallback()->getAbort(), 1);
            // Ends the loop with a failure if the number of checks keeps growing with at.
            ASSERT_LT(at, 50);
        }
        // Collection of both systems, multiplication and at least one more.
        EXPECT_GE(aborted, 4) << "mode " << mode;
    }
}

// Lets skip allocations succeed and fails the one after, one further per round, until a build
// finishes without meeting the fault.
TEST_F(BuildRoads, ShortageAtEveryAllocationLeavesNoParticles) {
    const int modes[] = {0, 4};
    for (int mode : modes) {
        setMode(mode);
        int logged = 0;
        for (int skip = 0;; ++skip) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " failing allocation " << skip);
            getSharedRenderState()->outOfMemoryLatch = 0;
            AbortingShader* s = bind();
            ASSERT_NE(s, nullptr);
            const size_t logs = rendererLog.infoLines().size();
            // The failure counter is what tells the loop that skip has passed the build's last
            // allocation; the build itself may hide a failure it can live with.
            const int64_t failedBefore = kelto_test::stats().failedAllocs;
            {
                // The scope closes right after the build, so the allocations of the checks below
                // are not made to fail.
                kelto_test::FaultScope fault(1, skip);
                static_cast<IParticleShader3dsMax*>(s)->prepareFrame(0);
            }
            const bool injected = kelto_test::stats().failedAllocs != failedBefore;
            expectProvidersSettled();
            // Despite its name the latch stays 0 on a shortage; the abort test above is where it
            // becomes 1.
            EXPECT_EQ(getSharedRenderState()->outOfMemoryLatch.load(), 0);
            // A failed allocation that logs nothing is allowed to leave particles behind, so
            // nothing is claimed about them in that case.
            if (rendererLog.infoLines().size() > logs) {
                // A shortage the renderer's log was told of renders nothing.
                ++logged;
                expectNoParticles();
            }
            if (!injected) {
                if (mode == 4)
                    EXPECT_NE(s->fogGrid.data, nullptr);
                else
                    EXPECT_GT(s->getParticleCount(), 0);
            }
            if (!injected) break;
            ASSERT_LT(skip, 5000);
        }
        // Guards against an empty pass: if no round had logged a shortage, expectNoParticles would
        // not have run at all.
        EXPECT_GT(logged, 0) << "no shortage reached the renderer's log";
    }
}

}  // namespace
