// The closed glass mesh the tests hand to the particle shader answers the
// questions of the glass interface as the host's mesh tree must.
#include "tests/particle_shader/closed_mesh.h"
#include "tools/fixtures/particles/particle_frame.h"

#include <gtest/gtest.h>

using KUtils::Vector;

namespace {

TEST(GlassMesh, InsideAndFirstHitOfAClosedBox) {
    particle_test::ClosedBoxMesh box(Vector(-1, -1, -1), Vector(1, 2, 3));
    struct Case {
        Vector p;
        bool inside;
    } cases[] = {{{0, 0, 0}, true}, {{0.9f, 1.9f, 2.9f}, true}, {{1.1f, 0, 0}, false},
                 {{-1.5f, 0, 0}, false}, {{0, 0, 3.5f}, false}};
    for (const Case& c : cases) EXPECT_EQ(box.isInside(c.p, 0.5f), c.inside) << c.p.x << " " << c.p.z;
    float t = 100.0f;
    Vector n;
    ASSERT_TRUE(box.firstHit(Vector(-5, 0, 0), Vector(2, 0, 0), 0.0f, t, &n, 0.0f));
    EXPECT_FLOAT_EQ(t, 2.0f);
    EXPECT_LT(n.x, 0.0f) << "the outward normal of the face met";
    t = 1.5f;
    EXPECT_FALSE(box.firstHit(Vector(-5, 0, 0), Vector(2, 0, 0), 0.0f, t, &n, 0.0f)) << "beyond tmax";

    particle_test::TestParticleShader shader;
    EXPECT_EQ(shader.glassTree, nullptr);
    shader.glassTree = &box;
    EXPECT_TRUE(shader.glassTree->isInside(Vector(0, 1, 1), 0.0f));
}

}  // namespace
