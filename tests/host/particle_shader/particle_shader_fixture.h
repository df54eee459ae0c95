// A host particle shader as the main plug-in makes it: a particle host with
// one scripted particle system, the shader made through the export and
// known to the host, the production renderer current, and a renderer object
// with a camera on +z looking at the origin and one light.
#pragma once

#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/particle_shader_kelto_max.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/kelto/krender/krender.h"
#include "platform/kelto/krender/krender_host.h"
#include "platform/kelto/krender/krender_scene.h"
#include "platform/max/max_interface_testing.h"
#include "tools/mainplugin/fake_particle_host.h"
#include "tools/mainplugin/plugin_records.h"

#include <gtest/gtest.h>

namespace particle_shader_test {

struct ParticleShaderScene : ::testing::Test {
    void SetUp() override {
        maxstub::resetScene();
        cdlKeltoInitKeltoSpecificGlobals();
        ASSERT_GE(KUtils::registerKeltoRendererClasses(), 0);
        GetCOREInterface()->SetRendererClass(KUtils::kKeltoProductionRendererClassID);
        ASSERT_NE(GetCOREInterface()->GetCurrentRenderer(true), nullptr);
        KUtils::getKeltoProgressCallback()->setAbort(0);
        getSharedRenderState()->outOfMemoryLatch = 0;
        getSharedRenderState()->skipSwitch = 0;

        mainplugin::ScriptedParticleGroup::fillCloud(group, 400, 5, -1.5f, 1.5f, 0.15f, 0.3f, 0.0f);
        host.addSystem(&systemNode, &group, "Splash");
        host.values[u"geommode"] = 1;
        host.values[u"color"] = 0.8f;
        host.values[u"bounces"] = 1;
        host.values[u"minw"] = 0.01f;
        host.values[u"ri"] = 1.33f;
        host.values[u"fogres"] = 0.1f;
        host.values[u"fogmult"] = 0.5f;

        configure(renderer);
    }
    void configure(KUtils::KRenderer& r) {
        KUtils::KeltoCore& core = r.getCore();
        core.getSettings().threadCount = 2;
        core.getSettings().maxTranspLevels = 64;
        core.getSettings().background = KUtils::AColor(0.05f, 0.05f, 0.1f, 0);
        KUtils::KeltoView& view = core.getView();
        view.width = 48;
        view.height = 32;
        view.fov = 0.9f;
        view.camToWorld.offs = KUtils::Vector(0, 0, 12);
        core.addLight(&light);
    }
    void TearDown() override {
        renderer.endRender();
        deleteShader();
        KUtils::getRenderGlobalContext()->setCurrentRenderer(nullptr);
        KUtils::getKeltoProgressCallback()->setAbort(0);
        getSharedRenderState()->outOfMemoryLatch = 0;
        maxstub::resetScene();
    }

    // The shader through the export, known to the host as its shader.
    ParticleShaderKeltoMax* makeShader() {
        deleteShader();
        shader = static_cast<ParticleShaderKeltoMax*>(createParticleShaderKeltoMax(&shaderNode, &hostData, &host));
        host.particleShader = shader;
        return shader;
    }
    void deleteShader() {
        deleteParticleShaderKeltoMax(shader);
        shader = nullptr;
        host.particleShader = nullptr;
    }
    void setMode(int mode) { host.values[u"mode"] = float(mode); }

    INode shaderNode{u"PShader01"};
    INode systemNode{u"PSystem01"};
    int hostData = 0;
    mainplugin::ScriptedParticleGroup group;
    mainplugin::FakeParticleHost host;
    ParticleShaderKeltoMax* shader = nullptr;
    KUtils::KRenderer renderer;
    KUtils::DirectionalLight light{KUtils::Vector(-0.45f, 0.6f, 0.66f), KUtils::AColor(3, 3, 3, 3)};
};

}  // namespace particle_shader_test
