/*
 * Drives the Kelto volume shader for 3ds Max through its host-side calls: creation and deletion,
 * thread data, shade context, velocity and texture lookups, render-setting warnings and fire-light
 * nodes. Most tests run on a fixture that makes one shader from a node and a record and deletes it
 * afterwards, while the heap tests make their own so that they can compare block counts before and
 * after. The stub scene, the current renderer, the shared skip switch and the injected allocation
 * failures are state outside the shader, so the code that changes them also has to put them back.
 */
#include "kelto_render_max/host/volume_shader_kelto_max.h"

#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/prepare_render_data.h"
#include "kelto_render_max/host/render_instances_max.h"
#include "kelto_render_max/host/texture_sampler.h"
#include "platform/kelto/krender/krender.h"
#include "platform/max/max_interface_testing.h"
#include "platform/max/max_procmaps.h"
#include "tests/host/shader/shader_scene.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tools/mainplugin/fire_light_object.h"
#include "tools/mainplugin/simulator.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using KUtils::Vector;

// Counts of both heaps.
struct Heaps {
    // The member initialisers read the counters, so declaring a Heaps object is what takes the
    // snapshot. It has to stand before the allocations to be measured.
    int64_t renderer = kelto_test::stats().liveBlocks;
    long host = maxstub::hostHeapLiveBlocks();
};

// The shader keeps the addresses of node and record, so it has to be deleted in TearDown, while
// both members still exist.
struct HostShader : ::testing::Test {
    void SetUp() override {
        // Run on both sides of a test, so that nodes and lights left in the scene do not enter the
        // counts another test checks.
        maxstub::resetScene();
        ASSERT_TRUE(sim.valid());
        shader = static_cast<VolumeShaderKeltoMax*>(createVolumeShaderKeltoMax(&node, &record));
        ASSERT_NE(shader, nullptr);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the pointer may still
        // be null here.
        deleteVolumeShaderKeltoMax1(shader);
        maxstub::resetScene();
        // The renderers set by the tests are locals of the test body. The global context must not
        // carry such a pointer into the next test.
        KUtils::getRenderGlobalContext()->setCurrentRenderer(nullptr);
    }
    std::string log() const { return capture.text(); }

    test_support::LogCapture capture;
    // The log checks search for this name in the messages, so changing it here means changing the
    // expected texts too.
    INode node{u"Simulator01"};
    mainplugin::Simulator sim;
    SimulatorRenderRecord record;
    VolumeShaderKeltoMax* shader = nullptr;
};

TEST(HostShaderHeaps, EitherDeleteExportFreesTheShaderOnceInItsOwnHeap) {
    INode node(u"Simulator01");
    SimulatorRenderRecord record;
    // Both forms delete the same kind of object through a different base pointer: form 0 passes
    // the host interface, form 1 the VolumeShader part. Either one has to release the shader and
    // its render instance.
    for (int form = 0; form < 2; ++form) {
        // Taken anew in each round, so that a block leaked by form 0 is not charged to form 1.
        const Heaps before;
        IVolumeShader3dsMax* iface = createVolumeShaderKeltoMax(&node, &record);
        ASSERT_NE(iface, nullptr);
        // The render instance is the host heap's only block; the shader is
        // the renderer's.
        EXPECT_EQ(maxstub::hostHeapLiveBlocks() - before.host, 1);
        EXPECT_GT(kelto_test::stats().liveBlocks - before.renderer, 0);
        if (form == 0)
            deleteVolumeShaderKeltoMax1(iface);
        else
            deleteVolumeShaderKeltoMax2(iface->getVolumeShader());
        EXPECT_EQ(maxstub::hostHeapLiveBlocks(), before.host) << form;
        EXPECT_EQ(kelto_test::stats().liveBlocks, before.renderer) << form;
    }
    // Both exports have to accept null and do nothing.
    deleteVolumeShaderKeltoMax1(nullptr);
    deleteVolumeShaderKeltoMax2(nullptr);
}

