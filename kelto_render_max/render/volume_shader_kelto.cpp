/*
 * Implements the volume as a renderer primitive: its bounding box, its hit records, its unit-cube
 * transforms and the store of ray records. A hit goes through the geometry generator, which fills
 * in the owner's shade instance and shade data and takes the normal from the ray's stored record
 * when that holds a fitting one. Ray records are found by ray level, render thread and record
 * index, and a tag ties a record to its ray. setThreadCount must size the levels before anything
 * can be stored; pools and records then follow on demand. setTransforms and calcBBox take
 * snapshots of the grid's placement, so both must run again after it changes.
 */
#include "kelto_render_max/render/volume_shader_kelto.h"

#include "kelto_render_max/render/grid_light_cache_kelto.h"
#include "kelto_render_max/volume_shader/grid_light_cache.h"
#include "kelto_render_max/volume_shader/transform_math.h"
#include "platform/kelto/kelto_vec.h"

#include <algorithm>
#include <cmath>
#include <new>

using KUtils::Transform;
using KUtils::Vector;

// Divides the transposed cofactors by the determinant. The first row's cofactors serve twice, for
// the determinant and as the first column of the inverse: a diagonal of 2, 4, 5 gives c00 = 20 and
// det = 40, hence 0.5 at the top left. The input is read completely before out is written, so both
// may be the same array.
bool VolumeShaderKelto::invert3x3(const Vector in[3], Vector out[3]) {
    // Columns in[0..2]; element (row r, column c) is in[c][r].
    auto e = [&](int r, int c) -> double { return double((&in[c].x)[r]); };
    const double c00 = e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1);
    const double c01 = e(1, 2) * e(2, 0) - e(1, 0) * e(2, 2);
    const double c02 = e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0);
    const double det = e(0, 0) * c00 + e(0, 1) * c01 + e(0, 2) * c02;
    // Only an exact zero counts as singular; a tiny determinant still goes on and gives very large
    // entries.
    if (det == 0.0) {
        for (int c = 0; c < 3; ++c) out[c] = Vector(0, 0, 0);
        return false;
    }
    const double inv = 1.0 / det;
    double m[3][3];  // m[r][c] of the inverse
    m[0][0] = c00;
    m[1][0] = c01;
    m[2][0] = c02;
    m[0][1] = e(0, 2) * e(2, 1) - e(0, 1) * e(2, 2);
    m[1][1] = e(0, 0) * e(2, 2) - e(0, 2) * e(2, 0);
    m[2][1] = e(0, 1) * e(2, 0) - e(0, 0) * e(2, 1);
    m[0][2] = e(0, 1) * e(1, 2) - e(0, 2) * e(1, 1);
    m[1][2] = e(0, 2) * e(1, 0) - e(0, 0) * e(1, 2);
    m[2][2] = e(0, 0) * e(1, 1) - e(0, 1) * e(1, 0);
    for (int c = 0; c < 3; ++c)
        out[c] = Vector(float(m[0][c] * inv), float(m[1][c] * inv), float(m[2][c] * inv));
    return true;
}

bool VolumeShaderKelto::invertTransform(const Tm& in, Tm& out) {
    if (!invert3x3(in.m, out.m)) {
        out.offs = Vector(0, 0, 0);
        return false;
    }
    // Undoing x' = L x + t needs the offset -(L^-1 t), so the linear part must already be inverted
    // here. A scale of 2 with offset 6 inverts to a scale of 0.5 with offset -3, which takes 10
    // back to 2.
    const Vector t = volume_math::applyVector(out, in.offs);
    out.offs = Vector(-t.x, -t.y, -t.z);
    return true;
}

Vector VolumeShaderKelto::gradientToWorld(const Tm& worldToGrid, const Vector& g) {
    // n_world = (gridToWorld)^-T g = (worldToGrid)^T g: component c is the
    // dot of column c of worldToGrid's linear part with g.
    return Vector(KUtils::dot(worldToGrid.m[0], g), KUtils::dot(worldToGrid.m[1], g),
                  KUtils::dot(worldToGrid.m[2], g));
}

// Geometry generator.

