// The renderer grid light cache: what it allocates for the render's
// elements, cached against direct light, the element and per-light outputs,
// nested queries, the per-light memory cap and its voxel hash.
#include "kelto_render_max/render/grid_light_cache_kelto.h"

#include "kelto_render_max/volume_shader/grid_light_cache.h"
#include "tests/render/light_cache_illuminator.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "tests/support/alloc_check.h"
#include "tests/support/page_faults.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Points the log at a file of its own while it lives.
class LogFile {
public:
    explicit LogFile(const char* name)
        : old_(CDLUtils::getLogFilePath()), path_((std::filesystem::temp_directory_path() / name).string()) {
        std::filesystem::remove(path_);
        CDLUtils::setLogFilePath(path_.c_str());
    }
    ~LogFile() {
        CDLUtils::setLogFilePath(old_.c_str());
        std::filesystem::remove(path_);
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string old_, path_;
};

using KUtils::Color;
using KUtils::Vector;
using render_test::LightCacheIlluminator;
typedef VolumeShaderKelto::CdlGridLightCacheKelto Cache;

// A volume of the renderer road with the given render elements.
struct Fixture {
    KUtils::KeltoRenderer renderer;
    VolumeShaderKelto volume;
    int size[3] = {12, 10, 8};

    explicit Fixture(std::initializer_list<std::pair<int, const char*>> elements) {
        for (const auto& e : elements) renderer.addRenderElement(e.first, e.second);
        volume.currentRenderer = &renderer;
        volume.setGridSize(size);
    }
};

// Light linear in the grid point: trilinear interpolation gives it exactly.
Color linearLight(const Vector& p) { return Color(1 + 0.1f * p.x, 2 + 0.05f * p.y, 0.5f + 0.2f * p.z); }

TEST(KeltoLightCacheAllocation, FollowsTheRendersElements) {
    const int size[3] = {4, 4, 4};
    {
        VolumeShader plain;
        Cache cache;
        EXPECT_FALSE(cache.allocateGridLightCache(&plain, size));
        VolumeShaderKelto noRenderer;
        EXPECT_FALSE(cache.allocateGridLightCache(&noRenderer, size));
    }
    struct Case {
        std::vector<std::pair<int, const char*>> elements;
        bool grids[4];
        bool voxelResults;
        int elementSettings;  // bit 0x4: per-light element mode
    } cases[] = {
        {{}, {false, false, false, false}, false, 0},
        {{{105, "rawShadow"}, {108, "diffuseGI"}}, {true, false, true, false}, false, 0},
        {{{112, "shadow"}, {110, "gi"}, {163, "sel"}}, {false, true, false, true}, true, 0},
        {{{1, "KeltoLightSelect"}}, {false, false, false, false}, true, 0},
        {{{2, "lightselect"}}, {false, false, false, false}, true, 0},
        // Per-light element mode: the diffuse-GI or lighting element makes
        // per-voxel sets too; outside the mode, or with other elements, not.
        {{{108, "diffuseGI"}}, {false, false, true, false}, true, 0x4},
        {{{107, "lighting"}}, {false, false, false, false}, true, 0x4},
        {{{107, "lighting"}}, {false, false, false, false}, false, 0},
        {{{105, "rawShadow"}, {112, "shadow"}}, {true, true, false, false}, false, 0x4},
    };
    for (const Case& c : cases) {
        KUtils::KeltoRenderer renderer;
        renderer.getSettings().elementSettings = c.elementSettings;
        for (const auto& e : c.elements) renderer.addRenderElement(e.first, e.second);
        VolumeShaderKelto v;
        v.currentRenderer = &renderer;
        Cache cache;
        ASSERT_TRUE(cache.allocateGridLightCache(&v, size));
        EXPECT_EQ(cache.cellCount(), 64);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(cache.hasElementGrid(k), c.grids[k]) << k;
        EXPECT_EQ(cache.hasVoxelResults(), c.voxelResults);
    }
}

TEST(KeltoLightCacheAllocation, ReportsAGridTooLarge) {
    Fixture f({});
    Cache cache;
    LogFile log(("kelto_light_cache_" + std::to_string(::getpid()) + ".log").c_str());
    const int huge[3] = {1 << 30, 1 << 30, 1 << 30};
    EXPECT_FALSE(cache.allocateGridLightCache(&f.volume, huge));
    EXPECT_NE(log.text().find("CdlGridLightCacheKelto::allocateGridLightCache: Not enough memory for the Volume "
                              "Light Cache! Requested"),
              std::string::npos);
    EXPECT_EQ(cache.lightGrid.count, 0);
    EXPECT_EQ(cache.cellCount(), 0);
}

TEST(KeltoLightCacheLookup, CachedLightAndElementsMatchDirectLight) {
    Fixture f({{105, "a"}, {112, "b"}, {108, "c"}, {110, "d"}, {163, "sel"}});
    Cache cache;
    ASSERT_TRUE(cache.allocateGridLightCache(&f.volume, f.size));
    cache.reset();
    LightCacheIlluminator il;
    il.field = linearLight;
    il.renderElementMask = 0xF0;

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 6.9f);
    for (int i = 0; i < 200; ++i) {
        const Vector p(u(rng) * 1.5f, u(rng) * 1.2f, u(rng));
        Color got;
        cache.getLight(got, &f.volume, p, &il);
        const Color want = linearLight(p);
        EXPECT_NEAR(got.r, want.r, 1e-4f);
        EXPECT_NEAR(got.g, want.g, 1e-4f);
        EXPECT_NEAR(got.b, want.b, 1e-4f);
        // The elements are linear in red too: entry k holds red * 0.1 (k + 1) + 0.01 j.
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j)
                EXPECT_NEAR(il.renderChannels[4 + k][j], want.r * 0.1f * float(k + 1) + 0.01f * float(j), 1e-4f);
        // Per-light results: red into light 0, green and blue into light 5.
        EXPECT_TRUE(il.usingCacheResults);
        EXPECT_NEAR(il.results.get(0).r, want.r, 1e-4f);
        EXPECT_NEAR(il.results.get(5).g, want.g, 1e-4f);
        EXPECT_NEAR(il.results.get(5).b, want.b, 1e-4f);
        EXPECT_FALSE(il.results.has(1));
        EXPECT_EQ(il.rayFlags & 0x7u, 0u);  // flags given back
    }
    // Each voxel was lit once.
    EXPECT_LE(il.directLightCalls, int(cache.cellCount()));
}

