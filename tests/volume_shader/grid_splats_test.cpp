// Trilinear splats into scalar and colour grids.
#include "kelto_render_max/volume_shader/grid_splats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// Splats single values and colours into a small 5 x 4 x 3 grid and compares the cells with
// trilinear weights worked out separately in double precision. Random points inside the grid check
// the weights of every cell and the kept sums. Fixed points then cover repeated splats, a point
// exactly on the last cell, points partly or wholly outside, and empty or null grids. Each test
// allocates its own buffers, so no state passes between tests.
const int kRes[3] = {5, 4, 3};
const int kCells = 5 * 4 * 3;

// x runs fastest, then y, then z: the last cell (4, 3, 2) is 4 + 5 * (3 + 4 * 2) = 59, which is
// kCells - 1.
long long cellIndex(int x, int y, int z) { return x + kRes[0] * (y + kRes[1] * z); }

// The trilinear weight of corner (x, y, z) of a splat at p; 0 for cells
// that are not corners.
double cornerWeight(const float p[3], int x, int y, int z) {
    const int c[3] = {x, y, z};
    double w = 1;
    for (int a = 0; a < 3; ++a) {
        // On a whole coordinate f is 0, so the lower corner takes the full weight and the upper
        // one gets 0.
        const double b = std::floor(p[a]), f = p[a] - b;
        if (c[a] == b) w *= 1 - f;
        else if (c[a] == b + 1) w *= f;
        else return 0;
    }
    return w;
}

TEST(GridSplats, CornersGetTheTrilinearWeightsAndTheSumIsKept) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int round = 0; round < 200; ++round) {
        // Inside the grid, also on its last cells; every corner lies inside.
        const float p[3] = {u(rng) * (kRes[0] - 1), u(rng) * (kRes[1] - 1), u(rng) * (kRes[2] - 1)};
        std::vector<float> values(kCells, 0.0f);
        // The checks below compare absolute values, so they rely on a default-constructed Color
        // being zero.
        std::vector<KUtils::Color> colours(kCells);
        std::vector<float> weights(kCells, 0.0f);
        const float v = 2.5f;
        splatTrilinear(values.data(), kRes, p, v);
        // The negative green shows that signed channels are carried through, while the weights
        // must stay between 0 and 1 whatever the colour.
        splatTrilinearColorWeighted(colours.data(), kRes, p, KUtils::Color(1, -2, 4), weights.data());
        double sum = 0, weightSum = 0, green = 0;
        for (int z = 0; z < kRes[2]; ++z)
            for (int y = 0; y < kRes[1]; ++y)
                for (int x = 0; x < kRes[0]; ++x) {
                    const long long i = cellIndex(x, y, z);
                    const double w = cornerWeight(p, x, y, z);
                    ASSERT_NEAR(values[i], w * v, 1e-5);
                    ASSERT_NEAR(weights[i], w, 1e-6);
                    ASSERT_NEAR(colours[i].r, w, 1e-6);
                    ASSERT_NEAR(colours[i].b, 4 * w, 1e-5);
                    ASSERT_GE(weights[i], 0.0f);
                    ASSERT_LE(weights[i], 1.0f);
                    sum += values[i];
                    weightSum += weights[i];
                    green += colours[i].g;
                }
        // Along each axis the weights (1 - f) and f add up to 1, so the total equals v as long as
        // no corner with a nonzero weight falls outside.
        ASSERT_NEAR(sum, v, 1e-5);
        ASSERT_NEAR(weightSum, 1.0, 1e-6);
        ASSERT_NEAR(green, -2.0, 1e-5);
    }
}

