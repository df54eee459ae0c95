// The volume marched through the stand-in renderer, one step per renderer
// hit, against the core's own marcher on the same rays: smoke under a point
// light with self-shadowing, the light cache, render mode 2 with its
// continuation rays, empty stretches inside the grid, and the march records
// of rays that nested traces leave alone.
#include "tests/render/volume_march_scene.h"
#include "tests/support/alloc_check.h"
#include "tools/cachegen/png_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

using march_test::MarchScene;
using KUtils::Color;
using KUtils::KeltoContext;

const int kSide = 40;
const int kCentre = 16;  // of the 33 x 33 view

struct Mode {
    const char* name;
    uint32_t flags;
};
const Mode kModes[] = {
    {"direct light", 0},
    {"light cache", VolumeShader::kFlagLightCache},
    {"render mode 2", VolumeShader::kFlagSingleStep},
    {"render mode 2, light cache", VolumeShader::kFlagSingleStep | VolumeShader::kFlagLightCache},
};

// In render mode 2 the renderer's ray ends at the first sample (the rest
// comes as colour through the continuation): its opacity is 1.
void expectSame(const fixtures::TracedRay& viaRenderer, const fixtures::TracedRay& viaCore, float tol,
                bool mode2 = false) {
    EXPECT_NEAR(viaRenderer.colour.r, viaCore.colour.r, tol);
    EXPECT_NEAR(viaRenderer.colour.g, viaCore.colour.g, tol);
    EXPECT_NEAR(viaRenderer.colour.b, viaCore.colour.b, tol);
    const Color o = mode2 && viaCore.opacity.g > 0.0f ? Color(1, 1, 1) : viaCore.opacity;
    EXPECT_NEAR(viaRenderer.opacity.r, o.r, tol);
    EXPECT_NEAR(viaRenderer.opacity.g, o.g, tol);
    EXPECT_NEAR(viaRenderer.opacity.b, o.b, tol);
}

bool isMode2(uint32_t flags) { return (flags & VolumeShader::kFlagSingleStep) != 0; }

TEST(VolumeMarchKelto, SmokeSphereMatchesTheCoreMarcherOnTheSameRay) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide, mode.flags);
        ASSERT_TRUE(scene.ready);
        const fixtures::TracedRay viaRenderer = scene.throughRenderer(kCentre, kCentre);
        const fixtures::TracedRay viaCore = scene.throughCore(kCentre, kCentre);
        expectSame(viaRenderer, viaCore, 1e-3f, isMode2(mode.flags));
        // Lit smoke that lets some light through.
        EXPECT_GT(viaCore.colour.r, 0.02f);
        EXPECT_GT(viaCore.opacity.g, 0.3f);
        EXPECT_LT(viaCore.opacity.g, 0.99f);
        // Off the centre too, where the light crosses less smoke.
        expectSame(scene.throughRenderer(kCentre - 3, kCentre - 2), scene.throughCore(kCentre - 3, kCentre - 2),
                   1e-3f, isMode2(mode.flags));
        EXPECT_EQ(scene.renderer.badEventCount(), 0);
        std::printf("%s: colour %.4f %.4f %.4f opacity %.4f (core %.4f %.4f %.4f, %.4f)\n", mode.name,
                    viaRenderer.colour.r, viaRenderer.colour.g, viaRenderer.colour.b, viaRenderer.opacity.g,
                    viaCore.colour.r, viaCore.colour.g, viaCore.colour.b, viaCore.opacity.g);
    }
}

