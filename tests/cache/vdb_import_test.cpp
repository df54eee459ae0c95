// .vdb files written here through OpenVDB (and one made by vdb_tool), read
// through openvdbio in both modes and compared with OpenVDB's own reading.
#include "kelto_render_max/cache/cache_io.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/grid_channel.h"
#include "kelto_render_max/cache/grid_samplers.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <openvdb/io/File.h>
#include <openvdb/io/Stream.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// Builds small grids with OpenVDB, saves them to a temporary folder and imports them through the
// library, then takes OpenVDB's own reading, or arithmetic over the dense values, as the expected
// answer. A common fixture loads the library once for a suite and writes a two-grid file before a
// test; its import helper picks dense or sparse mode through an environment variable for the
// length of one call. Small helpers convert between world points, grid points and cells, so both
// kinds of frame go through the same checks. Other tests patch file bytes at offsets found by
// searching, and check the result codes.
const std::string kDir = EMBERON_IMPORTLIBS_DIR;
const char* const kSuffix = EMBERON_IMPORTLIBS_SUFFIX;

// Fills a blob that depends on seed, so two grids of one file differ in values and holes while
// sharing a transform. Index (i, j, k) lands at world (0.5i + 1, 0.25j - 2, 0.75k + 3.5); three
// different scales make a swapped axis visible. Voxels left out keep the background and stay
// inactive.
openvdb::FloatGrid::Ptr makeGrid(const char* name, float background, int seed) {
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(background);
    grid->setName(name);
    openvdb::math::Mat4d m = openvdb::math::Mat4d::identity();
    m.preScale(openvdb::Vec3d(0.5, 0.25, 0.75));
    m.postTranslate(openvdb::Vec3d(1.0, -2.0, 3.5));
    grid->setTransform(openvdb::math::Transform::createLinearTransform(m));
    openvdb::FloatGrid::Accessor acc = grid->getAccessor();
    // A blob with holes, off the origin, with negative indices.
    for (int z = -6; z <= 9; ++z)
        for (int y = -3; y <= 11; ++y)
            for (int x = -9; x <= 4; ++x) {
                // Squared distance from index (0, 4, 1), cut at 70, a radius of about 8.4. The
                // remainder test removes diagonal planes: the centre sums to 5, so seed 0 leaves a
                // hole there, while seed 3 gives 8 % 5 = 3 and keeps it. Negative multiples of 5
                // leave remainder 0 too.
                float r2 = float(x * x + (y - 4) * (y - 4) + (z - 1) * (z - 1));
                if (r2 > 70.0f || (x + y + z + seed) % 5 == 0) continue;
                acc.setValue(openvdb::Coord(x, y, z), std::sin(0.3f * float(x + 2 * y - z + seed)) * 4.0f + 1.0f);
            }
    return grid;
}

void writeVdb(const std::string& path, const openvdb::GridPtrVec& grids) {
    openvdb::io::File file(path);
    file.write(grids);
    file.close();
}

std::vector<char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The float grid called name in a .vdb file, as OpenVDB itself reads it
// (null when there is none).
openvdb::FloatGrid::Ptr readFloatGrid(const std::string& path, const char* name) {
    openvdb::io::File in(path);
    // Passing false turns delayed loading off, so the values are in memory before close. Some
    // tests rewrite one file name in a loop, and a grid still tied to its file would depend on
    // bytes that are later replaced.
    in.open(false);
    openvdb::FloatGrid::Ptr grid = openvdb::gridPtrCast<openvdb::FloatGrid>(in.readGrid(name));
    in.close();
    return grid;
}

void writeBytes(const std::string& path, const std::vector<char>& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes have gone to the file,
    // replacing an older one of that name, before the caller imports it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), long(bytes.size()));
}

// The bytes of grids written to path with the given compression.
std::vector<char> vdbBytes(const std::string& path, const openvdb::GridPtrVec& grids, uint32_t compression) {
    openvdb::io::File file(path);
    file.setCompression(compression);
    file.write(grids);
    file.close();
    return readBytes(path);
}

// Where needle last starts in bytes (npos when absent).
size_t lastOf(const std::vector<char>& bytes, const std::string& needle) {
    // Searching for the last copy matters where a text or a mask is stored more than once. With no
    // match find_end returns the end iterator, which becomes npos; callers must test for it before
    // adding offsets.
    auto it = std::find_end(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    return it == bytes.end() ? std::string::npos : size_t(it - bytes.begin());
}

// Grid point of world point p under a frame transform (rows then
// translation): g = p·M + t.
openvdb::Vec3d gridPoint(const float* m, const openvdb::Vec3d& p) {
    openvdb::Mat3d a(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    return p * a + openvdb::Vec3d(m[9], m[10], m[11]);
}

// The world point of grid point 0 under a frame transform.
openvdb::Vec3d worldOrigin(const float* m) {
    openvdb::Mat3d a(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    // Solving 0 = p·M + t gives p = -t·M⁻¹. With cells of 0.5, M has 2 on its diagonal, and t = 4
    // on an axis puts grid point 0 at world -2 there. M must be invertible.
    return -(openvdb::Vec3d(m[9], m[10], m[11]) * a.inverse());
}

// Trilinear sample of channel ch at grid point g (cell centres at i + 0.5),
// through the frame's dense values or the library's 2x2 sums.
float trilinear(CindralFrameData* frame, int ch, const openvdb::Vec3d& g) {
    const GridChannelData<float>* d = frame->channels[ch].data;
    // The half step makes floor pick the lower of the two neighbouring centres. g = 3.25 gives u =
    // 2.75, base 2 and fraction 0.75: cell 2 weighs 0.25 and cell 3 weighs 0.75.
    openvdb::Vec3d u = g - openvdb::Vec3d(0.5);
    int b[3];
    double f[3];
    for (int k = 0; k < 3; ++k) {
        b[k] = int(std::floor(u[k]));
        f[k] = u[k] - b[k];
    }
    float w[8];
    for (int c = 0; c < 2; ++c)
        for (int bb = 0; bb < 2; ++bb)
            for (int a = 0; a < 2; ++a)
                w[a + 2 * bb + 4 * c] =
                    float((a ? f[0] : 1 - f[0]) * (bb ? f[1] : 1 - f[1]) * (c ? f[2] : 1 - f[2]));
    if (d->sparse) return CacheIO::SumVDBcube2x2(d->sparseGrid, d->sparseAccessor, b[0], b[1], b[2], w);
    const int nx = d->size[0], ny = d->size[1];
    float sum = 0;
    // No clamping here: base and base + 1 must lie inside the frame on the three axes. The callers
    // ensure it by keeping g between 1 and n - 1.
    for (int c = 0; c < 2; ++c)
        for (int bb = 0; bb < 2; ++bb)
            for (int a = 0; a < 2; ++a)
                sum += w[a + 2 * bb + 4 * c] * d->values.data[(b[0] + a) + nx * ((b[1] + bb) + ny * (b[2] + c))];
    return sum;
}

float cellValue(CindralFrameData* frame, int ch, long long cell) {
    const GridChannelData<float>* d = frame->channels[ch].data;
    return d->sparse ? CacheIO::ReadVDBvoxel(d->sparseGrid, d->sparseAccessor, cell) : d->values.data[cell];
}

// The library is loaded once for the suite, while grids, folder and file are made anew for a test,
// so one test may change its grids without affecting the next.
class VdbImport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Registers OpenVDB's grid and metadata types, which its file reader needs in order to
        // create grids by stored type name.
        openvdb::initialize();
        CacheIO::releaseCacheIO();
        ASSERT_EQ(CacheIO::initCacheIO(2, kDir.c_str(), kSuffix), 2);
    }
    static void TearDownTestSuite() { CacheIO::releaseCacheIO(); }

    void SetUp() override {
        density = makeGrid("density", 0.0f, 0);
        heat = makeGrid("heat", -1.0f, 3);
        path = dir.file("frame.vdb");
        writeVdb(path, {density, heat});
    }

    // Reads path in a mode ("dense" or "sparse").
    std::unique_ptr<CindralFrameData> import(const char* mode, const char* mapping, int* result = nullptr,
                                             bool headerOnly = false, const std::string& file = "") {
        ScopedEnv env("OPENVDBIO_MODE", mode);
        std::unique_ptr<CindralFrameData> frame(new CindralFrameData);
        int r = CacheIO::importVDB((file.empty() ? path : file).c_str(), frame.get(), mapping, headerOnly, nullptr);
        // A caller that passes result judges the code itself, failures included. Without it a
        // nonzero code marks the test failed but does not stop it, and the frame is returned
        // either way.
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, 0) << mode;
        return frame;
    }

    TempDir dir;
    std::string path;
    openvdb::FloatGrid::Ptr density, heat;
};

