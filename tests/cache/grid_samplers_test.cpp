// The grid channel samplers against a slow reference written from their
// formulas, on dense grids and on sparse copies of them.
#include "kelto_render_max/cache/grid_samplers.h"

#include "kelto_render_max/cache/frame_record.h"
#include "kelto_render_max/cache/grid_channel.h"
#include "tests/support/reference_sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using namespace sampling_reference;

// ---------------------------------------------------------------------------
// A small sparse store behind the import library's entries: cells by linear
// index, background 0.

struct SparseStore {
    int n[3] = {0, 0, 0};
    std::unordered_map<long long, float> cells;

    float at(long long x, long long y, long long z) const {
        if (x < 0 || y < 0 || z < 0 || x >= n[0] || y >= n[1] || z >= n[2]) return 0.0f;
        auto it = cells.find(x + n[0] * (y + (long long)n[1] * z));
        return it == cells.end() ? 0.0f : it->second;
    }
};

int g_sumCalls = 0;
int g_voxelCalls = 0;

float storeVoxel(void* grid, int32_t, long long cell) {
    ++g_voxelCalls;
    const SparseStore& s = *static_cast<const SparseStore*>(grid);
    auto it = s.cells.find(cell);
    return it == s.cells.end() ? 0.0f : it->second;
}

float storeSum2(void* grid, int32_t, int32_t x, int32_t y, int32_t z, const float* w) {
    ++g_sumCalls;
    const SparseStore& s = *static_cast<const SparseStore*>(grid);
    float sum = 0.0f;
    for (int k = 0; k < 8; ++k) sum += w[k] * s.at(x + (k & 1), y + ((k >> 1) & 1), z + (k >> 2));
    return sum;
}

float storeSum3(void* grid, int32_t, int32_t x, int32_t y, int32_t z, const float* w, float) {
    ++g_sumCalls;
    const SparseStore& s = *static_cast<const SparseStore*>(grid);
    float sum = 0.0f;
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < 3; ++b)
            for (int a = 0; a < 3; ++a) sum += w[a + 3 * b + 9 * c] * s.at(x + a - 1, y + b - 1, z + c - 1);
    return sum;
}

// Puts the store's entries in place; the import library's come back after.
class SparseEntries {
public:
    SparseEntries() : previous_(sparseGridEntries()) {
        SparseGridEntries e;
        e.ReadVDBvoxel = storeVoxel;
        e.SumVDBcube2x2 = storeSum2;
        e.SumVDBcube3x3 = storeSum3;
        setSparseGridEntries(&e);
    }
    ~SparseEntries() { setSparseGridEntries(&previous_); }

private:
    SparseGridEntries previous_;
};

// ---------------------------------------------------------------------------
// Grids.

Grid randomGrid(const int n[3], std::mt19937& rng, float zeroShare = 0.3f) {
    Grid g{{n[0], n[1], n[2]}, std::vector<float>(size_t(n[0]) * n[1] * n[2])};
    std::uniform_real_distribution<float> value(-2.0f, 3.0f), pick(0.0f, 1.0f);
    for (float& x : g.v) x = pick(rng) < zeroShare ? 0.0f : value(rng);
    return g;
}

void attachDense(GridChannelProxy<float>& slot, const Grid& g) {
    float* values = cdlAttachDenseChannel(&slot, g.n);
    ASSERT_NE(values, nullptr);
    std::copy(g.v.begin(), g.v.end(), values);
}

void attachSparse(GridChannelProxy<float>& slot, const Grid& g, SparseStore& store) {
    for (int a = 0; a < 3; ++a) store.n[a] = g.n[a];
    for (size_t i = 0; i < g.v.size(); ++i)
        if (g.v[i] != 0.0f) store.cells[(long long)i] = g.v[i];
    ASSERT_TRUE(cdlAttachSparseChannel(&slot, &store, 0, g.n, 1, 0));
}