TEST(VolumeMarchKelto, TheSmokeShadowsItself) {
    Color lit[2];
    int64_t hits[2];
    for (int shadows = 0; shadows < 2; ++shadows) {
        MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide, 0);
        ASSERT_TRUE(scene.ready);
        scene.renderer.getSettings().shadows = shadows;
        const int64_t before = scene.renderer.getThreadData(0)->hits;
        lit[shadows] = scene.throughRenderer(kCentre, kCentre).colour;
        hits[shadows] = scene.renderer.getThreadData(0)->hits - before;
    }
    // The camera ray takes one hit per step; a sample sends a shadow ray
    // through the primitive, which takes one hit for the whole volume (none
    // where the light meets no smoke on the way).
    EXPECT_GT(hits[0], 20);
    EXPECT_LT(hits[0], 200);
    EXPECT_GT(hits[1], hits[0] + hits[0] / 2);
    EXPECT_LE(hits[1], 2 * hits[0]);
    EXPECT_LT(lit[1].r, 0.85f * lit[0].r);
    EXPECT_LT(lit[1].b, 0.85f * lit[0].b);
    EXPECT_GT(lit[1].r, 0.0f);
}

// Smoke scatters light from every side: a light beside or behind the sphere
// (seen from the camera) lights it on both roads, as one in front does. The
// hit normal of a sample only faces the ray and must not cut the light.
TEST(VolumeMarchKelto, LightsBesideAndBehindTheSmokeLightIt) {
    const float c = 0.5f * float(kSide);
    const struct {
        const char* name;
        KUtils::Vector position;
    } lights[] = {
        {"behind", KUtils::Vector(c, c + 2.0f * kSide, c)},
        {"beside, right", KUtils::Vector(c + 2.0f * kSide, c, c)},
        {"beside, above", KUtils::Vector(c, c, c + 2.0f * kSide)},
    };
    for (const auto& l : lights) {
        SCOPED_TRACE(l.name);
        MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide, 0);
        ASSERT_TRUE(scene.ready);
        scene.light->position = l.position;
        scene.light->intensity = 4.0f * kSide * kSide;
        // The pixels beside the centre lie on both sides of the view axis.
        for (const int dx : {-4, 4}) {
            const fixtures::TracedRay viaRenderer = scene.throughRenderer(kCentre + dx, kCentre + dx / 2);
            expectSame(viaRenderer, scene.throughCore(kCentre + dx, kCentre + dx / 2), 1e-3f);
            EXPECT_GT(viaRenderer.colour.g, 0.01f) << dx;
        }
    }
}

// A shadow ray takes the whole volume in one hit. Surfaces that let half
// through, before the grid box, inside it before the first smoke, inside the
// smoke or behind it: the ray's transmittance is the volume's alone times a
// half per surface, whichever comes first (a surface hit nearer than the
// volume's sample leaves that sample for the next search).
TEST(VolumeMarchKelto, AShadowRaySeesTheWholeVolumeAndTheSurfacesAroundIt) {
    struct Case {
        const char* name;
        std::vector<float> planes;  // y of each plane across the ray
    };
    const float c = 0.5f * float(kSide);
    const Case cases[] = {
        {"none", {}},
        {"before the box", {-5.0f}},
        {"in the box before the smoke", {1.0f}},
        {"in the smoke", {c}},
        {"behind", {float(kSide) + 5.0f}},
        {"before, inside and behind", {-5.0f, 1.0f, c, float(kSide) + 5.0f}},
    };
    MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide, 0);
    ASSERT_TRUE(scene.ready);
    KUtils::SurfaceShadeable half(KUtils::AColor(1, 1, 1, 1), KUtils::AColor(0.5f, 0.5f, 0.5f, 0.5f));
    KUtils::KeltoThreadData* td = scene.renderer.getThreadData(0);
    std::vector<KUtils::GenericPrimitive*>& prims = scene.renderer.getRayServer().prims;
    const size_t volumeOnly = prims.size();
    auto shadowThrough = [&](float x, float z) {
        KeltoContext* s = td->acquireContext();
        EXPECT_NE(s, nullptr);
        if (!s) return 0.0f;
        s->rayFlags = KeltoContext::kRayShadow;
        s->origin = KUtils::Vector(x, -10.0f, z);
        s->direction = s->normDirection = KUtils::Vector(0, 1, 0);
        s->tmin = 0;
        s->tmax = 1e18f;
        s->trace();
        const float through = 1.0f - s->tracedOpacity.g;
        td->releaseContext(s);
        return through;
    };
    for (const float x : {c, c - 5.0f}) {
        const float smoke = shadowThrough(x, c);
        EXPECT_GT(smoke, 0.01f);
        EXPECT_LT(smoke, 0.9f);
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            std::vector<std::unique_ptr<KUtils::PlanePrimitive>> planes;
            for (float y : k.planes) {
                planes.emplace_back(new KUtils::PlanePrimitive(KUtils::Vector(0, y, 0), KUtils::Vector(0, 1, 0), &half));
                prims.push_back(planes.back().get());
            }
            float expected = smoke;
            for (size_t i = 0; i < k.planes.size(); ++i) expected *= 0.5f;
            EXPECT_NEAR(shadowThrough(x, c), expected, 1e-6f);
            prims.resize(volumeOnly);
        }
    }
    EXPECT_EQ(scene.renderer.badEventCount(), 0);
}

