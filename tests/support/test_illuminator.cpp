/*
 * Lights samples for tests and logs what it is asked to do. directLight picks the light by mode,
 * multiplies it by the diffuse colour and writes the product to out. Counters advance on each
 * call, while the vectors grow just when record is set. Random numbers and ray differentials come
 * from values the test supplies, with the base generator as fallback for the random numbers.
 */
#include "tests/support/test_illuminator.h"

#include "kelto_render_max/volume_shader/transform_math.h"

#include <cmath>

using KUtils::Color;
using KUtils::Vector;

namespace test_support {

TestIlluminator::TestIlluminator() { velocityScale = 1.0f; }

Color& TestIlluminator::directLight(Color& out, const Vector& gridPoint, const float diffuse[4], LightSampleList*,
                                    KUtils::LightingResult*) {
    ++directLightCalls;
    if (record) {
        LightCall c;
        c.gridPoint = gridPoint;
        for (int i = 0; i < 4; ++i) c.diffuse[i] = diffuse[i];
        c.rayFlags = rayFlags;
        c.sampleIndex = sampleIndex;
        c.volume = currentVolume;
        lightCalls.push_back(c);
    }
    Color light;
    switch (mode) {
        case kConstant:
            light = constantLight;
            break;
        case kField:
            if (field) light = field(gridPoint);
            break;
        case kLights: {
            // Without a current volume the point is taken to be in world space already.
            Vector world = gridPoint;
            if (currentVolume) {
                KUtils::Transform toWorld;
                currentVolume->getGridToWorldAtTime(time, toWorld);
                world = volume_math::applyPoint(toWorld, gridPoint);
            }
            for (const Light& l : lights) {
                Vector dir = l.direction;
                // Directional lights keep this distance, which is passed on to the shadow tracer.
                float distance = 1e30f;
                float scale = 1.0f;
                if (!l.directional) {
                    dir = l.position - world;
                    distance = volume_math::length(dir);
                    // Skips a light that sits exactly on the sample, and NaN distances too, before
                    // the falloff divides by the squared distance. At distance 2 the falloff scale
                    // is 0.25.
                    if (!(distance > 0.0f)) continue;
                    if (l.falloff) scale = 1.0f / (distance * distance);
                }
                const float len = volume_math::length(dir);
                // A zero direction can't be normalised, so such a light adds nothing.
                if (!(len > 0.0f)) continue;
                dir = dir * (1.0f / len);
                Color t(1, 1, 1);
                if (shadows) t = shadows(*this, world, dir, distance);
                light.r += l.colour.r * scale * t.r;
                light.g += l.colour.g * scale * t.g;
                light.b += l.colour.b * scale * t.b;
            }
            break;
        }
    }
    // The fourth diffuse value is recorded but plays no part in the result.
    out = Color(light.r * diffuse[0], light.g * diffuse[1], light.b * diffuse[2]);
    return out;
}

float TestIlluminator::nextRandom() {
    ++randomCalls;
    if (randoms.empty()) return Illuminator::nextRandom();
    // The list repeats: with three values the fourth call gets the first again. Calls answered by
    // the base generator raise randomCalls but leave this index alone.
    const float r = randoms[nextRandomIndex % randoms.size()];
    ++nextRandomIndex;
    return r;
}

void TestIlluminator::setVolume(VolumeShader* volume) {
    if (record) volumesSet.push_back(volume);
    Illuminator::setVolume(volume);
}

// Counts the call and leaves the colour as it was.
void TestIlluminator::attenuate(Color&, const VolumeSegment&) { ++attenuateCalls; }

void TestIlluminator::getRayDifferentials(Vector& a, Vector& b, Vector& c, Vector& d) {
    // Without differentials the four outputs keep the values the caller gave them.
    if (!hasDifferentials) return;
    a = differentials[0];
    b = differentials[1];
    c = differentials[2];
    d = differentials[3];
}

void TestIlluminator::scaleLightResults(float factor) {
    if (record) scales.push_back(factor);
}

void TestIlluminator::addLightResult(const float weight[4]) {
    if (record) lightResults.push_back(std::vector<float>(weight, weight + 4));
}

}  // namespace test_support