TEST(GridSplats, SplatsAddUp) {
    std::vector<float> values(kCells, 1.0f);
    const float p[3] = {1.5f, 1.0f, 2.0f};
    // Only x is fractional, so cells 1 and 2 each get half of 4; two splats on the initial 1 give
    // 1 + 2 + 2 = 5.
    splatTrilinear(values.data(), kRes, p, 4.0f);
    splatTrilinear(values.data(), kRes, p, 4.0f);
    EXPECT_FLOAT_EQ(values[cellIndex(1, 1, 2)], 5.0f);
    EXPECT_FLOAT_EQ(values[cellIndex(2, 1, 2)], 5.0f);
    EXPECT_FLOAT_EQ(values[cellIndex(0, 0, 0)], 1.0f);
}

TEST(GridSplats, OnACellPointTheCellGetsEverything) {
    std::vector<KUtils::Color> colours(kCells);
    std::vector<float> weights(kCells, 0.0f);
    const float p[3] = {4, 3, 2};  // the last cell: its upper corners are outside
    splatTrilinearColorWeighted(colours.data(), kRes, p, KUtils::Color(3, 2, 1), weights.data());
    const long long c = cellIndex(4, 3, 2);
    EXPECT_FLOAT_EQ(weights[c], 1.0f);
    EXPECT_FLOAT_EQ(colours[c].r, 3.0f);
    EXPECT_FLOAT_EQ(colours[c].b, 1.0f);
    float total = 0;
    // A total of 1 together with a full weight at c rules out a share leaking into other cells.
    for (float w : weights) total += w;
    EXPECT_FLOAT_EQ(total, 1.0f);
}

// Corners outside the grid lose their share; nothing is renormalised.
TEST(GridSplats, CornersOutsideAreDropped) {
    std::vector<float> values(kCells, 0.0f);
    std::vector<KUtils::Color> colours(kCells);
    std::vector<float> weights(kCells, 0.0f);
    // The lower x corner is floor(-0.25) = -1 with weight 0.25, which is lost; cell 0 keeps 0.75.
    // Truncating towards zero would pick the wrong corners.
    const float p[3] = {-0.25f, 0.0f, 0.0f};
    splatTrilinear(values.data(), kRes, p, 1.0f);
    splatTrilinearColorWeighted(colours.data(), kRes, p, KUtils::Color(1, 1, 1), weights.data());
    EXPECT_FLOAT_EQ(values[0], 0.75f);
    EXPECT_FLOAT_EQ(weights[0], 0.75f);
    EXPECT_FLOAT_EQ(colours[0].g, 0.75f);
    float total = 0;
    for (float v : values) total += v;
    EXPECT_FLOAT_EQ(total, 0.75f);

    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The first point touches cell 0 only with weight 0. 1e30 and -3e9 do not fit a 32-bit int,
    // and neither NaN nor infinity has an integer value, so range checks must come before any
    // conversion.
    const float far[][3] = {{-1.0f, 0, 0}, {5.0f, 1, 1}, {1, 1, 3.5f}, {nan, 1, 1}, {1, inf, 1},
                            {1, 1, -inf},  {1e30f, 1, 1}, {-3e9f, 1, 1}};
    for (const auto& q : far) {
        std::vector<float> untouched(kCells, 0.0f);
        std::vector<KUtils::Color> c(kCells);
        splatTrilinear(untouched.data(), kRes, q, 1.0f);
        splatTrilinearColor(c.data(), kRes, q, KUtils::Color(1, 1, 1));
        for (int i = 0; i < kCells; ++i) {
            ASSERT_EQ(untouched[i], 0.0f) << q[0] << " " << q[1] << " " << q[2];
            ASSERT_EQ(c[i].r, 0.0f);
        }
    }
    // An empty or missing grid takes nothing.
    const int empty[3] = {0, 4, 4};
    // values[0] still holds 0.75 from the splat above, so a further write there would show up as
    // 1.5.
    splatTrilinear(values.data(), empty, p, 1.0f);
    splatTrilinear(nullptr, kRes, p, 1.0f);
    EXPECT_FLOAT_EQ(values[0], 0.75f);
}

}  // namespace
