// The ray tracer's trace loop: nearest hit, lighting, transparent
// continuation, shadow transmittance, nested traces and bad input.
#include "tests/platform/krender/scene_fixture.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace krender_tests {
namespace {

using namespace KUtils;

// Sphere (centre (0, 0, 1), radius 0.5) on the plane z = 0 under a point
// light at (2, 0, 2), seen by an orthographic camera from above.
struct SphereOnPlane {
    SphereOnPlane() {
        renderer.getSettings().progressLine = 0;
        KeltoView& v = renderer.getView();
        v.projection = KeltoView::kOrthographic;
        v.orthoWidth = 8;
        v.width = v.height = 64;
        v.camToWorld.offs = Vector(0, 0, 10);
        renderer.addPrimitive(&sphere);
        renderer.addPrimitive(&plane);
        renderer.addLight(&light);
    }
    // World point on the plane seen by pixel (x, y).
    static Vector planePoint(int x, int y) {
        const double sx = 2.0 * (x + 0.5) / 64 - 1, sy = 1 - 2.0 * (y + 0.5) / 64;
        return Vector(float(sx * 4), float(sy * 4), 0);
    }
    // Lambert: albedo / pi x intensity x cos / d^2, from the light at (2, 0, 2).
    static double lambert(const Vector& p) {
        const double vx = 2 - p.x, vy = -p.y, vz = 2 - p.z;
        const double d2 = vx * vx + vy * vy + vz * vz;
        const double cosine = vz / std::sqrt(d2);
        return 0.8 / M_PI * 5.0 * cosine / d2;
    }
    KeltoRenderer renderer;
    SurfaceShadeable white{AColor(0.8f, 0.8f, 0.8f, 1)};
    SpherePrimitive sphere{Vector(0, 0, 1), 0.5f, &white};
    PlanePrimitive plane{Vector(0, 0, 0), Vector(0, 0, 1), &white};
    PointLight light{Vector(2, 0, 2), AColor(1, 1, 1, 1), 5.0f};
};

TEST(KeltoTrace, DiffuseSphereOnPlaneMatchesLambertAndCastsAHardShadow) {
    SphereOnPlane s;
    Image image;
    ASSERT_TRUE(s.renderer.render(image));
    // Lit plane pixels, one near the light, one far, equal the analytic value.
    for (int x : {48, 56, 10}) {
        const int y = x == 10 ? 5 : 32;
        const Vector p = SphereOnPlane::planePoint(x, y);
        const AColor c = image.at(x, y);
        EXPECT_NEAR(c.r, SphereOnPlane::lambert(p), 1e-4) << x;
        EXPECT_FLOAT_EQ(c.a, 1.0f);
    }
    // The shadow of the sphere centre falls at x = -2: black there, and lit
    // at its side just outside the umbra (pixels 16 and 20 along y = 32).
    EXPECT_EQ(image.at(16, 32).r, 0.0f);  // x = -1.94
    const Vector lit = SphereOnPlane::planePoint(16, 20);
    EXPECT_NEAR(image.at(16, 20).r, SphereOnPlane::lambert(lit), 1e-4);
    // The sphere top faces the light: brighter than black, not the plane's value.
    EXPECT_GT(image.at(32, 32).r, 0.0f);
}

TEST(KeltoTrace, ShadowsOffLightsTheUmbra) {
    SphereOnPlane s;
    s.renderer.getSettings().shadows = 0;
    Image image;
    ASSERT_TRUE(s.renderer.render(image));
    EXPECT_NEAR(image.at(16, 32).r, SphereOnPlane::lambert(SphereOnPlane::planePoint(16, 32)), 1e-4);
}

TEST(KeltoTrace, NearestHitWinsWhateverTheListOrder) {
    KeltoRenderer r;
    SurfaceShadeable a{AColor(), AColor()}, b{AColor(), AColor()};
    a.emission = AColor(1, 0, 0, 0);
    b.emission = AColor(0, 1, 0, 0);
    PlanePrimitive far(Vector(0, 0, -5), Vector(0, 0, 1), &a), near(Vector(0, 0, -1), Vector(0, 0, 1), &b);
    r.addPrimitive(&far);
    r.addPrimitive(&near);
    KeltoContext* ctx = traceRay(r, Vector(0, 0, 0), Vector(0, 0, -1));
    EXPECT_EQ(ctx->tracedColor.g, 1.0f);
    EXPECT_EQ(ctx->tracedColor.r, 0.0f);
    EXPECT_FLOAT_EQ(ctx->hitDist, 1.0f);
    EXPECT_EQ(ctx->hitPrimitive, &near);
    r.releaseContext(ctx);
}

// N layers of transparency t and emission e.
struct SlabScene {
    explicit SlabScene(int layers, float t) : shader(AColor(), AColor(t, t, t, t)), slabs(-10, 0.1f, layers, &shader) {
        shader.emission = AColor(0.1f, 0.1f, 0.1f, 0);
        renderer.getSettings().maxTranspLevels = 1000;
        renderer.getSettings().transpThreshold = 0;
        renderer.addPrimitive(&slabs);
    }
    KeltoRenderer renderer;
    RecordingShadeable shader;
    SlabStackPrimitive slabs;
};

TEST(KeltoTrace, TransparentSlabIsHitOncePerLayerWithOneTagAndLevel) {
    const int n = 37;
    const float t = 0.9f;
    SlabScene s(n, t);
    KeltoContext* ctx = traceRay(s.renderer, Vector(0, 0, 5), Vector(0, 0, -1));
    ASSERT_EQ(int(s.shader.shades.size()), n);
    double colour = 0, transmittance = 1;
    float lastDist = 0;
    for (const RecordingShadeable::Shade& h : s.shader.shades) {
        EXPECT_EQ(h.tag, ctx->rayTag);
        EXPECT_NE(h.tag, 0u);
        EXPECT_EQ(h.level, 0);
        EXPECT_EQ(h.depth, 0);
        EXPECT_GT(h.dist, lastDist);  // the same ray, continued from each hit
        lastDist = h.dist;
        colour += transmittance * 0.1;
        transmittance *= t;
    }
    EXPECT_NEAR(ctx->tracedColor.r, colour, 1e-5);
    EXPECT_NEAR(ctx->tracedOpacity.r, 1 - transmittance, 1e-5);
    EXPECT_EQ(ctx->transparentHits, n);
    s.renderer.releaseContext(ctx);
}

TEST(KeltoTrace, ShadowTransmittanceIsTheProductOfTheHits) {
    const int n = 12;
    SlabScene s(n, 0.75f);
    KeltoContext* ctx = traceRay(s.renderer, Vector(0, 0, 5), Vector(0, 0, -1), KeltoContext::kRayShadow);
    ASSERT_EQ(int(s.shader.shades.size()), n);
    for (const RecordingShadeable::Shade& h : s.shader.shades) EXPECT_TRUE(h.shadow);
    EXPECT_NEAR(ctx->tracedOpacity.r, 1 - std::pow(0.75, n), 1e-6);
    EXPECT_EQ(ctx->tracedColor.r, 0.0f);  // no emission or light on shadow rays
    s.renderer.releaseContext(ctx);
}

TEST(KeltoTrace, TransparencyLevelsAndThresholdEndTheContinuation) {
    struct Case {
        int maxLevels;
        float threshold;
        int expectHits;
    };
    // 0.5^k drops to 0.01 or below after 7 hits; 5 levels stop first.
    for (const Case& c : {Case{5, 0, 5}, Case{1000, 0.01f, 7}, Case{1, 0, 1}}) {
        SlabScene s(100, 0.5f);
        s.renderer.getSettings().maxTranspLevels = c.maxLevels;
        s.renderer.getSettings().transpThreshold = c.threshold;
        KeltoContext* ctx = traceRay(s.renderer, Vector(0, 0, 5), Vector(0, 0, -1));
        EXPECT_EQ(int(s.shader.shades.size()), c.expectHits) << c.maxLevels << " " << c.threshold;
        s.renderer.releaseContext(ctx);
    }
}

// A primitive whose intersect traces a nested ray once (towards a wall
// behind it) and records both rays' level and tag.
struct NestingPrimitive : PlanePrimitive {
    using PlanePrimitive::PlanePrimitive;
    int intersect(RSRay& ray) override {
        if (!nested && ray.context) {
            nested = true;
            outerTag = ray.context->rayTag;
            outerLevel = ray.context->levelIndex;
            KeltoContext* c = ray.context->spawn(1);
            c->origin = Vector(0, 0, 0);
            c->direction = Vector(1, 0, 0);
            c->tmin = 0;
            c->tmax = 1e18f;
            c->trace();
            innerTag = c->rayTag;
            innerLevel = c->levelIndex;
            innerColour = c->tracedColor.r;
            c->release();
        }
        return PlanePrimitive::intersect(ray);
    }
    bool nested = false;
    uint32_t outerTag = 0, innerTag = 0;
    int outerLevel = -1, innerLevel = -1;
    float innerColour = 0;
};

TEST(KeltoTrace, TraceInsideIntersectRunsAtTheNextLevelWithANewTag) {
    KeltoRenderer r;
    SurfaceShadeable glow{AColor(), AColor()};
    glow.emission = AColor(0.5f, 0, 0, 0);
    NestingPrimitive prim(Vector(0, 0, -1), Vector(0, 0, 1), &glow);
    PlanePrimitive wall(Vector(3, 0, 0), Vector(-1, 0, 0), &glow);
    r.addPrimitive(&prim);
    r.addPrimitive(&wall);
    KeltoContext* ctx = traceRay(r, Vector(0, 0, 0), Vector(0, 0, -1));
    ASSERT_TRUE(prim.nested);
    EXPECT_EQ(prim.outerLevel, 0);
    EXPECT_EQ(prim.innerLevel, 1);
    EXPECT_NE(prim.innerTag, 0u);
    EXPECT_NE(prim.innerTag, prim.outerTag);
    EXPECT_EQ(prim.outerTag, ctx->rayTag);  // the outer ray kept its tag
    EXPECT_EQ(prim.innerColour, 0.5f);      // the nested ray hit the wall
    EXPECT_EQ(ctx->tracedColor.r, 0.5f);
    r.releaseContext(ctx);
}

// A shadeable that traces a nested ray from every hit, as deep as it goes.
struct RecursiveShadeable : Shadeable {
    void shade(KeltoContext* ctx) override {
        deepest = std::max(deepest, ctx->levelIndex);
        KeltoContext* c = ctx->spawn(1);
        if (!c) return;
        c->origin = Vector(0, 0, 0);
        c->direction = Vector(0, 0, -1);
        c->trace();
        c->release();
    }
    int deepest = -1;
};

TEST(KeltoTrace, TracesDeeperThan63LevelsEndWithALogLine) {
    KeltoLogCapture log;
    KeltoRenderer r;
    RecursiveShadeable s;
    PlanePrimitive p(Vector(0, 0, -1), Vector(0, 0, 1), &s);
    r.addPrimitive(&p);
    test_support::LiveBlocks blocks;
    KeltoContext* ctx = traceRay(r, Vector(0, 0, 0), Vector(0, 0, -1));
    EXPECT_EQ(s.deepest, 63);
    EXPECT_EQ(r.badEventCount(), 1);
    EXPECT_NE(log.text().find("deeper than 63 levels"), std::string::npos) << log.text();
    r.releaseContext(ctx);
    EXPECT_EQ(r.getThreadData(0)->liveContexts(), 0);
}

// Primitives and shadeables that misbehave.
struct BadDistance : GenericPrimitive {
    explicit BadDistance(float d) : d(d) {}
    int intersect(RSRay& ray) override {
        ray.hitDist = d;
        ray.hitPrimitive = this;
        return 1;
    }
    float d;
};
struct BadShade : Shadeable {
    explicit BadShade(float v) : v(v) {}
    void shade(KeltoContext* ctx) override {
        ctx->result.colour = AColor(v, 0, 0, 0);
        ctx->result.transparency = AColor(1, 1, 1, 1);  // would continue for ever
    }
    float v;
};

TEST(KeltoTrace, BadInputEndsTheRayWithALogLine) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float d : {nan, -1.0f, inf}) {
        KeltoLogCapture log;
        KeltoRenderer r;
        BadDistance prim(d);
        r.addPrimitive(&prim);
        KeltoContext* ctx = traceRay(r, Vector(0, 0, 0), Vector(0, 0, -1));
        EXPECT_EQ(ctx->tracedColor.r, 0.0f);
        EXPECT_EQ(r.badEventCount(), 1) << d;
        EXPECT_NE(log.text().find("distance"), std::string::npos) << log.text();
        r.releaseContext(ctx);
    }
    for (float v : {nan, inf}) {
        KeltoLogCapture log;
        KeltoRenderer r;
        r.getSettings().maxTranspLevels = 1 << 30;
        BadShade shade(v);
        PlanePrimitive p(Vector(0, 0, -1), Vector(0, 0, 1), &shade);
        r.addPrimitive(&p);
        KeltoContext* ctx = traceRay(r, Vector(0, 0, 0), Vector(0, 0, -1));
        EXPECT_TRUE(std::isfinite(ctx->tracedColor.r));
        EXPECT_EQ(r.badEventCount(), 1);
        EXPECT_NE(log.text().find("not finite"), std::string::npos) << log.text();
        r.releaseContext(ctx);
    }
    // A transparency above 1 counts as 1: the colour grows by one per hit.
    {
        KeltoRenderer r;
        r.getSettings().maxTranspLevels = 200;
        struct Amplifier : Shadeable {
            void shade(KeltoContext* ctx) override {
                ctx->result.colour = AColor(1, 0, 0, 0);
                ctx->result.transparency = AColor(2, 2, 2, 2);
            }
        } amp;
        SlabStackPrimitive slabs(-300, 1, 300, &amp);
        r.addPrimitive(&slabs);
        KeltoContext* ctx = traceRay(r, Vector(0, 0, 0), Vector(0, 0, -1));
        EXPECT_EQ(ctx->tracedColor.r, 200.0f);
        EXPECT_EQ(ctx->tracedOpacity.r, 0.0f);
        r.releaseContext(ctx);
    }
    // A ray without direction.
    KeltoLogCapture log;
    KeltoRenderer r;
    KeltoContext* ctx = traceRay(r, Vector(0, 0, 0), Vector(nan, 0, 0));
    EXPECT_EQ(r.badEventCount(), 1);
    r.releaseContext(ctx);
}

