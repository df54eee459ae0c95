// The host plug-in: the frame road of render objects and instances, the
// geometry manager and generators, the render global contexts, and the
// exports looked up at run time.
#include "platform/kelto/krender/krender_host.h"
#include "platform/kelto/krender/krender_queries.h"
#include "platform/kelto/krender/krender_scene.h"
#include "platform/max/max_interface.h"
#include "platform/max/max_interface_testing.h"
#include "platform/win/win32.h"
#include "tests/support/recording_kelto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace krender_tests {
namespace {

using namespace KUtils;
using KUtils::AColor;
using KUtils::Color;

// Renders small scenes through the host plug-in and checks the order of callbacks, the pixels, the
// registered geometry, the global contexts and the exports found by name. The test object and its
// instance write each callback into one process-wide log, which the first test clears and then
// compares as a whole. The usual path is beginRender, which makes a renderer current, then
// renderFrame for each time, then endRender, which takes the current renderer and the scene lights
// away again. Several tests switch process-wide state such as hidden exports, the renderer class
// or the atmospherics, and put it back before they end.
std::vector<std::string>& events() {
    static std::vector<std::string> e;
    return e;
}

// A generator that adds its owner primitive to the ray server.
struct OwnerGenerator : DynamicPrimitive<StaticBox> {
    explicit OwnerGenerator(GenericPrimitive* owner) : owner(owner) {}
    int addToRayServer(RayServer* server, int index) override {
        // The owner goes in as the primitive and this object as its generator. Rays therefore hit
        // the owner's shape, while the owner's generator pointer leads back here, which the first
        // test checks on the ball.
        server->addPrimitive(index, owner, this, registrationId);
        return 0;
    }
    int removeFromRayServer(RayServer* server, int index) override {
        server->removePrimitive(index, owner);
        return 0;
    }
    GenericPrimitive* owner;
    // Stays -1 until registerPrimitive draws an id from the geometry manager.
    int registrationId = -1;
};

struct TestInstance : KRenderInstance {
    // The generator is a member and its address is what gets registered, so that address is good
    // only while the instance lives.
    TestInstance(GenericPrimitive* prim) : generator(prim) {}
    ~TestInstance() override { events().push_back("~instance"); }
    void renderBegin(TimeValue, KeltoCore*) override { events().push_back("instance.renderBegin"); }
    void frameBegin(TimeValue, KeltoCore*) override {
        // The override doesn't call the base method, so it has to set the flag itself.
        flags |= kFrameBegun;
        events().push_back("instance.frameBegin");
    }
    void registerPrimitive(KeltoCore* core) override {
        GeometryManager* gm = core->getGeometryManager();
        // Two ids are drawn: the first registers the generator, the second is for the primitive
        // that the generator adds. The second must be stored before addGenerator, so that
        // addToRayServer finds it whenever it is called.
        const int id = gm->newPrimitiveId();
        generator.registrationId = gm->newPrimitiveId();
        gm->addGenerator(&generator, &generator, id);
        events().push_back("instance.registerPrimitive");
    }
    void frameEnd(KeltoCore* core) override {
        // With clear geometry on, each frame starts without this generator and registerPrimitive
        // puts it back. With it off, the generator is left registered after the frame.
        if (needsClearGeometry(core)) core->getGeometryManager()->removeGenerator(&generator);
        events().push_back("instance.frameEnd");
    }
    void renderEnd(KeltoCore*) override { events().push_back("instance.renderEnd"); }
    OwnerGenerator generator;
};

struct TestObject : KRenderObject {
    explicit TestObject(GenericPrimitive* prim) : prim(prim) {}
    int init(void* state, INode* n, KeltoCore* c) override {
        events().push_back("object.init");
        // Notes whether the global context already names this core while init runs. Objects may
        // look the core up there during init, so beginRender has to make the renderer current
        // first.
        currentDuringInit = getRenderGlobalContext()->getCurrentCore() == c;
        return KRenderObject::init(state, n, c);
    }
    KRenderInstance* newRenderInstance(INode* n, KeltoCore* c, int id) override {
        TestInstance* inst = new TestInstance(prim);
        // Binds the instance to this object, the node, the core and the id before it is handed
        // over. The test object keeps no pointer and never deletes it; the renderer's side does,
        // which is the last event in the log.
        inst->init(this, n, c, id);
        events().push_back("object.newRenderInstance");
        return inst;
    }
    void renderBegin(TimeValue, KeltoCore*) override { events().push_back("object.renderBegin"); }
    void frameBegin(TimeValue, KeltoCore*) override { events().push_back("object.frameBegin"); }
    void frameEnd(KeltoCore*) override { events().push_back("object.frameEnd"); }
    void renderEnd(KeltoCore*) override { events().push_back("object.renderEnd"); }
    GenericPrimitive* prim;
    bool currentDuringInit = false;
};

TEST(KRenderHost, FrameRoadRegistersGeneratorsAndRendersTheirPrimitives) {
    events().clear();
    SurfaceShadeable white(AColor(1, 1, 1, 1));
    // No light is added to the scene, so emission is the only source of colour and the centre
    // pixel must be exactly 0.25.
    white.emission = AColor(0.25f, 0.25f, 0.25f, 0);
    SpherePrimitive ball(Vector(0, 0, 0), 1.0f, &white);
    // Declared outside the inner block so that it outlives the renderer that holds its address.
    // The block also ends the renderer before the log is compared, so events of its teardown would
    // be seen too.
    TestObject object(&ball);
    {
        KRenderer renderer;
        KeltoCore& core = renderer.getCore();
        core.getSettings().progressLine = 0;
        // In an 8 by 8 image taken from 5 units away, pixel (4, 4) lands on the unit sphere and
        // the corner (0, 0) misses it, which gives alpha 1 and 0.
        core.getView().width = core.getView().height = 8;
        core.getView().camToWorld.offs = Vector(0, 0, 5);
        renderer.addRenderObject(&object, nullptr, nullptr);
        // Adding an object doesn't make the renderer current; beginRender does that.
        EXPECT_EQ(getRenderGlobalContext()->getCurrentRenderer(), nullptr);
        ASSERT_TRUE(renderer.beginRender(0));
        EXPECT_TRUE(object.currentDuringInit);
        EXPECT_EQ(getRenderGlobalContext()->getCurrentRenderer(), &renderer);
        ASSERT_EQ(renderer.getInstances().size(), 1u);
        Image image;
        ASSERT_TRUE(renderer.renderFrame(0, image));
        EXPECT_FLOAT_EQ(image.at(4, 4).r, 0.25f);  // the sphere through its generator
        EXPECT_EQ(image.at(4, 4).a, 1.0f);
        EXPECT_EQ(image.at(0, 0).a, 0.0f);
        EXPECT_EQ(ball.generator, &static_cast<TestInstance*>(renderer.getInstances()[0])->generator);
        EXPECT_EQ(core.getGeometryManager()->generatorCount(), 0);  // cleared at frame end
        EXPECT_TRUE(core.getRayServer().prims.empty());
        // Without clear geometry the generator stays registered.
        renderer.getSettings().clearGeometry = 0;
        // The setting is changed between two frames of one render and takes effect at once,
        // because frameEnd asks for it anew. The first frame left no generators, so a single one
        // remains now.
        ASSERT_TRUE(renderer.renderFrame(0, image));
        EXPECT_EQ(core.getGeometryManager()->generatorCount(), 1);
        renderer.endRender();
        EXPECT_EQ(getRenderGlobalContext()->getCurrentRenderer(), nullptr);
    }
    // The five frame events appear twice, once for each frame, between one set of render events.
    // Begin calls go to the object before its instance and end calls to the instance before its
    // object. The instance is destroyed only after the object's renderEnd.
    const std::vector<std::string> expected = {
        "object.init", "object.newRenderInstance", "object.renderBegin", "instance.renderBegin",
        "object.frameBegin", "instance.frameBegin", "instance.registerPrimitive", "instance.frameEnd",
        "object.frameEnd", "object.frameBegin", "instance.frameBegin", "instance.registerPrimitive",
        "instance.frameEnd", "object.frameEnd", "instance.renderEnd", "object.renderEnd", "~instance"};
    EXPECT_EQ(events(), expected);
}

TEST(KRenderHost, NeedsClearGeometryAndProductionIPRFollowTheCurrentRenderer) {
    KRenderer renderer;
    EXPECT_TRUE(needsClearGeometry(&renderer.getCore()));  // not current: the default
    EXPECT_FALSE(isProductionIPR());
    renderer.getSettings().clearGeometry = 0;
    renderer.getSettings().productionIPR = 1;
    // Both settings were changed beforehand, but the free functions read them only through the
    // current renderer, so the answers change here. After endRender isProductionIPR is false again
    // although the setting is still 1.
    ASSERT_TRUE(renderer.beginRender(0));
    EXPECT_FALSE(needsClearGeometry(&renderer.getCore()));
    EXPECT_TRUE(isProductionIPR());
    renderer.endRender();
    EXPECT_FALSE(isProductionIPR());
}

TEST(KRenderHost, MotionBlurRecordsOfTheRendererObject) {
    KRenderer renderer;
    INode* node = reinterpret_cast<INode*>(&renderer);  // only compared
    double start = 0, end = 0;
    // A node with no record and a null renderer both answer false, so a caller can't take the
    // zeros in start and end for a real interval.
    EXPECT_FALSE(getMoblurInterval(node, &renderer, start, end));
    EXPECT_FALSE(getMoblurInterval(node, nullptr, start, end));
    renderer.setNodeMotionBlurInterval(node, -80, 80);
    ASSERT_TRUE(getMoblurInterval(node, &renderer, start, end));
    EXPECT_EQ(start, -80);
    EXPECT_EQ(end, 80);
    // The interval set for one node doesn't become the renderer's own: that one, like the scene
    // offset, is null until its setter has been called.
    EXPECT_EQ(renderer.getMotionBlurInterval(), nullptr);
    EXPECT_EQ(renderer.getSceneOffset(), nullptr);
    renderer.setMotionBlurInterval(0, 160);
    renderer.setSceneOffset(1, 2, 3);
    EXPECT_EQ(renderer.getMotionBlurInterval()->end, 160);
    EXPECT_EQ(renderer.getSceneOffset()->offset[2], 3);
    int marker = 0;
    // An interface stored on the core is read back through the renderer by the same id; an id that
    // was never set gives null.
    renderer.getCore().setRendererInterface(0x2018191203LL, &marker);
    EXPECT_EQ(renderer.getInterface(0x2018191203LL), &marker);
    EXPECT_EQ(renderer.getInterface(0x2018310523LL), nullptr);
}

TEST(KRenderHost, RunTimeLookupsFindTheExportsUnlessHidden) {
    // Real dynamic symbols of the loaded library.
    void* self = dlopen("libkrender2018.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(dlsym(self, kGetKeltoProgressCallbackName), reinterpret_cast<void*>(&getKeltoProgressCallback));
    EXPECT_EQ(dlsym(self, kGetRenderGlobalContext2Name), reinterpret_cast<void*>(&getRenderGlobalContext2));
    dlclose(self);
    // Through the module as the library asks for it.
    HMODULE module = GetModuleHandleW(u"krender2018.dlr");
    ASSERT_NE(module, nullptr);
    typedef ProgressCallback* (*GetProgress)();
    typedef KeltoRenderGlobalContext2* (*GetContext2)();
    FARPROC p = GetProcAddress(module, kGetKeltoProgressCallbackName);
    ASSERT_NE(p, nullptr);
    // The pointer has to be cast back to the function's real signature before it is called; void
    // (*)() is only a step on the way.
    ProgressCallback* progress = reinterpret_cast<GetProgress>(reinterpret_cast<void (*)()>(p))();
    EXPECT_EQ(progress, getKeltoProgressCallback());
    EXPECT_EQ(progress->getAbort(), 0);
    FARPROC c = GetProcAddress(module, kGetRenderGlobalContext2Name);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(reinterpret_cast<GetContext2>(reinterpret_cast<void (*)()>(c))(), nullptr);
    EXPECT_EQ(GetProcAddress(module, "getRenderGlobalContext2"), nullptr);  // undecorated: no
    // Hidden exports and a missing context.
    krender_test::hideExport(kGetRenderGlobalContext2Name, true);
    EXPECT_EQ(GetProcAddress(module, kGetRenderGlobalContext2Name), nullptr);
    EXPECT_NE(GetProcAddress(module, kGetKeltoProgressCallbackName), nullptr);
    krender_test::hideExport(kGetRenderGlobalContext2Name, false);
    krender_test::hideExport(kGetKeltoProgressCallbackName, true);
    EXPECT_EQ(GetProcAddress(module, kGetKeltoProgressCallbackName), nullptr);
    krender_test::hideExport(kGetKeltoProgressCallbackName, false);
    // This is a different case from a hidden export: the function is there and can be called, but
    // it answers null. A caller has to check both the lookup and the result.
    krender_test::setGlobalContext2Missing(true);
    EXPECT_EQ(getRenderGlobalContext2(), nullptr);
    krender_test::setGlobalContext2Missing(false);
}

TEST(KRenderHost, TheCurrentKeltoRendererLeadsToTheModuleAndItsProgressCallback) {
    const int dll = registerKeltoRendererClasses();
    ASSERT_GE(dll, 0);
    EXPECT_EQ(registerKeltoRendererClasses(), dll);  // once
    Interface* host = GetCOREInterface();
    // Drops whatever renderer an earlier test left, so that GetCurrentRenderer has to make one of
    // the class chosen on the next line.
    host->AssignCurrentRenderer(nullptr);
    host->SetRendererClass(kKeltoProductionRendererClassID);
    Renderer* current = host->GetCurrentRenderer();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->ClassID(), kKeltoProductionRendererClassID);
    // The way from a renderer to its module: the class id finds the class entry, the entry's
    // number finds the module description, and its handle serves GetProcAddress.
    ClassEntry* entry = host->GetDllDir().ClassDir().FindClass(RENDERER_CLASS_ID, current->ClassID());
    ASSERT_NE(entry, nullptr);
    const DllDesc* module = host->GetDllDir().GetDllDescription(entry->DllNumber());
    ASSERT_NE(module, nullptr);
    FARPROC p = GetProcAddress(module->Handle(), kGetKeltoProgressCallbackName);
    ASSERT_NE(p, nullptr);
    typedef ProgressCallback* (*GetProgress)();
    EXPECT_EQ(reinterpret_cast<GetProgress>(reinterpret_cast<void (*)()>(p))(), getKeltoProgressCallback());
    EXPECT_NE(host->GetDllDir().ClassDir().FindClass(RENDERER_CLASS_ID, kKeltoGPURendererClassID), nullptr);
    // The interface is shared by the whole process, so the default class is put back for the tests
    // that follow.
    host->AssignCurrentRenderer(nullptr);
    host->SetRendererClass(kDefaultRendererClassID);
}

struct HostLight : KRenderLight {
    // Hands out the address of its own member, so the light found in the instance can be compared
    // by address and is valid as long as the lamp.
    LightInterface* getLightInterface() override { return &light; }
    PointLight light{Vector(0, 0, 3), AColor(1, 1, 1, 1)};
};

TEST(KRenderHost, GlobalContext2FillsTheSceneLightsIntoAnInstance) {
    KRenderer renderer;
    HostLight lamp;
    renderer.addLight(&lamp);
    Image image;
    renderer.getCore().getSettings().progressLine = 0;
    renderer.getCore().getView().width = renderer.getCore().getView().height = 1;
    // Works without an earlier beginRender. As endRender hasn't been called yet, the scene lights
    // are still in place for fillObjectProperties to copy into the instance.
    ASSERT_TRUE(renderer.renderFrame(0, image));
    KRenderInstance inst;
    getRenderGlobalContext2()->fillObjectProperties(&inst, nullptr);
    ASSERT_EQ(inst.NumLights(), 1);
    EXPECT_EQ(inst.Light(0), &lamp.light);
    renderer.endRender();
    // The core lets go of the lights at the end of the render, so it holds no pointer to a lamp
    // that may be destroyed before it.
    EXPECT_TRUE(renderer.getCore().getLights().empty());
    const Interval forever = inst.validity(0);
    EXPECT_EQ(forever.Start(), TIME_NegInfinity);
    EXPECT_EQ(forever.End(), TIME_PosInfinity);
}

TEST(KRenderHost, RecordingRendererLogsTheContextOperations) {
    test_support::RecordingKelto k;
    test_support::RecordingRenderer& r = k.renderer;
    // With scripting on, the recorder answers with the values set here instead of shading, and
    // still logs each call.
    r.scriptTrace = true;
    r.traceColour = AColor(0.5f, 0.25f, 0, 1);
    r.traceOpacity = AColor(1, 1, 1, 1);
    // The root is at level 0, so a context spawned from it is at level 1.
    KeltoContext* c = k.ctx->spawn(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->levelIndex, 1);
    c->trace();
    EXPECT_EQ(c->tracedColor.g, 0.25f);
    KeltoContext* refl = k.ctx->spawnRay(0x8000, AColor(0.5f, 0.5f, 0.5f, 1));
    refl->release();
    r.scriptLight = true;
    r.lightAnswer = AColor(1, 2, 3, 0);
    DiffuseBRDF brdf(AColor(1, 1, 1, 1));
    // The scripted answer arrives twice: as the return value and in the context's result.
    EXPECT_EQ(c->lightWithBRDF(&brdf, 1).b, 3.0f);
    EXPECT_EQ(c->result.colour.b, 3.0f);
    HitRecord h = HitRecord();
    h.point = Vector(1, 2, 3);
    c->setHitRecord(2, h);
    EXPECT_EQ(c->hitPoint, Vector(1, 2, 3));
    EXPECT_TRUE(c->addEnclosingVolume(&brdf, 1, 1, 1));
    r.scriptNextHit = true;
    // One record is queued, so the first nextHit succeeds and the second finds nothing. Both calls
    // are logged.
    r.nextHits.push_back(h);
    EXPECT_TRUE(c->nextHit());
    EXPECT_FALSE(c->nextHit());
    c->release();
    // The flags 0x8000 are logged in decimal, as 32768. Calls are numbered from zero, so calls[1]
    // is the trace and calls[2] the spawnRay checked below.
    EXPECT_EQ(r.text(), "spawn 1\ntrace\nspawnRay 32768\nrelease\nlight\nsetHitRecord 2\nenclosing\nnextHit\nnextHit\nrelease\n");
    EXPECT_EQ(r.count("release"), 2);
    EXPECT_EQ(r.calls[1].level, 1);
    EXPECT_EQ(r.calls[2].colour.r, 0.5f);
    EXPECT_EQ(k.thread->liveContexts(), 1);  // the root
}


// An atmospheric of the host's scene that tints what it is handed.
class TintAtmospheric : public Atmospheric {
public:
    void Shade(ShadeContext& sc, const Point3& p0, const Point3& p1, ::Color& colour, ::Color& trans,
               BOOL) override {
        const bool shadow = sc.mode == 1;
        (shadow ? shadows : cameras).fetch_add(1);
        auto* kelto = static_cast<KeltoShadeContext*>(&sc);
        // Counts segments that break the contract: a foreign shade context, one without a renderer
        // context, or one of zero length. The class id is tested first, so the context member is
        // read only when the cast was right.
        if (sc.ClassID() != kKeltoShadeContextClassID || !kelto->context || p0 == p1) bad.fetch_add(1);
        // Adds to green alone, so the effect shows as a difference between green and red whatever
        // the surface's brightness is.
        colour = ::Color(colour.r, colour.g + 0.5f, colour.b);
        trans = ::Color(trans.r * 0.5f, trans.g * 0.5f, trans.b * 0.5f);
    }
    // Atomic because the scene is rendered with two threads, which may call Shade at the same
    // time.
    std::atomic<int> cameras{0}, shadows{0}, bad{0};
};

TEST(KRenderHost, EveryRayGoesThroughTheAtmosphericsOfTheScene) {
    maxstub::resetScene();
    TintAtmospheric tint;
    ASSERT_TRUE(GetCOREInterface()->AddAtmosphere(&tint));
    KRenderer renderer;
    KeltoCore& core = renderer.getCore();
    core.getSettings().progressLine = 0;
    core.getSettings().threadCount = 2;
    SurfaceShadeable white{AColor(0.8f, 0.8f, 0.8f, 1)};
    PlanePrimitive floor(Vector(0, 0, 0), Vector(0, 0, 1), &white);
    PointLight light(Vector(0, 0, 3), AColor(1, 1, 1, 1), 5.0f);
    core.addPrimitive(&floor);
    core.addLight(&light);
    KeltoView& v = core.getView();
    // Orthographic rays are parallel, so all 64 pixels of the 8 by 8 view reach the endless floor.
    // With one light that makes 64 camera segments and 64 shadow segments.
    v.projection = KeltoView::kOrthographic;
    v.width = v.height = 8;
    v.camToWorld.offs = Vector(0, 0, 5);
    ASSERT_TRUE(renderer.beginRender(0));
    Image image;
    ASSERT_TRUE(renderer.renderFrame(0, image));
    EXPECT_EQ(tint.cameras.load(), 64);
    EXPECT_EQ(tint.shadows.load(), 64);  // one shadow ray per lit floor point
    EXPECT_EQ(tint.bad.load(), 0);
    const AColor c = image.at(4, 4);
    // Surface and light are grey, so red and green would be equal without the atmospheric. The 0.5
    // between them is its tint, applied once to the camera ray.
    EXPECT_FLOAT_EQ(c.g - c.r, 0.5f);
    renderer.endRender();
    EXPECT_EQ(core.getSegmentShader(), nullptr);
    // The atmospheric is a local variable that was handed to the process-wide scene, so the scene
    // is emptied before it goes out of scope.
    maxstub::resetScene();
}

}  // namespace
}  // namespace krender_tests
