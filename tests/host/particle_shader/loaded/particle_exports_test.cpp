// The host particle shader's exports as the main plug-in reaches them in the
// loaded library: made, driven through its interface and the atmospheric
// build export, and deleted with its render object, both heaps freed.
#include "kelto_render_max/host/particle_shader_kelto_max.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/max/max_interface_testing.h"
#include "platform/max/max_node.h"
#include "tools/mainplugin/fake_particle_host.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

// Opens the plug-in library with dlopen, looks up five entry points by plain name and takes a
// shader through its life using those and the interface's virtual calls. The library's globals are
// set up before a shader is made and released after the last one is deleted, just before the
// library closes. A first pass creates, builds, releases and deletes; a second creates and deletes
// between two readings of both heap counters, so blocks that the first pass allocated once and
// kept already belong to the baseline.
TEST(ParticleExports, MadeDrivenAndDeletedThroughTheLoadedLibrary) {
    // RTLD_NOW resolves undefined functions here, so a missing one fails with dlerror's text and
    // not at some later call. RTLD_LOCAL keeps the library's symbols out of later lookups by other
    // libraries.
    void* library = dlopen(EMBERON_KELTO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Create = IParticleShader3dsMax* (*)(INode*, void*, mainplugin::ParticleHost*);
    using Delete = void (*)(IParticleShader3dsMax*);
    using Build = void (*)(mainplugin::ParticleHost*, TimeValue);
    auto init = reinterpret_cast<void (*)()>(dlsym(library, "cdlKeltoInitKeltoSpecificGlobals"));
    auto release = reinterpret_cast<void (*)()>(dlsym(library, "cdlKeltoReleaseKeltoSpecificGlobals"));
    auto create = reinterpret_cast<Create>(dlsym(library, "createParticleShaderKeltoMax"));
    auto destroy = reinterpret_cast<Delete>(dlsym(library, "deleteParticleShaderKeltoMax"));
    auto build = reinterpret_cast<Build>(dlsym(library, "atmosParticleBuildPerFrameData"));
    ASSERT_TRUE(init && release && create && destroy && build);
    init();
    // Deleting null must be accepted, even before a first shader exists.
    destroy(nullptr);
    INode node(u"PShader01"), system(u"PSystem01");
    mainplugin::ScriptedParticleGroup group;
    mainplugin::ScriptedParticleGroup::fillCloud(group, 200, 3, -1.0f, 1.0f, 0.1f, 0.2f, 0.0f);
    mainplugin::FakeParticleHost host;
    host.addSystem(&system, &group, "Splash");
    IParticleShader3dsMax* shader = create(&node, nullptr, &host);
    ASSERT_NE(shader, nullptr);
    // The build export is handed just the host, so it reaches the shader through this pointer.
    host.particleShader = shader;
    ASSERT_NE(shader->getRenderData(), nullptr);
    EXPECT_EQ(shader->getRenderData()->node, &node);
    KUtils::KRenderObject* object = shader->createRenderSpecificData();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(host.renderObject, object);
    build(&host, 0);
    // No count multiplier was set on this host, so the 200 scripted particles arrive one for one.
    EXPECT_EQ(shader->getParticleRendData()->getParticleCount(), 200);
    EXPECT_EQ(host.liveProviders.load(), 0);
    shader->releaseFrameData();
    EXPECT_EQ(shader->getParticleRendData()->getParticleCount(), 0);
    destroy(shader);
    EXPECT_EQ(host.renderObject, nullptr);

    // The shader and its render object leave nothing in either heap.
    const int64_t renderer = kelto_test::stats().liveBlocks;
    const long hostHeap = maxstub::hostHeapLiveBlocks();
    shader = create(&node, nullptr, &host);
    ASSERT_NE(shader, nullptr);
    host.particleShader = shader;
    ASSERT_NE(shader->createRenderSpecificData(), nullptr);
    destroy(shader);
    host.particleShader = nullptr;
    EXPECT_EQ(host.renderObject, nullptr);
    EXPECT_EQ(kelto_test::stats().liveBlocks, renderer);
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), hostHeap);
    release();
    dlclose(library);
}
