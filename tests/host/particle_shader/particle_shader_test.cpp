// The host particle shader as the main plug-in drives it: the exports and
// the interface, the particle host's render object and its render instance,
// the renderer detection, the camera type, the frame preparation switches
// and the shading hooks.
#include "kelto_render_max/host/host_utils.h"
#include "kelto_render_max/host/volume_shader_kelto_max.h"
#include "platform/max/max_camera.h"
#include "tests/host/particle_shader/particle_shader_fixture.h"
#include "tests/support/alloc_check.h"
#include "tools/fixtures/recording_progress.h"

#include <gtest/gtest.h>

#include <string>

using particle_shader_test::ParticleShaderScene;

namespace {

// Adds shortcuts to the shared scene for tests that act as the renderer: its core, and a render
// object already bound to the node.
struct ParticleShader : ParticleShaderScene {
    KUtils::KeltoCore* core() { return &renderer.getCore(); }
    // The host's render object, bound to the shader's node as the renderer
    // binds it.
    ParticleShaderKeltoObjectMax* boundObject() {
        // Needs a shader from makeShader first. A repeated call binds the object that already
        // exists, and a failed allocation comes back as null.
        auto* object = static_cast<ParticleShaderKeltoObjectMax*>(shader->createRenderSpecificData());
        if (object) object->init(nullptr, &shaderNode, core());
        return object;
    }
};

// Follows the shader's and the render object's allocations one at a time, including the failure of
// either, and checks that no block stays behind.
TEST_F(ParticleShader, ExportsMakeOneObjectWithTheHostsRenderObject) {
    deleteParticleShaderKeltoMax(nullptr);
    const test_support::LiveBlocks blocks;
    ASSERT_NE(makeShader(), nullptr);
    IParticleShader3dsMax* iface = shader;
    // The interface, the volume part and the particle part are bases of one object and may lie at
    // different addresses, so the expected pointers are made by casting, which applies the same
    // adjustment.
    EXPECT_EQ(iface->getVolumeShader(), static_cast<VolumeShader*>(shader));
    EXPECT_EQ(iface->getParticleShaderCommon(), static_cast<ParticleShaderCommon*>(shader));
    EXPECT_EQ(iface->getParticleRendData(), static_cast<IEmberonParticleRendData*>(shader));
    ASSERT_EQ(iface->getRenderData(), &shader->renderData);
    EXPECT_EQ(shader->renderData.node, &shaderNode);
    EXPECT_EQ(shader->renderData.hostData, &hostData);
    EXPECT_EQ(shader->lightInstance, nullptr);
    const struct {
        int index;
        void* expected;
    } hostObjects[] = {{1, &hostData}, {0, &shaderNode}, {7, &shaderNode}};
    // Index 1 selects the host data; the other indices tried, 0 and the unassigned looking 7, both
    // give the node.
    for (const auto& c : hostObjects) EXPECT_EQ(shader->getHostObject(c.index), c.expected) << c.index;

    KUtils::KRenderObject* object = iface->createRenderSpecificData();
    ASSERT_NE(object, nullptr);
    // A second request hands back the existing object instead of making another.
    EXPECT_EQ(iface->createRenderSpecificData(), object);
    EXPECT_EQ(host.renderObject, object);
    iface->destroyRenderSpecificData();
    EXPECT_EQ(host.renderObject, nullptr);
    {
        // The object was destroyed just above, so this request has to allocate. With the old
        // object still there it would have been returned and the fault left unused.
        kelto_test::FaultScope fail(1);
        EXPECT_EQ(iface->createRenderSpecificData(), nullptr);
    }
    EXPECT_EQ(host.renderObject, nullptr);
    ASSERT_NE(iface->createRenderSpecificData(), nullptr);
    // Deleting the shader takes the host's render object with it.
    deleteShader();
    EXPECT_EQ(host.renderObject, nullptr);
    // The baseline was taken before makeShader, so this covers the shader as well as both render
    // objects made for it.
    blocks.expectLeakFree();

    // No block for the shader: no shader.
    {
        kelto_test::FaultScope fail(1);
        EXPECT_EQ(createParticleShaderKeltoMax(&shaderNode, &hostData, &host), nullptr);
    }
    blocks.expectLeakFree();
}

// Checks which map a number selects and what a missing map yields, then deletes the shader through
// a pointer to one of its bases.
TEST_F(ParticleShader, TextureMapsByNumberAndDeletionThroughTheVolumePart) {
    struct Flat : Texmap {
        explicit Flat(float v) : value(v) {}
        // The alpha of 0.25 is there to be told apart: the samples below must come back with alpha
        // 1, so a map's own alpha is not passed on.
        AColor EvalColor(ShadeContext&) override { return AColor(value, value, value, 0.25f); }
        float value;
    } reflection(0.1f), environment(0.2f), colour(0.3f);
    const test_support::LiveBlocks blocks;
    ASSERT_NE(makeShader(), nullptr);
    shader->renderData.reflectionMap = &reflection;
    shader->renderData.environmentMap = &environment;
    shader->renderData.colourMap = &colour;
    const struct {
        int map;
        // Numbers 0, 1 and 2 select reflection, environment and colour. Numbers outside that
        // range, here 3 and -1, give black with alpha 1 and not an error.
        float value;
    } cases[] = {{0, 0.1f}, {1, 0.2f}, {2, 0.3f}, {3, 0.0f}, {-1, 0.0f}};
    for (const auto& c : cases) {
        const KUtils::AColor a = shader->SampleTexture(c.map, KUtils::Vector(0.5f, 0.5f, 0), KUtils::Vector(1, 2, 3));
        EXPECT_FLOAT_EQ(a.r, c.value) << c.map;
        EXPECT_FLOAT_EQ(a.a, 1.0f) << c.map;
    }
    // A valid number whose map is null samples as black too.
    shader->renderData.environmentMap = nullptr;
    EXPECT_FLOAT_EQ(shader->SampleTexture(1, KUtils::Vector(), KUtils::Vector()).r, 0.0f);
    EXPECT_FALSE(shader->hasTexmap(2));
    // The maps are locals of this test, so the shader is left without pointers to them.
    shader->renderData.colourMap = shader->renderData.reflectionMap = nullptr;

    // The volume part's deleting destructor deletes the whole object.
    shader->createRenderSpecificData();
    // The base pointer is fetched while the shader is still known. The fixture's pointer is then
    // cleared, because TearDown would otherwise delete the same object a second time.
    VolumeShader* volume = shader->getVolumeShader();
    shader = nullptr;
    host.particleShader = nullptr;
    delete volume;
    EXPECT_EQ(host.renderObject, nullptr);
    blocks.expectLeakFree();
}

// Overrides just what Minimal needs and calls the rest, so the interface's own bodies run. Both
// detection flags come back true, the two creators give null, and the remaining calls merely have
// to return.
TEST_F(ParticleShader, InterfaceDefaults) {
    struct Minimal : IParticleShader3dsMax {
        VolumeShader* getVolumeShader() override { return nullptr; }
        IEmberonParticleRendData* getParticleRendData() override { return nullptr; }
        ParticleRenderData* getRenderData() override { return nullptr; }
        ParticleShaderCommon* getParticleShaderCommon() override { return nullptr; }
        void releaseFrameData() override {}
        bool getMotionBlurSettings(TimeValue, INode*, const CdlMotionBlurOverride*, int*, int*, bool*) override {
            return false;
        }
        void checkCameraType() override {}
    } minimal;
    IParticleShader3dsMax& iface = minimal;
    bool progress = false, messages = false;
    iface.detectRenderer(&progress, &messages);
    EXPECT_TRUE(progress);
    EXPECT_TRUE(messages);
    EXPECT_EQ(iface.createLightInstance(), nullptr);
    EXPECT_EQ(iface.createRenderSpecificData(), nullptr);
    iface.logToRenderer("%d", 1);
    iface.readNodeRenderProperties(&shaderNode);
    iface.destroyRenderSpecificData();
    iface.prepareFrame(0);
    iface.setTransform();
    iface.updateBounds();
}

// Depth is measured along the view for the camera types 0, 5, 7 and 8 and when the renderer has no
// such parameter; types 1, 6 and 9 turn it off.
TEST_F(ParticleShader, CameraTypeChoosesTheDepthMeasure) {
    ASSERT_NE(makeShader(), nullptr);
    // The renderer stand-in's own parameter: the default camera, then 6.
    shader->depthAlongView = false;
    shader->checkCameraType();
    EXPECT_TRUE(shader->depthAlongView);
    IParamBlock2* block = nullptr;
    ParamID id = -1;
    // Fetches the block and the id of the parameter by name, so the value can be changed on the
    // renderer that checkCameraType reads.
    ASSERT_TRUE(findParamByName(u"camera_type", GetCOREInterface()->GetCurrentRenderer(true), &block, &id));
    ASSERT_TRUE(block->SetValue(id, 0, 6));
    shader->checkCameraType();
    EXPECT_FALSE(shader->depthAlongView);

    const int kMissing = -1000;
    const struct {
        int type;
        bool alongView;
    } cases[] = {{0, true}, {5, true}, {6, false}, {7, true}, {8, true}, {9, false}, {1, false}, {kMissing, true}};
    for (const auto& c : cases) {
        auto* renderer = new ParamRenderer(KUtils::kKeltoProductionRendererClassID);
        if (c.type == kMissing)
            renderer->params().addInt(u"other", 5);
        else
            renderer->params().addInt(u"camera_type", c.type);
        GetCOREInterface()->AssignCurrentRenderer(renderer);
        // Set to the opposite of the expected answer, so a call that writes nothing fails the
        // case.
        shader->depthAlongView = !c.alongView;
        shader->checkCameraType();
        EXPECT_EQ(shader->depthAlongView, c.alongView) << c.type;
    }
}

// The current renderer's class decides whether the core is kept, and keeping it decides whether
// log lines get through. Progress is false in the last row alone, the GPU class with productionIPR
// set; the same flag under the default renderer leaves it true.
TEST_F(ParticleShader, RendererDetectionAndTheRenderersLog) {
    ASSERT_NE(makeShader(), nullptr);
    fixtures::RecordingProgress log;
    core()->setProgressCallback(&log);
    KUtils::getRenderGlobalContext()->setCurrentRenderer(&renderer);
    const struct {
        Class_ID renderer;
        bool ipr;
        bool progress;
        bool coreKept;
    } cases[] = {{kDefaultRendererClassID, false, true, false},
                 {kDefaultRendererClassID, true, true, false},
                 {KUtils::kKeltoProductionRendererClassID, false, true, true},
                 {KUtils::kKeltoGPURendererClassID, true, false, true}};
    for (const auto& c : cases) {
        GetCOREInterface()->AssignCurrentRenderer(new ParamRenderer(c.renderer));
        renderer.getSettings().productionIPR = c.ipr ? 1 : 0;
        // Cleared for each case, so a core found afterwards was stored by this detection and not
        // by the one before.
        shader->currentRenderer = nullptr;
        bool progress = false, messages = false;
        shader->detectRenderer(&progress, &messages);
        EXPECT_EQ(progress, c.progress);
        EXPECT_TRUE(messages);
        EXPECT_EQ(shader->currentRenderer, c.coreKept ? core() : nullptr);
        EXPECT_EQ(shader->isKeltoRenderer(), c.coreKept);
        const size_t lines = log.infoLines().size();
        static_cast<IParticleShader3dsMax*>(shader)->logToRenderer("%s has %d", "frame", 3);
        // With a core kept the log grows by exactly one line; without one the message is dropped
        // and the count stays.
        ASSERT_EQ(log.infoLines().size(), lines + (c.coreKept ? 1 : 0));
        if (c.coreKept) {
            EXPECT_EQ(log.infoLines().back().level, 0);
            EXPECT_EQ(std::string(log.infoLines().back().text.c_str()), "frame has 3");
        }
    }
    // The log is a local of this test, while TearDown still ends the render on the same core, so
    // the callback must be gone by then.
    core()->setProgressCallback(nullptr);
}

// Starts from a case that is prepared and spoils one condition per row: node visibility,
// renderability, the host's switch, its frame flag and the node binding. Any single one is enough
// to skip the frame.
TEST_F(ParticleShader, PrepareFrameOnlyForAShownSwitchedOnHost) {
    const struct {
        const char* name;
        bool bound, hidden, renderable, switchedOff, frameEnabled;
        bool prepared;
    } cases[] = {{"shown", true, false, true, false, true, true},
                 {"hidden", true, true, true, false, true, false},
                 {"not renderable", true, false, false, false, true, false},
                 {"switched off", true, false, true, true, true, false},
                 {"frame disabled", true, false, true, false, false, false},
                 {"no node bound", false, false, true, false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(makeShader(), nullptr);
        // Both branches make the render object; the difference is init, which gives it the node
        // whose visibility is looked up.
        if (c.bound)
            boundObject();
        else
            shader->createRenderSpecificData();
        shaderNode.Hide(c.hidden);
        shaderNode.SetRenderable(c.renderable);
        host.flags = c.switchedOff ? uint32_t(mainplugin::ParticleHost::kSwitchedOff) : 0u;
        host.frameEnabled = c.frameEnabled ? 1 : 0;
        // Reads made while the shader was being set up must not count towards this frame.
        host.readCount = 0;
        // The provider count runs on from case to case, so it is compared with its value just
        // before the call.
        const int made = host.madeProviders;
        static_cast<IParticleShader3dsMax*>(shader)->prepareFrame(0);
        // A skipped frame has to stop early: it does not read this parameter, makes no provider
        // and gathers no particles.
        EXPECT_EQ(host.readsOf(u"bounces") > 0, c.prepared);
        EXPECT_EQ(host.madeProviders > made, c.prepared);
        EXPECT_EQ(shader->getParticleCount() > 0, c.prepared);
        shader->releaseFrameData();
    }
    shaderNode.Hide(false);
    shaderNode.SetRenderable(true);
}

// Follows the one instance a render object keeps through replacement, failure and deletion, with
// the host heap count as the witness.
TEST_F(ParticleShader, RenderInstancesOfTheRenderObject) {
    ASSERT_NE(makeShader(), nullptr);
    ParticleShaderKeltoObjectMax* object = boundObject();
    ASSERT_NE(object, nullptr);
    // Taken once the shader and its render object exist, so whatever is counted above it is a
    // render instance.
    const long heap = maxstub::hostHeapLiveBlocks();

    // Not rendered as geometry: no instance.
    host.values[u"geommode"] = 0;
    EXPECT_EQ(object->newRenderInstance(&shaderNode, core(), 1), nullptr);
    EXPECT_EQ(object->instance, nullptr);
    host.values[u"geommode"] = 1;

    // A second instance replaces the first, which goes.
    KUtils::KRenderInstance* first = object->newRenderInstance(&shaderNode, core(), 1);
    ASSERT_NE(first, nullptr);
    // One block per instance. The count is the same after the second request, which shows that the
    // replaced instance was freed.
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), heap + 1);
    KUtils::KRenderInstance* second = object->newRenderInstance(&shaderNode, core(), 2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), heap + 1);
    ASSERT_EQ(object->instance, second);
    EXPECT_EQ(second->renderObject, object);
    EXPECT_EQ(second->node, &shaderNode);
    EXPECT_EQ(second->core, core());
    EXPECT_EQ(second->renderID, 2);
    // The instance holds the same shader twice, once as its volume part and once as its interface;
    // the casts give the address that belongs to each.
    EXPECT_EQ(object->instance->shader, static_cast<VolumeShaderKelto*>(shader));
    EXPECT_EQ(object->instance->particleShader, static_cast<IParticleShader3dsMax*>(shader));
    EXPECT_EQ(shader->renderInstance(), object->instance);

    // No host block: no instance, the kept one stays.
    maxstub::failHostAllocation(0);
    EXPECT_EQ(object->newRenderInstance(&shaderNode, core(), 3), nullptr);
    maxstub::failHostAllocation(-1);
    EXPECT_EQ(object->instance, second);

    // Deleting frees the instance given: another one leaves the kept one.
    auto* other = new PartShaderKeltoInstanceMax(shader, shader);
    ASSERT_NE(other, nullptr);
    object->deleteRenderInstance(other);
    EXPECT_EQ(object->instance, second);
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), heap + 1);
    // Deleting the recorded instance also clears the object's pointer, which would otherwise
    // dangle. The null delete after it must do nothing.
    object->deleteRenderInstance(second);
    EXPECT_EQ(object->instance, nullptr);
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), heap);
    object->deleteRenderInstance(nullptr);

    // Without the host's shader there is nothing to render.
    host.particleShader = nullptr;
    EXPECT_EQ(object->newRenderInstance(&shaderNode, core(), 4), nullptr);
    // Restored so that the next request succeeds and an instance is alive when the shader is
    // deleted.
    host.particleShader = shader;
    // The render object's instance goes with it.
    ASSERT_NE(object->newRenderInstance(&shaderNode, core(), 5), nullptr);
    deleteShader();
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), heap);
}

