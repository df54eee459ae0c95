// Shared by the ray benchmarks: a pinhole camera, and an image of rays
// through shadeVolumeList with rows handed out to threads as they become
// free, each thread lighting with an Illuminator of its own.
#pragma once

#include "kelto_render_max/volume_shader/transform_math.h"
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "tools/fixtures/test_illuminator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace ray_bench {

inline KUtils::Vector unit(const KUtils::Vector& v) {
    const float len = volume_math::length(v);
    return len > 0.0f ? v * (1.0f / len) : v;
}

struct Camera {
    KUtils::Vector eye;
    KUtils::Vector forward;  // unit, through the image centre
    KUtils::Vector right;    // unit, image x
    KUtils::Vector up;       // unit, image rows upwards
    float tanHalfWidth = 0.5f;
    float far = 1e4f;  // ray length
};

// A camera at eye looking at target, with up as the image's up direction.
inline Camera lookAt(const KUtils::Vector& eye, const KUtils::Vector& target, const KUtils::Vector& up,
                     float horizontalFovDegrees) {
    Camera c;
    c.eye = eye;
    c.forward = unit(target - eye);
    c.right = unit(volume_math::cross(c.forward, up));
    c.up = volume_math::cross(c.right, c.forward);
    c.tanHalfWidth = std::tan(0.5f * horizontalFovDegrees * 3.14159265f / 180.0f);
    return c;
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<KUtils::Color> colour;  // linear, rows from the top
};

struct Counts {
    long long rays = 0;
    long long steps = 0;        // colour-marcher iterations
    long long lightCalls = 0;   // directLight calls (one shadow ray per light)
};

// Sets up the Illuminator a thread lights its rays with.
typedef std::function<void(fixtures::TestIlluminator& il)> IlluminatorSetup;

// Shades every pixel of image (size set by the caller) over a black
// background on `threads` threads. Rows go to whichever thread is free (a
// busy machine leaves no thread idle); each row starts its random numbers
// from its own seed, so the image does not depend on the threads.
inline Counts render(Image& image, const Camera& camera, std::vector<VolumeShader*> volumes,
                     const IlluminatorSetup& setup, int threads, int samples = 0) {
    const int width = image.width, height = image.height;
    image.colour.assign(size_t(width) * size_t(height), KUtils::Color());
    const int n = std::max(1, std::min(threads, height));
    const float aspect = float(width) / float(height);
    std::atomic<long long> rays{0}, steps{0}, lights{0};
    std::atomic<int> nextRow{0};
    auto rows = [&](int worker) {
        fixtures::TestIlluminator il;
        if (setup) setup(il);
        il.threadIndex = worker;
        const uint32_t seed = il.randomSeed;
        long long myRays = 0, mySteps = 0;
        for (int y = nextRow.fetch_add(1); y < height; y = nextRow.fetch_add(1)) {
            il.randomSeed = seed + uint32_t(y) * 2654435761u;
            for (int x = 0; x < width; ++x) {
                il.sampleIndex = 0;
                il.imagePosition[0] = float(x);
                il.imagePosition[1] = float(y);
                const float u = ((float(x) + 0.5f) / float(width) * 2.0f - 1.0f) * camera.tanHalfWidth;
                const float v = (1.0f - (float(y) + 0.5f) / float(height) * 2.0f) * camera.tanHalfWidth / aspect;
                const KUtils::Vector d =
                    unit(camera.forward + camera.right * u + camera.up * v);
                const size_t i = size_t(y) * size_t(width) + size_t(x);
                KUtils::Color alpha;
                shadeVolumeList(nullptr, camera.eye, camera.eye + d * camera.far, &image.colour[i], &alpha, &il, 0.0f,
                                volumes.data(), int(volumes.size()), 0, 1.0f, samples);
                ++myRays;
                mySteps += il.sampleIndex;
            }
        }
        rays += myRays;
        steps += mySteps;
        lights += il.directLightCalls;
    };
    if (n == 1) {
        rows(0);
    } else {
        std::vector<std::thread> pool;
        for (int t = 0; t < n; ++t) pool.emplace_back(rows, t);
        for (std::thread& t : pool) t.join();
    }
    Counts c;
    c.rays = rays;
    c.steps = steps;
    c.lightCalls = lights;
    return c;
}

inline uint32_t to8(float c, float gamma) {
    if (!(c > 0.0f)) return 0;
    if (c >= 1.0f) return 255;
    return uint32_t(std::lround(255.0f * (gamma == 1.0f ? c : std::pow(c, 1.0f / gamma))));
}

// COLORREF pixels (0x00BBGGRR), clamped, encoded with the gamma.
inline void toPixels(const Image& image, uint32_t* out, int stride, float gamma = 2.2f) {
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const KUtils::Color& c = image.colour[size_t(y) * size_t(image.width) + size_t(x)];
            out[size_t(y) * size_t(stride) + size_t(x)] =
                to8(c.r, gamma) | (to8(c.g, gamma) << 8) | (to8(c.b, gamma) << 16);
        }
}

}  // namespace ray_bench
