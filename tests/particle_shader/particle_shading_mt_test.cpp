// The shading helpers on many render threads at once: camera, shadow and
// reflected rays through a sphere set share the sphere light cache and give
// the same picture on 1 and 8 threads; the mode-0 coverage equals the
// spheres' projection; the point light cache fills concurrently.
#include "kelto_render_max/volume_shader/transform_math.h"
#include "tools/fixtures/particles/particle_frame.h"
#include "tests/support/log_capture.h"
#include "tools/fixtures/test_illuminator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>

using mainplugin::ScriptedParticleGroup;
using particle_test::TestParticleShader;
using fixtures::TestIlluminator;
using KUtils::Vector;

namespace {

// Width and height of the picture in pixels; over [-5, 5] a pixel is 10 / 64 = 0.15625 wide.
const int kSize = 64;

// Centre i belongs to radius i. The coverage test also computes its expected picture from these
// values.
struct Scene {
    std::vector<Vector> centres;
    std::vector<float> radii;
};

// The fixed seed repeats the scene from run to run. Centres reach 4 and radii 0.8, so the spheres
// stay within 4.8 of the middle on each axis, inside the picture and the rays' range.
Scene makeScene(int n) {
    Scene s;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-4.0f, 4.0f), rad(0.2f, 0.8f);
    for (int i = 0; i < n; ++i) {
        s.centres.push_back(Vector(pos(rng), pos(rng), pos(rng)));
        s.radii.push_back(rad(rng));
    }
    return s;
}

std::unique_ptr<TestParticleShader> build(int mode, const Scene& scene, ScriptedParticleGroup& g) {
    auto shader = std::make_unique<TestParticleShader>();
    shader->mode = mode;
    // Without bounces the reflected part falls back to the background colour, and no secondary ray
    // is asked for.
    shader->bounces = 0;
    g.positions = scene.centres;
    g.sizes = scene.radii;
    // ASSERT_TRUE can't stand here, because it returns without a value and this function returns
    // the shader.
    EXPECT_TRUE(shader->buildFrame({&g}));
    return shader;
}

// An orthographic ray along +z through pixel (x, y) of [-5, 5]^2.
ParticleRayRecord pixelRay(int x, int y) {
    ParticleRayRecord r;
    // The half moves the ray to the pixel's centre: x = 0 gives -4.921875 and x = 63 gives
    // 4.921875. Starting at z = -10 puts the origin in front of all spheres.
    r.origin = Vector(-5.0f + 10.0f * (x + 0.5f) / kSize, -5.0f + 10.0f * (y + 0.5f) / kSize, -10.0f);
    r.direction = Vector(0, 0, 1);
    r.farT = 100.0f;
    r.flags = ParticleRayRecord::kDirect;
    return r;
}

// One pixel: every third a shadow ray (the count of surfaces), the others a
// camera ray lit and reflected at each surface.
float shadePixel(TestParticleShader& s, TestIlluminator& il, int x, int y) {
    ParticleRayRecord r = pixelRay(x, y);
    const bool shadow = (x + y) % 3 == 0;
    if (shadow) r.flags = 0;
    float value = 0.0f;
    bool first = true;
    // The cap bounds the work per pixel. traceSphereHit moves the start of the ray to each surface
    // found, so the next call goes on from there, and it returns true once nothing is left.
    for (int hit = 0; hit < 8; ++hit) {
        ParticleHitPair pair;
        Vector p, n;
        float slot = 0.0f;
        if (s.traceSphereHit(s.settings, r, &il, 0.5f, &slot, first, false, pair, p, n)) break;
        first = false;
        // A shadow ray counts surfaces and never lights a sphere, so it runs between the cache
        // fills of other threads without adding any.
        if (shadow) {
            value += 1.0f;
            continue;
        }
        // Has to come before the lighting: it sets both weights and may drop the second sphere to
        // -1, which the loop below then skips.
        s.pairWeights(pair);
        const float cosine = KUtils::dot(n, r.direction);
        bool refract = false;
        float R, ct, s2;
        ParticleShaderCommon::calcFresnel(r, cosine, s.refractionIndex, true, refract, R, ct, s2);
        const float diffuse[4] = {1, 1, 1, 1};
        KUtils::Color lit;
        ParticleShaderCommon::LightSampleList samples;
        for (int k = 0; k < 2; ++k)
            if (pair.index[k] >= 0)
                s.shadeSphereHit(&il, pair.index[k], true, 0.0f, pair.weight[k], false, 1.0f, diffuse, true,
                                 &samples, lit);
        // Goes in as the weight of the path so far and comes back reduced by the reflected part.
        // Written back to the ray, it makes later surfaces count for less.
        float w = r.pathWeight;
        s.traceReflection(&s, r, &il, r.direction, cosine, p, n, false, 0, false, refract, false, lit, true,
                          samples, R, ct, s2, w);
        r.pathWeight = w;
        // Red and green get different factors, so that equal and opposite changes in the two don't
        // cancel.
        value += r.colour[0] + r.colour[1] * 3.0f + lit.r;
        // Total reflection marks the ray finished in calcFresnel, so nothing behind this surface
        // counts.
        if (r.flags & ParticleRayRecord::kFinished) break;
    }
    return value;
}

