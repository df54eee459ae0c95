// Self-illumination map: the fire downsampled into a coarse grid whose
// emitting cells become lights, the smoke into a coarse extinction grid, and
// the propagation job carrying every light through it into the map.
#include "kelto_render_max/volume_shader/self_illum_map.h"

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/progress_callback.h"
#include "kelto_render_max/volume_shader/transform_math.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include <climits>
#include <cmath>
#include <cstdio>

using KUtils::Color;
using KUtils::Transform;

namespace {

// Sizes an array to n elements of value fill; false (array empty) when short.
template<class T, class I>
bool sizeFilled(CDLUtils::CdlArray<T, I>& array, I n, const T& fill) {
    // Success needs both a good result and a non-null pointer; only n = 0 may leave data null. The
    // reset on failure gives the caller an empty array rather than a half-made one.
    if (!array.setSize(n, nullptr, true) || (n > 0 && !array.data)) {
        array.setSize(0);
        return false;
    }
    for (I i = 0; i < n; ++i) array.data[i] = fill;
    return true;
}

}  // namespace

// Returns true only when the pass was stopped by an abort. Success, nothing to do and failures all
// return false, so only selfIllumMap itself shows whether a map was made: it is released first and
// allocated again just before the propagation, which keeps the early returns from leaving a
// partial map behind.
bool VolumeShader::calcSelfIllumMap(float reduction, float weight, int decayMode, int threads) {
    (void)decayMode;  // the propagation follows lightDecay
    // A map of an earlier frame or of other settings never outlives a new pass.
    selfIllumMap.release();
    if (!(renderFlags & kFlagDataPresent)) return false;
    // The negated comparison and isfinite turn away zero, negative, NaN and infinite values before
    // they reach the root and the division that size the grid.
    if (!std::isfinite(reduction) || !(reduction > 0.0f)) {
        CDLUtils::logPrintf("[ERROR] Self-illumination: bad grid reduction %g!\n", double(reduction));
        return false;
    }

    Transform toWorld;
    getGridToWorldAtTime(0.0f, toWorld);
    Transform gizmo = toWorld;
    // Re-expresses the grid axes and origin in the space of the first gizmo. The axes go through
    // as vectors, so translation touches only the origin. Without a gizmo tree both downsampling
    // calls get null instead of this transform.
    if (gizmoTree) {
        for (int i = 0; i < 3; ++i) gizmo.m[i] = volume_math::applyVector(gizmoInverse[0], toWorld.m[i]);
        gizmo.offs = volume_math::applyPoint(gizmoInverse[0], toWorld.offs);
    }

    // The reduction counts fine cells per coarse cell by volume, so its cube root is the edge
    // ratio: a reduction of 8 gives u of about 2, half the cells along each axis.
    const float u = std::pow(reduction, 0.33333334f);
    selfIllumReduction = u;
    int32_t coarse[3];
    for (int a = 0; a < 3; ++a) {
        const float n = float(gridSize[a]) * (1.0f / u);
        const double up = std::ceil(double(n));
        // Rounding up keeps a partly covered last cell: 101 fine cells at u = 2 give 50.5, so 51.
        // The range test comes before the cast because converting an out-of-range double to
        // int32_t is undefined; such a size becomes 0.
        coarse[a] = up > 0.0 && up < double(INT_MAX) ? int32_t(up) : 0;
        selfIllumSize[a] = coarse[a];
    }
    const long long cells = cdlGridCellCount(coarse, sizeof(Color));
    if (cells <= 0) return false;

    // Lights: every coarse cell that emits.
    CDLUtils::CdlArray<Vec3i, int> positions;
    CDLUtils::CdlArray<Color, int> colours;
    {
        // The inner scope frees this full-size colour grid before the extinction grid is
        // allocated; only the compact light list lives on.
        CDLUtils::CdlArray<Color, long long> emission;
        if (!sizeFilled(emission, cells, Color(0, 0, 0))) {
            CDLUtils::logPrintf("[ERROR] Self-illumination: not enough memory for %.0f cells!\n", double(cells));
            return false;
        }
        if (!downsampleGrid(kDownsampleColour, reinterpret_cast<float*>(emission.data), gizmoTree ? &gizmo : nullptr,
                            coarse, gridSize, u, reduction, settings.selfIllumMinPower, weight, threads, nullptr))
            return false;
        // Counting first lets the two light arrays be sized exactly. The filling loop below must
        // use the same emission test, or it would write past their end or leave entries unset.
        long long found = 0;
        for (long long c = 0; c < cells; ++c) {
            const Color& e = emission.data[c];
            if (e.r + e.g + e.b > 0.0f) ++found;
        }
        if (found == 0) return false;
        // Lights are indexed with int here and in the job, so a larger count is refused before the
        // narrowing cast.
        if (found > INT_MAX || !positions.setSize(int(found), nullptr, true) || !positions.data ||
            !colours.setSize(int(found), nullptr, true) || !colours.data) {
            CDLUtils::logPrintf("[ERROR] Self-illumination: not enough memory for %.0f lights!\n", double(found));
            return false;
        }
        int at = 0;
        for (long long c = 0; c < cells; ++c) {
            const Color& e = emission.data[c];
            if (!(e.r + e.g + e.b > 0.0f)) continue;
            // Cells run along x first, then y, then z. On a 4 x 3 x 2 grid, c = 17 gives x = 17 %
            // 4 = 1 and y = 17 / 4 = 4, which splits into 4 % 3 = 1 and 4 / 3 = 1: cell (1, 1, 1).
            const long long y = c / coarse[0];
            positions.data[at] = Vec3i{int32_t(c % coarse[0]), int32_t(y % coarse[1]), int32_t(y / coarse[1])};
            colours.data[at] = Color(e.r * 0.41011214f, e.g * 0.41011214f, e.b * 0.41011214f);
            ++at;
        }
    }
    const int lights = positions.count;

    char text[128];
    // The switch to a larger unit comes at half of it, so 499 lights read "499" and 600 read
    // "0.6K".
    if (lights >= 500000)
        std::snprintf(text, sizeof text, "Calculating self-illumination from %.1fM cells", double(lights) * 0.000001);
    else if (lights >= 500)
        std::snprintf(text, sizeof text, "Calculating self-illumination from %.1fK cells", double(lights) * 0.001);
    else
        std::snprintf(text, sizeof text, "Calculating self-illumination from %d cells", lights);
    progressSetText(text);
    KUtils::ProgressCallback* callback = progressBegin();
    // Ends the progress display on every way out of the function from here on, the error returns
    // included.
    struct EndProgress {
        VolumeShader* shader;
        ~EndProgress() { shader->progressEnd(); }
    } endProgress{this};

    // Extinction per coarse cell and the box of the cells with matter.
    CDLUtils::CdlArray<float, long long> extinction;
    if (!sizeFilled(extinction, cells, 0.0f)) {
        CDLUtils::logPrintf("[ERROR] Self-illumination: not enough memory for %.0f cells!\n", double(cells));
        return false;
    }
    if (!downsampleGrid(kDownsampleOpticalDepth, extinction.data, gizmoTree ? &gizmo : nullptr, coarse, gridSize, u,
                        reduction, 0.0f, 1.0f, threads, nullptr))
        return false;
    // Mean world length of a coarse cell edge, since the propagation measures its paths in whole
    // cells as if they were cubes. Axis lengths 1, 2 and 3 with u = 2 give 6 * 2 / 3 = 4.
    const float cellLength =
        (volume_math::length(toWorld.m[0]) + volume_math::length(toWorld.m[1]) + volume_math::length(toWorld.m[2])) *
        u / 3.0f;
    // Starts inverted, so any cell with matter sets both ends. If none has, it stays inverted and
    // the job returns without walking a single light, leaving the map zero.
    int32_t boxMin[3] = {INT_MAX, INT_MAX, INT_MAX}, boxMax[3] = {INT_MIN, INT_MIN, INT_MIN};
    for (long long c = 0; c < cells; ++c) {
        float& e = extinction.data[c];
        // At this point e is a logarithm of transmittance per unit length, zero or below, so 1 -
        // exp(e) is an opacity: e = -0.1 gives about 0.095. The threshold must be tested before
        // the scaling by cellLength, or its meaning would change with the reduction.
        if (1.0f - std::exp(e) > settings.skipThreshold) {
            const long long y = c / coarse[0];
            const int32_t p[3] = {int32_t(c % coarse[0]), int32_t(y % coarse[1]), int32_t(y / coarse[1])};
            for (int a = 0; a < 3; ++a) {
                boxMin[a] = std::min(boxMin[a], p[a]);
                boxMax[a] = std::max(boxMax[a], p[a]);
            }
            e *= cellLength;
        } else {
            // Exactly zero, because the empty-cell search and the propagation both compare with 0
            // to recognise a clear cell.
            e = 0.0f;
        }
    }

    // Empty cells: inside the box widened by one, the cell and all its
    // neighbours clear (a neighbour beyond the border counts as the cell).
    CDLUtils::CdlArray<unsigned char, long long> empty;
    if (!sizeFilled(empty, cells, (unsigned char)0)) {
        CDLUtils::logPrintf("[ERROR] Self-illumination: not enough memory for %.0f cells!\n", double(cells));
        return false;
    }
    if (boxMin[0] <= boxMax[0]) {
        // The cast makes the slice stride a 64-bit product; cell indices may exceed the int range.
        const long long stride[3] = {1, coarse[0], (long long)coarse[0] * coarse[1]};
        int lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::max(0, boxMin[a] - 1);
            hi[a] = std::min(coarse[a] - 1, boxMax[a] + 1);
        }
        for (int z = lo[2]; z <= hi[2]; ++z)
            for (int y = lo[1]; y <= hi[1]; ++y)
                for (int x = lo[0]; x <= hi[0]; ++x) {
                    const int p[3] = {x, y, z};
                    // The three loops also test this flag, so the search ends at the first
                    // neighbour holding matter.
                    bool clear = true;
                    for (int dz = -1; clear && dz <= 1; ++dz)
                        for (int dy = -1; clear && dy <= 1; ++dy)
                            for (int dx = -1; clear && dx <= 1; ++dx) {
                                const int d[3] = {dx, dy, dz};
                                long long c = 0;
                                for (int a = 0; a < 3; ++a) {
                                    // Only the coordinate that leaves the grid falls back: at x =
                                    // 0 the offset (-1, 1, 0) reads cell (0, y + 1, z).
                                    const int q = p[a] + d[a] < 0 || p[a] + d[a] >= coarse[a] ? p[a] : p[a] + d[a];
                                    c += q * stride[a];
                                }
                                clear = extinction.data[c] == 0.0f;
                            }
                    empty.data[x * stride[0] + y * stride[1] + z * stride[2]] = clear ? 1 : 0;
                }
    }

    // The map, zero before the propagation.
    if (!selfIllumMap.allocate(coarse) || !selfIllumMap.denseValues()) {
        selfIllumMap.release();
        CDLUtils::logPrintf("[ERROR] Self-illumination: not enough memory for the map of %.0f cells!\n",
                            double(cells));
        return false;
    }
    // The job only ever adds to these values, so anything left in them would show up in the
    // result.
    Color* values = selfIllumMap.denseValues();
    for (long long c = 0; c < cells; ++c) values[c] = Color(0, 0, 0);

    bool stopped = false;
    bool failed = false;
    {
        // The job borrows the arrays above and shares the map storage, so they must outlive it.
        // Its scope closes before the map is cleared or released below, which drops the job's
        // share first.
        MTCalcSelfIllumMap job;
        job.cells = cells;
        for (int a = 0; a < 3; ++a) {
            job.size[a] = coarse[a];
            job.boxMin[a] = boxMin[a];
            job.boxMax[a] = boxMax[a];
        }
        job.sliceCells = coarse[0] * coarse[1];
        job.shader = this;
        job.lightPositions = positions.data;
        job.lightColours = colours.data;
        job.lightCount = lights;
        job.extinction = extinction.data;
        job.emptyCells = empty.data;
        job.map = selfIllumMap;
        job.scatter = settings.scatterMode == 2 || settings.scatterMode == 3;
        job.kappa = 1.0f / (settings.ownTransfer * settings.ownTransfer);
        job.decayMode = settings.lightDecay;
        job.stopLevel = settings.stopTransparency;
        if (job.scatter) job.buildScatterTable(settings.constantColor);
        // A start that yields no threads counts as a failure too, since no light would be
        // processed.
        if (!job.initThreads(threads) || !job.splitRange(lights) || job.threads < 1) {
            CDLUtils::logPrintf("[ERROR] Self-illumination could not start its jobs!\n");
            failed = true;
        } else {
            // The total is in lights, the same unit as the light index that thread 0 reports as
            // progress.
            if (callback) callback->setTotal(lights);
            if (!job.run(0, callback)) {
                CDLUtils::logPrintf("[ERROR] Self-illumination could not run its jobs!\n");
                failed = true;
            } else if (!CDLUtils::atomicRef(job.ok).load()) {
                CDLUtils::logPrintf("[ERROR] Self-illumination: not enough memory for the propagation!\n");
                failed = true;
            }
        }
        // Has to be read while the job still exists. A stop takes precedence over a failure, as it
        // is tested first below.
        stopped = job.isAborted() || (callback && callback->getAbort());
    }
    if (stopped) {
        // A stopped pass keeps the map object but empties it and marks it invalid, whereas a
        // failed one releases it.
        if (selfIllumMap.data) selfIllumMap.data->clear();
        selfIllumMap.valid = false;
        selfIllumMap.setRangeUnknown();
        return true;
    }
    // A map that missed lights is not handed to the render.
    if (failed) selfIllumMap.release();
    return false;
}
