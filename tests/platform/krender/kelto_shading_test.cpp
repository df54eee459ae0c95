// The ray tracer's shading services: render-element records and the element
// list, the light-sampler and adaptive-sampler loops, the BSDF's forward
// shading, the cameras and the image files.
#include "platform/kelto/kelto_assets.h"
#include "tests/platform/krender/scene_fixture.h"
#include "tests/support/alloc_check.h"
#include "tests/support/temp_dir.h"
#include "tests/support/picture_png.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace krender_tests {
namespace {

using namespace KUtils;

TEST(KeltoShading, RenderElementsGetChannelsThatRecordsWriteByAliasAndIndex) {
    // Taken outside the inner block so that the renderer is destroyed before the leak check at the
    // end.
    test_support::LiveBlocks blocks;
    {
        KeltoRenderer r;
        EXPECT_EQ(r.getRendererInterface(2005131001), nullptr);  // no element list yet
        const int shadow = r.addRenderElement(105, "KeltoRawShadow");
        const int select = r.addRenderElement(163, "KeltoLightSelect");
        EXPECT_EQ(shadow, 0);
        EXPECT_EQ(select, 1);
        // The interface comes back as a plain void pointer, so nothing checks this cast: the type
        // must be the one the renderer keeps its element list in.
        auto* list = static_cast<std::vector<RenderElementInfo>*>(r.getRendererInterface(2005131001));
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[1].typeId, 163);
        EXPECT_EQ((*list)[1].name, "KeltoLightSelect");
        KeltoContext* ctx = r.getThreadData(0)->acquireContext();
        ElementManager* m = ctx->getElementManager();
        RenderElementValues* rec = m->newRecord();
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->descriptor, r.getElementDescriptor());
        rec->clear(RenderElementValues::kNeutral);
        const KUtils::Color a(0.25f, 0.5f, 0.75f), b(1, 2, 3);
        // One value is written by type id and the other by the channel index from
        // addRenderElement; both are read back by index, so the two ways must lead to matching
        // channels.
        rec->setByAlias(105, &a);
        rec->setByIndex(select, &b);
        EXPECT_EQ(r.getElementBuilder().channelColor(*rec, shadow).g, 0.5f);
        EXPECT_EQ(r.getElementBuilder().channelColor(*rec, select).b, 3.0f);
        // Accumulation and scaling go through the channel handlers.
        RenderElementValues* sum = m->newRecord();
        sum->clear(RenderElementValues::kEmpty);
        sum->accumulate(*rec, KUtils::Color(2, 2, 2), 0);
        sum->scale(KUtils::Color(0.5f, 0.5f, 0.5f), 0);
        // Blue is 3, accumulated with weight 2 onto an empty record and then scaled by 0.5, which
        // gives 3 again.
        EXPECT_FLOAT_EQ(r.getElementBuilder().channelColor(*sum, select).b, 3.0f);
        m->releaseRecord(sum);
        m->releaseRecord(rec);
        EXPECT_EQ(m->liveRecords(), 0);
        // A further element: records of the grown descriptor have room for it.
        const int third = r.addRenderElement(112, "KeltoShadow");
        RenderElementValues* big = r.getThreadData(0)->elementManager.newRecord();
        big->setByIndex(third, &b);
        EXPECT_EQ(r.getElementBuilder().channelColor(*big, third).r, 1.0f);
        r.getThreadData(0)->elementManager.releaseRecord(big);
        // The table has one entry: index 0 maps to 7, while index 3 lies beyond its end and comes
        // back unchanged.
        r.getLightSelectRemap() = {7};
        EXPECT_EQ(r.getRemappedLightSelectIndex(0), 7);
        EXPECT_EQ(r.getRemappedLightSelectIndex(3), 3);
        ctx->release();
    }
    blocks.expectLeakFree();
}

// Writes a colour by alias into the first element record and one by index
// into the second.
struct ElementWriter : Shadeable {
    // The two writes go to different records of the same ray, so the image test also covers that
    // both records reach the element images. Either pointer may be null, in which case its write
    // is skipped.
    void shade(KeltoContext* ctx) override {
        if (ctx->elements[0]) ctx->elements[0]->setByAlias(105, &first);
        if (ctx->elements[1]) ctx->elements[1]->setByIndex(index, &second);
        ctx->result.colour = AColor(1, 1, 1, 1);
    }
    KUtils::Color first{0.5f, 0, 0}, second{0, 0.25f, 0};
    int index = -1;
};