// A shadow ray's set-up from its direction is kept for the next ray of the
// same direction: it must give what a fresh set-up gives, and a change of
// the volume's transform or step scale must not find the old one.
TEST(VolumeMarchKelto, ShadowRaysOfOneDirectionSetUpAsFreshOnes) {
    MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide, 0);
    ASSERT_TRUE(scene.ready);
    VolumeShaderKelto& volume = scene.primitive;
    KUtils::KeltoThreadData* td = scene.renderer.getThreadData(0);
    const float c = 0.5f * float(kSide);
    const KUtils::Vector d = kelto::vnorm(KUtils::Vector(0.3f, 1.0f, 0.2f));
    struct Traced {
        float through = -1.0f;
        float gridSpeed = 0, invGridSpeed = 0, axisSpeed = 0;
        float expected[3] = {-1, -1, -1};  // the speeds as VolumeSegment::init gives them
    };
    auto shadow = [&](const KUtils::Vector& dir, float x) {
        Traced out;
        KeltoContext* s = td->acquireContext();
        EXPECT_NE(s, nullptr);
        if (!s) return out;
        s->rayFlags = KeltoContext::kRayShadow;
        s->origin = KUtils::Vector(x, -10.0f, c) - dir * 10.0f;
        s->direction = s->normDirection = dir;
        s->tmin = 0;
        s->tmax = 1e18f;
        s->trace();
        out.through = 1.0f - s->tracedOpacity.g;
        if (const VolumeShaderKelto::RayData* r = volume.findRayRecord(*s)) {
            out.gridSpeed = r->segment.gridSpeed;
            out.invGridSpeed = r->segment.invGridSpeed;
            out.axisSpeed = r->segment.axisSpeed;
            VolumeGridRay span = VolumeGridRay();
            span.direction = r->march.direction;
            VolumeSegment fresh;
            VolumeSegment::init(fresh, span, &volume, true);
            out.expected[0] = fresh.gridSpeed;
            out.expected[1] = fresh.invGridSpeed;
            out.expected[2] = fresh.axisSpeed;
        }
        td->releaseContext(s);
        return out;
    };
    // Each change, then a ray whose set-up is kept from before it and one
    // after another direction took the cache.
    struct Change {
        const char* name;
        void (*apply)(VolumeShaderKelto&);
    };
    const Change changes[] = {
        {"unchanged", [](VolumeShaderKelto&) {}},
        {"grid cells twice as large",
         [](VolumeShaderKelto& v) {
             for (KUtils::Vector& m : v.worldToGrid[0].m) m = m * 0.5f;
             for (KUtils::Vector& m : v.gridToWorld[0].m) m = m * 2.0f;
         }},
        {"grid stretched along y",
         [](VolumeShaderKelto& v) {
             v.worldToGrid[0].m[1] = v.worldToGrid[0].m[1] * 0.5f;
             v.gridToWorld[0].m[1] = v.gridToWorld[0].m[1] * 2.0f;
         }},
        {"axis step scale", [](VolumeShaderKelto& v) { v.settings.axisStepScale = KUtils::Vector(1.0f, 2.0f, 0.5f); }},
    };
    for (const Change& k : changes) {
        SCOPED_TRACE(k.name);
        const float before = shadow(d, c).through;
        k.apply(volume);
        for (const float x : {c, c - 4.0f}) {
            const Traced kept = shadow(d, x);
            if (x == c && &k != &changes[0]) {
                EXPECT_NE(kept.through, before);
            }
            shadow(kelto::vnorm(KUtils::Vector(-0.2f, 1.0f, 0.1f)), x);
            const Traced fresh = shadow(d, x);
            EXPECT_GT(fresh.through, 0.0f);
            EXPECT_LT(fresh.through, 1.0f);
            EXPECT_EQ(kept.through, fresh.through);
            for (const Traced& t : {kept, fresh}) {
                EXPECT_EQ(t.gridSpeed, t.expected[0]);
                EXPECT_EQ(t.invGridSpeed, t.expected[1]);
                EXPECT_EQ(t.axisSpeed, t.expected[2]);
            }
        }
    }
    EXPECT_EQ(scene.renderer.badEventCount(), 0);
}