KUtils::Shadeable* VolumeShaderKelto::KRGeomGenerator::getShadeable() {
    return owner ? static_cast<KUtils::Shadeable*>(owner) : nullptr;
}

KUtils::KeltoShadeInstance* VolumeShaderKelto::KRGeomGenerator::getShadeInstance() {
    return owner ? &owner->shadeInst : nullptr;
}

KUtils::KeltoShadeData* VolumeShaderKelto::KRGeomGenerator::getShadeData() {
    return owner ? owner->shadeData : nullptr;
}

void VolumeShaderKelto::KRGeomGenerator::getBBox(KUtils::StaticBox& box) {
    if (owner) owner->getBBox(box);
}

int VolumeShaderKelto::KRGeomGenerator::splitBBox(int axis, float value, KUtils::StaticBox& left,
                                                  KUtils::StaticBox& right) {
    // Without an owner the axis still comes back, but neither box is written.
    return owner ? owner->splitBBox(axis, value, left, right) : axis;
}

int VolumeShaderKelto::KRGeomGenerator::addToRayServer(KUtils::RayServer* server, int index) {
    // The owner goes in as the primitive with this generator beside it. The owner's own
    // addToRayServer registers nothing, so the volume enters the server through here.
    if (server && owner) server->addPrimitive(index, owner, this, registrationId);
    return 0;
}

int VolumeShaderKelto::KRGeomGenerator::removeFromRayServer(KUtils::RayServer* server, int index) {
    if (server && owner) server->removePrimitive(index, owner);
    return 0;
}

void VolumeShaderKelto::KRGeomGenerator::setIntersectionData(KUtils::RSRay& ray, KUtils::HitRecord& hit) {
    hit.primitive = ray.hitPrimitive;
    // getShadeable, getShadeInstance and getShadeData, once per hit.
    hit.shadeable = owner ? static_cast<KUtils::Shadeable*>(owner) : nullptr;
    hit.shadeInstance = owner ? &owner->shadeInst : nullptr;
    hit.shadeData = owner ? owner->shadeData : nullptr;
    hit.fourthObject = nullptr;
    hit.instanceObject = instanceObject;
    hit.userValue = ray.userValue;
    hit.hitDist = ray.hitDist;
    hit.point = ray.origin + ray.direction * ray.hitDist;
    // Without an owner the normal simply faces the ray. Otherwise the record's kept normal is
    // tried first, which fits only if its direction equals the ray's bit for bit, and hitNormal
    // works one out when it does not.
    if (!owner)
        hit.normal = kelto::vneg(kelto::vnorm(ray.direction));
    else if (const Vector* kept = owner->keptMediumNormal(ray))
        hit.normal = *kept;
    else
        hit.normal = owner->hitNormal(ray);
    hit.shadingNormal = hit.normal;
    hit.cleared = 0;
    hit.levelIndex = ray.context ? ray.context->levelIndex : 0;
    hit.backFace = 0;
    hit.index = -1;
}

void VolumeShaderKelto::setIntersectionData(KUtils::RSRay& ray, KUtils::HitRecord& hit) {
    // KRGeomGenerator is final, so the call on the member itself needs no virtual dispatch; a
    // different generator is left to the base class.
    if (generator == &geomGenerator)
        geomGenerator.setIntersectionData(ray, hit);
    else
        KUtils::GenericPrimitive::setIntersectionData(ray, hit);
}

// Shade instance.

VolumeShaderKelto::ShadeInst::ShadeInst(VolumeShaderKelto* o) : owner(o) {
    // The owner is still being constructed at this point, so it must not be asked for its grid;
    // its constructor calls setTransforms once it can answer.
    const Tm id = volume_math::identity();
    nodeTM = nodeTMInverse = secondTM = secondTMInverse = id;
    unitToWorld0 = worldToUnit0 = unitToWorld1 = worldToUnit1 = id;
}