std::vector<std::array<float, 3>> randomPositions(const int n[3], std::mt19937& rng, int count) {
    std::vector<std::array<float, 3>> out;
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < count; ++i) {
        std::array<float, 3> p;
        for (int a = 0; a < 3; ++a) {
            const float span = float(n[a]) + 6.0f;
            switch (i % 4) {
                case 0: p[a] = -3.0f + span * u(rng); break;                           // anywhere, also outside
                case 1: p[a] = float(n[a] - 1) * u(rng); break;                        // inside
                case 2: p[a] = std::floor(-2.0f + span * u(rng)); break;               // on cells
                default: p[a] = std::floor(-2.0f + span * u(rng)) + 0.5f; break;        // half way
            }
        }
        out.push_back(p);
    }
    return out;
}

const int kSizes[][3] = {{5, 4, 3}, {2, 6, 1}, {7, 3, 4}, {1, 1, 5}};

// ---------------------------------------------------------------------------

// All 24 entries on random dense grids and on sparse copies of them. Slot 2
// is not valid and keeps its entry; slot 3 is not selected.
TEST(GridSamplers, EveryEntryMatchesTheReferenceOnDenseAndSparseGrids) {
    SparseEntries entries;
    std::mt19937 rng(17);
    for (const auto& n : kSizes) {
        const Grid a = randomGrid(n, rng), b = randomGrid(n, rng);
        GridChannelProxy<float> dense[4], sparse[4];
        SparseStore storeA, storeB;
        attachDense(dense[0], a);
        attachDense(dense[1], b);
        attachDense(dense[3], a);
        attachSparse(sparse[0], a, storeA);
        attachSparse(sparse[1], b, storeB);
        const auto positions = randomPositions(n, rng, 200);
        for (int index = 0; index < kGridSamplerCount; ++index) {
            const int order = index / 8, wrap = index % 8;
            for (const auto& p : positions) {
                SCOPED_TRACE(testing::Message() << "grid " << n[0] << "x" << n[1] << "x" << n[2] << " entry "
                                                << index << " at " << p[0] << ", " << p[1] << ", " << p[2]);
                float d[4] = {-7, -7, -7, -7}, s[4] = {-7, -7, -7, -7};
                gridSamplerTable[index](dense, p.data(), d, 4, 0x3, 0, 0);
                gridSamplerTable[index](sparse, p.data(), s, 4, 0x3, 0, 0);
                const double ra = reference(a, order, wrap, p.data()), rb = reference(b, order, wrap, p.data());
                ASSERT_NEAR(d[0], ra, 1e-4);
                ASSERT_NEAR(d[1], rb, 1e-4);
                ASSERT_NEAR(s[0], d[0], 1e-5);
                ASSERT_NEAR(s[1], d[1], 1e-5);
                ASSERT_EQ(d[2], -7.0f);
                ASSERT_EQ(d[3], -7.0f);
                ASSERT_EQ(s[2], -7.0f);
            }
        }
    }
}

// The common cases cost one library call per sparse slot: trilinear and
// triquadratic inside the grid.
TEST(GridSamplers, SparseSlotsUseOneNeighbourhoodSumInTheCommonCases) {
    SparseEntries entries;
    std::mt19937 rng(3);
    const int n[3] = {6, 6, 6};
    const Grid a = randomGrid(n, rng);
    SparseStore store;
    GridChannelProxy<float> slot;
    attachSparse(slot, a, store);
    const float inside[3] = {2.3f, 2.6f, 3.1f};
    float out = 0;
    for (int index : {8, 16}) {
        g_sumCalls = g_voxelCalls = 0;
        gridSamplerTable[index](&slot, inside, &out, 1, 1, 0, 0);
        EXPECT_EQ(g_sumCalls, 1) << index;
        EXPECT_EQ(g_voxelCalls, 0) << index;
    }
    // Across the seam of a wrapped axis, and where a clamped corner repeats
    // the last cell, the corners are read one by one: a neighbourhood sum
    // would read past the grid.
    const struct {
        int index;
        float p[3];
    } oneByOne[] = {{9, {5.5f, 2.0f, 2.0f}}, {8, {5.0f, 2.3f, 1.5f}}, {8, {2.5f, 7.0f, 1.5f}},
                    {8, {-1.0f, 2.5f, 9.0f}}, {10, {5.0f, 5.5f, 1.5f}}};
    for (const auto& c : oneByOne) {
        g_sumCalls = g_voxelCalls = 0;
        gridSamplerTable[c.index](&slot, c.p, &out, 1, 1, 0, 0);
        EXPECT_EQ(g_sumCalls, 0) << c.index << " at " << c.p[0] << ", " << c.p[1] << ", " << c.p[2];
        EXPECT_EQ(g_voxelCalls, 8) << c.index;
        EXPECT_NEAR(out, reference(a, 1, c.index % 8, c.p), 1e-5);
    }
}

