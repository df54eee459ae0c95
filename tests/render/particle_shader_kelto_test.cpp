// The particle shader as a renderer primitive: one synthetic set rendered in
// each mode against its stored image, Fresnel reflectance and highlights
// through the renderer, the sphere light cache filled once per sphere, the
// render elements of frames without extra values or velocities, the
// divisions by a zero reflectance or a zero point alpha, the per-thread
// slots, the statistics line and the frame release.
#include "tools/fixtures/particles/particle_render.h"

#include "tests/support/log_capture.h"
#include "tests/support/picture_png.h"
#include "tests/support/render_image.h"
#include "tools/cachegen/png_writer.h"
#include "tools/fixtures/test_illuminator.h"
#include "platform/kelto/kelto_vec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

using KUtils::Vector;
using particle_test::ParticleScene;

namespace {

std::string goldenPath(const std::string& name) {
    return std::string(EMBERON_SOURCE_DIR) + "/tests/render/golden/" + name;
}

// The set every image shows: a loose cluster of spheres (or of points, or
// splatted as fog).
void sceneSet(int mode, std::vector<Vector>& p, std::vector<float>& s) {
    if (mode == 3)
        particle_test::syntheticSet(20000, 3.0f, 0.02f, 0.05f, p, s);
    else if (mode == 4)
        particle_test::syntheticSet(3000, 3.0f, 0.2f, 0.4f, p, s);
    else
        particle_test::syntheticSet(40, 3.0f, 0.4f, 1.0f, p, s);
}

bool allFinite(const KUtils::Image& image) {
    for (float v : image.rgba)
        if (!std::isfinite(v)) return false;
    return true;
}

struct ModeCase {
    int mode;
    const char* name;
};

TEST(ParticlePrimitiveImages, EachModeMatchesItsStoredImage) {
    const ModeCase cases[] = {{0, "particles_spheres_96x64.png"},
                              {3, "particles_points_96x64.png"},
                              {4, "particles_fog_96x64.png"}};
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParticleScene scene(c.mode);
        std::vector<Vector> p;
        std::vector<float> s;
        sceneSet(c.mode, p, s);
        ASSERT_TRUE(scene.build(p, s));
        KUtils::Image image;
        ASSERT_TRUE(scene.render(image));
        EXPECT_EQ(scene.renderer.badEventCount(), 0);
        ASSERT_TRUE(allFinite(image));
        const std::vector<uint32_t> pixels = particle_test::imagePixels(image);
        const std::string out = (std::filesystem::current_path() / c.name).string();
        ASSERT_TRUE(cachegen::writePng(out, image.width, image.height, pixels.data()));

        // The particles cover part of the picture, not all of it.
        const uint32_t background = pixels[0];
        int covered = 0;
        for (uint32_t px : pixels)
            if (px != background) ++covered;
        EXPECT_GT(covered, int(pixels.size()) / 20);
        EXPECT_LT(covered, int(pixels.size()));

        // EMBERON_UPDATE_GOLDEN=1 stores this run's image as the reference.
        const std::string golden = goldenPath(c.name);
        const char* update = std::getenv("EMBERON_UPDATE_GOLDEN");
        if (update && std::strcmp(update, "1") == 0) {
            ASSERT_TRUE(cachegen::writePng(golden, image.width, image.height, pixels.data()));
        }
        winstub::Picture stored;
        ASSERT_TRUE(test_support::readPng(golden, &stored)) << golden;
        ASSERT_EQ(stored.width, image.width);
        ASSERT_EQ(stored.height, image.height);
        const test_support::PixelDifference d = test_support::comparePixels(pixels, stored.pixels);
        EXPECT_LE(d.maxAbs, 2) << "mean " << d.meanAbs;
    }
}

// An orthographic view of width w along -z from z = 10.
void orthographic(ParticleScene& scene, float w) {
    KUtils::KeltoView& view = scene.renderer.getView();
    view.projection = KUtils::KeltoView::kOrthographic;
    view.orthoWidth = w;
    view.camToWorld = kelto::identityTransform();
    view.camToWorld.offs = Vector(0, 0, 10);
}

// The world position of pixel (x, y)'s centre in an orthographic view.
void pixelCentre(const KUtils::KeltoView& view, int x, int y, float& wx, float& wy) {
    const float w = float(view.width), h = float(view.height);
    wx = (2.0f * (float(x) + 0.5f) / w - 1.0f) * view.orthoWidth * 0.5f;
    wy = (1.0f - 2.0f * (float(y) + 0.5f) / h) * (h / w) * view.orthoWidth * 0.5f;
}