TEST(HostShaderHeaps, ShortagesGiveNoShaderOrAShaderWithoutInstance) {
    INode node(u"Simulator01");
    const Heaps before;
    {
        // The inner block ends the injected failure before the second case, in which the shader
        // itself has to be allocated.
        kelto_test::FaultScope fail(1);
        EXPECT_EQ(createVolumeShaderKeltoMax(&node, nullptr), nullptr);
    }
    // Here the host heap fails, and -1 ends the failure. The shader comes from the renderer's heap
    // and is still made, but its render instance, a host block, is not.
    maxstub::failHostAllocation(0);
    auto* shader = static_cast<VolumeShaderKeltoMax*>(createVolumeShaderKeltoMax(&node, nullptr));
    maxstub::failHostAllocation(-1);
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(shader->renderInstance(), nullptr);
    // Every operation that needs the instance skips it.
    EXPECT_EQ(shader->updateBoundsAndTransform(false, Matrix3(), Matrix3()), nullptr);
    shader->initThreadData(false);
    EXPECT_EQ(shader->shadeData, nullptr);
    EXPECT_EQ(shader->geomGenerator.instanceObject, nullptr);
    KUtils::KeltoContext ctx;
    ctx.currentInstance = nullptr;
    shader->prepareShadeContext(&ctx);
    shader->shadeSurface(&ctx);
    EXPECT_EQ(ctx.currentInstance, nullptr);
    deleteVolumeShaderKeltoMax1(shader);
    // No instance was made, so the deletion must free the shader alone and leave the host count
    // where it started.
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), before.host);
    EXPECT_EQ(kelto_test::stats().liveBlocks, before.renderer);
}

// The base bodies of the interface are part of its contract.
class BareShader : public IVolumeShader3dsMax {
public:
    // The test below calls none of these overrides. It calls only methods left to the interface's
    // own bodies.
    VolumeShader* getVolumeShader() override { return nullptr; }
    VolumeRenderData* getRenderData() override { return nullptr; }
    Box3* getBoundingBox(Box3* out) override { return out; }
    int optimizeBigGrids(int) override { return 0; }
    bool calcMotionBlur(int) override { return false; }
    bool getMotionBlurSettings(TimeValue, INode*, const CdlMotionBlurOverride*, int*, int*, bool*) override {
        return false;
    }
    Matrix3* getSimulatorTransform(Matrix3* out, INode*, TimeValue) override { return out; }
};

TEST(HostShaderInterface, DefaultBodiesAnswerAsAgreed) {
    BareShader s;
    Matrix3 m;
    // With nothing to build, the default still reports success, while the next check shows that no
    // light is claimed as the shader's own.
    EXPECT_TRUE(s.buildFireLights(nullptr, 0));
    EXPECT_FALSE(s.isFireLightsNode(nullptr, nullptr));
    EXPECT_EQ(s.updateBoundsAndTransform(true, m, m), nullptr);
    EXPECT_EQ(s.createLightInstance(), nullptr);
    // These calls return nothing to compare. What counts is that the default bodies come back when
    // given null pointers.
    s.createFireLightsNode(nullptr);
    s.forgetFireLights();
    s.checkRenderSettings(nullptr, true);
    s.readNodeRenderProperties(nullptr);
    s.initThreadData(true);
}