// Density weighting, dense and sparse, every trilinear entry.
TEST(GridSamplers, DensityWeightingMatchesTheReference) {
    SparseEntries entries;
    std::mt19937 rng(5);
    const int n[3] = {5, 4, 3};
    const Grid weight = randomGrid(n, rng, 0.5f), colour = randomGrid(n, rng);
    Grid positive = weight;
    for (float& x : positive.v) x = std::fabs(x);
    SparseStore storeW, storeC;
    GridChannelProxy<float> dense[2], sparse[2];
    attachDense(dense[0], positive);
    attachDense(dense[1], colour);
    attachSparse(sparse[0], positive, storeW);
    attachSparse(sparse[1], colour, storeC);
    for (int index = 8; index < 16; ++index) {
        for (const auto& p : randomPositions(n, rng, 100)) {
            SCOPED_TRACE(testing::Message() << "entry " << index << " at " << p[0] << ", " << p[1] << ", " << p[2]);
            float d[2] = {-7, -7}, s[2] = {-7, -7};
            gridSamplerTable[index](dense, p.data(), d, 2, 0x3, 0x2, 0);
            gridSamplerTable[index](sparse, p.data(), s, 2, 0x3, 0x2, 0);
            double expected = 0;
            if (!weightedReference(colour, positive, index - 8, p.data(), expected)) expected = 0;
            ASSERT_NEAR(d[1], expected, 1e-4);
            ASSERT_NEAR(s[1], d[1], 1e-5);
            ASSERT_NEAR(d[0], reference(positive, 1, index - 8, p.data()), 1e-4);
        }
    }
}

TEST(GridSamplers, DensityWeightingWithoutWeightGivesZeroOrThePlainValue) {
    const int n[3] = {4, 4, 4};
    Grid zero{{4, 4, 4}, std::vector<float>(64, 0.0f)};
    std::mt19937 rng(9);
    const Grid colour = randomGrid(n, rng);
    GridChannelProxy<float> slots[3];
    attachDense(slots[0], zero);
    attachDense(slots[1], colour);
    const float p[3] = {1.25f, 2.5f, 0.75f};
    // All weights 0: every entry of the weighted mask reads 0, slot 2 (not
    // valid) too; slot 1 is in both masks.
    float out[3] = {-7, -7, -7};
    sampleTrilinear(slots, p, out, 3, 0x3, 0x6, 0);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
    // A weight slot that is not valid: the plain value, invalid slots untouched.
    float plain[3] = {-7, -7, -7};
    sampleTrilinear(slots, p, plain, 3, 0x0, 0x6, 2);
    EXPECT_NEAR(plain[1], reference(colour, 1, 0, p), 1e-5);
    EXPECT_EQ(plain[2], -7.0f);
    // A weight slot index outside the call counts as not valid.
    plain[1] = -7;
    sampleTrilinear(slots, p, plain, 2, 0x0, 0x2, 99);
    EXPECT_NEAR(plain[1], reference(colour, 1, 0, p), 1e-5);
}

