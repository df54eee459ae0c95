// The basic grid light cache: creation through the volume, allocation and
// its failure, voxels computed once through the Illuminator and
// interpolated, the probe colour, the ray flags and sample index of a voxel's
// lighting call, the voxels that are never stored, and rays shaded through
// the cache against direct lighting.
#include "kelto_render_max/volume_shader/grid_light_cache.h"

#include "kelto_render_max/volume_shader/cell_weights.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/volume_shader/illuminator.h"
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/page_faults.h"
#include "tests/support/log_capture.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_illuminator.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using KUtils::Color;
using KUtils::Vector;
using fixtures::TestIlluminator;
typedef VolumeShader::CdlGridLightCacheBasic BasicCache;
typedef VolumeShader::Illuminator Il;

// A light that is linear in the grid point, so trilinear interpolation of
// the voxels gives it back exactly.
Color linearLight(const Vector& p) { return Color(1.0f + p.x + 2.0f * p.y + 4.0f * p.z, 2.0f + p.x, 3.0f + p.z); }

// A volume with a self-illumination map of constant light.
class SelfLitShader : public VolumeShader {
public:
    Color& sampleSelfIllumination(Color& out, const Vector&) override {
        out = selfLight;
        return out;
    }
    Color selfLight;
};

class GridLightCache : public ::testing::Test {
protected:
    void SetUp() override {
        const int size[3] = {5, 4, 3};
        shader.setGridSize(size);
        shader.renderFlags |= VolumeShader::kFlagLightCache;
        ASSERT_TRUE(shader.allocateGridLightCache());
        cache = dynamic_cast<BasicCache*>(shader.lightCache);
        ASSERT_NE(cache, nullptr);
        il.mode = TestIlluminator::kField;
        il.field = linearLight;
        il.record = true;
        il.setVolume(&shader);
    }

    Color look(const Vector& p) {
        Color out(9, 9, 9);
        cache->getLight(out, &shader, p, &il);
        return out;
    }

    long long missingVoxels() const {
        long long missing = 0;
        for (long long e = 0; e < cache->voxelCount(); ++e) missing += BasicCache::isMissing(cache->voxel(e).r);
        return missing;
    }

    SelfLitShader shader;
    BasicCache* cache = nullptr;
    TestIlluminator il;
};

void expectColorNear(const Color& a, const Color& b, const std::string& what) {
    const float tol = 1e-4f * (1.0f + std::fabs(b.r) + std::fabs(b.g) + std::fabs(b.b));
    EXPECT_NEAR(a.r, b.r, tol) << what;
    EXPECT_NEAR(a.g, b.g, tol) << what;
    EXPECT_NEAR(a.b, b.b, tol) << what;
}

TEST_F(GridLightCache, VolumeMakesAndAllocatesABasicCacheOfMissingVoxels) {
    EXPECT_TRUE(shader.usesGridLightCache());
    EXPECT_EQ(cache->voxelCount(), 5 * 4 * 3);
    EXPECT_EQ(missingVoxels(), 5 * 4 * 3);

    const int two[3] = {2, 2, 2};
    shader.setGridSize(two);
    cache = dynamic_cast<BasicCache*>(shader.lightCache);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->voxelLight.count, 0);  // created empty
    ASSERT_TRUE(shader.allocateGridLightCache());
    EXPECT_EQ(cache->voxelCount(), 8);
    EXPECT_EQ(missingVoxels(), 8);
}

