/*
 * Renders volumes to small float images and turns those into 8-bit pixels that can be compared. A
 * camera is fitted to the volumes' world box, then worker threads shade interleaved rows, writing
 * colour and alpha straight into the shared image without locks because no two workers own the
 * same row. PlumeScene ties this together: its constructor prepares one shader and sets the ready
 * flag as its last step, and render frames that shader and lights it. Callers should check ready()
 * before rendering.
 */
#include "tests/support/render_image.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/volume_shader/transform_math.h"
#include "tools/fixtures/procedural_grids.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace test_support {

using KUtils::Color;
using KUtils::Vector;

PinholeCamera frameVolumes(const std::vector<VolumeShader*>& volumes, float aspect) {
    // The box starts inverted so that the first corner replaces both bounds. The list must hold at
    // least one volume for the camera to make sense.
    Vector lo(1e30f, 1e30f, 1e30f), hi(-1e30f, -1e30f, -1e30f);
    for (VolumeShader* v : volumes) {
        KUtils::Transform toWorld;
        v->getGridToWorldAtTime(0.0f, toWorld);
        // Each bit of corner picks the low or high end of one axis: corner 5 is (n0, 0, n2). All
        // eight are needed because a rotated grid can have its world extremes at any of them.
        for (int corner = 0; corner < 8; ++corner) {
            const Vector g((corner & 1) ? float(v->gridSize[0]) : 0.0f, (corner & 2) ? float(v->gridSize[1]) : 0.0f,
                           (corner & 4) ? float(v->gridSize[2]) : 0.0f);
            const Vector w = volume_math::applyPoint(toWorld, g);
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], w[a]);
                hi[a] = std::max(hi[a], w[a]);
            }
        }
    }
    PinholeCamera c;
    const Vector centre = (lo + hi) * 0.5f;
    const float halfW = 0.5f * (hi.x - lo.x), halfH = 0.5f * (hi.z - lo.z), depth = hi.y - lo.y;
    c.forward = Vector(0, 1, 0);
    c.right = Vector(1, 0, 0);
    c.up = Vector(0, 0, 1);
    c.tanHalfHeight = 0.4f;
    // The box's near face fills the image with a small margin.
    const float fit = 1.1f * std::max(halfH, halfW / aspect) / c.tanHalfHeight;
    // With halfW = halfH = 10 and an aspect of 1.5, the height decides: fit = 1.1 * 10 / 0.4 =
    // 27.5 in front of the near face.
    c.eye = Vector(centre.x, lo.y - fit, centre.z);
    // Long enough for the slanted rays at the image edges to leave through the back of the box.
    c.far = 2.0f * (fit + depth) + halfW + halfH;
    return c;
}

RenderedImage renderVolumes(const std::vector<VolumeShader*>& volumes, const PinholeCamera& camera, int width,
                            int height, const IlluminatorSetup& setup, int threads, QNDTree* tree) {
    RenderedImage image;
    if (width <= 0 || height <= 0) return image;
    image.width = width;
    image.height = height;
    image.colour.assign(size_t(width) * size_t(height), Color());
    image.alpha.assign(size_t(width) * size_t(height), Color());
    // At least one worker, and no more than there are rows, so a thread count of 0 or less still
    // renders.
    const int n = std::max(1, std::min(threads, height));
    const float aspect = float(width) / float(height);
    VolumeShader** list = const_cast<VolumeShader**>(volumes.data());
    // Shades rows first, first + n, first + 2n and so on: with n = 4, worker 1 takes rows 1, 5, 9.
    auto rows = [&](int first) {
        fixtures::TestIlluminator base;
        // Called once per worker, possibly at the same time on several threads, so the callback
        // must not change shared state unguarded.
        if (setup) setup(base);
        for (int y = first; y < height; y += n) {
            for (int x = 0; x < width; ++x) {
                // A new Illuminator per pixel keeps state left by one ray out of the next. Just
                // the fields copied below reach the ray; anything else the setup callback changes
                // has no effect here.
                fixtures::TestIlluminator il;
                il.mode = base.mode;
                il.constantLight = base.constantLight;
                il.field = base.field;
                il.lights = base.lights;
                il.shadows = base.shadows;
                il.rayFlags = base.rayFlags;
                il.renderElementMask = base.renderElementMask;
                il.randomSeed = base.randomSeed;
                il.threadIndex = first;
                il.imagePosition[0] = float(x);
                il.imagePosition[1] = float(y);
                // The half offsets aim at pixel centres, and u is scaled by the aspect so that
                // pixels are square. v falls as y grows, which puts row 0 at the top.
                const float u = ((float(x) + 0.5f) / float(width) * 2.0f - 1.0f) * camera.tanHalfHeight * aspect;
                const float v = (1.0f - (float(y) + 0.5f) / float(height) * 2.0f) * camera.tanHalfHeight;
                Vector d = camera.forward + camera.right * u + camera.up * v;
                d = d * (1.0f / volume_math::length(d));
                const size_t i = size_t(y) * size_t(width) + size_t(x);
                shadeVolumeList(tree, camera.eye, camera.eye + d * camera.far, &image.colour[i], &image.alpha[i],
                                &il, 0.0f, list, int(volumes.size()), 0, 1.0f, 0);
            }
        }
    };
    if (n == 1) {
        rows(0);
        return image;
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < n; ++t) pool.emplace_back(rows, t);
    // The workers refer to locals of this function, so they must all end before it returns.
    for (std::thread& t : pool) t.join();
    return image;
}

