// Grid downsampling: the emitted colour or the optical depth of every cell of
// a volume, splatted into a coarse grid on the worker threads.
#include "kelto_render_max/volume_shader/grid_downsampling.h"

#include "kelto_render_max/cache/grid_channel.h"
#include "kelto_render_max/utils/cdl_kdtree.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/progress_callback.h"
#include "kelto_render_max/volume_shader/grid_splats.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <algorithm>
#include <climits>
#include <cmath>

using KUtils::Color;
using KUtils::Transform;
using KUtils::Vector;

namespace {

// Source cells a job visits between two abort tests.
const int kPollCells = 4096;

inline Vector cellPoint(const int cell[3]) { return Vector(float(cell[0]), float(cell[1]), float(cell[2])); }

// Grid cells to cutter space: the transforms at time 0, then the stored
// inverse of the cutter's transform.
Transform defaultGizmoTransform(const VolumeShader& shader) {
    Transform toWorld;
    shader.getGridToWorldAtTime(0.0f, toWorld);
    const Transform& inv = shader.gizmoInverse[0];
    Transform g;
    for (int i = 0; i < 3; ++i) g.m[i] = volume_math::applyVector(inv, toWorld.m[i]);
    g.offs = volume_math::applyPoint(inv, toWorld.offs);
    return g;
}

// Cell counts are 64-bit but progress is handed on as an int: 3,000,000,000 becomes INT_MAX and a
// negative count becomes 0.
inline int clampToInt(long long n) { return n > INT_MAX ? INT_MAX : n < 0 ? 0 : int(n); }

}  // namespace

// With the inverted flag clear, a cell outside the cutter is cut away; with it set, a cell inside
// is. A null gizmo rebuilds the default transform on every call, so a loop over cells should pass
// its own.
bool VolumeShader::cellCutAway(const int cell[3], const Transform* gizmo) {
    if (!gizmoTree) return false;
    const Transform g = gizmo ? *gizmo : defaultGizmoTransform(*this);
    const bool inside = gizmoTree->isInside(volume_math::applyPoint(g, cellPoint(cell)), 0.0f);
    return inside == ((renderFlags & kFlagInvertedGizmo) != 0);
}

namespace {

// Slot `slot` at a cell, remapped; 0 when the slot is empty.
inline float remappedCell(const VolumeShader& shader, int slot, long long index) {
    const GridChannelProxy<float>& c = shader.channels[slot];
    if (!c.valid || !c.data) return 0.0f;
    const VolumeShader::ChannelRemap& r = shader.remaps[slot];
    return readGridCell(*c.data, index) * r.scale + r.offset;
}

}  // namespace

// Only the fire and opacity slots are read from the grid; the other values stay 0 for getOpacity
// and getEmission.
Color VolumeShader::cellEmission(long long index, const int cell[3], const Transform* gizmo) {
    if (!(renderFlags & kFlagDataPresent) || cellCutAway(cell, gizmo)) return Color(0, 0, 0);
    Sample s;
    for (float& v : s.values) v = 0.0f;
    s.gridPosition = cellPoint(cell);
    getTextureCoords(s.texCoords, s.gridPosition, -1);
    s.values[kSlotFire] = remappedCell(*this, kSlotFire, index);
    s.values[kSlotOpacity] = remappedCell(*this, kSlotOpacity, index);

    // In opacity mode 0 the emission is dimmed by the mean opacity: 0.2, 0.3 and 0.4 give a factor
    // of 0.3. A mean below skipThreshold returns black before the emission is evaluated.
    float a = 1.0f;
    if (settings.fireOpacityMode == 0) {
        Color o;
        getOpacity(o, s, 1.0f);
        a = (o.r + o.g + o.b) / 3.0f;
        if (a < settings.skipThreshold) return Color(0, 0, 0);
    }
    Color c;
    getEmission(c, s, 1.0f);
    if (settings.fireOpacityMode == 0) c = Color(c.r * a, c.g * a, c.b * a);
    return c;
}