// Points inside, on and beyond the grid's edges: the light of the point
// clamped into the grid, from exactly the voxels its corners name.
TEST_F(GridLightCache, InterpolatesTheVoxelsAroundAPoint) {
    struct Case {
        Vector p;
        int computed;  // voxels lit by a fresh cache
    } cases[] = {
        {Vector(1.25f, 2.5f, 0.75f), 8},  {Vector(0, 0, 0), 8},
        {Vector(3.9f, 2.99f, 1.01f), 8},  {Vector(4.0f, 1.5f, 0.5f), 4},
        {Vector(7.0f, 1.5f, 0.5f), 4},    {Vector(1.5f, 3.0f, 0.5f), 4},
        {Vector(4.0f, 3.0f, 0.5f), 2},    {Vector(4.0f, 3.0f, 2.0f), 1},
        {Vector(9.0f, 9.0f, 9.0f), 1},    {Vector(-1.0f, 1.5f, 0.5f), 8},
        {Vector(-5.0f, -2.0f, -1.0f), 8},
    };
    for (const Case& c : cases) {
        cache->reset();
        il.directLightCalls = 0;
        const Vector clamped(std::min(std::max(c.p.x, 0.0f), 4.0f), std::min(std::max(c.p.y, 0.0f), 3.0f),
                             std::min(std::max(c.p.z, 0.0f), 2.0f));
        const std::string what =
            "point " + std::to_string(c.p.x) + " " + std::to_string(c.p.y) + " " + std::to_string(c.p.z);
        expectColorNear(look(c.p), linearLight(clamped), what);
        EXPECT_EQ(il.directLightCalls, c.computed) << what;
        EXPECT_EQ(missingVoxels(), 60 - c.computed) << what;

        // The second look-up reads the stored voxels only.
        const Color first = look(c.p);
        const Color second = look(c.p);
        EXPECT_EQ(il.directLightCalls, c.computed) << what;
        EXPECT_EQ(first.r, second.r) << what;
        EXPECT_EQ(first.g, second.g) << what;
        EXPECT_EQ(first.b, second.b) << what;
    }
}

TEST_F(GridLightCache, ResetMakesEveryVoxelMissingAgain) {
    look(Vector(1.5f, 1.5f, 1.5f));
    ASSERT_EQ(il.directLightCalls, 8);
    cache->reset();
    EXPECT_EQ(missingVoxels(), 60);
    look(Vector(1.5f, 1.5f, 1.5f));
    EXPECT_EQ(il.directLightCalls, 16);

    // A new frame's allocation also starts from missing voxels.
    ASSERT_TRUE(shader.allocateGridLightCache());
    EXPECT_EQ(missingVoxels(), 60);
}

// Each voxel is lit at its grid point with the voxel's seed as sample
// index and flags 0x1, 0x2 and 0x4; afterwards the flags and the index are
// as before.
TEST_F(GridLightCache, LightsAVoxelWithItsSeedAndFlags) {
    const uint32_t entryFlags[] = {0u, Il::kRayCamera | Il::kRayShadow, Il::kRayInLightCache | Il::kRaySecondary};
    for (uint32_t entry : entryFlags) {
        cache->reset();
        il.lightCalls.clear();
        il.rayFlags = entry;
        il.sampleIndex = 42;
        look(Vector(2.5f, 1.5f, 0.5f));
        EXPECT_EQ(il.rayFlags, entry);
        EXPECT_EQ(il.sampleIndex, 42);
        ASSERT_EQ(il.lightCalls.size(), 8u);
        for (const TestIlluminator::LightCall& call : il.lightCalls) {
            const long long e =
                (long long)call.gridPoint.x + 5 * ((long long)call.gridPoint.y + 4 * (long long)call.gridPoint.z);
            EXPECT_EQ(call.rayFlags, entry | 0x7u) << "voxel " << e;
            EXPECT_EQ(uint32_t(call.sampleIndex), BasicCache::voxelSeed(e)) << "voxel " << e;
            EXPECT_EQ(call.volume, &shader);
        }
    }
}

TEST_F(GridLightCache, ResetClearsInPlaceWhenNoFreshBlockCanBeHad) {
    look(Vector(1.5f, 1.5f, 1.5f));
    {
        kelto_test::FaultScope fault(1);
        cache->reset();
    }
    EXPECT_EQ(cache->voxelCount(), 60);
    EXPECT_EQ(missingVoxels(), 60);
    expectColorNear(look(Vector(1.5f, 1.5f, 1.5f)), linearLight(Vector(1.5f, 1.5f, 1.5f)), "after reset");
    EXPECT_EQ(il.directLightCalls, 16);
}

// A voxel whose query throws is given back: the flags and sample index are
// restored and the next look-up computes it (a voxel left taken would make
// it wait for ever).
TEST_F(GridLightCache, AVoxelWhoseQueryThrowsIsComputedByTheNextLookUp) {
    int throws = 1;
    il.field = [&throws](const Vector& g) {
        if (g.x == 2.0f && throws > 0) {
            --throws;
            throw std::runtime_error("query failed");
        }
        return linearLight(g);
    };
    il.sampleIndex = 42;
    const Vector p(1.5f, 1.5f, 0.5f);
    EXPECT_THROW(look(p), std::runtime_error);
    EXPECT_EQ(il.rayFlags, 0u);
    EXPECT_EQ(il.sampleIndex, 42);
    EXPECT_TRUE(BasicCache::isMissing(cache->voxel(2 + 5 * 1).r));
    expectColorNear(look(p), linearLight(p), "after the throw");
    EXPECT_EQ(missingVoxels(), 60 - 8);
}