// Fresnel reflectance of unpolarised light at cosine c into index n.
double fresnel(double c, double n) {
    const double s2 = (1.0 - c * c) / (n * n);
    if (s2 >= 1.0) return 1.0;
    const double ct = std::sqrt(1.0 - s2);
    const double rs = (ct - c * n) / (c * n + ct), rp = (c - ct * n) / (ct * n + c);
    return 0.5 * (rs * rs + rp * rp);
}

// One glass sphere of radius 2 at the origin in front of a white background,
// colour black, no reflections traced: each pixel shows the light the two
// surfaces let through, (1 - R)^2 at the pixel's angle.
TEST(ParticlePrimitiveFresnel, TransmissionFollowsReflectanceFromNormalToGrazingIncidence) {
    ParticleScene scene(0, 1, 64, 64);
    orthographic(scene, 5.0f);
    scene.renderer.getSettings().background = KUtils::AColor(1, 1, 1, 0);
    scene.shader.settings.constantColor = KUtils::Color(0, 0, 0);
    scene.shader.bounces = 0;
    scene.shader.highlightMult = 0.0f;
    scene.shader.refractionIndex = 1.5f;
    ASSERT_TRUE(scene.build({Vector(0, 0, 0)}, {2.0f}));
    KUtils::Image image;
    ASSERT_TRUE(scene.render(image));
    int checked = 0, grazing = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            float wx, wy;
            pixelCentre(scene.renderer.getView(), x, y, wx, wy);
            const double rho = std::sqrt(double(wx) * wx + double(wy) * wy) / 2.0;
            const float seen = image.at(x, y).g;
            if (rho > 1.0) {
                EXPECT_FLOAT_EQ(seen, 1.0f) << x << "," << y;
                continue;
            }
            if (rho > 0.995) continue;  // the rim, where float rounding decides
            const double c = std::sqrt(1.0 - rho * rho);
            const double R = fresnel(c, 1.5);
            EXPECT_NEAR(seen, (1.0 - R) * (1.0 - R), 2e-3) << x << "," << y << " cos " << c;
            ++checked;
            if (c < 0.3) ++grazing;
        }
    EXPECT_GT(checked, 1900);
    EXPECT_GT(grazing, 20);
    // At normal incidence 4 % of the light is reflected at each surface.
    EXPECT_NEAR(image.at(32, 32).g, 0.96 * 0.96, 2e-3);
}

// Highlights: a black sphere lit by one directional light shows the light's
// reflection where the mirror direction of the view meets the light.
TEST(ParticlePrimitiveFresnel, HighlightSitsWhereTheViewIsMirroredIntoTheLight) {
    ParticleScene scene(0, 1, 64, 64);
    orthographic(scene, 5.0f);
    scene.renderer.getSettings().background = KUtils::AColor(0, 0, 0, 0);
    scene.shader.settings.constantColor = KUtils::Color(0, 0, 0);
    scene.shader.bounces = 0;
    scene.shader.highlightWidth = 0.1f;
    scene.shader.highlightMult = 1.0f;
    const Vector towards = kelto::vnorm(Vector(0.5f, 0.3f, 1.0f));
    scene.light.towards = towards;
    ASSERT_TRUE(scene.build({Vector(0, 0, 0)}, {2.0f}));
    KUtils::Image image;
    ASSERT_TRUE(scene.render(image));
    int bx = 0, by = 0;
    float best = -1.0f;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            if (image.at(x, y).g > best) {
                best = image.at(x, y).g;
                bx = x;
                by = y;
            }
    ASSERT_GT(best, 0.05f);
    // The normal halfway between the view (+z) and the light.
    const Vector n = kelto::vnorm(towards + Vector(0, 0, 1));
    float wx, wy;
    pixelCentre(scene.renderer.getView(), bx, by, wx, wy);
    const float pixel = 5.0f / 64.0f;
    EXPECT_NEAR(wx, 2.0f * n.x, 1.5f * pixel);
    EXPECT_NEAR(wy, 2.0f * n.y, 1.5f * pixel);
    // A quarter turn around the sphere's axis, nothing of the light.
    const int qx = int(std::lround(32.0f + 2.0f * -n.y / pixel - 0.5f));
    const int qy = int(std::lround(32.0f - 2.0f * n.x / pixel - 0.5f));
    EXPECT_LT(image.at(qx, qy).g, 0.01f * best) << qx << "," << qy;
}

