// Segment fields for the renderer side.
#include "kelto_render_max/volume_shader/volume_ray.h"

namespace volume_segment_access {

float position(const VolumeSegment& segment) { return segment.position; }
float step(const VolumeSegment& segment) { return segment.sampleStep; }
void setOpaque(VolumeSegment& segment) {
    for (float& o : segment.opacity) o = 1.0f;
}

}  // namespace volume_segment_access
