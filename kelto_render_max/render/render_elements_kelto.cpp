// Render elements and light select of the illuminator: which element entries
// a ray fills, how they and the per-light results reach the renderer's
// context, and the routing of light-like contributions.
#include "kelto_render_max/render/volume_shader_kelto.h"

#include "platform/kelto/kelto_vec.h"

using KUtils::AColor;
using KUtils::Color;
using KUtils::KeltoContext;
using KUtils::RenderElementValues;

namespace {

inline bool bit(uint64_t flags, int b) { return (flags >> b) & 1; }

// Element type ids.
enum {
    kTypeSelfIllum = 107,
    kTypeDiffuseGI = 108,
    kTypeLighting = 105,
    kTypeShadow = 112,
    kTypeGI = 110,
    kTypeDiffuse = 101,
    kTypeEmission = 104,
    kTypeVelocity = 113,
    kTypeSecond = 115,
};

// Bits 0x1 to 0x800 and their element types.
const int kEntryTypes[12] = {107, 129, 111, 130, 105, 112, 108, 110, 101, 104, 113, 115};

// Bit 0x4 of the element settings. When set, flushLightResults leaves entries 0 and 6 out of its
// direct writes and sends channel 9 through addLightToElements instead. Without a renderer the
// answer is false.
bool perLightMode(KeltoContext* ctx) {
    return ctx->renderer && (ctx->renderer->getSettings().elementSettings & 0x4);
}

const std::vector<KUtils::RenderElementInfo>* elementList(KeltoContext* ctx) {
    if (!ctx->renderer) return nullptr;
    return static_cast<const std::vector<KUtils::RenderElementInfo>*>(
        ctx->renderer->getRendererInterface(VolumeShaderKelto::kElementListInterface));
}

bool renderIdCondition(KeltoContext* ctx) { return bit(ctx->rayFlags, 0) && ctx->rayKind == 2; }

// Adds c x the context's weight at index i of its per-light results.
void addToContext(KeltoContext* ctx, int i, const AColor& c) {
    if (i < 0 || i >= KUtils::LightingResult::kMaxLights) return;
    ctx->lightResults.add(i, kelto::cmul(c, ctx->lightWeight));
}

void setAlias(RenderElementValues* r, int alias, const float v[4]) {
    const Color c(v[0], v[1], v[2]);
    r->setByAlias(alias, &c);
}

// The first child of node whose mask covers key, null when none.
const KUtils::LightSelectNode* matchChild(const KUtils::LightSelectNode& node, uint64_t key) {
    // A child matches when its mask holds all bits of key: key 0x1000000000000800 needs both bit
    // 60 and bit 11. The first match in list order wins, so where masks overlap the order of the
    // children decides.
    for (const KUtils::LightSelectNode& child : node.children)
        if ((key & child.mask) == key) return &child;
    return nullptr;
}

}  // namespace

int VolumeShaderKelto::IlluminatorKelto::findRenderElement(const std::vector<KUtils::RenderElementInfo>* list,
                                                          int typeId) {
    if (!list) return -1;
    // Searching from the back gives the last of several elements with the same type. i-- > 0 tests
    // before it decrements, so index 0 is still visited and an empty list runs no pass.
    for (size_t i = list->size(); i-- > 0;)
        if ((*list)[i].typeId == typeId) return int(i);
    return -1;
}

bool VolumeShaderKelto::IlluminatorKelto::isLightSelectElement(const KUtils::RenderElementInfo& e) {
    return e.typeId == 163 || e.name == "KeltoLightSelect" || e.name == "lightselect";
}

bool VolumeShaderKelto::IlluminatorKelto::hasLightSelectElement(const std::vector<KUtils::RenderElementInfo>* list) {
    if (!list) return false;
    for (const KUtils::RenderElementInfo& e : *list)
        if (isLightSelectElement(e)) return true;
    return false;
}

// Bit k of the mask stands for renderChannels[k] for k up to 11. Slots 8 and 9 can be switched on
// at any path depth, the others on rays of depth 0 alone; the mask then steers flushLightResults.
void VolumeShaderKelto::IlluminatorKelto::selectRenderElements() {
    KeltoContext* ctx = context;
    if (!ctx) return;
    renderElementMask = 0;
    bool volumePresent = false;
    if (currentVolume && !(currentVolume->renderFlags & VolumeShader::kFlagAtmospheric)) {
        volumePresent = true;
        if (!(currentVolume->renderFlags & VolumeShader::kFlagLightCache)) {
            renderElementMask |= 0x100;
            // Cleared here because the return for deeper rays comes before the loop that clears
            // every slot.
            for (float& v : renderChannels[8]) v = 0;
        }
    }
    const std::vector<KUtils::RenderElementInfo>* list = elementList(ctx);
    if (perLightMode(ctx) && findRenderElement(list, kTypeDiffuseGI) >= 0) {
        renderElementMask |= 0x200;
        for (float& v : renderChannels[9]) v = 0;
    }
    if (ctx->pathDepth > 0 || !list) return;
    for (auto& entry : renderChannels)
        for (float& v : entry) v = 0;
    // (Most renders have no element: the rays ask for every one.)
    for (int k = 0; k < 12 && !list->empty(); ++k) {
        if (k == 11 && bit(ctx->rayFlags, 3)) continue;
        if (findRenderElement(list, kEntryTypes[k]) >= 0) renderElementMask |= 1u << k;
    }
    if (volumePresent && ctx->depth2 == 0 && renderIdCondition(ctx)) renderElementMask |= 0x1000;
    // Bit 0x4000 goes with renderChannels[13], not slot 14; a renderIdIndex of -1 switches it off.
    if (renderIdIndex != -1 && renderIdCondition(ctx)) renderElementMask |= 0x4000;
}