// A directional light that counts its evaluations at each sphere centre.
class CountingLight : public KUtils::DirectionalLight {
public:
    CountingLight(const std::vector<Vector>& c) : DirectionalLight(Vector(0.3f, 0.5f, 0.8f), KUtils::AColor(3, 3, 3, 3)), centres(c), counts(c.size()) {}
    KUtils::AColor& evalLight(KUtils::AColor& out, KUtils::KeltoContext* ctx, KUtils::BRDFSampler* brdf,
                              int skip) override {
        for (size_t i = 0; i < centres.size(); ++i)
            if (kelto::vlen(ctx->hitPoint - centres[i]) < 1e-4f) counts[i].fetch_add(1);
        return DirectionalLight::evalLight(out, ctx, brdf, skip);
    }
    std::vector<int> snapshot() const {
        std::vector<int> v;
        for (const auto& c : counts) v.push_back(c.load());
        return v;
    }
    std::vector<Vector> centres;
    std::vector<std::atomic<int>> counts;
};

// Each sphere is lit once per fill of the light cache: camera, shadow and
// reflected rays that meet it again take the cached light, a second render
// lights nothing, and a new frame (a new fill) lights each sphere once more.
TEST(ParticlePrimitiveLightCache, EachSphereIsLitOncePerFill) {
    std::vector<Vector> p;
    std::vector<float> s;
    particle_test::syntheticSet(30, 3.0f, 0.3f, 0.8f, p, s, 5);
    ParticleScene scene(0, 1, 64, 48);
    scene.renderer.removeLight(&scene.light);
    CountingLight light(p);
    scene.renderer.addLight(&light);
    ASSERT_TRUE(scene.build(p, s));
    KUtils::Image image;
    ASSERT_TRUE(scene.render(image));
    const std::vector<int> first = light.snapshot();
    int lit = 0;
    for (int c : first) {
        EXPECT_LE(c, 1);
        lit += c;
    }
    EXPECT_GT(lit, 20);
    ASSERT_TRUE(scene.render(image));
    EXPECT_EQ(light.snapshot(), first);
    ASSERT_TRUE(scene.build(p, s));
    ASSERT_TRUE(scene.render(image));
    const std::vector<int> again = light.snapshot();
    for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(again[i], 2 * first[i]) << i;
}

// A camera-like segment along -z from z = 10 through the origin.
VolumeSegment segmentAlongZ(ParticleShaderKelto& shader, float x, float y, bool colour) {
    VolumeSegment seg;
    std::memset(static_cast<void*>(&seg), 0, sizeof seg);
    VolumeGridRay r{};
    r.origin = Vector(x, y, 10);
    r.direction = Vector(0, 0, -1);
    r.invDirection = Vector(1e18f, 1e18f, -1.0f);
    r.negMask = 0x4;
    r.entry = 0.0f;
    r.exit = 20.0f;
    VolumeSegment::init(seg, r, &shader, true);
    if (colour) seg.state |= VolumeSegment::kLit;
    return seg;
}

bool channelsFinite(const fixtures::TestIlluminator& il) {
    for (const auto& ch : il.renderChannels)
        for (float v : ch)
            if (!std::isfinite(v)) return false;
    return true;
}

// The render-ID (extra value) and velocity elements of a sphere hit read
// the frame's values and velocities only where the frame has them.
TEST(ParticlePrimitiveElements, ExtraValuesAndVelocitiesOnlyWhereTheFrameHasThem) {
    for (bool filled : {false, true}) {
        SCOPED_TRACE(filled);
        ParticleScene scene(0);
        ASSERT_TRUE(scene.build({Vector(0, 0, 0), Vector(4, 0, 0)}, {1.0f, 1.0f}));
        if (filled) {
            ASSERT_TRUE(scene.shader.pointValues.setSize(2));
            ASSERT_TRUE(scene.shader.recordVelocities.setSize(2));
            for (int i = 0; i < 2; ++i) {
                scene.shader.pointValues.data[i] = 5.0f + float(i);
                scene.shader.recordVelocities.data[i] = Vector(1.0f + float(i), 2, 3);
            }
        } else {
            ASSERT_EQ(scene.shader.pointValues.count, 0);
            ASSERT_EQ(scene.shader.recordVelocities.count, 0);
        }
        fixtures::TestIlluminator il;
        il.renderElementMask = 0x4400;
        VolumeSegment seg = segmentAlongZ(scene.shader, 0.2f, 0.1f, true);
        KUtils::Color c;
        ASSERT_TRUE(scene.shader.traceSegment(seg, &il, 0.0f, true, &c));
        EXPECT_NEAR(seg.position, 10.0f - std::sqrt(1.0f - 0.05f), 1e-4f);
        EXPECT_TRUE(seg.state & ParticleShaderKelto::kSegmentVelocity);
        EXPECT_FLOAT_EQ(il.renderChannels[13][1], filled ? 5.0f : 0.0f);
        EXPECT_FLOAT_EQ(seg.velocity.x, filled ? 1.0f : 0.0f);
        EXPECT_TRUE(channelsFinite(il));
    }
}

