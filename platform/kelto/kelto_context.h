// The ray tracer's per-ray shading context and the per-thread data behind it:
// the context pool, the colour-block allocator of per-light results, the
// element-record manager, ray tags and the thread's statistics. A context
// belongs to one render thread; its operations go to the renderer
// (KeltoRenderer), whose virtual operations a test renderer can record.
#pragma once

#include "kelto_render_max/utils/render_element_values.h"
#include "platform/kelto/kelto_lights.h"
#include "platform/kelto/kelto_primitive.h"
#include "platform/kelto/kelto_shading.h"

#include <cstdint>

namespace KUtils {

class KeltoRenderer;
class KeltoContext;
class KeltoThreadData;

// Hands out element-value records of the renderer's descriptor (each with its
// extra block); records go back to the manager they came from.
class ElementManager {
public:
    ElementManager() = default;
    ~ElementManager();
    ElementManager(const ElementManager&) = delete;
    ElementManager& operator=(const ElementManager&) = delete;

    void setDescriptor(const RenderElementDescriptor* d);
    const RenderElementDescriptor* getDescriptor() const { return descriptor; }
    // A zeroed record of the descriptor (extra block included), or null.
    RenderElementValues* newRecord();
    void releaseRecord(RenderElementValues* record);
    int liveRecords() const { return live; }

private:
    void freeAll();
    // The header before every record: its extra-block room and the free link.
    struct FreeRecord {
        size_t extraRoom;
        FreeRecord* next;
    };
    const RenderElementDescriptor* descriptor = nullptr;
    FreeRecord* freeList = nullptr;
    int live = 0;
};

// The shade result of a hit: the trace loop composites colour by the
// transparency in front (colour += T x colour; T x= transparency).
struct ShadeResult {
    AColor colour;
    AColor transparency;
    AColor alpha;
    AColor transparency2;
};

// A volumetric object enclosing a context's point.
struct EnclosingVolume {
    void* object;
    int32_t flags[3];
};

class KeltoContext {
public:
    enum : uint64_t {
        kRayCamera = 1ull << 0,      // camera ray (with path depth 0)
        kRayReflect = 1ull << 1,
        kRayRefract = 1ull << 2,
        kRayShadow = 1ull << 3,      // shadow ray: traced opacity, no lighting
        kRayGI = 1ull << 4,
        kRayProbe = 1ull << 26,      // enclosing-volume probe
    };
    enum { kMaxLevels = 64, kMaxEnclosing = 16 };
    enum { kKindCamera = 2 };

    KeltoContext();

    // Operations (each handled by the renderer).
    // A secondary context of this one (kind 0: a copy of this ray's state;
    // kind 1: a fresh ray from this context's hit point), at level + 1, or null.
    KeltoContext* spawn(int kind);
    // Kind with the weight as throughput, the normal and a light index.
    KeltoContext* spawn(int kind, const AColor& weight, int value, const Vector& normal, int index);
    // A ray of a ray type (reflection, continuation ...) at path depth + 1
    // with throughput x weight.
    KeltoContext* spawnRay(int rayType, const AColor& weight);
    // Gives a spawned context back to its thread's pool.
    void release();
    // Makes rec the current hit (point, normals and level taken over).
    // Kind 2 is a point inside a medium: lights reach it from every side,
    // so BRDF evaluation makes no back-face cut there (shadingFlags 0x20).
    void setHitRecord(int kind, const HitRecord& rec);
    // Adds an object to the enclosing-volume list; false when it is full.
    bool addEnclosingVolume(void* object, int a, int b, int c);
    // Lights the hit point through brdf with every light; adds the sum to
    // result.colour and answers it. Black for shadow rays.
    AColor lightWithBRDF(BRDFSampler* brdf, int flags);
    // Traces this context's ray (origin, direction, [tmin, tmax]): traced
    // colour and traced opacity.
    void trace();
    // The nearest hit of this ray beyond tmin, without shading: fills hit and
    // hitDist; false when there is none.
    bool nextHit();
    // Makes this context a photon ray from origin along dir (unit) with the
    // photon's sample value, far distance and weight.
    void initPhoton(const Vector& origin, const Vector& dir, double sampleValue, float far, const AColor& weight);
    // Global illumination at the hit (the stand-in has none: black).
    AColor getGIIrradiance();
    ElementManager* getElementManager();
    KeltoThreadData* getThreadData() const { return threadData; }
    int getThreadIndex() const;
    bool isShadowRay() const { return (rayFlags & kRayShadow) != 0; }
    // Whether the light sampling weighs samples by multiple importance.
    bool usesMIS() const { return misOn != 0; }