// Pairs of channel number and grid name, each ended by a semicolon: density fills channel 2 and
// heat channel 1, so the expected channelMask is 4 + 2 = 6.
const char* const kMapping = "2,density;1,heat;";

// Compares dense import, sparse import and OpenVDB at four levels: single cells, value ranges,
// trilinear samples at world points, and ranges of small blocks. Cells and ranges must match
// exactly, samples within 1e-3.
TEST_F(VdbImport, DenseAndSparseAgreeWithOpenVDB) {
    auto dense = import("dense", kMapping);
    auto sparse = import("sparse", kMapping);
    EXPECT_EQ(dense->flags & CindralFrameData::kFlagStreamEnded, 0);
    EXPECT_NE(sparse->flags & CindralFrameData::kFlagStreamEnded, 0);
    EXPECT_EQ(dense->channelMask, (1 << 1) | (1 << 2));
    EXPECT_EQ(sparse->channelMask, dense->channelMask);
    EXPECT_EQ(dense->packedGridDataSzInts, 1);

    openvdb::CoordBBox box = density->evalActiveVoxelBoundingBox();
    // A frame has one size for its channels, so it must cover the active voxels of both grids.
    // Cell (0, 0, 0) is then the minimum corner of the joint box, the offset used in the lookups
    // below.
    box.expand(heat->evalActiveVoxelBoundingBox());
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(dense->gridSize[k], box.dim()[k]);
        EXPECT_EQ(sparse->gridSize[k], box.dim()[k]);
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(dense->transform[i], sparse->transform[i]);
    ASSERT_TRUE(dense->channels[2].data && !dense->channels[2].data->sparse);
    ASSERT_TRUE(sparse->channels[2].data && sparse->channels[2].data->sparse);

    const int nx = dense->gridSize[0], ny = dense->gridSize[1], nz = dense->gridSize[2];
    struct Channel {
        int ch;
        openvdb::FloatGrid::Ptr grid;
    } channels[] = {{2, density}, {1, heat}};
    for (const Channel& c : channels) {
        auto acc = c.grid->getConstAccessor();
        float mn = FLT_MAX, mx = -FLT_MAX;
        // Every cell, in x-fastest order, holds the voxel of the grid.
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    long long cell = x + (long long)nx * (y + (long long)ny * z);
                    // Voxels that are not set return the background, so the range gathered here
                    // includes it: heat's minimum can be no higher than -1, because its holes read
                    // as -1.
                    float want = acc.getValue(box.min().offsetBy(x, y, z));
                    mn = std::min(mn, want);
                    mx = std::max(mx, want);
                    ASSERT_EQ(cellValue(dense.get(), c.ch, cell), want) << x << "," << y << "," << z;
                    ASSERT_EQ(cellValue(sparse.get(), c.ch, cell), want) << x << "," << y << "," << z;
                }
        // Ranges: the dense pass, the sparse range entry, OpenVDB.
        EXPECT_EQ(dense->channels[c.ch].min, mn);
        EXPECT_EQ(dense->channels[c.ch].max, mx);
        const GridChannelData<float>* s = sparse->channels[c.ch].data;
        float smn, smx;
        CacheIO::ReadVDBminMax(s->sparseGrid, s->sparseAccessor, &smn, &smx);
        EXPECT_EQ(smn, mn);
        EXPECT_EQ(smx, mx);
        EXPECT_EQ(sparse->channels[c.ch].min, mn);

        // World samples against OpenVDB's box sampler on the same grid.
        openvdb::tools::GridSampler<openvdb::FloatGrid, openvdb::tools::BoxSampler> sampler(*c.grid);
        for (int i = 0; i < 200; ++i) {
            // Spreads the points without a random generator by stepping round the primes 101, 97
            // and 89. For i = 3 the x fraction is 111 % 101 = 10, so g is 1 + (nx - 2) * 10 / 101.
            // The results are at least 1 and below n - 1, where the eight cells around a point
            // exist.
            openvdb::Vec3d g(1.0 + (nx - 2.0) * ((i * 37) % 101) / 101.0, 1.0 + (ny - 2.0) * ((i * 53) % 97) / 97.0,
                             1.0 + (nz - 2.0) * ((i * 71) % 89) / 89.0);
            // OpenVDB puts voxel centres on whole indices, the frame at i + 0.5, hence the half
            // taken off: g = 0.5 is the voxel at box.min(). Mapping world back with the frame's
            // transform must return g, which tests the placement before the values.
            openvdb::Vec3d world = c.grid->transform().indexToWorld(box.min().asVec3d() + g - openvdb::Vec3d(0.5));
            openvdb::Vec3d back = gridPoint(dense->transform, world);
            EXPECT_NEAR((back - g).length(), 0.0, 1e-3);
            float want = sampler.wsSample(world);
            EXPECT_NEAR(trilinear(dense.get(), c.ch, back), want, 1e-3) << i;
            EXPECT_NEAR(trilinear(sparse.get(), c.ch, back), want, 1e-3) << i;
        }

        // Block ranges of the sparse entries against the dense values.
        for (int i = 0; i < 100; ++i) {
            int x = (i * 7) % nx, y = (i * 11) % ny, z = (i * 13) % nz;
            // Width 2 covers offsets 0 and 1, width 3 covers -1 to 1. Offsets past a face are
            // clamped, so the expected range repeats the edge cell: at x = nx - 1, dx = 1 reads nx
            // - 1 again.
            for (int width : {2, 3}) {
                float bmn = FLT_MAX, bmx = -FLT_MAX;
                int lo = width == 3 ? -1 : 0;
                for (int dz = lo; dz <= 1; ++dz)
                    for (int dy = lo; dy <= 1; ++dy)
                        for (int dx = lo; dx <= 1; ++dx) {
                            int cx = std::clamp(x + dx, 0, nx - 1), cy = std::clamp(y + dy, 0, ny - 1),
                                cz = std::clamp(z + dz, 0, nz - 1);
                            float v = dense->channels[c.ch].data->values.data[cx + nx * (cy + ny * cz)];
                            bmn = std::min(bmn, v);
                            bmx = std::max(bmx, v);
                        }
                float gmn, gmx;
                if (width == 2)
                    CacheIO::MinMaxVDBcube2x2(s->sparseGrid, s->sparseAccessor, x, y, z, &gmn, &gmx);
                else
                    CacheIO::MinMaxVDBcube3x3(s->sparseGrid, s->sparseAccessor, x, y, z, &gmn, &gmx);
                EXPECT_EQ(gmn, bmn);
                EXPECT_EQ(gmx, bmx);
            }
        }
    }
}

