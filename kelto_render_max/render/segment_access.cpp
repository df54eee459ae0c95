// Segment fields for the renderer side.
#include "kelto_render_max/render/segment_storage.h"
#include "kelto_render_max/utils/cdl_kdtree.h"
#include "kelto_render_max/volume_shader/volume_ray.h"

#include <new>

// initSegment builds the segment in this room by placement new, so a VolumeSegment that outgrows
// 208 bytes or 16-byte alignment has to stop the build here; raise the constants in
// segment_storage.h along with it.
static_assert(sizeof(VolumeSegment) <= volume_segment_access::kSegmentBytes, "the record's room holds a segment");
static_assert(alignof(VolumeSegment) <= volume_segment_access::kSegmentAlign, "the record's room is aligned");

namespace volume_segment_access {

float position(const VolumeSegment& segment) { return segment.position; }
float step(const VolumeSegment& segment) { return segment.sampleStep; }
void setOpaque(VolumeSegment& segment) {
    for (float& o : segment.opacity) o = 1.0f;
}

// The span comes from entry and exit; ray.tmin and ray.tmax are not used.
void initSegment(VolumeSegment& segment, const VolumeShader::GridRay& ray, float entry, float exit,
                 VolumeShader* volume, bool lit) {
    VolumeGridRay g = VolumeGridRay();
    g.origin = ray.origin;
    g.direction = ray.direction;
    g.invDirection = ray.invDirection;
    g.negMask = ray.negMask;
    g.entry = entry;
    g.exit = exit;
    // segment may still be raw bytes, so the object is built in place first and then reached
    // through s.
    VolumeSegment* s = new (&segment) VolumeSegment;
    VolumeSegment::init(*s, g, volume, true);
    s->scratchIndex = 0;
    s->scratchPad = 0;
    s->scratchValue = 0;
    for (int i = 0; i < 4; ++i) s->colour[i] = s->opacity[i] = 0.0f;
    s->next = nullptr;
    // Added with an OR after init, so the state bits already there are kept.
    if (lit) s->state |= VolumeSegment::kLit;
}

float exitOf(const VolumeSegment& segment) { return segment.exit; }

bool ended(const VolumeSegment& segment) { return (segment.state & VolumeSegment::kEnded) != 0; }

void sampleOf(const VolumeSegment& segment, KUtils::Color& colour, KUtils::Color& opacity) {
    colour = KUtils::Color(segment.colour[0], segment.colour[1], segment.colour[2]);
    opacity = KUtils::Color(segment.opacity[0], segment.opacity[1], segment.opacity[2]);
}

KUtils::Vector samplePoint(const VolumeSegment& segment) { return segment.samplePosition; }

// True when the first hit along the ray has code 2; a miss, a first hit with another code or a
// null cutter gives false and leaves t alone.
bool cutterBackFace(CDLUtils::CdlKDTree* cutter, const KUtils::Vector& origin, const KUtils::Vector& dir, float tmin,
                    float time, float& t) {
    if (!cutter) return false;
    CDLUtils::CdlKDTree::KDRay ray;
    ray.set(origin, dir, tmin, 1e18f);
    int code = 0;
    if (cutter->firstHit(ray, nullptr, time, &code) < 0 || code != 2) return false;
    // The query shortens tmax, set to 1e18 above, to the hit distance.
    t = ray.tmax;
    return true;
}

}  // namespace volume_segment_access
