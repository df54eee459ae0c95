// Channel sampling of a volume: the sample record of a point (interpolated,
// remapped, displaced and motion-blurred), its texture coordinates, the
// displacement and motion-blur shift of a point, and trilinear cell weights.
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/utils/cdl_kdtree.h"
#include "kelto_render_max/cache/grid_samplers.h"
#include "kelto_render_max/volume_shader/cell_weights.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <cmath>

using KUtils::Color;
using KUtils::Transform;
using KUtils::Vector;

namespace {

inline void toFloats(const Vector& v, float out[3]) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

// std::fmax drops a NaN operand when the other is a number, so the result is NaN only when all
// three components are.
inline float absMax(const Vector& v) {
    return std::fmax(std::fabs(v.x), std::fmax(std::fabs(v.y), std::fabs(v.z)));
}

// n / |n|, unless n is degenerate (its largest component at least 1e18 times
// its length, a zero vector included).
inline Vector normalisedUnlessDegenerate(const Vector& n) {
    const float len = volume_math::length(n);
    // A zero vector passes this test (0 >= 0) and comes back unchanged, which avoids the division
    // by its length; getDisplacement later recognises it by its small dot product.
    if (absMax(n) >= len * 1e18f) return n;
    return n * (1.0f / len);
}

}  // namespace

// An order of -1 stands for the sampler in the settings. The result is clamped to 0 to 2, since
// callers multiply it by 8 to index gridSamplerTable: a setting of 5 gives 2, one of -3 gives 0.
int VolumeShader::samplerOrder(int order) const {
    if (order == -1) order = settings.sampler;
    return order < 0 ? 0 : order > 2 ? 2 : order;
}

// The steps build on each other: displacement moves the point, motion blur moves the displaced
// point, and the channels are read where it ends up. Texture coordinates are recomputed after each
// move, so they belong to the final gridPosition.
void VolumeShader::sampleChannels(const Vector& p, Sample& out, uint32_t mask, DisplacementSample* displacement,
                                  float time, int order) {
    order = samplerOrder(order);
    for (float& v : out.values) v = 0.0f;
    out.texCoords = Vector(0, 0, 0);
    // The values are already zero here, so without data the caller gets a fully cleared record and
    // no channel is touched.
    if (!(renderFlags & kFlagDataPresent)) {
        out.gridPosition = Vector(0, 0, 0);
        return;
    }
    out.gridPosition = p;
    getTextureCoords(out.texCoords, p, order);
    // An empty mask asks for position and texture coordinates alone, at the point as given,
    // without displacement or blur.
    if (mask == 0) return;

    if ((renderFlags & kFlagDisplaced) && !(mask & kSampleNoDisplacement)) {
        DisplacementSample d = {};
        getDisplacement(out.gridPosition, d, time);
        if (displacement) *displacement = d;
        if (!(d.offset == Vector(0, 0, 0))) {
            out.gridPosition += d.offset;
            getTextureCoords(out.texCoords, out.gridPosition, order);
        }
    }
    if (settings.moving) {
        const Vector before = out.gridPosition;
        applyMotionBlurOffset(out.gridPosition, time);
        if (!(out.gridPosition == before)) getTextureCoords(out.texCoords, out.gridPosition, order);
    }

    if (mask & kSampleAnyChannel) {
        // One table call for all slots the mask can select (0 to 7); slot 7
        // is sampled but not returned.
        float values[8] = {};
        float position[3];
        toFloats(out.gridPosition, position);
        // Eight wrap variants per order: order 1 with wrap bits 3 gives entry 11.
        const int entry = order * 8 + int((mask >> kSampleWrapShift) & 7);
        gridSamplerTable[entry](channels, position, values, 8, (mask & 0xFF) & ~uint32_t(kSampleColorSlots),
                                mask & kSampleColorSlots, kSlotOpacity);
        for (int i = 0; i < kSampleValues; ++i) out.values[i] = values[i];
    }
    // Unselected slots are skipped so that they stay 0 instead of turning into their remap offset.
    if (!(mask & kSampleNoRemap)) {
        for (int i = 0; i < kRemaps; ++i)
            if (mask & (1u << i)) out.values[i] = out.values[i] * remaps[i].scale + remaps[i].offset;
    }
    // The texture replaces the grid's surface value with the mean of its three components,
    // remapped right here because the loop above has already run. A colour of (0.3, 0.6, 0.9) has
    // mean 0.6; scale 2 and offset 0.1 make it 1.3.
    if ((renderFlags & kFlagSurfaceTexture) && (mask & (1u << kSlotSurface))) {
        const KUtils::AColor a = SampleTexture(kTexSurface, out.texCoords, out.gridPosition);
        out.values[kSlotSurface] =
            (a.r + a.g + a.b) * 0.33333334f * remaps[kSlotSurface].scale + remaps[kSlotSurface].offset;
    }
}

