// Segment fields for the renderer side.
#include "kelto_render_max/utils/cdl_kdtree.h"
#include "kelto_render_max/volume_shader/volume_ray.h"

namespace volume_segment_access {

float position(const VolumeSegment& segment) { return segment.position; }
float step(const VolumeSegment& segment) { return segment.sampleStep; }
void setOpaque(VolumeSegment& segment) {
    for (float& o : segment.opacity) o = 1.0f;
}

bool cutterBackFace(CDLUtils::CdlKDTree* cutter, const KUtils::Vector& origin, const KUtils::Vector& dir, float tmin,
                    float time, float& t) {
    if (!cutter) return false;
    CDLUtils::CdlKDTree::KDRay ray;
    ray.set(origin, dir, tmin, 1e18f);
    int code = 0;
    if (cutter->firstHit(ray, nullptr, time, &code) < 0 || code != 2) return false;
    t = ray.tmax;
    return true;
}

}  // namespace volume_segment_access
