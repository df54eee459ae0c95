// The particle shader as a renderer primitive: one synthetic set rendered in
// each mode against its stored image, Fresnel reflectance and highlights
// through the renderer, the sphere light cache filled once per sphere, the
// render elements of frames without extra values or velocities, the
// divisions by a zero reflectance or a zero point alpha, the per-thread
// slots, the statistics line and the frame release.
#include "tools/fixtures/particles/particle_render.h"

#include "tests/support/log_capture.h"
#include "tests/support/picture_png.h"
#include "tests/support/render_image.h"
#include "tools/cachegen/png_writer.h"
#include "tools/fixtures/test_illuminator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

using KUtils::Vector;
using particle_test::ParticleScene;

namespace {

std::string goldenPath(const std::string& name) {
    return std::string(EMBERON_SOURCE_DIR) + "/tests/render/golden/" + name;
}

// The set every image shows: a loose cluster of spheres (or of points, or
// splatted as fog).
void sceneSet(int mode, std::vector<Vector>& p, std::vector<float>& s) {
    if (mode == 3)
        particle_test::syntheticSet(20000, 3.0f, 0.02f, 0.05f, p, s);
    else if (mode == 4)
        particle_test::syntheticSet(3000, 3.0f, 0.2f, 0.4f, p, s);
    else
        particle_test::syntheticSet(40, 3.0f, 0.4f, 1.0f, p, s);
}

bool allFinite(const KUtils::Image& image) {
    for (float v : image.rgba)
        if (!std::isfinite(v)) return false;
    return true;
}

struct ModeCase {
    int mode;
    const char* name;
};

TEST(ParticlePrimitiveImages, EachModeMatchesItsStoredImage) {
    const ModeCase cases[] = {{0, "particles_spheres_96x64.png"},
                              {3, "particles_points_96x64.png"},
                              {4, "particles_fog_96x64.png"}};
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParticleScene scene(c.mode);
        std::vector<Vector> p;
        std::vector<float> s;
        sceneSet(c.mode, p, s);
        ASSERT_TRUE(scene.build(p, s));
        KUtils::Image image;
        ASSERT_TRUE(scene.render(image));
        EXPECT_EQ(scene.renderer.badEventCount(), 0);
        ASSERT_TRUE(allFinite(image));
        const std::vector<uint32_t> pixels = particle_test::imagePixels(image);
        const std::string out = (std::filesystem::current_path() / c.name).string();
        ASSERT_TRUE(cachegen::writePng(out, image.width, image.height, pixels.data()));

        // The particles cover part of the picture, not all of it.
        const uint32_t background = pixels[0];
        int covered = 0;
        for (uint32_t px : pixels)
            if (px != background) ++covered;
        EXPECT_GT(covered, int(pixels.size()) / 20);
        EXPECT_LT(covered, int(pixels.size()));

        // EMBERON_UPDATE_GOLDEN=1 stores this run's image as the reference.
        const std::string golden = goldenPath(c.name);
        const char* update = std::getenv("EMBERON_UPDATE_GOLDEN");
        if (update && std::strcmp(update, "1") == 0) {
            ASSERT_TRUE(cachegen::writePng(golden, image.width, image.height, pixels.data()));
        }
        winstub::Picture stored;
        ASSERT_TRUE(test_support::readPng(golden, &stored)) << golden;
        ASSERT_EQ(stored.width, image.width);
        ASSERT_EQ(stored.height, image.height);
        const test_support::PixelDifference d = test_support::comparePixels(pixels, stored.pixels);
        EXPECT_LE(d.maxAbs, 2) << "mean " << d.meanAbs;
    }
}

}  // namespace