// Adds resultsB to the context and writes the selected channels to its element records. resultsB
// itself stays filled, so the caller has to empty it, as shade does, or a second flush would count
// the results twice.
void VolumeShaderKelto::IlluminatorKelto::flushLightResults() {
    KeltoContext* ctx = context;
    if (!ctx) return;
    forEachPresentLight(resultsB, [&](int i) { addToContext(ctx, i, resultsB.colours[i]); });
    const bool perLight = perLightMode(ctx);
    const uint32_t m = renderElementMask;
    if (perLight && (m & 0x200)) {
        const float* e = renderChannels[9];
        addLightToElements(ctx, 2, AColor(e[0], e[1], e[2], e[3]), AColor(), AColor());
    }
    RenderElementValues* first = ctx->elements[0];
    if (!first) return;
    if (!perLight) {
        if (m & 0x1) setAlias(first, 107, renderChannels[0]);
        if (m & 0x40) setAlias(first, 108, renderChannels[6]);
    }
    // Pairs of mask bit and alias: {5, 112} writes renderChannels[5] to alias 112 when 0x20 is
    // set. Entries 0 and 6 depend on the mode and entry 11 goes to the second record, so they are
    // handled apart.
    static const int kOrder[9][2] = {{1, 129}, {2, 111}, {3, 130}, {4, 105}, {5, 112},
                                     {7, 110}, {8, 101}, {9, 104}, {10, 113}};
    for (const auto& o : kOrder)
        if (m & (1u << o[0])) setAlias(first, o[1], renderChannels[o[0]]);
    // The second record is not there on every ray.
    RenderElementValues* second = ctx->elements[1];
    if (second && (m & 0x800)) setAlias(second, 115, renderChannels[11]);
    if (second && (m & 0x4000)) {
        // From the second component on: a channel handler may read three floats.
        second->setByIndex(renderIdIndex, &renderChannels[13][1]);
    }
}

