// The core's side of the renderer march tests: procedural frames, the
// existing test render through shadeVolumeList with a test illuminator, and
// 8-bit pixels.
#pragma once

#include "kelto_render_max/volume_shader/volume_shader.h"

#include <cstdint>
#include <vector>

class CindralFrameData;

namespace march_support {

// Frames of side^3 cells, identity transform, smoke in channel 2: a sphere of
// 1 - r / radius about the grid centre; two slabs of 1 across y in [lo0, hi0)
// and [lo1, hi1). Released with releaseFrame.
CindralFrameData* makeSmokeSphere(int side, float radius);
CindralFrameData* makeTwoSlabs(int side, int lo0, int hi0, int lo1, int hi1);
void releaseFrame(CindralFrameData* frame);

struct Camera {
    KUtils::Vector eye, forward, right, up;
    float tanHalfHeight = 0.5f;
};
// The test render's camera framing the volume's world box.
Camera frameVolume(VolumeShader* volume, float aspect);

// The test render of the volume: shadeVolumeList per pixel, lit by one
// directional light (towards the light) whose shadows are marched through
// the volume by shadeVolumeList; illuminator ray flags 0.
std::vector<KUtils::Color> renderDirectional(VolumeShader* volume, const Camera& camera, int width, int height,
                                             const KUtils::Vector& towards, const KUtils::Color& colour,
                                             int threads);

// Clamped, gamma 2.2, 0x00BBGGRR.
std::vector<uint32_t> toPixels(const std::vector<KUtils::Color>& colours);
struct Difference {
    int maxAbs = -1;
    double meanAbs = -1.0;  // per channel, in 8-bit steps
};
Difference compare(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

}  // namespace march_support