// The depth is a logarithm of transmittance, so denser cells are more negative. An opacity texture
// takes precedence over the grid value, and the curve over the linear factor.
float VolumeShader::cellOpticalDepth(long long index, const int cell[3], const Transform* gizmo) {
    if (!(renderFlags & kFlagDataPresent) || cellCutAway(cell, gizmo)) return 0.0f;
    const Vector p = cellPoint(cell);
    Vector uvw;
    getTextureCoords(uvw, p, -1);
    const float v = remappedCell(*this, kSlotOpacity, index);

    if (renderFlags & kFlagOpacityTexture) {
        // Kept below 1 so that an opaque texel stays a finite depth.
        const KUtils::AColor o = SampleTexture(kTexOpacity, uvw, p);
        const float lo = 1e-6f, hi = 1.0f - 1e-6f;
        const float r = std::min(std::max(o.r, lo), hi), g = std::min(std::max(o.g, lo), hi),
                    b = std::min(std::max(o.b, lo), hi);
        // std::max and std::min pass a NaN first argument through, so a NaN texel gets this far
        // and counts as no depth.
        if (!(r == r && g == g && b == b)) return 0.0f;
        // The mean of the three channel logarithms: 0.5 in each gives log(0.125) / 3, about
        // -0.693.
        return std::log((1.0f - r) * (1.0f - g) * (1.0f - b)) / 3.0f;
    }
    float d;
    if (opacityCurve) {
        // Nearest of 8000 entries: 0.5 reads entry 4000, while 1.0 rounds to 8000 and is held at
        // 7999. The limits are tested on the float because converting a huge value to int is
        // undefined.
        const float f = std::floor(v * 8000.0f + 0.5f);
        const int i = f >= 7999.0f ? 7999 : f > 0.0f ? int(f) : 0;  // NaN reads entry 0
        d = opacityCurve[i];
    } else {
        d = v * settings.smokeLogTransmittance;
    }
    // The texture only scales a negative depth; a zero or positive one is returned unchanged.
    if ((renderFlags & kFlagModOpacity) && d < 0.0f) {
        const KUtils::AColor m = SampleTexture(kTexOpacity, uvw, p);
        d *= (m.r + m.g + m.b) / 3.0f;
    }
    return d;
}

void MTDownsampleGrid::doParallelJob(CDLUtils::Job* job) {
    if (!job || !shader || job->start >= job->end) return;
    const int mode = job->param;
    const long long k0 = job->start, k1 = job->end;
    const long long nx = sourceSize[0], ny = sourceSize[1], nz = sourceSize[2];
    const long long slice = (long long)destSize[0] * destSize[1];
    // The job's own slices as a grid of their own: a position there is the
    // full grid's position less k0 (exact), so the weights are those of a
    // single-threaded run and corners outside the slices are dropped.
    const int window[3] = {destSize[0], destSize[1], int(k1 - k0)};
    Color* colours = colourOut ? colourOut + k0 * slice : nullptr;
    float* scalars = scalarOut ? scalarOut + k0 * slice : nullptr;
    // The depth whose opacity equals skipThreshold: 0.01 gives about -0.01005. Only depths below
    // it, meaning more opaque cells, are splatted.
    const float skipDepth = std::log(1.0f - shader->settings.skipThreshold);
    const Transform* gizmo = shader->gizmoTree ? &gizmoTransform : nullptr;
    const bool reportsProgress = job->threadIndex == 0;

    long long done = 0;
    int poll = 0;
    // With a positionScale of 0.25, source slice 7 lies at 1.75 and reaches slices 1 and 2, so a
    // job starting at 3 skips it. Positions grow with z, so the first slice past the job's end
    // stops the loop.
    for (long long z = 0; z < nz; ++z) {
        const float pz = float(z) * positionScale;
        const float lower = std::floor(pz);
        // A splat reaches slices floor(pz) and floor(pz) + 1.
        if (lower + 1.0f < float(k0)) continue;
        if (!(lower <= float(k1 - 1))) break;
        // This can be as low as -1. For k0 = 2 and pz = 1.75 it is -0.25: the lower corner is
        // dropped and slice 0 of the window receives a share of 0.75.
        const float wz = pz - float(k0);
        for (long long y = 0; y < ny; ++y) {
            const float py = float(y) * positionScale;
            for (long long x = 0; x < nx; ++x) {
                if (++poll == kPollCells) {
                    poll = 0;
                    if (isAborted()) return;
                }
                const long long i = x + nx * (y + ny * z);
                const int cell[3] = {int(x), int(y), int(z)};
                const float position[3] = {float(x) * positionScale, py, wz};
                if (mode == VolumeShader::kDownsampleColour) {
                    const Color c = shader->cellEmission(i, cell, gizmo);
                    // The threshold applies before valueScale: a colour sum of 0.6 with weight 2
                    // is tested as 1.2.
                    if (threshold < weight * (c.r + c.g + c.b)) {
                        const float s = valueScale * weight;
                        splatTrilinearColor(colours, window, position, Color(c.r * s, c.g * s, c.b * s));
                    }
                } else {
                    const float d = shader->cellOpticalDepth(i, cell, gizmo);
                    // A NaN already fails the comparison; the finite test stops minus infinity,
                    // which would spoil every cell it is added to.
                    if (d < skipDepth && std::isfinite(d)) splatTrilinear(scalars, window, position, d * valueScale);
                }
                if (reportsProgress) setProgressEstimate(clampToInt(++done));
            }
        }
    }
}