void VolumeShaderKelto::ShadeInst::setTransforms(const Tm& first, const Tm& second) {
    nodeTM = first;
    invertTransform(first, nodeTMInverse);
    secondTM = second;
    invertTransform(second, secondTMInverse);
    if (!owner) return;
    for (int end = 0; end < 2; ++end) {
        Tm u;
        owner->getGridToWorldAtTime(float(end), u);
        // Stretching each column by the grid size lets the unit cube cover the whole grid: with
        // 100 cells along an axis, 0.5 lands on grid coordinate 50. A size of 0 makes the matrix
        // singular, and worldToUnit then becomes all zeros.
        for (int a = 0; a < 3; ++a) u.m[a] = u.m[a] * float(owner->gridSize[a]);
        Tm inv;
        invertTransform(u, inv);
        (end ? unitToWorld1 : unitToWorld0) = u;
        (end ? worldToUnit1 : worldToUnit0) = inv;
    }
}

// The primitive.

VolumeShaderKelto::VolumeShaderKelto()
    : primitive(nullptr), shadeInstance(nullptr), shadeData(nullptr), geomGenerator(this), shadeInst(this) {
    // The illuminator's light contexts carry this primitive's hit objects.
    primitive = this;
    shadeInstance = &shadeInst;
    // The core's sample and opacity slots are kept.
    inlineSamplingType = &typeid(VolumeShaderKelto);
    for (float& v : bbox) v = 0.0f;
    const Tm id = volume_math::identity();
    // This calls back into the volume for its grid transforms, so it has to wait until the bases
    // and members exist.
    shadeInst.setTransforms(id, id);
}

VolumeShaderKelto::~VolumeShaderKelto() {
    const Tm id = volume_math::identity();
    shadeInst.setTransforms(id, id);
    for (int l = 0; l < kRayLevels; ++l) freeRayLevel(l);
    freeThreadPools();
}

void VolumeShaderKelto::calcBBox(bool motionBlur) {
    // The box starts inside out, so that the first corner replaces both limits.
    float lo[3] = {1e20f, 1e20f, 1e20f}, hi[3] = {-1e20f, -1e20f, -1e20f};
    for (int end = 0; end < (motionBlur ? 2 : 1); ++end) {
        Transform t;
        getGridToWorldAtTime(float(end), t);
        for (int i = 0; i < 8; ++i) {
            // The bits of i choose the far side per axis: i = 5 is the corner (gridSize[0], 0,
            // gridSize[2]). An affine transform keeps the grid within the hull of its eight
            // corners, so these suffice.
            const Vector c((i & 1) ? float(gridSize[0]) : 0.0f, (i & 2) ? float(gridSize[1]) : 0.0f,
                           (i & 4) ? float(gridSize[2]) : 0.0f);
            const Vector w = volume_math::applyPoint(t, c);
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], (&w.x)[a]);
                hi[a] = std::max(hi[a], (&w.x)[a]);
            }
        }
    }
    for (int a = 0; a < 3; ++a) {
        bbox[a] = lo[a];
        bbox[3 + a] = hi[a];
    }
}

void VolumeShaderKelto::getBBox(KUtils::StaticBox& box) {
    for (int i = 0; i < 6; ++i) box.b[i] = bbox[i];
}

int VolumeShaderKelto::splitBBox(int axis, float value, KUtils::StaticBox& left, KUtils::StaticBox& right) {
    getBBox(left);
    getBBox(right);
    // Splitting an x range of 0 to 10 at 4 gives 0 to 4 and 4 to 10. The value is not clamped, so
    // it should lie within the box; for an axis outside 0 to 2 both halves stay the full box.
    if (axis >= 0 && axis < 3) {
        left.b[3 + axis] = value;
        right.b[axis] = value;
    }
    return axis;
}

VolumeShader::ICdlGridLightCache* VolumeShaderKelto::createGridLightCache() {
    // The choice depends on currentRenderer at the time of the call. Either allocation gives null
    // when memory is short, which the caller must expect.
    if (currentRenderer) {
        return new (std::nothrow) CdlGridLightCacheKelto();
    }
    return new (std::nothrow) CdlGridLightCacheBasic();
}

void VolumeShaderKelto::releaseVolumeShader() {
    const Tm id = volume_math::identity();
    // Identity resets only the node and second transforms; the unit-cube ones are made again from
    // the grid as it stands.
    shadeInst.setTransforms(id, id);
    releaseVolumeShaderInternal();
}

// Ray records.

