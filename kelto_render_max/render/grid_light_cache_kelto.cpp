#include "kelto_render_max/render/grid_light_cache_kelto.h"
#include "kelto_render_max/volume_shader/cell_weights.h"
#include "kelto_render_max/volume_shader/light_cache_cell.h"
#include "kelto_render_max/volume_shader/light_cache_scopes.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/volume_shader/grid_light_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

using KUtils::AColor;
using KUtils::Color;
using KUtils::Vector;
typedef VolumeShaderKelto::CdlGridLightCacheKelto Cache;
namespace Cell = LightCacheCell;

const int Cache::kElementTypes[4] = {105, 112, 108, 110};

namespace {

// The colour-block supplier of the rendering thread the illuminator shades
// on, or null when it belongs to none.
KUtils::LightingResultsAllocator* threadAllocator(VolumeShader::Illuminator* il) {
    VolumeShaderKelto::IlluminatorKelto* ik = dynamic_cast<VolumeShaderKelto::IlluminatorKelto*>(il);
    if (ik && ik->context && ik->context->threadData) return &ik->context->threadData->resultsAllocator;
    if (LightCacheResultsTarget* t = dynamic_cast<LightCacheResultsTarget*>(il)) return t->lightCacheAllocator();
    return nullptr;
}

bool isLightSelect(const KUtils::RenderElementInfo& e) {
    return e.typeId == Cache::kLightSelectType || e.name == "KeltoLightSelect" || e.name == "lightselect";
}

}  // namespace

uint32_t Cache::cellHash(long long cell) {
    const uint32_t c = uint32_t(static_cast<unsigned long long>(cell));
    const uint32_t w = c * c;
    const uint32_t h = (((w >> 16) ^ w) >> 7) ^ (((w << 3) ^ w) << 10) ^ w;
    const uint32_t t = h * 1103515245u - 865315532u;
    return (t >> 16) + ((t * 1103515245u + 12345u) & 0xFFFF0000u);
}

struct Cache::Query {
    Color light;
    float elements[4][4];
    // Supplies set's block when the illuminator's thread has no allocator.
    KUtils::LightingResultsAllocator own;
    KUtils::LightingResult set;  // the query's per-light results
    float unscale = 1.0f;
    ~Query() {
        if (set.colours) set.release();
    }
};

// The queries of one look-up's corners, made only for corners computed.
class Cache::QuerySlots {
public:
    QuerySlots() {}
    ~QuerySlots() {
        for (int i = 0; i < 8; ++i)
            if (made_ >> i & 1) at(i).~Query();
    }
    QuerySlots(const QuerySlots&) = delete;
    QuerySlots& operator=(const QuerySlots&) = delete;
    Query& make(int i) {
        if (!(made_ >> i & 1)) {
            ::new (static_cast<void*>(&raw_[i])) Query;  // query() fills what is read
            made_ |= 1u << i;
        }
        return at(i);
    }
    Query& at(int i) { return *std::launder(reinterpret_cast<Query*>(&raw_[i])); }

private:
    typename std::aligned_storage<sizeof(Query), alignof(Query)>::type raw_[8];
    unsigned made_ = 0;
};

Cache::CdlGridLightCacheKelto() {}

Cache::~CdlGridLightCacheKelto() { freeVoxelSets(); }

Color Cache::published(long long s, uint8_t st) const {
    if (st != Cell::kStateStored) return Color(0.0f, 0.0f, 0.0f);
    const Color& slot = lightGrid.data[s];
    return Color(Cell::loadRelaxed(slot.r), Cell::loadRelaxed(slot.g), Cell::loadRelaxed(slot.b));
}

void Cache::publish(long long s, Cell::StateClaim& claim, const Color& light) {
    const Cell::CellState st = Cell::stateOf(light);
    if (st == Cell::kStateStored) {
        Color& slot = lightGrid.data[s];
        Cell::storeRelaxed(slot.r, light.r);
        Cell::storeRelaxed(slot.g, light.g);
        Cell::storeRelaxed(slot.b, light.b);
    }
    // The state last: a reader that sees it sees the colour. Red -1 leaves
    // the slot missing, to be computed again.
    claim.finish(st);
}

Color Cache::cell(long long c) const {
    const long long s = layout_.slotOf(c);
    if (s < 0 || s >= lightGrid.count || s >= states_.count) return Color(-1.0f, 0.0f, 0.0f);
    const uint8_t st = stateAt(s);
    return st >= Cell::kStateZero ? published(s, st) : Color(-1.0f, 0.0f, 0.0f);
}

