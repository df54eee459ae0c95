// Small images of volumes through shadeVolumeList: a pinhole camera framing
// the volumes' world box, one ray per pixel, rows shared among threads (each
// with an Illuminator of its own), and the 8-bit pixels for PNG files.
#pragma once

#include "tools/fixtures/test_illuminator.h"
#include "tools/fixtures/test_volume_shader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct PinholeCamera {
    KUtils::Vector eye;
    KUtils::Vector forward;  // unit, through the image centre
    KUtils::Vector right;    // unit, image x
    KUtils::Vector up;       // unit, image rows upwards
    float tanHalfHeight = 0.5f;  // tan of half the vertical field of view
    float far = 1e4f;            // ray length
};

// A camera looking along +y at the world box of the volumes (z up), far
// enough for the box to fill most of an image of the given aspect.
PinholeCamera frameVolumes(const std::vector<VolumeShader*>& volumes, float aspect);

struct RenderedImage {
    int width = 0;
    int height = 0;
    std::vector<KUtils::Color> colour;  // linear, rows from the top
    std::vector<KUtils::Color> alpha;
};

// Makes the Illuminator one thread lights its rays with.
typedef std::function<void(fixtures::TestIlluminator& il)> IlluminatorSetup;

// Shades width x height rays over a black background on `threads` threads
// (rows interleaved). Every pixel starts from the same Illuminator state, so
// the image does not depend on the number of threads. tree: the instance
// tree handed to shadeVolumeList (thread index = the row's thread).
RenderedImage renderVolumes(const std::vector<VolumeShader*>& volumes, const PinholeCamera& camera, int width,
                            int height, const IlluminatorSetup& setup, int threads = 1, QNDTree* tree = nullptr);

// Bit-identical colours and alphas (and not empty).
bool identicalImages(const RenderedImage& a, const RenderedImage& b);

// COLORREF pixels (0x00BBGGRR), clamped and gamma 2.2 encoded.
std::vector<uint32_t> toPixels(const RenderedImage& image);

// Largest per-channel difference and mean absolute difference (in 8-bit
// steps) of two pixel sets of the same size; -1 when the sizes differ.
struct PixelDifference {
    int maxAbs = -1;
    double meanAbs = -1.0;
};
PixelDifference comparePixels(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

// The fire-and-smoke plume of procedural_grids, lit by a directional light
// with shadows traced through the volume, emission from the temperature.
class PlumeScene {
public:
    static constexpr int kWidth = 96;
    static constexpr int kHeight = 64;

    // lightCache: samples lit through the basic grid light cache.
    explicit PlumeScene(bool lightCache = false);
    ~PlumeScene();
    PlumeScene(const PlumeScene&) = delete;
    PlumeScene& operator=(const PlumeScene&) = delete;

    bool ready() const { return ready_; }
    RenderedImage render(int threads) const;

    fixtures::TestVolumeShader shader;

private:
    CindralFrameData* frame_ = nullptr;
    std::vector<KUtils::Color> emission_;
    bool ready_ = false;
};

}  // namespace test_support