// Reflectance 0 (refraction index 1) and points of alpha 0 give nothing to
// divide by: every element and the step stay finite.
TEST(ParticlePrimitiveElements, ZeroReflectanceAndZeroPointAlphaStayFinite) {
    struct Case {
        int mode;
        bool probabilistic;
        const char* name;
    };
    const Case cases[] = {{0, false, "spheres of index 1"}, {0, true, "probabilistic spheres of index 1"},
                          {3, false, "points of alpha 0"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ParticleScene scene(k.mode);
        std::vector<Vector> p;
        std::vector<float> s;
        if (k.mode == 3) {
            scene.shader.pointAlpha = 0.0f;
            particle_test::syntheticSet(2000, 1.0f, 0.1f, 0.2f, p, s);
        } else {
            scene.shader.refractionIndex = 1.0f;
            p = {Vector(0, 0, 0)};
            s = {2.0f};
        }
        ASSERT_TRUE(scene.build(p, s));
        // Lit at each hit (no cache), every element asked for.
        scene.shader.renderFlags &= ~uint32_t(VolumeShader::kFlagLightCache);
        scene.shader.renderFlags |= VolumeShader::kFlagAtmospheric;
        if (k.probabilistic)
            scene.shader.renderFlags |= VolumeShader::kFlagProbabilisticBounces | VolumeShader::kFlagProbabilisticPrimary;
        fixtures::TestIlluminator il;
        il.renderElementMask = 0x7FFF;
        // A camera at z = 10 whose pixels span 0.01 per unit of distance.
        il.camera.valid = true;
        il.camera.matrix = kelto::identityTransform();
        il.camera.matrix.offs = Vector(0, 0, 10);
        il.camera.anglePerPixel = 0.01f;
        il.camera.pixelSize = 0.0f;
        VolumeSegment seg = segmentAlongZ(scene.shader, 0.3f, 0.2f, true);
        bool first = true;
        int steps = 0;
        while (!(seg.state & VolumeSegment::kEnded) && steps < 50) {
            KUtils::Color c;
            scene.shader.traceSegment(seg, &il, 0.0f, first, &c);
            first = false;
            ++steps;
            for (int i = 0; i < 4; ++i) {
                EXPECT_TRUE(std::isfinite(seg.colour[i]));
                EXPECT_TRUE(std::isfinite(seg.opacity[i]));
            }
            EXPECT_TRUE(channelsFinite(il));
        }
        EXPECT_GT(steps, 1);
    }
}

// The deferred (finding) step of the stochastic marcher lights nothing and
// is kept in the thread's slot; shading the sample replays it with light and
// gives colour per unit opacity. A thread beyond the slots is logged once
// and its step shaded as it stands.
TEST(ParticlePrimitiveThreads, DeferredStepIsReplayedFromTheThreadsSlot) {
    test_support::LogCapture log;
    ParticleScene scene(0, 4);
    ASSERT_EQ(scene.shader.threadSlotCount, scene.renderer.getThreadCount());
    EXPECT_NE(scene.shader.threadSlot(3), nullptr);
    EXPECT_EQ(scene.shader.threadSlot(4), nullptr);
    EXPECT_EQ(scene.shader.threadSlot(-1), nullptr);
    ASSERT_TRUE(scene.build({Vector(0, 0, 0)}, {1.0f}));
    scene.shader.renderFlags &= ~uint32_t(VolumeShader::kFlagLightCache);
    scene.shader.renderFlags |= VolumeShader::kFlagAtmospheric;
    scene.shader.bounces = 0;  // the reflected part falls back to the light
    for (int thread : {2, 10}) {
        SCOPED_TRACE(thread);
        fixtures::TestIlluminator il;
        il.threadIndex = thread;
        VolumeSegment seg = segmentAlongZ(scene.shader, 0.2f, 0.1f, true);
        seg.state |= VolumeSegment::kStochastic;
        ASSERT_TRUE(scene.shader.traceSegment(seg, &il, 0.0f, true, nullptr));
        EXPECT_EQ(il.directLightCalls, 0);
        VolumeSegment other = segmentAlongZ(scene.shader, 3.0f, 3.0f, true);
        VolumeSegment& shaded = thread < 4 ? other : seg;
        scene.shader.shadeSample(shaded, &il, 0.0f, false);
        EXPECT_GT(il.directLightCalls, 0);
        // Replayed from the slot: the recorded hit; as it stands: the next one.
        const float at = thread < 4 ? -1.0f : 1.0f;
        EXPECT_NEAR(shaded.position, 10.0f + at * std::sqrt(1.0f - 0.05f), 1e-4f);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(shaded.opacity[i], 1.0f);
            EXPECT_TRUE(std::isfinite(shaded.colour[i]));
        }
        EXPECT_GT(shaded.colour[1], 0.0f);
        EXPECT_FALSE(shaded.state & ParticleShaderKelto::kSegmentReplay);
    }
    EXPECT_EQ(scene.shader.slotMisses.load(), 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("render thread 10 has no slot (4 slots)"), std::string::npos) << text;
}

