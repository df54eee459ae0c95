// The surface channel as a solid at the surface level: first crossings along
// rays with their normals, channel gradients (displacement applied), the
// liquid inside test and heat-haze ray bending. Everything works in grid
// coordinates through sampleChannels.
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/volume_shader/transform_math.h"

#include <algorithm>
#include <cmath>

using KUtils::Vector;

namespace {

inline Vector axisVector(int axis, float value) {
    Vector v;
    v[axis] = value;
    return v;
}

// A NaN length fails the first test and an infinite one the second, so zero, NaN and overflowing
// vectors give the fallback unchanged.
inline Vector unitOr(const Vector& v, const Vector& fallback) {
    const float len = volume_math::length(v);
    return len > 0.0f && std::isfinite(len) ? v * (1.0f / len) : fallback;
}

}  // namespace

// Bit a of negMask is set when the direction falls along axis a; the box clip uses it to pick the
// near and far planes.
void VolumeShader::GridRay::set(const Vector& o, const Vector& d, float t0, float t1) {
    origin = o;
    direction = d;
    negMask = 0;
    for (int a = 0; a < 3; ++a) {
        invDirection[a] = 1.0f / d[a];
        if (d[a] < 0.0f) negMask |= 1 << a;
    }
    tmin = t0;
    tmax = t1;
}

float VolumeShader::sampleSurfaceValue(const Vector& p, int order, float time, bool displace) {
    Sample s;
    uint32_t mask = 1u << kSlotSurface;
    if (!displace) mask |= kSampleNoDisplacement;
    sampleChannels(p, s, mask, nullptr, time, order);
    return s.values[kSlotSurface];
}