// A ray that records no elements still fills the cached elements of the
// voxels it lights first: their queries ask for every cached element (and
// the ray's own mask comes back), so a later ray that records them reads
// the voxel's values.
TEST(KeltoLightCacheLookup, ElementsAreCachedWhicheverElementsTheFirstRayRecords) {
    Fixture f({{105, "a"}, {112, "b"}, {108, "c"}, {110, "d"}});
    Cache cache;
    ASSERT_TRUE(cache.allocateGridLightCache(&f.volume, f.size));
    LightCacheIlluminator first, second;
    first.field = second.field = linearLight;
    first.renderElementMask = 0;
    first.record = true;
    second.renderElementMask = 0xF0;
    const Vector points[] = {Vector(2.3f, 4.6f, 1.2f), Vector(7.5f, 0.25f, 5.5f)};
    for (const Vector& p : points) {
        Color got;
        cache.getLight(got, &f.volume, p, &first);
        EXPECT_EQ(first.renderElementMask, 0u);
        const int calls = second.directLightCalls;
        cache.getLight(got, &f.volume, p, &second);
        EXPECT_EQ(second.directLightCalls, calls) << "the voxels were cached";
        const float red = linearLight(p).r;
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j)
                EXPECT_NEAR(second.renderChannels[4 + k][j], red * 0.1f * float(k + 1) + 0.01f * float(j), 1e-4f)
                    << k << " " << j;
    }
    ASSERT_FALSE(first.calls.empty());
    for (const LightCacheIlluminator::Call& c : first.calls) EXPECT_EQ(c.elementMask, 0xF0u);
}

