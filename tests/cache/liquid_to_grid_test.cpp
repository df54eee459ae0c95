// Liquid particles to grid: bucketing, liquid values, colour and viscosity
// spreading, and the liquid step's failure roads (jobs on the caller).
#include "kelto_render_max/cache/liquid_to_grid.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/cache/liquid_to_grid_fixture.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace GridChannels;
using liquid_test::HalfGrid;
using liquid_test::LiquidFrame;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

class LiquidToGrid : public ::testing::Test {
protected:
    test_support::LogCapture log;
};

// Positions that are not finite, huge, negative or past the grid are not
// bucketed; every list runs in decreasing particle order.
TEST_F(LiquidToGrid, BucketsHoldTheParticlesInsideInDecreasingOrder) {
    // A bucket is two fine cells wide, so this half grid spans 6 x 4 x 4 fine units. The bucket is
    // floor(position / 2): 5.9 gives 2, the last along x, while 6.0 gives 3 and falls outside.
    const int32_t half[3] = {3, 2, 2};
    const std::vector<float> p = {
        1.5f, 0.5f, 0.5f,    // 0: bucket (0, 0, 0)
        kNaN, 1.0f, 1.0f,    // 1
        0.1f, 0.2f, 0.3f,    // 2: (0, 0, 0)
        kInf, 1.0f, 1.0f,    // 3
        1.0f, -kInf, 1.0f,   // 4
        1e30f, 1.0f, 1.0f,   // 5
        -0.5f, 1.0f, 1.0f,   // 6: floor(-0.25) = -1
        6.0f, 1.0f, 1.0f,    // 7: bucket 3 along x, outside
        5.9f, 3.9f, 3.9f,    // 8: (2, 1, 1)
        1.9f, 1.0f, 0.0f,    // 9: (0, 0, 0)
        3e9f, 3e9f, 3e9f,    // 10: beyond any int
    };
    HalfGrid g(half, p);
    EXPECT_EQ(g.list(0, 0, 0), (std::vector<int32_t>{9, 2, 0}));
    // cells[0] is bucket (0, 0, 0), whose count must agree with the length of its list.
    EXPECT_EQ(g.cells[0].count, 3);
    EXPECT_EQ(g.list(2, 1, 1), (std::vector<int32_t>{8}));
    int total = 0;
    for (const VoxelFLIP& c : g.cells) {
        total += c.count;
        // A lock still held after the build would show here as a value other than 0.
        EXPECT_EQ(c.lock, 0);
    }
    // Particles 0, 2, 8 and 9 are counted; the other seven must not appear in any bucket.
    EXPECT_EQ(total, 4);
}

// bucketValues fills the 2 x 2 x 2 fine cells of one bucket, using lists as working space. The
// short cut gives exact values, 0 for an empty neighbourhood and 1 for a full one. A bucket counts
// as full from 6 particles on, so both tests step from 5 to 6.
TEST_F(LiquidToGrid, EmptyAndFullNeighbourhoodsTakeTheShortCut) {
    CDLUtils::CdlArray<KUtils::Vector, int> lists[8];
    float v[8];
    // One bucket (a 2 x 2 x 2 grid); its particles all at one point.
    for (int n : {0, 5, 6}) {
        // Fine 0.2 is 0.1 in bucket units, while the cells are measured at 0 and 0.5. No cell
        // coincides with the particles, so eight exact ones point to the short cut and not to a
        // distance of zero.
        const int32_t half[3] = {1, 1, 1}, full[3] = {2, 2, 2};
        HalfGrid g(half, std::vector<float>(size_t(n) * 3, 0.2f));
        ParticlesAndHalfGridToFullGridMT job(&g.holder, g.cells.data(), half, full, nullptr, g.next.data);
        ASSERT_TRUE(job.bucketValues(0, 0, 0, lists, v));
        int ones = 0;
        for (float x : v) ones += x == 1.0f;
        if (n == 0)
            for (float x : v) EXPECT_EQ(x, 0.0f);
        else if (n == 6)
            EXPECT_EQ(ones, 8);
        else
            EXPECT_LT(ones, 8) << "5 particles are not enough for the short cut";
    }
    // Every bucket of the box full but one with 5; the particles sit at the
    // far corner of their buckets.
    const int32_t half[3] = {3, 1, 1}, full[3] = {6, 2, 2};
    for (int last : {5, 6}) {
        std::vector<float> p;
        // Bucket b gets its particles at x = 2b + 1.99, that is 1.99, 3.99 and 5.99. With last = 5
        // there are still 17 particles in the box, yet the short cut must not apply: the count of
        // each bucket matters, not the total.
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < (b == 2 ? last : 6); ++i) p.insert(p.end(), {2.0f * b + 1.99f, 1.99f, 1.99f});
        HalfGrid g(half, p);
        ParticlesAndHalfGridToFullGridMT job(&g.holder, g.cells.data(), half, full, nullptr, g.next.data);
        ASSERT_TRUE(job.bucketValues(1, 0, 0, lists, v));
        int ones = 0;
        for (float x : v) ones += x == 1.0f;
        if (last == 6)
            EXPECT_EQ(ones, 8);
        else
            EXPECT_LT(ones, 8);
    }
}