Vector& VolumeShader::getTextureCoords(Vector& out, const Vector& p, int order) {
    if (channels[kSlotTexU].valid) {
        float values[3] = {0.0f, 0.0f, 0.0f};
        float position[3];
        toFloats(p, position);
        // Slot mask 7 reads three channels from kSlotTexU on, so the three must stay adjacent in
        // the channel array. Adding no wrap bits selects the first variant of the order.
        gridSamplerTable[samplerOrder(order) * 8](&channels[kSlotTexU], position, values, 3, 7, 0, 0);
        out = Vector(values[0], values[1], values[2]);
        return out;
    }
    // Without coordinate channels the position is normalised by the grid size: 25 on an axis of
    // 100 cells gives 0.25. An empty axis gives 0 instead of a division by zero.
    for (int a = 0; a < 3; ++a) out[a] = gridSize[a] > 0 ? p[a] / float(gridSize[a]) : 0.0f;
    return out;
}

// Mode 3 takes the offset vector straight from the texture at p. Mode 2 does so at the
// interpolated source position, if there are source grids; otherwise the offset runs along a
// normal. The two vector branches leave normal and baseAmount unwritten, so the caller has to
// clear the record first, as sampleChannels does.
void VolumeShader::getDisplacement(const Vector& p, DisplacementSample& out, float time) {
    const int order = samplerOrder(-1);
    Vector uvw;
    if (settings.displacementMode == 3) {
        const KUtils::AColor a = SampleTexture(kTexDisplacement, getTextureCoords(uvw, p, order), p);
        out.offset = Vector(-a.r, -a.g, -a.b) * settings.displacementMultiplier;
        out.texturePosition = p + out.offset;
        return;
    }

    const long long cells = cellCount();
    // The source grid is used only if it has an entry for each cell, because the loop below
    // indexes it by cell.
    const bool grids = displacementSource.count > 0 && displacementSource.count >= cells && cells > 0;
    Vector base, n;
    if (!grids) {
        // The gradient of the surface value.
        base = p;
        Sample s;
        // kSampleNoDisplacement keeps sampleChannels from calling back into this method without
        // end, and time 0 switches off the motion-blur shift.
        sampleChannels(p, s, kSampleNoDisplacement | (1u << kSlotSurface), nullptr, 0.0f);
        const float v0 = s.values[kSlotSurface];
        for (int a = 0; a < 3; ++a) {
            Vector q = p;
            // Forward difference over one cell: a surface value of 0.2 at p and 0.5 one cell
            // further in x gives n.x = 0.3.
            q[a] += 1.0f;
            sampleChannels(q, s, kSampleNoDisplacement | (1u << kSlotSurface), nullptr, 0.0f);
            n[a] = s.values[kSlotSurface] - v0;
        }
    } else {
        float frac[3];
        Vector low;
        int edges = 0;
        const long long index = getCellWeights(p, frac, low, nullptr, edges);
        const long long nx = gridSize[0], nxny = nx * gridSize[1];
        const bool normals = displacementNormals.count >= cells;
        for (int k = 0; k < 8; ++k) {
            // A corner beyond the grid would be read from the next row or past the array. Its
            // weight is 0, as frac is 0 on that axis, so the remaining weights still add up to 1.
            if (k & edges) continue;
            const long long e = index + ((k & 1) ? 1 : 0) + ((k & 2) ? nx : 0) + ((k & 4) ? nxny : 0);
            // Bit a of k picks the upper neighbour on axis a. With frac (0.25, 0.5, 0), corner 3
            // weighs 0.25 * 0.5 * 1 = 0.125.
            const float w =
                ((k & 1) ? frac[0] : low.x) * ((k & 2) ? frac[1] : low.y) * ((k & 4) ? frac[2] : low.z);
            base += displacementSource.data[e] * w;
            if (normals) n += displacementNormals.data[e] * -w;
        }
    }
    n = normalisedUnlessDegenerate(n);

    if (grids && settings.displacementMode == 2) {
        const KUtils::AColor a = SampleTexture(kTexDisplacement, getTextureCoords(uvw, base, order), base);
        out.offset = Vector(-a.r, -a.g, -a.b) * settings.displacementMultiplier;
        out.texturePosition = base;
        return;
    }
    // A normalised n has a dot product near 1, while a zero normal or one with NaN fails the test
    // and ends in the zero displacement below.
    if (KUtils::dot(n, n) >= 0.5f) {
        const KUtils::AColor a = SampleTexture(kTexDisplacement, getTextureCoords(uvw, base, order), base);
        Transform w;
        getWorldToGridAtTime(time, w);
        // The length of the matrix's first row converts the amount from world to grid units. With
        // a texture mean of 0.6, a multiplier of 2 and a row length of 0.5, the point moves 0.6
        // cells.
        const float amount =
            volume_math::length(w.m[0]) * (a.r + a.g + a.b) * 0.33333334f * settings.displacementMultiplier;
        out.offset = n * amount;
        out.texturePosition = base;
        out.normal = n;
        out.baseAmount = amount;
        return;
    }
    out.offset = Vector(0, 0, 0);
    out.texturePosition = Vector(0, 0, 0);
    out.normal = Vector(0, 0, 0);
    out.baseAmount = 0.0f;
}

