// The renderer's host plug-in (krender2018): the render object a host object
// is seen through, the render instances of its scene instances, host lights,
// the renderer object that drives a render frame by frame over the core, the
// render global contexts, the progress callback, and the two functions a
// library looks up at run time by their decorated names.
#pragma once

#include "kelto_render_max/utils/progress_callback.h"
#include "platform/kelto/kelto_renderer.h"
#include "platform/max/max_types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#define KRENDER_API __attribute__((visibility("default")))

class INode;

namespace KUtils {

class KRenderInstance;
class KRenderer;

// The renderer's side of a host material, answered by the material's
// GetInterface with this id.
const unsigned long KELTO_MATERIAL_INTERFACE_ID = 0x13072005;
class KeltoMaterialInterface {
public:
    virtual ~KeltoMaterialInterface() {}
    // The renderer's material of the material for a render item.
    virtual void* getRendererMaterial(void* item) = 0;
};

// The host-side object of a scene object (slots in order).
class KRENDER_API KRenderObject {
public:
    KRenderObject();
    virtual ~KRenderObject();                                                    // 0
    // Keeps node and core; answers 1.
    virtual int init(void* objectState, INode* node, KeltoCore* core);          // 1
    // The instance of a scene instance of the node (null: none).
    virtual KRenderInstance* newRenderInstance(INode* node, KeltoCore* core, int id);  // 2
    // Deletes the instance.
    virtual void deleteRenderInstance(KRenderInstance* inst);                   // 3
    virtual void renderBegin(TimeValue t, KeltoCore* core);                      // 4
    virtual void renderEnd(KeltoCore* core);                                     // 5
    virtual void frameBegin(TimeValue t, KeltoCore* core);                       // 6
    virtual void frameEnd(KeltoCore* core);                                      // 7
    virtual void objectReserved8();                                              // 8

    void setDoesSceneOffset(int on) { doesSceneOffset = on; }

    int doesSceneOffset = 0;
    INode* node = nullptr;
    KeltoCore* core = nullptr;
};

// The renderer record embedded in every render instance (registered with its
// primitives).
struct KRenderInstanceRecord {
    KRenderInstance* instance;
    int32_t primitiveId;
    int32_t reserved;
};

// One scene instance of a render object (slots in order).
class KRENDER_API KRenderInstance {
public:
    enum { kFrameBegun = 4 };

    KRenderInstance();
    virtual ~KRenderInstance();                                                  // 1
    virtual KRenderInstance* Next() { return next; }                             // 2
    // The validity interval of the instance's data (forever).
    virtual Interval validity(TimeValue t) { (void)t; return Interval(); }        // 3
    virtual int NumLights() { return lightCount; }                               // 4
    virtual void* Light(int i) { return i >= 0 && i < lightCount ? lights[i] : nullptr; }  // 5
    virtual bool CastsShadowsFrom(void* light) { (void)light; return true; }     // 6
    virtual INode* GetINode() { return node; }                                   // 7
    virtual void* GetEvalObject() { return nullptr; }                            // 8
    virtual unsigned long MtlRequirements(int mtlNum, int faceNum) { (void)mtlNum; (void)faceNum; return 0; }  // 9
    virtual Vector vectorQuery10() { return Vector(0, 0, 1); }                   // 10
    virtual Vector vectorQuery11() { return Vector(0, 0, 1); }                   // 11
    virtual void fill12(Vector v[3]) { (void)v; }                                // 12
    virtual Vector vectorQuery13() { return Vector(0, 0, 0); }                   // 13
    virtual void fill14(Vector v[3]) { (void)v; }                                // 14
    virtual void fill15(Vector v[3]) { (void)v; }                                // 15
    virtual void* pointerQuery16() { return nullptr; }                           // 16
    virtual void* GetMtl() { return material; }                                  // 17
    virtual void renderBegin(TimeValue t, KeltoCore* core);                      // 18
    virtual void frameBegin(TimeValue t, KeltoCore* core);                       // 19
    virtual void registerPrimitive(KeltoCore* core);                             // 20
    virtual void frameEnd(KeltoCore* core);                                      // 21
    virtual void renderEnd(KeltoCore* core);                                     // 22
    virtual void sampleDisplacementMap() {}                                      // 23
    virtual void compileDisplacementMap() {}                                     // 24
    virtual void updateIPRState() {}                                             // 25

    // Binds the instance to its object, node, core and render id.
    void init(KRenderObject* object, INode* node, KeltoCore* core, int id);
    // Shades ctx's hit with the instance's material: the stand-in lights a
    // grey diffuse surface (the material colour) into ctx->result.
    void fullShade(KeltoContext* ctx, int flags);

