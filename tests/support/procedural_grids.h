// Procedural cache frames for the volume shader tests and benchmarks: dense
// frames (uniform box, sphere, the cache generator's fire plume), sparse
// frames of blobs written with OpenVDB and imported through openvdbio, and a
// closed triangle mesh in a kd-tree for the cutter gizmo.
//
// Every frame maker returns a frame registered in the frame registry with
// count 1 (as a reader's registration), or null; give it back with
// releaseFrameData.
#pragma once

#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/utils/cdl_kdtree.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

typedef std::function<float(int channel, int x, int y, int z)> CellValue;

// A frame of size cells with dense channels, each cell value(ch, x, y, z);
// identity transform.
CindralFrameData* makeDenseFrame(const int size[3], const std::vector<int>& channels, const CellValue& value);

// value in the cells of [lo, hi] (inclusive), 0 elsewhere, in every channel.
CindralFrameData* makeUniformBox(const int size[3], const int lo[3], const int hi[3], float value,
                                 const std::vector<int>& channels);

// value * (1 - r / radius) inside the sphere, 0 outside.
CindralFrameData* makeSphere(const int size[3], const KUtils::Vector& centre, float radius, float value,
                             const std::vector<int>& channels);

// The cache generator's fire-and-smoke plume rising along +z: temperature
// (channel 1), smoke (2) and fuel (10) from 0 to 1, velocity (4 to 6) in
// cells per second; the plume's frame transform. seed picks the plume's
// frame.
CindralFrameData* makeFirePlume(const int size[3], uint32_t seed = 1);

// Loads openvdbio from the build's import library folder, once per process.
bool loadSparseImport();

// Blobs of random centres and radii inside size cells, one float grid per
// channel (values differ per channel), written to path with OpenVDB and
// imported sparse. The frame's grid is the whole size (corner voxels are
// kept active). Null when the import library is missing or the import fails.
CindralFrameData* makeSparseBlobs(const std::string& path, const int size[3], int blobs, uint32_t seed,
                                  const std::vector<int>& channels);

// Every cell of a channel (dense or sparse), x fastest; empty without data.
std::vector<float> cellValues(const GridChannelProxy<float>& channel);

// A closed triangle mesh; hit code 1 where a ray enters it (front face),
// 2 where it leaves.
class GizmoMesh : public CDLUtils::CdlKDTree {
public:
    struct Triangle {
        KUtils::Vector a, b, c;
    };

    // An axis-aligned box with outward faces.
    void addBox(const KUtils::Vector& lo, const KUtils::Vector& hi);
    bool build() { return CdlKDTree::build(int(triangles.size()), false, false, false); }

    void getBox(int index, KUtils::Box& out) override;
    int intersect(int index, KDRay& ray, float time) override;
    bool getTriangle(int index, KUtils::Vector& a, KUtils::Vector& b, KUtils::Vector& c) override;

    std::vector<Triangle> triangles;
};

}  // namespace test_support
