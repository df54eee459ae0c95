/*
 * Checks what a texture map sees when it is evaluated outside a normal render, for a point in a
 * simulation grid or for a particle. ProbeMap sits in a map slot, asks the sampler's shade context
 * one question and returns the answer as a colour, so an ordinary sampling call exposes each
 * context method. The grid tests cover positions, transforms, flat boxes and missing maps, the
 * particle tests the differences in alpha and view vector. The rest run procedural maps through
 * the sampler and query the context directly.
 */
#include "kelto_render_max/host/texture_sampler.h"
#include "platform/max/max_procmaps.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Answers what the sampler hands it: one query per map.
class ProbeMap : public Texmap {
public:
    enum Query { kP, kPObj, kRelBox, kUVW3, kView, kNormal, kEnv, kNodeId, kTime, kRayDiam };
    explicit ProbeMap(Query q) : query(q) {}
    AColor EvalColor(ShadeContext& sc) override {
        Point3 v;
        switch (query) {
            case kP: v = sc.P(); break;
            case kPObj: v = sc.PObj(); break;
            case kRelBox: v = sc.PObjRelBox(); break;
            case kUVW3: v = sc.UVW(3); break;
            case kView: v = sc.V(); break;
            case kNormal: v = sc.Normal(); break;
            // Returns the environment's whole colour, alpha included, and so bypasses the probe's
            // own alpha.
            case kEnv: {
                const AColor e = sc.EvalEnvironMap(nullptr, Point3(0, 0, 1));
                return e;
            }
            // Single numbers travel in the red channel, with the other two at zero.
            case kNodeId: v = Point3(float(sc.NodeID()), 0, 0); break;
            case kTime: v = Point3(float(sc.CurTime()), 0, 0); break;
            case kRayDiam: v = Point3(sc.RayDiam(), 0, 0); break;
        }
        return AColor(v.x, v.y, v.z, alpha);
    }
    Query query;
    // An alpha that is neither 0 nor 1 shows whether the sampler passes it on or replaces it.
    float alpha = 0.2f;
};

Point3 rgb(const AColor& c) { return Point3(c.r, c.g, c.b); }

// The three grid sizes differ, so a mix-up of axes changes the result. The source refers to the
// fixture's map table, which starts with empty slots.
struct Grid : ::testing::Test {
    Grid() {
        src.maps = maps;
        src.time = 320;
        src.gridSize[0] = 100;
        src.gridSize[1] = 50;
        src.gridSize[2] = 20;
    }
    Texmap* maps[kVolumeMapCount] = {};
    VolumeTextureSource src;
};

struct Answer {
    ProbeMap::Query query;
    Point3 uvw, position, expected;
};

TEST_F(Grid, VolumeSampleAnswersTheMapsQueries) {
    // World transform: translation; object transform: identity.
    src.worldTM = TransMatrix(Point3(10, 20, 30));
    // The box position runs from -1 to 1 around the centre (50, 25, 10): x = 0 gives (0 - 50) / 50
    // = -1. The world translation shows up in P alone, where 1 + 10 = 11, and not in the
    // object-space answers.
    const Answer table[] = {
        {ProbeMap::kRelBox, Point3(), Point3(50, 25, 10), Point3(0, 0, 0)},
        {ProbeMap::kRelBox, Point3(), Point3(0, 0, 0), Point3(-1, -1, -1)},
        {ProbeMap::kRelBox, Point3(), Point3(100, 50, 20), Point3(1, 1, 1)},
        {ProbeMap::kP, Point3(), Point3(1, 2, 3), Point3(11, 22, 33)},
        {ProbeMap::kPObj, Point3(), Point3(1, 2, 3), Point3(1, 2, 3)},
        {ProbeMap::kUVW3, Point3(0.25f, 0.5f, 0.75f), Point3(7, 7, 7), Point3(0.25f, 0.5f, 0.75f)},
        {ProbeMap::kView, Point3(0.25f, 0.5f, 0.75f), Point3(), Point3(0, 0, 0)},
        {ProbeMap::kNormal, Point3(1, 1, 1), Point3(), Point3(0, 0, 0)},
        {ProbeMap::kNodeId, Point3(), Point3(), Point3(-1, 0, 0)},
        {ProbeMap::kTime, Point3(), Point3(), Point3(320, 0, 0)},
        {ProbeMap::kRayDiam, Point3(), Point3(), Point3(0, 0, 0)},
    };
    for (const Answer& a : table) {
        ProbeMap probe(a.query);
        // The slot points at a probe that lives for one turn, so it is set anew each time and not
        // sampled after the loop.
        maps[kVolumeMapFire] = &probe;
        const AColor c = sampleVolumeTexture(src, kVolumeMapFire, a.uvw, a.position);
        EXPECT_EQ(rgb(c), a.expected) << "query " << a.query;
        // The volume shader hands the map's colour back unchanged.
        EXPECT_EQ(c.a, 0.2f);
    }
    ProbeMap env(ProbeMap::kEnv);
    maps[kVolumeMapOpacity] = &env;
    // An environment query gets opaque black, which differs from the transparent black of an empty
    // volume slot.
    EXPECT_EQ(sampleVolumeTexture(src, kVolumeMapOpacity, Point3(), Point3()), AColor(0, 0, 0, 1));
}

