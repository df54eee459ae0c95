// Writes the seed corpora of vdb_fuzz and f3d_fuzz: small .vdb files written
// by OpenVDB (float grids "density" and "temperature", each compression, one
// with a half-float grid) and .f3d files of the cache writer.
#include "tools/cachegen/f3d_writer.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A ball of active voxels centred on (0, 8, 0). It crosses the 8-voxel leaf borders at x = 0, y =
// 8 and z = 0, so even a small radius touches eight leaves. The value falls with x and y but not
// with z: for value 0.1 and radius 5 it is 2.5 on the axis and 0 at x = 3, y = 4, where the voxel
// is active yet equals the background.
openvdb::FloatGrid::Ptr blob(const std::string& name, float value, int radius) {
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->setName(name);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
    openvdb::FloatGrid::Accessor acc = grid->getAccessor();
    for (int z = -radius; z <= radius; ++z)
        for (int y = -radius; y <= radius; ++y)
            for (int x = -radius; x <= radius; ++x)
                if (x * x + y * y + z * z <= radius * radius)
                    acc.setValue(openvdb::Coord(x, y + 8, z), value * float(radius * radius - x * x - y * y));
    return grid;
}

// Any exception becomes false, so one seed that fails doesn't stop the others. Only the
// temperature grid is saved as half, which gives that file both value types.
bool writeVdb(const std::string& path, uint32_t compression, bool half) {
    try {
        openvdb::GridPtrVec grids;
        grids.push_back(blob("density", 0.1f, 5));
        openvdb::FloatGrid::Ptr t = blob("temperature", 0.3f, 3);
        if (half) t->setSaveFloatAsHalf(true);
        grids.push_back(t);
        openvdb::io::File file(path);
        file.setCompression(compression);
        file.write(grids);
        file.close();
        return true;
    } catch (...) {
        return false;
    }
}

// Densities repeat 0, 0.25 up to 1.5 every seven cells, x fastest or not; the optional second grid
// holds 2 in every cell.
bool writeF3d(const std::string& path, int nx, int ny, int nz, bool second) {
    cachegen::f3d::File f;
    f.size[0] = nx;
    f.size[1] = ny;
    f.size[2] = nz;
    f.frameNumber = 3;
    const size_t cells = size_t(nx) * size_t(ny) * size_t(nz);
    cachegen::f3d::Grid d{"density", std::vector<float>(cells)};
    for (size_t i = 0; i < cells; ++i) d.values[i] = float(i % 7) * 0.25f;
    f.grids.push_back(d);
    if (second) f.grids.push_back(cachegen::f3d::Grid{"temperature", std::vector<float>(cells, 2.0f)});
    return cachegen::f3d::write(path, f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <vdb corpus folder> <f3d corpus folder>\n", argv[0]);
        return 2;
    }
    // Registers OpenVDB's grid types and must come before the grids are made and written.
    openvdb::initialize();
    const std::string vdb = argv[1], f3d = argv[2];
    int written = 0;
    const uint32_t compressions[] = {openvdb::io::COMPRESS_NONE, openvdb::io::COMPRESS_ZIP,
                                     openvdb::io::COMPRESS_ACTIVE_MASK,
                                     openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK};
    // The file name carries the combined flag bits as a number, which keeps the names distinct.
    for (uint32_t c : compressions)
        if (writeVdb(vdb + "/seed_c" + std::to_string(c) + ".vdb", c, false)) ++written;
    if (writeVdb(vdb + "/seed_half.vdb", openvdb::io::COMPRESS_ACTIVE_MASK, true)) ++written;
    if (writeF3d(f3d + "/seed_small.f3d", 2, 3, 4, true)) ++written;
    if (writeF3d(f3d + "/seed_one.f3d", 1, 1, 1, false)) ++written;
    // A grid one cell deep, 8 by 8 by 1.
    if (writeF3d(f3d + "/seed_flat.f3d", 8, 8, 1, true)) ++written;
    std::printf("%d seed files\n", written);
    // Four compressions, one half-float file and three .f3d files make 8; a seed added above must
    // raise this number, or the program reports failure.
    return written == 8 ? 0 : 1;
}