TEST_F(VdbImport, QuadraticSumsAndVoxelWritesOfSparseGrids) {
    auto dense = import("dense", kMapping);
    auto sparse = import("sparse", kMapping);
    const GridChannelData<float>* s = sparse->channels[2].data;
    const float* v = dense->channels[2].data->values.data;
    const int nx = dense->gridSize[0], ny = dense->gridSize[1];
    float w[27];
    // Runs from -2.5 to 3.5 and is not symmetric, so a sum that mixed up the axes or mirrored the
    // block would come out different.
    for (int i = 0; i < 27; ++i) w[i] = float(i % 7) - 2.5f;
    // The reference sum reads one cell to either side without clamping, so the walk leaves out the
    // outer layer.
    for (int z = 1; z < dense->gridSize[2] - 1; z += 3)
        for (int y = 1; y < ny - 1; y += 2)
            for (int x = 1; x < nx - 1; ++x) {
                float want = 0;
                for (int c = 0; c < 3; ++c)
                    for (int b = 0; b < 3; ++b)
                        for (int a = 0; a < 3; ++a)
                            want += w[a + 3 * b + 9 * c] * v[(x + a - 1) + nx * ((y + b - 1) + ny * (z + c - 1))];
                ASSERT_NEAR(CacheIO::SumVDBcube3x3(s->sparseGrid, s->sparseAccessor, x, y, z, w, 0.0f), want, 1e-3);
            }
    // Writes land in the cell; cells outside the grid are refused.
    CacheIO::WriteVDBvoxel(s->sparseGrid, s->sparseAccessor, 5, 42.0f);
    EXPECT_EQ(CacheIO::ReadVDBvoxel(s->sparseGrid, s->sparseAccessor, 5), 42.0f);
    long long cells = (long long)nx * ny * dense->gridSize[2];
    CacheIO::WriteVDBvoxel(s->sparseGrid, s->sparseAccessor, cells, 1.0f);
    CacheIO::WriteVDBvoxel(s->sparseGrid, s->sparseAccessor, -1, 1.0f);
    EXPECT_EQ(CacheIO::ReadVDBvoxel(s->sparseGrid, s->sparseAccessor, cells), 0.0f);
    EXPECT_EQ(CacheIO::ReadVDBvoxel(s->sparseGrid, s->sparseAccessor, -1), 0.0f);
    // A handle that is not the grid's is not read.
    EXPECT_EQ(CacheIO::ReadVDBvoxel(s->sparseGrid, s->sparseAccessor + 1, 5), 0.0f);
}

// Runs the three shares one after another on a single thread, so visits can be counted in a plain
// array. Share t starts at active voxel t and steps by 3: 0, 3, 6, then 1, 4, 7, then 2, 5, 8.
TEST_F(VdbImport, VoxelIterationVisitsEveryActiveVoxelOnceAndStores) {
    auto sparse = import("sparse", "2,density;");
    const GridChannelData<float>* s = sparse->channels[2].data;
    const int threads = 3;
    std::vector<int> visits;
    const int nx = sparse->gridSize[0], ny = sparse->gridSize[1];
    visits.assign(size_t(nx) * ny * sparse->gridSize[2], 0);
    long long total = 0;
    for (int t = 0; t < threads; ++t) {
        void* it = CacheIO::ForEachVDBvoxelPrep(s->sparseGrid, s->sparseAccessor, t);
        float value;
        int x, y, z;
        while (CacheIO::ForEachVDBvoxelStep(s->sparseGrid, s->sparseAccessor, it, &value, &x, &y, &z)) {
            long long cell = x + (long long)nx * (y + (long long)ny * z);
            ++visits[size_t(cell)];
            ++total;
            // Stores at the current voxel and then moves on. A second visit would turn v into 4v +
            // 3 instead of 2v + 1, so the value check below also exposes repeats, except where v
            // is -1.
            CacheIO::ForEachVDBvoxelNext(s->sparseGrid, s->sparseAccessor, it, threads, true, value * 2.0f + 1.0f);
        }
        CacheIO::ForEachVDBvoxelEnd(s->sparseGrid, s->sparseAccessor, it);
    }
    EXPECT_EQ(total, (long long)density->activeVoxelCount());
    openvdb::CoordBBox box = density->evalActiveVoxelBoundingBox();
    auto acc = density->getConstAccessor();
    for (size_t cell = 0; cell < visits.size(); ++cell) {
        // Undoes the cell index: with nx = 4 and ny = 3, cell 17 gives x = 1, y = 4 % 3 = 1 and z
        // = 17 / 12 = 1.
        int x = int(cell % nx), y = int((cell / nx) % ny), z = int(cell / (size_t(nx) * ny));
        openvdb::Coord ijk = box.min().offsetBy(x, y, z);
        ASSERT_EQ(visits[cell], acc.isValueOn(ijk) ? 1 : 0);
        float want = acc.isValueOn(ijk) ? acc.getValue(ijk) * 2.0f + 1.0f : acc.getValue(ijk);
        ASSERT_EQ(CacheIO::ReadVDBvoxel(s->sparseGrid, s->sparseAccessor, (long long)cell), want);
    }
    // Starting past the end: nothing to visit.
    EXPECT_EQ(CacheIO::ForEachVDBvoxelPrep(s->sparseGrid, s->sparseAccessor, int(total)), nullptr);
}

