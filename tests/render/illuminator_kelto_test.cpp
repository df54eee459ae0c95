// The volume illuminator over the stand-in renderer's lights, the white phase
// function, the volume shade data and the render-element routing.
#include "tests/render/illuminator_kelto_fixture.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace illum_test {
namespace {
using KUtils::AColor;
using KUtils::Color;
using KUtils::KeltoContext;
using KUtils::Vector;
typedef VolumeShaderKelto::IlluminatorKelto IlluminatorKelto;
typedef VolumeShaderKelto::MyWhiteBRDF MyWhiteBRDF;

Color lightAt(Scene& s, const Vector& p, const float phase[4], uint32_t elements = 0, IlluminatorKelto* keep = nullptr) {
    IlluminatorKelto local(s.ctx, false);
    IlluminatorKelto& il = keep ? *keep : local;
    il.setVolume(&s.volume);
    il.renderElementMask = elements;
    Color out;
    il.directLight(out, p, phase, nullptr, nullptr);
    return out;
}

// I / d^2 x scatter x phase, unshadowed and through two slabs of
// transparency 0.5; the shadow element holds scatter x (I/d^2 - shadowed).
TEST(IlluminatorKelto, DirectLightFromPointLight) {
    struct Case {
        bool slabs;
        float scatter;
        Vector point;
        float transmitted;
    } cases[] = {
        {false, 0.25f, Vector(0, 0, 0), 1.0f},
        {false, 0.6f, Vector(0.5f, -0.25f, 1.5f), 1.0f},
        {true, 0.25f, Vector(0, 0, 0), 0.25f},
        {true, 0.25f, Vector(0, 0, 1.5f), 0.5f},
    };
    const float phase[4] = {0.8f, 0.5f, 0.2f, 0.2f};
    for (const Case& c : cases) {
        Scene s(c.slabs);
        s.volume.settings.brdfScatterNoGI = c.scatter;
        const Vector v = s.light.position - c.point;
        const float e = s.light.intensity / KUtils::dot(v, v);
        IlluminatorKelto il(s.ctx, false);
        const Color out = lightAt(s, c.point, phase, 0x30, &il);
        for (int k = 0; k < 3; ++k) {
            const float expect = e * c.transmitted * c.scatter * phase[k];
            EXPECT_NEAR((&out.r)[k], expect, 1e-4f * e) << c.slabs << " " << k;
            EXPECT_NEAR(il.renderChannels[5][k], c.scatter * e * (1 - c.transmitted), 1e-4f * e);
            EXPECT_NEAR(il.renderChannels[4][k], phase[k] * c.scatter * e * (1 - c.transmitted), 1e-4f * e);
        }
        EXPECT_EQ(s.thread->liveContexts(), 1) << "the spawned context goes back";
    }
}

// The sample's hit normal only faces the ray: a light beyond the point
// lights it as much as one at the same distance in front does.
TEST(IlluminatorKelto, LightBehindTheViewLightsThePointAndNoScatterStopsScatteredRays) {
    Scene s;
    s.light.position = Vector(0, 0, -5);  // beyond the point, against the shading normal
    const float phase[4] = {1, 1, 1, 1};
    const Color behind = lightAt(s, Vector(0, 0, 0), phase);
    s.light.position = Vector(0, 0, 5);
    const Color front = lightAt(s, Vector(0, 0, 0), phase);
    EXPECT_GT(behind.r, 0.0f);
    EXPECT_FLOAT_EQ(behind.r, front.r);
    EXPECT_FLOAT_EQ(behind.b, front.b);
    // A GI ray in a non-scattering volume: black at second depth 2; a camera
    // ray (no parent) is not refused.
    s.volume.settings.scatterMode = 1;
    s.ctx->rayFlags |= KeltoContext::kRayGI;
    EXPECT_GT(lightAt(s, Vector(0, 0, 0), phase).r, 0.0f);
    s.ctx->depth2 = 2;
    EXPECT_EQ(lightAt(s, Vector(0, 0, 0), phase).r, 0.0f);
}

// Each light call lights through the volume the illuminator has now: a
// volume of another kind gets no light, a second one its own scatter, and
// a copy or a new ray asks its own volume again.
TEST(IlluminatorKelto, LightCallsFollowTheCurrentVolume) {
    Scene s;
    VolumeShaderKelto second;
    identityVolume(second);
    s.volume.settings.brdfScatterNoGI = 0.25f;
    second.settings.brdfScatterNoGI = 0.5f;
    VolumeShader plain;
    const float phase[4] = {1, 1, 1, 1};
    IlluminatorKelto il(s.ctx, false);
    const struct {
        VolumeShader* volume;
        float scale;  // of the first volume's light
    } cases[] = {{&s.volume, 1}, {&plain, 0}, {&second, 2}, {&s.volume, 1}, {&second, 2}, {nullptr, 0}};
    float first = 0;
    for (const auto& c : cases) {
        il.currentVolume = c.volume;
        Color out;
        il.directLight(out, Vector(0, 0, 0), phase, nullptr, nullptr);
        if (c.volume == &s.volume) first = out.r;
        EXPECT_GT(first, 0.0f);
        EXPECT_NEAR(out.r, c.scale * first, 1e-6f * first) << c.scale;
    }
    il.currentVolume = &second;
    Color out;
    IlluminatorKelto copy;
    copy = il;
    copy.currentVolume = &plain;
    EXPECT_EQ(copy.directLight(out, Vector(0, 0, 0), phase, nullptr, nullptr).r, 0.0f);
    il.init(s.ctx, false);
    il.currentVolume = &plain;
    EXPECT_EQ(il.directLight(out, Vector(0, 0, 0), phase, nullptr, nullptr).r, 0.0f);
    EXPECT_EQ(s.thread->liveContexts(), 1);
}

TEST(IlluminatorKelto, InitDerivesPathFlags) {
    Scene s;
    IlluminatorKelto none;
    EXPECT_EQ(none.timeValues[0], -1.0f);
    EXPECT_EQ(none.velocityScale, 1.0f);
    s.ctx->rayFlags = KeltoContext::kRayCamera | (1ull << 5) | (1ull << 18) | (1ull << 3) | (1ull << 2);
    s.ctx->depth2 = 1;
    s.ctx->time0 = 0.25;
    s.ctx->time1 = 0.75;
    IlluminatorKelto il(s.ctx, true);
    EXPECT_EQ(il.rayFlags, 0x20u | 0x40u | 0x80u | 0x1u | 0x8u | 0x200u);
    EXPECT_EQ(il.exclusionMask, 0x20u | 0x80u);
    EXPECT_EQ(il.timeValues[0], 0.25f);
    EXPECT_EQ(il.timeValues[1], 0.75f);
    EXPECT_TRUE(il.deferred);
    EXPECT_EQ(il.getContextValue(), 1);
}

TEST(IlluminatorKelto, RandomsThroughputAndNoContext) {
    IlluminatorKelto none;
    uint32_t seed = 7;
    for (int i = 0; i < 5; ++i) {
        seed = seed * 1103515245u + 12345u;
        const float expect = float(double(seed) * (1.0 / 4294967296.0)) * 0.999999f;
        const float r = none.nextRandom();
        EXPECT_EQ(r, expect);
        EXPECT_LT(r, 1.0f);
    }
    EXPECT_FALSE(none.isThroughputBlack());
    Color c(1, 2, 3);
    float w[4] = {1, 1, 1, 1};
    none.addLightResult(w);
    none.flushLightResults();
    none.selectRenderElements();
    EXPECT_EQ(none.renderElementMask, 0u);
    Scene s;
    IlluminatorKelto il(s.ctx, false);
    s.ctx->throughput = AColor(3e-7f, 3e-7f, 3e-7f, 1);
    EXPECT_TRUE(il.isThroughputBlack());
    s.ctx->throughput = AColor(1e-6f, 0, 0, 1);
    EXPECT_FALSE(il.isThroughputBlack());
    for (int i = 0; i < 100; ++i) {
        const float r = il.nextRandom();
        EXPECT_GE(r, 0.0f);
        EXPECT_LT(r, 1.0f);
    }
}

// Camera record and footprint of a pinhole view of 64 pixels.
TEST(IlluminatorKelto, CameraAndRayDifferentials) {
    Scene s;
    KUtils::KeltoView& view = s.renderer.getView();
    view.camToWorld.offs = Vector(0, 0, 10);
    view.fov = 0.64f;
    view.width = 64;
    IlluminatorKelto il(s.ctx, false);
    VolumeShader::Illuminator::CameraRecord cam = {};
    il.setupCamera(cam);
    EXPECT_TRUE(cam.valid);
    EXPECT_FLOAT_EQ(cam.anglePerPixel, 0.01f);
    EXPECT_EQ(cam.matrix.m[2].z, -1.0f);
    s.ctx->origin = Vector(0, 0, 5);
    Vector r, u, dr, du;
    il.getRayDifferentials(r, u, dr, du);
    EXPECT_FLOAT_EQ(r.x, 5 * 0.01f);
    EXPECT_FLOAT_EQ(u.y, 5 * 0.01f);
    EXPECT_FLOAT_EQ(dr.x, 0.01f);
    view.projection = KUtils::KeltoView::kOrthographic;
    view.orthoWidth = 2;
    il.setupCamera(cam);
    EXPECT_EQ(cam.anglePerPixel, 0.0f);
    EXPECT_FLOAT_EQ(cam.pixelSize, std::tan(0.32f) * 2 * 2 / 64);
}

// The phase function: isotropic evaluation, sampled directions uniform on
// the sphere (histograms over cos theta and phi match the density 1/(4 pi)).
TEST(MyWhiteBRDF, SamplingMatchesIsotropicDensity) {
    Scene s;
    KeltoContext* spawned = s.ctx->spawn(1);
    ASSERT_NE(spawned, nullptr);
    s.ctx->hitPoint = Vector(1, 2, 3);
    MyWhiteBRDF brdf;
    const int n = 40000, bins = 10;
    std::vector<int> hz(bins), hphi(bins);
    for (int i = 0; i < n; ++i) {
        const float u = (i + 0.5f) / n;
        ASSERT_EQ(brdf.sampleDirection(s.ctx, spawned, u), 1);
        const Vector d = spawned->direction;
        ASSERT_NEAR(KUtils::dot(d, d), 1.0f, 1e-4f);
        hz[std::min(bins - 1, int((d.z + 1) * 0.5f * bins))]++;
        const float phi = std::atan2(d.y, d.x) + 3.14159265f;
        hphi[std::min(bins - 1, int(phi / 6.2831853f * bins))]++;
    }
    EXPECT_EQ(spawned->origin.x, 1.0f);
    EXPECT_EQ(spawned->transpProb, 0.5f);
    for (int b = 0; b < bins; ++b) {
        EXPECT_NEAR(hz[b], n / bins, 0.02 * n / bins) << b;
        EXPECT_NEAR(hphi[b], n / bins, 0.06 * n / bins) << b;
    }
    brdf.sampleDirection(s.ctx, spawned, 0.0f);
    EXPECT_NEAR(spawned->direction.z, -1.0f, 1e-6f);
    brdf.sampleDirection(s.ctx, spawned, 1.0f);
    EXPECT_NEAR(spawned->direction.z, 1.0f, 1e-6f);
    spawned->release();

    // Evaluation does not depend on the direction (with the back-face cut
    // off), and the multiple-importance factor at p = 0.5 is 0.5.
    brdf.phase[0] = brdf.phase[1] = brdf.phase[2] = brdf.phase[3] = 1;
    brdf.scatterNoGI = 0.5f;
    s.ctx->shadingFlags = 0x20;
    for (const Vector& d : {Vector(0, 0, 1), Vector(1, 0, 0), Vector(0, -0.6f, -0.8f)}) {
        AColor l(2, 2, 2, 2), ul(2, 2, 2, 2);
        EXPECT_FLOAT_EQ(brdf.eval(s.ctx, d, l, ul, 1, 1).r, 1.0f);
        EXPECT_EQ(l.r, 0.0f);
    }
    s.ctx->shadingFlags = 0;
    s.ctx->normal = Vector(0, 0, 1);
    AColor l(2, 2, 2, 2), ul(2, 2, 2, 2);
    EXPECT_EQ(brdf.eval(s.ctx, Vector(1, 0, -1e-9f), l, ul, 1, 1).r, 0.0f);
    l = ul = AColor(2, 2, 2, 2);
    EXPECT_FLOAT_EQ(brdf.eval(s.ctx, Vector(1, 0, 0), l, ul, 1, 1).r, 1.0f);
    s.ctx->misOn = 1;
    l = ul = AColor(2, 2, 2, 2);
    EXPECT_FLOAT_EQ(brdf.eval(s.ctx, Vector(0, 0, 1), l, ul, 0.5f, 1).r, 0.5f);
    l = ul = AColor(2, 2, 2, 2);
    EXPECT_EQ(brdf.eval(s.ctx, Vector(0, 0, 1), l, ul, 0.5f, 2).r, 0.0f) << "no diffuse part asked";
}

TEST(MyWhiteBRDF, LightSamplesAreListed) {
    Scene s;
    VolumeShader::Illuminator::LightSampleList list;
    IlluminatorKelto il(s.ctx, false);
    il.setVolume(&s.volume);
    const float phase[4] = {1, 1, 1, 1};
    Color out;
    il.directLight(out, Vector(0, 0, 0), phase, &list, nullptr);
    ASSERT_EQ(list.count, 1);
    const float e = 10.0f / 25.0f;
    EXPECT_NEAR(list.data[0].colour.r, e, 1e-5f);
    EXPECT_NEAR(list.data[0].direction.z, 3 * e, 1e-5f);
}

TEST(VolumeShadeData, AnswersTheExtensionIds) {
    VolumeShaderKelto::VolumeShadeData d;
    PluginInterface* ll = d.getInterface(2006102500);
    ASSERT_NE(ll, nullptr);
    EXPECT_EQ(ll->getInterfaceId(), 2006102500);
    EXPECT_STREQ(ll->getInterfaceName(), "EXT_LIGHT_LIST");
    EXPECT_EQ(static_cast<KUtils::LightListInterface*>(ll)->getLightList(), nullptr);
    PluginInterface* def = d.getInterface(int(0xFFFF0002));
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->getInterfaceName(), "EXT_DEFAULT_SHADE_DATA");
    EXPECT_EQ(static_cast<KUtils::DefaultKeltoShadeData*>(def)->getIndex(), -1);
    EXPECT_EQ(def->getPlugin(), static_cast<PluginBase*>(static_cast<KUtils::KeltoShadeData*>(&d)));
    EXPECT_EQ(d.getKind(), 7);
    EXPECT_EQ(d.getInterface(12345), nullptr);
    // Unknown ids go on to the light-list object.
    VolumeShaderKelto::VolumeShadeData other;
    d.lightList = static_cast<KUtils::KeltoShadeData*>(&other);
    EXPECT_EQ(d.getInterface(12345), nullptr);
    EXPECT_EQ(d.getInterface(2006102500), ll);
}