// The cases the samplers are known by, on a 4 x 4 x 4 grid of cell numbers.
TEST(GridSamplers, KnownCases) {
    Grid g{{4, 4, 4}, std::vector<float>(64)};
    for (int i = 0; i < 64; ++i) g.v[i] = float(i * i % 23) + 0.5f * float(i);
    GridChannelProxy<float> slot;
    attachDense(slot, g);
    auto sample = [&](int index, float x, float y, float z) {
        const float p[3] = {x, y, z};
        float out = -99;
        gridSamplerTable[index](&slot, p, &out, 1, 1, 0, 0);
        return out;
    };
    const float* v = g.v.data();
    // Nearest.
    EXPECT_EQ(sample(0, -3, 0.49f, 0.5f), g.at(0, 0, 1));
    EXPECT_EQ(sample(5, 9, 9, 9), g.at(3, 3, 3));
    // Trilinear: border values beyond the last centre, mean half way.
    EXPECT_FLOAT_EQ(sample(8, 7.5f, 3, 3), g.at(3, 3, 3));
    EXPECT_FLOAT_EQ(sample(8, 1.5f, 0, 0), 0.5f * (v[1] + v[2]));
    // Trilinear wrap on x.
    EXPECT_FLOAT_EQ(sample(9, 3.5f, 0, 0), 0.5f * (v[3] + v[0]));
    EXPECT_FLOAT_EQ(sample(9, -0.5f, 0, 0), sample(9, 3.5f, 0, 0));
    EXPECT_FLOAT_EQ(sample(9, 4, 0, 0), v[0]);
    // Triquadratic along x.
    EXPECT_FLOAT_EQ(sample(16, 0.25f, 0, 0), 0.75f * v[0] + 0.25f * v[1]);
    EXPECT_FLOAT_EQ(sample(16, -1, 0, 0), v[0]);
    EXPECT_FLOAT_EQ(sample(16, 3, 0, 0), v[3]);
    EXPECT_FLOAT_EQ(sample(16, 1, 0, 0), v[0] / 8 + 0.75f * v[1] + v[2] / 8);
    // Triquadratic wrap on a four-cell axis: p = 0 reads 3, 0, 1.
    EXPECT_FLOAT_EQ(sample(17, 0, 0, 0), v[3] / 8 + 0.75f * v[0] + v[1] / 8);

    // An axis of two cells reads index 0 along it.
    Grid two{{3, 2, 1}, {1, 2, 3, 10, 20, 30}};
    GridChannelProxy<float> twoSlot;
    attachDense(twoSlot, two);
    for (float y : {-1.0f, 0.0f, 0.5f, 1.0f, 7.0f}) {
        const float p[3] = {1, y, 0};
        float out = 0;
        sampleTriquadratic(&twoSlot, p, &out, 1, 1, 0, 0);
        EXPECT_FLOAT_EQ(out, 2.0f) << y;
    }
}

// NaN, infinite and huge positions never reach a float-to-int conversion
// out of range: they read as the first cell (NaN) or clamp or wrap.
TEST(GridSamplers, NonFinitePositionsReadInsideTheGrid) {
    std::mt19937 rng(11);
    const int n[3] = {4, 3, 5};
    const Grid g = randomGrid(n, rng);
    GridChannelProxy<float> slot;
    attachDense(slot, g);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    float lo = g.v[0], hi = g.v[0];
    for (float x : g.v) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    for (int index = 0; index < kGridSamplerCount; ++index) {
        const int order = index / 8, wrap = index % 8;
        for (float bad : {nan, inf, -inf, 1e30f, -1e30f, 3e9f, -3e9f}) {
            SCOPED_TRACE(testing::Message() << "entry " << index << " coordinate " << bad);
            const float p[3] = {bad, 1.0f, bad};
            float out = -99;
            gridSamplerTable[index](&slot, p, &out, 1, 1, 0, 0);
            ASSERT_TRUE(std::isfinite(out));
            ASSERT_GE(out, lo - 1e-4f);
            ASSERT_LE(out, hi + 1e-4f);
            if (std::isnan(bad)) {
                const float zero[3] = {0.0f, 1.0f, 0.0f};
                ASSERT_NEAR(out, reference(g, order, wrap, zero), 1e-5);
            } else if (!(wrap & 1) && !(wrap & 4) && order > 0) {
                ASSERT_NEAR(out, reference(g, order, 0, p), 1e-5);
            }
        }
    }
}