// The box in a grid's head says how large its dense channel will be before
// the tree is read; a box that does not fit the tree changes no value.
TEST_F(VdbImport, HeadBoxesThatDoNotFitTheTreeChangeNothing) {
    const std::string alone = dir.file("density.vdb");
    writeVdb(alone, {density});
    std::unique_ptr<CindralFrameData> reference = import("dense", "2,density;", nullptr, false, alone);
    const GridChannelData<float>* want = reference->channels[GridChannels::ChSmoke].data;
    ASSERT_NE(want, nullptr);
    const std::vector<char> bytes = readBytes(alone);
    const std::string key = "file_bbox_max";
    const size_t at = lastOf(bytes, key);
    ASSERT_NE(at, std::string::npos);
    // name, then the type "vec3i" (counted), the byte count and the value.
    const size_t value = at + key.size() + 4 + 5 + 4;
    struct Case {
        const char* name;
        int32_t shift[3];
    };
    // Added to the stored maximum. The grid is less than 100 voxels wide, so -100 puts the maximum
    // below the minimum and the box holds nothing.
    const Case cases[] = {
        {"larger", {3, 0, 1}},
        {"smaller", {-1, -1, -1}},
        {"empty", {-100, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> patched = bytes;
        for (int k = 0; k < 3; ++k) {
            int32_t v;
            std::memcpy(&v, &patched[value + 4 * size_t(k)], 4);
            v += c.shift[k];
            std::memcpy(&patched[value + 4 * size_t(k)], &v, 4);
        }
        const std::string file = dir.file(std::string("patched_") + c.name + ".vdb");
        writeBytes(file, patched);
        {
            // The patch is where the head keeps the box.
            openvdb::io::File check(file);
            check.open(false);
            openvdb::GridBase::Ptr head = check.readGridMetadata("density");
            check.close();
            const openvdb::Vec3i max = head->metaValue<openvdb::Vec3i>("file_bbox_max");
            const openvdb::Vec3i old = density->evalActiveVoxelBoundingBox().max().asVec3i();
            EXPECT_EQ(max, old + openvdb::Vec3i(c.shift[0], c.shift[1], c.shift[2]));
        }
        std::unique_ptr<CindralFrameData> frame = import("dense", "2,density;", nullptr, false, file);
        const GridChannelData<float>* got = frame->channels[GridChannels::ChSmoke].data;
        ASSERT_NE(got, nullptr);
        // Sizes and counts come first, since memcmp below reads want's length from both arrays. It
        // compares bits, so even the sign of a zero must match.
        for (int k = 0; k < 3; ++k) ASSERT_EQ(got->size[k], want->size[k]);
        ASSERT_EQ(got->values.count, want->values.count);
        EXPECT_EQ(std::memcmp(got->values.data, want->values.data, size_t(want->values.count) * sizeof(float)), 0);
    }
}

// Header-only import fills size, transform and channel mask as a full import does, yet leaves the
// channel without data. The flags must equal kFlagHeaderOnly exactly, so sparse mode adds no flag
// of its own here.
TEST_F(VdbImport, HeaderOnlyDescribesTheFrame) {
    auto full = import("dense", kMapping);
    for (const char* mode : {"dense", "sparse"}) {
        auto header = import(mode, kMapping, nullptr, true);
        EXPECT_EQ(header->flags, CindralFrameData::kFlagHeaderOnly);
        EXPECT_EQ(header->channelMask, full->channelMask);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(header->gridSize[k], full->gridSize[k]);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(header->transform[i], full->transform[i]);
        EXPECT_EQ(header->channels[1].data, nullptr);
    }
    std::unique_ptr<CindralFrameData> byExtension(new CindralFrameData);
    EXPECT_EQ(CacheIO::importHeader(path.c_str(), byExtension.get(), kMapping), 0);
    EXPECT_EQ(byExtension->channelMask, full->channelMask);
}

TEST_F(VdbImport, DownsamplesAboveTheCellLimit) {
    auto full = import("dense", "2,density;");
    const long long cells = (long long)full->gridSize[0] * full->gridSize[1] * full->gridSize[2];
    // An eighth of the full count, so halving the axes fits just when no size has to be rounded
    // up.
    ScopedEnv limit("OPENVDBIO_CELL_LIMIT", std::to_string(cells / 8).c_str());
    for (const char* mode : {"dense", "sparse"}) {
        auto small = import(mode, "2,density;");
        EXPECT_NE(small->flags & CindralFrameData::kFlagDownsampled, 0);
        // Finds the smallest factor whose rounded-up sizes fit the limit. With 13 cells on each
        // axis the limit would be 2197 / 8 = 274; f = 2 gives 7 * 7 * 7 = 343, too many, and f = 3
        // gives 125, so 3 is used.
        int f = 1;
        auto reduced = [&](int k) { return (long long)(full->gridSize[k] + f - 1) / f; };
        while (reduced(0) * reduced(1) * reduced(2) > cells / 8) ++f;
        EXPECT_GE(f, 2);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(small->gridSize[k], (full->gridSize[k] + f - 1) / f);
        // Grid points are p·M + t, so a cell f times as wide divides the matrix and the
        // translation alike.
        for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(small->transform[i], full->transform[i] / f);
        // Cell (1, 1, 1) is the mean of the cells (f..2f-1)^3.
        const int nx = full->gridSize[0], ny = full->gridSize[1];
        // For f = 3 these are the 27 cells from 3 to 5 on each axis. Inactive cells count with
        // their stored value, so the divisor is f * f * f.
        double sum = 0;
        for (int z = f; z < 2 * f; ++z)
            for (int y = f; y < 2 * f; ++y)
                for (int x = f; x < 2 * f; ++x) sum += full->channels[2].data->values.data[x + nx * (y + ny * z)];
        long long cell = 1 + small->gridSize[0] * (1 + small->gridSize[1] * 1LL);
        EXPECT_NEAR(cellValue(small.get(), 2, cell), sum / double(f * f * f), 1e-5) << mode;
    }
}

// Ties kinds of failure to codes: 20 for a missing file, 21 for bytes that are not a VDB file, 22
// when no mapped grid is found or the mapping is empty, 23 for grids of different transforms.
// Truncated and altered files may end in more than one of these codes.
TEST_F(VdbImport, FailuresGiveResultCodes) {
    int r = 0;
    import("dense", "2,absent;", &r);
    EXPECT_EQ(r, 22);
    import("sparse", "", &r);
    EXPECT_EQ(r, 22);
    // A grid that is absent among present ones is just not there.
    auto partial = import("dense", "2,density;3,absent;");
    EXPECT_EQ(partial->channelMask, 1 << 2);
    import("dense", kMapping, &r, false, dir.file("missing.vdb"));
    EXPECT_EQ(r, 20);

    // Grids of different transforms cannot share a frame.
    openvdb::FloatGrid::Ptr other = makeGrid("other", 0.0f, 1);
    other->setTransform(openvdb::math::Transform::createLinearTransform(0.3));
    std::string mixed = dir.file("mixed.vdb");
    writeVdb(mixed, {density, other});
    import("dense", "2,density;1,other;", &r, false, mixed);
    EXPECT_EQ(r, 23);

    // Damaged files: truncations end in a code, never a crash. A damaged
    // bounding box may be huge; the cell limit keeps such frames small.
    ScopedEnv limit("OPENVDBIO_CELL_LIMIT", "100000");
    const std::vector<char> good = readBytes(path);
    std::string damaged = dir.file("damaged.vdb");
    int refused = 0;
    // The + 1 keeps the step above zero and limits the loop to 40 lengths, starting with an empty
    // file. Two modes make at most 80 imports, and more than 60 must be refused.
    for (size_t n = 0; n < good.size(); n += good.size() / 40 + 1) {
        std::ofstream(damaged, std::ios::binary).write(good.data(), long(n));
        for (const char* mode : {"dense", "sparse"}) {
            import(mode, kMapping, &r, false, damaged);
            refused += r != 0;
        }
        import("dense", kMapping, &r, true, damaged);
    }
    EXPECT_GT(refused, 60);
    // Flipped bytes of files of each compression; whatever they hit, the
    // answer is a code of its own.
    const uint32_t compressions[] = {openvdb::io::COMPRESS_NONE,
                                     openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK,
                                     openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK};
    const char flips[] = {0x5A, 0x01, char(0x80), char(0xFF)};
    for (uint32_t compression : compressions) {
        const std::vector<char> bytes = vdbBytes(dir.file("flip.vdb"), {density, heat}, compression);
        // Gives at most 250 positions per file. The term k * 7919 % step moves the position inside
        // its stretch, so the flips are not all at multiples of step: with step 100, k = 3 gives
        // 300 + 57. min holds the last one inside the file.
        const size_t step = bytes.size() / 250 + 1;
        for (size_t k = 0; k * step < bytes.size(); ++k) {
            const size_t i = std::min(bytes.size() - 1, k * step + (k * 7919) % step);
            std::vector<char> flipped = bytes;
            flipped[i] ^= flips[k % 4];
            writeBytes(damaged, flipped);
            import("sparse", kMapping, &r, false, damaged);
            // 0 is accepted because a flipped byte may change a stored value and leave the
            // structure readable.
            EXPECT_TRUE(r == 0 || r == 21 || r == 22 || r == 23) << compression << " " << i << " " << r;
            import("dense", kMapping, &r, true, damaged);
        }
    }
    std::ofstream(damaged, std::ios::binary) << "not a vdb file at all";
    import("dense", kMapping, &r, false, damaged);
    EXPECT_EQ(r, 21);
}

// One fully active leaf, then a larger grid, so that a block length can be
// set by hand and OpenVDB would find bytes to read past the leaf's values.
class VdbDamagedBlocks : public VdbImport {
protected:
    // Sets the 512 voxels of the leaf at the origin, x in the low three bits of i: 83 is (3, 2,
    // 1). With the leaf full, its mask is 64 bytes of 0xFF, which leafLength searches for. The
    // transform is taken from heat because grids of one frame must share it.
    std::vector<char> write(uint32_t compression) {
        openvdb::FloatGrid::Ptr leaf = openvdb::FloatGrid::create(0.0f);
        leaf->setName("density");
        leaf->setTransform(heat->transform().copy());
        openvdb::FloatGrid::Accessor acc = leaf->getAccessor();
        for (int i = 0; i < 512; ++i) acc.setValue(openvdb::Coord(i & 7, (i >> 3) & 7, i >> 6), std::sin(0.37f * float(i)));
        return vdbBytes(dir.file("leaf.vdb"), {leaf, heat}, compression);
    }

    // The stored length of the leaf's values: after the last full mask
    // (the leaf's, repeated before its values) and the mask flag.
    static size_t leafLength(const std::vector<char>& bytes) {
        // 512 voxels take 64 mask bytes, and one flag byte follows, so the length starts 65 bytes
        // on. heat comes later in the file but has holes on every fifth diagonal plane, so none of
        // its leaf masks is full and the last match is still this leaf.
        size_t mask = lastOf(bytes, std::string(64, char(0xFF)));
        return mask == std::string::npos ? mask : mask + 65;
    }

    // Allocations above 64 MB fail while it lives: more than such a small
    // file could ever fill.
    struct NoLargeAllocations {
        // Set in the constructor and cleared in the destructor, so a test that stops at a failed
        // assertion does not leave the limit on for the next one. 64 << 20 is 67,108,864 bytes.
        NoLargeAllocations() { kelto_test::failAllocationsAbove(size_t(64) << 20); }
        ~NoLargeAllocations() { kelto_test::clearFaults(); }
    };

    int importBytes(const std::vector<char>& bytes, bool headerOnly = false) {
        writeBytes(dir.file("damaged.vdb"), bytes);
        int r = -1;
        import("dense", "2,density;1,heat;", &r, headerOnly, dir.file("damaged.vdb"));
        return r;
    }
};

// Replaces the eight length bytes in front of the leaf's values and expects code 21 for each
// replacement, in a ZIP file and in a Blosc file. The undamaged file is imported first, so a
// refusal comes from the patched length alone.
TEST_F(VdbDamagedBlocks, LengthsThatDoNotFitTheValuesAreRefused) {
    const uint32_t kZip = openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK;
    const uint32_t kBlosc = openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK;
    // OpenVDB itself would copy raw bytes past the values, allocate the
    // length, or decode past the block.
    struct Case {
        const char* what;
        // Receives the stored length, so some cases can be relative to it. A negative length marks
        // raw bytes: the leaf's values are 512 * 4 = 2048 bytes, so -(2048 + 1024) claims 1024 too
        // many.
        int64_t (*length)(int64_t stored);
    } cases[] = {
        {"raw, longer than the values", [](int64_t) { return int64_t(-(2048 + 1024)); }},
        {"raw, shorter than the values", [](int64_t) { return int64_t(-16); }},
        {"empty", [](int64_t) { return int64_t(0); }},
        {"past the end of the file", [](int64_t) { return int64_t(1) << 40; }},
        {"the largest", [](int64_t) { return INT64_MAX; }},
        {"the smallest", [](int64_t) { return INT64_MIN; }},
        {"one byte short of the block", [](int64_t stored) { return stored - 1; }},
        {"one byte past the block", [](int64_t stored) { return stored + 1; }},
    };
    for (uint32_t compression : {kZip, kBlosc}) {
        const std::vector<char> good = write(compression);
        const size_t at = leafLength(good);
        ASSERT_NE(at, std::string::npos);
        int64_t stored;
        std::memcpy(&stored, &good[at], 8);
        // Positive means the writer did compress the block; with a raw one the last two cases
        // would mean something else.
        ASSERT_GT(stored, 0);
        ASSERT_EQ(importBytes(good), 0);
        for (const Case& c : cases) {
            std::vector<char> bytes = good;
            const int64_t length = c.length(stored);
            std::memcpy(&bytes[at], &length, 8);
            NoLargeAllocations limit;
            EXPECT_EQ(importBytes(bytes), 21) << c.what << ", compression " << compression;
        }
    }
}

TEST_F(VdbDamagedBlocks, HugeNamesAndDelayedLoadingDataAreNotDecoded) {
    const std::vector<char> good = write(openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK);
    // A transform type whose name would be 4 GB long.
    const size_t map = lastOf(good, "ScaleTranslateMap");
    ASSERT_NE(map, std::string::npos);
    std::vector<char> bytes = good;
    // The name's length is stored in the four bytes before it, low byte first. ScaleTranslateMap
    // has 17 letters, so 0xFF in the top byte makes the length 0xFF000011, which is 4,278,190,097.
    bytes[map - 1] = char(0xFF);
    NoLargeAllocations limit;
    EXPECT_EQ(importBytes(bytes), 21);
    EXPECT_EQ(importBytes(bytes, true), 21);
    // The block sizes that OpenVDB keeps for delayed loading are skipped as
    // they stand: damaged, they do not stop the grids being read.
    const std::string type = "__delayedload";
    const size_t entry = lastOf(good, type);
    ASSERT_NE(entry, std::string::npos);
    uint32_t length;
    std::memcpy(&length, &good[entry + type.size()], 4);
    ASSERT_LT(entry + type.size() + 4 + length, good.size());
    const char flips[] = {0x5A, 0x01, char(0x80), char(0xFF)};
    // Damages one byte at a time over the whole block, starting from the good bytes on each pass.
    // limit is still in force, so a damaged size that led to a huge allocation would show up as
    // well.
    for (size_t i = 0; i < length; ++i) {
        bytes = good;
        bytes[entry + type.size() + 4 + i] ^= flips[i % 4];
        EXPECT_EQ(importBytes(bytes), 0) << i;
    }
}

// Files in every layout OpenVDB writes read as OpenVDB reads them: each
// compression, values saved as half floats, tiles in the root and in inner
// nodes, a grid sharing another's tree, a vector grid beside the floats, and
// the sequential layout of a stream.
TEST_F(VdbImport, EveryLayoutIsReadAsOpenVDBReadsIt) {
    openvdb::FloatGrid::Ptr tiled = density->deepCopy();
    // The box is 16 voxels wide on each axis and starts on multiples of 8, so it covers eight
    // whole leaves, which OpenVDB can store as active tiles of an inner node. The tile added next
    // sits in the root, covers 4096 voxels a side and is inactive, so it does not widen the frame.
    tiled->fill(openvdb::CoordBBox(openvdb::Coord(16, 0, 0), openvdb::Coord(31, 15, 15)), 2.5f, true);
    tiled->tree().addTile(3, openvdb::Coord(8192, 0, 0), 7.0f, false);
    // copyGrid makes a new grid over the same tree, and a file stores such a grid as a reference
    // to the first one's tree. Both channels must therefore read alike.
    openvdb::GridBase::Ptr copy = tiled->copyGrid();
    copy->setName("copy");
    openvdb::Vec3SGrid::Ptr velocity = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.0f));
    velocity->setName("velocity");
    velocity->setTransform(tiled->transform().copy());
    velocity->getAccessor().setValue(openvdb::Coord(1, 2, 3), openvdb::Vec3s(1.0f, 2.0f, 3.0f));
    const char* const mapping = "2,density;1,copy;";

    // Each file, read through the library and by OpenVDB.
    auto compare = [&](const std::string& file, const std::string& what) {
        auto frame = import("dense", mapping, nullptr, false, file);
        // The expected grid is read from the file, not taken from memory, because half floats
        // round the values when written. A failed ASSERT leaves just the lambda, so the loops
        // around it go on.
        openvdb::FloatGrid::Ptr want = readFloatGrid(file, "density");
        ASSERT_TRUE(want) << what;
        const openvdb::CoordBBox box = want->evalActiveVoxelBoundingBox();
        const int nx = frame->gridSize[0], ny = frame->gridSize[1], nz = frame->gridSize[2];
        ASSERT_EQ(nx, box.dim().x()) << what;
        auto acc = want->getConstAccessor();
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const long long cell = x + (long long)nx * (y + (long long)ny * z);
                    const float v = acc.getValue(box.min().offsetBy(x, y, z));
                    ASSERT_EQ(cellValue(frame.get(), 2, cell), v) << what;
                    ASSERT_EQ(cellValue(frame.get(), 1, cell), v) << what;
                }
    };
    const uint32_t compressions[] = {
        openvdb::io::COMPRESS_NONE,
        openvdb::io::COMPRESS_ACTIVE_MASK,
        openvdb::io::COMPRESS_ZIP,
        openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK,
        openvdb::io::COMPRESS_BLOSC,
        openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK,
    };
    for (bool half : {false, true}) {
        for (openvdb::GridBase::Ptr g : openvdb::GridPtrVec{tiled, copy, velocity}) g->setSaveFloatAsHalf(half);
        for (uint32_t compression : compressions) {
            const std::string file = dir.file("layout.vdb");
            vdbBytes(file, {tiled, copy, velocity}, compression);
            compare(file, "compression " + std::to_string(compression) + (half ? ", half" : ""));
        }
        // The stream layout, through the entry that reads bytes.
        std::ostringstream out(std::ios::binary);
        // The stream layout carries no grid offsets, so a reader cannot jump to a grid by name and
        // must pass over what lies in front.
        openvdb::io::Stream(out).write({tiled, copy, velocity});
        const std::string text = out.str();
        const std::string file = dir.file("stream.vdb");
        writeBytes(file, std::vector<char>(text.begin(), text.end()));
        compare(file, half ? "stream, half" : "stream");
        std::unique_ptr<CindralFrameData> streamed(new CindralFrameData);
        CacheIO::GridMappingArray m;
        CacheIO::parseGridMappings(mapping, &m);
        EXPECT_EQ(CacheIO::openVDBEntries().importFrameVDBFromStream(text.data(), (long long)text.size(),
                                                                     streamed.get(), nullptr, false, m.data,
                                                                     m.count, nullptr),
                  0);
        EXPECT_EQ(streamed->channelMask, (1 << 1) | (1 << 2));
    }
    // A stream holding grids whose values the library cannot walk.
    openvdb::BoolGrid::Ptr mask = openvdb::BoolGrid::create(false);
    mask->setName("mask");
    mask->getAccessor().setValue(openvdb::Coord(0), true);
    std::ostringstream out(std::ios::binary);
    openvdb::io::Stream(out).write({tiled, mask});
    const std::string boolText = out.str(), file = dir.file("bool.vdb");
    writeBytes(file, std::vector<char>(boolText.begin(), boolText.end()));
    int r = 0;
    import("dense", mapping, &r, false, file);
    EXPECT_EQ(r, 23);
}