// Contributions are added to what output already holds and nothing here clears it, so the caller
// sets its starting values. After an abort it returns false and output may be partly filled.
bool VolumeShader::downsampleGrid(int mode, float* output, const Transform* gizmo, const int destSize[3],
                                  const int sourceSize[3], float factor, float cellsPerDestCell, float threshold,
                                  float weight, int threads, KUtils::ProgressCallback* callback) {
    if (mode != kDownsampleColour && mode != kDownsampleOpticalDepth) {
        CDLUtils::logPrintf("[ERROR] Grid downsampling: unknown mode %d!\n", mode);
        return false;
    }
    bool sizesOk = output && destSize && sourceSize;
    for (int a = 0; sizesOk && a < 3; ++a)
        sizesOk = destSize[a] >= 0 && sourceSize[a] >= 0 &&
                  (!(renderFlags & kFlagDataPresent) || sourceSize[a] <= gridSize[a]);
    // A zero factor gives infinity, a negative one a negative scale and an infinite one 0, so the
    // checks on the reciprocals below reject all three.
    const float positionScale = 1.0f / factor, valueScale = 1.0f / cellsPerDestCell;
    if (!sizesOk || !std::isfinite(positionScale) || !(positionScale > 0.0f) || !std::isfinite(valueScale)) {
        CDLUtils::logPrintf("[ERROR] Grid downsampling: bad grid sizes or factors!\n");
        return false;
    }

    MTDownsampleGrid job;
    job.shader = this;
    if (mode == kDownsampleColour)
        job.colourOut = reinterpret_cast<Color*>(output);
    else
        job.scalarOut = output;
    for (int a = 0; a < 3; ++a) {
        job.sourceSize[a] = sourceSize[a];
        job.destSize[a] = destSize[a];
    }
    // Composed once for the whole run, so that the cells do not each rebuild it.
    if (gizmoTree) job.gizmoTransform = gizmo ? *gizmo : defaultGizmoTransform(*this);
    job.positionScale = positionScale;
    job.valueScale = valueScale;
    job.threshold = threshold;
    job.weight = weight;

    // At least three destination slices per job.
    int count = threads > 0 ? threads : job.getDefaultNumThreads();
    // Ten slices allow at most three jobs, however many threads are asked for; fewer than three
    // slices still get one.
    count = std::max(1, std::min(count, destSize[2] / 3));
    if (!job.initThreads(count) || !job.splitRange(destSize[2]) || job.threads < 1) {
        CDLUtils::logPrintf("[ERROR] Grid downsampling could not start its jobs!\n");
        return false;
    }
    const long long cells = (long long)sourceSize[0] * sourceSize[1] * sourceSize[2];
    // Only thread 0 reports, and it counts just the cells it visits, so the total is one job's
    // approximate share.
    if (callback) callback->setTotal(clampToInt(cells / job.threads));
    if (!job.run(mode, callback)) {
        CDLUtils::logPrintf("[ERROR] Grid downsampling could not run its jobs!\n");
        return false;
    }
    return !(job.isAborted() || (callback && callback->getAbort()));
}
