// The ray tracer itself (renderer core): the scene's primitive list (the ray
// server), the geometry manager, the lights, the camera, the sequence settings
// and the render-element list, the trace loop with transparent continuation,
// shadow rays and lighting, and the tile renderer on N threads with RGBA float
// images. No acceleration structure, GI, photons, depth of field or textures.
//
// The trace loop: nearest hit over the primitive list with one RSRay; the hit
// primitive's setIntersectionData fills the hit record, the context takes
// point, normals, object and level, then the shadeable's shade runs. colour +=
// T x result colour; T x= result transparency (taken within [0, 1]); while
// max(T) is above the threshold and fewer than maxTranspLevels transparent
// hits were taken, the same ray (same tag, level and depth) continues from
// the hit. Shadow rays run the same loop without lighting; their traced
// opacity is 1 - T. Every nested trace runs at level + 1 (below 64) with a
// new non-zero ray tag.
#pragma once

#include "platform/kelto/kelto_context.h"
#include "platform/kelto/kelto_elements.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace KUtils {
class ProgressCallback;
}

namespace KUtils {

// The camera: camToWorld maps camera space (x right, y up, looking along -z).
struct KeltoView {
    enum { kPinhole = 0, kOrthographic = 1 };
    int projection = kPinhole;
    float fov = 0.785398163f;  // horizontal field of view, radians
    float orthoWidth = 1.0f;   // orthographic: image width in world units
    float aspect = 1.0f;       // pixel aspect value
    int width = 64, height = 64;
    Transform camToWorld = kelto::identityTransform();

    // The camera ray through image position (px, py) in pixels (0, 0 the
    // top-left corner; pixel centres at +0.5): origin and unit direction.
    void cameraRay(float px, float py, Vector& origin, Vector& dir) const;
};

// Settings of the render sequence.
struct SequenceSettings {
    int threadCount = 1;
    int maxTranspLevels = 50;        // transparent hits per ray
    float transpThreshold = 0.001f;  // the loop stops below this transparency
    int shadows = 1;                 // trace shadow rays
    float lightEvalScale = 1.0f;     // light intensities x this before cutoffs
    int giOn = 0;
    int useLightSamplers = 0;        // light through newLightSampler / eval instead of evalLight
    int lightSamples = 8;            // samples of the light-sampler path
    int samplesPerPixel = 1;
    int distribution = 0;
    int elementSettings = 0;         // bit 0x4: per-light element mode
    int progressLine = 1;            // a progress line on a terminal for renders over a second
    int tileSize = 16;
    AColor background = AColor(0, 0, 0, 0);
    int motionBlur = 0;  // camera samples spread their motion-blur time over [0, 1]
    double shutterOpen = 0, shutterClose = 0;  // the camera rays' time interval
    float maxRayDistance = 1e18f;
};

// A render element of the element list.
struct RenderElementInfo {
    int typeId;
    std::string name;
    int index;  // the renderer's element index
};

// A light-select output: the lights it selects and its selection tree.
struct LightSelectNode {
    uint64_t mask;
    bool marked;
    std::vector<LightSelectNode> children;
};
struct LightSelectDescriptor {
    uint64_t lightMask;
    int elementIndex;
    int resultIndex;
    LightSelectNode root;
};

// The renderer's element-index fields (-1 = none).
struct RenderElementIndices {
    int lightResult = -1;    // L0
    int alias133 = -1;       // L1
    int alias108 = -1;       // L2
    int alias102 = -1;       // L3
    int index4 = -1;         // L4
    int index5 = -1;         // L5
    int lightSelect2 = -1;   // S2
    int lightSelect3 = -1;   // S3
    uint64_t objectSelectionMask = 0;
    uint64_t secondSelectionMask = 0;
};

// The volumes that enclose every point of the scene (renderer interface
// 2008120801).
struct GlobalVolumeList {
    std::vector<void*> volumes;
};

// An RGBA float image, rows top to bottom.
struct Image {
    int width = 0, height = 0;
    std::vector<float> rgba;
    // False (image emptied) for sizes beyond 16384 x 16384.
    bool resize(int w, int h);
    AColor at(int x, int y) const;
    // 8-bit RGBA PNG (values clamped to [0, 1]); false on failure.
    bool savePng(const std::string& path) const;
    // Colour PFM (float, bottom row first); false on failure.
    bool savePfm(const std::string& path) const;
};

// The primitives one search runs over.
class PrimitiveList : public RayServer {
public:
    void primitiveNotify(int index, GenericPrimitive* prim) override;
    int addPrimitive(int index, GenericPrimitive* prim, GenericPrimitive* generator, int64_t id) override;
    int removePrimitive(int index, GenericPrimitive* prim) override;
    std::vector<GenericPrimitive*> prims;
    int notifications = 0;
};

// The geometry manager of the sequence: generators by id.
class SimpleGeometryManager : public GeometryManager {
public:
    int newPrimitiveId() override { return nextId++; }
    bool addGenerator(GenericPrimitive* generator, void* user, int id) override;
    bool removeGenerator(GenericPrimitive* generator) override;
    int generatorCount() override { return int(entries.size()); }
    struct Entry {
        GenericPrimitive* generator;
        void* user;
        int id;
    };
    std::vector<Entry> entries;
    int nextId = 0;
};

// What the host hands every traced ray after its hits (its atmospherics):
// the segment from the ray's start to where it ended (the last hit that
// stopped it, else its far end), in world space. colour holds what the ray
// sees through the segment (unused for shadow rays) and becomes what is seen
// with the effect; transparency, all 1 on entry, becomes the segment's.
// Called on the render threads at once.
class RaySegmentShader {
public:
    virtual ~RaySegmentShader() = default;
    virtual void shadeSegment(KeltoContext* ctx, const Vector& start, const Vector& end, AColor& colour,
                              AColor& transparency) = 0;
};

// A render context of the core: the item being rendered, handed out to the
// host side and back (set up between frames).
class RenderItemContext {
public:
    // The current item (null: none), counted as handed out.
    void* acquireCurrentItem() {
        if (item) ++handedOut;
        return item;
    }
    void releaseItem(void* i) {
        if (i && handedOut > 0) --handedOut;
    }
    void* item = nullptr;
    int handedOut = 0;
};

// Scene, settings and view are set up between renders on one thread; the
// shading operations run on the render threads, each on its own contexts.
class KeltoRenderer {
public:
    enum { kMaxRenderThreads = 256 };

