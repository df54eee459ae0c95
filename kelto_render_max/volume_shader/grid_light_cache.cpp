/*
 * Light is stored per voxel while rays are shaded, and several threads may fill the same store.
 * getLight gathers the voxels around a point, reading published ones directly and passing the rest
 * to fill, which claims a slot, has compute light the voxel and then publishes it. The red word of
 * a slot carries its state, so it is written after green and blue. allocateGridLightCache must
 * have laid out the same grid beforehand; otherwise getLight bypasses the store and lights the
 * point directly.
 */
#include "kelto_render_max/volume_shader/grid_light_cache.h"
#include "kelto_render_max/volume_shader/cell_weights.h"
#include "kelto_render_max/volume_shader/light_cache_cell.h"
#include "kelto_render_max/volume_shader/light_cache_scopes.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/volume_shader/illuminator.h"

#include <limits>

using KUtils::Color;
using KUtils::Vector;
namespace Cell = LightCacheCell;

VolumeShader::ICdlGridLightCache* VolumeShader::createGridLightCache() {
    CdlGridLightCacheBasic* cache = nullptr;
    return CDLUtils::newObject(cache) ? cache : nullptr;
}

VolumeShader::CdlGridLightCacheBasic::CdlGridLightCacheBasic() {}

VolumeShader::CdlGridLightCacheBasic::~CdlGridLightCacheBasic() {}

// Hashes the low 32 bits of the index, then takes two steps of a linear congruential generator.
// The upper half of the first step becomes the low 16 bits and the upper half of the second the
// high 16 bits. Unsigned wrap-around is part of the result.
uint32_t VolumeShader::CdlGridLightCacheBasic::voxelSeed(long long voxel) {
    const uint32_t e = uint32_t(static_cast<unsigned long long>(voxel));
    const uint32_t t = e * e;
    const uint32_t h = (((t >> 16) ^ t) >> 7) ^ (((t << 3) ^ t) << 10) ^ t;
    const uint32_t u = h * 1103515245u - 0x3393AACCu;
    return (u >> 16) + ((u * 1103515245u + 12345u) & 0xFFFF0000u);
}

Color VolumeShader::CdlGridLightCacheBasic::voxel(long long e) const {
    const long long s = layout_.slotOf(e);
    if (s < 0 || s >= voxelLight.count) return Color(-1.0f, 0.0f, 0.0f);
    const Color& c = voxelLight.data[s];
    const Cell::Word w = marks_.load(c);
    // A missing cell's other words are zero.
    return w == Cell::kMissing ? Color(-1.0f, 0.0f, 0.0f) : Cell::published(c, w);
}

void VolumeShader::CdlGridLightCacheBasic::setVoxel(long long e, const Color& light) {
    const long long s = layout_.slotOf(e);
    if (s < 0 || s >= voxelLight.count) return;
    Color& c = voxelLight.data[s];
    c.g = light.g;
    c.b = light.b;
    Cell::store(c.r, Cell::encode(light.r));
    marks_.mark(&c.r);
    filled_ = true;
}

// The marks record pages written since the last zeroing, so they must be started afresh together
// with the block.
void VolumeShader::CdlGridLightCacheBasic::reset() {
    // A cache that stored nothing is still all missing.
    if (!filled_.load()) return;
    Cell::renewZeroed(voxelLight);
    marks_.cover(voxelLight.data, voxelLight.count * (long long)sizeof(Color));
    filled_ = false;
}

bool VolumeShader::CdlGridLightCacheBasic::allocateGridLightCache(VolumeShader*, const int size[3]) {
    // Counted in doubles first: three ints can overflow 64 bits.
    double want = 1.0;
    for (int a = 0; a < 3; ++a) want *= size[a] > 0 ? double(size[a]) : 0.0;
    const double limit = double(std::numeric_limits<long long>::max() / (long long)sizeof(Color));
    bool ok = want < limit;
    if (ok) {
        // An untouched block of the same grid is kept: it is all missing.
        const bool same = voxelLight.data && layout_.sameGrid(size) && voxelLight.count == layout_.slots();
        // This must follow the test for the same grid, because set replaces the layout that
        // sameGrid compares with. The slot count is checked as well, since slots rather than
        // voxels are allocated.
        ok = layout_.set(size) && double(layout_.slots()) < limit;
        if (ok && (filled_.load() || !same)) {
            ok = Cell::allocateZeroed(voxelLight, layout_.slots());
            if (ok) marks_.cover(voxelLight.data, voxelLight.count * (long long)sizeof(Color));
        }
        if (ok) terms_.build(layout_, size);
        filled_ = false;
    }
    // With the store released, getLight falls back to direct lighting, so a failed allocation
    // costs speed but not the light.
    if (!ok) {
        voxelLight.freeData();
        marks_.release();
        terms_.release();
        CDLUtils::logPrintf(
            "CdlGridLightCacheBasic::allocateGridLightCache: Not enough memory for the Volume Light Cache! "
            "Requested %.0f\n",
            double(float(want)));
        return false;
    }
    return true;
}

