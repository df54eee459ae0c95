/*
 * Follows render instances from the render object that makes them, through frame and render calls,
 * to their release. Without instancing the instances share the node's one shader, own; with it
 * each brings a new shader, which is appended to the simulator's list. Many tests compare
 * addresses, list counts and the live blocks of the two heaps, so sharing, ownership and leaks
 * show directly. The render object has to be destroyed before the shaders its instances point at,
 * and TearDown keeps that order.
 */
#include "kelto_render_max/host/render_object_max.h"

#include "kelto_render_max/host/render_instances_max.h"
#include "kelto_render_max/host/renderer_lookup.h"
#include "kelto_render_max/host/volume_shader_kelto_max.h"
#include "platform/kelto/krender/krender.h"
#include "platform/max/max_interface_testing.h"
#include "tests/host/shader/shader_scene.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tools/mainplugin/fire_light_object.h"
#include "tools/mainplugin/simulator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Reports whatever class id it was given, which lets the light test pose as a Kelto renderer or a
// foreign one.
class NamedRenderer : public Renderer {
public:
    explicit NamedRenderer(Class_ID id) : id_(id) {}
    Class_ID ClassID() override { return id_; }

private:
    Class_ID id_;
};

// A hit moves the search on by a single character, so overlapping matches are counted.
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A simulator node over the main plug-in's simulator, its own shader in the
// simulator's list, and a renderer made current.
struct RenderObjects : ::testing::Test {
    void SetUp() override {
        maxstub::resetScene();
        ASSERT_TRUE(sim.valid());
        ASSERT_TRUE(node.SetObjectRef(sim.base()));
        // Instances must carry this very address, so the tests compare pointers and the value
        // itself does not matter.
        sim.fields().perInstanceValue = &perInstance;
        own = static_cast<VolumeShaderKeltoMax*>(createVolumeShaderKeltoMax(&node, &sim.renderRecord()));
        ASSERT_NE(own, nullptr);
        // Takes index 0 of the list. Tests that look at the instance shaders therefore start at
        // index 1.
        ASSERT_TRUE(sim.addShader(own));
        KUtils::getRenderGlobalContext()->setCurrentRenderer(&renderer);
        object = createRenderSpecificData(&sim);
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        destroyRenderSpecificData(&sim);
        // The main plug-in deletes the shaders of its list.
        std::set<IVolumeShader3dsMax*> seen;
        // The same shader can be listed many times, as when the growth test fills the list with
        // own. The set makes sure it is deleted only once.
        for (int i = 0; i < sim.fields().shaderCount; ++i)
            if (seen.insert(sim.fields().shaders[i]).second) deleteVolumeShaderKeltoMax1(sim.fields().shaders[i]);
        sim.fields().shaderCount = 0;
        if (atmos) shader_test::removeAtmospheric(atmos);
        KUtils::getRenderGlobalContext()->setCurrentRenderer(nullptr);
        node.SetObjectRef(nullptr);
        maxstub::resetScene();
    }
    KUtils::KeltoCore* core() { return &renderer.getCore(); }
    // Instancing depends on whether this interface is registered. Passing null withdraws it again,
    // so one test can switch between both ways.
    void allowInstancing(bool on) {
        static int token;
        core()->setRendererInterface(0x2016020123LL, on ? &token : nullptr);
    }
    KUtils::KRenderInstance* newInstance(int id) { return object->newRenderInstance(&node, core(), id); }

    test_support::LogCapture capture;
    INode node{u"Simulator01"};
    mainplugin::Simulator sim;
    int perInstance = 0;
    VolumeShaderKeltoMax* own = nullptr;
    KUtils::KRenderer renderer;
    KUtils::KRenderObject* object = nullptr;
    ICdlAtmospheric* atmos = nullptr;
};