// A coordinate just below 0 on a wrapped axis reduces to n itself in float;
// it is cell 0, never the cell past the row.
TEST(GridSamplers, WrappingNeverReadsPastARow) {
    const int n[3] = {4, 1, 1};
    Grid g{{4, 1, 1}, {1, 2, 3, 4}};
    GridChannelProxy<float> slot;
    attachDense(slot, g);  // exactly four floats: a read past them is caught
    for (int index : {9, 17}) {
        const float p[3] = {-1e-9f, 0, 0};
        float out = -99;
        gridSamplerTable[index](&slot, p, &out, 1, 1, 0, 0);
        const float zero[3] = {0, 0, 0};
        EXPECT_NEAR(out, reference(g, index / 8, 1, zero), 1e-5) << index;
    }
    (void)n;
}

// The resolution of a call is the first valid slot's; a slot whose values do
// not cover it is not read.
TEST(GridSamplers, SlotsSmallerThanTheCallGridAreNotRead) {
    const int big[3] = {4, 4, 4}, small[3] = {2, 2, 2};
    std::mt19937 rng(2);
    const Grid a = randomGrid(big, rng), b = randomGrid(small, rng);
    GridChannelProxy<float> slots[3];
    attachDense(slots[1], a);
    attachDense(slots[2], b);
    const float p[3] = {3.0f, 3.0f, 3.0f};
    for (int index = 0; index < kGridSamplerCount; ++index) {
        float out[3] = {-7, -7, -7};
        gridSamplerTable[index](slots, p, out, 3, 0x7, 0, 0);
        EXPECT_EQ(out[0], -7.0f) << index;
        EXPECT_NEAR(out[1], reference(a, index / 8, index % 8, p), 1e-5) << index;
        EXPECT_EQ(out[2], -7.0f) << index;
    }
    // No valid slot, an empty grid or no count: nothing is written.
    GridChannelProxy<float> none[2];
    float out[2] = {-7, -7};
    for (int index = 0; index < kGridSamplerCount; ++index) {
        gridSamplerTable[index](none, p, out, 2, 0x3, 0x3, 0);
        gridSamplerTable[index](slots, p, out, 0, 0x3, 0x3, 0);
    }
    EXPECT_EQ(out[0], -7.0f);
    EXPECT_EQ(out[1], -7.0f);
}

// Asking for the cells of a point ahead changes no value: the look-ahead
// sample is the plain one bit for bit, on dense, sparse, missing and too
// small slots (a sparse one read at the call's resolution), with and without
// weighting, wherever the point ahead lies.
TEST(GridSamplers, LookAheadChangesNoValue) {
    SparseEntries entries;
    std::mt19937 rng(23);
    const int n[3] = {6, 5, 7}, small[3] = {2, 2, 2};
    const Grid a = randomGrid(n, rng), b = randomGrid(n, rng), c = randomGrid(small, rng);
    SparseStore store, smallStore;
    GridChannelProxy<float> slots[6];
    attachDense(slots[0], a);
    attachSparse(slots[1], b, store);
    attachDense(slots[3], c);
    attachDense(slots[4], b);
    attachSparse(slots[5], c, smallStore);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float aheads[][3] = {{2.5f, 1.5f, 3.5f}, {5.0f, 4.0f, 6.0f}, {0, 0, 0},   {-1e30f, 1e30f, 3e9f},
                               {nan, nan, nan},    {inf, -inf, inf},   {-0.5f, 4.99f, 6.5f}};
    const uint32_t masks[][2] = {{0x3F, 0}, {0x11, 0}, {0x2E, 0x11}, {0, 0x3F}};
    for (const auto& p : randomPositions(n, rng, 120)) {
        for (const auto& m : masks) {
            float plain[6] = {-7, -7, -7, -7, -7, -7};
            sampleTrilinear(slots, p.data(), plain, 6, m[0], m[1], 4);
            for (const float* ahead : {static_cast<const float*>(nullptr), aheads[0], aheads[1], aheads[2],
                                       aheads[3], aheads[4], aheads[5], aheads[6]}) {
                float out[6] = {-7, -7, -7, -7, -7, -7};
                sampleTrilinearAhead(slots, p.data(), ahead, out, 6, m[0], m[1], 4);
                if (ahead) prefetchTrilinear(slots, ahead, 6, m[0] | m[1]);
                ASSERT_EQ(std::memcmp(out, plain, sizeof out), 0)
                    << "at " << p[0] << ", " << p[1] << ", " << p[2] << " mask " << m[0] << "/" << m[1];
            }
        }
    }
    // Nothing to read: no slots, no count, no valid slot.
    GridChannelProxy<float> none[2];
    const float p[3] = {1, 1, 1};
    float out[2] = {-7, -7};
    prefetchTrilinear(nullptr, p, 2, 3);
    prefetchTrilinear(none, p, 2, 3);
    prefetchTrilinear(slots, nullptr, 6, 0x3F);
    prefetchTrilinear(slots, p, 0, 0x3F);
    sampleTrilinearAhead(none, p, p, out, 2, 3, 0, 0);
    sampleTrilinearAhead(slots, p, p, nullptr, 6, 0x3F, 0, 0);
    EXPECT_EQ(out[0], -7.0f);
    EXPECT_EQ(out[1], -7.0f);
}