// A tree of hundreds of leaves, larger than one read of leaf blocks, with
// leaves of every kind of stored inactive values, in each compression and
// as half floats: every cell as OpenVDB reads it.
TEST_F(VdbImport, LargeTreesReadAsOpenVDBReadsThem) {
    const float background = 0.5f;
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(background);
    grid->setName("density");
    openvdb::FloatGrid::Accessor acc = grid->getAccessor();
    // The region is shifted by (-17, 0, 5), so it touches 11 * 10 * 9 = 990 leaves, and those at
    // its x and z faces are partly filled.
    const int n[3] = {80, 80, 64};
    // Per leaf its inactive values: the background, its negative, the
    // background and one other, two others.
    const float inactive[4][2] = {{background, background}, {-background, -background}, {background, 5.0f},
                                  {3.0f, 5.0f}};
    for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
            for (int x = 0; x < n[0]; ++x) {
                const openvdb::Coord c(x - 17, y, z + 5);
                // A fixed mix of the coordinates instead of random numbers; unsigned arithmetic
                // wraps by definition, so the pattern is the same on each run. h % 7 < 4 makes
                // about four voxels in seven active.
                const unsigned h = unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^ unsigned(z) * 83492791u;
                // Changes every 8 cells along an axis: at y = z = 0, x = 7 gives kind 0 and x = 8
                // gives kind 1. Kinds 0 and 1 hold one inactive value, 2 and 3 hold two, chosen by
                // h % 2.
                const int kind = ((x >> 3) + (y >> 3) + (z >> 3)) % 4;
                if (h % 7 < 4)
                    acc.setValueOn(c, std::sin(0.01f * float(h % 10007)) * 3.0f);
                else
                    grid->tree().setValueOff(c, inactive[kind][h % 2]);
            }
    const uint32_t compressions[] = {
        openvdb::io::COMPRESS_NONE,
        openvdb::io::COMPRESS_ACTIVE_MASK,
        openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK,
        openvdb::io::COMPRESS_BLOSC,
        openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK,
    };
    const std::string file = dir.file("large.vdb");
    for (bool half : {false, true}) {
        grid->setSaveFloatAsHalf(half);
        for (uint32_t compression : compressions) {
            const std::string what = "compression " + std::to_string(compression) + (half ? ", half" : "");
            vdbBytes(file, {grid}, compression);
            openvdb::FloatGrid::Ptr want = readFloatGrid(file, "density");
            ASSERT_TRUE(want) << what;
            const openvdb::CoordBBox box = want->evalActiveVoxelBoundingBox();
            auto frame = import("dense", "2,density;", nullptr, false, file);
            ASSERT_EQ(frame->gridSize[0], box.dim().x()) << what;
            ASSERT_EQ(frame->gridSize[1], box.dim().y()) << what;
            ASSERT_EQ(frame->gridSize[2], box.dim().z()) << what;
            auto wantAcc = want->getConstAccessor();
            const int nx = frame->gridSize[0], ny = frame->gridSize[1], nz = frame->gridSize[2];
            for (int z = 0; z < nz; ++z)
                for (int y = 0; y < ny; ++y)
                    for (int x = 0; x < nx; ++x) {
                        const long long cell = x + (long long)nx * (y + (long long)ny * z);
                        ASSERT_EQ(cellValue(frame.get(), 2, cell), wantAcc.getValue(box.min().offsetBy(x, y, z)))
                            << what << " at " << x << " " << y << " " << z;
                    }
            // The kept tree holds the same active voxels.
            auto sparse = import("sparse", "2,density;", nullptr, false, file);
            const GridChannelData<float>* d = sparse->channels[2].data;
            ASSERT_TRUE(d && d->sparse) << what;
            long long active = 0;
            // Start 0 with a stride of 1 makes one cursor visit the whole tree, and false leaves
            // the values as they are. Step reports positions inside the frame, hence the shift by
            // box.min() before asking OpenVDB.
            void* it = CacheIO::ForEachVDBvoxelPrep(d->sparseGrid, d->sparseAccessor, 0);
            float v = 0.0f;
            int x = 0, y = 0, z = 0;
            while (CacheIO::ForEachVDBvoxelStep(d->sparseGrid, d->sparseAccessor, it, &v, &x, &y, &z)) {
                const openvdb::Coord c = box.min().offsetBy(x, y, z);
                ASSERT_TRUE(wantAcc.isValueOn(c)) << what;
                ASSERT_EQ(v, wantAcc.getValue(c)) << what;
                ++active;
                CacheIO::ForEachVDBvoxelNext(d->sparseGrid, d->sparseAccessor, it, 1, false, 0.0f);
            }
            CacheIO::ForEachVDBvoxelEnd(d->sparseGrid, d->sparseAccessor, it);
            EXPECT_EQ(active, (long long)want->activeVoxelCount()) << what;
        }
    }
    // A tree of tiles alone: no leaf to read.
    openvdb::FloatGrid::Ptr tiles = openvdb::FloatGrid::create(background);
    tiles->setName("density");
    // Level 1 tiles cover 8 voxels a side. The active one at x = 8 to 15 is the whole frame; the
    // inactive one beside it lies outside, so neither its -1 nor the background 0.5 may enter the
    // channel's range.
    tiles->tree().addTile(1, openvdb::Coord(8, 0, 0), 2.0f, true);
    tiles->tree().addTile(1, openvdb::Coord(16, 0, 0), -1.0f, false);
    vdbBytes(file, {tiles}, openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK);
    auto frame = import("dense", "2,density;", nullptr, false, file);
    ASSERT_EQ(frame->gridSize[0], 8);
    for (long long cell = 0; cell < 8 * 8 * 8; ++cell) ASSERT_EQ(cellValue(frame.get(), 2, cell), 2.0f) << cell;
    EXPECT_EQ(frame->channels[2].min, 2.0f);
    EXPECT_EQ(frame->channels[2].max, 2.0f);
}