TEST_F(HostShader, PartsAndHostObjectsAnswerTheirRecords) {
    EXPECT_EQ(shader->getVolumeShader(), static_cast<VolumeShader*>(shader));
    VolumeRenderData* data = shader->getRenderData();
    // The shader has several bases, whose addresses can differ within the one object. The casts
    // pick the base that each field of the record is meant to point at.
    EXPECT_EQ(data->shader, static_cast<VolumeShader*>(shader));
    EXPECT_EQ(data->iface, static_cast<IVolumeShader3dsMax*>(shader));
    EXPECT_EQ(data->node, &node);
    EXPECT_EQ(data->hostData, &record);
    // Index 1 asks for the render record. The other indices tried, among them 7 and -1, fall back
    // to the node instead of answering null.
    struct {
        int index;
        void* answer;
    } cases[] = {{1, &record}, {0, &node}, {7, &node}, {-1, &node}};
    for (const auto& c : cases) EXPECT_EQ(shader->getHostObject(c.index), c.answer) << c.index;
    // The render instance points back at its shader.
    ASSERT_NE(shader->renderInstance(), nullptr);
    EXPECT_EQ(shader->renderInstance()->shader, static_cast<VolumeShaderKelto*>(shader));
    EXPECT_EQ(shader->renderInstance()->volumeShader, shader);
    EXPECT_EQ(shader->lightInstance, nullptr);
    EXPECT_EQ(shader->fireLightObject(), nullptr);
}

TEST_F(HostShader, InstanceShadeDataMapsPointsIntoTheGrid) {
    VolumeShaderKeltoInstanceMax* inst = shader->renderInstance();
    // An arbitrary value that getIndex has to hand back, which ties the interface returned to this
    // very instance.
    inst->intQuery = 42;
    auto* data = static_cast<KUtils::DefaultKeltoShadeData*>(inst->getInterface(KUtils::DefaultKeltoShadeData::kId));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->getIndex(), 42);
    const Interval forever = inst->validity(0);
    EXPECT_TRUE(forever.InInterval(TIME_NegInfinity + 1) && forever.InInterval(TIME_PosInfinity));
    // World to grid: a scale of 2 and an offset of (1, 0, 0).
    KUtils::Transform w;
    w.m[0] = Vector(2, 0, 0);
    w.m[1] = Vector(0, 2, 0);
    w.m[2] = Vector(0, 0, 2);
    w.offs = Vector(1, 0, 0);
    KUtils::Transform frame;
    frame.m[0] = Vector(1, 0, 0);
    frame.m[1] = Vector(0, 1, 0);
    frame.m[2] = Vector(0, 0, 1);
    frame.offs = Vector(0, 0, 0);
    // The same transform is passed twice, so the expected points do not depend on which of the two
    // is used.
    shader->setNodeTransforms(w, w, frame);
    KUtils::KeltoContext ctx;
    ctx.mbTime = 0.0f;
    ctx.hitPoint = Vector(1, 2, 3);
    ctx.normal = Vector(0, 0, 1);
    // The hit point (1, 2, 3) maps to (2 x 1 + 1, 2 x 2, 2 x 3) = (3, 4, 6). A bias of 0.5 then
    // moves it against the normal in grid units, from z 6 to 5.5; taken off in world space before
    // the scaling, it would give 5. A bias of 1e-7 has to leave the point where it was, within the
    // tolerance.
    struct Case {
        float bias;
        Vector want;
    } cases[] = {{0.0f, Vector(3, 4, 6)}, {0.5f, Vector(3, 4, 5.5f)}, {1e-7f, Vector(3, 4, 6)}};
    for (const Case& c : cases) {
        shader->settings.bias = c.bias;
        const Vector g = inst->getUVW(ctx, 0);
        EXPECT_NEAR(g.x, c.want.x, 1e-5f) << c.bias;
        EXPECT_NEAR(g.y, c.want.y, 1e-5f);
        EXPECT_NEAR(g.z, c.want.z, 1e-5f);
    }
}