TEST(KeltoLightCacheLookup, ReductionBorderAndMissingCells) {
    Fixture f({});
    Cache cache;
    ASSERT_TRUE(cache.allocateGridLightCache(&f.volume, f.size));
    f.volume.settings.lightCacheReduction = 1.0f;
    LightCacheIlluminator il;
    il.constantLight = Color(0.002f, 0.004f, 0.006f);
    il.record = true;
    Color got;
    // On the upper x border: only corners with x step 0.
    cache.getLight(got, &f.volume, Vector(11.0f, 3.5f, 2.5f), &il);
    ASSERT_FALSE(il.calls.empty());
    for (const auto& c : il.calls) {
        EXPECT_EQ(c.gridPoint.x, 11.0f);
        EXPECT_FLOAT_EQ(c.diffuse[0], 0.001f);  // subred 1 gives a = 0.001
        EXPECT_EQ(c.rayFlags & 0x7u, 0x7u);
        EXPECT_EQ(uint32_t(c.sampleIndex),
                  Cache::cellHash((long long)c.gridPoint.x + 12LL * ((long long)c.gridPoint.y + 10LL * (long long)c.gridPoint.z)));
    }
    // The test light ignores the diffuse colour: stored = query x 1000.
    const long long cell = 11 + 12 * (3 + 10 * 2);
    EXPECT_NEAR(cache.cell(cell).r, 2.0f, 1e-4f);
    EXPECT_EQ(il.rayFlags & 0x7u, 0u);

    // A cell whose red is exactly -1 counts as missing on every use.
    cache.setCell(cell, Color(-1, 5, 5));
    const int before = il.directLightCalls;
    cache.getLight(got, &f.volume, Vector(11.0f, 3.0f, 2.0f), &il);
    EXPECT_EQ(il.directLightCalls, before + 1);
    EXPECT_NEAR(cache.cell(cell).r, 2.0f, 1e-4f);
}

// A look-up that finds its corners stored and records no cached element
// takes a shorter way: the same bits as the full one, a voxel of no number
// left out the same way, the cached elements given back as zero, and
// nothing lit again.
TEST(KeltoLightCacheLookup, StoredCornersGiveTheSameLightWithOrWithoutElements) {
    Fixture f({{105, "a"}});
    Cache cache;
    ASSERT_TRUE(cache.allocateGridLightCache(&f.volume, f.size));
    LightCacheIlluminator il;
    il.field = linearLight;
    std::mt19937 rng(11);
    std::vector<Vector> points;
    for (int i = 0; i < 300; ++i) {
        Vector p;
        for (int a = 0; a < 3; ++a) p[a] = std::uniform_real_distribution<float>(-0.5f, float(f.size[a]))(rng);
        points.push_back(p);
    }
    points.push_back(Vector(11.0f, 9.0f, 7.0f));
    // Fills through the full way (the element is recorded).
    il.renderElementMask = 0x10;
    for (const Vector& p : points) {
        Color out;
        cache.getLight(out, &f.volume, p, &il);
    }
    const long long nan = 5 + 12 * (4 + 10 * 3);
    cache.setCell(nan, Color(std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f));
    const int calls = il.directLightCalls;
    for (const Vector& p : points) {
        Color full, fast;
        il.renderElementMask = 0x10;
        cache.getLight(full, &f.volume, p, &il);
        il.renderElementMask = 0;
        for (auto& e : il.renderChannels) e[0] = 7.0f;
        cache.getLight(fast, &f.volume, p, &il);
        EXPECT_EQ(std::memcmp(&full, &fast, sizeof(Color)), 0) << p.x << " " << p.y << " " << p.z;
        EXPECT_TRUE(full.r == full.r);
        for (int k = 4; k < 8; ++k) EXPECT_EQ(il.renderChannels[k][0], 0.0f);
        EXPECT_EQ(il.rayFlags & 0x7u, 0u);
    }
    EXPECT_EQ(il.directLightCalls, calls);
}