void Cache::setCell(long long c, const Color& light) {
    const long long s = layout_.slotOf(c);
    if (s < 0 || s >= lightGrid.count || s >= states_.count) return;
    const Cell::CellState st = Cell::stateOf(light);
    if (st == Cell::kStateStored) lightGrid.data[s] = light;
    CDLUtils::atomicRef(states_.data[s]).store(uint8_t(st), std::memory_order_release);
    marks_.mark(&states_.data[s]);
    filled_ = true;
}

void Cache::freeVoxelSets() {
    // Colour blocks exist only while their bytes are counted.
    if (lightSelectBytes_.load() > 0)
        for (long long i = 0; i < voxelSets.count; ++i) delete[] voxelSets.data[i].colours;
    voxelSets.freeData();
    voxelSetCount = 0;
    lightSelectBytes_ = 0;
    capReached_ = false;
}

void Cache::reset() {
    // A cache that claimed no cell is still as allocated.
    if (!filled_.load()) return;
    if (lightSelectBytes_.load() > 0)
        for (long long i = 0; i < voxelSets.count; ++i) delete[] voxelSets.data[i].colours;
    Cell::renewZeroed(lightGrid);
    Cell::renewZeroed(states_);
    marks_.cover(states_.data, states_.count);
    for (auto& g : elementGrid) Cell::renewZeroed(g);
    Cell::renewZeroed(voxelSets);
    lightSelectBytes_ = 0;
    capReached_ = false;
    filled_ = false;
}

bool Cache::allocateGridLightCache(VolumeShader* volume, const int size[3]) {
    for (int a = 0; a < 3; ++a) n[a] = size[a];
    VolumeShaderKelto* kv = dynamic_cast<VolumeShaderKelto*>(volume);
    if (!kv || !kv->currentRenderer) return false;
    double want = 1.0;
    for (int a = 0; a < 3; ++a) want *= size[a] > 0 ? double(size[a]) : 0.0;
    const double limit = double(std::numeric_limits<long long>::max() / (long long)sizeof(AColor));

    bool wanted[4] = {false, false, false, false};
    bool lightSelect = false;
    // Per-light element mode routes the diffuse-GI and the lighting
    // elements through the per-light results as well.
    const bool perLightMode = (kv->currentRenderer->getSettings().elementSettings & 0x4) != 0;
    for (const KUtils::RenderElementInfo& e : kv->currentRenderer->getElementList()) {
        for (int k = 0; k < 4; ++k)
            if (e.typeId == kElementTypes[k]) wanted[k] = true;
        if (isLightSelect(e)) lightSelect = true;
        if (perLightMode && (e.typeId == kPerLightDiffuseGIType || e.typeId == kPerLightLightingType))
            lightSelect = true;
    }

    lightGrid.freeData();
    states_.freeData();
    marks_.release();
    for (auto& g : elementGrid) g.freeData();
    freeVoxelSets();
    filled_ = false;

    // Zero-filled blocks: every cell missing, every element and set empty,
    // and no page is committed before a ray writes it.
    bool ok = want < limit && layout_.set(size) && double(layout_.slots()) < limit;
    const long long cells = ok ? layout_.slots() : 0;
    if (ok) ok = Cell::allocateZeroed(lightGrid, cells);
    if (ok) ok = Cell::allocateZeroed(states_, cells);
    if (ok) marks_.cover(states_.data, cells);
    if (ok) terms_.build(layout_, size);
    for (int k = 0; ok && k < 4; ++k)
        if (wanted[k]) ok = Cell::allocateZeroed(elementGrid[k], cells);
    if (ok && lightSelect) {
        ok = Cell::allocateZeroed(voxelSets, cells);
        if (ok) voxelSetCount = cells;
    }
    if (!ok) {
        lightGrid.freeData();
        states_.freeData();
        marks_.release();
        terms_.release();
        for (auto& g : elementGrid) g.freeData();
        freeVoxelSets();
        CDLUtils::logPrintf(
            "CdlGridLightCacheKelto::allocateGridLightCache: Not enough memory for the Volume Light Cache! "
            "Requested %.0f\n",
            double(float(want)));
        return false;
    }
    return true;
}