TEST_F(HostShader, TexturesComeFromTheRenderDataTable) {
    CheckerTexmap checker;
    shader->renderData.texmaps[kVolumeMapFire] = &checker;
    const int size[3] = {10, 20, 30};
    shader->setGridSize(size);
    for (int map : {kVolumeMapFire, kVolumeMapSmokeColour, kVolumeMapFireOpacity})
        EXPECT_EQ(shader->hasTexmap(map), map == kVolumeMapFire) << map;
    // An index outside the table has to answer false, just as an entry without a map does.
    EXPECT_FALSE(shader->hasTexmap(-1));
    EXPECT_FALSE(shader->hasTexmap(kRenderDataTexmaps));
    // The lookup is repeated by hand from the same table, time and grid size. Both ways have to
    // run the same computation, which is why the colours are compared for equality and not with a
    // tolerance.
    VolumeTextureSource src;
    src.maps = shader->renderData.texmaps;
    src.time = shader->renderData.preparedTime;
    for (int a = 0; a < 3; ++a) src.gridSize[a] = size[a];
    const Vector uvw(0.3f, 0.7f, 0.2f), p(2.0f, 15.0f, 29.0f);
    for (int map : {kVolumeMapFire, kVolumeMapOpacity}) {
        const AColor want = sampleVolumeTexture(src, map, Point3(uvw.x, uvw.y, uvw.z), Point3(p.x, p.y, p.z));
        const KUtils::AColor got = shader->SampleTexture(map, uvw, p);
        EXPECT_EQ(got.r, want.r) << map;
        EXPECT_EQ(got.g, want.g);
        EXPECT_EQ(got.b, want.b);
        EXPECT_EQ(got.a, want.a);
    }
    // Nothing was put in the table for this map, and its sample comes back with zero alpha.
    EXPECT_EQ(shader->SampleTexture(kVolumeMapOpacity, uvw, p).a, 0.0f);
    // The checker is a local that dies before TearDown deletes the shader, so the table has to
    // drop it first.
    shader->renderData.texmaps[kVolumeMapFire] = nullptr;
}

TEST_F(HostShader, VelocityReadsAVoxelOrSamplesTrilinearly) {
    Vector v;
    EXPECT_EQ(shader->getVelocity(v, Vector(1, 1, 1)).x, 0.0f) << "no frame";
    CindralFrameData* frame = shader_test::makeVelocityFrame();
    ASSERT_NE(frame, nullptr);
    shader->settings.playSpeed = 2.0f;
    shader->settings.motionBlurMultiplier = 0.5f;
    const int size[3] = {4, 4, 4};
    shader->setGridSize(size);
    // Only channel 4 is passed here, yet the checks below expect y and z as well, which the frame
    // holds in channels 5 and 6.
    ASSERT_TRUE(shader->attachChannel(frame, 7, frame->channels[4]));
    // Whole coordinates hit a cell exactly, with no half-cell shift. (1.5, 2, 1) lies midway
    // between the cells 121 and 122 and gives 121.5; (0, 0.25, 3) lies a quarter of the way from
    // 300 to 310 and gives 302.5. The cell values are linear in x, y and z, so trilinear sampling
    // reproduces them up to rounding.
    struct Case {
        Vector p;
        float base;  // the cell value of velocity x
    } cases[] = {
        {Vector(3, 2, 1), 3 + 20 + 100},     // voxel (3, 2, 1)
        {Vector(1.5f, 2, 1), 1.5f + 120},    // between x 1 and 2
        {Vector(0, 0.25f, 3), 2.5f + 300},   // a quarter up in y
    };
    for (const Case& c : cases) {
        shader->getVelocity(v, c.p);
        // Play speed x "mbmult" = 1.
        EXPECT_NEAR(v.x, c.base, 1e-4f) << c.p.x << " " << c.p.y << " " << c.p.z;
        EXPECT_NEAR(v.y, 2 * c.base, 1e-4f);
        EXPECT_NEAR(v.z, 3 * c.base, 1e-4f);
    }
    // Cell (1, 0, 0) holds 1, so the result is 1 x 3 x 0.5 = 1.5.
    shader->settings.playSpeed = 3.0f;
    EXPECT_NEAR(shader->getVelocity(v, Vector(1, 0, 0)).x, 1.5f, 1e-5f);
    // The shader reads from the frame's channels, so it has to let go of them before the frame is
    // released below.
    shader->releaseChannels();
    EXPECT_EQ(shader->getVelocity(v, Vector(3, 2, 1)).x, 0.0f) << "the frame let go";
    shader_test::releaseFrame(frame);
}

