// The sparse grid entries of openvdbio against plain reads of the same file
// through an OpenVDB accessor, bit for bit: every cell and neighbourhood of a
// frame whose cells cross leaf borders, tiles of two levels, the background
// and the frame's edges, with NaN, infinities and zeros of both signs.
#include "kelto_render_max/cache/cache_io.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

using openvdb::Coord;
using test_support::ScopedEnv;
using test_support::TempDir;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Floats are compared by their bits, because == calls two equal NaNs different and calls 0.0 and
// -0.0 equal.
uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The negated test lets a NaN replace the minimum, and any value replaces a NaN minimum: 3, NaN, 5
// ends with a minimum of 5, while 3, 5, NaN ends with NaN. The maximum never takes a NaN. Of two
// zeros the first one read stays. So the result depends on the order of the reads, and each test
// has to read in the order of the code it checks.
void widen(float v, float& mn, float& mx) {
    if (!(v >= mn)) mn = v;
    if (v > mx) mx = v;
}

// The values that make a grid's ranges depend on the order of the reads.
enum class Values { kPlain, kNaN, kSignedZeros };

// A frame from (-13, -5, 3) to (26, 20, 37): the part with x >= 0 lies in a
// 128^3 tile (split into smaller tiles by the corner voxel), the rest in
// leaves with 8^3 tiles among them (the active one becomes voxels) and the
// background beyond them.
openvdb::FloatGrid::Ptr makeGrid(Values kind) {
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(kind == Values::kSignedZeros ? 0.0f : 0.5f);
    grid->setName("density");
    openvdb::FloatTree& tree = grid->tree();
    // Inactive tiles have values that are read like others but do not count for the active
    // bounding box, so this tile of 128^3 does not enlarge the frame.
    tree.addTile(2, Coord(0, 0, 0), kind == Values::kSignedZeros ? 1.0f : -2.0f, false);
    tree.addTile(1, Coord(-8, 8, 8), 3.0f, false);
    tree.addTile(1, Coord(-8, 8, 24), 7.0f, true);
    openvdb::FloatGrid::Accessor acc = grid->getAccessor();
    for (int z = 3; z <= 30; ++z)
        for (int y = -5; y <= 14; ++y)
            for (int x = -13; x <= -1; ++x) {
                // Writing a voxel into a tile would turn it into a leaf. The tiles cover x -8 to
                // -1 and y 8 to 15, with z 8 to 15 and 24 to 31, so the loop leaves those cells
                // alone.
                const bool inTile = x >= -8 && y >= 8 && ((z >= 8 && z <= 15) || z >= 24);
                // About one cell in four is also left out and keeps the background value, inside
                // leaves too.
                if (inTile || (x * 7 + y * 3 + z) % 4 == 0) continue;
                float v = std::sin(0.7f * float(x) + 1.3f * float(y) - 0.4f * float(z)) * 5.0f;
                // A third of the cells get -0.0 while the background is +0.0, so the sign of a
                // zero minimum shows which of them was read first.
                if (kind == Values::kSignedZeros) v = (x + y + z) % 3 == 0 ? -0.0f : std::fabs(v) + 0.0f;
                acc.setValue(Coord(x, y, z), v);
            }
    if (kind == Values::kNaN) {
        // The NaNs sit next to leaf borders, beside tiles and on the frame's corner. x = -9 and y
        // = 7 end a leaf, for example, and y = 8 begins the next.
        const Coord nans[] = {{-9, 7, 7}, {-9, 8, 8}, {-1, 0, 15}, {-13, -5, 3}, {-5, 3, 24}};
        for (const Coord& c : nans) acc.setValue(c, kNaN);
        acc.setValue(Coord(-4, 2, 10), kInf);
        acc.setValue(Coord(-4, 2, 11), -kInf);
    }
    // These two active voxels are the frame's opposite corners and fix its size. The second lies
    // in the inactive 128^3 tile and splits it.
    acc.setValueOn(Coord(-13, -5, 3), kind == Values::kNaN ? kNaN : 1.5f);
    acc.setValueOn(Coord(26, 20, 37), 4.0f);
    return grid;
}