    KeltoRenderer();
    virtual ~KeltoRenderer();
    KeltoRenderer(const KeltoRenderer&) = delete;
    KeltoRenderer& operator=(const KeltoRenderer&) = delete;

    // Scene. Primitives and lights are not owned.
    void addPrimitive(GenericPrimitive* prim);
    void addLight(LightInterface* light);
    void removeLight(LightInterface* light);
    void clearScene();
    // Asks every registered generator to add its primitives to the list
    // (addToRayServer) after removing what they added before.
    void compileGeometry();
    // The reverse: every generator removes its primitives.
    void releaseGeometry();
    const std::vector<LightInterface*>& getLights() const { return lights; }
    PrimitiveList& getRayServer() { return primitives; }
    GeometryManager* getGeometryManager() { return &geometry; }
    SequenceSettings& getSettings() { return settings; }
    // The number of render threads a render runs (the setting within 1..256):
    // thread indices of contexts are below it.
    int getThreadCount() const {
        const int n = settings.threadCount;
        return n < 1 ? 1 : (n > kMaxRenderThreads ? int(kMaxRenderThreads) : n);
    }
    KeltoView& getView() { return view; }
    AdaptiveSampler* getAdaptiveSampler() { return &adaptive; }
    RandomGenerator* getRandomGenerator() { return &random; }
    // Render elements. addRenderElement gives the element a colour channel
    // of the render's descriptor (alias = type id) and answers its index; call
    // it before rendering (the descriptor replaces one set before).
    int addRenderElement(int typeId, const char* name);
    std::vector<RenderElementInfo>& getElementList() { return elementList; }
    const ElementDescriptorBuilder& getElementBuilder() const { return elementBuilder; }
    std::vector<LightSelectDescriptor>& getLightSelectList() { return lightSelects; }
    RenderElementIndices& getElementIndices() { return elementIndices; }
    void setElementDescriptor(const RenderElementDescriptor* d) { descriptor = d; }
    const RenderElementDescriptor* getElementDescriptor() const { return descriptor; }
    std::vector<int>& getLightSelectRemap() { return lightSelectRemap; }
    // The segment shader of every trace (not owned; null: none).
    void setSegmentShader(RaySegmentShader* shader) { segmentShader = shader; }
    RaySegmentShader* getSegmentShader() const { return segmentShader; }
    // Extension interfaces of the renderer by id (not owned; null removes).
    void setRendererInterface(int64_t id, void* iface);
    // The core's render contexts: 0 the frame's; null for any other index.
    RenderItemContext* getRenderContext(int index) { return index == 0 ? &renderContext : nullptr; }

