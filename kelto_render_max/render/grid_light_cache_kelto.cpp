#include "kelto_render_max/render/grid_light_cache_kelto.h"
#include "kelto_render_max/volume_shader/light_cache_scopes.h"

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/volume_shader/grid_light_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

using KUtils::AColor;
using KUtils::Color;
using KUtils::Vector;
typedef VolumeShaderKelto::CdlGridLightCacheKelto Cache;

const int Cache::kElementTypes[4] = {105, 112, 108, 110};

namespace {

const Color kMissing(-1.0f, -1.0f, -1.0f);

float loadAcquire(const float& f) { return CDLUtils::atomicRef(f).load(std::memory_order_acquire); }
float loadRelaxed(const float& f) { return CDLUtils::atomicRef(f).load(std::memory_order_relaxed); }
void storeRelaxed(float& f, float v) { CDLUtils::atomicRef(f).store(v, std::memory_order_relaxed); }
void storeRelease(float& f, float v) { CDLUtils::atomicRef(f).store(v, std::memory_order_release); }

// The per-thread supplier of the colour blocks of a voxel's query.
KUtils::LightingResultsAllocator& threadAllocator() {
    static thread_local KUtils::LightingResultsAllocator allocator;
    return allocator;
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

Cache::CdlGridLightCacheKelto() {}

Cache::~CdlGridLightCacheKelto() { freeVoxelSets(); }

void Cache::freeVoxelSets() {
    for (long long i = 0; i < voxelSetCount; ++i) delete[] voxelSets[i].colours;
    delete[] voxelSets;
    voxelSets = nullptr;
    voxelSetCount = 0;
    lightSelectBytes_ = 0;
    capReached_ = false;
}

void Cache::reset() {
    for (long long i = 0; i < lightGrid.count; ++i) lightGrid.data[i] = kMissing;
    for (auto& g : elementGrid)
        for (long long i = 0; i < g.count; ++i) g.data[i] = AColor();
    for (long long i = 0; i < voxelSetCount; ++i) {
        delete[] voxelSets[i].colours;
        voxelSets[i] = VoxelSet();
    }
    lightSelectBytes_ = 0;
    capReached_ = false;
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

    lightGrid.setSize(0);
    for (auto& g : elementGrid) g.freeData();
    freeVoxelSets();
    sliceLocks.reset();
    sliceLockCount = 0;

    bool ok = want < limit;
    const long long cells = ok ? (long long)size[0] * size[1] * size[2] : 0;
    if (ok) ok = lightGrid.setSize(cells, &kMissing, true) && lightGrid.count == cells;
    const AColor zero;
    for (int k = 0; ok && k < 4; ++k)
        if (wanted[k]) ok = elementGrid[k].setSize(cells, &zero, true) && elementGrid[k].count == cells;
    if (ok && lightSelect) {
        voxelSets = new (std::nothrow) VoxelSet[size_t(cells)];
        sliceLocks.reset(new (std::nothrow) KUtils::CriticalSection[size_t(size[2])]);
        ok = voxelSets && sliceLocks;
        if (ok) {
            voxelSetCount = cells;
            sliceLockCount = size[2];
        }
    }
    if (!ok) {
        lightGrid.freeData();
        for (auto& g : elementGrid) g.freeData();
        freeVoxelSets();
        sliceLocks.reset();
        sliceLockCount = 0;
        CDLUtils::logPrintf(
            "CdlGridLightCacheKelto::allocateGridLightCache: Not enough memory for the Volume Light Cache! "
            "Requested %.0f\n",
            double(float(want)));
        return false;
    }
    return true;
}

void Cache::publishCell(long long cell, const Color& light, const float elements[4][4], int elementMask) {
    Color& slot = lightGrid.data[cell];
    KUtils::CriticalSection& lock = cellLocks_[cell & (kCellLocks - 1)];
    lock.enter();
    KUtils::CriticalSectionGuard guard(lock);
    if (!VolumeShader::CdlGridLightCacheBasic::isMissing(loadAcquire(slot.r))) return;
    for (int k = 0; k < 4; ++k) {
        if (!(elementMask >> k & 1)) continue;
        AColor& e = elementGrid[k].data[cell];
        storeRelaxed(e.r, elements[k][0]);
        storeRelaxed(e.g, elements[k][1]);
        storeRelaxed(e.b, elements[k][2]);
        storeRelaxed(e.a, elements[k][3]);
    }
    storeRelaxed(slot.g, light.g);
    storeRelaxed(slot.b, light.b);
    // Last, with release: a reader that sees red sees the whole cell.
    storeRelease(slot.r, light.r);
}

void Cache::publishVoxelSet(long long cell, int slice, const KUtils::LightingResult& set, float scale) {
    VoxelSet& v = voxelSets[cell];
    KUtils::CriticalSection& lock = sliceLocks[slice];
    lock.enter();
    KUtils::CriticalSectionGuard guard(lock);
    if (CDLUtils::atomicRef(v.published).load(std::memory_order_acquire)) return;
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
            CDLUtils::atomicRef(v.published).store(1, std::memory_order_release);
            return;
        }
        colours = new (std::nothrow) AColor[KUtils::LightingResult::kMaxLights];
        if (!colours) {
            lightSelectBytes_.fetch_sub(bytes);
            CDLUtils::atomicRef(v.published).store(1, std::memory_order_release);
            return;
        }
        for (int i = 0; i < KUtils::LightingResult::kMaxLights; ++i) {
            const AColor c = set.get(i);
            colours[i] = AColor(c.r * scale, c.g * scale, c.b * scale, c.a * scale);
        }
    }
    v.present = colours ? set.present : 0;
    v.colours = colours;
    CDLUtils::atomicRef(v.published).store(1, std::memory_order_release);
}