// A hit's transparency counts per channel within [0, 1] (-0 and NaN-free
// values outside the range clamped, a non-finite one ends the ray with a
// log line), and so does what a segment shader answers; a shader that
// changes nothing leaves the ray as it was.
TEST(KeltoTrace, TransparenciesOfHitsAndSegmentsCountWithinZeroAndOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Fixed : Shadeable {
        void shade(KeltoContext* ctx) override {
            ctx->result.colour = AColor(0.5f, 0.5f, 0.5f, 0);
            ctx->result.transparency = t;
        }
        AColor t;
    };
    struct Answer : RaySegmentShader {
        void shadeSegment(KeltoContext*, const Vector&, const Vector&, AColor& colour, AColor& transparency) override {
            if (changeColour) colour = seen;
            transparency = t;
        }
        bool changeColour = false;
        AColor seen, t{1, 1, 1, 1};
    };
    struct Case {
        AColor hit;        // the plane's transparency
        AColor segment;    // the segment shader's
        float seen;        // its colour's red, NaN: left as it came
        AColor opacity;    // the traced opacity
        float red;         // the traced colour's red
        int bad;           // bad-input events
    };
    const AColor one(1, 1, 1, 1);
    const Case cases[] = {
        {AColor(0.25f, 0.5f, 1, 0.75f), one, nan, AColor(0.75f, 0.5f, 0, 0.25f), 0.5f, 0},
        {AColor(2, -1, -0.0f, 0), one, nan, AColor(0, 1, 1, 1), 0.5f, 0},
        {AColor(0.5f, 0.5f, 0.5f, nan), one, nan, AColor(0, 0, 0, 0), 0, 1},
        {AColor(inf, 0.5f, 0.5f, 0.5f), one, nan, AColor(0, 0, 0, 0), 0, 1},
        {AColor(0.5f, 0.5f, 0.5f, 0.5f), AColor(0.5f, 2, -1, 1), 0.125f, AColor(0.75f, 0.5f, 1, 0.5f), 0.125f, 0},
        {AColor(0.5f, 0.5f, 0.5f, 0.5f), AColor(0.5f, 0.5f, 0.5f, nan), nan, AColor(0.5f, 0.5f, 0.5f, 0.5f), 0.5f, 1},
        {AColor(0.5f, 0.5f, 0.5f, 0.5f), one, inf, AColor(0.5f, 0.5f, 0.5f, 0.5f), 0.5f, 1},
        {AColor(0.5f, 0.5f, 0.5f, 0.5f), one, 0.5f, AColor(0.5f, 0.5f, 0.5f, 0.5f), 0.5f, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "hit " << k.hit.r << " " << k.hit.g << " " << k.hit.b << " " << k.hit.a
                                          << ", segment " << k.segment.a << ", seen " << k.seen);
        KeltoLogCapture log;
        KeltoRenderer r;
        Fixed shade;
        shade.t = k.hit;
        PlanePrimitive plane(Vector(0, 0, -1), Vector(0, 0, 1), &shade);
        r.addPrimitive(&plane);
        Answer answer;
        answer.t = k.segment;
        answer.changeColour = !std::isnan(k.seen);
        answer.seen = AColor(k.seen, 0.5f, 0.5f, 0);
        r.setSegmentShader(&answer);
        KeltoContext* ctx = traceRay(r, Vector(0, 0, 0), Vector(0, 0, -1));
        EXPECT_EQ(ctx->tracedOpacity.r, k.opacity.r);
        EXPECT_EQ(ctx->tracedOpacity.g, k.opacity.g);
        EXPECT_EQ(ctx->tracedOpacity.b, k.opacity.b);
        EXPECT_EQ(ctx->tracedOpacity.a, k.opacity.a);
        EXPECT_EQ(ctx->tracedColor.r, k.red);
        EXPECT_EQ(r.badEventCount(), k.bad);
        if (k.bad) {
            EXPECT_NE(log.text().find("not finite"), std::string::npos) << log.text();
        }
        r.releaseContext(ctx);
    }
}