// Lighting a voxel may shade the same volume again, with an illuminator of
// its own: that look-up meets the voxel being computed and computes it
// itself rather than waiting for it.
TEST_F(GridLightCache, ALookUpNestedInAVoxelsQueryDoesNotWaitForIt) {
    TestIlluminator inner;
    inner.mode = TestIlluminator::kField;
    inner.field = linearLight;
    inner.setVolume(&shader);
    Color nested(0, 0, 0);
    bool entered = false;
    il.field = [&](const Vector& g) {
        if (!entered && g.x == 1.0f && g.y == 1.0f && g.z == 1.0f) {
            entered = true;
            cache->getLight(nested, &shader, Vector(1.25f, 1.5f, 1.0f), &inner);
        }
        return linearLight(g);
    };
    const Vector p(1.5f, 1.5f, 1.5f);
    expectColorNear(look(p), linearLight(p), "outer");
    ASSERT_TRUE(entered);
    expectColorNear(nested, linearLight(Vector(1.25f, 1.5f, 1.0f)), "nested");
    // The outer query stored the voxel; the nested one did not store it twice.
    EXPECT_EQ(cache->voxel(1 + 5 * (1 + 4 * 1)).r, linearLight(Vector(1, 1, 1)).r);
}

TEST(GridLightCacheSeed, DependsOnlyOnTheVoxel) {
    struct Case {
        long long voxel;
        uint32_t seed;
    } cases[] = {
        {0, 642698348u}, {1, 3332895033u}, {7, 3614037960u}, {12345, 3269326965u}, {12345 + (1ll << 32), 3269326965u}};
    for (const Case& c : cases) EXPECT_EQ(BasicCache::voxelSeed(c.voxel), c.seed) << c.voxel;
}

TEST_F(GridLightCache, ProbeColourFollowsTheReduction) {
    struct Case {
        float reduction;
        float probe;
    } cases[] = {{0.0f, 1.0f},   {0.5f, 0.5f},  {0.999f, 0.001f},
                 {1.0f, 0.001f}, {-3.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.001f}};
    const Vector p(1.5f, 0.5f, 1.25f);
    for (const Case& c : cases) {
        shader.settings.lightCacheReduction = c.reduction;
        cache->reset();
        il.lightCalls.clear();
        // Scaled back by the probe: the light per unit diffuse colour.
        expectColorNear(look(p), linearLight(p), "reduction " + std::to_string(c.reduction));
        ASSERT_FALSE(il.lightCalls.empty());
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(il.lightCalls[0].diffuse[k], c.probe, 1e-6f) << "reduction " << c.reduction;
    }
}

// A voxel whose light is too large is never stored: the look-up lights the
// point itself with a white probe, outside the light cache.
TEST_F(GridLightCache, TooBrightVoxelFallsBackToDirectLight) {
    il.field = [](const Vector& p) { return p.x == 2.0f ? Color(1e21f, 0, 0) : linearLight(p); };
    const Vector p(1.5f, 0.5f, 0.5f);
    expectColorNear(look(p), linearLight(p), "direct");
    ASSERT_FALSE(il.lightCalls.empty());
    const TestIlluminator::LightCall& last = il.lightCalls.back();
    EXPECT_EQ(last.gridPoint.x, p.x);
    EXPECT_EQ(last.rayFlags, 0u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(last.diffuse[k], 1.0f);
    EXPECT_EQ(cache->voxel(2).r, -1.0f);
    EXPECT_EQ(il.rayFlags, 0u);
}

TEST_F(GridLightCache, NotANumberVoxelAddsNothingAndIsLitAgain) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    il.field = [nan](const Vector& p) { return p.x >= 1.0f ? Color(nan, 5, 5) : Color(1, 2, 3); };
    const Vector p(0.5f, 0.0f, 0.0f);  // voxels 0 and 1 on x, weight 0.5 each
    const Color out = look(p);
    EXPECT_FLOAT_EQ(out.r, 0.5f);
    EXPECT_FLOAT_EQ(out.g, 1.0f);
    EXPECT_FLOAT_EQ(out.b, 1.5f);
    const int calls = il.directLightCalls;
    look(p);
    EXPECT_GT(il.directLightCalls, calls);
    EXPECT_TRUE(BasicCache::isMissing(cache->voxel(1).r));
}