// Small rules of the step and the object.
TEST(ParticlePrimitiveRules, NoScatterSecondaryRaysEndAndOwnObjectNeedsTheFlag) {
    ParticleScene scene(0);
    ASSERT_TRUE(scene.build({Vector(0, 0, 0)}, {1.0f}));
    scene.shader.settings.scatterMode = 2;
    fixtures::TestIlluminator il;
    il.rayFlags = VolumeShader::Illuminator::kRaySecondary;
    VolumeSegment seg = segmentAlongZ(scene.shader, 0.0f, 0.0f, true);
    EXPECT_FALSE(scene.shader.traceSegment(seg, &il, 0.0f, true, nullptr));
    EXPECT_TRUE(seg.state & VolumeSegment::kEnded);
    EXPECT_EQ(seg.position, seg.exit);
    EXPECT_EQ(il.directLightCalls, 0);

    VolumeShader liquid;
    EXPECT_FALSE(scene.shader.isOwnObject(&liquid));
    scene.shader.liquidShader = &liquid;
    EXPECT_FALSE(scene.shader.isOwnObject(&liquid));
    scene.shader.renderFlags |= VolumeShader::kFlagNoLiquidShadows;
    EXPECT_TRUE(scene.shader.isOwnObject(&liquid));
    EXPECT_FALSE(scene.shader.isOwnObject(&scene.shader));
    scene.shader.liquidShader = nullptr;
}

// Frame end logs the statistics and leaves no particles; the shade instance
// is back to identity.
TEST(ParticlePrimitiveRelease, StatisticsAreLoggedAndTheFrameIsEmptied) {
    test_support::LogCapture log;
    ParticleScene scene(0, 1, 32, 24);
    std::vector<Vector> p;
    std::vector<float> s;
    sceneSet(0, p, s);
    ASSERT_TRUE(scene.build(p, s));
    EXPECT_EQ(scene.shader.getParticleCount(), int(p.size()));
    KUtils::Image image;
    ASSERT_TRUE(scene.render(image));
    const unsigned colourSteps = scene.shader.statSteps[1], shadowSteps = scene.shader.statSteps[0];
    EXPECT_GT(colourSteps, 0u);
    EXPECT_GT(shadowSteps, 0u);
    IEmberonParticleRendData* data = &scene.shader;
    scene.shader.releaseFrameData();
    EXPECT_EQ(data->getParticleCount(), 0);
    EXPECT_EQ(scene.shader.spheres.count, 0);
    EXPECT_FALSE(scene.shader.renderFlags & VolumeShader::kFlagDataPresent);
    char expect[160];
    std::snprintf(expect, sizeof expect, " stats (shadow/direct):\n steps:%u/%u collected prt:", shadowSteps,
                  colourSteps);
    const std::string text = log.text();
    EXPECT_NE(text.find("# Particle Shader "), std::string::npos) << text;
    EXPECT_NE(text.find(expect), std::string::npos) << text;
}

}  // namespace
