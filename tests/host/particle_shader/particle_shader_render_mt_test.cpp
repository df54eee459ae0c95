// The host particle shader in the renderer stand-in: the renderer's host
// plug-in prepares it through its render object and instance at every frame
// begin and traces it as a primitive on the render threads.
#include "tests/host/particle_shader/particle_shader_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

using particle_shader_test::ParticleShaderScene;

namespace {

float luminance(const KUtils::AColor& c) { return c.r + c.g + c.b; }

struct RenderThroughRenderer : ParticleShaderScene {
    // One frame through the render object and instance; false when the
    // renderer had no instance or the frame failed.
    bool renderOnce(KUtils::Image& image) {
        KUtils::KRenderer r;
        configure(r);
        if (!makeShader()) return false;
        KUtils::KRenderObject* object = shader->createRenderSpecificData();
        if (!object) return false;
        r.addRenderObject(object, &shaderNode, nullptr);
        if (!r.beginRender(0)) return false;
        const bool ok = r.renderFrame(0, image);
        shader->releaseFrameData();
        r.endRender();
        return ok;
    }
};

TEST_F(RenderThroughRenderer, SpheresPointsAndFogRenderAsGeometry) {
    const int modes[] = {0, 3, 4};
    for (int mode : modes) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        setMode(mode);
        KUtils::Image image;
        ASSERT_TRUE(renderOnce(image));
        ASSERT_EQ(image.width, 48);
        const KUtils::AColor background(0.05f, 0.05f, 0.1f, 0);
        // The cloud covers the middle of the frame and leaves the corners.
        int covered = 0;
        for (int y = 12; y < 20; ++y)
            for (int x = 20; x < 28; ++x) {
                const KUtils::AColor c = image.at(x, y);
                ASSERT_TRUE(std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a));
                // Sphere mode's bubbles are mostly clear, but every one shows.
                if (c.a > 0.02f && std::fabs(luminance(c) - luminance(background)) > 0.02f) ++covered;
            }
        EXPECT_GT(covered, 48) << "the particles were not hit";
        for (int corner = 0; corner < 4; ++corner) {
            const KUtils::AColor c = image.at(corner & 1 ? 47 : 0, corner & 2 ? 31 : 0);
            EXPECT_NEAR(c.a, 0.0f, 1e-4f);
            EXPECT_NEAR(luminance(c), luminance(background), 1e-3f);
        }
        // Frame end freed the frame; render end emptied the primitive's box.
        EXPECT_EQ(shader->getParticleCount(), 0);
        EXPECT_GT(shader->bbox[0], shader->bbox[3]);
        // A second render of the same frame is the same image.
        KUtils::Image again;
        ASSERT_TRUE(renderOnce(again));
        EXPECT_EQ(image.rgba, again.rgba);
    }
}

}  // namespace
