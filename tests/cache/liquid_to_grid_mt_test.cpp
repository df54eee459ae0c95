// Liquid particles to grid on the thread pool: the same channels on 1 and 15
// threads, and every pass ends (stopped) when one of its jobs runs short of
// memory or asks to stop.
#include "kelto_render_max/cache/liquid_to_grid.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/cache/liquid_to_grid_fixture.h"
#include "tests/utils/parallel_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace GridChannels;
using liquid_test::Blob;
using liquid_test::HalfGrid;
using liquid_test::LiquidFrame;

namespace {

// Thread indices run from 0 to 14, so kTroubles can name the first, a middle and the last job.
const int kThreads = 15;

class LiquidPool : public parallel_test::PoolTest {};

// Compares bit for bit, without a tolerance; even 0.0 and -0.0 count as different. The cell count
// comes from a, so both frames must have the same grid size. A channel without dense values makes
// the result false.
bool sameChannel(const LiquidFrame& a, const LiquidFrame& b, int ch) {
    const int32_t* n = a.frame->gridSize;
    const float* x = a.frame->channels[ch].denseValues();
    const float* y = b.frame->channels[ch].denseValues();
    return x && y && std::memcmp(x, y, size_t(n[0]) * n[1] * n[2] * sizeof(float)) == 0;
}

TEST_F(LiquidPool, SameChannelsOnOneAnd15Threads) {
    // Two blobs, one crossing the grid's faces; odd sizes.
    Blob a(30000, 14, 12, 9, 8, 1), b(6000, 33, 2, 20, 5, 2);
    // The three arrays must grow together, or colours and viscosities would belong to other
    // particles. Blob b reaches x = 38, y = -3 and z = 25 at most, past the faces of the 37 x 29 x
    // 23 grid.
    a.positions.insert(a.positions.end(), b.positions.begin(), b.positions.end());
    a.colours.insert(a.colours.end(), b.colours.begin(), b.colours.end());
    a.viscosity.insert(a.viscosity.end(), b.viscosity.begin(), b.viscosity.end());
    LiquidFrame one(37, 29, 23, a.positions, a.colours, a.viscosity);
    CacheLoadResult r;
    ASSERT_TRUE(buildLiquidChannels(&r, one.frame.get(), one.present, 1));
    // Threads interleave differently from run to run, so one equal result would say little about
    // the order of the work.
    for (int repeat = 0; repeat < 4; ++repeat) {
        LiquidFrame many(37, 29, 23, a.positions, a.colours, a.viscosity);
        ASSERT_TRUE(buildLiquidChannels(&r, many.frame.get(), many.present, kThreads));
        for (int ch : {ChT, ChRed, ChGreen, ChBlue, ChVisc})
            ASSERT_TRUE(sameChannel(one, many, ch)) << "channel " << ch << " repeat " << repeat;
    }
}

// A job class whose one thread runs short of memory or stops the run.
template<class Base>
class Troubled : public Base {
public:
    // Args are taken by value, so arrays such as half and full decay to pointers before they reach
    // Base.
    template<class... Args>
    Troubled(int thread, bool stop, Args... args) : Base(args...), thread_(thread), stop_(stop) {}
    // The trouble starts before the base class does its share, so the chosen job meets it from its
    // first step. The fault is cleared right after that work, so that it does not reach the setup
    // of the next run.
    void doParallelJob(CDLUtils::Job* job) override {
        const bool mine = job->threadIndex == thread_;
        if (mine && stop_) this->requestAbort();
        if (mine && !stop_) kelto_test::failAllocations(-1);
        Base::doParallelJob(job);
        if (mine) kelto_test::clearFaults();
    }

private:
    int thread_;
    bool stop_;
};

struct Trouble {
    int thread;
    bool stop;  // else short of memory
};

// Three entries run short of memory and two ask to stop; the expected message count in the
// spreading test depends on that split.
const Trouble kTroubles[] = {{0, false}, {6, false}, {14, false}, {0, true}, {9, true}};

// Runs job on kThreads jobs over items; true when the run ended stopped.
bool runStopped(CDLUtils::CdlParallel& job, long long items) {
    // run itself has to return true here: a stopped run counts as carried out, and isAborted alone
    // tells that it ended early. The && order also means that a failed setup gives false without
    // running anything.
    return job.initThreads(kThreads) && job.splitRange(items) && job.run(0) && job.isAborted();
}

TEST_F(LiquidPool, SpreadingStopsWhenOneJobFails) {
    // Each full size is twice its half size, so no bucket reaches past the grid; this makes 17160
    // fine cells over 2145 buckets.
    const int32_t full[3] = {30, 26, 22}, half[3] = {15, 13, 11};
    const long long cells = 30 * 26 * 22;
    Blob blob(8000, 15, 13, 11, 9, 3);
    HalfGrid g(half, blob.positions, kThreads);
    // HalfGrid loads positions into arrays[0] and nothing else, so the colours and viscosities to
    // be spread are put in by hand.
    ASSERT_TRUE(g.holder.arrays[4].setSize(int(blob.colours.size())));
    std::memcpy(g.holder.arrays[4].data, blob.colours.data(), blob.colours.size() * 4);
    ASSERT_TRUE(g.holder.arrays[17].setSize(int(blob.viscosity.size())));
    std::memcpy(g.holder.arrays[17].data, blob.viscosity.data(), blob.viscosity.size() * 4);
    for (int repeat = 0; repeat < 3; ++repeat)
        for (const Trouble& t : kTroubles)
            for (int kind = 0; kind < 2; ++kind) {
                const char zero = 0;
                CDLUtils::CdlArray<char, long long> mask;
                CDLUtils::CdlArray<KUtils::Vector, long long> vectors;
                CDLUtils::CdlArray<float, long long> floats;
                const float none = 0.0f;
                // Mask and outputs are made anew for each run, so marks left by a stopped run
                // cannot carry over into the next.
                ASSERT_TRUE(mask.setSize(cells, &zero) && vectors.setSize(cells) && floats.setSize(cells, &none));
                std::unique_ptr<ParticleChannelToGridMT> job;
                // Kind 0 spreads colour into vectors, kind 1 viscosity into floats; the type of
                // the last argument selects the constructor.
                if (kind == 0)
                    job.reset(new Troubled<ParticleChannelToGridMT>(t.thread, t.stop, half, full, &g.holder,
                                                                    g.cells.data(), g.next.data, &mask, &vectors));
                else
                    job.reset(new Troubled<ParticleChannelToGridMT>(t.thread, t.stop, half, full, &g.holder,
                                                                    g.cells.data(), g.next.data, &mask, &floats));
                EXPECT_TRUE(runStopped(*job, cells)) << t.thread << " " << t.stop << " kind " << kind;
                EXPECT_EQ(job->threads, kThreads);
            }
    const std::string text = log_.text();
    // 3 repeats, 3 memory entries and 2 kinds give 18 messages. The exact count also shows that
    // the stop entries do not log this text.
    EXPECT_EQ(parallel_test::countOf(text, "Out-of-memory during particlesToArray buffer initialization\n"), 3 * 3 * 2);
}

TEST_F(LiquidPool, LiquidAndCopyPassesStopWhenOneJobFails) {
    const int32_t full[3] = {30, 26, 22}, half[3] = {15, 13, 11};
    const long long cells = 30 * 26 * 22;
    Blob blob(8000, 15, 13, 11, 9, 4);
    HalfGrid g(half, blob.positions, kThreads);
    GridChannelProxy<float> channels[4];
    for (GridChannelProxy<float>& c : channels) ASSERT_TRUE(c.allocate(full));
    CDLUtils::CdlArray<KUtils::Vector, long long> vectors;
    CDLUtils::CdlArray<float, long long> floats;
    ASSERT_TRUE(vectors.setSize(cells) && floats.setSize(cells));
    for (const Trouble& t : kTroubles) {
        Troubled<ParticlesAndHalfGridToFullGridMT> liquid(t.thread, t.stop, &g.holder, g.cells.data(), half, full,
                                                           &channels[0], g.next.data);
        // This pass is split over the 2145 buckets, the two copy passes below over the 17160 fine
        // cells.
        EXPECT_TRUE(runStopped(liquid, 15 * 13 * 11)) << t.thread;
        if (!t.stop) continue;  // the copies and the bucketing allocate nothing
        Troubled<VectorGridToCacheChannelMT> colour(t.thread, true, &vectors, &channels[1], &channels[2],
                                                     &channels[3]);
        EXPECT_TRUE(runStopped(colour, cells));
        Troubled<FloatGridToCacheChannelMT> visc(t.thread, true, &channels[0], &floats);
        EXPECT_TRUE(runStopped(visc, cells));
        // Bucketing gets its own cells and links, because later entries of kTroubles walk the
        // lists in g again. A head of -1 is an empty list, and viscosity has one value per
        // particle, so its size gives the number of links.
        std::vector<VoxelFLIP> buckets(g.cells.size(), VoxelFLIP{-1, 0, 0});
        std::vector<int32_t> links(blob.viscosity.size(), -1);
        Troubled<ParticlesToHalfGridMT> bucketing(t.thread, true, &g.holder, buckets.data(), half, links.data());
        EXPECT_TRUE(runStopped(bucketing, (long long)links.size()));
    }
}

}  // namespace