// One particle at fine (4.6, 4.4, 4.2): bucket units (2.3, 2.2, 2.1).
TEST_F(LiquidToGrid, ALoneParticleGivesOneMinusItsDistance) {
    LiquidFrame f(10, 10, 10, {4.6f, 4.4f, 4.2f});
    CacheLoadResult r;
    ASSERT_TRUE(buildLiquidChannels(&r, f.frame.get(), f.present));
    EXPECT_EQ(r.code, kLoadOk);
    // A cleared flag means that the particles have supplied this channel, so the grid blend no
    // longer has to; valid then tells that the values are there.
    EXPECT_FALSE(f.present[ChT]);
    ASSERT_TRUE(f.frame->channels[ChT].valid);
    struct Cell {
        int x, y, z;
        float value;
    };
    // A cell is measured at its index / 2 in bucket units, not at its middle. Cell (4, 4, 4) lies
    // at (2, 2, 2), a distance of sqrt(0.14) = 0.374 from the particle, so its value is 0.626.
    // Cell 7 lies at 3.5 along x, more than one bucket length away, and gets 0.
    const Cell cells[] = {
        {4, 4, 4, 1.0f - std::sqrt(0.3f * 0.3f + 0.2f * 0.2f + 0.1f * 0.1f)},
        {5, 5, 5, 1.0f - std::sqrt(0.2f * 0.2f + 0.3f * 0.3f + 0.4f * 0.4f)},
        {6, 4, 4, 1.0f - std::sqrt(0.7f * 0.7f + 0.2f * 0.2f + 0.1f * 0.1f)},
        {7, 4, 4, 0.0f},  // 1.2 bucket lengths away
        {0, 0, 0, 0.0f},
        {9, 9, 9, 0.0f},
    };
    for (const Cell& c : cells) EXPECT_NEAR(f.at(ChT, c.x, c.y, c.z), c.value, 1e-5f) << c.x << c.y << c.z;
}

TEST_F(LiquidToGrid, OddSizesWriteEveryCellAndNoMore) {
    // The half sizes are rounded up, so the last bucket on each axis sticks out: bucket 2 along x
    // covers fine cells 4 and 5, but the grid ends at 4. Writes for the missing half must be left
    // out.
    const int32_t full[3] = {5, 3, 7}, half[3] = {3, 2, 4};
    std::mt19937 random(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> p;
    for (int i = 0; i < 300; ++i) p.insert(p.end(), {u(random) * 5, u(random) * 3, u(random) * 7});
    HalfGrid g(half, p);
    GridChannelProxy<float> channel;
    ASSERT_TRUE(channel.allocate(full));
    // NaN marks cells that were not written; a 0 could not be told from a real result.
    for (int i = 0; i < 5 * 3 * 7; ++i) channel.denseValues()[i] = kNaN;
    ParticlesAndHalfGridToFullGridMT job(&g.holder, g.cells.data(), half, full, &channel, g.next.data);
    // The range counts the 24 buckets, not the 105 fine cells.
    ASSERT_TRUE(job.splitRange(3 * 2 * 4) && job.run(0));
    EXPECT_FALSE(job.isAborted());
    for (int i = 0; i < 5 * 3 * 7; ++i) {
        const float v = channel.denseValues()[i];
        EXPECT_FALSE(std::isnan(v)) << "cell " << i;
        EXPECT_LE(v, 1.0f) << "cell " << i;
    }
}

// Colour and viscosity of one particle at fine (4.5, 4.5, 4.5): averaged into
// cell (4, 4, 4), carried into the cells above it by the corner averaging and
// then two face steps outwards.
TEST_F(LiquidToGrid, ColourAndViscositySpreadTwoFaceSteps) {
    // Both particles fall into fine cell (4, 4, 4), so the values expected below are their means:
    // red (0.2 + 0.4) / 2 = 0.3, green 0.5, blue 0.7 and viscosity 4.
    LiquidFrame f(12, 11, 10, {4.5f, 4.5f, 4.5f, 4.6f, 4.9f, 4.2f}, {0.2f, 0.4f, 0.6f, 0.4f, 0.6f, 0.8f},
                  {3.0f, 5.0f});
    CacheLoadResult r;
    ASSERT_TRUE(buildLiquidChannels(&r, f.frame.get(), f.present));
    for (int ch : {ChT, ChRed, ChGreen, ChBlue, ChVisc}) EXPECT_FALSE(f.present[ch]) << ch;
    // Smoke is not supplied by the particles, so its flag must survive the step.
    EXPECT_TRUE(f.present[ChSmoke]);
    // Gives the steps from v to the range 4..5 on one axis; the sum over three axes is the number
    // of face steps. Cell (3, 5, 6) needs 1 + 0 + 1 = 2 and is reached, cell (2, 4, 6) needs 3 and
    // is not.
    auto outside = [](int v) { return v < 4 ? 4 - v : v > 5 ? v - 5 : 0; };
    for (int z = 0; z < 10; ++z)
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 12; ++x) {
                const bool reached = outside(x) + outside(y) + outside(z) <= 2;
                // Reached cells carry the full mean: the value does not fade with distance, it
                // ends after the second step.
                const float red = reached ? 0.3f : 0.0f, visc = reached ? 4.0f : 0.0f;
                ASSERT_NEAR(f.at(ChRed, x, y, z), red, 1e-5f) << x << " " << y << " " << z;
                ASSERT_NEAR(f.at(ChGreen, x, y, z), reached ? 0.5f : 0.0f, 1e-5f);
                ASSERT_NEAR(f.at(ChBlue, x, y, z), reached ? 0.7f : 0.0f, 1e-5f);
                ASSERT_NEAR(f.at(ChVisc, x, y, z), visc, 1e-5f);
            }
}