TEST_F(Grid, ObjectTransformScalesTheBoxDifferences) {
    // Both differences are scaled, so the ratio stays.
    src.objectTM = ScaleMatrix(Point3(2, 3, 4));
    ProbeMap probe(ProbeMap::kRelBox);
    maps[kVolumeMapSurface] = &probe;
    // For x this is (75 - 50) * 2 over 50 * 2, which is 0.5. Scaling only one of the two
    // differences would give 1 or 0.25.
    EXPECT_EQ(rgb(sampleVolumeTexture(src, kVolumeMapSurface, Point3(), Point3(75, 0, 20))), Point3(0.5f, -1, 1));
    ProbeMap pobj(ProbeMap::kPObj);
    maps[kVolumeMapSurface] = &pobj;
    // The plain object position has no such ratio, so here the scale does appear.
    EXPECT_EQ(rgb(sampleVolumeTexture(src, kVolumeMapSurface, Point3(), Point3(1, 1, 1))), Point3(2, 3, 4));
}

TEST_F(Grid, AFlatBoxDoesNotDivideByZero) {
    src.gridSize[2] = 0;
    ProbeMap probe(ProbeMap::kRelBox);
    maps[kVolumeMapFire] = &probe;
    const Point3 r = rgb(sampleVolumeTexture(src, kVolumeMapFire, Point3(), Point3(100, 0, 5)));
    // The depth is zero, so z has no half-width to divide by and answers 0 although the point lies
    // at 5. The other axes are unaffected: (100 - 50) / 50 = 1 and (0 - 25) / 25 = -1.
    EXPECT_EQ(r, Point3(1, -1, 0));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(r[i]));
    // A flat box through the object transform as well.
    src.gridSize[2] = 20;
    // The grid has depth again, but the transform squashes y, so the zero extent appears after the
    // transform and not in the grid size.
    src.objectTM = ScaleMatrix(Point3(1, 0, 1));
    const Point3 s = rgb(sampleVolumeTexture(src, kVolumeMapFire, Point3(), Point3(50, 10, 20)));
    EXPECT_EQ(s, Point3(0, 0, 1));
}

TEST_F(Grid, MissingMapsAnswerTheirDefaults) {
    // Besides empty slots this tries an index on either side of the table, which must be refused
    // before the table is read.
    for (int map : std::initializer_list<int>{kVolumeMapFire, kVolumeMapSmokeColour, kVolumeMapFireOpacity, -1, kVolumeMapCount})
        EXPECT_EQ(sampleVolumeTexture(src, map, Point3(1, 1, 1), Point3()), AColor(0, 0, 0, 0)) << map;
    // The table itself may be null, not just its entries.
    src.maps = nullptr;
    EXPECT_EQ(sampleVolumeTexture(src, 0, Point3(), Point3()), AColor(0, 0, 0, 0));
    ParticleTextureSource p;
    Texmap* pmaps[kParticleMapCount] = {};
    p.maps = pmaps;
    // Particles default to opaque black, volumes to transparent black, so the two defaults must
    // not be merged.
    for (int map : std::initializer_list<int>{kParticleMapReflection, kParticleMapEnvironment, kParticleMapColour, 3})
        EXPECT_EQ(sampleParticleTexture(p, map, Point3(), Point3()), AColor(0, 0, 0, 1)) << map;
}