// Faint samples count as the core counts them: against the skip threshold
// per step length, so both roads light the thin edge alike.
TEST(VolumeMarchKelto, TheSkipThresholdCountsPerStepLength) {
    MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide, 0);
    ASSERT_TRUE(scene.ready);
    scene.primitive.settings.skipThreshold = scene.direct.settings.skipThreshold = 0.02f;
    // From the centre out to the thin edge (the ray at kCentre - 5 misses).
    for (int x = kCentre; x >= kCentre - 5; --x) {
        SCOPED_TRACE(x);
        const fixtures::TracedRay viaCore = scene.throughCore(x, kCentre);
        expectSame(scene.throughRenderer(x, kCentre), viaCore, 1e-3f);
        if (x > kCentre - 5) {
            EXPECT_GT(viaCore.colour.g, 0.1f);
        }
    }
}

// A volume of the atmospheric mode is shaded along the segments: the camera
// does not see its primitive, while the shadow rays of the segment shading
// still cross it.
TEST(VolumeMarchKelto, AnAtmosphericVolumeOnlyCastsShadowsAsAPrimitive) {
    MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide, 0);
    ASSERT_TRUE(scene.ready);
    const fixtures::TracedRay shadowed = scene.throughCore(kCentre, kCentre);
    scene.primitive.renderFlags |= VolumeShader::kFlagAtmospheric;
    const fixtures::TracedRay seen = scene.throughRenderer(kCentre, kCentre);
    EXPECT_EQ(seen.opacity.g, 0.0f);
    EXPECT_EQ(seen.colour.g, 0.0f);
    const fixtures::TracedRay still = scene.throughCore(kCentre, kCentre);
    EXPECT_NEAR(still.colour.g, shadowed.colour.g, 1e-6f);
    // Without the primitive the light is not shadowed.
    fixtures::endVolumeRender(scene.primitive, scene.renderer);
    const fixtures::TracedRay unshadowed = scene.throughCore(kCentre, kCentre);
    EXPECT_GT(unshadowed.colour.g, 1.1f * shadowed.colour.g);
    ASSERT_TRUE(fixtures::beginVolumeRender(scene.primitive, scene.renderer));
}

// Remembers the record of one ray around every other trace: nested traces
// (shadow rays, light queries, continuation rays) must leave it as it was.
class WatchingRenderer : public KUtils::KeltoRenderer {
public:
    void trace(KeltoContext* ctx) override {
        deepest = std::max(deepest, ctx ? ctx->levelIndex : 0);
        if (!watched || ctx == watched || !volume) {
            KeltoRenderer::trace(ctx);
            return;
        }
        const VolumeShaderKelto::RayData* before = volume->findRayRecord(*watched);
        if (!before) {
            KeltoRenderer::trace(ctx);
            return;
        }
        ++nested;
        unsigned char segment[sizeof before->segment];
        std::memcpy(segment, &before->segment, sizeof segment);
        const int32_t steps = before->steps, flags = before->stateFlags;
        const float t = before->transmittance[1];
        const Color opacity = before->opacity;
        KeltoRenderer::trace(ctx);
        const VolumeShaderKelto::RayData* after = volume->findRayRecord(*watched);
        if (after != before || std::memcmp(segment, &after->segment, sizeof segment) != 0 || after->steps != steps ||
            after->stateFlags != flags || after->transmittance[1] != t || after->opacity.g != opacity.g)
            ++disturbed;
    }