TEST_F(LiquidToGrid, ChannelsTheParticlesLackStayWithTheGridBlend) {
    LiquidFrame f(6, 6, 6, {2.5f, 2.5f, 2.5f});
    CacheLoadResult r;
    ASSERT_TRUE(buildLiquidChannels(&r, f.frame.get(), f.present));
    EXPECT_FALSE(f.present[ChT]);
    // Without colour and viscosity data these flags stay set and no channel is made, which leaves
    // them to the grid blend.
    for (int ch : {ChRed, ChGreen, ChBlue, ChVisc}) {
        EXPECT_TRUE(f.present[ch]) << ch;
        EXPECT_FALSE(f.frame->channels[ch].valid) << ch;
    }
    // Colour needs all three flags.
    LiquidFrame g(6, 6, 6, {2.5f, 2.5f, 2.5f}, {1, 1, 1});
    // The particles do have colours here, but with one flag cleared none of the three may be taken
    // from them, so red keeps its flag and stays without values.
    g.present[ChGreen] = false;
    ASSERT_TRUE(buildLiquidChannels(&r, g.frame.get(), g.present));
    EXPECT_TRUE(g.present[ChRed]);
    EXPECT_FALSE(g.frame->channels[ChRed].valid);
}

TEST_F(LiquidToGrid, NothingToDoLeavesTheFrameAlone) {
    struct Case {
        const char* what;
        const char* name;
        std::vector<float> positions;
        // Becomes present[ChT], the flag that asks for the liquid channel.
        bool liquidFlag;
    };
    const Case cases[] = {
        {"flag cleared", "Liquid", {1, 1, 1}, false},
        {"no liquid system", "Foam", {1, 1, 1}, true},
        {"no particles", "Liquid", {}, true},
    };
    for (const Case& c : cases) {
        LiquidFrame f(4, 4, 4, c.positions, {}, {}, c.name);
        f.present[ChT] = c.liquidFlag;
        CacheLoadResult r;
        // Having nothing to do counts as success: true, kLoadOk and an unchanged flag, so a caller
        // can go on to the grid blend.
        EXPECT_TRUE(buildLiquidChannels(&r, f.frame.get(), f.present)) << c.what;
        EXPECT_EQ(r.code, kLoadOk) << c.what;
        EXPECT_EQ(f.present[ChT], c.liquidFlag) << c.what;
        EXPECT_FALSE(f.frame->channels[ChT].valid) << c.what;
    }
}

