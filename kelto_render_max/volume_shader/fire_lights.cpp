// Additional lights from fire: the fire's emitted colour downsampled into a
// coarse grid whose brighter cells become point lights, brightest first.
#include "kelto_render_max/volume_shader/fire_lights.h"

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/progress_callback.h"
#include "kelto_render_max/volume_shader/transform_math.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include <climits>
#include <cmath>

using KUtils::Color;
using KUtils::Transform;
using KUtils::Vector;

namespace {

const int kPollCells = 4096;

// Progress counters are ints while cells are counted in 64 bits; larger counts stick at INT_MAX
// instead of wrapping.
inline int clampToInt(long long n) { return n > INT_MAX ? INT_MAX : n < 0 ? 0 : int(n); }

}  // namespace

void MTGatherLights::doParallelJob(CDLUtils::Job* job) {
    if (!job || !grid || job->threadIndex < 0 || job->threadIndex >= lists.count) return;
    CDLUtils::CdlArray<FireLightProps, int>& list = lists.data[job->threadIndex];
    const long long nx = size[0], ny = size[1];
    const long long cells = nx * ny * size[2];
    const long long step = threads > 0 ? threads : 1;
    int poll = 0;
    // The job's start and end are not used: each job takes every step-th cell from its thread
    // index on, so with 3 threads job 1 visits 1, 4, 7 and so on. This needs one job per thread
    // index to cover the grid once. Each job appends only to its own list, so no lock is needed.
    for (long long c = job->threadIndex; c < cells; c += step) {
        if (++poll == kPollCells) {
            poll = 0;
            if (isAborted()) return;
        }
        const Color& colour = grid[c];
        if (threshold < colour.r + colour.g + colour.b) {
            // Splits the cell number into coarse coordinates and scales them to cells of the full
            // grid. With nx = 10, ny = 5 and a factor of 8, cell 123 is (3, 2, 2) and lies at (24,
            // 16, 16).
            const Vector p(float(c % nx) * cellFactor, float((c / nx) % ny) * cellFactor,
                           float(c / (nx * ny)) * cellFactor);
            const Vector w = volume_math::applyPoint(gridToWorld, p);
            const FireLightProps light = {
                {colour.r * cellFactor, colour.g * cellFactor, colour.b * cellFactor}, {w.x, w.y, w.z}, lightSize};
            // Grows the list by one, with the light as the value of the new element. On failure
            // the abort request ends the other jobs at their next poll, and the flag lets the
            // caller tell a shortage from a stop.
            if (!list.setSize(list.count + 1, &light)) {
                CDLUtils::atomicRef(shortage).store(1);
                requestAbort();
                return;
            }
        }
        // The jobs advance through the grid side by side, so the position of job 0 is a fair
        // estimate for all.
        if (job->threadIndex == 0) setProgressEstimate(clampToInt(c));
    }
}