TEST_F(RenderObjects, OneRenderObjectPerSimulatorInTheRenderersHeap) {
    // A second request for the same simulator gives back the existing object instead of making
    // another.
    EXPECT_EQ(createRenderSpecificData(&sim), object);
    EXPECT_EQ(sim.renderRecord().renderObject, object);
    ASSERT_TRUE(object->init(nullptr, &node, core()));
    EXPECT_EQ(object->doesSceneOffset, 1);
    const int64_t blocks = kelto_test::stats().liveBlocks;
    destroyRenderSpecificData(&sim);
    EXPECT_EQ(sim.renderRecord().renderObject, nullptr);
    EXPECT_LT(kelto_test::stats().liveBlocks, blocks);
    // With no render object left, a second destroy must do nothing. TearDown relies on this after
    // tests that destroy the object themselves.
    destroyRenderSpecificData(&sim);
    // Made anew; a shortage gives none.
    {
        kelto_test::FaultScope fail(1);
        EXPECT_EQ(createRenderSpecificData(&sim), nullptr);
    }
    EXPECT_EQ(sim.renderRecord().renderObject, nullptr);
    // The fixture's pointer still named the destroyed object, so it is replaced here.
    object = createRenderSpecificData(&sim);
    EXPECT_NE(object, nullptr);
}

TEST_F(RenderObjects, WithoutInstancingEveryInstanceSharesTheNodesShader) {
    // Modes 1 to 3 share the shader when instancing is off, while modes 0 and 4 give no instance
    // then. Mode 5 gives none either way, and mode 6 is tried only with instancing on.
    struct Case {
        int rendMode;
        bool instancing;
        bool shared;  // false: no instance
    } cases[] = {{1, false, true},  {2, false, true},  {3, false, true}, {0, false, false},
                 {4, false, false}, {5, false, false}, {5, true, false}, {6, true, false}};
    // Taken once before all cases, so a block leaked by one case also fails the check of the cases
    // after it.
    const long hostBlocks = maxstub::hostHeapLiveBlocks();
    for (const Case& c : cases) {
        sim.setInt(u"rendMode", c.rendMode);
        allowInstancing(c.instancing);
        std::set<KUtils::KRenderInstance*> made;
        for (int id : {3, 4, 5}) {
            KUtils::KRenderInstance* inst = newInstance(id);
            if (!c.shared) {
                EXPECT_EQ(inst, nullptr) << c.rendMode << " " << c.instancing;
                continue;
            }
            ASSERT_NE(inst, nullptr) << c.rendMode;
            // Every scene instance has an object of its own over the one shader.
            EXPECT_TRUE(made.insert(inst).second) << id;
            EXPECT_EQ(static_cast<VolumeShaderKeltoInstanceMax*>(inst)->volumeShader, own);
            EXPECT_EQ(inst->renderID, id);
            EXPECT_EQ(inst->renderObject, object);
            EXPECT_EQ(inst->perInstanceValue, &perInstance);
            EXPECT_EQ(own->currentRenderer, core());
        }
        if (c.shared) {
            // Of the three instances made, exactly one is the object the shader already had; the
            // other two were made for the request.
            EXPECT_EQ(made.count(own->renderInstance()), 1u) << "the shader's own serves first";
        }
        // The renderer gives them back at the render's end: the shader keeps
        // its own, the others go.
        for (KUtils::KRenderInstance* inst : made) object->deleteRenderInstance(inst);
        EXPECT_EQ(maxstub::hostHeapLiveBlocks(), hostBlocks);
    }
    EXPECT_EQ(sim.fields().shaderCount, 1) << "no shader was made";
    // A node without a shader in the list gets no instance.
    INode other(u"Simulator02");
    sim.setInt(u"rendMode", 2);
    allowInstancing(false);
    EXPECT_EQ(object->newRenderInstance(&other, core(), 0), nullptr);
    // Instances still held go with the render object.
    ASSERT_NE(newInstance(0), nullptr);
    ASSERT_NE(newInstance(1), nullptr);
    destroyRenderSpecificData(&sim);
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), hostBlocks);
}