// The finite test of shade results: any channel that is infinite or NaN
// fails it, and the largest and smallest finite values pass.
TEST(KeltoTrace, TheFiniteTestSeesEveryChannel) {
    const float big = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    EXPECT_TRUE(kelto::cfinite(AColor(big, -big, big, big)));
    EXPECT_TRUE(kelto::cfinite(AColor(tiny, -0.0f, 0.0f, -tiny)));
    for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()}) {
        for (int channel = 0; channel < 4; ++channel) {
            float v[4] = {big, 1.0f, -big, 0.0f};
            v[channel] = bad;
            EXPECT_FALSE(kelto::cfinite(AColor(v[0], v[1], v[2], v[3]))) << bad << " in channel " << channel;
        }
    }
}

TEST(KeltoTrace, LightingSumsEveryLightIntoTheContextAndItsPerLightResults) {
    KeltoRenderer r;
    SurfaceShadeable white(AColor(1, 1, 1, 1));
    PlanePrimitive plane(Vector(0, 0, 0), Vector(0, 0, 1), &white);
    PointLight a(Vector(0, 0, 1), AColor(1, 1, 1, 1), 1.0f);
    DirectionalLight b(Vector(0, 0, 1), AColor(0, 2, 0, 1));
    r.addPrimitive(&plane);
    r.addLight(&a);
    r.addLight(&b);
    KeltoContext* ctx = traceRay(r, Vector(0, 0, 5), Vector(0, 0, -1));
    const float k = 1.0f / float(M_PI);
    EXPECT_NEAR(ctx->tracedColor.r, k, 1e-6);
    EXPECT_NEAR(ctx->tracedColor.g, k + 2 * k, 1e-6);
    ASSERT_TRUE(ctx->lightResults.has(0) && ctx->lightResults.has(1));
    EXPECT_NEAR(ctx->lightResults.get(0).r, k, 1e-6);
    EXPECT_NEAR(ctx->lightResults.get(1).g, 2 * k, 1e-6);
    EXPECT_FALSE(ctx->lightResults.has(2));
    // A shadow context is never lit.
    ctx->rayFlags |= KeltoContext::kRayShadow;
    DiffuseBRDF brdf(AColor(1, 1, 1, 1));
    EXPECT_EQ(ctx->lightWithBRDF(&brdf, 3).g, 0.0f);
    r.releaseContext(ctx);
}

