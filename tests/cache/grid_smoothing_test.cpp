// Grid smoothing on the calling thread (no thread manager): the passes
// against a full-copy model, the threshold edges, the noise, the frame's
// channel selection, dense against sparse storage, abort and shortage.
#include "kelto_render_max/cache/grid_smoothing.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/cache/grid_smoothing_fixture.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace smoothing_test;

// Counts occurrences that do not overlap. part must not be empty: the search moves on by its
// length and would otherwise find the same place forever.
int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Copying the bytes is the defined way to reinterpret the bits, and lets a test state an expected
// float exactly.
float bitsToFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Smooths values of size s (three passes, no noise by default); the new values.
std::vector<float> smoothValues(const std::vector<float>& values, const Size& s, float threshold, bool* ok = nullptr,
                                int passes = 3, float noise = 0.0f) {
    GridChannelProxy<float> slot;
    fillDense(slot, s, values);
    // A plain MTSmooth, in contrast to TestSmooth, keeps the default thread count and has no
    // forced abort.
    MTSmooth job;
    const bool done = smoothChannel(job, passes, &slot, s.data(), kIdentity, threshold, 0.0f, noise);
    if (ok) *ok = done;
    return denseOf(slot);
}

class GridSmoothing : public ::testing::Test {
protected:
    // Each test gets its own capture, so messages can be counted from zero.
    test_support::LogCapture log;
};

TEST_F(GridSmoothing, PassesMatchTheFullCopyModel) {
    const Size s{13, 11, 9};
    struct Case {
        float scale;  // of the values in [0, 2)
        // The threshold of the first pass; 0.45 rises to 0.54 and 0.648 in the next two.
        float threshold;
    } cases[] = {
        {1.0f, -1.0f},  {1.0f, 0.0f},  {1.0f, 0.3f}, {1.0f, 0.45f}, {1.0f, 0.6f}, {1.0f, 1e9f},
        // Gradients near thresholds below 1e-4: the blur replaces the value.
        {1e-4f, 5e-5f}, {1e-4f, 2e-5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.scale) + " " + std::to_string(c.threshold));
        std::vector<float> values = randomValues(s, 7);
        // Scaling by 1e-4 puts the values below 2e-4 and the gradients with them, so that
        // thresholds such as 5e-5 still separate cells.
        for (float& v : values) v *= c.scale;
        bool ok = false;
        const std::vector<float> got = smoothValues(values, s, c.threshold, &ok);
        EXPECT_TRUE(ok);
        const std::vector<float> want = referenceSmooth(values, s, 3, c.threshold);
        // The tolerance shrinks with the values. A fixed 1e-6 would be half a percent of values
        // near 2e-4 and could hide a wrong blend.
        expectNear(got, want, 1e-6f * c.scale);
        // This looks at the model itself: it must change the grid in every case but the one with
        // threshold 1e9, or else the comparison above would be empty.
        EXPECT_EQ(sameBits(want, values), c.threshold > 100.0f) << "nothing changed";
    }
    // One message for each of the eight cases, including the one that selects no cell.
    EXPECT_EQ(countOf(log.text(), "Grid Smooth: "), 8);
}