// A cache without cached elements or per-light results lights and reads its
// corners the short way: the same bits, queries and cells as a cache that
// holds an element, for look-ups that fill, find their corners stored, meet
// a voxel whose light is no number (never stored), a voxel too bright to
// cache (direct light at the point), the grid's borders, and a query that
// comes back into the cache.
TEST(KeltoLightCacheLookup, WithoutElementsTheLightIsTheSame) {
    const long long nanVoxel = 5 + 12 * (4 + 10 * 3), brightVoxel = 9 + 12 * (7 + 10 * 6);
    auto light = [&](const Vector& p) {
        const long long v = (long long)p.x + 12LL * ((long long)p.y + 10LL * (long long)p.z);
        if (p.x == std::floor(p.x) && p.y == std::floor(p.y) && p.z == std::floor(p.z)) {
            if (v == nanVoxel) return Color(std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f);
            if (v == brightVoxel) return Color(1e30f, 1.0f, 1.0f);
        }
        return Color(1.0f + std::sin(p.x * 1.3f) * p.y, 0.25f + p.z * p.x * 0.01f, std::cos(p.y + p.z));
    };
    Fixture plainScene({}), fullScene({{105, "a"}});
    Cache plain, full;
    ASSERT_TRUE(plain.allocateGridLightCache(&plainScene.volume, plainScene.size));
    ASSERT_TRUE(full.allocateGridLightCache(&fullScene.volume, fullScene.size));
    ASSERT_FALSE(plain.hasElementGrid(0));
    ASSERT_TRUE(full.hasElementGrid(0));
    LightCacheIlluminator a, b;
    a.field = b.field = light;
    b.renderElementMask = 0x10;
    // A query of one voxel in three looks up a point next to it again.
    auto nest = [](Cache& cache, VolumeShaderKelto& volume, LightCacheIlluminator& il, std::vector<Color>& seen) {
        return [&cache, &volume, &il, &seen, depth = 0](const Vector& p) mutable {
            if (depth > 0 || (long long)(p.x + p.y + p.z) % 3 != 0) return;
            ++depth;
            const uint32_t mask = il.renderElementMask;
            Color c;
            cache.getLight(c, &volume, Vector(p.x + 0.5f, p.y + 0.25f, p.z + 0.75f), &il);
            il.renderElementMask = mask;
            seen.push_back(c);
            --depth;
        };
    };
    std::vector<Color> nestedA, nestedB;
    a.nested = nest(plain, plainScene.volume, a, nestedA);
    b.nested = nest(full, fullScene.volume, b, nestedB);

    std::mt19937 rng(5);
    std::vector<Vector> points;
    for (int i = 0; i < 400; ++i) {
        Vector p;
        for (int k = 0; k < 3; ++k)
            p[k] = std::uniform_real_distribution<float>(-0.5f, float(plainScene.size[k]) + 0.5f)(rng);
        points.push_back(p);
    }
    points.push_back(Vector(11.0f, 9.0f, 7.0f));
    points.push_back(Vector(5.5f, 4.5f, 3.5f));  // next to the voxel of no number
    points.push_back(Vector(9.25f, 7.5f, 6.75f));  // next to the bright voxel
    a.record = true;
    int gaveUp = 0;
    // Twice: filling, then from stored corners.
    for (int round = 0; round < 2; ++round)
        for (const Vector& p : points) {
            Color got, want;
            for (auto& e : a.renderChannels) e[0] = 7.0f;
            a.calls.clear();
            plain.getLight(got, &plainScene.volume, p, &a);
            full.getLight(want, &fullScene.volume, p, &b);
            ASSERT_EQ(std::memcmp(&got, &want, sizeof(Color)), 0) << round << ": " << p.x << " " << p.y << " " << p.z;
            // Direct light at the point leaves the entries as it sets them.
            const bool direct = !a.calls.empty() && std::memcmp(&a.calls.back().gridPoint, &p, sizeof p) == 0;
            gaveUp += direct;
            for (int k = 4; k < 8 && !direct; ++k) EXPECT_EQ(a.renderChannels[k][0], 0.0f);
            EXPECT_EQ(a.rayFlags, 0u);
            EXPECT_EQ(a.renderElementMask, 0u);
        }
    EXPECT_GT(gaveUp, 0);
    EXPECT_EQ(a.directLightCalls, b.directLightCalls);
    ASSERT_EQ(nestedA.size(), nestedB.size());
    ASSERT_FALSE(nestedA.empty());
    EXPECT_EQ(std::memcmp(nestedA.data(), nestedB.data(), nestedA.size() * sizeof(Color)), 0);
    for (long long v = 0; v < plain.cellCount(); ++v) {
        const Color x = plain.cell(v), y = full.cell(v);
        ASSERT_EQ(std::memcmp(&x, &y, sizeof(Color)), 0) << v;
    }
    EXPECT_EQ(plain.cell(nanVoxel).r, -1.0f);
    EXPECT_EQ(plain.cell(brightVoxel).r, -1.0f);
}