// Compares bytes, which is stricter than comparing floats: 0.0 and -0.0 differ, while NaNs with
// the same bits match.
bool identicalImages(const RenderedImage& a, const RenderedImage& b) {
    return a.colour.size() == b.colour.size() && a.alpha.size() == b.alpha.size() && !a.colour.empty() &&
           std::memcmp(a.colour.data(), b.colour.data(), a.colour.size() * sizeof(Color)) == 0 &&
           std::memcmp(a.alpha.data(), b.alpha.data(), a.alpha.size() * sizeof(Color)) == 0;
}

namespace {
uint32_t to8(float c) {
    // Written as a negation so that NaN also becomes 0. Further down, 0.5 gives 255 * 0.7297,
    // rounded to 186.
    if (!(c > 0.0f)) return 0;
    if (c >= 1.0f) return 255;
    return uint32_t(std::lround(255.0f * std::pow(c, 1.0f / 2.2f)));
}
}  // namespace

std::vector<uint32_t> toPixels(const RenderedImage& image) {
    std::vector<uint32_t> out(image.colour.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const Color& c = image.colour[i];
        out[i] = to8(c.r) | (to8(c.g) << 8) | (to8(c.b) << 16);
    }
    return out;
}

PixelDifference comparePixels(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    PixelDifference d;
    // Empty sets also return the -1 defaults, which avoids dividing by zero below.
    if (a.size() != b.size() || a.empty()) return d;
    long long sum = 0;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        for (int shift = 0; shift < 24; shift += 8) {
            const int diff = std::abs(int((a[i] >> shift) & 0xFF) - int((b[i] >> shift) & 0xFF));
            worst = std::max(worst, diff);
            sum += diff;
        }
    d.maxAbs = worst;
    // Averages over the three colour channels of each pixel; the top byte is not compared.
    d.meanAbs = double(sum) / double(a.size() * 3);
    return d;
}

PlumeScene::PlumeScene(bool lightCache) {
    const int size[3] = {32, 32, 48};
    frame_ = fixtures::makeFirePlume(size);
    if (!frame_) return;
    // Black below temperature 0.05, then red over orange to yellow-white.
    emission_.resize(8000);
    for (size_t i = 0; i < emission_.size(); ++i) {
        // Entries up to i = 400 are black. At i = 4200, t is (0.525 - 0.05) / 0.95 = 0.5 and the
        // colour is (3, 1, 0.1875).
        const float t = std::max(0.0f, (float(i) / 8000.0f - 0.05f) / 0.95f);
        emission_[i] = Color(6.0f * t, 4.0f * t * t, 1.5f * t * t * t);
    }
    fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame_);
    setup.slotChannel[VolumeShader::kSlotDiffuse] = 0;
    setup.settings.fireOpacityMode = 1;
    setup.settings.channelMask = 0x5;  // temperature and smoke
    setup.settings.constantColor = Color(0.7f, 0.7f, 0.75f);
    setup.settings.smokeLogTransmittance = -0.5f;
    setup.settings.renderStep = 0.5f;
    setup.settings.shadowStep = 1.0f;
    setup.renderFlags = VolumeShader::kFlagEmission | VolumeShader::kFlagDiffuse;
    if (!fixtures::prepareShader(shader, setup)) return;
    // The shader gets a raw pointer into emission_, so that vector must not be resized while the
    // shader uses it.
    shader.emissionCurve = emission_.data();
    if (lightCache) {
        CDLUtils::deleteAndClear(&shader.lightCache);
        // The qualified name bypasses virtual dispatch, so the cache comes from VolumeShader's own
        // version even if the test shader overrides it. The old cache is deleted first, as the
        // pointer to it is overwritten here.
        shader.lightCache = shader.VolumeShader::createGridLightCache();
        shader.renderFlags |= VolumeShader::kFlagLightCache;
        if (!shader.allocateGridLightCache()) return;
    }
    ready_ = true;
}

PlumeScene::~PlumeScene() {
    // The shader goes first, while the frame and the emission table it was set up with still
    // exist. This body also runs when the constructor returned early, hence the null test on the
    // frame.
    shader.releaseVolumeShader();
    if (frame_) releaseFrameData(frame_);
}

RenderedImage PlumeScene::render(int threads) const {
    VolumeShader* self = const_cast<fixtures::TestVolumeShader*>(&shader);
    const std::vector<VolumeShader*> volumes = {self};
    const PinholeCamera camera = frameVolumes(volumes, float(kWidth) / float(kHeight));
    // The lambda holds its own copy of the volume list and builds the same light for each worker
    // that calls it.
    return renderVolumes(
        volumes, camera, kWidth, kHeight,
        [volumes](fixtures::TestIlluminator& il) {
            il.mode = fixtures::TestIlluminator::kLights;
            fixtures::TestIlluminator::Light sun;
            sun.directional = true;
            sun.direction = Vector(-0.5f, -0.6f, 0.8f);
            sun.colour = Color(1.0f, 0.95f, 0.9f);
            il.lights = {sun};
            il.shadows = fixtures::volumeShadows(volumes);
            il.rayFlags = VolumeShader::Illuminator::kRayCamera;
        },
        threads);
}

}  // namespace test_support