// Per-thread pools of the renderer's BSDF requests.
TEST(VolumeShaderKeltoPools, SizedFromTheThreadCountAndReused) {
    KUtils::KeltoRenderer r;
    r.getSettings().threadCount = 8;
    VolumeShaderKelto v;
    v.settings.scatterMode = 2;
    ASSERT_TRUE(v.resizeThreadPools(r.getThreadCount()));
    EXPECT_EQ(v.threadPoolCount(), 8);
    KUtils::KeltoThreadData* td = r.getThreadData(7);
    KeltoContext* ctx = td->acquireContext();
    ctx->diffuseColor = AColor(0.1f, 0.2f, 0.3f, 1);
    KUtils::BSDFSampler* a = v.newBSDF(ctx);
    ASSERT_NE(a, nullptr);
    auto* brdf = static_cast<MyWhiteBRDF*>(a->getBRDF());
    EXPECT_EQ(brdf->phase[3], 0.3f);
    EXPECT_EQ(brdf->scatterGI, 0.0f) << "noscatter 2";
    EXPECT_EQ(brdf->getType(), 10);
    EXPECT_EQ(v.threadPool(7)->inUse, 1);
    v.deleteBSDF(ctx, a);
    EXPECT_EQ(v.threadPool(7)->inUse, 0);
    EXPECT_EQ(v.newBSDF(ctx), a) << "the free list first";
    v.deleteBSDF(ctx, a);
    v.deleteBSDF(ctx, nullptr);
    // A later render with more threads grows the pools.
    r.getSettings().threadCount = 12;
    ASSERT_TRUE(v.resizeThreadPools(r.getThreadCount()));
    EXPECT_EQ(v.threadPoolCount(), 12);
    td->releaseContext(ctx);
    // No pool for a thread: null, not a throw.
    VolumeShaderKelto bare;
    KeltoContext* c0 = r.getThreadData(0)->acquireContext();
    EXPECT_EQ(bare.newBSDF(c0), nullptr);
    r.getThreadData(0)->releaseContext(c0);
}