std::vector<float> render(TestParticleShader& s, int threads, int& lightCalls) {
    std::vector<float> image(kSize * kSize, 0.0f);
    // One slot per thread, written once at the thread's end and read after the join, needs no
    // lock.
    std::vector<int> calls(size_t(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Each thread has its own illuminator, because shading changes its flags and seed
            // during a light call. The shader and its sphere cache are what the threads share.
            TestIlluminator il;
            il.threadIndex = t;
            il.mode = TestIlluminator::kLights;
            TestIlluminator::Light light;
            light.position = Vector(3, 8, -6);
            il.lights.push_back(light);
            // Threads walk the rows in different orders so that they meet
            // at the same spheres.
            for (int k = 0; k < kSize; ++k) {
                // 7 and 64 have no common factor, so k * 7 runs through each row once, from
                // another start per thread. The next line keeps the rows with y % threads == t:
                // with 8 threads, 8 rows each and no pixel written twice.
                const int y = (k * 7 + t * 13) % kSize;
                if (threads > 1 && y % threads != t) continue;
                for (int x = 0; x < kSize; ++x) image[size_t(y * kSize + x)] = shadePixel(s, il, x, y);
            }
            calls[size_t(t)] = il.directLightCalls;
        });
    }
    for (auto& th : pool) th.join();
    lightCalls = 0;
    for (int c : calls) lightCalls += c;
    return image;
}

TEST(ParticleShadingThreads, MixedRaysGiveTheSameImageOnOneAndEightThreads) {
    test_support::LogCapture log;
    const Scene scene = makeScene(300);
    ScriptedParticleGroup g1, g8;
    for (int mode : {0, 1, 2}) {
        auto one = build(mode, scene, g1);
        // A second shader with an empty cache of its own; reusing the first would leave the eight
        // threads nothing to fill.
        auto eight = build(mode, scene, g8);
        int calls1 = 0, calls8 = 0;
        const auto a = render(*one, 1, calls1);
        const auto b = render(*eight, 8, calls8);
        ASSERT_EQ(a.size(), b.size());
        int differing = 0;
        // Compared without tolerance: a result that depended on which thread filled a record first
        // would show here. A NaN counts as differing as well.
        for (size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
        EXPECT_EQ(differing, 0) << "mode " << mode;
        // Each sphere was lit once per fill on one thread; on eight, a
        // record is still filled once (threads racing to it may each light
        // it, and agree).
        int cached = 0;
        for (int i = 0; i < one->spheres.count; ++i) {
            EXPECT_EQ(one->spheres.data[i].state, eight->spheres.data[i].state);
            cached += one->spheres.data[i].state != 0;
        }
        EXPECT_GT(cached, 0);
        // Alone, a thread asks for light exactly once per filled record, so later hits on a sphere
        // must come from the cache.
        EXPECT_EQ(calls1, cached) << "mode " << mode;
        EXPECT_GE(calls8, cached);
        // The worst case is that each of the 8 threads lights a sphere before it sees the stored
        // result: 100 cached spheres allow at most 800 calls.
        EXPECT_LE(calls8, 8 * cached);
    }
}

TEST(ParticleShadingThreads, ModeZeroCoverageIsTheSpheresProjection) {
    test_support::LogCapture log;
    const Scene scene = makeScene(200);
    ScriptedParticleGroup g;
    auto s = build(0, scene, g);
    // Bytes and not vector<bool>, whose neighbouring elements share a word: threads writing next
    // to each other would then race.
    std::vector<uint8_t> found(kSize * kSize), analytic(kSize * kSize);
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
        pool.emplace_back([&, t] {
            TestIlluminator il;
            il.threadIndex = t;
            for (int y = t; y < kSize; y += 8)
                for (int x = 0; x < kSize; ++x) {
                    ParticleRayRecord r = pixelRay(x, y);
                    ParticleHitPair pair;
                    Vector p, n;
                    // Negated, because traceSphereHit returns true on a miss.
                    found[size_t(y * kSize + x)] =
                        !s->traceSphereHit(s->settings, r, &il, 0.5f, nullptr, true, false, pair, p, n);
                }
        });
    }
    for (auto& th : pool) th.join();
    int margin = 0;
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const Vector o = pixelRay(x, y).origin;
            bool in = false;
            float closest = 1e9f;
            for (size_t i = 0; i < scene.centres.size(); ++i) {
                const float dx = o.x - scene.centres[i].x, dy = o.y - scene.centres[i].y;
                // Signed distance from the pixel to the rim of the sphere's disc, negative inside.
                // The rays run along z, so z plays no part.
                const float d = std::sqrt(dx * dx + dy * dy) - scene.radii[i];
                in = in || d < 0.0f;
                closest = std::fmin(closest, std::fabs(d));
            }
            analytic[size_t(y * kSize + x)] = in;
            // Pixels within float noise of a rim are not judged.
            if (closest < 1e-4f) {
                ++margin;
                found[size_t(y * kSize + x)] = analytic[size_t(y * kSize + x)];
            }
        }
    int covered = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i], analytic[i]) << "pixel " << i % kSize << "," << i / kSize;
        covered += analytic[i];
    }
    // Keeps the test from passing on an almost empty picture: more than 1024 of the 4096 pixels
    // must be covered. The next line limits how many the rim exception may excuse.
    EXPECT_GT(covered, kSize * kSize / 4);
    EXPECT_LT(margin, 20);
}

