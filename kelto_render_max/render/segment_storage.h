// Room for one of the core's ray segments inside a renderer-side record: the
// renderer's headers and the core's segment header cannot share a unit, so
// the record keeps the segment as bytes and segment_access.cpp reaches it.
#pragma once

#include <cstddef>

namespace volume_segment_access {
constexpr size_t kSegmentBytes = 208;
constexpr size_t kSegmentAlign = 16;
}  // namespace volume_segment_access