// Sends a contribution to the element record when the ray has one, and otherwise to the context's
// per-light results; the lightResult index goes to the context either way. kind 2 or 3 picks the
// light-select index and the first key of the selection trees; other kinds stop before the trees.
void VolumeShaderKelto::IlluminatorKelto::addLightToElements(KeltoContext* ctx, int kind, const AColor& c,
                                                             const AColor& a, const AColor& b) {
    if (!ctx || !ctx->renderer) return;
    if (c.r + c.g + c.b == 0.0f) return;
    KUtils::KeltoRenderer* r = ctx->renderer;
    const KUtils::RenderElementIndices& ix = r->getElementIndices();
    RenderElementValues* rec = ctx->elements[0];
    const uint64_t f = ctx->rayFlags;
    const Color cc(c.r, c.g, c.b);
    if (bit(f, 18) && ix.lightResult >= 0 && ix.lightResult < 64) addToContext(ctx, ix.lightResult, c);
    if (bit(f, 1) || bit(f, 4) || bit(f, 18) || bit(f, 35)) {
        const int idx[3] = {ix.alias133, ix.alias108, ix.alias102};
        const int alias[3] = {133, 108, 102};
        uint64_t touched = 0;
        for (int k = 0; k < 3; ++k) {
            if (idx[k] < 0) continue;
            if (rec) {
                rec->setByAlias(alias[k], &cc);
            } else if (idx[k] < 64) {
                addToContext(ctx, idx[k], c);
                touched |= 1ull << idx[k];
            }
        }
        ctx->touchedLights |= touched;
    } else {
        if (ix.index4 >= 0) {
            const Color ac(a.r, a.g, a.b);
            if (rec)
                rec->setByAlias(107, &ac);
            else
                addToContext(ctx, ix.index4, a);
        }
        if (ix.index5 >= 0) {
            const Color bc(b.r, b.g, b.b);
            if (rec)
                rec->setByAlias(106, &bc);
            else
                addToContext(ctx, ix.index5, b);
        }
    }
    const int sel = kind == 3 ? ix.lightSelect3 : (kind == 2 ? ix.lightSelect2 : -1);
    if (sel >= 0) {
        if (rec)
            rec->setByIndex(r->getRemappedLightSelectIndex(sel), &cc);
        else
            addToContext(ctx, sel, c);
    }
    // The selection trees exist only with a light-select element.
    if (kind != 2 && kind != 3) return;
    const std::vector<KUtils::LightSelectDescriptor>& selects = r->getLightSelectList();
    if (selects.empty() || !hasLightSelectElement(elementList(ctx))) return;
    bool askedId = false;
    int renderId = -1;
    // The index is also a shift into the 64-bit selection masks, hence the limit of 64.
    for (size_t i = 0; i < selects.size() && i < 64; ++i) {
        const KUtils::LightSelectDescriptor& d = selects[i];
        if (!(d.lightMask & ctx->lightResults.enabled)) continue;
        uint64_t keys[3];
        int n = 0;
        // The top four bits tag the key as 1, 2 or 3 and the low bits carry its value: kind 2
        // gives 0x1000000000000800, kind 3 gives 0x1000000000001000. The keys are matched one tree
        // level at a time, in the order they are added.
        keys[n++] = (kind == 2 ? (1ull << 11) : (1ull << 12)) | 0x1000000000000000ull;
        if (ix.objectSelectionMask >> i & 1) {
            if (!askedId) {
                // The lookup runs at most once per call, on the first descriptor that needs the
                // render ID; -1 remains when the shade data does not provide one.
                askedId = true;
                if (KUtils::KeltoShadeData* sd = ctx->hit.shadeData)
                    if (auto* dd = dynamic_cast<KUtils::DefaultKeltoShadeData*>(
                            sd->getInterface(KUtils::DefaultKeltoShadeData::kId)))
                        renderId = dd->getIndex();
            }
            // Render IDs beyond 59 would reach the tag bits.
            const uint64_t idBit = renderId >= 0 && renderId < 60 ? (1ull << renderId) : 0;
            // Render ID 5 gives 0x2000000000000020. Without a usable ID the bare tag remains,
            // which asks of the child no more than that tag bit.
            keys[n++] = 0x2000000000000000ull | idBit;
        }
        if (ix.secondSelectionMask >> i & 1) keys[n++] = 0x3000000000000001ull;
        const KUtils::LightSelectNode* node = &d.root;
        // One level without a match ends the walk with null; later siblings further up are not
        // tried. A path may end above the leaves, so the node reached must itself be marked.
        for (int k = 0; k < n && node; ++k) node = matchChild(*node, keys[k]);
        if (!node || !node->marked) continue;
        if (rec)
            rec->setByIndex(d.elementIndex, &cc);
        else if (d.resultIndex >= 0 && d.resultIndex < 64)
            addToContext(ctx, d.resultIndex, c);
    }
}

// Scales the element record and resultsB in place. Results already flushed to the context's
// lightResults keep their size, so the scaling has to come before the flush to reach them.
void VolumeShaderKelto::IlluminatorKelto::scaleLightResults(float x) {
    KeltoContext* ctx = context;
    if (!ctx) return;
    if (ctx->elements[0]) ctx->elements[0]->scale(Color(x, x, x), 0);
    for (int i = 0; i < KUtils::LightingResult::kMaxLights; ++i)
        if (resultsB.has(i)) resultsB.colours[i] = kelto::cscale(resultsB.colours[i], x);
}

void VolumeShaderKelto::IlluminatorKelto::addLightResult(const float weight[4]) {
    KeltoContext* ctx = context;
    if (!ctx) return;
    const AColor c(weight[0], weight[1], weight[2], weight[3]);
    // Cached results are per unit of diffuse colour, so they take both the weight and the diffuse
    // colour: a cached 2 with weight 0.5 and diffuse 0.4 adds 0.4. The spawned context is not read
    // in this mode.
    if (cacheResults) {
        const AColor w = kelto::cmul(c, AColor(lightCacheDiffuse[0], lightCacheDiffuse[1], lightCacheDiffuse[2],
                                               lightCacheDiffuse[3]));
        for (int i = 0; i < KUtils::LightingResult::kMaxLights; ++i)
            if (resultsA.has(i)) resultsB.add(i, kelto::cmul(resultsA.colours[i], w));
        return;
    }
    KeltoContext* s = spawned;
    if (!s) return;
    RenderElementValues* mine = ctx->elements[0];
    if (s->elements[0] && mine && mine->descriptor && mine->descriptor->channelCount > 0)
        mine->accumulate(*s->elements[0], Color(c.r, c.g, c.b), 0);
    for (int i = 0; i < KUtils::LightingResult::kMaxLights; ++i)
        if (s->lightResults.has(i)) resultsB.add(i, kelto::cmul(s->lightResults.colours[i], c));
}