TEST_F(RenderObjects, WithInstancingEveryInstanceGetsAShaderOfItsOwn) {
    // Needed for an instance to come back in this mode: the next test shows that without an
    // atmospheric effect the shader is listed but the result is null.
    atmos = shader_test::addAtmospheric();
    sim.setInt(u"rendMode", 2);
    allowInstancing(true);
    std::set<KUtils::KRenderInstance*> instances;
    std::set<VolumeShaderKeltoMax*> shaders;
    for (int id = 0; id < 3; ++id) {
        KUtils::KRenderInstance* inst = newInstance(id);
        ASSERT_NE(inst, nullptr);
        EXPECT_NE(inst, own->renderInstance());
        EXPECT_EQ(inst->renderID, id);
        EXPECT_EQ(inst->perInstanceValue, &perInstance);
        instances.insert(inst);
        auto* shader = static_cast<VolumeShaderKeltoInstanceMax*>(inst)->volumeShader;
        EXPECT_TRUE(shader->instanceShader);
        EXPECT_EQ(shader->renderData.hostData, &sim.renderRecord());
        EXPECT_EQ(shader->currentRenderer, core());
        shaders.insert(shader);
    }
    EXPECT_EQ(instances.size(), 3u) << "every instance its own object";
    EXPECT_EQ(shaders.size(), 3u);
    // One entry is the node's own shader, the other three came with the instances.
    ASSERT_EQ(sim.fields().shaderCount, 4);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(shaders.count(static_cast<VolumeShaderKeltoMax*>(sim.fields().shaders[i])), 1u);
    // The big-grid warning (on by default) is shown once per render object.
    EXPECT_EQ(countOf(capture.text(), "Optimize Big Volumetric Grids"), 1u);
}

TEST_F(RenderObjects, WithoutTheAtmosphericTheInstanceShaderIsListedButNotRendered) {
    sim.setInt(u"rendMode", 1);
    allowInstancing(true);
    EXPECT_EQ(newInstance(0), nullptr);
    // The count goes from 1 to 2 although no instance was returned, so a null result does not mean
    // that the list is unchanged.
    EXPECT_EQ(sim.fields().shaderCount, 2) << "the main plug-in deletes it with the list";
}

TEST_F(RenderObjects, AFailedShaderListGrowthKeepsTheList) {
    atmos = shader_test::addAtmospheric();
    sim.setInt(u"rendMode", 2);
    allowInstancing(true);
    while (sim.fields().shaderCount < sim.fields().shaderCapacity) ASSERT_TRUE(sim.addShader(own));
    // The list is now filled to its capacity with own, so one more shader forces it to grow. The
    // block's address is kept to show that a failed growth neither moves nor replaces it.
    const int listed = sim.fields().shaderCount;
    IVolumeShader3dsMax** block = sim.fields().shaders;
    bool grown = false, failedGrowth = false;
    // Each pass lets one more allocation succeed before one fails, so the fault walks along the
    // whole path, including the growth. The first pass that yields an instance ends the loop, and
    // 200 only bounds it.
    for (int skip = 0; skip < 200 && !grown; ++skip) {
        const int64_t blocks = kelto_test::stats().liveBlocks;
        const long hostBlocks = maxstub::hostHeapLiveBlocks();
        KUtils::KRenderInstance* inst = nullptr;
        {
            // The inner scope ends the fault before the checks, which may allocate themselves.
            kelto_test::FaultScope fail(1, skip);
            inst = newInstance(skip);
        }
        if (inst) {
            grown = true;
            break;
        }
        // Every shortage before the growth leaves the list and both heaps.
        ASSERT_EQ(sim.fields().shaderCount, listed) << skip;
        ASSERT_EQ(sim.fields().shaders, block);
        for (int i = 0; i < listed; ++i) ASSERT_EQ(sim.fields().shaders[i], own);
        EXPECT_EQ(kelto_test::stats().liveBlocks, blocks) << skip;
        EXPECT_EQ(maxstub::hostHeapLiveBlocks(), hostBlocks) << skip;
        // Remembers that some pass really reached the shortage message. Without it the test could
        // pass without having met that failure.
        failedGrowth = failedGrowth || capture.text().find("No memory for the shader of a render instance") !=
                                           std::string::npos;
    }
    EXPECT_TRUE(grown);
    EXPECT_TRUE(failedGrowth);
    // Only the successful pass adds an entry, and the growth has to carry the old entries over
    // unchanged.
    EXPECT_EQ(sim.fields().shaderCount, listed + 1);
    for (int i = 0; i < listed; ++i) EXPECT_EQ(sim.fields().shaders[i], own);
}