    VolumeShaderKelto* volume = nullptr;
    KeltoContext* watched = nullptr;
    int nested = 0;
    int disturbed = 0;
    int deepest = 0;  // the deepest level traced
};

TEST(VolumeMarchKelto, NestedTracesLeaveTheSpawningRaysRecord) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        WatchingRenderer watcher;
        MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide, mode.flags);
        ASSERT_TRUE(scene.ready);
        // The same scene in the watching renderer.
        watcher.getSettings() = scene.renderer.getSettings();
        watcher.getView() = scene.renderer.getView();
        watcher.addLight(scene.light.get());
        fixtures::endVolumeRender(scene.primitive, scene.renderer);
        fixtures::bindToRenderer(scene.primitive, watcher);
        ASSERT_TRUE(fixtures::beginVolumeRender(scene.primitive, watcher));
        watcher.volume = &scene.primitive;

        KUtils::KeltoThreadData* td = watcher.getThreadData(0);
        KeltoContext* ctx = watcher.newCameraContext(*td, kCentre, kCentre, 0);
        ASSERT_NE(ctx, nullptr);
        watcher.watched = ctx;
        watcher.trace(ctx);
        const fixtures::TracedRay viaCore = fixtures::shadeCameraRay(watcher, {&scene.direct}, kCentre, kCentre);
        EXPECT_GT(watcher.nested, 10);
        EXPECT_EQ(watcher.disturbed, 0);
        EXPECT_NEAR(ctx->tracedOpacity.g, isMode2(mode.flags) ? 1.0f : viaCore.opacity.g, 1e-3f);
        EXPECT_NEAR(ctx->tracedColor.r, viaCore.colour.r, 1e-3f);
        // Render mode 2 nests a continuation per sample until too few levels
        // are left; the rest of the march continues the last one's ray.
        if (isMode2(mode.flags)) {
            EXPECT_GE(watcher.deepest, KeltoContext::kMaxLevels - 4);
        }
        EXPECT_LT(watcher.deepest, KeltoContext::kMaxLevels);
        EXPECT_EQ(watcher.badEventCount(), 0);
        watcher.watched = nullptr;
        td->releaseContext(ctx);
        fixtures::endVolumeRender(scene.primitive, watcher);
        fixtures::bindToRenderer(scene.primitive, scene.renderer);
        ASSERT_TRUE(fixtures::beginVolumeRender(scene.primitive, scene.renderer));
    }
}

// Empty cells before, between and behind two smoke slabs: a step that adds
// nothing does not end the volume, in render mode 2 as in mode 1.
TEST(VolumeMarchKelto, EmptyStepsDoNotEndTheVolume) {
    for (uint32_t flags : {0u, uint32_t(VolumeShader::kFlagSingleStep)}) {
        SCOPED_TRACE(flags);
        MarchScene scene(march_support::makeTwoSlabs(kSide, 6, 13, 24, 31), kSide, flags);
        ASSERT_TRUE(scene.ready);
        const fixtures::TracedRay viaRenderer = scene.throughRenderer(kCentre, kCentre);
        const fixtures::TracedRay viaCore = scene.throughCore(kCentre, kCentre);
        expectSame(viaRenderer, viaCore, 1e-3f, isMode2(flags));
        // Both slabs: about 1 - (1 - a)^2 for a slab's a = 1 - e^-0.7.
        const float a = 1.0f - std::exp(-0.7f);
        EXPECT_NEAR(viaCore.opacity.g, 1.0f - (1.0f - a) * (1.0f - a), 0.05f);
        // Light from the far slab too: more than the near slab alone.
        MarchScene near(march_support::makeTwoSlabs(kSide, 6, 13, 0, 0), kSide, flags);
        ASSERT_TRUE(near.ready);
        EXPECT_GT(viaRenderer.colour.g, 1.05f * near.throughRenderer(kCentre, kCentre).colour.g);
    }
}