TEST(KeltoTrace, LightingResultSetsObeyTheirMasksAndAllocator) {
    LightingResultsAllocator alloc;
    LightingResult set;
    set.empty(&alloc);
    set.enabled = ~uint64_t(0) & ~(uint64_t(1) << 5);
    EXPECT_FALSE(set.add(64, AColor(1, 1, 1, 1)));
    EXPECT_FALSE(set.add(-1, AColor(1, 1, 1, 1)));
    EXPECT_FALSE(set.add(5, AColor(1, 1, 1, 1)));
    EXPECT_TRUE(set.add(5, AColor(1, 1, 1, 1), false));
    EXPECT_TRUE(set.add(63, AColor(1, 0, 0, 0)));
    EXPECT_TRUE(set.add(63, AColor(2, 0, 0, 0)));
    EXPECT_EQ(set.get(63).r, 3.0f);
    EXPECT_EQ(set.present, (uint64_t(1) << 63) | (uint64_t(1) << 5));
    EXPECT_EQ(alloc.liveBlocks(), 1);
    set.empty(&alloc);  // the block stays
    EXPECT_FALSE(set.has(63));
    EXPECT_EQ(alloc.liveBlocks(), 1);
    set.release();
    EXPECT_EQ(alloc.liveBlocks(), 0);
    {
        // A block the allocator cannot give leaves the colour unstored.
        kelto_test::FaultScope fail(-1);
        LightingResultsAllocator empty;
        LightingResult s2;
        s2.empty(&empty);
        EXPECT_FALSE(s2.add(3, AColor(1, 1, 1, 1)));
        EXPECT_EQ(s2.present, 0u);
    }
}