TEST_F(GridLightCache, AddsSelfIlluminationToComputedVoxels) {
    const int mapSize[3] = {1, 1, 1};
    ASSERT_TRUE(shader.selfIllumMap.allocate(mapSize));
    shader.selfLight = Color(0.25f, 0.5f, 1.0f);
    il.mode = TestIlluminator::kConstant;
    il.constantLight = Color(1, 1, 1);
    const Vector p(1.5f, 1.5f, 1.5f);
    expectColorNear(look(p), Color(1, 1, 1), "switched off");
    cache->reset();
    shader.settings.selfIllumination = true;
    expectColorNear(look(p), Color(1.25f, 1.5f, 2.0f), "switched on");
}

TEST(GridLightCacheMemory, ShortageIsReportedAndTheVolumeLightsDirectly) {
    test_support::LiveBlocks blocks;
    {
        VolumeShader shader;
        const int size[3] = {10, 10, 10};
        shader.setGridSize(size);
        shader.renderFlags |= VolumeShader::kFlagLightCache;
        test_support::LogCapture log;
        {
            kelto_test::FaultScope fault(1);
            EXPECT_FALSE(shader.allocateGridLightCache());
        }
        EXPECT_NE(log.text().find("CdlGridLightCacheBasic::allocateGridLightCache: Not enough memory for the "
                                  "Volume Light Cache! Requested 1000\n"),
                  std::string::npos)
            << log.text();
        EXPECT_FALSE(shader.renderFlags & VolumeShader::kFlagLightCache);
        EXPECT_TRUE(shader.outOfMemory);
        EXPECT_FALSE(shader.usesGridLightCache());
        EXPECT_EQ(static_cast<BasicCache*>(shader.lightCache)->voxelLight.count, 0);

        // The creation itself can fail too: no cache, no crash.
        {
            kelto_test::FaultScope fault(1);
            shader.setGridSize(size);
        }
        EXPECT_EQ(shader.lightCache, nullptr);
    }
    blocks.expectLeakFree();
}

TEST(GridLightCacheMemory, ImpossibleSizesFailWithoutAllocating) {
    const int sizes[][3] = {{1 << 30, 1 << 30, 1 << 30}, {2147483647, 2147483647, 4}};
    for (const auto& size : sizes) {
        BasicCache cache;
        test_support::LogCapture log;
        EXPECT_FALSE(cache.allocateGridLightCache(nullptr, size));
        EXPECT_EQ(cache.voxelLight.count, 0);
        EXPECT_NE(log.text().find("Not enough memory for the Volume Light Cache! Requested "), std::string::npos);
    }
}

// A cache not allocated for the volume's grid is never read: the point is
// lit directly.
TEST(GridLightCacheMemory, UnallocatedCacheLightsDirectly) {
    VolumeShader shader;
    const int size[3] = {3, 3, 3};
    shader.setGridSize(size);
    BasicCache cache;
    TestIlluminator il;
    il.mode = TestIlluminator::kField;
    il.field = linearLight;
    Color out;
    cache.getLight(out, &shader, Vector(1, 1, 1), &il);
    expectColorNear(out, linearLight(Vector(1, 1, 1)), "unallocated");
    EXPECT_EQ(il.directLightCalls, 1);
    EXPECT_EQ(il.rayFlags, 0u);
}