TEST(VolumeMarchKelto, TheRayEndsWhereTheCoreMarcherStops) {
    // Dense smoke: the core stops below the stop transparency and counts the
    // ray opaque; the renderer's ray ends at the same sample.
    MarchScene scene(march_support::makeSmokeSphere(kSide, 18.0f), kSide, 0);
    ASSERT_TRUE(scene.ready);
    scene.primitive.settings.smokeLogTransmittance = scene.direct.settings.smokeLogTransmittance = -1.0f;
    const fixtures::TracedRay viaRenderer = scene.throughRenderer(kCentre, kCentre);
    const fixtures::TracedRay viaCore = scene.throughCore(kCentre, kCentre);
    EXPECT_EQ(viaCore.opacity.g, 1.0f);
    expectSame(viaRenderer, viaCore, 1e-3f);
}

// The light's share of the ray (its per-light result) is the lit colour of
// the ray, with the light cache (per-voxel light-select sets) and without.
TEST(VolumeMarchKelto, PerLightResultsAddUpToTheLitColour) {
    for (uint32_t flags : {0u, uint32_t(VolumeShader::kFlagLightCache)}) {
        SCOPED_TRACE(flags);
        MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide, flags, 1, 33, true);
        ASSERT_TRUE(scene.ready);
        KUtils::KeltoThreadData* td = scene.renderer.getThreadData(0);
        KeltoContext* ctx = scene.renderer.newCameraContext(*td, kCentre, kCentre, 0);
        ASSERT_NE(ctx, nullptr);
        ctx->lightResults.empty(&td->resultsAllocator);
        scene.renderer.trace(ctx);
        ASSERT_TRUE(ctx->lightResults.has(0));
        const KUtils::AColor light = ctx->lightResults.get(0);
        EXPECT_GT(ctx->tracedColor.r, 0.05f);
        EXPECT_NEAR(light.r, ctx->tracedColor.r, 2e-3f * ctx->tracedColor.r + 1e-4f);
        EXPECT_NEAR(light.b, ctx->tracedColor.b, 2e-3f * ctx->tracedColor.b + 1e-4f);
        EXPECT_FALSE(ctx->lightResults.has(1));
        ctx->lightResults.release();
        td->releaseContext(ctx);
    }
}

// With render elements on a camera ray, the march fills the normal element
// and the hit takes it: outwards from the sphere; without, back along the ray.
TEST(VolumeMarchKelto, HitNormalsComeFromTheNormalElement) {
    for (bool elements : {false, true}) {
        SCOPED_TRACE(elements);
        MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide, 0);
        ASSERT_TRUE(scene.ready);
        if (elements) scene.renderer.addRenderElement(101, "diffuse");
        // The ray stops at its sixth sample, inside the smoke.
        scene.renderer.getSettings().maxTranspLevels = 6;
        KUtils::KeltoThreadData* td = scene.renderer.getThreadData(0);
        // Rays of other directions one after another take the same record
        // slot: each normal is its own ray's.
        for (const int dx : {-3, 4, -3}) {
            KeltoContext* ctx = scene.renderer.newCameraContext(*td, kCentre + dx, kCentre + 2, 0);
            ASSERT_NE(ctx, nullptr);
            scene.renderer.trace(ctx);
            ASSERT_EQ(ctx->hit.primitive, static_cast<KUtils::GenericPrimitive*>(&scene.primitive));
            const KUtils::Vector n = ctx->hit.normal;
            EXPECT_NEAR(kelto::vlen(n), 1.0f, 1e-4f);
            if (elements) {
                const float c = 0.5f * float(kSide);
                const KUtils::Vector out = kelto::vnorm(ctx->hit.point - KUtils::Vector(c, c, c));
                EXPECT_GT(KUtils::dot(n, out), 0.8f) << n.x << " " << n.y << " " << n.z << " at " << ctx->hit.point.x
                                                     << " " << ctx->hit.point.y << " " << ctx->hit.point.z;
            } else {
                EXPECT_NEAR(KUtils::dot(n, kelto::vnorm(ctx->direction)), -1.0f, 1e-5f);
            }
            td->releaseContext(ctx);
        }
    }
}