TEST_F(HostShader, RenderSettingsWarnAboutStepsAndDropTheLightCacheUnderProgressive) {
    KUtils::KRenderer renderer;
    KUtils::getRenderGlobalContext()->setCurrentRenderer(&renderer);
    // The renderer is taken from the global context, so it has to be set there before this call.
    // The checks below work by changing the settings of that renderer.
    shader->initThreadData(true);
    ASSERT_EQ(shader->currentRenderer, &renderer.getCore());
    const int size[3] = {100, 100, 100};
    shader->setGridSize(size);
    shader->settings.renderStep = 0.8f;  // sqrt(3) x 100 / 0.8 = 216.5
    sim.setInt(u"rendMode", 1);
    const std::string stepsText = "you may need to increase the Max transparency levels of Kelto to about 216.";
    // The estimate of 216.5 is cut to 216, so 215 levels bring the warning and 216 are just
    // enough.
    for (int levels : {215, 216}) {
        renderer.getCore().getSettings().maxTranspLevels = levels;
        // Searching from the present end of the log keeps a message of the first round from being
        // found again in the second.
        const size_t before = log().size();
        shader->checkRenderSettings(&sim, false);
        EXPECT_EQ(log().find(stepsText, before) != std::string::npos, levels < 216) << levels;
    }
    // Silent: no text, but the light cache is still dropped.
    renderer.getSettings().imageSamplerType = 3;
    shader->renderFlags = VolumeShader::kFlagLightCache | VolumeShader::kFlagDiffuse;
    // This mark serves all the remaining searches. The silent call has to come first, because the
    // later ones write the very text whose absence is checked.
    const size_t before = log().size();
    shader->checkRenderSettings(&sim, true);
    EXPECT_EQ(shader->renderFlags & VolumeShader::kFlagLightCache, 0u);
    EXPECT_EQ(log().find("Progressive", before), std::string::npos);
    // The silent call has already cleared the light-cache flag, so it is set again to show that
    // the call with messages clears it too.
    shader->renderFlags = VolumeShader::kFlagLightCache | VolumeShader::kFlagDiffuse;
    shader->checkRenderSettings(&sim, false);
    EXPECT_EQ(shader->renderFlags & VolumeShader::kFlagLightCache, 0u);
    EXPECT_NE(log().find("Simulator01: Using the Progressive sampler", before), std::string::npos);
    // GI with the ray-intensity clamp and emission without fire lights.
    renderer.getCore().getSettings().giOn = 1;
    renderer.getSettings().maxRayIntensityOn = 1;
    shader->renderFlags = VolumeShader::kFlagEmission;
    shader->checkRenderSettings(&sim, false);
    EXPECT_NE(log().find("without using the Emberon Fire Lights", before), std::string::npos);
}

TEST_F(HostShader, FireLightsNodeIsNotMadeWhenNotWanted) {
    registerFireLightObjectClass();
    // Mode 2 is what turns the request down: the next two tests use the same earg and al_enable
    // with modes 1 and 0, and there the node is made.
    sim.setInt(u"rendMode", 2);
    sim.setInt(u"earg", 1);
    sim.setInt(u"al_enable", 1);
    shader->createFireLightsNode(&sim);
    EXPECT_EQ(shader->fireLightObject(), nullptr);
    EXPECT_EQ(shader->renderData.fireLightNodes.count, 0);
    EXPECT_EQ(maxstub::sceneNodeCount(), 0);
    EXPECT_EQ(GetCOREInterface()->NumSceneLights(), 0);
}