bool VolumeShader::CdlGridLightCacheBasic::compute(VolumeShader* V, Illuminator* il, long long e, Color& L) const {
    const long long nx = V->gridSize[0], ny = V->gridSize[1];
    // Undoes x + nx * (y + ny * z): for nx = 10 and ny = 5, voxel 127 is at (7, 2, 2).
    const Vector g(float(e % nx), float((e / nx) % ny), float(e / (nx * ny)));
    // The voxel is lit with the probe as its diffuse colour, and unscale brings the result back to
    // light per unit diffuse.
    const LightProbe weight(V->settings.lightCacheReduction);
    {
        VoxelScope scope(il, voxelSeed(e));
        il->directLight(L, g, weight.probe, nullptr, nullptr);
    }
    L = Color(L.r * weight.unscale, L.g * weight.unscale, L.b * weight.unscale);
    // A NaN sum passes this test; fill then treats a NaN red as missing.
    if (L.r + L.g + L.b > 1e20f) return false;
    // Self-illumination joins after the scaling and the brightness limit, so neither applies to
    // it.
    if (V->settings.selfIllumination && V->selfIllumMap.valid) {
        Color s;
        V->sampleSelfIllumination(s, g);
        L = Color(L.r + s.r, L.g + s.g, L.b + s.b);
    }
    return true;
}

VolumeShader::CdlGridLightCacheBasic::Fill VolumeShader::CdlGridLightCacheBasic::fill(VolumeShader* V,
                                                                                      Illuminator* il, long long e,
                                                                                      long long s, bool wait,
                                                                                      Color& v) {
    Color& slot = voxelLight.data[s];
    // Each turn reads the state afresh, because another thread can claim, publish or give up the
    // voxel in between.
    for (;;) {
        Cell::Word w = marks_.load(slot);
        if (w == Cell::kClaimed) {
            if (!wait) return kBusy;
            // Waiting while holding a claim could deadlock: one thread holds voxel A and waits for
            // B while another holds B and waits for A.
            if (Cell::claimsHeld() > 0) {
                // Inside another voxel's query: never wait; the same light
                // computed here is used and not stored.
                if (!compute(V, il, e, v)) return kGiveUp;
                return isMissing(v.r) ? kNone : kHave;
            }
            w = Cell::waitWhileClaimed(slot.r);
        }
        // After a wait the voxel can be missing again, if its claimer had nothing to store; this
        // thread then tries to claim it.
        if (w != Cell::kMissing) {
            v = Cell::published(slot, w);
            return kHave;
        }
        Cell::Claim claim(slot.r);
        // Written now, by this claim or by the voxel's claimer.
        marks_.mark(&slot.r);
        if (!claim.held()) continue;
        if (!compute(V, il, e, v)) return kGiveUp;
        // Light that counts as missing is not stored: computed again next time.
        if (isMissing(v.r)) return kNone;
        // Green and blue go in before finish publishes red, because a reader that sees a published
        // red word takes all three.
        Cell::storeRelaxed(slot.g, v.g);
        Cell::storeRelaxed(slot.b, v.b);
        claim.finish(Cell::encode(v.r));
        // Tested before writing, so that the threads do not keep dirtying one shared cache line.
        if (!filled_.load(std::memory_order_relaxed)) filled_.store(true, std::memory_order_relaxed);
        return kHave;
    }
}

Color& VolumeShader::CdlGridLightCacheBasic::getLight(Color& out, VolumeShader* V, const Vector& p, Illuminator* il) {
    out = Color(0, 0, 0);
    if (!V || !il) return out;
    float f[3];
    Vector w;
    int edges = 0;
    int at[3] = {0, 0, 0};
    const long long index = volume_math::cellWeights(V->gridSize, p, f, w, at, edges);
    const long long nx = V->gridSize[0], nxny = nx * V->gridSize[1];
    const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};

    LookupScope lookup(il);
    // A cache laid out for another grid (or none) cannot be read: light
    // directly.
    if (!voxelLight.data || voxelLight.count != layout_.slots() || !layout_.sameGrid(V->gridSize)) {
        // The illuminator's state is put back before lighting directly, so that the call is not
        // treated as part of a look-up. White diffuse gives the same unit as the stored voxels.
        lookup.restore();
        return il->directLight(out, p, white, nullptr, nullptr);
    }
    long long slots[8];
    terms_.cornerSlots(layout_, at, edges, slots);

    // Corners that another thread computes are taken last, so that their
    // light is likely published by then; the sum keeps the corner order.
    Color value[8];
    unsigned have = 0, busy = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 8; ++i) {
            // A bit in edges drops the upper corners along that axis: edges = 1 skips corners 1,
            // 3, 5 and 7.
            if (i & edges) continue;
            if (pass == 1 && !(busy >> i & 1)) continue;
            const long long s = slots[i];
            if (s < 0 || s >= voxelLight.count) continue;
            const Color& slot = voxelLight.data[s];
            const Cell::Word word = marks_.load(slot);
            if (word != Cell::kMissing && word != Cell::kClaimed) {
                value[i] = Cell::published(slot, word);
                have |= 1u << i;
                continue;
            }
            // Only the first pass can return kBusy, since the second one waits.
            switch (fill(V, il, Cell::corner(index, i, nx, nxny), s, pass == 1, value[i])) {
                case kHave:
                    have |= 1u << i;
                    break;
                case kNone:
                    break;
                case kBusy:
                    busy |= 1u << i;
                    break;
                // One voxel too bright to store discards the corners gathered so far, and the
                // whole sample is lit directly.
                case kGiveUp:
                    out = Color(0, 0, 0);
                    lookup.restore();
                    return il->directLight(out, p, white, nullptr, nullptr);
            }
        }
        if (!busy) break;
    }
    float r = 0.0f, g = 0.0f, b = 0.0f;
    for (int i = 0; i < 8; ++i) {
        // A corner without light adds nothing, and the remaining weights are not raised to make up
        // for it.
        if (!(have >> i & 1)) continue;
        const float weight = Cell::cornerWeight(i, f, w);
        r += weight * value[i].r;
        g += weight * value[i].g;
        b += weight * value[i].b;
    }
    out = Color(r, g, b);
    return out;
}