// Clips the ray to the grid box, marches it to bracket a wanted crossing and lets
// refineIsosurfaceHit narrow the bracket. On a hit ray.tmax holds the hit parameter, whichever
// return is taken. The range may be narrowed on a miss too, so a caller that needs the old one
// must keep a copy.
bool VolumeShader::intersectIsosurface(GridRay& ray, Vector* normal, int hitKinds, float step, int sampler,
                                       bool cellSteps, float time, int* insideAtEntry) {
    if (!(step > 0.0f)) return false;
    const float level = settings.surfaceLevel;
    // An axis stays -1 while the caller's own tmin or tmax is the tighter limit; the caps below
    // are given just where the ray really meets a box face.
    int entryAxis = -1, exitAxis = -1;
    for (int a = 0; a < 3; ++a) {
        const bool neg = (ray.negMask >> a) & 1;
        const float nearPlane = neg ? gridBox.pmax[a] : gridBox.pmin[a];
        const float farPlane = neg ? gridBox.pmin[a] : gridBox.pmax[a];
        // A zero direction gives +-inf (or NaN on the plane): NaN changes
        // nothing.
        const float tn = (nearPlane - ray.origin[a]) * ray.invDirection[a];
        const float tf = (farPlane - ray.origin[a]) * ray.invDirection[a];
        if (tn > ray.tmin) {
            ray.tmin = tn;
            entryAxis = a;
        }
        if (tf < ray.tmax) {
            ray.tmax = tf;
            exitAxis = a;
        }
        if (!(ray.tmax > ray.tmin)) return false;
    }
    const float tmin0 = ray.tmin, tmax0 = ray.tmax;
    // A step too small to move t would never end the march.
    step = std::max(step, (std::fabs(tmin0) + std::fabs(tmax0)) * 1e-6f);
    // An endless or NaN range cannot be marched, for example a zero direction with an infinite
    // tmax, which no box plane shortens.
    if (!std::isfinite(tmax0 - tmin0)) return false;

    auto valueAt = [&](float t, int order) {
        return sampleSurfaceValue(ray.origin + ray.direction * t, order, time, true);
    };
    float fPrev = valueAt(tmin0, -1);
    // The comparison is strict: a value equal to the level counts as outside, here and in the
    // march.
    bool inside = fPrev > level;
    if (insideAtEntry) *insideAtEntry = inside;

    // Liquid cut open by the box is capped by the box face: the hit lies at the entry point, and
    // the normal is that of the face, against the ray.
    if (entryAxis >= 0 && inside && (hitKinds & kHitEntering)) {
        if (normal) *normal = axisVector(entryAxis, ray.direction[entryAxis] > 0.0f ? -1.0f : 1.0f);
        ray.tmax = ray.tmin;
        return true;
    }

    // t is the last sampled parameter and next the coming regular step; fPrev and inside belong to
    // t.
    float t = tmin0, next = tmin0 + step;
    float fa = 0.0f, fb = 0.0f;
    bool found = false, first = true;
    for (;;) {
        float boundary = 1e30f;
        if (cellSteps) {
            const Vector q = ray.origin + ray.direction * t;
            for (int a = 0; a < 3; ++a) {
                const float d = ray.direction[a];
                if (d == 0.0f || !std::isfinite(ray.invDirection[a])) continue;
                // The next integer plane strictly ahead: from 2.3 it is 3 going up and 2 going
                // down, and from exactly 3 it is 4 or 2.
                float plane = d > 0.0f ? std::floor(q[a]) + 1.0f : std::ceil(q[a]) - 1.0f;
                // Rounding can put the plane at or before t; moving on by one cell then keeps the
                // march advancing.
                for (int tries = 0; tries < 3; ++tries) {
                    const float c = t + (plane - q[a]) * ray.invDirection[a];
                    if (c > t) {
                        boundary = std::min(boundary, c);
                        break;
                    }
                    plane += d > 0.0f ? 1.0f : -1.0f;
                }
            }
        }
        const float s = std::min(next, boundary);
        // Advances only when the regular step is used up, so samples at cell planes are extra and
        // the regular ones stay spaced by step. A tie uses both at once.
        if (next <= boundary) next += step;
        if (s > ray.tmax || !(s > t)) break;
        const float f = valueAt(s, sampler);
        const bool now = f > level;
        if (now != inside) {
            if (hitKinds & (now ? kHitEntering : kHitLeaving)) {
                // The crossing lies between the last two samples; fa and fb are the values at the
                // ends of this bracket.
                ray.tmin = t;
                ray.tmax = s;
                fa = fPrev;
                fb = f;
                found = true;
                break;
            }
            // A crossing of an unwanted kind just switches sides. When it happens in the first
            // step, the side after it replaces the one reported for the entry.
            inside = now;
            if (first && insideAtEntry) *insideAtEntry = inside;
        }
        first = false;
        t = s;
        fPrev = f;
    }

    if (!found) {
        // The march stops short of the range's end, so the remaining part step is tested here.
        const float f = valueAt(ray.tmax, sampler);
        const bool now = f > level;
        if (now != inside && (hitKinds & (now ? kHitEntering : kHitLeaving))) {
            // The bracket starts at the last regular step: with tmin0 2, tmax 3 and step 0.3 that
            // is 2 + 3 * 0.3 = 2.9. Cell-plane samples are ignored, hence the fresh value for fa.
            ray.tmin = std::min(tmin0 + std::floor((ray.tmax - tmin0) / step) * step, ray.tmax);
            fa = valueAt(ray.tmin, sampler);
            fb = f;
        } else {
            // Still inside at the box face: the ray leaves the solid there, with the face normal
            // along the ray. Where the caller's tmax ended the range instead, there is no hit.
            if (exitAxis >= 0 && now && (hitKinds & kHitLeaving)) {
                if (normal) *normal = axisVector(exitAxis, ray.direction[exitAxis] > 0.0f ? 1.0f : -1.0f);
                return true;
            }
            return false;
        }
    }

    refineIsosurfaceHit(ray, fa, fb, normal, sampler, time);
    if (normal) {
        const int kinds = hitKinds & (kHitEntering | kHitLeaving);
        const float dn = KUtils::dot(ray.direction, *normal);
        const float dd = KUtils::dot(ray.direction, ray.direction);
        // With one kind wanted, the normal must face the ray on entering and follow it on leaving.
        // A wrong one is mirrored across the plane perpendicular to the ray: direction (0,0,2) and
        // normal (0,0.6,0.8) give dn 1.6, dd 4 and (0,0.6,-0.8), of the same length.
        const bool flip = (kinds == kHitEntering && dn > 0.0f) || (kinds == kHitLeaving && dn < 0.0f);
        if (flip && dd > 0.0f) *normal = *normal - ray.direction * (2.0f * dn / dd);
    }
    return true;
}