TEST(KeltoShading, CameraRaysCarryElementRecordsThatBecomeElementImages) {
    test_support::LiveBlocks blocks;
    {
        KeltoRenderer r;
        r.getSettings().progressLine = 0;
        r.getSettings().samplesPerPixel = 2;
        r.getView().width = 4;
        r.getView().height = 2;
        const int shadow = r.addRenderElement(105, "KeltoRawShadow");
        const int id = r.addRenderElement(163, "lightselect");
        ElementWriter writer;
        writer.index = id;
        PlanePrimitive p(Vector(0, 0, -1), Vector(0, 0, 1), &writer);
        r.addPrimitive(&p);
        Image image;
        ASSERT_TRUE(r.render(image));
        ASSERT_EQ(r.getElementImages().size(), 2u);
        // Both samples of a pixel write the same value, so their mean is still 0.5; a plain sum
        // would show 1.0. The value from the second record arrives in the other image the same
        // way.
        EXPECT_FLOAT_EQ(r.getElementImages()[shadow].at(3, 1).r, 0.5f);
        EXPECT_FLOAT_EQ(r.getElementImages()[shadow].at(3, 1).g, 0.0f);
        EXPECT_FLOAT_EQ(r.getElementImages()[id].at(0, 0).g, 0.25f);
        EXPECT_EQ(r.getThreadData(0)->elementManager.liveRecords(), 0);
    }
    blocks.expectLeakFree();
}

// A light that answers through a light sampler: n candidates of equal
// probability, each a unit light along +z.
struct SampledLight : LightInterface {
    struct Sampler : LightSampler {
        // Nothing in this sampler releases the context made here; that is left to the renderer,
        // and the test checks it through the count of live contexts.
        KeltoContext* beginShadow(KeltoContext* ctx, int& id, int& flags) override {
            id = 42;
            flags |= 0x3;
            begun = true;
            KeltoContext* c = ctx->spawn(1);
            // Set after the spawn, because a context of kind 1 does not take over its parent's
            // shadow flag.
            c->rayFlags |= KeltoContext::kRayShadow;
            return c;
        }
        float sampleCandidate(KeltoContext* shadow, float u) override {
            us.push_back(u);
            shadow->direction = shadow->normDirection = Vector(0, 0, 1);
            // A small start distance keeps the shadow ray from hitting the surface it leaves.
            shadow->tmin = 1e-3f;
            shadow->tmax = 1e18f;
            return 1.0f;
        }
        void getContribution(KeltoContext* shadow, LightSampleRecord& out) override {
            // Reads the traced opacity, so the shadow context must have been traced since
            // sampleCandidate aimed it. Behind the half-transparent veil the opacity is 0.5, and
            // the shadowed light is 1 - 0.5 = 0.5.
            const float s = 1 - shadow->tracedOpacity.r;
            out.shadowed = AColor(s, s, s, s);
            out.unshadowed = AColor(1, 1, 1, 1);
            out.direction = Vector(0, 0, 1);
            out.probability = 1;
        }
        bool begun = false;
        std::vector<float> us;
    };
    PluginBase* getPlugin() override { return nullptr; }
    // The value is far from the 0.5 / pi the test expects, so lighting that took this path instead
    // of the sampler would fail the colour check.
    AColor& evalLight(AColor& out, KeltoContext*, BRDFSampler*, int) override { return out = AColor(9, 9, 9, 9); }
    // Lends out a member, so nothing is allocated and deleteLightSampler only notes whether the
    // same pointer came back. The light can serve one sampler at a time.
    LightSampler* newLightSampler(KeltoContext*, int, int) override { return &sampler; }
    void deleteLightSampler(KeltoContext*, LightSampler* s) override { deleted = s == &sampler; }
    void* getHostLight() override { return this; }
    Sampler sampler;
    bool deleted = false;
};

