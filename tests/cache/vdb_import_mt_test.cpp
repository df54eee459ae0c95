// Sparse grids of openvdbio read and iterated from many threads at once.
#include "kelto_render_max/cache/cache_io.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::ScopedEnv;

// Checks that eight threads can share one sparse grid, first for reads and then for split writes.
// Before a test runs, a known dense pattern is exported to a temporary file and imported again in
// sparse mode; the dense copy stays as the reference. The threads work through one grid pointer
// and one accessor handle and report through atomic counters, and the results are asserted after
// the joins. The library has to be loaded before the first export and is released when the suite
// ends.
const std::string kDir = EMBERON_IMPORTLIBS_DIR;
const char* const kSuffix = EMBERON_IMPORTLIBS_SUFFIX;
const int kThreads = 8;

// Zero on the planes where x + y + z divides by 4, elsewhere between 1 and 3. (1, 1, 2) gives 0,
// while (0, 0, 1) gives cos(0.1) + 2, about 2.995. The gap between 0 and 1 lets zero stand for an
// inactive voxel without a clash.
float pattern(int x, int y, int z) {
    return (x + y + z) % 4 == 0 ? 0.0f : std::cos(0.2f * float(x) - 0.3f * float(y) + 0.1f * float(z)) + 2.0f;
}

class SparseGridThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CacheIO::releaseCacheIO();
        ASSERT_EQ(CacheIO::initCacheIO(2, kDir.c_str(), kSuffix), 2);
    }
    static void TearDownTestSuite() { CacheIO::releaseCacheIO(); }

    void SetUp() override {
        // A dense frame, written out by the library and read back sparse.
        CindralFrameData source;
        const int32_t size[3] = {24, 20, 18};
        float* values = cdlAttachDenseChannel(&source.channels[2], size);
        ASSERT_NE(values, nullptr);
        for (int z = 0; z < size[2]; ++z)
            for (int y = 0; y < size[1]; ++y)
                for (int x = 0; x < size[0]; ++x) values[x + size[0] * (y + size[1] * z)] = pattern(x, y, z);
        for (int k = 0; k < 3; ++k) source.gridSize[k] = size[k];
        CacheIO::GridMappingArray m;
        CacheIO::parseGridMappings("2,smoke;", &m);
        std::string path = dir.file("grid.vdb");
        ASSERT_EQ(CacheIO::openVDBEntries().ExportFrame(path.c_str(), &source, m.data, m.count), 0);

        // Copied out because source dies at the end of SetUp, while denseAt reads these values
        // during the tests.
        dense = source.channels[2];
        ScopedEnv mode("OPENVDBIO_MODE", "sparse");
        frame.reset(new CindralFrameData);
        ASSERT_EQ(CacheIO::importVDB(path.c_str(), frame.get(), "2,smoke;", false, nullptr), 0);
        grid = frame->channels[2].data;
        ASSERT_TRUE(grid && grid->sparse);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(frame->gridSize[k], size[k]);
        nx = size[0];
        ny = size[1];
        nz = size[2];
    }

    float denseAt(int x, int y, int z) const { return dense.data->values.data[x + nx * (y + ny * z)]; }

    test_support::TempDir dir;
    GridChannelProxy<float> dense;
    std::unique_ptr<CindralFrameData> frame;
    GridChannelData<float>* grid = nullptr;
    int nx = 0, ny = 0, nz = 0;
};

TEST_F(SparseGridThreads, ConcurrentReadsOfOneGrid) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &wrong] {
            const float w[8] = {0.1f, 0.2f, 0.05f, 0.15f, 0.1f, 0.1f, 0.2f, 0.1f};
            // Neighbouring threads start on different planes and overlap in later rounds: thread 0
            // reads planes 0, 2, 4 and then 1, 3, 5, the planes thread 1 began with. Stopping at
            // nz - 1 keeps the +1 corners inside denseAt, which has no bounds check.
            for (int round = 0; round < 3; ++round)
                for (int z = (t + round) % nz; z < nz - 1; z += 2)
                    for (int y = 0; y < ny - 1; ++y)
                        for (int x = 0; x < nx - 1; ++x) {
                            long long cell = x + (long long)nx * (y + (long long)ny * z);
                            if (CacheIO::ReadVDBvoxel(grid->sparseGrid, grid->sparseAccessor, cell) !=
                                denseAt(x, y, z))
                                ++wrong;
                            float want = 0;
                            // Bit 0 of i moves in x, bit 1 in y, bit 2 in z: corner 5 is (x + 1,
                            // y, z + 1).
                            for (int i = 0; i < 8; ++i) want += w[i] * denseAt(x + (i & 1), y + (i >> 1 & 1), z + (i >> 2));
                            float got = CacheIO::SumVDBcube2x2(grid->sparseGrid, grid->sparseAccessor, x, y, z, w);
                            if (std::fabs(got - want) > 1e-4f) ++wrong;
                            float mn, mx;
                            CacheIO::MinMaxVDBcube2x2(grid->sparseGrid, grid->sparseAccessor, x, y, z, &mn, &mx);
                            if (mn > denseAt(x, y, z) || mx < denseAt(x, y, z)) ++wrong;
                        }
            float mn, mx;
            CacheIO::ReadVDBminMax(grid->sparseGrid, grid->sparseAccessor, &mn, &mx);
            // The pattern contains exact zeros and cannot exceed 1 + 2.
            if (mn != 0.0f || mx > 3.0f) ++wrong;
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SparseGridThreads, IterationSplitOverThreadsStoresEveryVoxelOnce) {
    std::atomic<long long> visited{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &visited] {
            // Thread t starts at active voxel t and moves on by kThreads: thread 2 takes 2, 10,
            // 18. The shares are disjoint, so no two threads store to one voxel.
            void* it = CacheIO::ForEachVDBvoxelPrep(grid->sparseGrid, grid->sparseAccessor, t);
            float v;
            int x, y, z;
            while (CacheIO::ForEachVDBvoxelStep(grid->sparseGrid, grid->sparseAccessor, it, &v, &x, &y, &z)) {
                ++visited;
                CacheIO::ForEachVDBvoxelNext(grid->sparseGrid, grid->sparseAccessor, it, kThreads, true, -v);
            }
            CacheIO::ForEachVDBvoxelEnd(grid->sparseGrid, grid->sparseAccessor, it);
        });
    }
    for (std::thread& th : threads) th.join();
    long long active = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                float want = denseAt(x, y, z);
                active += want != 0.0f;
                long long cell = x + (long long)nx * (y + (long long)ny * z);
                // Zero cells are inactive and keep their 0, which compares equal to -0.0f.
                ASSERT_EQ(CacheIO::ReadVDBvoxel(grid->sparseGrid, grid->sparseAccessor, cell), -want);
            }
    EXPECT_EQ(visited.load(), active);
}

}  // namespace
