/*
 * Glue between the renderer march tests and the shared test renderer. It makes one-channel smoke
 * frames, renders a single volume under one directional light that the volume itself shadows, and
 * reduces colours to 8-bit pixels and two difference figures. Cameras, images and differences are
 * copied field by field between the local types and those of test_support. Nothing is kept between
 * calls; a frame passes to the caller, who hands it back through releaseFrame.
 */
#include "tests/render/volume_march_support.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "tests/support/render_image.h"
#include "tools/fixtures/procedural_grids.h"

#include <cmath>

namespace march_support {

using KUtils::Color;
using KUtils::Vector;

CindralFrameData* makeSmokeSphere(int side, float radius) {
    const int size[3] = {side, side, side};
    const float c = 0.5f * float(side);
    return fixtures::makeSphere(size, Vector(c, c, c), radius, 1.0f, {GridChannels::ChSmoke});
}

CindralFrameData* makeTwoSlabs(int side, int lo0, int hi0, int lo1, int hi1) {
    const int size[3] = {side, side, side};
    // Only y decides the value: lo0 = 4, hi0 = 8 fills y 4 to 7. Where the slabs overlap the
    // density stays 1, and equal bounds give an empty slab.
    return fixtures::makeDenseFrame(size, {GridChannels::ChSmoke}, [=](int, int, int y, int) {
        return (y >= lo0 && y < hi0) || (y >= lo1 && y < hi1) ? 1.0f : 0.0f;
    });
}

// Null is accepted, so a scene whose frame was never made can still run its destructor.
void releaseFrame(CindralFrameData* frame) {
    if (frame) releaseFrameData(frame);
}

Camera frameVolume(VolumeShader* volume, float aspect) {
    const test_support::PinholeCamera p = test_support::frameVolumes({volume}, aspect);
    Camera c;
    c.eye = p.eye;
    c.forward = p.forward;
    c.right = p.right;
    c.up = p.up;
    c.tanHalfHeight = p.tanHalfHeight;
    return c;
}

std::vector<Color> renderDirectional(VolumeShader* volume, const Camera& camera, int width, int height,
                                     const Vector& towards, const Color& colour, int threads) {
    // Framing the volume first fills the whole pinhole camera for this image's aspect; the
    // caller's five values then replace the computed ones. The casts keep the aspect fractional:
    // 640 by 480 gives 1.33, not 1.
    test_support::PinholeCamera p = test_support::frameVolumes({volume}, float(width) / float(height));
    p.eye = camera.eye;
    p.forward = camera.forward;
    p.right = camera.right;
    p.up = camera.up;
    p.tanHalfHeight = camera.tanHalfHeight;
    const std::vector<VolumeShader*> volumes = {volume};
    const test_support::RenderedImage image = test_support::renderVolumes(
        volumes, p, width, height,
        [volumes, towards, colour](fixtures::TestIlluminator& il) {
            il.mode = fixtures::TestIlluminator::kLights;
            fixtures::TestIlluminator::Light sun;
            sun.directional = true;
            sun.direction = towards;
            sun.colour = colour;
            il.lights = {sun};
            il.shadows = fixtures::volumeShadows(volumes);
            il.rayFlags = 0;
        },
        threads);
    return image.colour;
}

std::vector<uint32_t> toPixels(const std::vector<Color>& colours) {
    test_support::RenderedImage image;
    image.colour = colours;
    return test_support::toPixels(image);
}

Difference compare(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    const test_support::PixelDifference d = test_support::comparePixels(a, b);
    Difference out;
    out.maxAbs = d.maxAbs;
    out.meanAbs = d.meanAbs;
    return out;
}

}  // namespace march_support