TEST(ParticleShadingThreads, PointLightCacheFillsConcurrently) {
    test_support::LogCapture log;
    auto s = std::make_unique<TestParticleShader>();
    s->mode = 3;
    ScriptedParticleGroup g;
    // A grid of 60 by 50 points, 0.5 apart and of size 0.1, so a thin ray aimed at one point stays
    // clear of its neighbours. The integer division i / 60 picks the row.
    for (int i = 0; i < 3000; ++i) g.positions.push_back(Vector(float(i % 60) * 0.5f, float(i / 60) * 0.5f, 0));
    g.sizes.assign(g.positions.size(), 0.1f);
    ASSERT_TRUE(s->buildFrame({&g}));
    ASSERT_EQ(s->lightCacheIndex.count, 3000);
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
        pool.emplace_back([&, t] {
            TestIlluminator il;
            il.threadIndex = t;
            il.mode = TestIlluminator::kField;
            // Red and green follow the position, so a colour stored for the wrong point is
            // noticed. The constant blue keeps the point at the origin from looking dark, which
            // would ask for light again.
            il.field = [](const Vector& p) { return KUtils::Color(p.x * 0.01f, p.y * 0.01f, 1.0f); };
            // Working storage of the walk, reused from point to point but never shared between
            // threads.
            PointWalkRecord record;
            PointWalkContext context;
            for (int round = 0; round < 3; ++round)
                for (int i = 0; i < 3000; ++i) {
                    // 7 and 3000 have no common factor, so each round visits each point once. The
                    // shift of 131 per thread starts the threads apart while they still cover the
                    // same points.
                    const int k = (i * 7 + t * 131) % 3000;
                    const Vector at = s->points.data[k].position;
                    PointTC tc(s.get(), &record, &context, true, true, false, false);
                    // Starts 1 in front of the point and ends 1 behind it, so the point sits in
                    // the middle of the range. The ray has to be set and the hit reset before
                    // walk.
                    tc.setRay(at - Vector(0, 0, 1), Vector(0, 0, 1), 0.0f, 2.0f, 0.05f, 0.0f);
                    tc.resetHit();
                    tc.walk();
                    if (tc.hits > 0) {
                        KUtils::Color c;
                        s->lightPoint(&il, tc, 0.0f, c);
                    }
                }
        });
    }
    for (auto& th : pool) th.join();
    // Every point is cached with its own light.
    for (int i = 0; i < 3000; ++i) {
        // The index maps a point to its cache entry. Entries are numbered in the order they were
        // filled, which differs from run to run, so the position is checked and not the number.
        const int e = s->lightCacheIndex.data[i].index;
        ASSERT_GE(e, 0) << i;
        const LCpoint* p = s->lightCacheEntry(e);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->position.x, s->points.data[i].position.x);
        EXPECT_FLOAT_EQ(p->colour.r, p->position.x * 0.01f);
    }
}

}  // namespace