TEST_F(RenderObjects, PrimitiveRegisteredPerFrameAndRemovedOnlyForClearGeometry) {
    sim.setInt(u"rendMode", 2);
    KUtils::KRenderInstance* inst = newInstance(0);
    ASSERT_NE(inst, nullptr);
    KUtils::GeometryManager* geometry = core()->getGeometryManager();
    // The order matters: the pass with 0 leaves the generator registered, so the next
    // registerPrimitive also shows that registering again does not add a second one. The pass with
    // 1 then empties the manager.
    for (int clear : {0, 1}) {
        renderer.getSettings().clearGeometry = clear;
        inst->registerPrimitive(core());
        EXPECT_EQ(geometry->generatorCount(), 1);
        EXPECT_EQ(own->geomGenerator.instanceObject, &inst->record);
        EXPECT_GE(own->geomGenerator.registrationId, 0);
        inst->frameEnd(core());
        EXPECT_EQ(geometry->generatorCount(), clear ? 0 : 1) << clear;
    }
    // Registered again and kept over the frame: the render's end removes it.
    renderer.getSettings().clearGeometry = 0;
    inst->registerPrimitive(core());
    inst->frameEnd(core());
    inst->renderEnd(core());
    EXPECT_EQ(geometry->generatorCount(), 0);
}

TEST_F(RenderObjects, RayRecordSlotsFollowTheRenderThreads) {
    sim.setInt(u"rendMode", 2);
    KUtils::KRenderInstance* inst = newInstance(0);
    ASSERT_NE(inst, nullptr);
    // The slots are made from this count in renderBegin, so it has to be set before that call.
    core()->getSettings().threadCount = 3;
    inst->renderBegin(0, core());
    for (const VolumeShaderKelto::RayLevel& level : own->rayLevels) ASSERT_EQ(level.poolCount, 3);
    // This is thread 2, counted from 0, so it needs at least three pools in a level to store a
    // record.
    KUtils::KeltoThreadData td(nullptr, 2, 3);
    KUtils::KeltoContext ctx;
    ctx.threadData = &td;
    ctx.levelIndex = 5;
    ctx.recordIndex = 1;
    ctx.rayTag = 77;
    VolumeShaderKelto::RayData data;
    ASSERT_TRUE(own->storeRayRecord(ctx, data));
    ASSERT_NE(own->findRayRecord(ctx), nullptr);
    struct Step {
        // Changing the thread count has no effect until frameBegin, so each store still meets the
        // pools of the step before. On entry the steps find 3, 3, 5 and 2 pools, and thread 2
        // fails only in the last one, whose own count is 4.
        int threads;
        int poolCount;  // of every level after frame begin
    } steps[] = {{3, 3}, {5, 5}, {2, 2}, {4, 4}};
    for (const Step& s : steps) {
        core()->getSettings().threadCount = s.threads;
        // Thread 2 has no pool while the slots were made for two threads.
        const bool stored = own->storeRayRecord(ctx, data);
        EXPECT_EQ(stored, s.threads != 4) << s.threads;
        inst->frameBegin(0, core());
        EXPECT_NE(inst->flags & KUtils::KRenderInstance::kFrameBegun, 0u);
        for (const VolumeShaderKelto::RayLevel& level : own->rayLevels) ASSERT_EQ(level.poolCount, s.poolCount);
        // Last frame's record is no longer this ray's.
        EXPECT_EQ(own->findRayRecord(ctx), nullptr) << s.threads;
    }
    inst->renderEnd(core());
    for (const VolumeShaderKelto::RayLevel& level : own->rayLevels) {
        EXPECT_EQ(level.pools, nullptr);
        EXPECT_EQ(level.poolCount, 0);
    }
}

// A material with the renderer's side: one renderer material per item.
class KeltoMaterial : public Mtl, public KUtils::KeltoMaterialInterface {
public:
    // The cast has to come before the pointer turns into void*. With two base classes the
    // interface part can lie at another address than the material, and a caller casting back would
    // otherwise get the wrong one.
    void* GetInterface(ULONG id) override {
        return id == KUtils::KELTO_MATERIAL_INTERFACE_ID ? static_cast<KUtils::KeltoMaterialInterface*>(this)
                                                         : Mtl::GetInterface(id);
    }
    void* getRendererMaterial(void* item) override {
        // Kept so that the test can see which item reached the material.
        asked = item;
        return &answer;
    }
    void* asked = nullptr;
    int answer = 0;
};

