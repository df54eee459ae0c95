// The smoke of the 256^3 plume as a .vdb file, as both render comparisons
// use it: grid "density" (a fog volume), voxel size 2/256, filling -1..1;
// plume cell (x, y, z) (rising along z) is voxel (x, z, side - 1 - y), so
// the smoke rises along world y.
#pragma once

#include <openvdb/openvdb.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench_smoke {

// values: side^3 densities, x fastest. False (with a line on stderr) when the
// file cannot be written.
inline bool writeSmokeVdb(const std::vector<float>& values, int side, const std::string& path) {
    if (values.size() != size_t(side) * size_t(side) * size_t(side)) return false;
    const float voxel = 2.0f / float(side);
    try {
        openvdb::initialize();
        openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
        openvdb::math::Transform::Ptr xform = openvdb::math::Transform::createLinearTransform(voxel);
        xform->postTranslate(openvdb::Vec3d(-1.0 + 0.5 * voxel));
        grid->setTransform(xform);
        grid->setName("density");
        grid->setGridClass(openvdb::GRID_FOG_VOLUME);
        openvdb::FloatGrid::Accessor acc = grid->getAccessor();
        for (int z = 0; z < side; ++z)
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    const float d = values[size_t(x) + size_t(side) * (size_t(y) + size_t(side) * size_t(z))];
                    if (d > 0.0f) acc.setValue(openvdb::Coord(x, z, side - 1 - y), d);
                }
        openvdb::io::File file(path);
        file.write({grid});
        file.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "writing %s failed: %s\n", path.c_str(), e.what());
        return false;
    }
    return true;
}

}  // namespace bench_smoke