    // Shading operations (the context's operations arrive here).
    virtual KeltoContext* spawnContext(KeltoContext* parent, int kind);
    virtual KeltoContext* spawnRayContext(KeltoContext* parent, int rayType, const AColor& weight);
    virtual void releaseContext(KeltoContext* ctx);
    virtual void trace(KeltoContext* ctx);
    virtual bool nextHit(KeltoContext* ctx);
    virtual AColor lightPoint(KeltoContext* ctx, BRDFSampler* brdf, int flags);
    virtual AColor giIrradiance(KeltoContext* ctx);
    virtual bool addEnclosingVolume(KeltoContext* ctx, void* object, int a, int b, int c);
    virtual void setHitRecord(KeltoContext* ctx, int kind, const HitRecord& rec);
    virtual void* getRendererInterface(int64_t id);
    // The element index of a light-select index (the remap table, else itself).
    virtual int getRemappedLightSelectIndex(int index);

    // A camera context of thread td for image position (px, py), seeded by
    // the pixel and sample so that results do not depend on the thread.
    KeltoContext* newCameraContext(KeltoThreadData& td, int x, int y, int sample);

    // Renders the view into image on the settings' thread count. False when
    // aborted (through abort or the progress callback) or out of memory; the
    // image holds what was rendered. A thread that cannot start leaves its
    // tiles to the others.
    bool render(Image& image);
    // One image per render element of the last render (element index order):
    // camera rays carry two element records (the first and the second), and
    // each element's pixel is the sum of its channel in both, averaged over
    // the pixel's samples.
    const std::vector<Image>& getElementImages() const { return elementImages; }
    void abort() { aborted.store(true, std::memory_order_relaxed); }
    bool isAborted() const { return aborted.load(std::memory_order_relaxed); }
    // Abort and progress through a progress callback (getAbort, setTotal, setProgress).
    void setProgressCallback(ProgressCallback* p) { progress = p; }
    ProgressCallback* getProgressCallback() const { return progress; }

    // Statistics of the last render (and of traces outside it).
    int64_t hitCount() const { return hits.load(std::memory_order_relaxed); }
    int64_t traceCount() const { return traces.load(std::memory_order_relaxed); }
    void addStats(const KeltoThreadData& td);
    void resetStats();
    // Number of bad-input events (a bad distance, non-finite shade result,
    // too deep trace, degenerate ray) since the last resetStats.
    int64_t badEventCount() const { return badEvents.load(std::memory_order_relaxed); }

    // The data of render thread threadIndex (made on first use, kept until
    // the renderer goes; call it from one thread outside a render).
    KeltoThreadData* getThreadData(int threadIndex);

protected:
    // The context spawnContext and spawnRayContext make.
    KeltoContext* makeContext(KeltoContext* parent, int kind);
    // One search: nearest hit beyond ray.tmin; false on a bad distance.
    bool search(RSRay& ray);
    void takeHit(KeltoContext* ctx, RSRay& ray);
    void badInput(const char* what);
    void renderTiles(KeltoThreadData& td, Image& image, std::atomic<int>& nextTile, int tilesX, int tilesY);

    SequenceSettings settings;
    KeltoView view;
    PrimitiveList primitives;
    SimpleGeometryManager geometry;
    std::vector<LightInterface*> lights;
    std::vector<GenericPrimitive*> compiledGenerators;
    AdaptiveSampler adaptive;
    RandomGenerator random;
    std::vector<RenderElementInfo> elementList;
    std::vector<LightSelectDescriptor> lightSelects;
    RenderElementIndices elementIndices;
    std::vector<int> lightSelectRemap;
    const RenderElementDescriptor* descriptor = nullptr;
    ElementDescriptorBuilder elementBuilder;
    RenderItemContext renderContext;
    std::vector<std::pair<int64_t, void*>> interfaces;
    ProgressCallback* progress = nullptr;
    RaySegmentShader* segmentShader = nullptr;
    std::atomic<bool> aborted{false};
    std::atomic<int64_t> hits{0};
    std::atomic<int64_t> traces{0};
    std::atomic<int64_t> badEvents{0};
    std::atomic<int> tilesDone{0};
    std::vector<KeltoThreadData*> threads;
    std::vector<Image> elementImages;
};

// The renderer core of a render: one object holds the core's and the
// renderer's roles.
typedef KeltoRenderer KeltoCore;

}  // namespace KUtils
