// The cutter mesh queries of the isosurface primitive, kept apart from the
// renderer's headers (both declare types of the same names).
#include "kelto_render_max/utils/cdl_kdtree.h"

namespace volume_cutter_access {

bool isInside(CDLUtils::CdlKDTree* cutter, const KUtils::Vector& p, float time) {
    return cutter && cutter->isInside(p, time);
}

bool firstHit(CDLUtils::CdlKDTree* cutter, const KUtils::Vector& origin, const KUtils::Vector& dir, float tmin,
              float tmax, float time, int skip, float& t, int& index, int& code, KUtils::Vector& normal) {
    if (!cutter || !(tmin < tmax)) return false;
    CDLUtils::CdlKDTree::KDRay ray;
    ray.set(origin, dir, tmin, tmax);
    CDLUtils::CdlKDTree::Skip control(skip);
    code = 0;
    index = cutter->firstHit(ray, &control, time, &code);
    if (index < 0) return false;
    t = ray.tmax;
    // The triangle's plane when the mesh gives its corners (the side is
    // settled by the caller), else the mesh's own normal.
    KUtils::Vector a, b, c;
    if (cutter->getTriangle(index, a, b, c)) {
        const KUtils::Vector e1 = b - a, e2 = c - a;
        normal = KUtils::Vector(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
    } else {
        cutter->getNormal(normal, index, origin + dir * t);
    }
    return true;
}

}  // namespace volume_cutter_access