// A single spike: its six face neighbours have the gradient G = 4 / (16 sqrt 3)
// (the highest of the grid), the spike itself 0.
TEST_F(GridSmoothing, ThresholdEdgesAtASpike) {
    // With the spike in the middle, all 26 neighbours are interior and the border rule plays no
    // part.
    const Size s{7, 7, 7};
    std::vector<float> values(size_t(s.cells()), 0.0f);
    values[size_t(s.index(3, 3, 3))] = 1.0f;
    // For the neighbour at (2, 3, 3) only gx sees the spike, with weight 2 * 2 * 1 = 4. An edge
    // neighbour gets sqrt(2 * 2 + 2 * 2) = 2.83 and a corner sqrt 3 = 1.73, so the faces have the
    // highest gradient.
    const float g = 0.03608439f * 4.0f;
    // The blur weight of a face neighbour is 2 / 32 = 0.0625 and that of the centre 4 / 32 =
    // 0.125. The spike has gradient 0 and therefore changes only when the threshold is 0.
    struct Case {
        float threshold;
        float face;   // value of every face neighbour after one pass
        float spike;  // value of the spike
    } cases[] = {
        {g, 0.0f, 1.0f},            // gradient equal to the threshold: e = 0
        {g * 0.5f, 0.0625f, 1.0f},  // gradient twice the threshold: the blur
        {g * 1.0001f, 0.0f, 1.0f},  // not selected
        {5e-5f, 0.0625f, 1.0f},     // below 1e-4: the blur outright
        {0.0f, 0.0625f, 0.125f},    // every interior cell, the spike too
    };
    const int faces[6][3] = {{2, 3, 3}, {4, 3, 3}, {3, 2, 3}, {3, 4, 3}, {3, 3, 2}, {3, 3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        // A single pass, so the growth of the threshold does not shift the edges under test.
        const std::vector<float> got = smoothValues(values, s, c.threshold, nullptr, 1);
        ASSERT_EQ(got.size(), values.size());
        // Exact comparison works because the expected values are powers of two or zero, and at
        // half the gradient the blend weight comes out as exactly 1.
        EXPECT_EQ(got[size_t(s.index(3, 3, 3))], c.spike);
        for (const auto& f : faces) EXPECT_EQ(got[size_t(s.index(f[0], f[1], f[2]))], c.face);
    }
}

TEST_F(GridSmoothing, ConstantFieldStaysConstant) {
    const Size s{6, 5, 7};
    // The blur weights sum to 1 and 2.5 * 32 = 80 is exact in float, so even the bits must
    // survive.
    const std::vector<float> values(size_t(s.cells()), 2.5f);
    // Gradient 0 lies below 0.5, so the first threshold selects nothing. The other two send every
    // interior cell through the blur.
    for (float t : {0.5f, 0.0f, -1.0f}) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(sameBits(smoothValues(values, s, t), values));
    }
}

TEST_F(GridSmoothing, NoiseFactorsDependOnlyOnTheWorldPosition) {
    const float m[12] = {0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 2.0f, -3.0f, 1.5f, 0.25f};
    // The amount comes first; the transform is left zero here and filled by the copy below.
    SmoothingAddNoiseFunc noise{0.5f, {}};
    std::memcpy(noise.transform, m, sizeof m);
    struct Case {
        int32_t x, y, z;
        // Kept as the bits of the float, so that the comparison is exact and a change in the hash
        // or in the position arithmetic shows up.
        uint32_t factor;
    } cases[] = {
        {0, 0, 0, 0x3f484ee2u},
        {5, 7, 3, 0x3f57e58du},
        {31, 2, 17, 0x3f9fb603u},
        {1, 1, 2000, 0x3f6cd2e4u},  // the hash input lies beyond int32
    };
    for (const Case& c : cases) {
        float v = 1.0f;
        noise(&v, c.x, c.y, c.z);
        EXPECT_EQ(v, bitsToFloat(c.factor)) << c.x << " " << c.y << " " << c.z;
        // The noise is a factor and not an offset. Scaling by -4 only changes sign and exponent,
        // so the product can be compared exactly.
        float w = -4.0f;
        noise(&w, c.x, c.y, c.z);
        EXPECT_EQ(w, -4.0f * bitsToFloat(c.factor));
    }
    // Negative x and y are included, as positions left of the origin must hash into the same
    // range.
    for (int z = 0; z < 20; ++z)
        for (int x = -10; x < 10; ++x) {
            float v = 1.0f;
            noise(&v, x, 3 * x, z);
            // An amount of 0.5 spreads the factor over 1 - 0.25 up to, but not including, 1 +
            // 0.25.
            EXPECT_GE(v, 0.75f);
            EXPECT_LT(v, 1.25f);
        }
}

