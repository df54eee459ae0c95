/*
 * Checks that the shader behind each new render instance is prepared for the render's own time,
 * and what happens to its light cache and the atmospheric effect. The fixture puts the host's
 * clock at 0 and begins the render at 4800, so a shader prepared from the wrong clock shows in
 * preparedTime. A test sets the mode on the simulator, asks the render object for instances and
 * reads the shader behind them. Those shaders stay in the simulator's list until TearDown deletes
 * them, after the render object has gone.
 */
#include "kelto_render_max/host/render_object_max.h"

#include "kelto_render_max/host/render_instances_max.h"
#include "kelto_render_max/host/volume_shader_kelto_max.h"
#include "platform/kelto/krender/krender.h"
#include "platform/max/max_interface_testing.h"
#include "tests/host/shader/shader_scene.h"
#include "kelto_render_max/host/library_globals.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tools/mainplugin/plugin_records.h"
#include "tools/mainplugin/simulator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Instance shaders prepared through the frame preparation: a simulator
// without a cache renders the 4 x 4 x 4 grid of its curve record; the host's
// time and the render's time differ.
struct InstancePreparation : ::testing::Test {
    void SetUp() override {
        maxstub::resetScene();
        ASSERT_TRUE(sim.valid());
        ASSERT_TRUE(node.SetObjectRef(sim.base()));
        for (int& n : sim.curves().gridSize) n = 4;
        atmos = shader_test::addAtmospheric();
        static int token;
        renderer.getCore().setRendererInterface(0x2014071721LL, &token);
        GetCOREInterface()->SetTime(0);
        ASSERT_TRUE(renderer.beginRender(kRenderTime));
        object = createRenderSpecificData(&sim);
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        renderer.endRender();
        destroyRenderSpecificData(&sim);
        // The list holds the only handle to these shaders, so they are deleted here. The count is
        // then zeroed so that no deleted pointer stays reachable through the list.
        for (int i = 0; i < sim.fields().shaderCount; ++i) deleteVolumeShaderKeltoMax1(sim.fields().shaders[i]);
        sim.fields().shaderCount = 0;
        shader_test::removeAtmospheric(atmos);
        node.SetObjectRef(nullptr);
        maxstub::resetScene();
    }
    // Passes a refused instance on as null, so the callers assert on the shader before they use
    // it.
    VolumeShaderKeltoMax* newShader(int id) {
        KUtils::KRenderInstance* inst = object->newRenderInstance(&node, &renderer.getCore(), id);
        return inst ? static_cast<VolumeShaderKeltoInstanceMax*>(inst)->volumeShader : nullptr;
    }

    static constexpr TimeValue kRenderTime = 4800;
    test_support::LogCapture capture;
    INode node{u"Simulator01"};
    mainplugin::Simulator sim;
    ICdlAtmospheric* atmos = nullptr;
    KUtils::KRenderer renderer;
    KUtils::KRenderObject* object = nullptr;
};

TEST_F(InstancePreparation, InstanceShadersArePreparedAtTheRenderTime) {
    for (int mode : {1, 2, 3}) {
        sim.setInt(u"rendMode", mode);
        VolumeShaderKeltoMax* shader = newShader(mode);
        ASSERT_NE(shader, nullptr) << mode;
        EXPECT_EQ(shader->renderData.preparedTime, kRenderTime) << "not the host's time";
        EXPECT_NE(shader->renderFlags & VolumeShader::kFlagDataPresent, 0u);
        // Frame begin prepares the next frame.
        shader->renderInstance()->frameBegin(kRenderTime + 160, &renderer.getCore());
        EXPECT_EQ(shader->renderData.preparedTime, kRenderTime + 160);
    }
}

TEST_F(InstancePreparation, AtmosphericModeInstancesJoinTheEffectOnlyWhileItIsActiveAndPreparePerFrame) {
    sim.setInt(u"rendMode", 0);
    for (BOOL active : {TRUE, FALSE}) {
        atmos->SetActive(active);
        // Counted anew in each pass, because the volume that joined in the active pass is still in
        // the effect. From 0 volumes, the active pass ends at 1 and the inactive one must stay at
        // 1.
        const int volumes = shader_test::atmosphericVolumeCount(atmos);
        const int tree = shader_test::atmosphericTreeCount(atmos);
        VolumeShaderKeltoMax* shader = newShader(0);
        ASSERT_NE(shader, nullptr);
        EXPECT_EQ(shader_test::atmosphericVolumeCount(atmos), volumes + (active ? 1 : 0)) << active;
        EXPECT_EQ(shader_test::atmosphericTreeCount(atmos), tree + (active ? 1 : 0));
        EXPECT_EQ(shader->renderData.preparedTime, kRenderTime);
        // Nothing else prepares it in this mode: every frame does.
        for (TimeValue t : {kRenderTime + 160, kRenderTime + 320}) {
            shader->renderInstance()->frameBegin(t, &renderer.getCore());
            EXPECT_EQ(shader->renderData.preparedTime, t);
        }
    }
}

TEST_F(InstancePreparation, TheLightCacheWarningIsShownOncePerRenderObject) {
    sim.setInt(u"rendMode", 2);
    sim.setInt(u"lightcache", 1);
    for (int id = 0; id < 3; ++id) {
        VolumeShaderKeltoMax* shader = newShader(id);
        ASSERT_NE(shader, nullptr);
        EXPECT_NE(shader->renderFlags & VolumeShader::kFlagLightCache, 0u);
    }
    EXPECT_EQ(countOf(capture.text(), "Using 'Volume Light Cache' on many instanced volumes"), 1u);
}

TEST_F(InstancePreparation, AnInstanceShaderWithoutItsLightCacheStopsTheRenderOnce) {
    sim.setInt(u"rendMode", 2);
    sim.setInt(u"lightcache", 1);
    // A 64 x 64 x 64 grid has 262144 cells, as many as the 256 * 1024 byte limit below, so a block
    // with more than one byte per cell is refused. The fixture's 4 x 4 x 4 grid has only 64 cells.
    for (int& n : sim.curves().gridSize) n = 64;
    std::atomic<int64_t>& latch = getSharedRenderState()->outOfMemoryLatch;
    latch.store(0);
    for (int id = 0; id < 2; ++id) {
        kelto_test::failAllocationsAbove(256 * 1024);  // the light cache's block
        KUtils::KRenderInstance* inst = object->newRenderInstance(&node, &renderer.getCore(), id);
        // Cleared before the checks, so that the test's own allocations are not refused.
        kelto_test::clearFaults();
        EXPECT_EQ(inst, nullptr) << id;
        // Still 1 after the second failure: the latch is set, not counted up.
        EXPECT_EQ(latch.load(), 1);
    }
    // The latch is shared state, so a value left at 1 would reach later tests.
    latch.store(0);
}

}  // namespace