TEST_F(VdbImport, StreamEntryAndExportRoundTrip) {
    auto dense = import("dense", kMapping);
    const std::vector<char> bytes = readBytes(path);
    std::unique_ptr<CindralFrameData> streamed(new CindralFrameData);
    int32_t keeps = 1;
    CacheIO::GridMappingArray m;
    CacheIO::parseGridMappings(kMapping, &m);
    ASSERT_EQ(CacheIO::openVDBEntries().importFrameVDBFromStream(bytes.data(), (long long)bytes.size(),
                                                                 streamed.get(), &keeps, false, m.data, m.count,
                                                                 nullptr),
              0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(streamed->gridSize[k], dense->gridSize[k]);

    // Exported and read again, a frame keeps its values and placement.
    std::string out = dir.file("exported.vdb");
    ASSERT_EQ(CacheIO::openVDBEntries().ExportFrame(out.c_str(), dense.get(), m.data, m.count), 0);
    auto again = import("sparse", kMapping, nullptr, false, out);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(again->transform[i], dense->transform[i], 1e-5);
    const int nx = dense->gridSize[0], ny = dense->gridSize[1];
    const int* gs = again->gridSize;
    // The export drops cells of the background value, so the frame may
    // shrink; it keeps its placement, so cells match by world position.
    openvdb::Vec3d shift = gridPoint(dense->transform, worldOrigin(again->transform));
    int off[3] = {int(std::lround(shift[0])), int(std::lround(shift[1])), int(std::lround(shift[2]))};
    for (int z = 0; z < gs[2]; ++z)
        for (int y = 0; y < gs[1]; ++y)
            for (int x = 0; x < gs[0]; ++x) {
                long long src = (x + off[0]) + (long long)nx * ((y + off[1]) + (long long)ny * (z + off[2]));
                ASSERT_EQ(cellValue(again.get(), 2, x + (long long)gs[0] * (y + (long long)gs[1] * z)),
                          dense->channels[2].data->values.data[src]);
            }
}

TEST_F(VdbImport, FogVolumeMadeByVdbTool) {
    if (std::system("command -v vdb_tool >/dev/null 2>&1") != 0) GTEST_SKIP() << "vdb_tool is not installed";
    std::string fog = dir.file("fog.vdb");
    std::string command = "vdb_tool -sphere d=40 r=1.5 'center=(0.3,-0.2,0.1)' -ls2fog name=density -write " + fog +
                          " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    openvdb::FloatGrid::Ptr grid = readFloatGrid(fog, "density");
    ASSERT_TRUE(grid);
    auto dense = import("dense", "2,density;", nullptr, false, fog);
    auto sparse = import("sparse", "2,density;", nullptr, false, fog);
    const openvdb::CoordBBox box = grid->evalActiveVoxelBoundingBox();
    auto acc = grid->getConstAccessor();
    const int nx = dense->gridSize[0], ny = dense->gridSize[1], nz = dense->gridSize[2];
    ASSERT_EQ(nx, box.dim().x());
    float mn = FLT_MAX, mx = -FLT_MAX;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                long long cell = x + (long long)nx * (y + (long long)ny * z);
                float want = acc.getValue(box.min().offsetBy(x, y, z));
                mn = std::min(mn, want);
                mx = std::max(mx, want);
                ASSERT_EQ(cellValue(dense.get(), 2, cell), want);
                ASSERT_EQ(cellValue(sparse.get(), 2, cell), want);
            }
    // A fog volume is 0 outside the surface and rises to 1 inside. The corners of the box lie
    // outside the sphere, so both ends of the range occur.
    EXPECT_EQ(mn, 0.0f);
    EXPECT_EQ(mx, 1.0f);
    EXPECT_EQ(dense->channels[2].min, mn);
    EXPECT_EQ(dense->channels[2].max, mx);
    const GridChannelData<float>* s = sparse->channels[2].data;
    float smn, smx;
    CacheIO::ReadVDBminMax(s->sparseGrid, s->sparseAccessor, &smn, &smx);
    EXPECT_EQ(smn, mn);
    EXPECT_EQ(smx, mx);
    openvdb::tools::GridSampler<openvdb::FloatGrid, openvdb::tools::BoxSampler> sampler(*grid);
    for (int i = 0; i < 300; ++i) {
        openvdb::Vec3d g(1.0 + (nx - 2.0) * ((i * 37) % 101) / 101.0, 1.0 + (ny - 2.0) * ((i * 53) % 97) / 97.0,
                         1.0 + (nz - 2.0) * ((i * 71) % 89) / 89.0);
        openvdb::Vec3d world = grid->transform().indexToWorld(box.min().asVec3d() + g - openvdb::Vec3d(0.5));
        openvdb::Vec3d back = gridPoint(sparse->transform, world);
        float want = sampler.wsSample(world);
        EXPECT_NEAR(trilinear(dense.get(), 2, back), want, 1e-4);
        EXPECT_NEAR(trilinear(sparse.get(), 2, back), want, 1e-4);
    }
}