// Memory running short anywhere along a ray (records, contexts, light
// results, shadow rays): the ray loses part of the volume or of its shadow,
// nothing breaks, nothing leaks.
TEST(VolumeMarchKelto, ShortMemoryNeverBreaksARay) {
    // The frame registry's first use keeps blocks for the process.
    { MarchScene warmUp(march_support::makeSmokeSphere(8, 3.0f), 8, 0); }
    test_support::LiveBlocks live;
    {
        MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide, VolumeShader::kFlagSingleStep);
        ASSERT_TRUE(scene.ready);
        const fixtures::TracedRay full = scene.throughCore(kCentre, kCentre);
        int changed = 0;
        for (int skip = 0; skip < 60; ++skip) {
            ASSERT_TRUE(fixtures::beginVolumeFrame(scene.primitive, scene.renderer));
            fixtures::TracedRay r;
            {
                kelto_test::FaultScope fault(1, skip);
                r = scene.throughRenderer(kCentre, kCentre);
            }
            EXPECT_TRUE(std::isfinite(r.colour.r) && std::isfinite(r.opacity.r)) << skip;
            // At most unshadowed light.
            EXPECT_LE(r.colour.r, 1.5f * full.colour.r) << skip;
            EXPECT_GE(r.colour.r, 0.0f) << skip;
            EXPECT_GE(r.opacity.r, 0.0f) << skip;
            EXPECT_LE(r.opacity.r, 1.0f) << skip;
            if (std::fabs(r.colour.r - full.colour.r) > 1e-3f) ++changed;
        }
        EXPECT_GT(changed, 0);
        ASSERT_TRUE(fixtures::beginVolumeFrame(scene.primitive, scene.renderer));
        expectSame(scene.throughRenderer(kCentre, kCentre), full, 1e-3f, true);
    }
    live.expectLeakFree();
}

TEST(VolumeMarchKelto, LightCacheOnAndOffAgree) {
    const int side = 48;
    std::vector<uint32_t> images[2];
    for (int cached = 0; cached < 2; ++cached) {
        MarchScene scene(march_support::makeSmokeSphere(kSide, 16.0f), kSide,
                         cached ? VolumeShader::kFlagLightCache : 0u, 1, side);
        ASSERT_TRUE(scene.ready);
        KUtils::Image image;
        ASSERT_TRUE(scene.renderer.render(image));
        std::vector<Color> colours(size_t(side) * side);
        for (size_t i = 0; i < colours.size(); ++i)
            colours[i] = Color(image.rgba[4 * i], image.rgba[4 * i + 1], image.rgba[4 * i + 2]);
        images[cached] = march_support::toPixels(colours);
        const char* name = cached ? "smoke_sphere_light_cache_48.png" : "smoke_sphere_48.png";
        EXPECT_TRUE(cachegen::writePng((std::filesystem::current_path() / name).string(), side, side,
                                       images[cached].data()));
    }
    const march_support::Difference d = march_support::compare(images[0], images[1]);
    std::printf("light cache vs direct light through the renderer: mean %.3f max %d (8-bit steps)\n", d.meanAbs,
                d.maxAbs);
    EXPECT_GE(d.maxAbs, 0);
    EXPECT_LE(d.meanAbs, 1.0);
    EXPECT_LE(d.maxAbs, 12);
}

}  // namespace