TEST_F(HostShader, FireLightsNodeWhenWanted) {
    registerFireLightObjectClass();
    sim.setInt(u"rendMode", 1);
    sim.setInt(u"earg", 1);
    sim.setInt(u"al_enable", 1);
    sim.setInt(u"csubdivs", 12);
    sim.setInt(u"gisubdivs", 5);
    // Checked first, so that a missing light further down points at the creation of the node and
    // not at the settings.
    ASSERT_TRUE(needsFireLights(&shader->renderData, &sim));
    shader->createFireLightsNode(&sim);
    FireLightObject* light = shader->fireLightObject();
    ASSERT_NE(light, nullptr);
    // The field has no type of its own, so it has to hold the address of the VolumeShader base and
    // not that of the whole object.
    EXPECT_EQ(light->shader, static_cast<void*>(static_cast<VolumeShader*>(shader)));
    ASSERT_EQ(shader->renderData.fireLightNodes.count, 1);
    INode* helper = shader->renderData.fireLightNodes.data[0];
    EXPECT_EQ(helper->GetObjectRef(), light);
    EXPECT_EQ(GetCOREInterface()->GetSceneLight(0), helper);
    EXPECT_TRUE(helper->GetNodeTM(0) == Matrix3());
    // The two simulator values differ, 12 and 5, so properties written the wrong way round would
    // show.
    int caustics = 0, diffuse = 0;
    EXPECT_TRUE(helper->GetUserPropInt(u"Kelto_Caustics_Subdivs", caustics));
    EXPECT_TRUE(helper->GetUserPropInt(u"Kelto_Diffuse_Subdivs", diffuse));
    EXPECT_EQ(caustics, 12);
    EXPECT_EQ(diffuse, 5);
    // The skip switch stops the next one and clears the pointer.
    getSharedRenderState()->skipSwitch = 1;
    shader->createFireLightsNode(&sim);
    getSharedRenderState()->skipSwitch = 0;
    EXPECT_EQ(shader->fireLightObject(), nullptr);
    // Only the pointer was cleared. The node made by the first call stays listed.
    EXPECT_EQ(shader->renderData.fireLightNodes.count, 1);
}

TEST_F(HostShader, AFailedListGrowthKeepsTheNodesListedBefore) {
    registerFireLightObjectClass();
    sim.setInt(u"rendMode", 0);
    sim.setInt(u"earg", 1);
    sim.setInt(u"al_enable", 1);
    ASSERT_TRUE(needsFireLights(&shader->renderData, &sim));
    CDLUtils::CdlArray<INode*>& nodes = shader->renderData.fireLightNodes;
    // Fill the list to its capacity.
    shader->createFireLightsNode(&sim);
    // Each successful call lists one more node, and the loop below relies on that to reach the
    // capacity. If calls listed nothing while there was room, it would not end.
    ASSERT_EQ(nodes.count, 1);
    while (nodes.count < nodes.capacity) shader->createFireLightsNode(&sim);
    const int listed = nodes.count;
    INode* first = nodes.data[0];
    const int sceneNodes = maxstub::sceneNodeCount();
    {
        // The list is full, so one more entry forces it to grow, and that is where the failure
        // strikes.
        kelto_test::FaultScope fail(1);
        shader->createFireLightsNode(&sim);
    }
    EXPECT_EQ(nodes.count, listed);
    EXPECT_EQ(nodes.data[0], first);
    // The pointer speaks for the latest attempt only, so it is null although earlier nodes are
    // still listed.
    EXPECT_EQ(shader->fireLightObject(), nullptr);
    // The helper that could not be listed left the scene.
    EXPECT_EQ(maxstub::sceneNodeCount(), sceneNodes);
    EXPECT_EQ(GetCOREInterface()->NumSceneLights(), listed);
    EXPECT_NE(log().find("No memory to list the fire-light node of Simulator01"), std::string::npos);
}

