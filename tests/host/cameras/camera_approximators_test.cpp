// Screen-mapping approximators: directions to screen points.
#include "kelto_render_max/host/camera_approximators.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float kPi = 3.14159265f;
const float kDir[3] = {0, 1, 0}, kUp[3] = {0, 0, 1}, kRight[3] = {1, 0, 0};

struct Case {
    float d[3];
    float x, y;
};

}  // namespace

TEST(ScreenApproximators, SphereEdgeCases) {
    MapToScreenApproximatorSphere a;
    a.setup(200, 100, kPi, kPi, kDir, kUp, kRight);
    const Case cases[] = {
        {{0, 1, 0}, 100, 50},      // the viewing direction: centre
        {{0, 5, 0}, 100, 50},      // any length
        {{1, 0, 0}, 200, 50},      // right at pi/2: right edge
        {{-1, 0, 0}, 0, 50},       // left edge
        {{0, 0, 1}, 100, 0},       // up: top edge
        {{0, -1, 0}, 100, 50},     // straight behind: no sideways part
        {{0, 0, 0}, 100, 50},      // zero direction: centre
        {{1, -1, 0}, 250, 50},     // 135 degrees right: off the image
    };
    for (const Case& c : cases) {
        float xy[2];
        EXPECT_EQ(a.map(xy, c.d), xy);
        EXPECT_NEAR(xy[0], c.x, 1e-3f) << c.d[0] << " " << c.d[1] << " " << c.d[2];
        EXPECT_NEAR(xy[1], c.y, 1e-3f) << c.d[0] << " " << c.d[1] << " " << c.d[2];
    }
    // A field of view of 0 maps every direction to the centre, never to
    // infinity.
    a.setup(200, 100, 0.0f, 0.0f, kDir, kUp, kRight);
    float xy[2];
    const float d[3] = {1, 1, 1};
    a.map(xy, d);
    EXPECT_EQ(xy[0], 100.0f);
    EXPECT_EQ(xy[1], 50.0f);
}

TEST(ScreenApproximators, SphereFollowsTheGivenBasis) {
    // Looking along -Z with up +Y: a direction at a quarter field of view to
    // the right lands half way to the right edge.
    const float dir[3] = {0, 0, -1}, up[3] = {0, 1, 0}, right[3] = {1, 0, 0};
    MapToScreenApproximatorSphere a;
    a.setup(100, 100, kPi / 2, kPi / 2, dir, up, right);
    const float d[3] = {std::sin(kPi / 8), 0, -std::cos(kPi / 8)};
    float xy[2];
    a.map(xy, d);
    EXPECT_NEAR(xy[0], 75.0f, 1e-3f);
    EXPECT_NEAR(xy[1], 50.0f, 1e-3f);
}

TEST(ScreenApproximators, CylinderEdgeCases) {
    MapToScreenApproximatorCylinder a;
    // Odd width: the centre column is the integer half.
    a.setup(101, 100, kPi, 1.0f, kDir, kUp, kRight, false);
    float xy[2];
    a.map(xy, kDir);
    EXPECT_EQ(xy[0], 50.0f);
    EXPECT_EQ(xy[1], 50.0f);
    const float right[3] = {1, 0, 0};
    a.map(xy, right);
    EXPECT_NEAR(xy[0], 50.0f + 101.0f / 2, 1e-3f);
    // 45 degrees above the horizon: tan(pi/4) times the height, whatever the
    // vertical extent.
    const float up45[3] = {0, 1, 1};
    a.map(xy, up45);
    EXPECT_NEAR(xy[1], 50.0f - 100.0f, 1e-3f);
    a.setup(101, 100, kPi, 0.2f, kDir, kUp, kRight, false);
    a.map(xy, up45);
    EXPECT_NEAR(xy[1], -50.0f, 1e-3f);
    // Straight up and up-behind stay finite and above the image.
    const float upOnly[3] = {0, 0, 1}, upBehind[3] = {0, -1, 1};
    for (const float* d : {upOnly, upBehind}) {
        a.map(xy, d);
        EXPECT_TRUE(std::isfinite(xy[1]));
        EXPECT_LT(xy[1], -1e5f);
    }
    const float downBehind[3] = {0, -1, -1};
    a.map(xy, downBehind);
    EXPECT_GT(xy[1], 1e5f);
    // Orthographic: the normalised up component times h over the extent.
    a.setup(100, 100, kPi, 10.0f, kDir, kUp, kRight, true);
    const float up30[3] = {0, std::sqrt(3.0f) / 2, 0.5f};
    a.map(xy, up30);
    EXPECT_NEAR(xy[1], 50.0f - 5.0f, 1e-4f);
    // Zero extents and fields of view leave the centre.
    a.setup(100, 100, 0.0f, 0.0f, kDir, kUp, kRight, true);
    const float any[3] = {1, 1, 1};
    a.map(xy, any);
    EXPECT_EQ(xy[0], 50.0f);
    EXPECT_EQ(xy[1], 50.0f);
}