void Cache::storeVoxelSet(long long s, const KUtils::LightingResult& set, float scale) {
    VoxelSet& v = voxelSets.data[s];
    AColor* colours = nullptr;
    if (set.present) {
        const long long bytes = (long long)sizeof(AColor) * KUtils::LightingResult::kMaxLights;
        if (lightSelectBytes_.fetch_add(bytes) + bytes > lightSelectCap) {
            lightSelectBytes_.fetch_sub(bytes);
            if (!capReached_.exchange(true))
                CDLUtils::logPrintf(
                    "CdlGridLightCacheKelto: the per-light results exceed the light cache's limit of %.0f bytes; "
                    "light-select outputs miss the cached light of further voxels\n",
                    double(lightSelectCap));
        } else {
            colours = new (std::nothrow) AColor[KUtils::LightingResult::kMaxLights];
            if (!colours) {
                lightSelectBytes_.fetch_sub(bytes);
            } else {
                for (int i = 0; i < KUtils::LightingResult::kMaxLights; ++i) {
                    const AColor col = set.get(i);
                    colours[i] = AColor(col.r * scale, col.g * scale, col.b * scale, col.a * scale);
                }
            }
        }
    }
    v.present = colours ? set.present : 0;
    v.colours = colours;
    v.published = 1;
}

bool Cache::query(VolumeShader* V, Illuminator* il, long long c, Query& q) const {
    const long long nx = V->gridSize[0], nxny = nx * V->gridSize[1];
    const Vector g(float(c % nx), float((c / nx) % V->gridSize[1]), float(c / nxny));
    const LightProbe weight(V->settings.lightCacheReduction);
    q.unscale = weight.unscale;
    KUtils::LightingResultsAllocator* a = voxelSetCount ? threadAllocator(il) : nullptr;
    q.set.empty(a ? a : &q.own);
    {
        // The cached elements are filled whichever elements the asking
        // ray records.
        struct MaskScope {
            Illuminator* il;
            uint32_t mask;
            ~MaskScope() { il->renderElementMask = mask; }
        } masks{il, il->renderElementMask};
        for (int k = 0; k < 4; ++k)
            if (elementGrid[k].count == lightGrid.count) il->renderElementMask |= 1u << (4 + k);
        VoxelScope scope(il, cellHash(c));
        il->directLight(q.light, g, weight.probe, nullptr, voxelSetCount ? &q.set : nullptr);
    }
    const float unscale = weight.unscale;
    q.light = Color(q.light.r * unscale, q.light.g * unscale, q.light.b * unscale);
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) {
            q.elements[k][j] = il->renderChannels[4 + k][j] * unscale;
            il->renderChannels[4 + k][j] = 0.0f;
        }
    if (!(q.light.r + q.light.g + q.light.b <= 1e20f)) return false;
    if (V->settings.selfIllumination && V->selfIllumMap.valid) {
        Color s;
        V->sampleSelfIllumination(s, g);
        q.light = Color(q.light.r + s.r, q.light.g + s.g, q.light.b + s.b);
    }
    return true;
}

// The state machine of fill and fillLight: slot s's published light is read;
// a missing slot is claimed, lit (compute: false gives up) and stored (store
// publishes it); a claimed one is waited for, or lit here and not stored
// inside another voxel's query (local).
template <class Compute, class Store>
Cache::Fill Cache::claimFill(long long s, bool wait, Color& light, bool& local, Compute compute, Store store) {
    uint8_t& state = states_.data[s];
    local = false;
    auto found = [&]() { return VolumeShader::CdlGridLightCacheBasic::isMissing(light.r) ? kNone : kHave; };
    for (;;) {
        uint8_t w = stateAt(s);
        if (w == Cell::kStateClaimed) {
            if (!wait) return kBusy;
            if (Cell::claimsHeld() > 0) {
                // Inside another voxel's query: never wait; the same light
                // computed here is used and not stored.
                if (!compute()) return kGiveUp;
                local = true;
                return found();
            }
            w = Cell::waitWhileClaimed(state);
        }
        if (w != Cell::kStateMissing) {
            light = published(s, w);
            return found();
        }
        Cell::StateClaim claim(state);
        // Written now, by this claim or by the cell's claimer.
        marks_.mark(&state);
        if (!claim.held()) continue;
        if (!filled_.load(std::memory_order_relaxed)) filled_.store(true, std::memory_order_relaxed);
        if (!compute()) return kGiveUp;
        store(claim);
        return found();
    }
}