TEST_F(HostShader, AFireLightObjectThatCannotBeMadeGivesNoNode) {
    // Without the class in the directory, and with a host heap that fails.
    sim.setInt(u"rendMode", 1);
    sim.setInt(u"earg", 1);
    sim.setInt(u"al_enable", 1);
    ASSERT_TRUE(needsFireLights(&shader->renderData, &sim));
    // Registered before the host heap is made to fail, so that the failing allocation is the only
    // reason left for the missing object.
    registerFireLightObjectClass();
    maxstub::failHostAllocation(0);
    shader->createFireLightsNode(&sim);
    maxstub::failHostAllocation(-1);
    EXPECT_EQ(shader->fireLightObject(), nullptr);
    EXPECT_EQ(shader->renderData.fireLightNodes.count, 0);
    EXPECT_EQ(maxstub::sceneNodeCount(), 0);
    EXPECT_NE(log().find("fire-light object of Simulator01 could not be created"), std::string::npos);
}

TEST_F(HostShader, FireLightsNodeTellsItsOwnEnabledLight) {
    // A marker value that shows whether a call writes to its output.
    int disabled = 7;
    EXPECT_FALSE(shader->isFireLightsNode(nullptr, &disabled));
    EXPECT_EQ(disabled, 7) << "untouched without fire lights";
    // The shader's light as the scene holds it, and another light.
    FireLightObject* own = new FireLightObject;
    own->shader = static_cast<VolumeShader*>(shader);
    INode* helper = GetCOREInterface()->CreateObjectNode(own);
    ASSERT_NE(helper, nullptr);
    // Makes the light description that the cast to FireLightsKeltoMax further down relies on.
    ASSERT_NE(own->createLightDesc(helper), nullptr);
    shader->fireLight = own;
    // Built with the same helper node, so the two lights have to be told apart by the object and
    // not by the node.
    FireLightObject other(helper, nullptr);
    EXPECT_TRUE(shader->isFireLightsNode(own, &disabled));
    EXPECT_FALSE(shader->isFireLightsNode(&other, &disabled));
    // Still the marker, even after the true answer. In these cases the output is written only when
    // the shader's own light turns out to be disabled.
    EXPECT_EQ(disabled, 7);
    static_cast<FireLightsKeltoMax*>(own->lightDesc)->disabled = 1;
    EXPECT_FALSE(shader->isFireLightsNode(own, &disabled));
    EXPECT_EQ(disabled, 1);
    shader->forgetFireLights();
    EXPECT_FALSE(shader->isFireLightsNode(own, &disabled));
}

TEST_F(HostShader, SlotSevenBuildsTheFireLightsOfTheLightObject) {
    FireLightObject* own = new FireLightObject;
    own->shader = static_cast<VolumeShader*>(shader);
    INode* helper = GetCOREInterface()->CreateObjectNode(own);
    ASSERT_NE(own->createLightDesc(helper), nullptr);
    auto* lights = static_cast<FireLightsKeltoMax*>(own->lightDesc);
    shader->fireLight = own;
    sim.setInt(u"subdivs", 0);
    sim.setFloat(u"lightsmult", 2.0f);
    // No helper node listed: nothing is built.
    EXPECT_TRUE(shader->buildFireLights(&sim, 0));
    // buildFireLights answers true whether or not it builds, so the proof lies here: the
    // simulator's 0 has not reached the light, which still has 4.
    EXPECT_EQ(lights->subdivisions, 4);
    // Puts the helper in the list by hand, a step that createFireLightsNode takes in the tests
    // above.
    ASSERT_TRUE(appendKeepingList(shader->renderData.fireLightNodes, helper));
    EXPECT_TRUE(shader->buildFireLights(&sim, 0));
    EXPECT_EQ(lights->subdivisions, 0);
    EXPECT_EQ(lights->samplingMode, 0);
    EXPECT_EQ(lights->sourceVolume, static_cast<void*>(static_cast<VolumeShader*>(shader)));
}

