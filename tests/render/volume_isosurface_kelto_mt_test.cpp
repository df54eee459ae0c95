// An isosurface sphere lit by a point light renders the same on one and on
// four threads: every thread keeps its own ray records, shadow rays from the
// surface included.
#include "tests/render/isosurface_sphere.h"

#include "kelto_render_max/volume_shader/transform_math.h"
#include "platform/kelto/krender/krender_scene.h"

#include <gtest/gtest.h>

namespace {

using KUtils::Transform;
using KUtils::Vector;

KUtils::Image renderSphere(int threads) {
    KUtils::KeltoRenderer r;
    r.getSettings().threadCount = threads;
    r.getSettings().progressLine = 0;
    r.getSettings().tileSize = 8;
    KUtils::KeltoView& view = r.getView();
    view.width = view.height = 40;
    render_test::SphereVolume volume;
    volume.lit = true;
    // Grid centre at (0, 0, -25), half a world unit per cell along x and y,
    // a third along z.
    Transform g2w = volume_math::identity();
    g2w.m[0] = Vector(0.5f, 0, 0);
    g2w.m[1] = Vector(0, 0.5f, 0);
    g2w.m[2] = Vector(0, 0, 1.0f / 3.0f);
    g2w.offs = Vector(-8, -8, -25 - 16.0f / 3.0f);
    const Transform w2g = volume_math::inverse(g2w);
    volume.setNodeTransforms(w2g, w2g, volume_math::identity());
    EXPECT_TRUE(volume.setThreadCount(r.getThreadCount()));
    volume.geomGenerator.addToRayServer(&r.getRayServer(), -1);
    KUtils::PointLight light(Vector(10, 15, -10), KUtils::AColor(1, 1, 1, 1), 600.0f);
    r.addLight(&light);
    KUtils::Image image;
    EXPECT_TRUE(r.render(image));
    EXPECT_EQ(r.badEventCount(), 0);
    return image;
}

TEST(VolumeIsosurfaceMT, RendersTheSameOnFourThreads) {
    const KUtils::Image one = renderSphere(1), four = renderSphere(4);
    ASSERT_EQ(one.rgba.size(), four.rgba.size());
    EXPECT_EQ(one.rgba, four.rgba);
    // The sphere covers the middle; its lit side faces the light, the far
    // side of it stays dark, the corners show the background.
    int covered = 0;
    for (int y = 0; y < one.height; ++y)
        for (int x = 0; x < one.width; ++x) covered += one.at(x, y).a > 0.5f;
    EXPECT_GT(covered, 100);
    EXPECT_EQ(one.at(0, 0).a, 0.0f);
    EXPECT_GT(one.at(23, 17).r, one.at(17, 23).r);
    EXPECT_GT(one.at(23, 17).r, 0.1f);
}

}  // namespace