// A copy (as ray records are copied) owns its colour blocks.
TEST(IlluminatorKelto, CopiesAreIndependent) {
    Scene s;
    IlluminatorKelto a(s.ctx, false);
    a.resultsB.add(3, AColor(1, 2, 3, 4));
    a.renderChannels[4][0] = 5;
    a.sampleIndex = 9;
    IlluminatorKelto b(a);
    EXPECT_EQ(b.resultsB.get(3).g, 2.0f);
    EXPECT_NE(b.resultsB.colours, a.resultsB.colours);
    EXPECT_EQ(b.renderChannels[4][0], 5.0f);
    EXPECT_EQ(b.sampleIndex, 9);
    EXPECT_EQ(b.context, s.ctx);
    b.resultsB.add(3, AColor(1, 1, 1, 1));
    EXPECT_EQ(a.resultsB.get(3).r, 1.0f);
}

// A pool that cannot grow answers null with a log line; it does not throw
// into the renderer.
TEST(VolumeShaderKeltoPools, ShortageGivesNullAndALogLine) {
    test_support::LogCapture log;
    KUtils::KeltoRenderer r;
    VolumeShaderKelto v;
    ASSERT_TRUE(v.resizeThreadPools(1));
    KeltoContext* ctx = r.getThreadData(0)->acquireContext();
    {
        kelto_test::FaultScope faults(-1);
        EXPECT_EQ(v.newBSDF(ctx), nullptr);
    }
    EXPECT_EQ(v.threadPool(0)->inUse, 0);
    EXPECT_NE(log.text().find("[SequenceDetail::Block] Could not allocate memory"), std::string::npos);
    KUtils::BSDFSampler* b = v.newBSDF(ctx);
    EXPECT_NE(b, nullptr);
    v.deleteBSDF(ctx, b);
    r.getThreadData(0)->releaseContext(ctx);
    // The pool's blocks: n elements from a block with room, a new block of
    // max(n, block size) otherwise.
    VolumeShaderKelto::BRDFPool pool(4);
    VolumeShaderKelto::BRDFPool::Element* a = pool.take(3);
    EXPECT_EQ(pool.take(1), a + 3);
    VolumeShaderKelto::BRDFPool::Element* big = pool.take(6);
    EXPECT_NE(big, a + 4);
    EXPECT_EQ(big[5].scatterGI, 0.25f);
    EXPECT_EQ(big[5].baseIndex, -1);
    EXPECT_GT(pool.memory, int64_t(sizeof(VolumeShaderKelto::BRDFPool::Element)) * 10);
}