TEST_F(HostShader, MotionBlurOverrideAndTransformsOfTheInstance) {
    const CdlMotionBlurOverride over = {1, -80, 80};
    int start = 0, end = 0;
    // Starts as true, so that the check for false proves the call has written it.
    bool velocity = true;
    EXPECT_TRUE(shader->getMotionBlurSettings(0, &node, &over, &start, &end, &velocity));
    EXPECT_EQ(start, -80);
    EXPECT_EQ(end, 80);
    EXPECT_FALSE(velocity);
    // With the first field 0 the answer is false, yet the start value of the override is still
    // copied out.
    const CdlMotionBlurOverride off = {0, 3, 4};
    EXPECT_FALSE(shader->getMotionBlurSettings(0, &node, &off, &start, &end, &velocity));
    EXPECT_EQ(start, 3);

    VolumeShaderKeltoInstanceMax* inst = shader->renderInstance();
    // The reserved fields are filled with other values first, so that the checks below show the
    // update resetting them: pointer and integer to zero, each float to 1.
    inst->reservedPointer = inst;
    inst->reservedInt = 9;
    inst->reservedFloats[1] = 4.0f;
    Matrix3 first, second;
    first.SetTrans(Point3(1, 2, 3));
    second.SetTrans(Point3(4, 5, 6));
    EXPECT_EQ(shader->updateBoundsAndTransform(true, first, second), inst);
    EXPECT_EQ(inst->reservedPointer, nullptr);
    EXPECT_EQ(inst->reservedInt, 0);
    for (float f : inst->reservedFloats) EXPECT_EQ(f, 1.0f);
    // Each check reads another axis of the offsets (1, 2, 3) and (4, 5, 6), so transforms stored
    // in each other's place would show. The inverse of a pure shift by 1 in x is a shift by -1.
    EXPECT_EQ(shader->shadeInst.nodeTM.offs.y, 2.0f);
    EXPECT_EQ(shader->shadeInst.secondTM.offs.z, 6.0f);
    EXPECT_EQ(shader->shadeInst.nodeTMInverse.offs.x, -1.0f);
}

TEST_F(HostShader, ThreadDataBindsTheInstanceAndSizesThePools) {
    shader->initThreadData(false);
    EXPECT_EQ(shader->shadeData, static_cast<KUtils::KeltoShadeData*>(shader->renderInstance()));
    EXPECT_EQ(shader->geomGenerator.instanceObject, &shader->renderInstance()->record);
    // No renderer has been set in the global context at this point.
    EXPECT_EQ(shader->currentRenderer, nullptr);
    KUtils::KRenderer renderer;
    renderer.getCore().getSettings().threadCount = 3;
    KUtils::getRenderGlobalContext()->setCurrentRenderer(&renderer);
    shader->initThreadData(true);
    EXPECT_EQ(shader->currentRenderer, &renderer.getCore());
    EXPECT_EQ(shader->threadPoolCount(), 3);
    // A new thread count reaches the pools through the next initThreadData call, which has to
    // resize pools that already exist, here from 3 to 5.
    renderer.getCore().getSettings().threadCount = 5;
    shader->initThreadData(true);
    EXPECT_EQ(shader->threadPoolCount(), 5);
}

TEST_F(HostShader, ShadeContextGetsTheInstanceOfTheRenderMode) {
    LightKeltoInstanceMax light;
    // The atmospheric flag alone decides which instance is used. Without it a light instance is
    // ignored; with it a missing light instance gives null and not the render instance.
    struct Case {
        bool atmospheric;
        LightKeltoInstanceMax* lightInstance;
        void* want;
    } cases[] = {
        {false, nullptr, shader->renderInstance()},
        {false, &light, shader->renderInstance()},
        {true, &light, &light},
        {true, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        shader->renderFlags = c.atmospheric ? uint32_t(VolumeShader::kFlagAtmospheric) : 0u;
        shader->lightInstance = c.lightInstance;
        KUtils::KeltoContext ctx;
        ctx.currentInstance = nullptr;
        shader->prepareShadeContext(&ctx);
        EXPECT_EQ(ctx.currentInstance, c.want) << c.atmospheric;
    }
    // A null context has to be accepted and skipped.
    shader->prepareShadeContext(nullptr);
    // The light is a local of this test, so the shader must not still point at it when TearDown
    // deletes the shader.
    shader->lightInstance = nullptr;
}

}  // namespace