Cache::Fill Cache::fill(VolumeShader* V, Illuminator* il, long long c, long long s, bool wait, Query& q,
                        Color& light, bool& local) {
    auto compute = [&]() {
        if (!query(V, il, c, q)) return false;
        light = q.light;
        return true;
    };
    auto store = [&](Cell::StateClaim& claim) {
        if (voxelSetCount && !voxelSets.data[s].published) storeVoxelSet(s, q.set, q.unscale);
        for (int k = 0; k < 4; ++k) {
            if (elementGrid[k].count != lightGrid.count) continue;
            AColor& e = elementGrid[k].data[s];
            Cell::storeRelaxed(e.r, q.elements[k][0]);
            Cell::storeRelaxed(e.g, q.elements[k][1]);
            Cell::storeRelaxed(e.b, q.elements[k][2]);
            Cell::storeRelaxed(e.a, q.elements[k][3]);
        }
        publish(s, claim, q.light);
    };
    return claimFill(s, wait, light, local, compute, store);
}

bool Cache::sumPublished(const Corners& c, Color& out) const {
    // No slot lies below corner 0's or above corner 7's.
    if (c.slots[0] < 0 || c.slots[7] >= lightGrid.count) return false;
    // A corner past an edge has the lower corner's slot: read, but not
    // added. The rest of a cell is read only once it is published (a cell
    // on a page never written is not read at all).
    // The colours are fetched while the states are read (a prefetch maps no
    // page that was never written).
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) __builtin_prefetch(&lightGrid.data[c.slots[i]]);
    float red[8], green[8], blue[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const uint8_t st = stateAt(c.slots[i]);
        if (st < Cell::kStateZero) return false;
        red[i] = green[i] = blue[i] = 0.0f;
        if (st == Cell::kStateStored) {
            const Color& slot = lightGrid.data[c.slots[i]];
            red[i] = Cell::loadRelaxed(slot.r);
            green[i] = Cell::loadRelaxed(slot.g);
            blue[i] = Cell::loadRelaxed(slot.b);
        }
    }
    // Each corner's weight is the one Cell::cornerWeight gives. A corner not
    // added adds +0 times its weight instead, which leaves every sum as it
    // is (a sum that starts at +0 is never -0).
    const float xy[4] = {c.w.x * c.w.y, c.f[0] * c.w.y, c.w.x * c.f[1], c.f[0] * c.f[1]};
    const float z[2] = {c.w.z, c.f[2]};
    float r = 0.0f, g = 0.0f, b = 0.0f;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const bool add = !(i & c.edges) && !VolumeShader::CdlGridLightCacheBasic::isMissing(red[i]);
        const float weight = xy[i & 3] * z[i >> 2];
        r += weight * (add ? red[i] : 0.0f);
        g += weight * (add ? green[i] : 0.0f);
        b += weight * (add ? blue[i] : 0.0f);
    }
    out = Color(r, g, b);
    return true;
}

Color& Cache::getLight(Color& out, VolumeShader* V, const Vector& p, Illuminator* il) {
    out = Color(0, 0, 0);
    if (!V || !il) return out;
    Corners c;
    c.index = volume_math::cellWeights(V->gridSize, p, c.f, c.w, c.at, c.edges);
    // A cache laid out for another grid (or none) cannot be read.
    if (!lightGrid.data || lightGrid.count != layout_.slots() || states_.count != lightGrid.count ||
        !layout_.sameGrid(V->gridSize)) {
        LookupScope lookup(il);
        lookup.restore();
        const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        return il->directLight(out, p, white, nullptr, nullptr);
    }
    terms_.cornerSlots(layout_, c.at, c.edges, c.slots);

    // Most look-ups find every corner published and want only the light.
    if (!voxelSetCount) {
        unsigned elementMask = 0;
        for (int k = 0; k < 4; ++k)
            if (elementGrid[k].count == lightGrid.count) elementMask |= 1u << k;
        if (!(elementMask & (il->renderElementMask >> 4)) && sumPublished(c, out)) {
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 4; ++j) il->renderChannels[4 + k][j] = 0.0f;
            return out;
        }
        if (!elementMask) return lookUpLight(out, V, p, il, c);
    }
    return lookUp(out, V, p, il, c);
}