// A light whose colour is the next number of the lit context's random
// sequence.
struct RandomLight : KUtils::LightInterface {
    void* getHostLight() override { return nullptr; }
    PluginBase* getPlugin() override { return nullptr; }
    AColor& evalLight(AColor& out, KeltoContext* ctx, KUtils::BRDFSampler*, int) override {
        const float r = ctx->renderer->getRandomGenerator()->next(ctx->randomState);
        out = AColor(r, r, r, 1);
        return out;
    }
};

// A point lit by itself with a sample index of its own (as a light cache
// lights a voxel) draws its random numbers from a sequence that index sets:
// the same light whichever pixel's ray asks, at whichever depth, and again
// on the illuminator's next query; another index draws other numbers.
TEST(IlluminatorKelto, APointLitByItselfDrawsFromItsSampleIndex) {
    Scene s;
    RandomLight random;
    s.renderer.removeLight(&s.light);
    s.renderer.addLight(&random);
    KeltoContext* deeper = s.ctx->spawn(1);
    ASSERT_NE(deeper, nullptr);
    KeltoContext* deepest = deeper->spawn(1);
    ASSERT_NE(deepest, nullptr);
    const float phase[4] = {1, 1, 1, 1};
    auto lit = [&](KeltoContext* asker, uint64_t pixelState, int32_t index, int queries) {
        asker->randomState = pixelState;
        IlluminatorKelto il(asker, false);
        il.setVolume(&s.volume);
        Color out;
        for (int q = 0; q < queries; ++q) {
            il.rayFlags |= IlluminatorKelto::kRaySampleIndexAsIs | IlluminatorKelto::kRayDetachedPoint;
            il.sampleIndex = index;
            il.directLight(out, Vector(0.5f, 0.5f, 0.5f), phase, nullptr, nullptr);
        }
        return out;
    };
    const Color first = lit(s.ctx, 11, 1234, 1);
    EXPECT_GT(first.r, 0.0f);
    struct Case {
        KeltoContext* asker;
        uint64_t pixelState;
        int queries;
    } cases[] = {{s.ctx, 977, 1}, {deeper, 11, 1}, {deepest, 5, 1}, {s.ctx, 11, 2}, {deepest, 31, 3}};
    for (const Case& c : cases) {
        const Color again = lit(c.asker, c.pixelState, 1234, c.queries);
        EXPECT_EQ(std::memcmp(&again, &first, sizeof first), 0)
            << "level " << c.asker->levelIndex << " pixel state " << c.pixelState << " queries " << c.queries;
    }
    EXPECT_NE(lit(s.ctx, 11, 4321, 1).r, first.r);
    deepest->release();
    deeper->release();
    s.renderer.removeLight(&random);
}

}  // namespace
}  // namespace illum_test