// The dense slots set up once give the look-ahead sampler's values bit for
// bit at every inside point, and through the border road at every other one
// (outside, on the last cells, NaN and infinite coordinates); set-up fails
// where a selected slot is read sparsely or nothing would be read, and
// leaves out slots that are not read.
TEST(GridSamplers, DenseSlotsSetUpOnceMatchTheLookAheadSampler) {
    SparseEntries entries;
    std::mt19937 rng(29);
    const int n[3] = {7, 5, 6}, small[3] = {2, 2, 2};
    const Grid a = randomGrid(n, rng), b = randomGrid(n, rng), c = randomGrid(small, rng);
    SparseStore store;
    GridChannelProxy<float> slots[8];
    attachDense(slots[0], a);
    attachDense(slots[2], b);
    attachDense(slots[3], c);  // smaller than the call's grid: not read
    attachSparse(slots[4], a, store);
    attachDense(slots[7], b);
    const float ahead[3] = {1e30f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
    const struct {
        uint32_t mask;
        int count;
        int read;  // slots set up; 0: set-up fails
    } cases[] = {{0x1, 1, 1}, {0x5, 3, 2}, {0xF, 4, 2}, {0x85, 8, 3}, {0x2, 2, 0}, {0x8, 4, 0},
                 {0x14, 5, 0}, {0x1, 0, 0}, {0x1, 9, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << k.mask << " count " << k.count);
        DenseTrilinearSlots dense;
        ASSERT_EQ(dense.prepare(slots, k.count, k.mask), k.read > 0);
        if (!k.read) continue;
        ASSERT_EQ(dense.slots, k.read);
        int tested = 0, border = 0;
        std::vector<std::array<float, 3>> points = randomPositions(n, rng, 400);
        const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
        points.insert(points.end(), {{{6.0f, 1.5f, 2.5f}},
                                     {{5.99f, 3.999f, 4.5f}},
                                     {{-0.0001f, 2.0f, 5.0f}},
                                     {{7.5f, 4.0f, 6.0f}},
                                     {{nan, 1.0f, 1.0f}},
                                     {{1.0f, -inf, inf}},
                                     {{1e30f, -1e30f, 2.25f}}});
        for (const auto& p : points) {
            float want[8] = {-7, -7, -7, -7, -7, -7, -7, -7}, got[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
            sampleTrilinearAhead(slots, p.data(), ahead, want, k.count, k.mask, 0, 0);
            if (!dense.inside(p[0], p[1], p[2])) {
                EXPECT_FALSE(p[0] >= 0 && p[0] < 6 && p[1] >= 0 && p[1] < 4 && p[2] >= 0 && p[2] < 5);
                dense.sumClamped(p[0], p[1], p[2], got);
                ++border;
            } else {
                dense.sample(p[0], p[1], p[2], p[0] > 3 ? ahead : p.data(), got);
                ++tested;
            }
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "at " << p[0] << ", " << p[1] << ", " << p[2];
        }
        EXPECT_GT(tested, 50);
        EXPECT_GT(border, 50);
    }
    // No valid slot among the first ones.
    GridChannelProxy<float> none[2];
    DenseTrilinearSlots dense;
    EXPECT_FALSE(dense.prepare(none, 2, 0x3));
    EXPECT_FALSE(dense.prepare(nullptr, 2, 0x3));
}

// Slot i is governed by bit i mod 32.
TEST(GridSamplers, MaskBitsRotateEvery32Slots) {
    const int n[3] = {2, 2, 2};
    Grid g{{2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}};
    std::vector<GridChannelProxy<float>> slots(34);
    for (GridChannelProxy<float>& s : slots) attachDense(s, g);
    std::vector<float> out(34, -7);
    const float p[3] = {0, 0, 0};
    sampleTrilinear(slots.data(), p, out.data(), 34, 0x2, 0, 0);
    for (int i = 0; i < 34; ++i) EXPECT_EQ(out[i], i % 32 == 1 ? 1.0f : -7.0f) << i;
    (void)n;
}

TEST(GridSamplers, ColourSamplersMatchTheScalarOnesPerComponent) {
    std::mt19937 rng(23);
    const int n[3] = {5, 4, 3};
    const Grid r = randomGrid(n, rng), g = randomGrid(n, rng), b = randomGrid(n, rng);
    GridChannelProxy<KUtils::Color> colour[2];
    ASSERT_TRUE(colour[1].allocate(n));
    for (size_t i = 0; i < r.v.size(); ++i) colour[1].data->values.data[i] = KUtils::Color(r.v[i], g.v[i], b.v[i]);
    GridChannelProxy<float> scalar[3];
    attachDense(scalar[0], r);
    attachDense(scalar[1], g);
    attachDense(scalar[2], b);
    for (const auto& p : randomPositions(n, rng, 100)) {
        float lin[6] = {-7, -7, -7, -7, -7, -7}, quad[6] = {-7, -7, -7, -7, -7, -7};
        sampleTrilinearColor(colour, p.data(), lin, 2, 0x1, 0x2, 0);
        sampleTriquadraticColor(colour, p.data(), quad, 2, 0x2, 0x0, 0);
        float sl[3], sq[3];
        sampleTrilinear(scalar, p.data(), sl, 3, 0x7, 0, 0);
        sampleTriquadratic(scalar, p.data(), sq, 3, 0x7, 0, 0);
        EXPECT_EQ(lin[0], -7.0f);
        EXPECT_EQ(quad[0], -7.0f);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(lin[3 + c], sl[c], 1e-5);
            EXPECT_NEAR(quad[3 + c], sq[c], 1e-5);
        }
    }
}

TEST(GridSamplers, FrameSamplesConsecutiveChannelsLinearly) {
    std::mt19937 rng(31);
    const int n[3] = {4, 3, 2};
    const Grid a = randomGrid(n, rng), b = randomGrid(n, rng);
    CindralFrameData* frame = new CindralFrameData();
    ASSERT_NE(frame, nullptr);
    attachDense(frame->channels[1], a);
    attachDense(frame->channels[2], b);
    const float p[3] = {1.3f, 0.4f, 0.9f};
    float out[3] = {-7, -7, -7};
    EXPECT_EQ(frame->sampleChannelsLinear(p, 1, 3, out), 1);
    EXPECT_NEAR(out[0], reference(a, 1, 0, p), 1e-5);
    EXPECT_NEAR(out[1], reference(b, 1, 0, p), 1e-5);
    EXPECT_EQ(out[2], 0.0f);
    out[0] = out[1] = -7;
    EXPECT_EQ(frame->sampleChannelsLinear(p, 3, 2, out), 0);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    // Slots past the last one are not read.
    EXPECT_EQ(frame->sampleChannelsLinear(p, 2, 40, std::vector<float>(40, -7).data()), 1);
    delete frame;
}

}  // namespace