// Rays through a lit box of smoke give nearly the colour of direct lighting
// when lit through the cache, which lights each voxel at most once.
TEST(GridLightCacheShading, RaysThroughTheCacheMatchDirectLighting) {
    const int size[3] = {12, 12, 12};
    const int lo[3] = {0, 0, 0}, hi[3] = {11, 11, 11};
    CindralFrameData* frame = fixtures::makeUniformBox(size, lo, hi, 1.0f, {GridChannels::ChSmoke});
    ASSERT_NE(frame, nullptr);
    Color colours[2];
    int calls[2] = {0, 0};
    for (int cached = 0; cached < 2; ++cached) {
        fixtures::TestVolumeShader shader;
        fixtures::ShaderSetup setup;
        setup.frame = frame;
        setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
        setup.settings.smokeLogTransmittance = -0.2f;
        setup.settings.renderStep = 0.05f;
        setup.settings.constantColor = Color(0.5f, 0.75f, 1.0f);
        setup.renderFlags = VolumeShader::kFlagDiffuse | (cached ? uint32_t(VolumeShader::kFlagLightCache) : 0u);
        ASSERT_TRUE(fixtures::prepareShader(shader, setup));
        if (cached) {
            CDLUtils::deleteAndClear(&shader.lightCache);
            shader.lightCache = shader.VolumeShader::createGridLightCache();
            shader.renderFlags |= VolumeShader::kFlagLightCache;
            ASSERT_TRUE(shader.allocateGridLightCache());
            ASSERT_TRUE(shader.usesGridLightCache());
        }
        TestIlluminator il;
        il.mode = TestIlluminator::kField;
        il.field = linearLight;
        il.rayFlags = Il::kRayCamera;  // a camera ray lights its samples
        VolumeShader* list[1] = {&shader};
        for (int ray = 0; ray < 4; ++ray) {
            Color colour, alpha;
            const float y = 2.3f + 2.0f * float(ray);
            shadeVolumeList(nullptr, Vector(-3.0f, y, 5.5f), Vector(15.0f, y, 6.5f), &colour, &alpha, &il, 0.0f, list,
                            1, 0, 1.0f, 0);
            colours[cached].r += colour.r;
            colours[cached].g += colour.g;
            colours[cached].b += colour.b;
        }
        calls[cached] = il.directLightCalls;
        if (cached) {
            // The same rays again read only stored voxels.
            for (int ray = 0; ray < 4; ++ray) {
                Color colour, alpha;
                const float y = 2.3f + 2.0f * float(ray);
                shadeVolumeList(nullptr, Vector(-3.0f, y, 5.5f), Vector(15.0f, y, 6.5f), &colour, &alpha, &il, 0.0f,
                                list, 1, 0, 1.0f, 0);
            }
            EXPECT_EQ(il.directLightCalls, calls[cached]);
        }
        EXPECT_EQ(il.rayFlags, uint32_t(Il::kRayCamera));
    }
    ASSERT_GT(colours[0].r, 0.0f);
    EXPECT_NEAR(colours[1].r, colours[0].r, 0.01f * colours[0].r);
    EXPECT_NEAR(colours[1].g, colours[0].g, 0.01f * colours[0].g);
    EXPECT_NEAR(colours[1].b, colours[0].b, 0.01f * colours[0].b);
    // Each ray's samples lie among 13 x 2 x 2 voxels.
    EXPECT_LE(calls[1], 4 * 13 * 2 * 2);
    EXPECT_GT(calls[0], 2 * calls[1]);
    releaseFrameData(frame);
}

// The brick layout gives every voxel its own slot within the array, and the
// slot is the sum of the per-axis terms the look-ups add; a large grid packs
// each aligned 16x8x8 block into one run of 1024 slots, and a flat grid
// pads little.
TEST(GridLightCacheLayout, EveryVoxelHasItsOwnSlotInBricks) {
    struct Case {
        int n[3];
        long long maxSlots;  // the padding allowed
    } cases[] = {
        {{1, 1, 1}, 1},          {{5, 4, 3}, 8 * 4 * 4},       {{16, 8, 8}, 1024},
        {{17, 9, 9}, 32 * 16 * 16}, {{300, 200, 1}, 320 * 224}, {{1, 3, 1000}, 4 * 1024},
        {{37, 19, 70}, 48 * 24 * 72},
    };
    for (const Case& c : cases) {
        LightCacheCell::BrickLayout layout;
        ASSERT_TRUE(layout.set(c.n));
        const std::string what = std::to_string(c.n[0]) + "x" + std::to_string(c.n[1]) + "x" + std::to_string(c.n[2]);
        EXPECT_EQ(layout.voxels(), (long long)c.n[0] * c.n[1] * c.n[2]) << what;
        EXPECT_GE(layout.slots(), layout.voxels()) << what;
        EXPECT_LE(layout.slots(), c.maxSlots) << what;
        EXPECT_TRUE(layout.sameGrid(c.n)) << what;
        std::vector<bool> used(size_t(layout.slots()), false);
        long long e = 0, clashes = 0, wrong = 0;
        for (int z = 0; z < c.n[2]; ++z)
            for (int y = 0; y < c.n[1]; ++y)
                for (int x = 0; x < c.n[0]; ++x, ++e) {
                    const long long s = layout.slotOf(e);
                    ASSERT_GE(s, 0) << what;
                    ASSERT_LT(s, layout.slots()) << what;
                    wrong += s != layout.term(0, x) + layout.term(1, y) + layout.term(2, z);
                    clashes += used[size_t(s)];
                    used[size_t(s)] = true;
                }
        EXPECT_EQ(clashes, 0) << what;
        EXPECT_EQ(wrong, 0) << what;
        EXPECT_EQ(layout.slotOf(-1), -1) << what;
        EXPECT_EQ(layout.slotOf(layout.voxels()), -1) << what;
    }

    const int big[3] = {64, 40, 24};
    LightCacheCell::BrickLayout layout;
    ASSERT_TRUE(layout.set(big));
    const int origins[][3] = {{0, 0, 0}, {16, 8, 8}, {48, 32, 16}};
    for (const auto& o : origins) {
        long long lo = layout.slots(), hi = -1;
        for (int z = o[2]; z < o[2] + 8; ++z)
            for (int y = o[1]; y < o[1] + 8; ++y)
                for (int x = o[0]; x < o[0] + 16; ++x) {
                    lo = std::min(lo, layout.slot(x, y, z));
                    hi = std::max(hi, layout.slot(x, y, z));
                }
        EXPECT_EQ(hi - lo, 1023) << o[0] << " " << o[1] << " " << o[2];
        EXPECT_EQ(lo % 1024, 0);
    }

    // No voxels: an empty layout; slots beyond the array index: refused.
    const int none[3] = {0, 5, 5}, huge[3] = {2147483647, 2147483647, 2147483647};
    ASSERT_TRUE(layout.set(none));
    EXPECT_EQ(layout.slots(), 0);
    EXPECT_EQ(layout.slotOf(0), -1);
    EXPECT_FALSE(layout.set(huge));
    EXPECT_EQ(layout.slots(), 0);
}