    KRenderInstance* next = nullptr;
    KRenderObject* renderObject = nullptr;
    INode* node = nullptr;
    KeltoCore* core = nullptr;
    int32_t renderID = 0;
    uint32_t flags = 0;
    void* perInstanceValue = nullptr;
    KRenderInstanceRecord record;
    void* reservedPointer = nullptr;
    int32_t reservedInt = 0;
    float reservedFloats[3] = {1, 1, 1};
    int32_t lightCount = 0;
    void** lights = nullptr;  // filled by the render global context 2 (vmalloc storage)
    void* material = nullptr;
    AColor materialColour = AColor(0.5f, 0.5f, 0.5f, 1);
    float visibility = 1;
    Transform transforms[4];
    StaticBox box;
    char name[32];
    float values[3] = {0.5f, 0.5f, 0.5f};
    float multipliers[2] = {1, 1};
    int32_t switches[4] = {1, 1, 1, 1};
    int32_t intQuery = 0;  // answered by the instance's default shade data
};

// A host light of the scene (slots in order): the renderer lights with its
// light interface.
class KRENDER_API KRenderLight {
public:
    virtual ~KRenderLight();
    virtual LightInterface* getLightInterface() = 0;
    virtual void renderBegin(TimeValue t, KeltoCore* core);
    virtual void frameBegin(TimeValue t, KeltoCore* core);
    virtual void frameEnd(KeltoCore* core);
    virtual void renderEnd(KeltoCore* core);
};

// Host-side settings of the renderer object.
struct KRendererSettings {
    int motionBlur = 0;
    float mbDuration = 0.5f;  // frames
    float mbCentre = 0.0f;    // frames
    int drServer = 0;
    int maxRayIntensityOn = 0;
    int imageSamplerType = 0;
    int clearGeometry = 1;     // frameEnd removes the frame's geometry
    int productionIPR = 0;
    int renderElementFlags = 0;
};

// The renderer object: the core, the host objects and lights, and the frame
// road: renderBegin (objects, instances) once, then per frame frameBegin,
// registerPrimitive, geometry compile, the core's render, frameEnd; endRender
// runs renderEnd and deletes the instances. While a render is set up the
// renderer is the render global context's current one, and every traced ray
// goes through the atmospherics of the host's scene (Atmospheric::Shade, with
// a KeltoShadeContext whose camera space is world space; mode 1 for shadow
// rays).
class KRENDER_API KRenderer {
public:
    KRenderer();
    ~KRenderer();
    KRenderer(const KRenderer&) = delete;
    KRenderer& operator=(const KRenderer&) = delete;

    KeltoCore& getCore() { return core; }
    KRendererSettings& getSettings() { return settings; }
    int getThreadCount() { return core.getThreadCount(); }
    int getMaxTranspLevels() { return core.getSettings().maxTranspLevels; }
    bool isGIOn() { return core.getSettings().giOn != 0; }

    // Not owned. objectState is handed to init.
    void addRenderObject(KRenderObject* object, INode* node, void* objectState);
    void addLight(KRenderLight* light);

    // Becomes current and begins the render (init, newRenderInstance,
    // renderBegin); false when no render object gives an instance and none
    // was added.
    bool beginRender(TimeValue t);
    // One frame into image; false when aborted.
    bool renderFrame(TimeValue t, Image& image);
    // renderEnd, instances deleted, no longer current.
    void endRender();
    const std::vector<KRenderInstance*>& getInstances() const { return instances; }
    // Called in every frame after the frame begins and before the primitives
    // are registered: the host's own work on what the frame begin prepared.
    std::function<void(TimeValue)> framePrepared;
    // The time of the render being set up or the frame being rendered.
    TimeValue getFrameTime() const { return frameTime; }
    // Extension interfaces of the renderer object (those of its core).
    void* getInterface(int64_t id) { return core.getRendererInterface(id); }
    // Interfaces of the settings: 0x7783def9 answers the core's render-element
    // list (null while it is empty).
    void* getSettingsInterface(int64_t id) {
        if (id != 0x7783def9 || core.getElementList().empty()) return nullptr;
        return &core.getElementList();
    }