void VolumeShader::refineIsosurfaceHit(GridRay& ray, float fa, float fb, Vector* normal, int sampler, float time) {
    const float level = settings.surfaceLevel;
    double t0 = ray.tmin, t1 = ray.tmax, t = t1;
    // True when the values straddle the level, rising or falling. Otherwise the end with the
    // nearer value is taken: fa 0.5, fb 0.7 and level 0.5 give t0.
    if ((fa < level) == (level < fb)) {
        float f0 = fa, f1 = fb;
        bool secant = true;
        for (int it = 0; it < 20; ++it) {
            if (f0 == f1) break;
            // The secant guess assumes a linear value between the ends; the other choice halves
            // the bracket.
            const double u = secant ? double(level - f0) / double(f1 - f0) : 0.5;
            t = t0 + (t1 - t0) * u;
            const float f = sampleSurfaceValue(ray.origin + ray.direction * float(t), sampler, time, true);
            if (std::fabs(f - level) < std::fabs(fb - fa) * 1e-6f) break;
            // For a linear value r equals u. If they differ by 0.3 of the distance to the nearer
            // end or more, the next step bisects: at u 0.5 the limit is 0.15, so r 0.9 ends the
            // secant for that step.
            const double r = double(f - f0) / double(f1 - f0);
            secant = std::fabs(r - u) < 0.3 * std::min(u, 1.0 - u);
            // Replaces the end on the same side as f, so the level stays between f0 and f1.
            const bool beyond = fb > fa ? f > level : f < level;
            if (beyond) {
                t1 = t;
                f1 = f;
            } else {
                t0 = t;
                f0 = f;
            }
        }
    } else {
        t = std::fabs(fa - level) < std::fabs(fb - level) ? t0 : t1;
    }
    ray.tmax = float(t);
    if (normal) {
        Vector n;
        // The gradient points to rising values, into the solid; its negative is the outward
        // normal.
        getChannelGradient(n, ray.origin + ray.direction * ray.tmax, nullptr, kSlotSurface, time);
        const Vector along = unitOr(ray.direction, Vector());
        *normal = unitOr(n * -1.0f, fb <= fa ? along * -1.0f : along);
    }
}

Vector& VolumeShader::getChannelGradient(Vector& out, const Vector& point, DisplacementSample* displacement,
                                         int slot, float time) {
    // An invalid slot leaves a zero gradient.
    out = Vector();
    if (slot < 0 || slot >= kSampleValues) return out;
    Sample s;
    auto value = [&](const Vector& q, bool displace) {
        uint32_t mask = 1u << slot;
        if (!displace) mask |= kSampleNoDisplacement;
        sampleChannels(q, s, mask, nullptr, time);
        return s.values[slot];
    };

    // Four samples instead of six: forward differences over 0.02 from a corner shifted by -0.01,
    // hence the factor 50. The sampler applies the displacement itself here, so the point is not
    // moved.
    if (slot == kSlotSurface && (renderFlags & kFlagSurfaceTexture)) {
        const Vector q = point - Vector(0.01f, 0.01f, 0.01f);
        const float v0 = value(q, true);
        for (int a = 0; a < 3; ++a) out[a] = (value(q + axisVector(a, 0.02f), true) - v0) * 50.0f;
        return out;
    }

    // The offset is added to the point once, and the samples below are taken without displacement
    // so that it does not count twice. A displacement passed in must belong to this same point.
    const bool displaced = (renderFlags & kFlagDisplaced) != 0;
    DisplacementSample local = {};
    Vector p = point;
    if (displaced) {
        if (!displacement) {
            getDisplacement(point, local, time);
            displacement = &local;
        }
        p += displacement->offset;
    }

    // At sampler order 0 one axis gets a difference, the one whose coordinate is nearest to a
    // half: for (2.45, 3.1, 7.9) the distances are 0.05, 0.4 and 0.4, so x is taken.
    if (!displaced && samplerOrder(-1) == 0) {
        int axis = 0;
        float best = 2.0f;
        for (int a = 0; a < 3; ++a) {
            const float d = std::fabs(p[a] - (std::floor(p[a]) + 0.5f));
            if (d < best) {
                best = d;
                axis = a;
            }
        }
        out[axis] = (value(p + axisVector(axis, 0.1f), false) - value(p - axisVector(axis, 0.1f), false)) * 0.5f;
        return out;
    }
    for (int a = 0; a < 3; ++a)
        out[a] = (value(p + axisVector(a, 0.0005f), false) - value(p - axisVector(a, 0.0005f), false)) * 999.99994f;
    if (!displaced) return out;

    // The displacement varies over the point: correct by its derivatives.
    Matrix3 j;
    // Row a tells how the texture position moves per unit along axis a; without a source grid it
    // moves with the point.
    if (displacementSource.count > 0) {
        getVectorGridJacobian(point, displacementSource, j);
    } else {
        for (int a = 0; a < 3; ++a) j.m[a] = axisVector(a, 1.0f);
    }
    float scale = 1.0f;
    if (!(renderFlags & kFlagIdentityTransforms))
        scale = settings.moving ? meanScale[0] * (1.0f - time) + meanScale[1] * time : meanScale[0];
    const int order = samplerOrder(-1);
    const int mode = settings.displacementMode;
    const float mul = settings.displacementMultiplier;
    Vector k;
    // Moves the point by 0.01 along each axis, looks the displacement up again and takes d as the
    // change of the displaced position, the step itself included. Its dot product with the
    // gradient is the change of value over that step, so k * 100 is a slope.
    for (int a = 0; a < 3; ++a) {
        const Vector position = displacement->texturePosition + j.m[a] * 0.01f;
        Vector uvw;
        const KUtils::AColor c = SampleTexture(kTexDisplacement, getTextureCoords(uvw, position, order), position);
        Vector d;
        if (mode == 2 || mode == 3)
            d = Vector(c.r, c.g, c.b) * -mul - displacement->offset;
        else
            d = displacement->normal *
                ((c.r + c.g + c.b) * 0.33333334f * scale * mul - displacement->baseAmount);
        d[a] += 0.01f;
        k[a] = KUtils::dot(d, out);
    }
    const float o2 = KUtils::dot(out, out);
    // Adds just the part of k * 100 perpendicular to the gradient: out (0,0,2) and k * 100 =
    // (1,0,3) give (0,0,2) + (1,0,3) - 1.5 * (0,0,2) = (1,0,2).
    if (o2 != 0.0f) out = out + k * 100.0f - out * (100.0f * KUtils::dot(k, out) / o2);
    return out;
}

