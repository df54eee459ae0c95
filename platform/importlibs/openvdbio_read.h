// Reading the tree of a checked float grid: OpenVDB decodes the topology and
// each leaf as its own read of the file does, but from blocks of the file in
// memory, and the leaves on TBB's workers, many at once.
#pragma once

#include "platform/importlibs/openvdbio_check.h"

#include <openvdb/openvdb.h>

#include <cstdint>

namespace ovdbio {

// Reads the tree laid out as layout in check's file into grid (a float grid
// with its metadata and transform and an empty tree). kOk, or kDamaged when
// a part does not end where the layout says; OpenVDB's exceptions and
// std::bad_alloc pass on.
int32_t readTree(openvdb::FloatGrid& grid, const VdbCheck& check, const VdbCheck::TreeLayout& layout);

}  // namespace ovdbio