// Frames of the same world space at two resolutions and placements; only the
// noise changes values (the threshold selects nothing).
TEST_F(GridSmoothing, FrameNoiseFollowsTheWorldPositionAndReachesTheBorder) {
    // Tiny amounts and NaN count as no noise at all, and the channel must then stay at exactly 1.
    struct Case {
        float amount;
        bool noise;
    } cases[] = {{0.4f, true}, {1e-5f, false}, {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        const Size sa{8, 8, 8}, sb{10, 20, 8};
        CindralFrameData a, b;
        // A frame's transform goes from world to cell, the reverse of what smoothChannel takes.
        // Along x, a has cell = 2w + 3 and b has cell = 4w + 1, so w = (x - 3) / 2 lands in b at
        // 2x - 5.
        const float ta[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 3, -1, 4};
        const float tb[12] = {4, 0, 0, 0, 4, 0, 0, 0, 4, 1, 2, 0};
        std::memcpy(a.transform, ta, sizeof ta);
        std::memcpy(b.transform, tb, sizeof tb);
        CindralFrameData* frames[2] = {&a, &b};
        const Size sizes[2] = {sa, sb};
        for (int f = 0; f < 2; ++f) {
            for (int k = 0; k < 3; ++k) frames[f]->gridSize[k] = sizes[f].data()[k];
            // All values are 1, so each result is the noise factor itself.
            fillDense(frames[f]->channels[GridChannels::ChSmoke], sizes[f],
                      std::vector<float>(size_t(sizes[f].cells()), 1.0f));
            CacheFrameLoader loader;
            loader.smoothMask = 1 << GridChannels::ChSmoke;
            // The A parameter is the threshold. It is far above the gradient 0 of a constant
            // field, so the passes leave the values alone.
            loader.smoothParamA[GridChannels::ChSmoke] = 1e30f;
            // The C parameter is the noise amount.
            loader.smoothParamC[GridChannels::ChSmoke] = c.amount;
            loader.current = frames[f];
            loader.smoothFrame();
            // The frames live on this test's stack and the loader only borrows them, so the
            // pointer is taken back before the loader is destroyed.
            loader.current = nullptr;
        }
        const std::vector<float> va = denseOf(a.channels[GridChannels::ChSmoke]);
        const std::vector<float> vb = denseOf(b.channels[GridChannels::ChSmoke]);
        int changed = 0;
        for (int z = 0; z < sa.nz; ++z)
            for (int y = 0; y < sa.ny; ++y)
                for (int x = 0; x < sa.nx; ++x) {
                    const float v = va[size_t(sa.index(x, y, z))];
                    // The bounds follow from the largest amount, 0.4, which gives factors from 0.8
                    // up to 1.2.
                    ASSERT_GE(v, 0.8f);
                    ASSERT_LT(v, 1.2f);
                    if (v != 1.0f) ++changed;
                    // Cell (x, y, z) of a is cell (2x - 5, 2y + 4, 2z - 8) of b.
                    const int bx = 2 * x - 5, by = 2 * y + 4, bz = 2 * z - 8;
                    // Two bounds need no test: by is at least 4, and bz is at most 2 * 7 - 8 = 6,
                    // inside the eight layers of b.
                    if (bx >= 0 && bx < sb.nx && by < sb.ny && bz >= 0) {
                        // Exact equality, because both cells stand for the same world point and
                        // the factor depends on nothing else.
                        ASSERT_EQ(v, vb[size_t(sb.index(bx, by, bz))]) << x << " " << y << " " << z;
                    }
                }
        EXPECT_EQ(changed > 0, c.noise);
        if (c.noise) {
            // The first and last cells are corners, which the blur passes never write, so only the
            // noise can have changed them.
            EXPECT_NE(va[0], 1.0f) << "border cells get the noise";
            EXPECT_NE(va[va.size() - 1], 1.0f);
        }
    }
}

TEST_F(GridSmoothing, SmallGridsGetOnlyTheNoise) {
    // Each size has an extent below 3 and so no interior cell; the last one has no cells at all
    // and must still succeed.
    const Size sizes[] = {{2, 6, 6}, {6, 1, 6}, {6, 6, 2}, {0, 4, 4}};
    for (const Size& s : sizes) {
        for (float amount : {0.0f, 0.5f}) {
            SCOPED_TRACE(std::to_string(s.nx) + "x" + std::to_string(s.ny) + "x" + std::to_string(s.nz));
            const std::vector<float> values = randomValues(s, 3, 0.5f, 1.5f);
            GridChannelProxy<float> slot;
            fillDense(slot, s, values);
            MTSmooth job;
            const int before = countOf(log.text(), "Grid Smooth: ");
            // The threshold of -1 would select every interior cell, so a change beyond the noise
            // would reveal a pass that wrote to the border.
            EXPECT_TRUE(smoothChannel(job, 3, &slot, s.data(), kIdentity, -1.0f, 0.0f, amount));
            EXPECT_EQ(countOf(log.text(), "Grid Smooth: "), before + 1);
            std::vector<float> want = values;
            // The expected values come from calling the noise function directly, cell by cell, so
            // this test covers where it is applied and not its factors.
            SmoothingAddNoiseFunc noise{amount, {}};
            std::memcpy(noise.transform, kIdentity, sizeof kIdentity);
            for (int z = 0; z < s.nz; ++z)
                for (int y = 0; y < s.ny; ++y)
                    for (int x = 0; x < s.nx; ++x)
                        if (amount > 0) noise(&want[size_t(s.index(x, y, z))], x, y, z);
            EXPECT_TRUE(sameBits(denseOf(slot), want));
        }
    }
}

// Each selected channel is smoothed with its own parameters; the others and
// a selected channel the frame lacks are left alone; ranges are found anew.
TEST_F(GridSmoothing, FrameSmoothsTheSelectedChannelsWithTheirOwnParameters) {
    const Size s{9, 8, 7};
    auto frame = std::make_unique<CindralFrameData>();
    for (int k = 0; k < 3; ++k) frame->gridSize[k] = s.data()[k];
    // The order matches before[]: index 0 is temperature, 1 smoke, 2 velocity and 3 fuel.
    const int chans[] = {GridChannels::ChT, GridChannels::ChSmoke, GridChannels::ChVelX, GridChannels::ChFuel};
    std::vector<float> before[4];
    for (int i = 0; i < 4; ++i) {
        before[i] = randomValues(s, 20 + i);
        fillDense(frame->channels[chans[i]], s, before[i]);
        GridChannelProxy<float>& slot = frame->channels[chans[i]];
        // The range is stored both in the slot and in its data. Both are set to known values so
        // that the test can see whether smoothing clears them.
        slot.min = slot.data->min = 0.0f;
        slot.max = slot.data->max = 2.0f;
    }
    CacheFrameLoader loader;
    // Temperature, smoke and fuel selected; velocity not; the blue channel
    // selected but missing.
    loader.smoothMask = (1 << GridChannels::ChT) | (1 << GridChannels::ChSmoke) | (1 << GridChannels::ChFuel) |
                        (1 << GridChannels::ChBlue);
    // Selected, but with a threshold no gradient reaches and no noise: the channel is processed
    // and its values stay the same.
    loader.smoothParamA[GridChannels::ChT] = 1e30f;
    loader.smoothParamA[GridChannels::ChSmoke] = 0.4f;
    loader.smoothParamA[GridChannels::ChFuel] = -1.0f;
    // Velocity has a threshold that would change it, but its mask bit is not set; the mask alone
    // decides.
    loader.smoothParamA[GridChannels::ChVelX] = -1.0f;
    loader.smoothParamB[GridChannels::ChSmoke] = 7.0f;  // dense storage does not use it
    loader.current = frame.get();
    loader.smoothFrame();
    loader.current = nullptr;

    EXPECT_TRUE(sameBits(denseOf(frame->channels[GridChannels::ChT]), before[0]));
    expectNear(denseOf(frame->channels[GridChannels::ChSmoke]), referenceSmooth(before[1], s, 3, 0.4f), 1e-6f);
    EXPECT_TRUE(sameBits(denseOf(frame->channels[GridChannels::ChVelX]), before[2]));
    expectNear(denseOf(frame->channels[GridChannels::ChFuel]), referenceSmooth(before[3], s, 3, -1.0f), 1e-6f);
    EXPECT_FALSE(frame->channels[GridChannels::ChBlue].valid);
    // Temperature, smoke and fuel give one message each. The missing blue channel gives none.
    EXPECT_EQ(countOf(log.text(), "Grid Smooth: "), 3);

    // The range of an unselected channel must survive, as its values did not change.
    EXPECT_TRUE(frame->channels[GridChannels::ChVelX].rangeKnown());
    const std::vector<float> fuel = denseOf(frame->channels[GridChannels::ChFuel]);
    const GridChannelProxy<float>& fuelSlot = frame->channels[GridChannels::ChFuel];
    // After smoothing, the old limits 0 and 2 may no longer fit the values, so both copies must be
    // forgotten and found again on request.
    EXPECT_FALSE(fuelSlot.rangeKnown());
    EXPECT_FALSE(fuelSlot.data->rangeKnown());
    float range[2];
    ASSERT_TRUE(frame->getChannelRange(GridChannels::ChFuel, range));
    // range[0] is the minimum and range[1] the width, not the maximum. Their sum can round, hence
    // the looser comparison on the next line.
    EXPECT_EQ(range[0], *std::min_element(fuel.begin(), fuel.end()));
    EXPECT_FLOAT_EQ(range[0] + range[1], *std::max_element(fuel.begin(), fuel.end()));
}

TEST_F(GridSmoothing, StorageThatDoesNotMatchTheGridIsLeftAlone) {
    const Size s{6, 6, 6};
    const std::vector<float> values = randomValues(s, 5);
    // The storage has 216 cells. The grids ask for 288, for 180 and for a negative extent, so a
    // mismatch is refused in either direction.
    struct Case {
        const char* name;
        Size grid;
    } cases[] = {{"larger grid", {8, 6, 6}}, {"smaller grid", {6, 6, 5}}, {"negative", {-6, 6, 6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridChannelProxy<float> slot;
        fillDense(slot, s, values);
        MTSmooth job;
        // Threshold and noise would both change the values if the size check came too late.
        EXPECT_FALSE(smoothChannel(job, 3, &slot, c.grid.data(), kIdentity, -1.0f, 0.0f, 0.5f));
        EXPECT_TRUE(sameBits(denseOf(slot), values));
    }
    // A slot without data and, below it, a null slot pointer must fail cleanly too.
    GridChannelProxy<float> empty;
    MTSmooth job;
    EXPECT_FALSE(smoothChannel(job, 3, &empty, s.data(), kIdentity, -1.0f, 0.0f, 0.5f));
    EXPECT_FALSE(smoothChannel(job, 3, nullptr, s.data(), kIdentity, -1.0f, 0.0f, 0.5f));
    // Three mismatched grids, the empty slot and the null pointer: one error each.
    EXPECT_EQ(countOf(log.text(), "[ERROR] Grid Smooth"), 5);
}

// An abort in a pass keeps the values of the passes before it.
TEST_F(GridSmoothing, AbortKeepsTheCompletedPasses) {
    const Size s{10, 9, 12};
    const std::vector<float> values = randomValues(s, 11);
    // With three passes the job ends before pass 4, so the last value is the control run that must
    // finish.
    for (int abortAt = 0; abortAt <= 4; ++abortAt) {
        SCOPED_TRACE(abortAt);
        // Taken outside the inner block, so the slot and the job are gone before the blocks are
        // compared.
        test_support::LiveBlocks blocks;
        {
            GridChannelProxy<float> slot;
            fillDense(slot, s, values);
            // The thread count of -1 keeps the default and only the abort is forced.
            TestSmooth job(-1, abortAt);
            const bool done = smoothChannel(job, 3, &slot, s.data(), kIdentity, 0.1f, 0.0f, 0.0f);
            EXPECT_EQ(done, abortAt > 3);
            // Aborting at 0 or 1 completes no blur, at 2 one, at 3 two, and at 4 all three. For 3
            // the kept passes used the thresholds 0.1 and 0.12.
            const int completed = abortAt <= 1 ? 0 : abortAt - 1;
            expectNear(denseOf(slot), referenceSmooth(values, s, completed > 3 ? 3 : completed, 0.1f), 1e-6f);
        }
        blocks.expectLeakFree();
    }
    // The runs for 0 to 3 warn once each; the run for 4 completes.
    EXPECT_EQ(countOf(log.text(), "[WARNING] Grid Smooth: aborted"), 4);
}

TEST_F(GridSmoothing, ShortageEndsWithFailureAndLeaksNothing) {
    const Size s{9, 8, 7};
    const std::vector<float> values = randomValues(s, 13);
    // Also makes the first-use state of the log and the job system.
    const std::vector<float> want = smoothValues(values, s, 0.2f, nullptr, 3, 0.3f);
    // The settings repeat those of want, three passes with threshold 0.2 and noise 0.3, because a
    // successful run is compared bit for bit.
    const int failures = sweepShortages(s, values, want, 400, [&](GridChannelProxy<float>& slot, int skip) {
        MTSmooth job;
        // Armed only after the job exists, so the count of skipped allocations starts with the
        // smoothing call.
        kelto_test::FaultScope fault(1, skip);
        return smoothChannel(job, 3, &slot, s.data(), kIdentity, 0.2f, 0.0f, 0.3f);
    });
    // Without a failed run, the search for the memory message below would have nothing to find.
    EXPECT_GT(failures, 0);
    EXPECT_GT(countOf(log.text(), "[ERROR] Grid Smooth: not enough memory"), 0);
}

// ---------------------------------------------------------------------------
// Dense and sparse storage of the same .vdb file.

class GridSmoothingVdb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Drops whatever an earlier suite initialized, so that this suite starts with its own
        // setup.
        CacheIO::releaseCacheIO();
        ASSERT_EQ(CacheIO::initCacheIO(2, EMBERON_IMPORTLIBS_DIR, EMBERON_IMPORTLIBS_SUFFIX), 2);
    }
    static void TearDownTestSuite() { CacheIO::releaseCacheIO(); }

    test_support::LogCapture log;
    test_support::TempDir dir;
};

TEST_F(GridSmoothingVdb, DenseAndSparseGiveTheSameChannel) {
    const Size s{14, 12, 10};
    struct Case {
        const char* name;
        // extra goes into the B parameter. Dense storage ignores it, so the case that sets it
        // requires the sparse result to be unaffected as well.
        float threshold, extra, noise;
        bool holes;  // zero cells, which the sparse grid leaves inactive
    } cases[] = {
        {"blend", 0.3f, 0.0f, 0.0f, false},
        {"all cells with noise", -1.0f, 0.0f, 0.35f, false},
        {"blend with noise and B", 0.2f, 3.0f, 0.2f, false},
        {"holes", 0.2f, 0.0f, 0.0f, true},
        {"holes, all cells", 0.0f, 0.0f, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting at 0.5 leaves the holes written below as the only zero cells.
        std::vector<float> values = randomValues(s, 17, 0.5f, 2.0f);
        if (c.holes)
            for (size_t i = 0; i < values.size(); i += 3) values[i] = 0.0f;
        VdbFrames frames;
        ASSERT_TRUE(frames.make(dir, s, values, GridChannels::ChSmoke));
        // Both frames must start with the bits that were written; otherwise a difference found
        // later could come from the file and not from the smoothing.
        ASSERT_TRUE(sameBits(cellsOf(frames.denseFrame->channels[GridChannels::ChSmoke], s), values));
        ASSERT_TRUE(sameBits(cellsOf(frames.sparseFrame->channels[GridChannels::ChSmoke], s), values));
        // Both storages take the same route through smoothFrame with the same parameters, so only
        // the storage differs.
        for (CindralFrameData* f : {frames.denseFrame.get(), frames.sparseFrame.get()}) {
            CacheFrameLoader loader;
            loader.smoothMask = 1 << GridChannels::ChSmoke;
            loader.smoothParamA[GridChannels::ChSmoke] = c.threshold;
            loader.smoothParamB[GridChannels::ChSmoke] = c.extra;
            loader.smoothParamC[GridChannels::ChSmoke] = c.noise;
            loader.current = f;
            loader.smoothFrame();
            loader.current = nullptr;
        }
        const std::vector<float> dense = cellsOf(frames.denseFrame->channels[GridChannels::ChSmoke], s);
        const std::vector<float> sparse = cellsOf(frames.sparseFrame->channels[GridChannels::ChSmoke], s);
        // Every case is meant to change the channel, so two untouched copies do not pass as
        // agreement.
        EXPECT_FALSE(sameBits(dense, values));
        // Bits and not tolerances: inactive cells have to enter the blur as the zeros they stand
        // for, just as they do in dense storage.
        EXPECT_TRUE(sameBits(dense, sparse));
        // The model has no noise, so only the cases without it can be compared. Its three passes
        // match what smoothFrame runs.
        if (c.noise == 0.0f) expectNear(dense, referenceSmooth(values, s, 3, c.threshold), 1e-6f);
    }
}

}  // namespace