TEST(KeltoShading, TheLightSamplerPathTakesStratifiedSamplesThroughTheShadowContext) {
    KeltoRenderer r;
    r.getSettings().useLightSamplers = 1;
    r.getSettings().lightSamples = 4;
    SurfaceShadeable white(AColor(1, 1, 1, 1));
    SurfaceShadeable half(AColor(), AColor(0.5f, 0.5f, 0.5f, 0.5f));
    // The camera ray starts at z = 1, below the veil at z = 2: it meets only the floor, while the
    // shadow rays going up cross the veil.
    PlanePrimitive floor(Vector(0, 0, 0), Vector(0, 0, 1), &white), veil(Vector(0, 0, 2), Vector(0, 0, 1), &half);
    r.addPrimitive(&floor);
    r.addPrimitive(&veil);
    SampledLight light;
    r.addLight(&light);
    KeltoContext* ctx = traceRay(r, Vector(0.5f, 0, 1), Vector(0, 0, -1));
    EXPECT_TRUE(light.sampler.begun);
    EXPECT_TRUE(light.deleted);
    ASSERT_EQ(light.sampler.us.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // Sample i must fall in its own quarter of the unit range, for example from 0.5 up to but
        // not including 0.75 for i = 2.
        EXPECT_GE(light.sampler.us[i], i * 0.25f);
        EXPECT_LT(light.sampler.us[i], (i + 1) * 0.25f);
    }
    // Each sample sees the half-transparent veil: 0.5 / pi.
    EXPECT_NEAR(ctx->tracedColor.r, 0.5f / float(M_PI), 1e-6);
    EXPECT_EQ(r.getThreadData(0)->liveContexts(), 1);  // the shadow context went back
    r.releaseContext(ctx);
}

struct CountingSampler : AdaptiveColorSampler {
    // Red carries u and green a constant 1, so the averaged result shows the spread of the samples
    // in red and their total weight in green.
    AColor& sample(AColor& out, KeltoContext*, KeltoContext*, float u) override {
        us.push_back(u);
        return out = AColor(u, 1, 0, 0);
    }
    void scale(float x) override { scaled = x; }
    std::vector<float> us;
    float scaled = 0;
};

TEST(KeltoShading, AdaptiveSamplingAveragesStratifiedSamplesAndScalesTheSampler) {
    KeltoRenderer r;
    KeltoContext* ctx = r.getThreadData(0)->acquireContext();
    CountingSampler s;
    AColor c = r.getAdaptiveSampler()->sampleAdaptive(&s, ctx, ctx, 16, -1, 2.0f);
    ASSERT_EQ(s.us.size(), 16u);
    // The sampler is told 1/16, the weight of one sample, without the factor 2 from the call. The
    // returned colour does have that factor, so green is 1 x 2.
    EXPECT_FLOAT_EQ(s.scaled, 1.0f / 16);
    EXPECT_FLOAT_EQ(c.g, 2.0f);
    EXPECT_NEAR(c.r, 1.0f, 0.2f);  // twice the mean of u
    // A count of 0 still takes one sample.
    CountingSampler one;
    r.getAdaptiveSampler()->sampleAdaptive(&one, ctx, ctx, 0, -1, 1.0f);
    EXPECT_EQ(one.us.size(), 1u);
    const float v = r.getAdaptiveSampler()->getRandom(ctx, 1);
    EXPECT_GE(v, 0.0f);
    EXPECT_LT(v, 1.0f);
    const float d = BRDFSampler::getDMCParam(ctx, 1);
    EXPECT_GE(d, 0.0f);
    EXPECT_LT(d, 1.0f);
    ctx->release();
}

// A BSDF with a transparency, shaded through the renderer's forward shading.
struct TintedBSDF : BSDFSampler {
    BRDFSampler* getBRDF() override { return &brdf; }
    AColor getBSDFTransparency(KeltoContext*) override { return AColor(0.25f, 0.25f, 0.25f, 0.25f); }
    DiffuseBRDF brdf{AColor(1, 1, 1, 1)};
};

