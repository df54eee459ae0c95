// Reading the tree of a checked float grid: OpenVDB decodes the topology and
// each leaf as its own read of the file does, but from blocks of the file in
// memory, and the leaves on TBB's workers, many at once.
#pragma once

#include "platform/importlibs/openvdbio_check.h"

#include <openvdb/openvdb.h>

#include <cstdint>
#include <functional>

namespace ovdbio {

using FloatLeaf = openvdb::FloatTree::LeafNodeType;
// Takes each leaf of a tree (its topology) with its decoded values, on any
// of TBB's workers, each leaf once.
using LeafSink = std::function<void(const FloatLeaf& leaf, const float* values)>;

// Reads the topology of the tree laid out as layout in check's file into
// grid (a float grid with its metadata and transform and an empty tree):
// the leaves come without values. kOk, or kDamaged when the topology does not
// end where the layout says; OpenVDB's exceptions and std::bad_alloc pass on.
int32_t readTopology(openvdb::FloatGrid& grid, const VdbCheck& check, const VdbCheck::TreeLayout& layout);
// Decodes the values of every leaf of grid's tree as read by readTopology:
// into the leaves themselves without a sink, else into scratch leaves for
// sink, the tree's leaves staying without values. kOk or kDamaged.
int32_t readLeaves(openvdb::FloatGrid& grid, const VdbCheck& check, const VdbCheck::TreeLayout& layout,
                   const LeafSink* sink);

}  // namespace ovdbio