TEST(KeltoLightCacheLookup, NestedQueriesOfTheSameVolumeDoNotBlock) {
    Fixture f({{163, "sel"}});
    Cache cache;
    ASSERT_TRUE(cache.allocateGridLightCache(&f.volume, f.size));
    LightCacheIlluminator il;
    il.field = linearLight;
    LightCacheIlluminator inner;
    inner.field = linearLight;
    int depth = 0;
    // Lighting a voxel shades the same slice of the same volume again.
    il.nested = [&](const Vector& p) {
        if (depth++ > 0) return;
        Color c;
        cache.getLight(c, &f.volume, Vector(p.x + 0.5f, p.y + 0.25f, p.z), &inner);
        --depth;
    };
    Color got;
    cache.getLight(got, &f.volume, Vector(2.5f, 2.5f, 2.5f), &il);
    const Color want = linearLight(Vector(2.5f, 2.5f, 2.5f));
    EXPECT_NEAR(got.r, want.r, 1e-4f);
    EXPECT_NEAR(il.results.get(0).r, want.r, 1e-4f);
}

TEST(KeltoLightCacheLookup, PerLightMemoryStopsAtItsCap) {
    Fixture f({{163, "sel"}});
    Cache cache;
    ASSERT_TRUE(cache.allocateGridLightCache(&f.volume, f.size));
    cache.lightSelectCap = 3 * 64 * (long long)sizeof(KUtils::AColor);
    LightCacheIlluminator il;
    il.field = linearLight;
    LogFile log(("kelto_light_cache_" + std::to_string(::getpid()) + ".log").c_str());
    Color got;
    for (int z = 0; z < 6; ++z) cache.getLight(got, &f.volume, Vector(1.5f, 1.5f, float(z) + 0.5f), &il);
    EXPECT_TRUE(cache.lightSelectCapReached());
    EXPECT_LE(cache.lightSelectBytes(), cache.lightSelectCap);
    EXPECT_NE(log.text().find("exceed the light cache's limit"), std::string::npos);
    // The light itself is still cached and right.
    const Color want = linearLight(Vector(1.5f, 1.5f, 5.5f));
    EXPECT_NEAR(got.r, want.r, 1e-4f);
    cache.reset();
    EXPECT_EQ(cache.lightSelectBytes(), 0);
    EXPECT_FALSE(cache.lightSelectCapReached());
}

// Reset after a frame: every cell missing, the element grids zero and the
// per-light colours given back; the next frame computes the same cells again.
TEST(KeltoLightCacheLookup, ResetEmptiesTheGridsAndGivesBackThePerLightColours) {
    Fixture f({{105, "a"}, {110, "d"}, {163, "sel"}});
    Cache cache;
    ASSERT_TRUE(cache.allocateGridLightCache(&f.volume, f.size));
    LightCacheIlluminator il;
    il.field = linearLight;
    il.renderElementMask = 0xF0;
    const Vector points[] = {Vector(1.5f, 2.5f, 3.5f), Vector(7.25f, 0.5f, 6.0f), Vector(11.0f, 9.0f, 7.0f)};
    auto frame = [&] {
        std::vector<float> got;
        for (const Vector& p : points) {
            Color c;
            cache.getLight(c, &f.volume, p, &il);
            got.insert(got.end(), {c.r, c.g, c.b, il.renderChannels[4][0], il.renderChannels[7][3],
                                   il.results.get(0).r, il.results.get(5).b});
        }
        return got;
    };
    const std::vector<float> first = frame();
    const int calls = il.directLightCalls;
    ASSERT_GT(cache.lightSelectBytes(), 0);
    cache.reset();
    test_support::LiveBlocks blocks;  // after the first frame: per-thread blocks are made
    EXPECT_EQ(cache.lightSelectBytes(), 0);
    long long computed = 0, elements = 0;
    for (long long c = 0; c < cache.cellCount(); ++c) computed += cache.cell(c).r != -1.0f;
    for (long long c = 0; c < cache.lightGrid.count; ++c) {
        for (int k : {0, 3}) {
            const KUtils::AColor& e = cache.elementGrid[k].data[c];
            elements += e.r != 0 || e.g != 0 || e.b != 0 || e.a != 0;
        }
    }
    EXPECT_EQ(computed, 0);
    EXPECT_EQ(elements, 0);
    EXPECT_EQ(frame(), first);
    EXPECT_EQ(il.directLightCalls, 2 * calls);
    cache.reset();
    blocks.expectLeakFree();
}

TEST(KeltoLightCacheHash, IsTheCoreVoxelSeed) {
    for (long long c : {0LL, 1LL, 7LL, 12345LL, 65536LL, 4000000000LL})
        EXPECT_EQ(Cache::cellHash(c), VolumeShader::CdlGridLightCacheBasic::voxelSeed(c)) << c;
    // Parenthesised form: c = 3 gives w = 9.
    const uint32_t w = 9;
    const uint32_t h = (((w >> 16) ^ w) >> 7) ^ (((w << 3) ^ w) << 10) ^ w;
    const uint32_t t = h * 1103515245u - 865315532u;
    EXPECT_EQ(Cache::cellHash(3), (t >> 16) + ((t * 1103515245u + 12345u) & 0xFFFF0000u));
}