class VdbBlocks : public ::testing::TestWithParam<Values> {
protected:
    static void SetUpTestSuite() {
        openvdb::initialize();
        // Releases what an earlier suite may have initialised, so that the count returned by
        // initCacheIO belongs to this call.
        CacheIO::releaseCacheIO();
        ASSERT_EQ(CacheIO::initCacheIO(2, EMBERON_IMPORTLIBS_DIR, EMBERON_IMPORTLIBS_SUFFIX), 2);
    }
    static void TearDownTestSuite() { CacheIO::releaseCacheIO(); }

    void SetUp() override {
        path = dir.file("blocks.vdb");
        openvdb::io::File out(path);
        out.write({makeGrid(GetParam())});
        out.close();
        // The reference is the file as OpenVDB reads it back.
        openvdb::io::File in(path);
        // false turns delayed loading off, so the values are in memory before the file is closed.
        in.open(false);
        reference = openvdb::gridPtrCast<openvdb::FloatGrid>(in.readGrid("density"));
        in.close();
        ASSERT_TRUE(reference);
        // The walk in RangeEqualsTheWalkOverTheTree visits a tile once but voxels one by one.
        // Active tiles are made voxels here so that its order matches that of the imported grid.
        reference->tree().voxelizeActiveTiles();
        // Cell (0, 0, 0) of the frame is the lowest active voxel, here (-13, -5, 3) in the grid.
        origin = reference->evalActiveVoxelBoundingBox().min();

        ScopedEnv mode("OPENVDBIO_MODE", "sparse");
        frame.reset(new CindralFrameData);
        // The string sends the grid named density to channel 2, which is the channel checked from
        // here on.
        ASSERT_EQ(CacheIO::importVDB(path.c_str(), frame.get(), "2,density;", false, nullptr), 0);
        ASSERT_TRUE(frame->channels[2].data && frame->channels[2].data->sparse);
        g = frame->channels[2].data;
        for (int k = 0; k < 3; ++k) n[k] = frame->gridSize[k];
    }

    // Takes frame coordinates and does not clamp them: outside the frame it returns what the tree
    // has there, a tile or the background.
    float at(int x, int y, int z) const { return reference->getConstAccessor().getValue(origin.offsetBy(x, y, z)); }
    int clamp(int v, int k) const { return v < 0 ? 0 : v >= n[k] ? n[k] - 1 : v; }

    TempDir dir;
    std::string path;
    openvdb::FloatGrid::Ptr reference;
    Coord origin;
    std::unique_ptr<CindralFrameData> frame;
    const GridChannelData<float>* g = nullptr;
    int n[3] = {0, 0, 0};
};