Color& Cache::getLight(Color& out, VolumeShader* V, const Vector& p, Illuminator* il) {
    out = Color(0, 0, 0);
    if (!V || !il) return out;
    float f[3];
    Vector w;
    int edges = 0;
    const long long index = V->getCellWeights(p, f, w, nullptr, edges);
    const long long nx = V->gridSize[0], ny = V->gridSize[1], nz = V->gridSize[2];
    const long long nxny = nx * ny;

    const LightProbe weight(V->settings.lightCacheReduction);
    const float* probe = weight.probe;
    const float unscale = weight.unscale;
    const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};

    LookupScope lookup(il);
    if (nx <= 0 || ny <= 0 || nz <= 0 || !lightGrid.data || lightGrid.count != nxny * nz) {
        lookup.restore();
        return il->directLight(out, p, white, nullptr, nullptr);
    }

    // Set A of the illuminator and its cache-results switch.
    VolumeShaderKelto::IlluminatorKelto* ik =
        voxelSetCount ? dynamic_cast<VolumeShaderKelto::IlluminatorKelto*>(il) : nullptr;
    LightCacheResultsTarget* target =
        voxelSetCount && !ik ? dynamic_cast<LightCacheResultsTarget*>(il) : nullptr;
    KUtils::LightingResult* A = ik ? &ik->resultsA : target ? target->lightCacheResults() : nullptr;
    if (A) A->empty(A->allocator ? A->allocator : &threadAllocator());
    if (ik) ik->cacheResults = false;
    if (target) target->useLightCacheResults(false);

    int elementMask = 0;
    for (int k = 0; k < 4; ++k)
        if (elementGrid[k].count == lightGrid.count) elementMask |= 1 << k;
    float sums[4][4] = {};

    for (int i = 0; i < 8; ++i) {
        if (i & edges) continue;
        const long long c = index + ((i & 1) ? 1 : 0) + ((i & 2) ? nx : 0) + ((i & 4) ? nxny : 0);
        if (c < 0 || c >= lightGrid.count) continue;
        const float weight = ((i & 1) ? f[0] : w.x) * ((i & 2) ? f[1] : w.y) * ((i & 4) ? f[2] : w.z);
        Color& slot = lightGrid.data[c];
        const bool wantSet = voxelSetCount && !CDLUtils::atomicRef(voxelSets[c].published).load(std::memory_order_acquire);
        if (loadAcquire(slot.r) == -1.0f || wantSet) {
            const int z = int(c / nxny);
            const Vector g(float(c % nx), float((c / nx) % ny), float(z));
            // The query runs with no lock held: nested shading may come back
            // into this cache.
            KUtils::LightingResult local;
            local.empty(&threadAllocator());
            Color L;
            {
                VoxelScope scope(il, cellHash(c));
                il->directLight(L, g, probe, nullptr, voxelSetCount ? &local : nullptr);
            }
            L = Color(L.r * unscale, L.g * unscale, L.b * unscale);
            float elements[4][4];
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 4; ++j) {
                    elements[k][j] = il->renderChannels[4 + k][j] * unscale;
                    il->renderChannels[4 + k][j] = 0.0f;
                }
            if (!(L.r + L.g + L.b <= 1e20f)) {
                local.release();
                lookup.restore();
                out = Color(0, 0, 0);
                return il->directLight(out, p, white, nullptr, nullptr);
            }
            if (V->settings.selfIllumination && V->selfIllumMap.valid) {
                Color s;
                V->sampleSelfIllumination(s, g);
                L = Color(L.r + s.r, L.g + s.g, L.b + s.b);
            }
            if (wantSet) publishVoxelSet(c, z, local, unscale);
            local.release();
            publishCell(c, L, elements, elementMask);
        }
        const float red = loadAcquire(slot.r);
        if (VolumeShader::CdlGridLightCacheBasic::isMissing(red)) continue;
        out.r += weight * red;
        out.g += weight * loadRelaxed(slot.g);
        out.b += weight * loadRelaxed(slot.b);
        for (int k = 0; k < 4; ++k) {
            if (!(elementMask >> k & 1) || !(il->renderElementMask >> (4 + k) & 1)) continue;
            const AColor& e = elementGrid[k].data[c];
            sums[k][0] += weight * loadRelaxed(e.r);
            sums[k][1] += weight * loadRelaxed(e.g);
            sums[k][2] += weight * loadRelaxed(e.b);
            sums[k][3] += weight * loadRelaxed(e.a);
        }
        if (A && CDLUtils::atomicRef(voxelSets[c].published).load(std::memory_order_acquire)) {
            const VoxelSet& v = voxelSets[c];
            for (int l = 0; l < KUtils::LightingResult::kMaxLights; ++l)
                if (v.present >> l & 1) {
                    const AColor& col = v.colours[l];
                    A->add(l, AColor(col.r * weight, col.g * weight, col.b * weight, col.a * weight));
                }
        }
    }
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) il->renderChannels[4 + k][j] = sums[k][j];
    lookup.restore();
    if (ik) ik->cacheResults = true;
    if (target) target->useLightCacheResults(true);
    return out;
}