// The samplers read a sparse import through the library's neighbourhood
// sums and give what they give on the dense import of the same file, inside
// the grid, on its faces and beyond them.
TEST_F(VdbImport, SamplersReadSparseImportsAsDenseOnes) {
    ASSERT_NE(sparseGridEntries().SumVDBcube2x2, nullptr);
    ASSERT_NE(sparseGridEntries().SumVDBcube3x3, nullptr);
    auto dense = import("dense", kMapping);
    auto sparse = import("sparse", kMapping);
    ASSERT_TRUE(sparse->channels[2].data && sparse->channels[2].data->sparse);
    const int* n = dense->gridSize;
    uint32_t seed = 7;
    // A small generator with a fixed start, so a failure repeats. seed >> 8 leaves 24 bits, which
    // a float holds exactly, and 16777216 is 2 to the 24th, so the factor runs from 0 to just
    // below 1.
    auto next = [&seed](float lo, float hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * float(seed >> 8) * (1.0f / 16777216.0f);
    };
    for (int i = 0; i < 600; ++i) {
        float p[3];
        // One point in three has whole coordinates and falls on cell faces; the others fall
        // anywhere. Both ranges reach past the grid: -2 to n + 2 and -1.5 to n + 0.5.
        for (int k = 0; k < 3; ++k) p[k] = i % 3 == 0 ? std::floor(next(-2.0f, n[k] + 2.0f)) : next(-1.5f, n[k] + 0.5f);
        for (int entry : {8, 16}) {
            // The fill value shows slots a sampler leaves alone: if one path writes a slot and the
            // other does not, the two arrays differ.
            float a[3] = {-7, -7, -7}, b[3] = {-7, -7, -7};
            gridSamplerTable[entry](&dense->channels[0], p, a, 3, 0x6, 0, 0);
            gridSamplerTable[entry](&sparse->channels[0], p, b, 3, 0x6, 0, 0);
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(a[k], b[k]) << "entry " << entry << " slot " << k << " at " << p[0] << ", " << p[1] << ", "
                                      << p[2];
        }
    }
}

}  // namespace