TEST_F(RenderObjects, FrameBeginTakesTheNodesRendererMaterialForTheItem) {
    sim.setInt(u"rendMode", 2);
    KUtils::KRenderInstance* inst = newInstance(0);
    ASSERT_NE(inst, nullptr);
    KeltoMaterial mtl;
    Mtl plain;
    int item = 0;
    // A missing material, a material without the Kelto interface and a missing item each give
    // null. Only the last case has all it needs.
    struct Case {
        Mtl* material;
        void* item;
        void* want;
    } cases[] = {
        {nullptr, &item, nullptr}, {&plain, &item, nullptr}, {&mtl, nullptr, nullptr}, {&mtl, &item, &mtl.answer}};
    for (const Case& c : cases) {
        // Reset for each case, so a pointer found afterwards was set by this frameBegin.
        own->material = nullptr;
        node.SetMtl(c.material);
        core()->getRenderContext(0)->item = c.item;
        inst->frameBegin(0, core());
        EXPECT_EQ(own->material, c.want);
        // Checked in the null cases too, so an early way out must not keep the item.
        EXPECT_EQ(core()->getRenderContext(0)->handedOut, 0) << "the item went back";
    }
    EXPECT_EQ(mtl.asked, &item);
    // The material lives on this test's stack while the node belongs to the fixture, so the node
    // has to let go of it first.
    node.SetMtl(nullptr);
    core()->getRenderContext(0)->item = nullptr;
}

TEST_F(RenderObjects, LightInstanceOnlyForTheAtmosphericModesUnderKelto) {
    INode lightNode(u"Light");
    FireLightObject light(&lightNode, nullptr);
    ASSERT_NE(light.lightDesc, nullptr);
    core()->addLight(static_cast<FireLightsKeltoMax*>(light.lightDesc));
    // The first two cases meet every condition under either Kelto renderer. Each of the others
    // breaks just one: the atmospheric flag, the renderer's class, the node's visibility or the
    // second global context.
    struct Case {
        bool atmospheric;
        Class_ID renderer;
        bool hidden;
        bool context2;
        bool made;
    } cases[] = {
        {true, keltoProductionRendererClass(), false, true, true},
        {true, keltoGpuRendererClass(), false, true, true},
        {false, keltoProductionRendererClass(), false, true, false},
        {true, Class_ID(0x1, 0), false, true, false},
        {true, keltoProductionRendererClass(), true, true, false},
        {true, keltoProductionRendererClass(), false, false, false},
    };
    for (const Case& c : cases) {
        GetCOREInterface()->AssignCurrentRenderer(new NamedRenderer(c.renderer));
        node.Hide(c.hidden);
        krender_test::setGlobalContext2Missing(!c.context2);
        own->renderFlags = c.atmospheric ? uint32_t(VolumeShader::kFlagAtmospheric) : 0u;
        // Counted after the new renderer is assigned, so that allocation cannot be taken for a
        // leak of the light instance.
        const long hostBlocks = maxstub::hostHeapLiveBlocks();
        LightKeltoInstanceMax* inst = own->createLightInstance();
        // This switch is global, so it is put back right after the one call that needs it.
        krender_test::setGlobalContext2Missing(false);
        node.Hide(false);
        EXPECT_EQ(inst != nullptr, c.made) << c.atmospheric << c.hidden << c.context2;
        EXPECT_EQ(own->lightInstance, inst);
        if (!inst) {
            EXPECT_EQ(maxstub::hostHeapLiveBlocks(), hostBlocks);
            continue;
        }
        EXPECT_EQ(inst->NumLights(), 1);
        // Light is compared as a plain address, so the expected pointer is first converted to the
        // LightInterface part. Going straight from the derived object to void* could give a
        // different address.
        EXPECT_EQ(inst->Light(0), static_cast<void*>(static_cast<KUtils::LightInterface*>(
                                      static_cast<FireLightsKeltoMax*>(light.lightDesc))));
        EXPECT_STREQ(inst->name, "Emberon");
        EXPECT_EQ(inst->GetINode(), &node);
        // The caller owns the instance here. The shader's pointer is cleared as well, so that it
        // does not keep the address of a deleted object.
        delete inst;
        own->lightInstance = nullptr;
        EXPECT_EQ(maxstub::hostHeapLiveBlocks(), hostBlocks);
    }
    // The core outlives the local light object, so the light is taken out before it is destroyed.
    core()->removeLight(static_cast<FireLightsKeltoMax*>(light.lightDesc));
}

}  // namespace