// Walks one instance through the renderer's order of calls: renderBegin binds the shader,
// frameBegin builds the frame, shading uses the binding and renderEnd takes it away.
TEST_F(ParticleShader, InstanceBindsTheShaderForTheRender) {
    ASSERT_NE(makeShader(), nullptr);
    ParticleShaderKeltoObjectMax* object = boundObject();
    auto* inst = static_cast<PartShaderKeltoInstanceMax*>(object->newRenderInstance(&shaderNode, core(), 1));
    ASSERT_NE(inst, nullptr);
    KUtils::getRenderGlobalContext()->setCurrentRenderer(&renderer);
    // Binding stores the instance as the shader's shade data, keeps the core and takes the slot
    // count from the core's thread count.
    inst->renderBegin(0, core());
    EXPECT_EQ(shader->shadeData, static_cast<KUtils::KeltoShadeData*>(inst));
    EXPECT_EQ(shader->currentRenderer, core());
    EXPECT_EQ(shader->threadSlotCount, core()->getThreadCount());
    // Frame begin prepares the frame through the interface.
    inst->frameBegin(0, core());
    EXPECT_GT(shader->getParticleCount(), 0);
    // The primitive's box and the render data's box hold every particle.
    const Box3& box = shader->renderData.objectBox;
    // The cloud was filled between -1.5 and 1.5, so both boxes must reach at least that far. The
    // render data's box is also bounded at 3, which catches one that grew by 1.5 or more on a
    // side.
    for (int a = 0; a < 3; ++a) {
        EXPECT_LE(shader->bbox[a], -1.5f);
        EXPECT_GE(shader->bbox[3 + a], 1.5f);
        EXPECT_LE(box.pmin[a], -1.5f);
        EXPECT_GE(box.pmax[a], 1.5f);
        EXPECT_GT(box.pmin[a], -3.0f);
        EXPECT_LT(box.pmax[a], 3.0f);
    }

    // The shaded instance: the render instance as geometry, the light
    // instance (none here) in the atmospheric path.
    KUtils::KeltoContext ctx;
    ctx.currentInstance = nullptr;
    // The flag is switched by hand, so both choices of instance are tried on one prepared shader.
    shader->renderFlags &= ~uint32_t(VolumeShader::kFlagAtmospheric);
    shader->prepareShadeContext(&ctx);
    EXPECT_EQ(ctx.currentInstance, inst);
    ctx.currentInstance = nullptr;
    shader->renderFlags |= VolumeShader::kFlagAtmospheric;
    shader->prepareShadeContext(&ctx);
    EXPECT_EQ(ctx.currentInstance, nullptr);
    // A null context must be tolerated. Neither this call nor the next has a result to compare;
    // they just have to return.
    shader->prepareShadeContext(nullptr);
    shader->shadeSurface(&ctx);

    // Undoes what renderBegin bound, so the shader keeps no pointer to the instance or the core
    // after the render.
    inst->renderEnd(core());
    EXPECT_EQ(shader->shadeData, nullptr);
    EXPECT_EQ(shader->currentRenderer, nullptr);
    for (int a = 0; a < 3; ++a) {
        // Minimum above maximum marks an empty box that grows correctly from its first point: with
        // x = 2, min(1e20, 2) and max(-1e20, 2) both give 2.
        EXPECT_EQ(shader->bbox[a], 1e20f);
        EXPECT_EQ(shader->bbox[3 + a], -1e20f);
    }
    // Ending the render does not stand in for this call; the frame's particles are released on
    // their own.
    shader->releaseFrameData();
}