TEST_P(VdbBlocks, EntriesEqualPlainReads) {
    // From -13 to 26 are 40 cells, from -5 to 20 are 26, and from 3 to 37 are 35.
    ASSERT_EQ(n[0], 40);
    ASSERT_EQ(n[1], 26);
    ASSERT_EQ(n[2], 35);
    float w8[8], w27[27];
    // The weights differ from each other, so a sum that mixes up two cells comes out different.
    for (int i = 0; i < 8; ++i) w8[i] = 0.03f * float(i + 1);
    for (int i = 0; i < 27; ++i) w27[i] = 0.01f * float(i) - 0.1f;
    // One past the frame on every side: the sums read there too.
    for (int z = -1; z <= n[2]; ++z)
        for (int y = -1; y <= n[1]; ++y)
            for (int x = -1; x <= n[0]; ++x) {
                const bool inside = x >= 0 && y >= 0 && z >= 0 && x < n[0] && y < n[1] && z < n[2];
                if (inside) {
                    const long long cell = x + (long long)n[0] * (y + (long long)n[1] * z);
                    ASSERT_EQ(bitsOf(CacheIO::ReadVDBvoxel(g->sparseGrid, g->sparseAccessor, cell)),
                              bitsOf(at(x, y, z)))
                        << x << "," << y << "," << z;
                    for (int width : {2, 3}) {
                        // The cube is clamped to the frame, so at an edge the same cell is read
                        // more than once. Width 2 spans offsets 0 and 1, width 3 spans -1 to 1,
                        // and x runs fastest, which matters once a NaN is among the cells.
                        float mn = FLT_MAX, mx = -FLT_MAX;
                        for (int c = width == 3 ? -1 : 0; c <= 1; ++c)
                            for (int b = width == 3 ? -1 : 0; b <= 1; ++b)
                                for (int a = width == 3 ? -1 : 0; a <= 1; ++a)
                                    widen(at(clamp(x + a, 0), clamp(y + b, 1), clamp(z + c, 2)), mn, mx);
                        float gmn = 0.0f, gmx = 0.0f;
                        if (width == 2)
                            CacheIO::MinMaxVDBcube2x2(g->sparseGrid, g->sparseAccessor, x, y, z, &gmn, &gmx);
                        else
                            CacheIO::MinMaxVDBcube3x3(g->sparseGrid, g->sparseAccessor, x, y, z, &gmn, &gmx);
                        ASSERT_EQ(bitsOf(gmn), bitsOf(mn)) << width << ": " << x << "," << y << "," << z;
                        ASSERT_EQ(bitsOf(gmx), bitsOf(mx)) << width << ": " << x << "," << y << "," << z;
                    }
                }
                // Unlike the ranges, the sums use the cells outside the frame as the tree gives
                // them. Float addition depends on its order, so equal bits need the same order of
                // terms, with x fastest.
                float s2 = 0.0f, s3 = 0.0f;
                for (int c = 0; c < 2; ++c)
                    for (int b = 0; b < 2; ++b)
                        for (int a = 0; a < 2; ++a) s2 += w8[a + 2 * b + 4 * c] * at(x + a, y + b, z + c);
                // This cube is centred on the cell: offset (1, 1, 1) has index 1 + 3 + 9 = 13 and
                // reads the cell itself.
                for (int c = 0; c < 3; ++c)
                    for (int b = 0; b < 3; ++b)
                        for (int a = 0; a < 3; ++a)
                            s3 += w27[a + 3 * b + 9 * c] * at(x + a - 1, y + b - 1, z + c - 1);
                ASSERT_EQ(bitsOf(CacheIO::SumVDBcube2x2(g->sparseGrid, g->sparseAccessor, x, y, z, w8)), bitsOf(s2))
                    << x << "," << y << "," << z;
                ASSERT_EQ(bitsOf(CacheIO::SumVDBcube3x3(g->sparseGrid, g->sparseAccessor, x, y, z, w27, 0.0f)),
                          bitsOf(s3))
                    << x << "," << y << "," << z;
            }
}

TEST_P(VdbBlocks, RangeEqualsTheWalkOverTheTree) {
    // The box includes both of its ends, hence n - 1.
    const openvdb::CoordBBox box(origin, origin.offsetBy(n[0] - 1, n[1] - 1, n[2] - 1));
    float mn = FLT_MAX, mx = -FLT_MAX;
    openvdb::Index64 covered = 0;
    // Goes over inactive values as well as active ones. A tile comes up once with its whole box,
    // which is cut to the frame before its cells are counted.
    for (auto it = reference->constTree().cbeginValueAll(); it; ++it) {
        openvdb::CoordBBox b;
        it.getBoundingBox(b);
        if (!b.hasOverlap(box)) continue;
        b.intersect(box);
        covered += b.volume();
        widen(*it, mn, mx);
    }
    // Cells without any node or tile are not visited by the walk. In this grid these are x 0 to 26
    // with y -5 to -1, which is 27 * 5 * 35 = 4725 cells. Their background value is taken in last.
    if (covered < box.volume()) widen(reference->background(), mn, mx);
    float gmn = 0.0f, gmx = 0.0f;
    CacheIO::ReadVDBminMax(g->sparseGrid, g->sparseAccessor, &gmn, &gmx);
    EXPECT_EQ(bitsOf(gmn), bitsOf(mn));
    EXPECT_EQ(bitsOf(gmx), bitsOf(mx));
    // The import has stored the same range in the channel, so both ways to get it must agree.
    EXPECT_EQ(bitsOf(frame->channels[2].min), bitsOf(mn));
    EXPECT_EQ(bitsOf(frame->channels[2].max), bitsOf(mx));
}