// Look-ups across the bricks of grids larger than one brick, flat ones
// included, interpolate the voxels around the point, each lit once.
TEST(GridLightCacheLayout, LookUpsAcrossBricksInterpolateTheirVoxels) {
    const int sizes[][3] = {{37, 19, 11}, {300, 5, 1}, {2, 1, 40}};
    for (const auto& size : sizes) {
        VolumeShader shader;
        shader.setGridSize(size);
        BasicCache cache;
        ASSERT_TRUE(cache.allocateGridLightCache(&shader, size));
        TestIlluminator il;
        il.mode = TestIlluminator::kField;
        il.field = linearLight;
        il.setVolume(&shader);
        std::mt19937 rng(7);
        for (int i = 0; i < 400; ++i) {
            Vector p;
            for (int a = 0; a < 3; ++a)
                p[a] = std::uniform_real_distribution<float>(0.0f, float(size[a] - 1))(rng);
            Color out;
            cache.getLight(out, &shader, p, &il);
            expectColorNear(out, linearLight(p), "point " + std::to_string(i));
        }
        long long lit = 0;
        for (long long e = 0; e < cache.voxelCount(); ++e) lit += !BasicCache::isMissing(cache.voxel(e).r);
        EXPECT_EQ(il.directLightCalls, lit) << size[0] << "x" << size[1] << "x" << size[2];
        EXPECT_GT(lit, 0);
        // Indices outside the grid read missing and store nothing.
        for (long long e : {-1LL, cache.voxelCount(), cache.voxelLight.count}) {
            cache.setVoxel(e, Color(1, 1, 1));
            EXPECT_EQ(cache.voxel(e).r, -1.0f) << e;
        }
    }
}

}  // namespace

namespace {

using test_pages::kShadowMemory;
using test_pages::mappedPages;
using test_pages::threadFaults;

}  // namespace

