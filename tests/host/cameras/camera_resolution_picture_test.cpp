// The mesher's screen-space resolution over an ocean plane for a pinhole
// render camera, as a top-down picture (ocean_resolution_pinhole.png in the
// test's working folder): pixels of the rendered image per scene unit of the
// plane, on a log scale, dark blue where the plane is not seen. Checked for
// its structure: the resolution falls off with the distance (along x as
// focal length / depth), is symmetric about the view, and the plane right
// under the camera is out of view.
#include "camera_fixtures.h"

#include "tests/support/picture_png.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace camera_test;

namespace {

constexpr int kImageW = 640, kImageH = 480;
constexpr float kFov = 1.2f;
constexpr int kMap = 256;          // map pixels per side
constexpr float kHalfSide = 200;   // the map covers x in [-200, 200], y in [0, 400]
constexpr float kHeight = 20;      // camera height over the plane z = 0
constexpr float kTilt = 0.26f;     // radians below the horizon

struct Sample {
    bool seen = false;
    float resolution = 0;  // screen pixels per scene unit (geometric mean of x and y)
    float lateral = 0;     // screen pixels per scene unit along x
    float depth = 0;       // along the viewing direction
};

}  // namespace

TEST(MesherResolutionPicture, PinholeResolutionFallsOffWithDistance) {
    const Point3 pos(0, 0, kHeight);
    const Point3 dir(0, std::cos(kTilt), -std::sin(kTilt));
    const Point3 right(1, 0, 0);
    const Point3 up = right ^ dir;
    const MesherViewParams v = makeView(kImageW, kImageH, kFov, pos, dir, up, right);
    std::unique_ptr<MesherCamera> camera(createMesherCameraForType(8, &v, 1800, 1, 2, 45, true, 2, 1, false, 0,
                                                                   nullptr));
    ASSERT_NE(camera, nullptr);

    auto screenOf = [&](const Point3& p, float* s) { camera->worldToScreen(s, &p.x); };
    auto inImage = [](const float* s) { return s[0] >= 0 && s[0] < kImageW && s[1] >= 0 && s[1] < kImageH; };

    std::vector<Sample> map(size_t(kMap) * kMap);
    float lo = 1e30f, hi = 0;
    for (int j = 0; j < kMap; ++j)
        for (int i = 0; i < kMap; ++i) {
            // Row 0 of the picture is the far edge.
            const Point3 p(-kHalfSide + (i + 0.5f) * (2 * kHalfSide / kMap),
                           2 * kHalfSide - (j + 0.5f) * (2 * kHalfSide / kMap), 0);
            float s[3], sx[3], sy[3];
            screenOf(p, s);
            Sample& m = map[size_t(j) * kMap + size_t(i)];
            m.depth = (p - pos) % dir;
            if (m.depth <= 0 || !inImage(s)) continue;
            // Central differences over two scene units: exact along x,
            // where the mapping is linear, and above the float noise of
            // the screen coordinates along y.
            const float delta = 1.0f;
            float sx0[3], sy0[3];
            screenOf(p + Point3(delta, 0, 0), sx);
            screenOf(p - Point3(delta, 0, 0), sx0);
            screenOf(p + Point3(0, delta, 0), sy);
            screenOf(p - Point3(0, delta, 0), sy0);
            const float ax = std::hypot(sx[0] - sx0[0], sx[1] - sx0[1]) / (2 * delta);
            const float ay = std::hypot(sy[0] - sy0[0], sy[1] - sy0[1]) / (2 * delta);
            m.seen = true;
            m.lateral = ax;
            m.resolution = std::sqrt(ax * ay);
            lo = std::min(lo, m.resolution);
            hi = std::max(hi, m.resolution);
        }

    std::vector<uint32_t> pixels(map.size());
    for (size_t k = 0; k < map.size(); ++k) {
        if (!map[k].seen) {
            pixels[k] = RGB(10, 20, 60);
            continue;
        }
        const float t = std::log(map[k].resolution / lo) / std::log(hi / lo);
        const int g = std::clamp(int(40 + 215 * t), 0, 255);
        pixels[k] = RGB(g, g, g);
    }
    ASSERT_TRUE(cachegen::writePng("ocean_resolution_pinhole.png", kMap, kMap, pixels.data()));
    winstub::Picture back;
    ASSERT_TRUE(test_support::readPng("ocean_resolution_pinhole.png", &back));
    EXPECT_EQ(back.width, kMap);
    EXPECT_EQ(back.height, kMap);
    EXPECT_EQ(back.pixels, pixels);

    auto at = [&](int i, int j) -> const Sample& { return map[size_t(j) * kMap + size_t(i)]; };
    const float focal = kImageW * 0.5f / std::tan(kFov * 0.5f);
    int seen = 0;
    for (int j = 0; j < kMap; ++j)
        for (int i = 0; i < kMap; ++i) {
            const Sample& m = at(i, j);
            if (!m.seen) continue;
            ++seen;
            // Along x the plane moves parallel to the image: focal / depth.
            ASSERT_NEAR(m.lateral * m.depth, focal, focal * 2e-3f) << i << " " << j;
            // Symmetric about the view.
            const Sample& mirror = at(kMap - 1 - i, j);
            ASSERT_TRUE(mirror.seen) << i << " " << j;
            ASSERT_NEAR(mirror.resolution, m.resolution, m.resolution * 2e-3f) << i << " " << j;
        }
    EXPECT_GT(seen, kMap * kMap / 4);
    // The centre column: seen from some distance on, then falling off with
    // every step away from the camera.
    const int centre = kMap / 2;
    float previous = 1e30f;
    int run = 0;
    for (int j = kMap - 1; j >= 0; --j) {
        const Sample& m = at(centre, j);
        if (!m.seen) {
            EXPECT_EQ(run, 0) << "the centre column is seen in one run, row " << j;
            continue;
        }
        // Falling off, within the float noise of one row's step.
        EXPECT_LT(m.resolution, previous * 1.002f) << j;
        if (j + 4 < kMap && at(centre, j + 4).seen) {
            EXPECT_LT(m.resolution, at(centre, j + 4).resolution) << j;
        }
        previous = m.resolution;
        ++run;
    }
    EXPECT_GT(run, kMap / 2);
    // Right under the camera the plane is below the image.
    EXPECT_FALSE(at(centre, kMap - 1).seen);
    // Along a row the depth is the same: so is the resolution along x.
    const int row = kMap / 4;
    for (int i = centre + 1; i < kMap && at(i, row).seen; ++i)
        EXPECT_NEAR(at(i, row).lateral, at(centre, row).lateral, at(centre, row).lateral * 2e-3f) << i;
    // Near over far: far more pixels per unit close to the camera.
    EXPECT_GT(hi / lo, 10.0f);
}