TEST(KeltoShading, TraceBSDFForwardLightsThePointAndTakesTheBSDFTransparency) {
    KeltoRenderer r;
    PointLight lamp(Vector(0, 0, 1), AColor(1, 1, 1, 1));
    r.addLight(&lamp);
    KeltoContext* ctx = r.getThreadData(0)->acquireContext();
    // No ray is traced here, so the hit that forward shading reads is set by hand. The lamp stands
    // one unit from the point, straight along its normal.
    ctx->hitPoint = Vector(0, 0, 0);
    ctx->normal = Vector(0, 0, 1);
    ctx->result = ShadeResult();
    TintedBSDF bsdf;
    bsdf.traceBSDFForward(ctx, 1);
    // Cosine and squared distance are both 1, which leaves albedo / pi. The transparency does not
    // dim this colour; it shows in alpha, 1 - 0.25 = 0.75.
    EXPECT_NEAR(ctx->result.colour.r, 1 / M_PI, 1e-6);
    EXPECT_EQ(ctx->result.transparency.g, 0.25f);
    EXPECT_EQ(ctx->result.alpha.g, 0.75f);
    // Behind the normal the Lambert BRDF is black unless shading flag 0x20 is set.
    DiffuseBRDF brdf(AColor(1, 1, 1, 1));
    // The lights are passed to eval by non-const reference, so they have to be named variables.
    AColor l(1, 1, 1, 1), u(1, 1, 1, 1);
    EXPECT_EQ(brdf.eval(ctx, Vector(0, 0, -1), l, u, 1, 3).r, 0.0f);
    ctx->shadingFlags = 0x20;
    EXPECT_NEAR(brdf.eval(ctx, Vector(0, 0, -1), l, u, 1, 3).r, 1 / M_PI, 1e-6);
    EXPECT_EQ(brdf.eval(ctx, Vector(0, 0, 1), l, u, 1, 2).r, 0.0f);  // no diffuse part asked
    ctx->release();
}

TEST(KeltoShading, CamerasAimTheirRays) {
    KeltoView v;
    v.width = 100;
    v.height = 50;
    v.fov = float(M_PI / 2);
    v.camToWorld.offs = Vector(1, 2, 3);
    Vector o, d;
    // Pixel coordinates are continuous and run from 0 to the image size, so 50, 25 is the exact
    // centre.
    v.cameraRay(50, 25, o, d);  // image centre
    EXPECT_EQ(o, Vector(1, 2, 3));
    EXPECT_NEAR(d.z, -1, 1e-6);
    v.cameraRay(100, 25, o, d);  // right edge: 45 degrees
    EXPECT_NEAR(d.x, -d.z, 1e-6);
    // Image y grows downwards. The field of view spans the width, so the top edge lies at tan(45
    // degrees) x 50 / 100 = 0.5.
    v.cameraRay(50, 0, o, d);  // top edge: half the aspect
    EXPECT_NEAR(d.y / -d.z, 0.5f, 1e-6);
    v.projection = KeltoView::kOrthographic;
    v.orthoWidth = 10;
    // Half the view is 5 wide and 10 x 50 / 100 / 2 = 2.5 high. An orthographic ray moves its
    // origin by these amounts and keeps the view direction.
    v.cameraRay(0, 50, o, d);  // bottom-left corner
    EXPECT_NEAR(o.x, 1 - 5, 1e-5);
    EXPECT_NEAR(o.y, 2 - 2.5f, 1e-5);
    EXPECT_EQ(d, Vector(0, 0, -1));
}

TEST(KeltoShading, ImagesSaveAsPngAndPfm) {
    test_support::TempDir dir;
    Image image;
    image.resize(3, 2);
    image.rgba[0] = 1.0f;  // top-left red
    image.rgba[3] = 1.0f;
    // The index is (row x width + column) x 4 + channel, here (1 x 3 + 2) x 4 + 2 = 22.
    image.rgba[(1 * 3 + 2) * 4 + 2] = 0.5f;  // bottom-right blue
    const std::string png = dir.file("a.png"), pfm = dir.file("a.pfm");
    ASSERT_TRUE(image.savePng(png));
    winstub::Picture pic;
    ASSERT_TRUE(test_support::readPng(png, &pic));
    EXPECT_EQ(pic.width, 3);
    EXPECT_EQ(pic.height, 2);
    ASSERT_TRUE(image.savePfm(pfm));
    std::ifstream in(pfm, std::ios::binary);
    std::string magic;
    int w = 0, h = 0;
    float scale = 0;
    in >> magic >> w >> h >> scale;
    // Skips the single whitespace byte after the scale; the binary floats start right behind it.
    in.get();
    float first[3];
    in.read(reinterpret_cast<char*>(first), sizeof first);  // bottom row first
    EXPECT_EQ(magic, "PF");
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    // PFM marks little-endian data with a negative scale.
    EXPECT_LT(scale, 0);
    // Rows stored top first would give 1.0 here, the red of the top-left pixel.
    EXPECT_EQ(first[0], 0.0f);
    EXPECT_FALSE(image.savePng(dir.file("no/such/dir.png")));
    Image empty;
    EXPECT_FALSE(empty.savePfm(dir.file("b.pfm")));
}