bool VolumeShaderKelto::setThreadCount(int n) {
    for (int l = 0; l < kRayLevels; ++l) freeRayLevel(l);
    threadCount_ = 0;
    // Zero threads is a valid request that leaves no storage, while a negative count fails; the
    // old records are gone in both cases.
    if (n <= 0) return n == 0;
    for (int l = 0; l < kRayLevels; ++l) {
        RayPool** pools = new (std::nothrow) RayPool*[size_t(n)];
        if (!pools) {
            // Levels sized so far are given back, so a failure leaves no level with pools and
            // threadCount_ at 0.
            for (int k = 0; k < l; ++k) freeRayLevel(k);
            return false;
        }
        // The null entries tell rayPoolOf to make a pool on first use and freeRayLevel to skip
        // threads that never stored anything.
        std::fill(pools, pools + n, nullptr);
        rayLevels[l].pools = pools;
        rayLevels[l].poolCount = n;
    }
    threadCount_ = n;
    return true;
}

void VolumeShaderKelto::freeRayLevel(int level) {
    if (level < 0 || level >= kRayLevels) return;
    RayLevel& slot = rayLevels[level];
    for (int t = 0; t < slot.poolCount; ++t) {
        RayPool* pool = slot.pools[t];
        if (!pool) continue;
        pool->count = 0;
        delete[] pool->records;
        delete pool;
    }
    delete[] slot.pools;
    // Clearing the slot makes a second call harmless and lets the range checks on poolCount reject
    // lookups at this level.
    slot.pools = nullptr;
    slot.poolCount = 0;
}

bool VolumeShaderKelto::loadRayRecord(const KUtils::KeltoContext& ctx, RayData& out) const {
    const RayData* d = findRayRecord(ctx);
    if (!d) return false;
    out = *d;
    return true;
}

VolumeShaderKelto::RayPool* VolumeShaderKelto::makeRayPool(const KUtils::KeltoContext& ctx) {
    // The level and thread are not checked here, as rayPoolOf has done so. The reference to the
    // slot is what makes the new pool stay; it starts with no records, which growRayPool adds.
    RayPool*& pool = rayLevels[ctx.levelIndex].pools[threadOf(ctx)];
    if (!pool) pool = new (std::nothrow) RayPool;
    return pool;
}

VolumeShaderKelto::RayData* VolumeShaderKelto::claimRayRecord(const KUtils::KeltoContext& ctx) {
    RayPool* pool = rayPoolOf(ctx);
    return pool ? claimRayRecord(pool, ctx) : nullptr;
}

VolumeShaderKelto::RayData* VolumeShaderKelto::growRayPool(RayPool* pool, const KUtils::KeltoContext& ctx) {
    const int index = ctx.recordIndex;
    if (index >= pool->count) {
        // The size doubles until the index fits: 8 records and index 20 give 16, then 32.
        // rayPoolOf limits the index to below 2^20, so n cannot overflow.
        int n = pool->count ? pool->count : 1;
        while (n <= index) n *= 2;
        RayRecord* grown = new (std::nothrow) RayRecord[size_t(n)];
        if (!grown) return nullptr;
        // Records move to the new array and the old one is freed, so pointers obtained earlier
        // from this pool no longer hold. The added records carry tag 0 and count as empty.
        std::copy(pool->records, pool->records + pool->count, grown);
        delete[] pool->records;
        pool->records = grown;
        pool->count = n;
    }
    pool->records[index].tag = ctx.rayTag;
    return &pool->records[index].data;
}

void VolumeShaderKelto::dropRayRecord(const KUtils::KeltoContext& ctx) {
    if (!findRayRecord(ctx)) return;
    // The lookup above has already proved level, thread and index valid. Clearing the tag is
    // enough to hide the record; its data stays until the slot is claimed again.
    rayLevels[ctx.levelIndex].pools[threadOf(ctx)]->records[ctx.recordIndex].tag = 0;
}

bool VolumeShaderKelto::storeRayRecord(const KUtils::KeltoContext& ctx, const RayData& data) {
    // Claiming may reallocate the pool, so data must not refer to a record inside it.
    RayData* slot = claimRayRecord(ctx);
    if (!slot) return false;
    *slot = data;
    return true;
}