TEST_F(LiquidToGrid, DenseLiquidFillsItsInsideAndNeverExceedsOne) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // The ball has a volume of about 905 fine cells, hence the 8 * 905 particles of three floats
    // in the loop condition. Points of the surrounding cube that miss the ball are dropped.
    std::vector<float> p;
    // A ball of radius 6 around (10, 10, 10), 8 particles per fine cell.
    while (p.size() < 3 * 8 * 905) {
        const float x = 4 + 12 * u(random), y = 4 + 12 * u(random), z = 4 + 12 * u(random);
        if ((x - 10) * (x - 10) + (y - 10) * (y - 10) + (z - 10) * (z - 10) <= 36) p.insert(p.end(), {x, y, z});
    }
    LiquidFrame f(20, 20, 20, p);
    CacheLoadResult r;
    ASSERT_TRUE(buildLiquidChannels(&r, f.frame.get(), f.present));
    // Around the centre a bucket holds about 8 * 8 = 64 particles, far above the 6 of the short
    // cut, so the value is exactly 1 and needs no tolerance. The corner (0, 0, 0) is over 11 fine
    // units from the ball and gets exactly 0.
    EXPECT_EQ(f.at(ChT, 10, 10, 10), 1.0f);
    EXPECT_EQ(f.at(ChT, 0, 0, 0), 0.0f);
    for (int i = 0; i < 8000; ++i) ASSERT_LE(f.frame->channels[ChT].denseValues()[i], 1.0f) << i;
}

// Every allocation of the step may fail: the step then ends with code 2 and a
// message, or it succeeds with the same channels; nothing leaks.
TEST_F(LiquidToGrid, ShortMemoryEndsTheStepCleanly) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> p, colours, visc;
    for (int i = 0; i < 400; ++i) {
        p.insert(p.end(), {2 + 6 * u(random), 2 + 5 * u(random), 2 + 4 * u(random)});
        colours.insert(colours.end(), {u(random), u(random), u(random)});
        visc.push_back(u(random));
    }
    // This run without faults supplies the bytes that successful rounds of the sweep are compared
    // with.
    LiquidFrame reference(11, 9, 8, p, colours, visc);
    CacheLoadResult r;
    ASSERT_TRUE(buildLiquidChannels(&r, reference.frame.get(), reference.present));
    const long long cells = 11 * 9 * 8;

    // Counted over the whole sweep: the job registry may keep an empty
    // block from one failed registration until the next job object ends.
    test_support::LiveBlocks blocks;
    bool failedSomewhere = true;
    int failures = 0;
    // The failing allocation moves one further per round. The sweep ends with the first round in
    // which none failed, because the fault then lay behind the last allocation of the step; 400
    // merely bounds the loop.
    for (int skip = 0; failedSomewhere && skip < 400; ++skip) {
        LiquidFrame f(11, 9, 8, p, colours, visc);
        CacheLoadResult result;
        // The counter runs on across rounds, so only its change tells whether the fault struck in
        // this one.
        const int64_t failedBefore = kelto_test::stats().failedAllocs;
        bool ok;
        {
            // The fault ends with this block, so the allocations of the checks below, such as
            // building strings, are not hit.
            kelto_test::FaultScope fault(1, skip);
            ok = buildLiquidChannels(&result, f.frame.get(), f.present);
        }
        failedSomewhere = kelto_test::stats().failedAllocs != failedBefore;
        // A failed allocation need not fail the step, so ok and failedSomewhere are judged
        // separately. A round that returns true must match the reference bit for bit, even if an
        // allocation failed on the way.
        if (!ok) {
            ++failures;
            EXPECT_EQ(result.code, kLoadBlendFailed) << skip;
            EXPECT_EQ(std::string(result.message.c_str()).find("Out of memory during frame blending"), 0u)
                << skip << ": " << result.message.c_str();
            continue;
        }
        EXPECT_EQ(result.code, kLoadOk) << skip;
        for (int ch : {ChT, ChRed, ChGreen, ChBlue, ChVisc}) {
            ASSERT_TRUE(f.frame->channels[ch].valid) << skip;
            EXPECT_EQ(std::memcmp(f.frame->channels[ch].denseValues(), reference.frame->channels[ch].denseValues(),
                                  size_t(cells) * 4),
                      0)
                << "channel " << ch << " skip " << skip;
        }
    }
    // The inputs and the reference were allocated before blocks was made, and the frame of each
    // round is gone by now, so neither upsets the balance.
    blocks.expectLeakFree();
    // Still true here would mean that the limit of 400 ended the loop and later allocations went
    // untested.
    EXPECT_FALSE(failedSomewhere) << "the sweep did not reach a run without failures";
    EXPECT_GT(failures, 5);
    // At least one round must have failed inside the spreading pass, which shows that the sweep
    // got as far as the jobs.
    EXPECT_NE(log.text().find("Out-of-memory during particlesToArray buffer initialization\n"), std::string::npos);
}

}  // namespace
