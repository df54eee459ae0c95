/*
 * Compares blends run on a thread pool with the same blends run without one, and checks that a job
 * told to abort ends early. Both tests build their input frames with swirl(); values() flattens a
 * blended frame into one vector so that two runs can be compared whole. The first test takes the
 * global thread manager away for its reference runs and puts pool_ back before the pooled ones, so
 * the order of its two loops matters.
 */
#include "kelto_render_max/cache/frame_blending.h"

#include "tests/cache/frame_blending_fixture.h"
#include "tests/utils/parallel_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

using namespace blend_test;
using namespace GridChannels;

namespace {

// Frames large enough for every pool thread to poll abort several times.
class PooledBlend : public parallel_test::PoolTest {
protected:
    static FramePtr swirl(float tx, float phase, int nx = 40, int ny = 32, int nz = 24) {
        FramePtr f = makeFrame(nx, ny, nz, tx);
        addChannel(*f, ChSmoke, [phase](int x, int y, int z) {
            return std::max(0.0f, std::sin(float(x) * 0.3f + phase) * std::cos(float(y + z) * 0.2f));
        });
        addChannel(*f, ChVelX, [](int, int y, int) { return 25.0f * std::sin(float(y) / 5.0f); });
        addChannel(*f, ChVelY, [](int x, int, int) { return 18.0f * std::cos(float(x) / 7.0f); });
        addConstant(*f, ChVelZ, 6.0f);
        addChannel(*f, ChRed, [](int x, int, int) { return float(x) / 40.0f; });
        addChannel(*f, ChFuel, [phase](int x, int y, int z) { return float(x + y + z) * phase; });
        return f;
    }

    // Every blended channel of C, in channel order.
    static std::vector<float> values(const CindralFrameData& C) {
        // Channels that are invalid or hold no dense values are skipped, so the length of the
        // vector also depends on which channels the blend wrote.
        std::vector<float> all;
        const long long cells = (long long)C.gridSize[0] * C.gridSize[1] * C.gridSize[2];
        for (int k = 0; k < kFileChannels; ++k) {
            const float* v = C.channels[k].valid ? C.channels[k].denseValues() : nullptr;
            if (v) all.insert(all.end(), v, v + cells);
        }
        return all;
    }
};

TEST_F(PooledBlend, ThreadsGiveTheSingleThreadedResult) {
    FrameDataArray frames;
    setFrameDataArray(&frames);
    {
        FramePtr A = swirl(0.0f, 0.0f), B = swirl(-3.0f, 0.4f);
        auto run = [&](int g) {
            Blended b;
            // The blend fills in these entries but the caller owns them, so each run starts from
            // null and frees them before it returns.
            float* buffers[kFileChannels] = {};
            blend(b, A.get(), B.get(), 0.4f, 0x200 | g, true, buffers);
            EXPECT_EQ(b.result.code, kLoadOk);
            std::vector<float> v = values(*b.frame);
            for (float* p : buffers) vfree(p);
            return v;
        };
        ASSERT_TRUE(CDLUtils::releaseGlobalThreadManager());
        std::vector<float> single[3];
        for (int g = 0; g < 3; ++g) single[g] = run(g);
        CDLUtils::setGlobalThreadManager(pool_);
        for (int g = 0; g < 3; ++g) {
            SCOPED_TRACE(testing::Message() << "grid mode " << g);
            // Two empty vectors would compare equal, so the reference must hold something. The
            // comparison below has no tolerance: splitting the cells among threads may not change
            // any value.
            ASSERT_FALSE(single[g].empty());
            EXPECT_EQ(run(g), single[g]);
        }
    }
    setFrameDataArray(nullptr);
}

template<class Job>
class Stopped : public Job {
public:
    using Job::Job;
    bool isAborted() override { return true; }
};

// A stopped run returns at once on every thread and leaves cells unwritten.
TEST_F(PooledBlend, StoppedRunsEnd) {
    // The smoke of A and B is clipped at 0, so blending cannot produce this value and a cell that
    // still holds it was not written.
    const float sentinel = -12345.0f;
    const int n[3] = {64, 64, 32};
    FramePtr A = swirl(0.0f, 0.0f, n[0], n[1], n[2]), B = swirl(0.0f, 0.4f, n[0], n[1], n[2]);
    FramePtr C = makeFrame(n[0], n[1], n[2]);
    addConstant(*C, ChSmoke, sentinel);
    const int32_t zero[3] = {0, 0, 0};
    bool flags[kFileChannels] = {};
    flags[ChSmoke] = true;
    Stopped<MTInterpPreciseTracing> job(A.get(), B.get(), C.get(), flags, zero, zero, 0.5f);
    EXPECT_FALSE(job.compute());
    const long long cells = (long long)n[0] * n[1] * n[2];
    const float* v = C->channels[ChSmoke].denseValues();
    long long left = 0;
    for (long long i = 0; i < cells; ++i) left += v[i] == sentinel;
    // Every job polls once it has done 4096 of its cells.
    if (cells / job.threads > 4096) {
        // The grid has 64 * 64 * 32 = 131072 cells, so this applies up to 31 threads. With 32 each
        // has exactly 4096 cells and may finish before it stops.
        EXPECT_GT(left, 0);
    }
}

}  // namespace