// The dense read of the same file: every cell, and the range as one pass over
// the cells in their order gives it.
TEST_P(VdbBlocks, DenseValuesAndRangeEqualPlainReads) {
    ScopedEnv mode("OPENVDBIO_MODE", "dense");
    CindralFrameData dense;
    ASSERT_EQ(CacheIO::importVDB(path.c_str(), &dense, "2,density;", false, nullptr), 0);
    ASSERT_TRUE(dense.channels[2].data && !dense.channels[2].data->sparse);
    const float* v = dense.channels[2].data->values.data;
    float mn = FLT_MAX, mx = -FLT_MAX;
    // x runs fastest, as in the memory layout of the dense values, so that widen sees the cells in
    // the order of one pass over the array.
    for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
            for (int x = 0; x < n[0]; ++x) {
                const float want = at(x, y, z);
                widen(want, mn, mx);
                ASSERT_EQ(bitsOf(v[x + n[0] * (y + n[1] * z)]), bitsOf(want)) << x << "," << y << "," << z;
            }
    EXPECT_EQ(bitsOf(dense.channels[2].min), bitsOf(mn));
    EXPECT_EQ(bitsOf(dense.channels[2].max), bitsOf(mx));
}

// A write into a tile or the background makes a leaf: the reads that follow
// see it, and the voxels around it keep their values.
TEST_P(VdbBlocks, WritesOffTheLeavesAreRead) {
    // In grid coordinates these are (17, 5, 23) in the former 128^3 tile, (-8, 9, 9) in an 8^3
    // tile, the two corner voxels, and (0, -5, 37) in the background.
    const int cells[][3] = {{30, 10, 20}, {5, 14, 6}, {0, 0, 0}, {39, 25, 34}, {13, 0, 34}};
    for (const auto& c : cells) {
        const long long cell = c[0] + (long long)n[0] * (c[1] + (long long)n[1] * c[2]);
        // The neighbour in x, or the one before it in the last column. reference is a grid of its
        // own, so the writes below do not change what at() returns.
        const float before = at(c[0] + 1 < n[0] ? c[0] + 1 : c[0] - 1, c[1], c[2]);
        CacheIO::WriteVDBvoxel(g->sparseGrid, g->sparseAccessor, cell, 42.5f);
        EXPECT_EQ(CacheIO::ReadVDBvoxel(g->sparseGrid, g->sparseAccessor, cell), 42.5f);
        const long long beside = cell + (c[0] + 1 < n[0] ? 1 : -1);
        EXPECT_EQ(bitsOf(CacheIO::ReadVDBvoxel(g->sparseGrid, g->sparseAccessor, beside)), bitsOf(before));
        float mn = 0.0f, mx = 0.0f;
        CacheIO::MinMaxVDBcube2x2(g->sparseGrid, g->sparseAccessor, c[0], c[1], c[2], &mn, &mx);
        // The cube starts at the written cell. No other value it reads is above 7, so the maximum
        // must be the new one, also with NaNs nearby, which widen never takes as a maximum.
        EXPECT_EQ(mx, 42.5f);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, VdbBlocks, ::testing::Values(Values::kPlain, Values::kNaN, Values::kSignedZeros),
                         [](const ::testing::TestParamInfo<Values>& info) {
                             // The returned text becomes part of the test's name and has to differ
                             // for each value.
                             return info.param == Values::kPlain ? "Plain" : info.param == Values::kNaN ? "NaN"
                                                                                                        : "SignedZeros";
                         });

}  // namespace