bool Cache::queryLight(VolumeShader* V, Illuminator* il, long long c, const int at[3], Color& light) const {
    const Vector g{float(at[0]), float(at[1]), float(at[2])};
    const LightProbe weight(V->settings.lightCacheReduction);
    {
        struct MaskScope {
            Illuminator* il;
            uint32_t mask;
            ~MaskScope() { il->renderElementMask = mask; }
        } masks{il, il->renderElementMask};
        VoxelScope scope(il, cellHash(c));
        il->directLight(light, g, weight.probe, nullptr, nullptr);
    }
    const float unscale = weight.unscale;
    light = Color(light.r * unscale, light.g * unscale, light.b * unscale);
    // The cached elements' entries, as a query leaves them.
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) il->renderChannels[4 + k][j] = 0.0f;
    if (!(light.r + light.g + light.b <= 1e20f)) return false;
    if (V->settings.selfIllumination && V->selfIllumMap.valid) {
        Color s;
        V->sampleSelfIllumination(s, g);
        light = Color(light.r + s.r, light.g + s.g, light.b + s.b);
    }
    return true;
}

Cache::Fill Cache::fillLight(VolumeShader* V, Illuminator* il, long long c, const int at[3], long long s, bool wait,
                             Color& light) {
    bool local = false;
    return claimFill(
        s, wait, light, local, [&]() { return queryLight(V, il, c, at, light); },
        [&](Cell::StateClaim& claim) { publish(s, claim, light); });
}

Color& Cache::lookUpLight(Color& out, VolumeShader* V, const Vector& p, Illuminator* il, const Corners& c) {
    // No slot lies below corner 0's or above corner 7's.
    if (c.slots[0] < 0 || c.slots[7] >= lightGrid.count) return lookUp(out, V, p, il, c);
    // Each corner read once: published ones kept, missing or claimed ones
    // lit below. A corner past an edge is neither read nor added.
    Color light[8];
    unsigned have = 0, missing = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        light[i] = Color(0.0f, 0.0f, 0.0f);
        if (i & c.edges) continue;
        const uint8_t st = stateAt(c.slots[i]);
        if (st < Cell::kStateZero) {
            missing |= 1u << i;
            continue;
        }
        light[i] = published(c.slots[i], st);
        if (!VolumeShader::CdlGridLightCacheBasic::isMissing(light[i].r)) have |= 1u << i;
    }
    if (missing) {
        const long long nx = V->gridSize[0], nxny = nx * V->gridSize[1];
        LookupScope lookup(il);
        // Corners that another thread computes are taken last, so that their
        // light is likely published by then.
        unsigned busy = 0;
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < 8; ++i) {
                if (!((pass == 0 ? missing : busy) >> i & 1)) continue;
                const int at[3] = {c.at[0] + (i & 1), c.at[1] + (i >> 1 & 1), c.at[2] + (i >> 2 & 1)};
                switch (fillLight(V, il, Cell::corner(c.index, i, nx, nxny), at, c.slots[i], pass == 1, light[i])) {
                    case kHave:
                        have |= 1u << i;
                        break;
                    case kNone:
                        break;
                    case kBusy:
                        busy |= 1u << i;
                        break;
                    case kGiveUp: {
                        lookup.restore();
                        out = Color(0, 0, 0);
                        const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
                        return il->directLight(out, p, white, nullptr, nullptr);
                    }
                }
            }
            if (!busy) break;
        }
    }
    // Each corner's weight is the one Cell::cornerWeight gives, the sum in
    // corner order. A corner not added adds +0 times its weight instead,
    // which leaves every sum as it is (a sum that starts at +0 is never -0).
    const float xy[4] = {c.w.x * c.w.y, c.f[0] * c.w.y, c.w.x * c.f[1], c.f[0] * c.f[1]};
    const float z[2] = {c.w.z, c.f[2]};
    float r = 0.0f, g = 0.0f, b = 0.0f;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const bool add = have >> i & 1;
        const float weight = xy[i & 3] * z[i >> 2];
        r += weight * (add ? light[i].r : 0.0f);
        g += weight * (add ? light[i].g : 0.0f);
        b += weight * (add ? light[i].b : 0.0f);
    }
    out = Color(r, g, b);
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) il->renderChannels[4 + k][j] = 0.0f;
    return out;
}