// Separates two kinds of ownership: the light instance a frame build makes is the shader's to
// free, the one a caller asks for is not, although the shader points to both.
TEST_F(ParticleShader, LightInstanceOfTheFrameBelongsToTheShader) {
    // The atmospheric path under the production renderer.
    host.values[u"geommode"] = 0;
    ASSERT_NE(makeShader(), nullptr);
    KUtils::getRenderGlobalContext()->setCurrentRenderer(&renderer);
    const long heap = maxstub::hostHeapLiveBlocks();
    for (int frame = 0; frame < 3; ++frame) {
        // Comes before the build because it reads the host's settings into the shader; with
        // geommode 0 it sets the atmospheric flag, under which the build makes a light instance.
        prepareRenderData(&host, shader, frame * 160);
        ASSERT_TRUE(shader->renderFlags & VolumeShader::kFlagAtmospheric);
        atmosParticleBuildPerFrameData(&host, frame * 160);
        EXPECT_GT(shader->getParticleCount(), 0);
        ASSERT_NE(shader->lightInstance, nullptr);
        // Each frame's light instance replaces the last one.
        EXPECT_EQ(maxstub::hostHeapLiveBlocks(), heap + 1) << frame;
        shader->releaseFrameData();
    }
    // One asked for through the interface is the caller's.
    prepareRenderData(&host, shader, 0);
    // The last frame's light instance is still alive here. The count stays at heap + 1 afterwards,
    // so that one was freed when this one took its place.
    LightKeltoInstanceMax* asked = static_cast<IParticleShader3dsMax*>(shader)->createLightInstance();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(shader->lightInstance, asked);
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), heap + 1);
    // The block survives the shader, although lightInstance pointed to it until now.
    deleteShader();
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), heap + 1);
    // Runs after the shader is gone, so the light instance's destructor must not depend on it.
    delete asked;
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), heap);
    // Without a shader for the host the export does nothing.
    atmosParticleBuildPerFrameData(&host, 0);
    atmosParticleBuildPerFrameData(nullptr, 0);
}

