// Primitive defaults, the primitive list and the geometry manager.
#include "platform/kelto/kelto_renderer.h"

#include <algorithm>

namespace KUtils {

// The server is told first, while the primitive is still registered with it. A null server skips
// only that step and is still passed on to removeFromRayServer.
int GenericPrimitive::removeFrom(RayServer* server, int index) {
    if (server) server->primitiveNotify(index, this);
    return removeFromRayServer(server, index);
}

// Forwards to the generator unless the primitive is its own generator, where forwarding would
// recurse without end. The plain record below suits a primitive that computes no normal.
void GenericPrimitive::setIntersectionData(RSRay& ray, HitRecord& hit) {
    if (generator && generator != this) {
        generator->setIntersectionData(ray, hit);
        return;
    }
    hit.primitive = ray.hitPrimitive;
    hit.shadeable = getShadeable();
    hit.shadeInstance = getShadeInstance();
    hit.shadeData = getShadeData();
    hit.fourthObject = nullptr;
    hit.instanceObject = getInstanceObject();
    hit.userValue = ray.userValue;
    hit.hitDist = ray.hitDist;
    hit.point = ray.origin + ray.direction * ray.hitDist;
    // With no surface normal known, the hit is given one that points straight back along the ray.
    hit.normal = kelto::vneg(kelto::vnorm(ray.direction));
    hit.shadingNormal = hit.normal;
    hit.cleared = 0;
    hit.levelIndex = ray.context ? ray.context->levelIndex : 0;
    hit.backFace = 0;
    hit.index = -1;
}

void PrimitiveList::primitiveNotify(int, GenericPrimitive*) { ++notifications; }

int PrimitiveList::addPrimitive(int index, GenericPrimitive* prim, GenericPrimitive* generator, int64_t id) {
    if (!prim) return 0;
    prim->generator = generator;
    prim->primitiveId = id;
    // With three primitives, index 0 to 3 inserts at that place, while -1 or 5 appends.
    if (index >= 0 && size_t(index) <= prims.size())
        prims.insert(prims.begin() + index, prim);
    else
        prims.push_back(prim);
    return 1;
}

// Ignores the index and searches by pointer, removing the first match only; 0 means the primitive
// was not in the list.
int PrimitiveList::removePrimitive(int, GenericPrimitive* prim) {
    auto it = std::find(prims.begin(), prims.end(), prim);
    if (it == prims.end()) return 0;
    prims.erase(it);
    return 1;
}

// A generator can be registered once; a repeat is refused even with another user pointer or id.
bool SimpleGeometryManager::addGenerator(GenericPrimitive* generator, void* user, int id) {
    if (!generator) return false;
    for (const Entry& e : entries)
        if (e.generator == generator) return false;
    entries.push_back(Entry{generator, user, id});
    return true;
}

bool SimpleGeometryManager::removeGenerator(GenericPrimitive* generator) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->generator == generator) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace KUtils