using test_pages::kShadowMemory;
using test_pages::mappedPages;
using test_pages::threadFaults;

// The look-ups read no cell of a light-grid page that no query wrote: each
// page is first mapped by the write that lights a cell of it (one fault per
// page, no copy of the shared zero page), with or without the cached
// elements, and reading the cells back maps nothing further. A voxel whose
// light is zero writes only its state: in full shadow no colour page is
// mapped at all.
TEST(KeltoLightCachePages, OnlyWrittenPagesAreMapped) {
    const struct {
        bool elements, dark;
    } cases[] = {{false, false}, {true, false}, {false, true}};
    for (const auto& k : cases) {
        const bool elements = k.elements;
        KUtils::KeltoRenderer renderer;
        if (elements) renderer.addRenderElement(105, "a");
        VolumeShaderKelto volume;
        volume.currentRenderer = &renderer;
        int size[3] = {256, 128, 64};
        volume.setGridSize(size);
        Cache cache;
        ASSERT_TRUE(cache.allocateGridLightCache(&volume, size));
        ASSERT_EQ(cache.hasElementGrid(0), elements);
        const size_t bytes = size_t(cache.lightGrid.count) * sizeof(Color);
        const size_t stateBytes = size_t(cache.cellStates().count);
        ASSERT_EQ(cache.cellStates().count, cache.lightGrid.count);
        // Pages the allocator had mapped before (a reused block).
        const long long initial = mappedPages(cache.lightGrid.data, bytes);
        const long long initialStates = mappedPages(cache.cellStates().data, stateBytes);
        LightCacheIlluminator il;
        if (k.dark)
            il.constantLight = Color(0, 0, 0);
        else
            il.field = linearLight;
        il.renderElementMask = elements ? 0x10 : 0;

        const long long before = threadFaults();
        // Two look-ups per brick (the second one finds its corners
        // published), in a quarter of the bricks.
        for (int z = 1; z < 64; z += 16)
            for (int y = 1; y < 128; y += 8)
                for (int x = 1; x < 256; x += 32)
                    for (float d : {0.25f, 0.5f}) {
                        const Vector p(float(x) + d, float(y) + d, float(z) + d);
                        Color got;
                        cache.getLight(got, &volume, p, &il);
                        const Color want = k.dark ? Color(0, 0, 0) : linearLight(p);
                        ASSERT_NEAR(got.r, want.r, 1e-3f) << elements;
                        ASSERT_NEAR(got.b, want.b, 1e-3f) << elements;
                    }
        const long long faults = threadFaults() - before;
        const long long written = mappedPages(cache.lightGrid.data, bytes);
        const long long states = mappedPages(cache.cellStates().data, stateBytes) - initialStates;
        // (A block the allocator had mapped before maps no new page.)
        if (initialStates == 0) {
            ASSERT_GT(states, 10) << elements << k.dark;
        }
        if (k.dark) {
            EXPECT_EQ(written, initial) << "a voxel in full shadow wrote its colour";
        } else {
            ASSERT_GT(written - initial, 100);
        }
        const long long elementPages =
            elements ? mappedPages(cache.elementGrid[0].data, size_t(cache.elementGrid[0].count) * 16) : 0;
        if (!kShadowMemory) {
            EXPECT_LE(faults, written - initial + states + elementPages + 16)
                << "a page read before its first write faults twice";
        }

        long long lit = 0;
        for (long long c = 0; c < cache.cellCount(); ++c) {
            const Color v = cache.cell(c);
            lit += v.r != -1.0f;
            const Color zero(0.0f, 0.0f, 0.0f);
            if (k.dark && v.r != -1.0f) {
                ASSERT_EQ(std::memcmp(&v, &zero, sizeof v), 0) << c;
            }
        }
        EXPECT_EQ(lit, il.directLightCalls);
        EXPECT_EQ(mappedPages(cache.lightGrid.data, bytes), written);
        EXPECT_EQ(mappedPages(cache.cellStates().data, stateBytes) - initialStates, states);
    }
}

}  // namespace
