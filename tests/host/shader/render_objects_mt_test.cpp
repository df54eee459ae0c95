/*
 * Four threads ask one render object for six instances each, and the results are read only after
 * the threads have joined. Instances and list entries each go into a set, where a shared object or
 * a repeated entry leaves fewer than 24 members. The list's own count shows a lost append.
 */
#include "kelto_render_max/host/render_object_max.h"

#include "kelto_render_max/host/render_instances_max.h"
#include "kelto_render_max/host/volume_shader_kelto_max.h"
#include "platform/kelto/krender/krender.h"
#include "platform/max/max_interface_testing.h"
#include "tests/host/shader/shader_scene.h"
#include "tools/mainplugin/simulator.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// Instances asked for from several threads at once: the render object's
// lock keeps the simulator's shader list whole, and no two instances share
// an object.
TEST(RenderObjectsConcurrency, InstanceShadersMadeAtOnceEachGetTheirOwnEntry) {
    maxstub::resetScene();
    INode node(u"Simulator01");
    mainplugin::Simulator sim;
    ASSERT_TRUE(sim.valid());
    ASSERT_TRUE(node.SetObjectRef(sim.base()));
    sim.setInt(u"rendMode", 2);
    ICdlAtmospheric* atmos = shader_test::addAtmospheric();
    KUtils::KRenderer renderer;
    static int token;
    renderer.getCore().setRendererInterface(0x2018191203LL, &token);
    KUtils::getRenderGlobalContext()->setCurrentRenderer(&renderer);
    KUtils::KRenderObject* object = createRenderSpecificData(&sim);
    ASSERT_NE(object, nullptr);

    const int kThreads = 4, kEach = 6;
    std::vector<std::vector<KUtils::KRenderInstance*>> made(kThreads);
    std::vector<std::thread> threads;
    // Each thread appends only to its own inner vector, and the outer one is sized beforehand, so
    // the test needs no lock of its own.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The ids do not repeat across threads: thread 1 asks for 6 to 11, thread 3 for 18 to
            // 23.
            for (int i = 0; i < kEach; ++i)
                made[size_t(t)].push_back(object->newRenderInstance(&node, &renderer.getCore(), t * kEach + i));
        });
    for (std::thread& th : threads) th.join();

    std::set<KUtils::KRenderInstance*> distinct;
    for (const auto& list : made)
        for (KUtils::KRenderInstance* inst : list) {
            EXPECT_NE(inst, nullptr);
            distinct.insert(inst);
        }
    EXPECT_EQ(distinct.size(), size_t(kThreads * kEach));
    ASSERT_EQ(sim.fields().shaderCount, kThreads * kEach);
    // This copy of the pointers also serves the cleanup, where each shader is deleted once.
    std::set<IVolumeShader3dsMax*> listed(sim.fields().shaders, sim.fields().shaders + sim.fields().shaderCount);
    EXPECT_EQ(listed.size(), size_t(kThreads * kEach));

    // The render object goes first, because its instances still point at the listed shaders.
    destroyRenderSpecificData(&sim);
    for (IVolumeShader3dsMax* s : listed) deleteVolumeShaderKeltoMax1(s);
    sim.fields().shaderCount = 0;
    shader_test::removeAtmospheric(atmos);
    KUtils::getRenderGlobalContext()->setCurrentRenderer(nullptr);
    node.SetObjectRef(nullptr);
    maxstub::resetScene();
}

}  // namespace