// Returns true on failure or abort, false on success or when there is no data. out is left alone
// until the lights are sorted, so the earlier exits keep its old content.
bool VolumeShader::calcAdditionalLights(int maxLights, CDLUtils::CdlArray<FireLightProps, int>& out, int threads) {
    if (!(renderFlags & kFlagDataPresent)) return false;

    Transform toWorld;
    getGridToWorldAtTime(0.0f, toWorld);
    Transform gizmo = {};
    if (gizmoTree) {
        // Chains grid to world with world to gizmo. Axes are directions and go through
        // applyVector; the offset is a point and also takes the translation.
        for (int i = 0; i < 3; ++i) gizmo.m[i] = volume_math::applyVector(gizmoInverse[0], toWorld.m[i]);
        gizmo.offs = volume_math::applyPoint(gizmoInverse[0], toWorld.offs);
    }

    progressSetText("Calculating additional lights, pass 1");
    KUtils::ProgressCallback* callback = progressBegin();
    // Every road out after this closes the progress again.
    struct EndProgress {
        VolumeShader* shader;
        ~EndProgress() { shader->progressEnd(); }
    } endProgress{this};

    // A cube root, so that whole reductions give whole factors (8 for 1).
    const float u = float(std::cbrt(512.0 * double(settings.gridReduction)));
    // The negated test also catches NaN. u divides the grid sizes below, so it must be above zero.
    if (!(u > 0.0f)) {
        CDLUtils::logPrintf("[ERROR] Additional lights: bad grid reduction %g!\n", double(settings.gridReduction));
        return true;
    }
    int coarse[3];
    for (int a = 0; a < 3; ++a) {
        // Rounding up keeps a partly covered last cell: 100 cells with u = 8 give 12.5, so 13. The
        // range is tested before the conversion to int, and a size outside it becomes 0, which
        // leads to no lights rather than an error.
        const double n = std::ceil(double(float(gridSize[a]) / u));
        coarse[a] = n > 0.0 && n < double(INT_MAX) ? int(n) : 0;
    }
    const long long cells = (long long)coarse[0] * coarse[1] * coarse[2];
    CDLUtils::CdlArray<Color, long long> grid;
    const Color black(0, 0, 0);
    if (cells > 0 && !grid.setSize(cells, &black, true)) {
        CDLUtils::logPrintf("[ERROR] Additional lights: no memory for a grid of %d x %d x %d cells!\n", coarse[0],
                            coarse[1], coarse[2]);
        return true;
    }

    // The colours are handed over as a bare float array, so Color has to stay plain floats without
    // padding.
    if (cells > 0 &&
        !downsampleGrid(kDownsampleColour, reinterpret_cast<float*>(grid.data), gizmoTree ? &gizmo : nullptr, coarse,
                        gridSize, u, u * u * u, 0.0f, 1.0f, threads, callback))
        return true;

    progressSetText("Calculating additional lights, pass 2");
    callback = progressBegin();

    LightSort sorted;
    if (cells > 0) {
        MTGatherLights job;
        // Proportional to the mean axis length in world space and to the coarse cell's edge: unit
        // axes and u = 8 give 3 * 0.21346667 * 8, about 5.12.
        const float size = (volume_math::length(toWorld.m[0]) + volume_math::length(toWorld.m[1]) +
                            volume_math::length(toWorld.m[2])) *
                           0.21346667f * u;
        job.threshold = settings.selfIllumMinPower * (1.0f / 512.0f);
        job.lightSize = size;
        job.cellFactor = u;
        job.gridToWorld = toWorld;
        job.grid = grid.data;
        for (int a = 0; a < 3; ++a) job.size[a] = coarse[a];
        // The lists can be sized only after initThreads() has settled the thread count, and must
        // exist before run(), since a job whose index has no list returns at once.
        if (!job.initThreads(threads) || !job.splitRange(cells) || job.threads < 1 ||
            !job.lists.setSize(job.threads, nullptr, true)) {
            CDLUtils::logPrintf("[ERROR] Additional lights could not start their jobs!\n");
            return true;
        }
        if (callback) callback->setTotal(clampToInt(cells));
        if (!job.run(0, callback)) {
            CDLUtils::logPrintf("[ERROR] Additional lights could not run their jobs!\n");
            return true;
        }
        // Tested before the abort, because a job that runs out of memory requests one too and
        // would otherwise pass for a stop by the user.
        if (CDLUtils::atomicRef(job.shortage).load()) {
            CDLUtils::logPrintf("[ERROR] Additional lights: no memory for the lights!\n");
            return true;
        }
        if (job.isAborted() || (callback && callback->getAbort())) return true;

        // All lists in one block, so that a shortage loses no light silently.
        long long total = 0;
        for (int t = 0; t < job.lists.count; ++t) total += job.lists.data[t].count;
        if (total > INT_MAX || !sorted.setSize(int(total), nullptr, true)) {
            CDLUtils::logPrintf("[ERROR] Additional lights: no memory to sort %.0f lights!\n", double(total));
            return true;
        }
        int at = 0;
        for (int t = 0; t < job.lists.count; ++t) {
            const CDLUtils::CdlArray<FireLightProps, int>& list = job.lists.data[t];
            for (int i = 0; i < list.count; ++i) sorted.data[at++] = list.data[i];
        }
        // The lights are copied by now. job.grid still holds the old pointer, so the job must not
        // run again after this.
        job.lists.setSize(0);
        grid.setSize(0);
        if (!sorted.sort()) {
            CDLUtils::logPrintf("[ERROR] Additional lights: no memory to sort %d lights!\n", sorted.count);
            return true;
        }
    }

    // A limit of 0 or less means no limit. With 200 lights sorted, maxLights = 50 keeps the first
    // 50 and 0 keeps all 200.
    const int n = maxLights > 0 && maxLights < sorted.count ? maxLights : sorted.count;
    if (!out.setSize(n, nullptr, true)) {
        CDLUtils::logPrintf("[ERROR] Additional lights: no memory for %d lights!\n", n);
        return true;
    }
    for (int i = 0; i < n; ++i) out.data[i] = sorted.data[i];
    CDLUtils::logPrintf("Additional lights created: %d\n", n);
    // An abort that arrives late still gives true, although out is already filled.
    return callback && callback->getAbort();
}