bool same(const AColor& a, const AColor& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Blocks go back to their pools with whatever was written to them: a context
// taken again starts at every default, and a colour block taken again by
// another result set shows none of the colours the last set wrote.
TEST(KeltoTrace, PooledContextsAndColourBlocksComeBackClean) {
    KeltoRenderer r;
    KeltoThreadData* td = r.getThreadData(0);
    KeltoContext* ctx = td->acquireContext();
    ctx->rayFlags = KeltoContext::kRayShadow;
    ctx->parent = ctx;
    ctx->tmax = 3;
    ctx->throughput = AColor(0.5f, 0.5f, 0.5f, 0.5f);
    ctx->mediumTransmittance[2] = 0.25f;
    ctx->enclosing[3] = EnclosingVolume{ctx, {1, 2, 3}};
    ctx->enclosingCount = 4;
    ctx->hit.index = 7;
    ctx->hit.shadeable = reinterpret_cast<Shadeable*>(ctx);
    ctx->hitKind = 2;
    ctx->result.alpha = AColor(0, 0, 0, 0);
    ctx->shadingFlags = 0x20;
    ctx->lightWeight = AColor(2, 2, 2, 2);
    ctx->levelIndex = 9;
    ctx->elements[1] = reinterpret_cast<RenderElementValues*>(ctx);
    ASSERT_TRUE(ctx->lightResults.add(4, AColor(1, 2, 3, 4)));
    const int64_t serial = ctx->serial;
    KeltoContext* const block = ctx;
    td->releaseContext(ctx);

    ctx = td->acquireContext();
    ASSERT_EQ(ctx, block) << "the pool gives the same block back";
    const KeltoContext fresh;
    EXPECT_EQ(ctx->renderer, &r);
    EXPECT_EQ(ctx->threadData, td);
    EXPECT_EQ(ctx->serial, serial + 1);
    EXPECT_EQ(ctx->lightResults.allocator, &td->resultsAllocator);
    EXPECT_EQ(ctx->rayFlags, fresh.rayFlags);
    EXPECT_EQ(ctx->parent, nullptr);
    EXPECT_EQ(ctx->tmax, fresh.tmax);
    EXPECT_TRUE(same(ctx->throughput, fresh.throughput));
    EXPECT_EQ(ctx->mediumTransmittance[2], 1.0f);
    EXPECT_EQ(ctx->enclosingCount, 0);
    EXPECT_EQ(ctx->enclosing[3].object, nullptr);
    EXPECT_EQ(ctx->hit.index, -1);
    EXPECT_EQ(ctx->hit.shadeable, nullptr);
    EXPECT_EQ(ctx->hitKind, 0);
    EXPECT_TRUE(same(ctx->result.alpha, fresh.result.alpha));
    EXPECT_EQ(ctx->shadingFlags, 0u);
    EXPECT_TRUE(same(ctx->lightWeight, fresh.lightWeight));
    EXPECT_EQ(ctx->levelIndex, 0);
    EXPECT_EQ(ctx->elements[1], nullptr);
    EXPECT_EQ(ctx->lightResults.present, 0u);
    EXPECT_EQ(ctx->lightResults.colours, nullptr);

    // The colour block the first context gave back, taken by a new set.
    EXPECT_EQ(td->resultsAllocator.liveBlocks(), 0);
    LightingResult set;
    set.empty(&td->resultsAllocator);
    ASSERT_TRUE(set.add(0, AColor(0.5f, 0, 0, 0)));
    EXPECT_EQ(td->resultsAllocator.liveBlocks(), 1);
    EXPECT_FALSE(set.has(4));
    EXPECT_TRUE(same(set.get(4), AColor()));
    ASSERT_TRUE(set.add(4, AColor(1, 1, 1, 1)));
    EXPECT_TRUE(same(set.get(4), AColor(1, 1, 1, 1))) << "written, not summed onto the old colour";
    set.release();
    td->releaseContext(ctx);
}

// The enclosing-volume list: spawned contexts copy what the list holds
// whatever count was set by hand, adding to a list with a bad count stays
// inside it, and a pooled context comes back with every entry the renderer
// wrote cleared, also those a shortened count no longer covers.
TEST(KeltoTrace, EnclosingListsStayInsideTheirEntriesAndComeBackClear) {
    KeltoRenderer r;
    KeltoThreadData* td = r.getThreadData(0);
    int marker[3];
    struct Case {
        int count;
        int copied;
    };
    for (const Case& k : {Case{-3, 0}, Case{0, 0}, Case{2, 2}, Case{16, 16}, Case{17, 16}, Case{1000, 16}}) {
        SCOPED_TRACE(k.count);
        KeltoContext* ctx = td->acquireContext();
        for (int i = 0; i < KeltoContext::kMaxEnclosing; ++i) ctx->enclosing[i] = EnclosingVolume{&marker[i % 3], {i, 0, 0}};
        ctx->enclosingCount = k.count;
        KeltoContext* child = ctx->spawn(1);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->enclosingCount, k.copied);
        for (int i = 0; i < k.copied; ++i) EXPECT_EQ(child->enclosing[i].flags[0], i);
        for (int i = k.copied; i < KeltoContext::kMaxEnclosing; ++i) EXPECT_EQ(child->enclosing[i].object, nullptr);
        const bool room = k.count < KeltoContext::kMaxEnclosing;
        EXPECT_EQ(ctx->addEnclosingVolume(&marker[1], 7, 8, 9), room);
        if (k.count < 0) {
            EXPECT_EQ(ctx->enclosingCount, 1) << "a negative count starts the list again";
        }
        child->release();
        // Every entry was written by hand, so the block is cleared in full
        // once the count covers them all.
        ctx->enclosingCount = KeltoContext::kMaxEnclosing;
        td->releaseContext(ctx);
    }
    // Entries added through the renderer, then hidden by a shorter count.
    KeltoContext* ctx = td->acquireContext();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ctx->addEnclosingVolume(&marker[0], i, i, i));
    ctx->enclosingCount = 1;
    KeltoContext* copy = ctx->spawn(0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->enclosingCount, 1);
    EXPECT_EQ(copy->enclosing[4].flags[0], 4) << "a copy is the parent's block";
    KeltoContext* const copyBlock = copy;
    copy->release();
    KeltoContext* const block = ctx;
    td->releaseContext(ctx);
    KeltoContext* again[2] = {td->acquireContext(), td->acquireContext()};
    EXPECT_EQ(again[0], block);
    EXPECT_EQ(again[1], copyBlock);
    for (KeltoContext* c : again) {
        EXPECT_EQ(c->enclosingCount, 0);
        for (int i = 0; i < KeltoContext::kMaxEnclosing; ++i) EXPECT_EQ(c->enclosing[i].object, nullptr) << i;
        td->releaseContext(c);
    }
}

