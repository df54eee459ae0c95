// .vdb files written here through OpenVDB (and one made by vdb_tool), read
// through openvdbio in both modes and compared with OpenVDB's own reading.
#include "kelto_render_max/cache/cache_io.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

const std::string kDir = EMBERON_IMPORTLIBS_DIR;
const char* const kSuffix = EMBERON_IMPORTLIBS_SUFFIX;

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

// Grid point of world point p under a frame transform (rows then translation).
openvdb::Vec3d gridPoint(const float* m, const openvdb::Vec3d& p) {
    openvdb::Mat3d a(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    openvdb::Vec3d d = p - openvdb::Vec3d(m[9], m[10], m[11]);
    return a.inverse().transpose() * d;  // row vector: g = d * A^-1
}

// Trilinear sample of channel ch at grid point g (cell centres at i + 0.5),
// through the frame's dense values or the library's 2x2 sums.
float trilinear(CindralFrameData* frame, int ch, const openvdb::Vec3d& g) {
    const GridChannelData<float>* d = frame->channels[ch].data;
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

class VdbImport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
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

const char* const kMapping = "2,density;1,heat;";

TEST_F(VdbImport, DenseAndSparseAgreeWithOpenVDB) {
    auto dense = import("dense", kMapping);
    auto sparse = import("sparse", kMapping);
    EXPECT_EQ(dense->flags & CindralFrameData::kFlagStreamEnded, 0);
    EXPECT_NE(sparse->flags & CindralFrameData::kFlagStreamEnded, 0);
    EXPECT_EQ(dense->channelMask, (1 << 1) | (1 << 2));
    EXPECT_EQ(sparse->channelMask, dense->channelMask);
    EXPECT_EQ(dense->packedGridDataSzInts, 1);

    openvdb::CoordBBox box = density->evalActiveVoxelBoundingBox();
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
            openvdb::Vec3d g(1.0 + (nx - 2.0) * ((i * 37) % 101) / 101.0, 1.0 + (ny - 2.0) * ((i * 53) % 97) / 97.0,
                             1.0 + (nz - 2.0) * ((i * 71) % 89) / 89.0);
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
    for (int i = 0; i < 27; ++i) w[i] = float(i % 7) - 2.5f;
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
            CacheIO::ForEachVDBvoxelNext(s->sparseGrid, s->sparseAccessor, it, threads, true, value * 2.0f + 1.0f);
        }
        CacheIO::ForEachVDBvoxelEnd(s->sparseGrid, s->sparseAccessor, it);
    }
    EXPECT_EQ(total, (long long)density->activeVoxelCount());
    openvdb::CoordBBox box = density->evalActiveVoxelBoundingBox();
    auto acc = density->getConstAccessor();
    for (size_t cell = 0; cell < visits.size(); ++cell) {
        int x = int(cell % nx), y = int((cell / nx) % ny), z = int(cell / (size_t(nx) * ny));
        openvdb::Coord ijk = box.min().offsetBy(x, y, z);
        ASSERT_EQ(visits[cell], acc.isValueOn(ijk) ? 1 : 0);
        float want = acc.isValueOn(ijk) ? acc.getValue(ijk) * 2.0f + 1.0f : acc.getValue(ijk);
        ASSERT_EQ(CacheIO::ReadVDBvoxel(s->sparseGrid, s->sparseAccessor, (long long)cell), want);
    }
    // Starting past the end: nothing to visit.
    EXPECT_EQ(CacheIO::ForEachVDBvoxelPrep(s->sparseGrid, s->sparseAccessor, int(total)), nullptr);
}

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
    ScopedEnv limit("OPENVDBIO_CELL_LIMIT", std::to_string(cells / 8).c_str());
    for (const char* mode : {"dense", "sparse"}) {
        auto small = import(mode, "2,density;");
        EXPECT_NE(small->flags & CindralFrameData::kFlagDownsampled, 0);
        int f = 1;
        auto reduced = [&](int k) { return (long long)(full->gridSize[k] + f - 1) / f; };
        while (reduced(0) * reduced(1) * reduced(2) > cells / 8) ++f;
        EXPECT_GE(f, 2);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(small->gridSize[k], (full->gridSize[k] + f - 1) / f);
        for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(small->transform[i], full->transform[i] * f);
        for (int i = 9; i < 12; ++i) EXPECT_FLOAT_EQ(small->transform[i], full->transform[i]);
        // Cell (1, 1, 1) is the mean of the cells (f..2f-1)^3.
        const int nx = full->gridSize[0], ny = full->gridSize[1];
        double sum = 0;
        for (int z = f; z < 2 * f; ++z)
            for (int y = f; y < 2 * f; ++y)
                for (int x = f; x < 2 * f; ++x) sum += full->channels[2].data->values.data[x + nx * (y + ny * z)];
        long long cell = 1 + small->gridSize[0] * (1 + small->gridSize[1] * 1LL);
        EXPECT_NEAR(cellValue(small.get(), 2, cell), sum / double(f * f * f), 1e-5) << mode;
    }
}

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
#if defined(__SANITIZE_ADDRESS__)
    // OpenVDB leaks the nodes it had read when a damaged file makes it throw.
    __lsan::ScopedDisabler openVDBLeaks;
#endif
    std::ifstream in(path, std::ios::binary);
    std::vector<char> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string damaged = dir.file("damaged.vdb");
    int refused = 0;
    for (size_t n = 0; n < good.size(); n += good.size() / 40 + 1) {
        std::ofstream(damaged, std::ios::binary).write(good.data(), long(n));
        for (const char* mode : {"dense", "sparse"}) {
            import(mode, kMapping, &r, false, damaged);
            refused += r != 0;
        }
        import("dense", kMapping, &r, true, damaged);
    }
    EXPECT_GT(refused, 60);
    // Flipped bytes of an uncompressed file. (OpenVDB itself overruns its
    // buffers on some damaged compressed blocks, so those are not tried.)
    openvdb::io::File plainFile(dir.file("plain.vdb"));
    plainFile.setCompression(openvdb::io::COMPRESS_NONE);
    plainFile.write({density, heat});
    plainFile.close();
    std::ifstream plainIn(dir.file("plain.vdb"), std::ios::binary);
    std::vector<char> plain((std::istreambuf_iterator<char>(plainIn)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i < plain.size(); i += plain.size() / 300 + 1) {
        std::vector<char> flipped = plain;
        flipped[i] ^= 0x5A;
        std::ofstream(damaged, std::ios::binary).write(flipped.data(), long(flipped.size()));
        import("sparse", kMapping, &r, false, damaged);
        import("dense", kMapping, &r, true, damaged);
    }
    std::ofstream(damaged, std::ios::binary) << "not a vdb file at all";
    import("dense", kMapping, &r, false, damaged);
    EXPECT_EQ(r, 21);
}

TEST_F(VdbImport, StreamEntryAndExportRoundTrip) {
    auto dense = import("dense", kMapping);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    openvdb::Vec3d shift = gridPoint(dense->transform, openvdb::Vec3d(again->transform[9], again->transform[10],
                                                                     again->transform[11]));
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
    openvdb::io::File file(fog);
    file.open();
    openvdb::FloatGrid::Ptr grid = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid("density"));
    file.close();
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

}  // namespace