// A BRDF that records the shadowed and unshadowed light of each evaluation
// and the commits.
struct ShadowBRDF : BRDFSampler {
    // Only the incoming lights matter to the test, so the returned colour carries nothing. Red
    // stands for the whole colour because the lights used are grey.
    AColor eval(KeltoContext*, const Vector&, AColor& light, AColor& unshadowed, float, int) override {
        lit.push_back(light.r);
        unlit.push_back(unshadowed.r);
        return AColor();
    }
    void commitShadow(int flag) override { commits.push_back(flag); }
    std::vector<float> lit, unlit;
    std::vector<int> commits;
};

TEST(KeltoShading, LightsHandTheBRDFShadowedAndUnshadowedLightAndCommit) {
    KeltoRenderer r;
    SurfaceShadeable white(AColor(1, 1, 1, 1));
    SurfaceShadeable half(AColor(), AColor(0.25f, 0.25f, 0.25f, 0.25f));
    PlanePrimitive veil(Vector(0, 0, 1), Vector(0, 0, 1), &half);
    r.addPrimitive(&veil);
    PointLight lamp(Vector(0, 0, 2), AColor(1, 1, 1, 1), 4.0f);
    DirectionalLight sun(Vector(0, 0, 1), AColor(2, 2, 2, 1));
    r.addLight(&lamp);
    r.addLight(&sun);
    KeltoContext* ctx = r.getThreadData(0)->acquireContext();
    ctx->hitPoint = Vector(0, 0, 0);
    ctx->normal = Vector(0, 0, 1);
    ctx->flagByte = 0x40;
    ShadowBRDF brdf;
    ctx->lightWithBRDF(&brdf, 3);
    // Entries follow the order in which the lights were added: the lamp first, then the sun.
    ASSERT_EQ(brdf.lit.size(), 2u);
    EXPECT_FLOAT_EQ(brdf.unlit[0], 1.0f);  // 4 / 2^2
    EXPECT_FLOAT_EQ(brdf.lit[0], 0.25f);   // through the veil
    // A directional light does not fall off with distance: 2 unshadowed, and 2 x 0.25 = 0.5
    // through the veil.
    EXPECT_FLOAT_EQ(brdf.unlit[1], 2.0f);
    EXPECT_FLOAT_EQ(brdf.lit[1], 0.5f);
    EXPECT_EQ(brdf.commits, (std::vector<int>{1, 1}));
    ctx->release();
}