Color& Cache::lookUp(Color& out, VolumeShader* V, const Vector& p, Illuminator* il, const Corners& c) {
    const float* f = c.f;
    const Vector& w = c.w;
    const int edges = c.edges;
    const long long index = c.index;
    const long long* slots = c.slots;
    const long long nx = V->gridSize[0], nxny = nx * V->gridSize[1];
    const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    LookupScope lookup(il);

    int elementMask = 0;
    for (int k = 0; k < 4; ++k)
        if (elementGrid[k].count == lightGrid.count) elementMask |= 1 << k;

    // Set A of the illuminator and its cache-results switch.
    VolumeShaderKelto::IlluminatorKelto* ik =
        voxelSetCount ? dynamic_cast<VolumeShaderKelto::IlluminatorKelto*>(il) : nullptr;
    LightCacheResultsTarget* target =
        voxelSetCount && !ik ? dynamic_cast<LightCacheResultsTarget*>(il) : nullptr;
    KUtils::LightingResult* A = ik ? &ik->resultsA : target ? target->lightCacheResults() : nullptr;
    if (A) A->empty(A->allocator ? A->allocator : threadAllocator(il));
    if (ik) ik->cacheResults = false;
    if (target) target->useLightCacheResults(false);

    // Corners that another thread computes are taken last, so that their
    // light is likely published by then; the sums keep the corner order.
    QuerySlots q;
    Color light[8];
    bool local[8] = {};
    unsigned have = 0, busy = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 8; ++i) {
            if (i & edges) continue;
            if (pass == 1 && !(busy >> i & 1)) continue;
            const long long s = slots[i];
            if (s < 0 || s >= lightGrid.count) continue;
            const uint8_t st = stateAt(s);
            if (st >= Cell::kStateZero) {
                light[i] = published(s, st);
                if (!VolumeShader::CdlGridLightCacheBasic::isMissing(light[i].r)) have |= 1u << i;
                continue;
            }
            switch (fill(V, il, Cell::corner(index, i, nx, nxny), s, pass == 1, q.make(i), light[i], local[i])) {
                case kHave:
                    have |= 1u << i;
                    break;
                case kNone:
                    break;
                case kBusy:
                    busy |= 1u << i;
                    break;
                case kGiveUp:
                    lookup.restore();
                    out = Color(0, 0, 0);
                    return il->directLight(out, p, white, nullptr, nullptr);
            }
        }
        if (!busy) break;
    }

    // The elements the asking ray records and the cache holds.
    const int elements = elementMask & int(il->renderElementMask >> 4 & 0xF);
    float sums[4][4] = {};
    // Summed in locals, kept in registers (out might alias what is read).
    float r = 0.0f, g = 0.0f, b = 0.0f;
    for (int i = 0; i < 8; ++i) {
        if (!(have >> i & 1)) continue;
        const float weight = Cell::cornerWeight(i, f, w);
        r += weight * light[i].r;
        g += weight * light[i].g;
        b += weight * light[i].b;
        if (!elements && !A) continue;
        const long long s = slots[i];
        for (int k = 0; k < 4; ++k) {
            if (!(elements >> k & 1)) continue;
            if (local[i]) {
                for (int j = 0; j < 4; ++j) sums[k][j] += weight * q.at(i).elements[k][j];
                continue;
            }
            const AColor& e = elementGrid[k].data[s];
            sums[k][0] += weight * Cell::loadRelaxed(e.r);
            sums[k][1] += weight * Cell::loadRelaxed(e.g);
            sums[k][2] += weight * Cell::loadRelaxed(e.b);
            sums[k][3] += weight * Cell::loadRelaxed(e.a);
        }
        if (!A) continue;
        if (local[i]) {
            const Query& qi = q.at(i);
            const float u = qi.unscale;
            for (int l = 0; l < KUtils::LightingResult::kMaxLights; ++l)
                if (qi.set.has(l)) {
                    const AColor v = qi.set.get(l);
                    const AColor col(v.r * u, v.g * u, v.b * u, v.a * u);
                    A->add(l, AColor(col.r * weight, col.g * weight, col.b * weight, col.a * weight));
                }
            continue;
        }
        const VoxelSet& v = voxelSets.data[s];
        for (int l = 0; l < KUtils::LightingResult::kMaxLights; ++l)
            if (v.present >> l & 1) {
                const AColor& col = v.colours[l];
                A->add(l, AColor(col.r * weight, col.g * weight, col.b * weight, col.a * weight));
            }
    }
    out = Color(r, g, b);
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) il->renderChannels[4 + k][j] = sums[k][j];
    lookup.restore();
    if (ik) ik->cacheResults = true;
    if (target) target->useLightCacheResults(true);
    return out;
}