// A volume shader counts as the particle shader's own when a liquid is linked, the no-shadows flag
// is set and both sit on the same node. Dropping any of the three makes the answer false, and so
// does asking about null.
TEST_F(ParticleShader, LinkedLiquidIsOwnOnlyWithoutItsShadows) {
    ASSERT_NE(makeShader(), nullptr);
    INode liquidNode{u"Liquid01"}, otherNode{u"Other01"};
    IVolumeShader3dsMax* liquid = createVolumeShaderKeltoMax(&liquidNode, nullptr);
    // A second shader on the liquid's node: it must be accepted like the linked one, which shows
    // that nodes are compared and not shader pointers.
    IVolumeShader3dsMax* sameNode = createVolumeShaderKeltoMax(&liquidNode, nullptr);
    IVolumeShader3dsMax* other = createVolumeShaderKeltoMax(&otherNode, nullptr);
    ASSERT_TRUE(liquid && sameNode && other);
    const struct {
        bool linked, noShadows;
        IVolumeShader3dsMax* asked;
        bool own;
    } cases[] = {{true, true, sameNode, true},  {true, true, liquid, true},   {true, true, other, false},
                 {true, false, sameNode, false}, {false, true, sameNode, false}, {true, true, nullptr, false}};
    for (const auto& c : cases) {
        shader->liquidShader = c.linked ? liquid->getVolumeShader() : nullptr;
        if (c.noShadows)
            shader->renderFlags |= VolumeShader::kFlagNoLiquidShadows;
        else
            shader->renderFlags &= ~uint32_t(VolumeShader::kFlagNoLiquidShadows);
        EXPECT_EQ(shader->isOwnObject(c.asked ? c.asked->getVolumeShader() : nullptr), c.own);
    }
    // The particle shader lives on until TearDown, so its link is cut before the liquid it points
    // to is deleted.
    shader->liquidShader = nullptr;
    for (IVolumeShader3dsMax* s : {liquid, sameNode, other}) deleteVolumeShaderKeltoMax1(s);
}

}  // namespace
