// The illuminator's path state with the cutter continuation, secondary rays,
// medium attenuation and the enclosing volumes of a light query.
#include "tests/render/illuminator_kelto_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace illum_test {

// Both cutter helpers sit outside the unnamed namespace below, because they are defined in another
// source file and need external linkage in illum_test. The caller owns the tree it gets and hands
// it back to deleteCutterBox.
CDLUtils::CdlKDTree* newCutterBox(const KUtils::Vector& lo, const KUtils::Vector& hi);
void deleteCutterBox(CDLUtils::CdlKDTree* tree);

namespace {

using KUtils::AColor;
using KUtils::Color;
using KUtils::KeltoContext;
using KUtils::Vector;
typedef VolumeShaderKelto::IlluminatorKelto IlluminatorKelto;

// The ray starts at x = 0 and runs along +x through a cutter box spanning x = 2 to 4, towards a
// wall at x = 10. A flagged hit at distance 3 lies inside the box, so the path goes on behind it
// and the hit is replaced by the wall's. A hit at 0.5 lies before the box, and one without flag
// 0x2 asks for no continuation, so both return true.
TEST(IlluminatorKeltoPaths, PathStateAndCutterContinuation) {
    Scene s;
    KUtils::SurfaceShadeable wall(AColor(0, 0, 0, 0));
    wall.emission = AColor(0.3f, 0.6f, 0.9f, 1);
    KUtils::PlanePrimitive plane(Vector(10, 0, 0), Vector(-1, 0, 0), &wall);
    s.renderer.addPrimitive(&plane);
    s.ctx->origin = Vector(0, 3, 3);
    s.ctx->direction = s.ctx->normDirection = Vector(1, 0, 0);
    // The three colour channels differ so that the tmax check below can tell which one was picked.
    s.ctx->throughput = AColor(0.2f, 0.7f, 0.4f, 1);
    s.ctx->rayFlags |= 1ull << 5;
    // One enclosing volume is entered up front, so the count checked after each case shows that
    // the continuation ray leaves the context's list as it found it.
    s.ctx->enclosing[0] = KUtils::EnclosingVolume{&s.volume, {1, 1, 1}};
    s.ctx->enclosingCount = 1;
    CDLUtils::CdlKDTree* cutter = newCutterBox(Vector(2, 2, 2), Vector(4, 4, 4));
    ASSERT_NE(cutter, nullptr);
    // Both transforms are identity, so the box bounds and the hit distances can be compared
    // directly in scene coordinates.
    const KUtils::Transform pair[2] = {kelto::identityTransform(), kelto::identityTransform()};
    IlluminatorKelto il(s.ctx, false);
    struct Case {
        float distance;
        uint32_t flags;
        bool expect;
    } cases[] = {{3.0f, 0x2, false}, {0.5f, 0x2, true}, {3.0f, 0x0, true}};
    for (const Case& c : cases) {
        VolumeShader::Illuminator::PathHit hit = {c.flags, c.distance, {0, 0, 0, 0}, {0, 0, 0, 0}};
        bool rayFlag = false;
        int reentries = 0;
        float tmax = 0;
        EXPECT_EQ(il.getPathState(&s.volume, 0, true, &hit, cutter, pair, nullptr, nullptr, Vector(), rayFlag,
                                  reentries, tmax),
                  c.expect)
            << c.distance;
        EXPECT_TRUE(rayFlag);
        // The largest colour channel of the throughput, 0.7 out of 0.2, 0.7 and 0.4; the alpha of
        // 1 does not count.
        EXPECT_FLOAT_EQ(tmax, 0.7f);
        if (!c.expect) {
            EXPECT_TRUE(hit.flags & 0x1);
            EXPECT_FLOAT_EQ(hit.colour[1], 0.6f) << "the wall beyond the cutter";
            EXPECT_EQ(hit.opacity[0], 1.0f);
        }
        EXPECT_EQ(s.ctx->enclosingCount, 1) << "the medium list is restored";
    }
    deleteCutterBox(cutter);
    // An illuminator built without a context must still answer true, even with no hit, cutter or
    // transforms passed in.
    IlluminatorKelto none;
    bool f = false;
    int n = 0;
    float m = 0;
    EXPECT_TRUE(none.getPathState(&s.volume, 0, true, nullptr, nullptr, nullptr, nullptr, nullptr, Vector(), f, n, m));
}

TEST(IlluminatorKeltoPaths, SecondaryRays) {
    Scene s;
    KUtils::SurfaceShadeable wall(AColor(0, 0, 0, 0));
    wall.emission = AColor(1, 1, 1, 1);
    KUtils::PlanePrimitive plane(Vector(10, 0, 0), Vector(-1, 0, 0), &wall);
    s.renderer.addPrimitive(&plane);
    IlluminatorKelto il(s.ctx, false);
    il.setVolume(&s.volume);
    // Starting out at true lets the check after the first call show that the call wrote it.
    bool out = true, out2 = false;
    Color c, c2;
    // Reflected ray towards the wall with weight 0.5; no second ray.
    EXPECT_TRUE(il.traceSecondaryRays(false, false, 0.5f, 1, Vector(0, 0, 0), Vector(0, 0, 1), Vector(),
                                      Vector(1, 0, 0), 0, 2, 0.1f, false, 0, nullptr, nullptr, false, 0, 0, 0, 0, out,
                                      out2, c, c2));
    EXPECT_FALSE(out);
    // The wall's emission of 1 times the weight 0.5.
    EXPECT_FLOAT_EQ(c.r, 0.5f);
    EXPECT_FALSE(out2);
    // A random number above the throughput x scale traces nothing.
    c = Color(7, 7, 7);
    // The colour was preset to 7, a value no trace here would give, so finding it unchanged shows
    // that no ray wrote to it.
    il.traceSecondaryRays(false, false, 0.5f, 1, Vector(0, 0, 0), Vector(0, 0, 1), Vector(), Vector(1, 0, 0), 0, 2,
                          0.9f, false, 0, nullptr, nullptr, false, 0, 0, 0, 0, out, out2, c, c2);
    EXPECT_EQ(c.r, 7.0f);
    // The second ray: e = (1 - absorption) x probability.
    il.traceSecondaryRays(false, true, 0.5f, 1, Vector(0, 0, 0), Vector(0, 0, 0), Vector(0, 0, 0), Vector(1, 0, 0), 2,
                          2, 0.1f, false, 0, nullptr, nullptr, false, 0.5f, 0, 1, 0.8f, out, out2, c, c2);
    EXPECT_TRUE(out2);
    // (1 - 0.5) x 0.8 = 0.4, times the wall's emission of 1.
    EXPECT_FLOAT_EQ(c2.r, 0.4f);
    // Skipped: not handled, and after a bounce nothing is traced.
    EXPECT_FALSE(il.traceSecondaryRays(true, false, 1, 1, Vector(), Vector(), Vector(), Vector(1, 0, 0), 0, 2, 0,
                                       false, 0, nullptr, nullptr, false, 0, 0, 0, 0, out, out2, c, c2));
    // The flag goes on the illuminator's own copy and stays set, so any case that should trace has
    // to come before this line.
    il.rayFlags |= VolumeShader::Illuminator::kRaySecondary;
    EXPECT_FALSE(il.traceSecondaryRays(false, false, 1, 1, Vector(), Vector(), Vector(), Vector(1, 0, 0), 0, 2, 0,
                                       false, 0, nullptr, nullptr, false, 0, 0, 0, 0, out, out2, c, c2));
    // Only the context acquired by Scene is left: each ray has given back the one it spawned.
    EXPECT_EQ(s.thread->liveContexts(), 1);
}

// A medium the renderer ray travels through: evaluates the spawned context's
// transmittance to a fixed value.
class Medium : public KUtils::Shadeable {
public:
    void shade(KeltoContext* ctx) override {
        for (float& t : ctx->mediumTransmittance) t = value;
        ++calls;
    }
    float value = 1e-20f;
    int calls = 0;
};

TEST(IlluminatorKeltoPaths, AttenuateByTheMedium) {
    Scene s;
    Medium medium;
    s.ctx->mediumObject = &medium;
    s.ctx->hitDist = 10;
    // A segment at distance 0: p = 0 / 10 - 1 = -1 (the colour is divided by T).
    alignas(16) unsigned char storage[1024] = {};
    // The zeroed bytes read as a segment at distance 0, which gives the factor p above.
    const VolumeSegment& seg = *reinterpret_cast<const VolumeSegment*>(storage);
    // T = 0.99995 counts as clear and leaves the colour alone, while 0.9999 already divides; 0.25
    // turns 2 into 8. At 1e-20 the medium is shaded once, its value multiplies the colour and the
    // divisor is held at 1e-18: 2 x 1e-20 / 1e-18 = 0.02. In the last case 1e25 / 1e-18 = 1e43
    // would overflow a float, so the result is capped at 1e30.
    struct Case {
        float T;
        float mediumValue;
        float colour;
        float expect;
        int mediumCalls;
    } cases[] = {
        {0.99995f, 0, 2, 2, 0},
        {0.9999f, 0, 2, 2 / 0.9999f, 0},
        {0.25f, 0, 2, 8, 0},
        {1e-20f, 1e-20f, 2, 2 * 1e-20f / 1e-18f, 1},
        // A bright sample behind an opaque medium stays finite.
        {1e-20f, 1.0f, 1e25f, 1e30f, 1},
    };
    for (const Case& c : cases) {
        IlluminatorKelto il(s.ctx, false);
        // Set after the illuminator is built, so attenuate has to read the transmittance from the
        // context when it is called.
        for (int i = 0; i < 3; ++i) s.ctx->mediumTransmittance[i] = c.T;
        medium.calls = 0;
        medium.value = c.mediumValue;
        Color col(c.colour, c.colour, c.colour);
        il.attenuate(col, seg);
        EXPECT_EQ(medium.calls, c.mediumCalls) << c.T;
        EXPECT_TRUE(std::isfinite(col.r));
        // The tolerance is relative because the expected values run from 0.02 to 1e30.
        EXPECT_NEAR(col.r, c.expect, 1e-5f * c.expect) << c.T;
        if (c.mediumCalls) {
            // The raised transmittance is also written back to the context.
            EXPECT_FLOAT_EQ(s.ctx->mediumTransmittance[0], 1e-18f);
        }
    }
    // Only camera-ray paths through a medium are attenuated.
    s.ctx->rayFlags = 0;
    IlluminatorKelto il(s.ctx, false);
    // Were the path attenuated, this would turn the 2 into 8 as in the table.
    s.ctx->mediumTransmittance[0] = 0.25f;
    Color col(2, 2, 2);
    il.attenuate(col, seg);
    EXPECT_EQ(col.r, 2.0f);
    EXPECT_EQ(s.thread->liveContexts(), 1);
}

// A volumetric object of the scene: its hits answer their volume object.
class Volumetric : public KUtils::Shadeable, public KUtils::VolumetricInterface {
public:
    Volumetric() { addInterface(static_cast<KUtils::VolumetricInterface*>(this), 0); }
    void shade(KeltoContext* ctx) override {
        // Black and fully transparent, so a ray goes on through the surface and meets both the
        // entry and the exit of a sphere.
        ctx->result.colour = AColor();
        ctx->result.transparency = AColor(1, 1, 1, 1);
    }
    PluginBase* getPlugin() override { return this; }
    // The test compares this pointer with the object's Shadeable address; the two agree because
    // Shadeable is the first base.
    void* getVolumeObject(KeltoContext*) override { return this; }
};

// Enclosing volumes of a point lit with path flag 0x2: a sphere around the
// point counts, one entered and left again does not, a global volume
// always does.
TEST(IlluminatorKeltoPaths, EnclosingVolumesOfALightQuery) {
    Scene s;
    Volumetric around, passed;
    KUtils::SpherePrimitive aroundSphere(Vector(0, 0, 0), 2.0f, &around);
    // Along (-1, -2, -4) from the origin, crossed completely.
    const Vector d = kelto::vnorm(Vector(-1, -2, -4));
    // The centre is 5 away with radius 1, so the ray enters at 4 and leaves at 6 and the two
    // crossings cancel. The sphere around the origin is only left, which gives its count of 1.
    KUtils::SpherePrimitive passedSphere(d * 5.0f, 1.0f, &passed);
    s.renderer.addPrimitive(&aroundSphere);
    s.renderer.addPrimitive(&passedSphere);
    // Only the address matters here: it serves as the identity of the global volume.
    int global = 0;
    KUtils::GlobalVolumeList globals;
    globals.volumes = {&global};
    s.renderer.setRendererInterface(VolumeShaderKelto::kGlobalVolumesInterface, &globals);
    IlluminatorKelto il(s.ctx, true);
    il.setVolume(&s.volume);
    il.rayFlags |= VolumeShader::Illuminator::kRaySampleIndexAsIs;
    const float phase[4] = {0.05f, 0.05f, 0.05f, 0.05f};
    Color out;
    il.directLight(out, Vector(0, 0, 0), phase, nullptr, nullptr);
    ASSERT_EQ(il.enclosing.count, 2);
    EXPECT_EQ(il.enclosing.data[0].object, static_cast<void*>(static_cast<KUtils::Shadeable*>(&around)));
    EXPECT_EQ(il.enclosing.data[0].count, 1);
    EXPECT_EQ(il.enclosing.data[1].object, static_cast<void*>(&global));
    ASSERT_NE(il.spawned, nullptr) << "deferred: kept for addLightResult";
    EXPECT_EQ(il.spawned->enclosingCount, 2);
    EXPECT_EQ(il.spawned->enclosing[0].object, static_cast<void*>(&global)) << "last first";
    EXPECT_FLOAT_EQ(il.spawned->throughput.r, 0.1f);
    EXPECT_EQ(il.spawned->parent, nullptr) << "detached";
    // The list is a local declared after the scene and so is destroyed before it; unregistering it
    // keeps the renderer from holding a dangling pointer.
    s.renderer.setRendererInterface(VolumeShaderKelto::kGlobalVolumesInterface, nullptr);
}

}  // namespace
}  // namespace illum_test