// Blends the forward differences at the eight surrounding voxels trilinearly; row a is the
// derivative along axis a. An empty or too short grid gives zero rows.
void VolumeShader::getVectorGridJacobian(const Vector& p, const CDLUtils::CdlArray<Vector, long long>& grid,
                                         Matrix3& out) const {
    for (auto& row : out.m) row = Vector();
    const long long nx = gridSize[0], ny = gridSize[1], nz = gridSize[2];
    if (nx <= 0 || ny <= 0 || nz <= 0 || grid.count < nx * ny * nz || !grid.data) return;
    long long cell[3];
    float frac[3];
    bool upper[3];
    for (int a = 0; a < 3; ++a) {
        const long long n = gridSize[a];
        const float q = p[a];
        cell[a] = 0;
        frac[a] = 0.0f;
        upper[a] = true;
        // At or past the last voxel there is no upper corner to read. Below zero the position
        // clamps to voxel 0 with fraction 0, which gives the upper corner no weight.
        if (q >= float(n - 1)) {
            cell[a] = n - 1;
            upper[a] = false;
        } else if (q > 0.0f) {
            cell[a] = (long long)std::floor(q);
            frac[a] = q - float(cell[a]);
        }
    }
    const long long strides[3] = {1, nx, nx * ny};
    for (int corner = 0; corner < 8; ++corner) {
        float w = 1.0f;
        long long c[3];
        for (int a = 0; a < 3; ++a) {
            const bool hi = (corner >> a) & 1;
            if (hi && !upper[a]) {
                w = 0.0f;
                break;
            }
            c[a] = cell[a] + (hi ? 1 : 0);
            w *= hi ? frac[a] : 1.0f - frac[a];
        }
        if (w == 0.0f) continue;
        const long long index = c[0] + nx * (c[1] + ny * c[2]);
        for (int a = 0; a < 3; ++a) {
            // A voxel in the last plane has no next one and adds nothing, so the derivative fades
            // out there: with 4 voxels, 2.25 gets 0.75 of the last difference.
            if (c[a] + 1 >= gridSize[a]) continue;
            out.m[a] += (grid.data[index + strides[a]] - grid.data[index]) * w;
        }
    }
}

// With a frame the value comes from its channel, otherwise from the surface channel with
// displacement. Both are tested against a fixed 0.99, not against the surface level.
bool VolumeShader::isPointInside(CindralFrameData* frame, const Vector& worldPoint, float time) {
    KUtils::Transform w;
    getWorldToGridAtTime(time, w);
    const Vector p = volume_math::applyPoint(w, worldPoint);
    float value = 0.0f;
    if (frame) {
        const float position[3] = {p.x, p.y, p.z};
        // Decoded on first use; a frame without the channel reads 0.
        frame->getChannel(GridChannels::ChT);
        frame->sampleChannelsLinear(position, GridChannels::ChT, 1, &value);
    } else {
        value = sampleSurfaceValue(p, -1, time, true);
    }
    return value > 0.99f;
}

bool VolumeShader::bendRayByHeatHaze(const Vector& p, Vector& direction, float step, float time) {
    Vector g;
    getChannelGradient(g, p, nullptr, kSlotSurface, time);
    const float k = step * settings.heatHazeFactor;
    // Removes the gradient's part along the ray, which needs a unit direction. Direction (0,0,1),
    // gradient (2,0,5) and k 0.1 give (0.2,0,1) before normalising.
    const Vector bent = direction + (g - direction * KUtils::dot(direction, g)) * k;
    const Vector unit = unitOr(bent, direction);
    const Vector change = direction - unit;
    direction = unit;
    // Tells whether the direction changed by more than about 0.001; smaller changes are still
    // written to direction.
    return KUtils::dot(change, change) > 1e-6f;
}
