/*
 * Answers the particle shader's glass queries by forwarding them to the node's mesh tree, with a
 * missing or empty tree counting as no glass.
 */
#include "kelto_render_max/host/glass_mesh_max.h"

#include "kelto_render_max/host/mesh_tree_max.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <cmath>

using KUtils::Vector;

bool GlassMeshMax::isInside(const Vector& p, float time) {
    return tree_ && tree_->faceCount() > 0 && tree_->isInside(p, time);
}

bool GlassMeshMax::firstHit(const Vector& o, const Vector& d, float tmin, float& tmax, Vector* normal, float time) {
    // Written as a negation so that a NaN bound is refused too.
    if (!tree_ || tree_->faceCount() == 0 || !(tmin < tmax)) return false;
    CDLUtils::CdlKDTree::KDRay ray;
    ray.set(o, d, tmin, tmax);
    int code = 0;
    const int face = tree_->firstHit(ray, nullptr, time, &code);
    // The tree accepts the ends of the range; the interface keeps them out.
    if (face < 0 || !(ray.tmax > tmin && ray.tmax < tmax)) return false;
    tmax = ray.tmax;
    if (normal) {
        // The normal is not unit length; it is zero when the triangle cannot be read.
        Vector a, b, c;
        *normal = tree_->getTriangle(face, a, b, c) ? volume_math::cross(b - a, c - a) : Vector();
    }
    return true;
}

CDLUtils::CdlKDTree* GlassMeshMax::faceTree() { return tree_ && tree_->faceCount() > 0 ? tree_ : nullptr; }