    // Fields by role.
    KeltoRenderer* renderer;
    KeltoThreadData* threadData;
    KeltoContext* parent;
    uint64_t rayFlags;
    // A fresh ray (spawn kind 1) copies pathDepth .. mediumObject from its
    // parent as one run, and then hitPoint .. facingNormal: a field added
    // inside these runs is inherited.
    int32_t pathDepth;   // 0 = camera ray
    int32_t depth2;      // second depth value
    int32_t rayKind;     // kKindCamera for camera rays
    int32_t rayType;     // ray type of spawnRay
    double time0, time1;  // the ray's time interval
    float mbTime;         // motion-blur time in [0, 1]
    void* currentObject;
    void* startObject;
    Vector origin;
    Vector direction;
    Vector normDirection;
    float tmin, tmax;
    AColor throughput;
    AColor throughput2;
    float mediumTransmittance[4];
    void* mediumObject;
    int32_t mediumCounter;
    uint16_t reentryCounter;
    int32_t enclosingCount;
    // Hit.
    float hitDist;
    Vector hitPoint;
    Vector normal;          // shading normal, facing the ray
    Vector geomNormal;      // geometric normal as the primitive gave it
    Vector facingNormal;    // geometric normal turned towards the ray's origin
    Vector contextVectorA;  // kept for the shade instances
    HitRecord hit;
    int32_t hitKind;
    GenericPrimitive* hitPrimitive;
    void* hitObject;
    // Trace outputs.
    AColor tracedColor;
    AColor tracedOpacity;
    int32_t transparentHits;
    ShadeResult result;
    // Shading inputs.
    AColor diffuseColor;
    uint32_t shadingFlags;  // bit 0x20: no back-face cut in BRDF evaluation
    uint8_t flagByte;
    int32_t misOn;
    float transpProb;
    float hitScalar;
    AColor hitColor;
    AColor lightColor;  // of a shadow context
    AColor power;       // of a photon
    double photonSample;
    void* hostLight;
    void* currentInstance;
    // Ray differentials as set by setReflectDerivs.
    Vector derivDirection;
    int32_t derivKind;
    float derivDistance;
    // Render elements and per-light results.
    RenderElementValues* elements[2];
    ElementManager* elementManager;
    LightingResult lightResults;
    AColor lightWeight;
    uint64_t touchedLights;
    // Indices.
    int32_t levelIndex;
    int32_t recordIndex;
    uint32_t rayTag;
    int32_t sampleOffset;
    uint64_t randomState;
    // The level that seeds the random sequences of the contexts it spawns:
    // its own level, counted from the context whose sequence its sample
    // offset set (see seedFromSampleOffset).
    int32_t randomLevel;
    int32_t samplerCounters[2];
    int64_t serial;  // serial number of the ray in its thread
    // Entries of the enclosing-volume list the renderer has written (at
    // least enclosingCount): a context goes back to its pool with these
    // cleared, so that taking it again copies the defaults without the list.
    int32_t enclosingUsed;
    // The enclosing-volume list (enclosingCount entries), kept last.
    EnclosingVolume enclosing[kMaxEnclosing];

    // Makes the random sequence of this context and of the contexts it
    // spawns a function of its sample offset alone: a context whose offset
    // stands by itself draws the same numbers whichever ray spawned it.
    void seedFromSampleOffset();
};

// Prepares the secondary context's ray differentials for a ray along dir.
void setReflectDerivs(KeltoContext* ctx, KeltoContext* secondary, const Vector& dir, int kind, float distance);

// Per render thread: index, context pool, allocators, tags, statistics.
// Every hit writes to it, so it has cache lines of its own: a neighbour's
// writes would make each read here a miss.
class alignas(64) KeltoThreadData {
public:
    KeltoThreadData(KeltoRenderer* renderer, int threadIndex, int threadCount);
    ~KeltoThreadData();
    KeltoThreadData(const KeltoThreadData&) = delete;
    KeltoThreadData& operator=(const KeltoThreadData&) = delete;

    int getThreadIndex() const { return threadIndex; }
    // A context set to its defaults (bound to this thread), or null.
    KeltoContext* acquireContext();
    void releaseContext(KeltoContext* ctx);
    // A fresh ray of parent (spawn kind 1) at this thread: a context at its
    // defaults with the parent's ray state (flags without the camera and
    // shadow bits, depths, times, current object, the parent's hit point as
    // origin and its direction, throughputs, medium, enclosing volumes, hit
    // point and normals, diffuse colour, sample offset, record index and
    // element manager), each byte written once; null when out of memory.
    KeltoContext* acquireChildContext(const KeltoContext& parent);
    // A context block (from the pool or new) whose contents the caller sets
    // in full; null when out of memory. Counted live. clean: a pooled block,
    // whose enclosing-volume list is clear.
    void* takeContextBlock(bool& clean) {
        if (FreeContext* c = freeList) {
            freeList = c->next;
            clean = true;
            ++live;
            return c;
        }
        clean = false;
        return newContextBlock();
    }
    int liveContexts() const { return live; }
    // A new non-zero ray tag, distinct among the render's threads (inline:
    // every trace takes one).
    uint32_t newRayTag() {
        // Tags of thread i are i + 1 + k * threadCount: distinct across threads.
        for (;;) {
            const uint32_t tag = uint32_t(threadIndex) + 1u + (tagCounter++) * uint32_t(threadCount);
            if (tag != 0) return tag;
        }
    }

    KeltoRenderer* renderer;
    int threadIndex;
    int threadCount;
    LightingResultsAllocator resultsAllocator;
    ElementManager elementManager;
    uint64_t randomState;
    int64_t hits = 0;          // shaded hits
    int64_t traces = 0;        // traced rays
    int64_t raySerial = 0;

private:
    void* newContextBlock();
    struct FreeContext {
        FreeContext* next;
    };
    FreeContext* freeList = nullptr;
    int live = 0;
    uint32_t tagCounter = 0;
};

// Asked on every hit by the shading side: inline.
inline int KeltoContext::getThreadIndex() const { return threadData ? threadData->threadIndex : 0; }

}  // namespace KUtils
