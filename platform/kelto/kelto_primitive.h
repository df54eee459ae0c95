// The ray tracer's geometry side: the ray record shared by every intersection
// test of one search, the hit record a primitive fills for shading, the
// primitive interface, the primitive-shaped generator that adds primitives to
// a ray server, and the geometry manager that holds the generators of a frame.
//
// A search runs every primitive of the ray server against one RSRay: each
// intersect may shrink hitDist (only below its current value and above tmin)
// and set hitPrimitive itself; the nearest one wins.
#pragma once

#include "platform/kelto/kelto_vec.h"

#include <cstdint>

namespace KUtils {

class KeltoContext;
class GenericPrimitive;
class Shadeable;
class KeltoShadeInstance;
class KeltoShadeData;
class RayServer;

// The ray of one nearest-hit search.
struct RSRay {
    Vector origin;
    Vector direction;  // as the context gives it (unit length for the stand-in's rays)
    float tmin;        // hits must lie strictly beyond tmin
    float tmax;
    float hitDist;                    // tmax until something is hit
    GenericPrimitive* hitPrimitive;   // set by the hitting primitive
    void* hitObject;                  // free for the hitting primitive (the volume of a volume hit)
    uint64_t userValue;               // handed over to the hit record
    KeltoContext* context;            // the shading context of the ray
    int32_t hitFlags;                 // free for the hitting primitive (the stand-in's: 1 = back face)
};

// What a hit offers to shading (filled by setIntersectionData).
struct HitRecord {
    GenericPrimitive* primitive;
    Shadeable* shadeable;
    KeltoShadeInstance* shadeInstance;
    KeltoShadeData* shadeData;
    void* fourthObject;
    void* instanceObject;
    uint64_t userValue;
    float hitDist;
    Vector point;
    Vector normal;          // geometric normal
    Vector shadingNormal;   // normal used for shading
    int32_t cleared;
    int32_t levelIndex;
    int32_t backFace;       // 1 when the ray leaves the object here (its direction along the normal)
    int32_t index;          // -1 unless the primitive uses it
};

// The box of a primitive: minimum x, y, z, maximum x, y, z.
struct StaticBox {
    float b[6];
};

// The renderer's primitive interface (slots in order). A primitive that
// forwards its per-hit objects to the generator that added it does so through
// `generator`, which the ray server sets.
class GenericPrimitive {
public:
    GenericPrimitive() : generator(nullptr), primitiveId(-1) {}
    virtual ~GenericPrimitive() {}                                            // 0
    virtual int getFlags() { return 0; }                                       // 1
    // Template forwarding to addToRayServer with the third argument as the ray server.
    virtual int addTo(int index, void* unused, RayServer* server) { (void)unused; return addToRayServer(server, index); }  // 2
    // The server's first operation with (index, this), then removeFromRayServer.
    virtual int removeFrom(RayServer* server, int index);                      // 3
    virtual int getMotionFlags() { return 0; }                                 // 4
    virtual Vector& getVelocity(Vector& out) { out = Vector(); return out; }   // 5
    virtual Vector& getVelocity2(Vector& out) { return getVelocity(out); }     // 6
    virtual void setIntersectionData(RSRay& ray, HitRecord& hit);             // 7: the generator's, else a plain record
    virtual int getMaterialId() { return -1; }                                 // 8
    virtual Shadeable* getShadeable() { return generator && generator != this ? generator->getShadeable() : nullptr; }  // 9
    virtual KeltoShadeInstance* getShadeInstance() { return generator && generator != this ? generator->getShadeInstance() : nullptr; }  // 10
    virtual KeltoShadeData* getShadeData() { return generator && generator != this ? generator->getShadeData() : nullptr; }  // 11
    virtual void* getFourthObject() { return generator && generator != this ? generator->getFourthObject() : nullptr; }  // 12
    virtual void* getInstanceObject() { return generator && generator != this ? generator->getInstanceObject() : nullptr; }  // 13
    // 0 no hit, else a hit code; a hit lowers ray.hitDist and sets ray.hitPrimitive.
    virtual int intersect(RSRay& ray) { (void)ray; return 0; }                // 14
    virtual int getTypeTag() { return 0; }                                     // 15
    virtual void getBBox(StaticBox& box) { for (float& v : box.b) v = 0; }    // 16
    virtual bool canSplit() { return false; }                                  // 17
    virtual int splitBBox(int axis, float value, StaticBox& left, StaticBox& right) {  // 18
        getBBox(left);
        right = left;
        left.b[3 + axis] = value;
        right.b[axis] = value;
        return axis;
    }
    virtual int addToRayServer(RayServer* server, int index) { (void)server; (void)index; return 0; }       // 19
    virtual int removeFromRayServer(RayServer* server, int index) { (void)server; (void)index; return 0; }  // 20

    GenericPrimitive* generator;  // the generator that added this primitive (may be itself)
    int64_t primitiveId;
};

// Generator side of a primitive object: a generator that asks to be held
// while its hits are used sets holdRequested.
class GeometryGenerator {
public:
    virtual ~GeometryGenerator() {}
    int32_t holdRequested = 0;
};

// A renderer resource with a use count.
class Resource {
public:
    virtual ~Resource() {}
    int32_t useCount = 0;
};

// A primitive that may change from frame to frame, with box kind B.
template<class B>
class DynamicPrimitive : public GenericPrimitive, public GeometryGenerator, public Resource {
public:
    typedef B BoxType;
};

// The primitives a search runs over (slots in order).
class RayServer {
public:
    // Notification that a primitive leaves the server's index slot.
    virtual void primitiveNotify(int index, GenericPrimitive* prim) = 0;                                   // 0
    // Adds prim under index (-1: anywhere); its generator and id are kept on the primitive.
    virtual int addPrimitive(int index, GenericPrimitive* prim, GenericPrimitive* generator, int64_t id) = 0;  // 1
    virtual int removePrimitive(int index, GenericPrimitive* prim) = 0;                                     // 2
    virtual ~RayServer() {}                                                                                  // 3
};

// The generators of a frame. Each registered generator is asked to add its
// primitives to the ray server when the frame's geometry is compiled.
class GeometryManager {
public:
    virtual ~GeometryManager() {}
    virtual int newPrimitiveId() = 0;
    virtual bool addGenerator(GenericPrimitive* generator, void* user, int id) = 0;
    virtual bool removeGenerator(GenericPrimitive* generator) = 0;
    virtual int generatorCount() = 0;
};

}  // namespace KUtils