// A fresh ray (spawn kind 1) is a context at its defaults with its parent's
// ray state and nothing else of it, byte for byte, from a new block and from
// one the pool gave back after a ray that wrote all over it.
TEST(KeltoTrace, AFreshRayIsItsParentsRayStateOnAContextAtItsDefaults) {
    KeltoRenderer r;
    KeltoThreadData* td = r.getThreadData(0);
    KeltoContext* parent = td->acquireContext();
    int object[4];
    parent->rayFlags = KeltoContext::kRayCamera | KeltoContext::kRayShadow | KeltoContext::kRayReflect | (1ull << 40);
    parent->pathDepth = 3;
    parent->depth2 = 4;
    parent->rayKind = KeltoContext::kKindCamera;
    parent->rayType = 9;
    parent->time0 = 0.25;
    parent->time1 = 0.75;
    parent->mbTime = 0.5f;
    parent->currentObject = &object[0];
    parent->startObject = &object[1];
    parent->origin = Vector(1, 2, 3);
    parent->direction = Vector(0, 0.6f, 0.8f);
    parent->normDirection = Vector(0, 0.8f, 0.6f);
    parent->tmin = 0.5f;
    parent->tmax = 7;
    parent->throughput = AColor(0.5f, 0.25f, 0.125f, 1);
    parent->throughput2 = AColor(0.25f, 0.5f, 1, 2);
    parent->mediumTransmittance[3] = 0.5f;
    parent->mediumObject = &object[2];
    parent->mediumCounter = 5;
    parent->reentryCounter = 6;
    ASSERT_TRUE(parent->addEnclosingVolume(&object[3], 1, 2, 3));
    ASSERT_TRUE(parent->addEnclosingVolume(&object[2], 4, 5, 6));
    parent->hitDist = 2.5f;
    parent->hitPoint = Vector(4, 5, 6);
    parent->normal = Vector(1, 0, 0);
    parent->geomNormal = Vector(0, 1, 0);
    parent->facingNormal = Vector(0, 0, 1);
    parent->contextVectorA = Vector(7, 8, 9);
    parent->hit.index = 11;
    parent->hitKind = 2;
    parent->tracedColor = AColor(1, 1, 1, 1);
    parent->result.alpha = AColor(0, 0, 0, 0);
    parent->diffuseColor = AColor(0.75f, 0.5f, 0.25f, 1);
    parent->shadingFlags = 0x20;
    parent->misOn = 1;
    parent->lightColor = AColor(2, 2, 2, 2);
    parent->hostLight = &object[1];
    parent->derivKind = 2;
    parent->lightWeight = AColor(3, 3, 3, 3);
    parent->touchedLights = 5;
    parent->levelIndex = 4;
    parent->recordIndex = 12;
    parent->rayTag = 13;
    parent->sampleOffset = 14;
    parent->randomLevel = 2;
    parent->samplerCounters[1] = 15;
    ElementManager manager;
    parent->elementManager = &manager;

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "a new block" : "a pooled block");
        KeltoContext* c = parent->spawn(1);
        ASSERT_NE(c, nullptr);
        // The expected context: the defaults, the parent's ray state, and
        // what the spawn itself sets (level, tag, serial, random state).
        alignas(KeltoContext) unsigned char storage[sizeof(KeltoContext)];
        std::memset(storage, 0, sizeof(storage));
        KeltoContext& want = *new (storage) KeltoContext;
        want.renderer = &r;
        want.threadData = td;
        want.parent = parent;
        want.rayFlags = KeltoContext::kRayReflect | (1ull << 40);
        want.pathDepth = parent->pathDepth;
        want.depth2 = parent->depth2;
        want.time0 = parent->time0;
        want.time1 = parent->time1;
        want.mbTime = parent->mbTime;
        want.currentObject = parent->currentObject;
        want.origin = parent->hitPoint;
        want.direction = parent->direction;
        want.normDirection = parent->normDirection;
        want.throughput = parent->throughput;
        want.throughput2 = parent->throughput2;
        for (int i = 0; i < 4; ++i) want.mediumTransmittance[i] = parent->mediumTransmittance[i];
        want.mediumObject = parent->mediumObject;
        want.enclosingCount = want.enclosingUsed = 2;
        want.enclosing[0] = parent->enclosing[0];
        want.enclosing[1] = parent->enclosing[1];
        want.hitPoint = parent->hitPoint;
        want.normal = parent->normal;
        want.geomNormal = parent->geomNormal;
        want.facingNormal = parent->facingNormal;
        want.diffuseColor = parent->diffuseColor;
        want.sampleOffset = parent->sampleOffset;
        want.recordIndex = parent->recordIndex;
        want.elementManager = parent->elementManager;
        want.lightResults.allocator = &td->resultsAllocator;
        want.levelIndex = parent->levelIndex + 1;
        want.randomLevel = parent->randomLevel + 1;
        want.randomState = c->randomState;
        want.serial = c->serial;
        EXPECT_EQ(std::memcmp(c, &want, offsetof(KeltoContext, enclosing)), 0);
        for (int i = 0; i < KeltoContext::kMaxEnclosing; ++i) {
            EXPECT_EQ(c->enclosing[i].object, want.enclosing[i].object) << i;
            for (int k = 0; k < 3; ++k) EXPECT_EQ(c->enclosing[i].flags[k], want.enclosing[i].flags[k]) << i;
        }
        EXPECT_EQ(c->mediumCounter, 0);
        EXPECT_EQ(c->hit.index, -1);
        EXPECT_EQ(c->startObject, nullptr);
        EXPECT_EQ(c->tmax, 1e18f);
        // Written all over before it goes back to the pool.
        std::memset(static_cast<void*>(&c->contextVectorA), 0x5a,
                    offsetof(KeltoContext, enclosingUsed) - offsetof(KeltoContext, contextVectorA));
        c->lightResults = LightingResult();
        c->mediumCounter = 9;
        c->hitDist = 9;
        c->release();
    }
    td->releaseContext(parent);
}

