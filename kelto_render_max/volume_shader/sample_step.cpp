// The sample steps of a segment. The stepping is not in this build yet: every
// segment is exhausted at once and yields no sample.
#include "kelto_render_max/volume_shader/volume_shader.h"

bool VolumeShader::traceSegment(VolumeSegment&, Illuminator*, float, bool, KUtils::Color*) { return false; }

bool VolumeShader::traceSegmentSimple(VolumeSegment&, Illuminator*, float, bool) { return false; }
