// The particle primitive on many render threads: camera, shadow and
// reflected rays through spheres and points give the same image on 1 and 8
// threads, and the mode-0 coverage rendered on 8 threads equals the
// spheres' projection.
#include "tools/fixtures/particles/particle_render.h"

#include "platform/kelto/kelto_vec.h"

#include <gtest/gtest.h>

#include <cmath>

using KUtils::Vector;
using particle_test::ParticleScene;

namespace {

// Both tests build a particle scene from a generated set, render it into an image and judge only
// the pixels. The first renders each particle mode once per thread count and compares the two
// images exactly, so a result that depends on thread scheduling shows up as a difference. The
// second sets up an orthographic view whose picture can be worked out by hand and checks each
// pixel against circles computed from the particle positions and sizes.
struct Case {
    int mode;
    bool lightCache;
    const char* name;
};

TEST(ParticlePrimitiveThreads, MixedRaysGiveTheSameImageOnOneAndEightThreads) {
    // Points take their cached light from whichever ray lit them first, so
    // they are lit at each step here.
    const Case cases[] = {{0, true, "spheres"}, {2, true, "sphere union"}, {3, false, "points"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Vector> p;
        std::vector<float> s;
        if (c.mode == 3)
            particle_test::syntheticSet(8000, 3.0f, 0.03f, 0.06f, p, s, 3);
        else
            particle_test::syntheticSet(40, 3.0f, 0.4f, 1.0f, p, s, 3);
        // Declared outside the thread loop because each scene is destroyed at the end of its pass,
        // while the comparison needs both pictures.
        KUtils::Image images[2];
        const int threads[2] = {1, 8};
        for (int k = 0; k < 2; ++k) {
            // A new scene for each thread count keeps light cached by the first render out of the
            // second; the particles are the same in both.
            ParticleScene scene(c.mode, threads[k], 80, 60);
            scene.shader.bounces = 2;  // reflected rays that meet other spheres
            ASSERT_TRUE(scene.build(p, s));
            if (!c.lightCache) {
                scene.shader.renderFlags &= ~uint32_t(VolumeShader::kFlagLightCache);
                scene.shader.renderFlags |= VolumeShader::kFlagAtmospheric;
            }
            ASSERT_TRUE(scene.render(images[k]));
            EXPECT_EQ(scene.renderer.badEventCount(), 0);
            EXPECT_GT(scene.shader.statSteps[0], 0u);  // shadow rays met the particles
        }
        // Must hold before the loop below, which indexes both images by the first one's size.
        ASSERT_EQ(images[0].rgba.size(), images[1].rgba.size());
        int differ = 0;
        for (size_t i = 0; i < images[0].rgba.size(); ++i)
            if (images[0].rgba[i] != images[1].rgba[i]) ++differ;
        EXPECT_EQ(differ, 0);
    }
}

TEST(ParticlePrimitiveThreads, ModeZeroCoverageEqualsTheSpheresProjection) {
    std::vector<Vector> p;
    std::vector<float> s;
    particle_test::syntheticSet(25, 3.5f, 0.3f, 0.9f, p, s, 9);
    ParticleScene scene(0, 8, 128, 96);
    KUtils::KeltoView& view = scene.renderer.getView();
    view.projection = KUtils::KeltoView::kOrthographic;
    view.orthoWidth = 10.0f;
    view.camToWorld = kelto::identityTransform();
    view.camToWorld.offs = Vector(0, 0, 10);
    // With a zero background, and white unshadowed particles, green above zero means that a
    // particle was hit.
    scene.renderer.getSettings().background = KUtils::AColor(0, 0, 0, 0);
    scene.renderer.getSettings().shadows = 0;
    scene.shader.settings.constantColor = KUtils::Color(1, 1, 1);
    scene.shader.bounces = 0;
    scene.shader.highlightMult = 0.0f;
    ASSERT_TRUE(scene.build(p, s));
    KUtils::Image image;
    ASSERT_TRUE(scene.render(image));
    int covered = 0, compared = 0;
    for (int y = 0; y < view.height; ++y)
        for (int x = 0; x < view.width; ++x) {
            const float w = float(view.width), h = float(view.height);
            // Pixel centres in world units: at width 128, x = 0 gives (1/128 - 1) * 5, about
            // -4.96. Row 0 is the top, and h / w reduces the half height to 3.75.
            const float wx = (2.0f * (float(x) + 0.5f) / w - 1.0f) * 5.0f;
            const float wy = (1.0f - 2.0f * (float(y) + 0.5f) / h) * (h / w) * 5.0f;
            bool inside = false, edge = false;
            for (size_t i = 0; i < p.size(); ++i) {
                // The view runs along z, so depth drops out and each sphere projects to a circle
                // of radius s[i].
                const float d = std::hypot(wx - p[i].x, wy - p[i].y);
                if (d < s[i]) inside = true;
                // Rounding may decide a hit this near an outline, so the pixel is skipped even if
                // another sphere covers it.
                if (std::fabs(d - s[i]) < 0.01f) edge = true;
            }
            if (edge) continue;
            ++compared;
            const bool seen = image.at(x, y).g > 0.0f;
            if (seen) ++covered;
            EXPECT_EQ(seen, inside) << x << "," << y;
        }
    // Keeps the test from passing on too few pixels: of 12288, more than 11059 must be compared.
    EXPECT_GT(compared, view.width * view.height * 9 / 10);
    EXPECT_GT(covered, compared / 10);
}

}  // namespace