TEST(KeltoTrace, ContextsComeBackToTheirPoolAndSpawnedOnesCarryTheParentsState) {
    test_support::LiveBlocks blocks;
    {
        KeltoRenderer r;
        KeltoThreadData* td = r.getThreadData(0);
        KeltoContext* ctx = td->acquireContext();
        ctx->hitPoint = Vector(1, 2, 3);
        ctx->time0 = 0.25;
        ctx->time1 = 0.75;
        ctx->mbTime = 0.5f;
        ctx->pathDepth = 2;
        ctx->throughput = AColor(0.5f, 0.5f, 0.5f, 1);
        ctx->rayFlags = KeltoContext::kRayCamera;
        KeltoContext* c = ctx->spawn(1);
        EXPECT_EQ(c->parent, ctx);
        EXPECT_EQ(c->levelIndex, 1);
        EXPECT_EQ(c->origin, Vector(1, 2, 3));
        EXPECT_EQ(c->time1, 0.75);
        EXPECT_EQ(c->mbTime, 0.5f);
        EXPECT_EQ(c->tmax, 1e18f);
        EXPECT_EQ(c->rayFlags & KeltoContext::kRayCamera, 0u);
        KeltoContext* copy = ctx->spawn(0);
        EXPECT_EQ(copy->pathDepth, 2);
        EXPECT_EQ(copy->rayFlags, KeltoContext::kRayCamera);
        KeltoContext* refl = ctx->spawnRay(0x8000, AColor(0.5f, 1, 1, 1));
        EXPECT_EQ(refl->pathDepth, 3);
        EXPECT_EQ(refl->rayType, 0x8000);
        EXPECT_EQ(refl->throughput.r, 0.25f);
        EXPECT_EQ(td->liveContexts(), 4);
        for (KeltoContext* k : {refl, copy, c, ctx}) k->release();
        EXPECT_EQ(td->liveContexts(), 0);
        // Under allocation failure spawn answers null once the pool is used up.
        KeltoContext* root = td->acquireContext();
        KeltoContext* got[8];
        size_t gotCount = 0;
        bool sawNull = false;
        {
            kelto_test::FaultScope fail(-1);
            for (int i = 0; i < 8 && !sawNull; ++i) {
                KeltoContext* k = root->spawn(1);
                if (k)
                    got[gotCount++] = k;
                else
                    sawNull = true;
            }
        }
        EXPECT_TRUE(sawNull);
        EXPECT_EQ(gotCount, 3u);  // the pool held four, root took one
        for (size_t i = 0; i < gotCount; ++i) got[i]->release();
        root->release();
    }
    blocks.expectLeakFree();
}

