#include "kelto_render_max/volume_shader/grid_light_cache.h"
#include "kelto_render_max/volume_shader/light_cache_scopes.h"

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/volume_shader/illuminator.h"

#include <limits>

using KUtils::Color;
using KUtils::Vector;

namespace {

const Color kMissing(-1.0f, -1.0f, -1.0f);

float loadRed(const Color& c) {
    float r;
    r = CDLUtils::atomicRef(c.r).load(std::memory_order_acquire);
    return r;
}

void storeRed(Color& c, float r) { CDLUtils::atomicRef(c.r).store(r, std::memory_order_release); }

}  // namespace

VolumeShader::ICdlGridLightCache* VolumeShader::createGridLightCache() {
    CdlGridLightCacheBasic* cache = nullptr;
    return CDLUtils::newObject(cache) ? cache : nullptr;
}

VolumeShader::CdlGridLightCacheBasic::CdlGridLightCacheBasic() {}

VolumeShader::CdlGridLightCacheBasic::~CdlGridLightCacheBasic() {}

uint32_t VolumeShader::CdlGridLightCacheBasic::voxelSeed(long long voxel) {
    const uint32_t e = uint32_t(static_cast<unsigned long long>(voxel));
    const uint32_t t = e * e;
    const uint32_t h = (((t >> 16) ^ t) >> 7) ^ (((t << 3) ^ t) << 10) ^ t;
    const uint32_t u = h * 1103515245u - 0x3393AACCu;
    return (u >> 16) + ((u * 1103515245u + 12345u) & 0xFFFF0000u);
}

void VolumeShader::CdlGridLightCacheBasic::reset() {
    for (long long i = 0; i < voxelLight.count; ++i) voxelLight.data[i] = kMissing;
}

bool VolumeShader::CdlGridLightCacheBasic::allocateGridLightCache(VolumeShader*, const int size[3]) {
    // Counted in doubles first: three ints can overflow 64 bits.
    double want = 1.0;
    for (int a = 0; a < 3; ++a) want *= size[a] > 0 ? double(size[a]) : 0.0;
    const double limit = double(std::numeric_limits<long long>::max() / (long long)sizeof(Color));
    bool ok = want < limit;
    if (ok) {
        const long long n = (long long)size[0] * size[1] * size[2];
        // Refilled from empty so that every voxel is missing.
        voxelLight.setSize(0);
        ok = voxelLight.setSize(n, &kMissing, true) && voxelLight.count == n;
    }
    if (!ok) {
        voxelLight.freeData();
        CDLUtils::logPrintf(
            "CdlGridLightCacheBasic::allocateGridLightCache: Not enough memory for the Volume Light Cache! "
            "Requested %.0f\n",
            double(float(want)));
        return false;
    }
    return true;
}

Color VolumeShader::CdlGridLightCacheBasic::publish(long long voxel, const Color& light) {
    Color& v = voxelLight.data[voxel];
    KUtils::CriticalSection& lock = locks_[voxel & (kLocks - 1)];
    lock.enter();
    KUtils::CriticalSectionGuard guard(lock);
    if (isMissing(loadRed(v)) && !isMissing(light.r)) {
        v.g = light.g;
        v.b = light.b;
        storeRed(v, light.r);
        return light;
    }
    // Filled by another thread meanwhile, or light that counts as missing.
    return isMissing(loadRed(v)) ? light : v;
}

Color& VolumeShader::CdlGridLightCacheBasic::getLight(Color& out, VolumeShader* V, const Vector& p, Illuminator* il) {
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

    LookupScope lookup(il);
    // A cache that does not cover this grid cannot be read: light directly.
    if (nx <= 0 || ny <= 0 || nz <= 0 || !voxelLight.data || voxelLight.count != nxny * nz) {
        const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        lookup.restore();
        return il->directLight(out, p, white, nullptr, nullptr);
    }

    for (int i = 0; i < 8; ++i) {
        if (i & edges) continue;
        const long long e = index + ((i & 1) ? 1 : 0) + ((i & 2) ? nx : 0) + ((i & 4) ? nxny : 0);
        const float weight = ((i & 1) ? f[0] : w.x) * ((i & 2) ? f[1] : w.y) * ((i & 4) ? f[2] : w.z);
        Color& slot = voxelLight.data[e];
        Color v;
        const float red = loadRed(slot);
        if (isMissing(red)) {
            const Vector g(float(e % nx), float((e / nx) % ny), float(e / nxny));
            Color L;
            {
                VoxelScope scope(il, voxelSeed(e));
                il->directLight(L, g, probe, nullptr, nullptr);
            }
            L = Color(L.r * unscale, L.g * unscale, L.b * unscale);
            if (L.r + L.g + L.b > 1e20f) {
                const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
                out = Color(0, 0, 0);
                lookup.restore();
                return il->directLight(out, p, white, nullptr, nullptr);
            }
            if (V->settings.selfIllumination && V->selfIllumMap.valid) {
                Color s;
                V->sampleSelfIllumination(s, g);
                L = Color(L.r + s.r, L.g + s.g, L.b + s.b);
            }
            v = publish(e, L);
        } else {
            v = Color(red, slot.g, slot.b);
        }
        if (isMissing(v.r)) continue;
        out.r += weight * v.r;
        out.g += weight * v.g;
        out.b += weight * v.b;
    }
    return out;
}