    // Optional records of the renderer object (null when absent).
    struct MotionBlurInterval {
        double start, end;  // ticks
    };
    struct SceneOffset {
        double offset[3];  // subtracted from world positions
    };
    const MotionBlurInterval* getMotionBlurInterval() const { return hasInterval ? &interval : nullptr; }
    const SceneOffset* getSceneOffset() const { return hasOffset ? &offset : nullptr; }
    void setMotionBlurInterval(double start, double end) {
        interval = MotionBlurInterval{start, end};
        hasInterval = true;
    }
    void setSceneOffset(double x, double y, double z) {
        offset = SceneOffset{{x, y, z}};
        hasOffset = true;
    }
    // A node's own motion-blur interval (answered by getMoblurInterval).
    void setNodeMotionBlurInterval(INode* node, double start, double end);
    bool findNodeMotionBlurInterval(INode* node, MotionBlurInterval& out) const;

private:
    struct ObjectEntry {
        KRenderObject* object;
        INode* node;
        void* state;
    };
    KeltoCore core;
    KRendererSettings settings;
    std::vector<ObjectEntry> objects;
    std::vector<KRenderLight*> hostLights;
    std::vector<KRenderInstance*> instances;
    std::vector<KRenderObject*> instanceOwners;
    bool begun = false;
    // The scene's atmospherics while a render is set up (null: none).
    RaySegmentShader* atmospherics = nullptr;
    TimeValue frameTime = 0;
    MotionBlurInterval interval{0, 0};
    SceneOffset offset{{0, 0, 0}};
    bool hasInterval = false, hasOffset = false;
    std::vector<std::pair<INode*, MotionBlurInterval>> nodeIntervals;
};

// The render global context: the current renderer object.
class KRENDER_API KeltoRenderGlobalContext {
public:
    virtual ~KeltoRenderGlobalContext();
    virtual KRenderer* getCurrentRenderer();
    virtual KeltoCore* getCurrentCore();
    void setCurrentRenderer(KRenderer* r) { current.store(r); }

private:
    std::atomic<KRenderer*> current{nullptr};
};

// The second render global context: fills the renderer's object properties
// of a render instance (the scene's host lights into its light list, neutral
// values, the name text).
class KRENDER_API KeltoRenderGlobalContext2 {
public:
    virtual ~KeltoRenderGlobalContext2();
    virtual void fillObjectProperties(KRenderInstance* inst, INode* node);
};

// The renderer's progress callback: progress, status text and the abort
// switch, safe to use from every render thread.
class KRENDER_API KeltoProgressCallback : public ProgressCallback {
public:
    int reserved6() override { return 0; }
    void setProgress(int n) override { progressValue.store(n); }
    int getProgress() override { return progressValue.load(); }
    void reserved12() override {}
    void setStatusText(const char* text) override;
    int getAbort() override { return abortValue.load(); }
    int reserved15() override { return 0; }
    void setAbort(int value) override;
    bool pumpsMessages() override { return false; }
    void update() override {}
    int reserved22() override { return 0; }
    void reserved23() override {}
    void reserved25() override {}
    void reserved26() override {}
    void beginThreads() override {}
    void endThreads() override {}
    void reserved29() override {}
    void reserved30() override {}
    void vprint(int level, const char* format, va_list args) override;

private:
    std::atomic<int> progressValue{0};
    std::atomic<int> abortValue{0};
};

KRENDER_API KeltoRenderGlobalContext* getRenderGlobalContext();
// True when frameEnd is to remove the frame's geometry.
KRENDER_API bool needsClearGeometry(KeltoCore* core);
KRENDER_API bool isProductionIPR();
// The node's own motion-blur interval under the renderer object; false when
// it has none.
KRENDER_API bool getMoblurInterval(INode* node, KRenderer* renderer, double& start, double& end);
// Looked up at run time by their decorated names (below).
KRENDER_API ProgressCallback* getKeltoProgressCallback();
KRENDER_API KeltoRenderGlobalContext2* getRenderGlobalContext2();

// Decorated names of the two run-time looked-up functions, and the module
// name they are found under (GetModuleHandleW / GetProcAddress).
constexpr const char* kGetKeltoProgressCallbackName = "_ZN6KUtils24getKeltoProgressCallbackEv";
constexpr const char* kGetRenderGlobalContext2Name = "_ZN6KUtils23getRenderGlobalContext2Ev";
constexpr const char* kKRenderModuleName = "krender2018.dlr";

}  // namespace KUtils

namespace krender_test {
// Makes GetProcAddress on the module answer null for a decorated name.
KRENDER_API void hideExport(const char* decoratedName, bool hidden);
// getRenderGlobalContext2 answers null while set.
KRENDER_API void setGlobalContext2Missing(bool missing);
}  // namespace krender_test