TEST(KeltoShading, PhotonContextsAndTheAssetManager) {
    KeltoRenderer r;
    KeltoContext* ctx = r.getThreadData(0)->acquireContext();
    ctx->initPhoton(Vector(1, 2, 3), Vector(0, 1, 0), 0.375, 1e18f, AColor(2, 2, 2, 2));
    EXPECT_EQ(ctx->origin, Vector(1, 2, 3));
    EXPECT_EQ(ctx->normDirection, Vector(0, 1, 0));
    EXPECT_EQ(ctx->photonSample, 0.375);
    EXPECT_EQ(ctx->power.g, 2.0f);
    ctx->release();

    test_support::TempDir dir;
    const std::string file = dir.file("smoke.qer");
    // The temporary stream closes at the end of this statement, so the file is on disk before
    // resolvePath looks for it.
    std::ofstream(file) << "x";
    KeltoAssetManager* m = getKeltoAssetManager();
    std::string out;
    EXPECT_TRUE(m->resolvePath(file.c_str(), out));
    EXPECT_EQ(out, file);
    m->addMapping("//server/share", dir.file(""));
    EXPECT_TRUE(m->resolvePath("//server/share/smoke.qer", out));
    EXPECT_EQ(out, dir.file("") + "/smoke.qer");
    // The string still holds the path found before; a failed lookup has to empty it.
    EXPECT_FALSE(m->resolvePath("//server/share/none.qer", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(m->resolvePath(nullptr, out));
    // The manager comes from a global getter and not from the renderer, so its mapping would
    // otherwise stay behind for later tests.
    m->clearMappings();
}

// Records the motion-blur time and time interval of each camera hit.
struct TimeShadeable : Shadeable {
    void shade(KeltoContext* ctx) override {
        // The vector has no lock; the test renders a single pixel, so its samples are not shared
        // out between threads.
        times.push_back(ctx->mbTime);
        interval = ctx->time1 - ctx->time0;
    }
    std::vector<float> times;
    double interval = 0;
};

TEST(KeltoShading, CameraSamplesSpreadTheirMotionBlurTime) {
    KeltoRenderer r;
    SequenceSettings& s = r.getSettings();
    s.progressLine = 0;
    s.samplesPerPixel = 4;
    s.motionBlur = 1;
    s.shutterOpen = -80;
    s.shutterClose = 80;
    r.getView().width = r.getView().height = 1;
    TimeShadeable shader;
    PlanePrimitive p(Vector(0, 0, -1), Vector(0, 0, 1), &shader);
    r.addPrimitive(&p);
    Image image;
    ASSERT_TRUE(r.render(image));
    ASSERT_EQ(shader.times.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        // Sample k stays in its own quarter of the shutter. The blur time is a fraction from 0 to
        // 1, while time0 and time1 hold the shutter's own bounds, 80 - (-80) = 160 apart.
        EXPECT_GE(shader.times[k], k * 0.25f);
        EXPECT_LE(shader.times[k], (k + 1) * 0.25f);
    }
    EXPECT_EQ(shader.interval, 160.0);
    s.motionBlur = 0;
    // Times pile up over renders, so the first four must go before the check without blur.
    shader.times.clear();
    ASSERT_TRUE(r.render(image));
    for (float t : shader.times) EXPECT_EQ(t, 0.0f);
}

TEST(KeltoShading, RenderRefusesHugeImagesAndClampsTheThreadCount) {
    KeltoLogCapture log;
    KeltoRenderer r;
    r.getSettings().progressLine = 0;
    r.getView().width = 20000;
    r.getView().height = 10;
    Image image;
    EXPECT_FALSE(r.render(image));
    // A refused render leaves the image unsized.
    EXPECT_EQ(image.width, 0);
    EXPECT_NE(log.text().find("cannot render"), std::string::npos);
    r.getView().width = 2;
    r.getView().height = 2;
    // Counts below one still render, and 1000 is cut to 256 with a log line. The log capture spans
    // all these renders, so it is searched once at the end.
    for (int n : {0, -3, 1000}) {
        r.getSettings().threadCount = n;
        EXPECT_TRUE(r.render(image)) << n;
    }
    EXPECT_NE(log.text().find("1000 render threads asked for, using 256"), std::string::npos) << log.text();
}

TEST(KeltoShading, RenderThreadDataOutlivesARenderSoItsBlocksStayValid) {
    KeltoRenderer r;
    r.getSettings().progressLine = 0;
    r.getSettings().threadCount = 2;
    r.getView().width = r.getView().height = 4;
    Image image;
    ASSERT_TRUE(r.render(image));
    KeltoThreadData* td = r.getThreadData(1);
    // This set holds a block from the second thread's allocator across a render. If each render
    // rebuilt its thread data, that allocator would be gone by the time the block is released.
    LightingResult kept;
    kept.empty(&td->resultsAllocator);
    ASSERT_TRUE(kept.add(0, AColor(1, 1, 1, 1)));
    ASSERT_TRUE(r.render(image));
    EXPECT_EQ(r.getThreadData(1), td);
    EXPECT_EQ(td->resultsAllocator.liveBlocks(), 1);
    kept.release();
    EXPECT_EQ(td->resultsAllocator.liveBlocks(), 0);
}

}  // namespace
}  // namespace krender_tests
