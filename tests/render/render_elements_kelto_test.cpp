// Which element entries a ray selects, how a flush routes them to the
// context's element records, and light select of light-like contributions.
#include "tests/render/illuminator_kelto_fixture.h"

#include <gtest/gtest.h>

namespace illum_test {
namespace {

using KUtils::AColor;
using KUtils::Color;
using KUtils::KeltoContext;
typedef VolumeShaderKelto::IlluminatorKelto IlluminatorKelto;

// The order is part of the tests: 133 has to stay last, because SecondRecordPresentAndAbsent takes
// its index from the end of the element list.
const int kTypes[] = {107, 129, 111, 130, 105, 112, 108, 110, 101, 104, 113, 115, 133};

struct ElementScene : Scene {
    std::vector<int> index;  // element list position by type
    // The elements come first, then the descriptor built from them, then the records made under
    // that descriptor. With second false just record 0 is created and cleared.
    ElementScene(bool second = true) {
        for (int t : kTypes) renderer.addRenderElement(t, "e");
        thread->elementManager.setDescriptor(renderer.getElementDescriptor());
        ctx->elements[0] = thread->elementManager.newRecord();
        if (second) ctx->elements[1] = thread->elementManager.newRecord();
        ctx->elements[0]->clear(0);
        if (second) ctx->elements[1]->clear(0);
    }
    ~ElementScene() {
        thread->elementManager.releaseRecord(ctx->elements[0]);
        thread->elementManager.releaseRecord(ctx->elements[1]);
        // This body runs before the base Scene is destroyed, so the context no longer points at
        // released records by then.
        ctx->elements[0] = ctx->elements[1] = nullptr;
    }
    // Reads back what was added to the element of the given type in one record. The record is
    // dereferenced, so it must exist: ask for record 1 only when the scene was built with it.
    Color channel(int record, int type) {
        const auto& list = renderer.getElementList();
        for (const auto& e : list)
            if (e.typeId == type) return renderer.getElementBuilder().channelColor(*ctx->elements[record], e.index);
        // A type that is not in the list gives -1, which cannot be mistaken for the 0 of a cleared
        // channel.
        return Color(-1, -1, -1);
    }
};

// Entry k (bit 2^k) of every listed type id goes to the type's element; 115
// into the second record; entries 0 and 6 stay out in per-light mode.
TEST(RenderElementsKelto, SelectAndFlushEveryType) {
    struct Route {
        int entry;
        int type;
        int record;
    } routes[] = {{0, 107, 0}, {1, 129, 0}, {2, 111, 0}, {3, 130, 0}, {4, 105, 0},  {5, 112, 0},
                  {6, 108, 0}, {7, 110, 0}, {8, 101, 0}, {9, 104, 0}, {10, 113, 0}, {11, 115, 1}};
    for (int perLight = 0; perLight < 2; ++perLight) {
        ElementScene s;
        s.renderer.getSettings().elementSettings = perLight ? 4 : 0;
        s.volume.renderFlags = VolumeShader::kFlagLightCache;
        IlluminatorKelto il(s.ctx, false);
        il.setVolume(&s.volume);
        il.selectRenderElements();
        // The twelve low bits are the entries 0 to 11 of the routes. Per-light mode selects 0 and
        // 6 as well; they are held back later, by the flush.
        EXPECT_EQ(il.renderElementMask & 0xFFF, 0xFFFu) << perLight;
        EXPECT_TRUE(il.renderElementMask & 0x1000) << "camera ray at depth 0 in a volume";
        // Each entry carries its own number plus one, so entry 0 writes 1 and entry 11 writes 12.
        // A swapped route shows up as a wrong number, and a missing one as 0.
        for (const Route& r : routes)
            for (int i = 0; i < 4; ++i) il.renderChannels[r.entry][i] = float(r.entry + 1);
        il.flushLightResults();
        for (const Route& r : routes) {
            const Color c = s.channel(r.record, r.type);
            const bool skipped = perLight && (r.type == 107 || r.type == 108);
            EXPECT_EQ(c.r, skipped ? 0.0f : float(r.entry + 1)) << r.type << " per-light " << perLight;
        }
    }
}

TEST(RenderElementsKelto, SelectionRules) {
    {
        // No light cache: 0x100 even without element 101; deeper rays keep
        // only that; shadow rays do not select 115.
        Scene s;
        s.volume.renderFlags = 0;
        IlluminatorKelto il(s.ctx, false);
        il.setVolume(&s.volume);
        il.selectRenderElements();
        EXPECT_EQ(il.renderElementMask, 0x100u);
        ElementScene e;
        e.volume.renderFlags = 0;
        // This scene lists every type of kTypes, yet at depth 1 the whole mask must shrink to
        // 0x100.
        e.ctx->pathDepth = 1;
        IlluminatorKelto deep(e.ctx, false);
        deep.setVolume(&e.volume);
        deep.selectRenderElements();
        EXPECT_EQ(deep.renderElementMask, 0x100u);
        // Back at depth 0, so that the depth is not what keeps bit 11 (0x800, type 115) out of the
        // shadow ray's mask.
        e.ctx->pathDepth = 0;
        e.ctx->rayFlags |= KeltoContext::kRayShadow;
        IlluminatorKelto shadow(e.ctx, false);
        shadow.selectRenderElements();
        EXPECT_FALSE(shadow.renderElementMask & 0x800);
    }
    {
        // The table's bits join those of steps 1 and 3.
        Scene s;
        s.volume.renderFlags = 0;
        s.renderer.addRenderElement(105, "lighting");
        s.renderer.addRenderElement(108, "gi");
        s.renderer.getSettings().elementSettings = 4;
        IlluminatorKelto il(s.ctx, false);
        il.setVolume(&s.volume);
        il.selectRenderElements();
        // 0x10 and 0x40 are entries 4 and 6, for the listed types 105 and 108. 0x200 is entry 9,
        // expected although type 104 is not listed; neither it nor 0x1000 was set for the empty
        // scene above.
        EXPECT_EQ(il.renderElementMask, 0x100u | 0x200u | 0x10u | 0x40u | 0x1000u);
    }
    {
        std::vector<KUtils::RenderElementInfo> list = {{105, "a", 0}, {107, "b", 1}, {105, "c", 2}};
        // Type 105 stands at 0 and at 2, and the later one wins. An absent type and a null list
        // both give -1.
        EXPECT_EQ(IlluminatorKelto::findRenderElement(&list, 105), 2);
        EXPECT_EQ(IlluminatorKelto::findRenderElement(&list, 101), -1);
        EXPECT_EQ(IlluminatorKelto::findRenderElement(nullptr, 105), -1);
    }
}

// The second record is optional: 115 and the render ID are dropped without it.
TEST(RenderElementsKelto, SecondRecordPresentAndAbsent) {
    for (int second = 0; second < 2; ++second) {
        ElementScene s(second != 0);
        const int idChannel = s.renderer.getElementList().back().index;  // type 133
        // Has to be set before setVolume, after which renderIdIndex is expected to hold it.
        s.volume.elementIndex = idChannel;
        s.volume.renderFlags = VolumeShader::kFlagLightCache;
        IlluminatorKelto il(s.ctx, false);
        il.setVolume(&s.volume);
        EXPECT_EQ(il.renderIdIndex, idChannel);
        il.selectRenderElements();
        // Bit 14 is selected in both passes, so a lacking second record matters at the flush and
        // not at the selection.
        EXPECT_TRUE(il.renderElementMask & 0x4000);
        il.renderChannels[11][0] = 3;
        // The render ID travels in components 1 to 3 of row 13, unlike the 115 value, which sits
        // in component 0 of row 11.
        il.renderChannels[13][1] = 5;
        il.renderChannels[13][2] = 5;
        il.renderChannels[13][3] = 5;
        il.flushLightResults();
        if (second) {
            EXPECT_EQ(s.channel(1, 115).r, 3.0f);
            EXPECT_EQ(s.channel(1, 133).r, 5.0f);
        }
        // Without its own record the 115 value must not fall back into the first one.
        EXPECT_EQ(s.channel(0, 115).r, 0.0f);
    }
}

// Per-light results of set B reach the context times its weight; scaling.
TEST(RenderElementsKelto, ResultSetsFlushAndScale) {
    Scene s;
    IlluminatorKelto il(s.ctx, false);
    il.setVolume(&s.volume);
    const float phase[4] = {1, 1, 1, 1};
    Color out;
    il.directLight(out, KUtils::Vector(0, 0, 0), phase, nullptr, nullptr);
    ASSERT_TRUE(il.resultsB.has(0));
    EXPECT_NEAR(il.resultsB.get(0).r, out.r, 1e-6f);
    il.scaleLightResults(0.5f);
    EXPECT_NEAR(il.resultsB.get(0).r, 0.5f * out.r, 1e-6f);
    // The set was halved above, so a weight of 2 brings the context back to the full out.r.
    s.ctx->lightWeight = AColor(2, 2, 2, 2);
    il.flushLightResults();
    EXPECT_NEAR(s.ctx->lightResults.get(0).r, out.r, 1e-6f);
    il.scaleLightResults(0);
    // The flush leaves the set filled, and scaling by 0 keeps the light present with a black
    // result instead of removing it.
    EXPECT_TRUE(il.resultsB.has(0));
    EXPECT_EQ(il.resultsB.get(0).r, 0.0f);
    // Deferred: the spawned context keeps its results for addLightResult.
    IlluminatorKelto d(s.ctx, true);
    d.setVolume(&s.volume);
    d.directLight(out, KUtils::Vector(0, 0, 0), phase, nullptr, nullptr);
    EXPECT_FALSE(d.resultsB.has(0));
    const float w[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    d.addLightResult(w);
    // The context's weight is still 2 but does not appear here: it is applied by the flush, not by
    // addLightResult.
    EXPECT_NEAR(d.resultsB.get(0).r, 0.25f * out.r, 1e-6f);
}

// Every present light reaches the context, the lowest and highest index
// too, and no other.
TEST(RenderElementsKelto, FlushCarriesEveryPresentLight) {
    Scene s;
    IlluminatorKelto il(s.ctx, false);
    const int lights[] = {0, 1, 17, 62, 63};
    for (int i : lights) ASSERT_TRUE(il.resultsB.add(i, AColor(float(i + 1), 0, 0, 0)));
    s.ctx->lightWeight = AColor(0.5f, 1, 1, 1);
    il.flushLightResults();
    uint64_t expect = 0;
    for (int i : lights) {
        // The shift needs a 64-bit one, since lights 62 and 63 lie beyond the range of an int.
        expect |= uint64_t(1) << i;
        EXPECT_EQ(s.ctx->lightResults.get(i).r, 0.5f * float(i + 1)) << i;
    }
    // Comparing the whole mask also catches a light that was never added.
    EXPECT_EQ(s.ctx->lightResults.present, expect);
}

// Light select of a self-illumination contribution: by the light-select
// index and through the descriptors' selection trees.
TEST(RenderElementsKelto, LightSelectRouting) {
    ElementScene s;
    KUtils::RenderElementIndices& ix = s.renderer.getElementIndices();
    const AColor c(1, 2, 3, 0);
    ix.lightSelect2 = 3;
    // Light-select index 3 is looked up in this table and gives channel 4, where the colour is
    // expected.
    s.renderer.getLightSelectRemap() = {0, 1, 2, 4};
    IlluminatorKelto::addLightToElements(s.ctx, 2, c, AColor(), AColor());
    EXPECT_EQ(s.renderer.getElementBuilder().channelColor(*s.ctx->elements[0], 4).g, 2.0f) << "remapped index";
    // The components 1, -1 and 0 sum to 0, so the red channel keeps the 1 of the call before.
    IlluminatorKelto::addLightToElements(s.ctx, 2, AColor(1, -1, 0, 0), AColor(), AColor());
    EXPECT_EQ(s.renderer.getElementBuilder().channelColor(*s.ctx->elements[0], 4).r, 1.0f) << "a zero sum routes nothing";
    // Switches the route by index off, leaving the trees to decide alone.
    ix.lightSelect2 = -1;

    // Trees: key 1 for kind 2, then the object key with the hit's render ID.
    s.renderer.addRenderElement(163, "select");
    s.thread->elementManager.setDescriptor(s.renderer.getElementDescriptor());
    VolumeShaderKelto::VolumeShadeData sd;
    s.ctx->hit.shadeData = &sd;
    struct Case {
        int renderId;
        uint64_t objectMask;
        // IDs 63 and -1 are routed although their object key holds nothing but the fixed bit 61,
        // while ID 5 fails when bit 6 stands in place of its own.
        bool routed;
    } cases[] = {{5, 1ull << 5, true}, {5, 1ull << 6, false}, {63, 0, true}, {-1, 0, true}, {59, 1ull << 59, true}};
    for (const Case& k : cases) {
        sd.lightListIndex = k.renderId;
        KUtils::LightSelectDescriptor d;
        d.lightMask = ~0ull;
        d.elementIndex = 7;
        d.resultIndex = 9;
        KUtils::LightSelectNode objectNode{0x2000000000000000ull | k.objectMask, true, {}};
        // Bit 11 of the middle key lets kind 2 through to the object node, but not kind 3.
        d.root = KUtils::LightSelectNode{0, false, {{(1ull << 11) | 0x1000000000000000ull, false, {objectNode}}}};
        s.renderer.getLightSelectList() = {d};
        ix.objectSelectionMask = 1;
        KUtils::RenderElementValues* rec = s.ctx->elements[0];
        s.ctx->elements[0] = nullptr;  // without a record: per-light results
        // Clearing the mask is enough to start a case afresh: a later routed case reads 1 again,
        // not a running sum.
        s.ctx->lightResults.present = 0;
        IlluminatorKelto::addLightToElements(s.ctx, 2, c, AColor(), AColor());
        EXPECT_EQ(s.ctx->lightResults.has(9), k.routed) << k.renderId;
        IlluminatorKelto::addLightToElements(s.ctx, 3, c, AColor(), AColor());
        // Put back so that the next case can set it aside again and the destructor releases it.
        s.ctx->elements[0] = rec;
        if (k.routed) {
            // c.r is 1, so a kind 3 call that also got through would make this 2.
            EXPECT_EQ(s.ctx->lightResults.get(9).r, 1.0f) << "kind 3 takes another branch";
        }
    }
}

// The selection trees are walked only when the element list holds a
// light-select element, found by its type or by either name.
TEST(RenderElementsKelto, LightSelectElementByTypeOrName) {
    // Names must match exactly, capitals included: "lightselect" counts and "LightSelect" does
    // not. With type 163 the name is irrelevant.
    struct Case {
        int type;
        const char* name;
        bool routed;
    } cases[] = {{163, "x", true}, {120, "KeltoLightSelect", true}, {120, "lightselect", true},
                 {120, "LightSelect", false}, {162, "select", false}};
    for (const Case& k : cases) {
        Scene s;
        s.renderer.addRenderElement(k.type, k.name);
        EXPECT_EQ(IlluminatorKelto::hasLightSelectElement(&s.renderer.getElementList()), k.routed) << k.name;
        KUtils::LightSelectDescriptor d;
        d.lightMask = ~0ull;
        d.elementIndex = 0;
        d.resultIndex = 4;
        // The child key has every bit set, so the tree lets the light through and the outcome
        // hangs on the element check.
        d.root = KUtils::LightSelectNode{0, false, {{~0ull, true, {}}}};
        s.renderer.getLightSelectList() = {d};
        IlluminatorKelto::addLightToElements(s.ctx, 2, AColor(1, 1, 1, 1), AColor(), AColor());
        EXPECT_EQ(s.ctx->lightResults.has(4), k.routed) << k.type << " " << k.name;
    }
}

}  // namespace
}  // namespace illum_test