void VolumeShader::applyMotionBlurOffset(Vector& p, float time) {
    // Written as a negation so that a NaN time also leaves the point where it is.
    if (!(time >= 1e-6f)) return;
    Vector v;
    if (motionBlurVelocity.valid) {
        Color c;
        sampleMotionBlurVelocity(c, p);
        v = Vector(-c.r, -c.g, -c.b);
    } else {
        getVelocity(v, p);
        // Only this velocity is scaled by the frame duration; the motion-blur grid's is used as
        // sampled, with its sign turned.
        v = v * settings.frameDuration;
    }
    // Time 0.5 falls on the blur centre. With time 0.75, duration 0.5 and centre 0, x is 0.125 and
    // the point moves by -0.125 v.
    const float x = (time - 0.5f) * settings.motionBlurDuration + settings.motionBlurCenter;
    Vector d = v * -x;
    if (gizmoTree) {
        // The shift stops at the cutter surface.
        Transform toWorld, toGizmo;
        getGridToWorldAtTime(x, toWorld);
        getGizmoInverseAtTime(x, toGizmo);
        const Vector origin = volume_math::applyPoint(toGizmo, volume_math::applyPoint(toWorld, p));
        // The shift is mapped as a vector, without translation. Affine maps keep the ray
        // parameter, so a hit found in gizmo space can scale the shift in grid space.
        const Vector direction = volume_math::applyVector(toGizmo, volume_math::applyVector(toWorld, d));
        CDLUtils::CdlKDTree::KDRay ray;
        // The range 0 to 1 spans exactly the whole shift: a hit at 0.4 leaves 40 percent of it.
        ray.set(origin, direction, 0.0f, 1.0f);
        int code = 0;
        if (gizmoTree->firstHit(ray, nullptr, x, &code) >= 0) d = d * ray.tmax;
    }
    p += d;
}

long long VolumeShader::getCellWeights(const Vector& p, float frac[3], Vector& lowWeights, int cell[3],
                                       int& edgeFlags) const {
    return volume_math::cellWeights(gridSize, p, frac, lowWeights, cell, edgeFlags);
}

Color& VolumeShader::sampleMotionBlurVelocity(Color& out, const Vector& p) const {
    out = Color(0, 0, 0);
    if (!motionBlurVelocity.valid) return out;
    // Points outside the grid box, or with a NaN coordinate, get zero velocity and so no shift.
    for (int a = 0; a < 3; ++a)
        if (!(p[a] >= gridBox.pmin[a] && p[a] <= gridBox.pmax[a])) return out;
    float position[3], values[3] = {0.0f, 0.0f, 0.0f};
    toFloats(p, position);
    sampleTrilinearColor(&motionBlurVelocity, position, values, 1, 1, 0, 0);
    out = Color(values[0], values[1], values[2]);
    return out;
}

Color& VolumeShader::sampleSelfIllumination(Color& out, const Vector& p) {
    out = Color(0, 0, 0);
    // The comparison also rejects a NaN reduction, and it guards the division below. With a
    // reduction of 2, grid position 9 becomes map position 4.5.
    if (!selfIllumMap.valid || !(selfIllumReduction > 0.0f)) return out;
    float position[3];
    const float scale = 1.0f / selfIllumReduction;
    for (int a = 0; a < 3; ++a) {
        position[a] = p[a] * scale;
        // The integer part toward zero must lie inside the map.
        if (!(position[a] > -1.0f && position[a] < float(selfIllumSize[a]))) return out;
    }
    float values[3] = {0.0f, 0.0f, 0.0f};
    sampleTriquadraticColor(&selfIllumMap, position, values, 1, 1, 0, 0);
    out = Color(values[0], values[1], values[2]);
    return out;
}