TEST(ParticleTexture, AlphaIsOneAndTheViewIsTheTextureVector) {
    ParticleTextureSource p;
    Texmap* pmaps[kParticleMapCount] = {};
    p.maps = pmaps;
    // Centred on the origin with half-width 1, so the box-relative answer equals the position
    // itself.
    p.box = Box3(Point3(-1, -1, -1), Point3(1, 1, 1));
    ProbeMap view(ProbeMap::kView);
    pmaps[kParticleMapColour] = &view;
    // The first vector reaches the map as the view direction, where the volume sampler answers
    // zero. The probe's alpha of 0.2 is replaced by 1.
    EXPECT_EQ(sampleParticleTexture(p, kParticleMapColour, Point3(0.1f, 0.2f, 0.3f), Point3()),
              AColor(0.1f, 0.2f, 0.3f, 1.0f));
    ProbeMap box(ProbeMap::kRelBox);
    pmaps[kParticleMapReflection] = &box;
    EXPECT_EQ(sampleParticleTexture(p, kParticleMapReflection, Point3(), Point3(0, 1, -1)), AColor(0, 1, -1, 1));
}

TEST(ProceduralMaps, CheckerAndGradientThroughTheSampler) {
    CheckerTexmap checker;
    checker.color1 = AColor(1, 0, 0, 1);
    checker.color2 = AColor(0, 0, 1, 1);
    GradientTexmap gradient;
    gradient.axis = 1;
    Texmap* maps[kVolumeMapCount] = {};
    maps[kVolumeMapFire] = &checker;
    maps[kVolumeMapSmokeColour] = &gradient;
    VolumeTextureSource src;
    src.maps = maps;
    src.gridSize[0] = src.gridSize[1] = src.gridSize[2] = 10;
    // Each cell is half a unit wide and the colours alternate with the sum of the cell numbers:
    // (0.6, 0.1) is cell 1 + 0, odd, so the second colour; (0.6, 0.6) is 1 + 1, even, so the
    // first.
    struct Cell {
        float u, v;
        AColor expected;
    } cells[] = {{0.1f, 0.1f, AColor(1, 0, 0, 1)}, {0.6f, 0.1f, AColor(0, 0, 1, 1)},
                 {0.6f, 0.6f, AColor(1, 0, 0, 1)}, {0.1f, 0.9f, AColor(0, 0, 1, 1)}};
    for (const Cell& c : cells)
        EXPECT_EQ(sampleVolumeTexture(src, kVolumeMapFire, Point3(c.u, c.v, 0), Point3()), c.expected);
    // The ramp follows y over the grid height of 10, so 5 gives 0.5. Positions outside, such as -4
    // and 14, are held at the ends.
    struct Ramp {
        float y, value;
    } ramps[] = {{0, 0}, {5, 0.5f}, {10, 1}, {-4, 0}, {14, 1}};
    for (const Ramp& r : ramps) {
        const AColor c = sampleVolumeTexture(src, kVolumeMapSmokeColour, Point3(), Point3(3, r.y, 3));
        EXPECT_FLOAT_EQ(c.r, r.value) << r.y;
        EXPECT_FLOAT_EQ(c.a, 1.0f);
    }
}

TEST(TextureSamplerContext, ForwardsConversionsToItsParent) {
    struct Parent : ShadeContext {
        Point3 PointTo(const Point3& p, RefFrame) override { return p + Point3(1, 0, 0); }
        Point3 VectorFrom(const Point3& p, RefFrame) override { return p * 2.0f; }
    } parent;
    TextureSampler sc(Point3(), Point3(), 0);
    // Without a parent the point comes back unchanged.
    EXPECT_EQ(sc.PointTo(Point3(1, 2, 3), REF_WORLD), Point3(1, 2, 3));
    EXPECT_EQ(sc.Light(0), nullptr);
    sc.parent = &parent;
    // The parent's answers differ from its input on purpose, which shows that the call was
    // forwarded.
    EXPECT_EQ(sc.PointTo(Point3(1, 2, 3), REF_WORLD), Point3(2, 2, 3));
    EXPECT_EQ(sc.VectorFrom(Point3(1, 2, 3), REF_WORLD), Point3(2, 4, 6));
    Box3 b;
    sc.GetObjectBox(b);
    // Without a box of its own the context reports the unit cube.
    EXPECT_EQ(b.pmin, Point3(0, 0, 0));
    EXPECT_EQ(b.pmax, Point3(1, 1, 1));
    EXPECT_EQ(sc.doMaps, 1);
    EXPECT_EQ(sc.shadow, 1);
    sc.SetGBufferId(7);
    EXPECT_EQ(sc.out.gbufId, 7);
}

}  // namespace