// A cell on a page that no thread wrote is missing without being read, so
// its page is first mapped by the write that lights it: one fault per page
// and no copy of the shared zero page. Reading every voxel back maps nothing
// further.
TEST(GridLightCachePages, OnlyWrittenPagesAreMapped) {
    VolumeShader shader;
    const int size[3] = {256, 128, 64};
    shader.setGridSize(size);
    BasicCache cache;
    ASSERT_TRUE(cache.allocateGridLightCache(&shader, size));
    const size_t bytes = size_t(cache.voxelLight.count) * sizeof(Color);
    // Pages the allocator had mapped before (a reused block).
    const long long initial = mappedPages(cache.voxelLight.data, bytes);
    TestIlluminator il;
    il.mode = TestIlluminator::kField;
    il.field = linearLight;
    il.setVolume(&shader);

    // One look-up per brick, in a quarter of the bricks.
    const long long before = threadFaults();
    for (int z = 1; z < 64; z += 16)
        for (int y = 1; y < 128; y += 8)
            for (int x = 1; x < 256; x += 32) {
                const Vector p(float(x) + 0.5f, float(y) + 0.25f, float(z) + 0.75f);
                Color out;
                cache.getLight(out, &shader, p, &il);
                expectColorNear(out, linearLight(p), "first look-up");
            }
    const long long faults = threadFaults() - before;
    const long long written = mappedPages(cache.voxelLight.data, bytes);
    ASSERT_GT(written - initial, 100);
    if (!kShadowMemory) {
        EXPECT_LE(faults, written - initial + 16) << "a page read before its first write faults twice";
    }

    long long lit = 0;
    for (long long e = 0; e < cache.voxelCount(); ++e) lit += !BasicCache::isMissing(cache.voxel(e).r);
    EXPECT_EQ(lit, il.directLightCalls);
    EXPECT_EQ(mappedPages(cache.voxelLight.data, bytes), written);

    // After a reset the fresh block is unwritten again.
    cache.reset();
    const Vector p(100.5f, 60.5f, 30.5f);
    Color out;
    cache.getLight(out, &shader, p, &il);
    expectColorNear(out, linearLight(p), "after the reset");
}

// Without the page marks (no memory for them) every page is read: the cache
// still lights each voxel once.
TEST(GridLightCachePages, WithoutMarksEveryPageIsRead) {
    VolumeShader shader;
    const int size[3] = {40, 30, 20};
    shader.setGridSize(size);
    BasicCache cache;
    {
        kelto_test::FaultScope fault(1, 1);
        ASSERT_TRUE(cache.allocateGridLightCache(&shader, size));
    }
    TestIlluminator il;
    il.mode = TestIlluminator::kField;
    il.field = linearLight;
    il.setVolume(&shader);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 19.0f);
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 300; ++i) {
            const Vector p(u(rng) * 2.0f, u(rng) * 1.5f, u(rng));
            Color out;
            cache.getLight(out, &shader, p, &il);
            expectColorNear(out, linearLight(p), "point");
        }
    long long lit = 0;
    for (long long e = 0; e < cache.voxelCount(); ++e) lit += !BasicCache::isMissing(cache.voxel(e).r);
    EXPECT_EQ(il.directLightCalls, lit);
}

// The look-ups' cell weights, three axes at once, are those of the scalar
// form bit for bit: below, inside, on and beyond the grid, on axes of zero,
// one and many cells, and at points that are not numbers.
TEST(GridLightCacheWeights, AllAxesAtOnceMatchTheScalarForm) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int32_t sizes[] = {0, 1, 2, 5, 300, (1 << 24) + 3, 2147483647};
    for (int32_t n : sizes) {
        const float top = float(n);
        const float values[] = {nan, -inf, -1.0f, -0.0f, 0.0f, 1e-30f, 0.5f, 0.99999994f, 1.0f, 1.5f,
                                top - 2.5f, top - 1.0000001f, top - 1.0f, top - 0.5f, std::nextafter(top, 0.0f), top,
                                top + 0.5f, 1e10f, inf, 16777217.0f};
        for (float v : values) {
            const int32_t grid[3] = {n, n > 3 ? n - 3 : 1, 7};
            const KUtils::Vector p(v, 0.25f * v, 3.5f);
            float f1[3], f2[3];
            KUtils::Vector w1, w2;
            int c1[3] = {-9, -9, -9}, c2[3] = {-7, -7, -7}, e1 = -1, e2 = -2;
            const long long i1 = volume_math::cellWeightsScalar(grid, p, f1, w1, c1, e1);
            const long long i2 = volume_math::cellWeights(grid, p, f2, w2, c2, e2);
            const std::string what = "n " + std::to_string(n) + " v " + std::to_string(v);
            EXPECT_EQ(i1, i2) << what;
            EXPECT_EQ(e1, e2) << what;
            EXPECT_EQ(std::memcmp(f1, f2, sizeof f1), 0) << what;
            EXPECT_EQ(std::memcmp(&w1, &w2, sizeof w1), 0) << what;
            EXPECT_EQ(std::memcmp(c1, c2, sizeof c1), 0) << what;
        }
    }
}