TEST(KeltoTrace, NextHitFindsTheNearestHitWithoutShading) {
    KeltoRenderer r;
    RecordingShadeable s(AColor(1, 1, 1, 1));
    PlanePrimitive a(Vector(0, 0, -1), Vector(0, 0, 1), &s), b(Vector(0, 0, -3), Vector(0, 0, 1), &s);
    r.addPrimitive(&a);
    r.addPrimitive(&b);
    KeltoContext* ctx = r.getThreadData(0)->acquireContext();
    ctx->origin = Vector(0, 0, 0);
    ctx->direction = Vector(0, 0, -1);
    ASSERT_TRUE(ctx->nextHit());
    EXPECT_FLOAT_EQ(ctx->hitDist, 1);
    EXPECT_EQ(ctx->hit.backFace, 0);
    ctx->tmin = ctx->hitDist * 1.000001f;
    ASSERT_TRUE(ctx->nextHit());
    EXPECT_FLOAT_EQ(ctx->hitDist, 3);
    ctx->tmin = ctx->hitDist * 1.000001f;
    EXPECT_FALSE(ctx->nextHit());
    EXPECT_TRUE(s.shades.empty());
    // Going the other way the planes are left through their back.
    ctx->origin = Vector(0, 0, -5);
    ctx->direction = Vector(0, 0, 1);
    ctx->tmin = 0;
    ASSERT_TRUE(ctx->nextHit());
    EXPECT_EQ(ctx->hit.backFace, 1);
    ctx->release();
}


// Records every segment, adds its glow to the colour seen and lets half of
// the light through.
class HalfGlow : public RaySegmentShader {
public:
    struct Segment {
        Vector start, end;
        bool shadow;
    };
    void shadeSegment(KeltoContext* ctx, const Vector& start, const Vector& end, AColor& colour,
                      AColor& transparency) override {
        std::lock_guard<std::mutex> lock(mutex);
        segments.push_back(Segment{start, end, ctx->isShadowRay()});
        EXPECT_EQ(transparency.r, 1.0f);
        colour = AColor(colour.r * 0.5f + glow, colour.g * 0.5f, colour.b * 0.5f, colour.a);
        transparency = AColor(0.5f, 0.5f, 0.5f, 0.5f);
    }
    float glow = 0.25f;
    std::mutex mutex;
    std::vector<Segment> segments;
};

TEST(KeltoTrace, TheSegmentShaderSeesEachRayFromItsStartToWhereItEnded) {
    KeltoRenderer r;
    SurfaceShadeable wall{AColor(), AColor()};
    wall.emission = AColor(1, 1, 1, 0);
    PlanePrimitive plane(Vector(0, 0, -2), Vector(0, 0, 1), &wall);
    r.addPrimitive(&plane);
    HalfGlow glow;
    r.setSegmentShader(&glow);

    // A camera ray stopped by the wall: the segment ends on it, the wall's
    // colour is seen through the effect, which takes half the opacity left.
    KeltoContext* ctx = traceRay(r, Vector(0, 0, 0), Vector(0, 0, -1));
    ASSERT_EQ(glow.segments.size(), 1u);
    EXPECT_FLOAT_EQ(glow.segments[0].end.z, -2.0f);
    EXPECT_FLOAT_EQ(glow.segments[0].start.z, 0.0f);
    EXPECT_FLOAT_EQ(ctx->tracedColor.r, 0.5f + 0.25f);
    EXPECT_FLOAT_EQ(ctx->tracedOpacity.a, 1.0f);  // the wall is opaque
    r.releaseContext(ctx);

    // A ray that misses ends at its far end; its opacity is the effect's.
    ctx = traceRay(r, Vector(0, 0, 0), Vector(0, 0, 1));
    ASSERT_EQ(glow.segments.size(), 2u);
    EXPECT_FLOAT_EQ(glow.segments[1].end.z, 1e18f);
    EXPECT_FLOAT_EQ(ctx->tracedColor.r, 0.25f);
    EXPECT_FLOAT_EQ(ctx->tracedOpacity.a, 0.5f);
    r.releaseContext(ctx);

    // Shadow rays pass through it too and keep no colour.
    ctx = traceRay(r, Vector(0, 0, 0), Vector(0, 0, 1), KeltoContext::kRayShadow);
    ASSERT_EQ(glow.segments.size(), 3u);
    EXPECT_TRUE(glow.segments[2].shadow);
    EXPECT_FLOAT_EQ(ctx->tracedColor.r, 0.0f);
    EXPECT_FLOAT_EQ(ctx->tracedOpacity.r, 0.5f);
    r.releaseContext(ctx);

    // Without it the ray is as before.
    r.setSegmentShader(nullptr);
    ctx = traceRay(r, Vector(0, 0, 0), Vector(0, 0, 1));
    EXPECT_FLOAT_EQ(ctx->tracedOpacity.a, 0.0f);
    EXPECT_EQ(glow.segments.size(), 3u);
    r.releaseContext(ctx);
}

}  // namespace
}  // namespace krender_tests
