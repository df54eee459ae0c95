/*
 * Builds the motion blur velocity grid: moving cells splat their negated displacement along their
 * path over the shutter interval, the sums are averaged and the result is smoothed.
 * calcMotionBlurGrid drives the jobs over one shared dense array. A measuring run finds how far
 * paths reach, two splat runs take the even and then the odd slabs, a division by the weights
 * makes averages, and three runs blur in place along x, y and z. The order matters, because the
 * slab thickness comes from the measured reach and the blur works on averages, not sums.
 */
#include "kelto_render_max/volume_shader/motion_blur_grid.h"

#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/progress_callback.h"
#include "kelto_render_max/volume_shader/grid_splats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using KUtils::Color;
using KUtils::Vector;

namespace {

const int kPollCells = 4096;
// Displacements of at most this many cells per frame count as rest, which also keeps 1 / length in
// splatCell finite.
const float kRestSpeed = 1e-6f;
// Floor for the path step, in frames. A shutter of zero length would give a step of -1e-6 and a
// very fast cell one near zero, and the step is used as a divisor.
const float kMinStep = 1e-6f;
// Cells with no more weight than this get a zero vector, so that a trace of weight is not blown up
// by its inverse.
const float kMinWeight = 0.001f;

inline bool finite3(const Vector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The part [lo, hi] of [lo, hi] where p + d * tau stays within [-2, n + 1]
// on every axis; false when there is none.
bool clipToGrid(const Vector& p, const Vector& d, const int n[3], double& lo, double& hi) {
    for (int a = 0; a < 3; ++a) {
        // Both bounds are taken relative to p, so dividing by d gives the tau where the path
        // crosses them. With p = 5, d = 10 and n = 8 they are -7 and 4, and tau must lie in [-0.7,
        // 0.4].
        const double lower = -2.0 - double(p[a]), upper = double(n[a]) + 1.0 - double(p[a]);
        const double da = double(d[a]);
        if (da == 0.0) {
            // A path that does not move along this axis is either inside for every tau or for
            // none, and dividing by zero would not tell which.
            if (lower > 0.0 || upper < 0.0) return false;
            continue;
        }
        double e0 = lower / da, e1 = upper / da;
        // A negative d crosses the upper bound first, so the two crossings are put in rising order
        // before they narrow [lo, hi].
        if (e0 > e1) {
            const double t = e0;
            e0 = e1;
            e1 = t;
        }
        if (e0 > lo) lo = e0;
        if (e1 < hi) hi = e1;
    }
    return lo <= hi;
}

}  // namespace

bool motionBlurKernel(int n, CDLUtils::CdlArray<float, int>& out) {
    // Out of range radii are clamped, not refused, so the array has n = 0 to kMotionBlurMaxRadius
    // as its only sizes; a caller that indexes it must clamp its own radius alike.
    if (n < 0) n = 0;
    if (n > kMotionBlurMaxRadius) n = kMotionBlurMaxRadius;
    const float zero = 0.0f;
    if (!out.setSize(2 * n + 1, &zero, true)) return false;
    for (int i = 0; i < out.count; ++i) out.data[i] = 0.0f;
    if (n == 0) {
        out.data[0] = 1.0f;
        return true;
    }
    // Offsets l - 1, l and l + 1 for |l| <= k < n; entry n is offset 0.
    for (int k = 0; k < n; ++k)
        for (int l = -k; l <= k; ++l)
            for (int o = l - 1; o <= l + 1; ++o) out.data[n + o] += 1.0f;
    // The weights are counts up to here. For n = 2 they are 1, 3, 4, 3, 1 with the sum 12, so the
    // centre ends as 1/3 and the outer weights as 1/12.
    double sum = 0.0;
    for (int i = 0; i < out.count; ++i) sum += out.data[i];
    for (int i = 0; i < out.count; ++i) out.data[i] = float(out.data[i] / sum);
    return true;
}

// ---------------------------------------------------------------------------
// Pass 1.

bool MTSplatVelPaths::cellMotion(long long cell, Vector& p, Vector& d) {
    // Cells are numbered with x running fastest, then y, then z; this undoes z * nxny + y * nx +
    // x. p is set even when the result is false.
    const long long nx = resolution[0], nxny = nx * resolution[1];
    p = Vector(float(cell % nx), float((cell / nx) % resolution[1]), float(cell / nxny));
    Vector v;
    shader->getVelocity(v, p);
    d = v * frameDuration;
    // The finite test comes first, so the length is not taken from a NaN or infinite component.
    return finite3(d) && std::sqrt(KUtils::dot(d, d)) > kRestSpeed;
}

void MTSplatVelPaths::splatCell(long long cell) {
    Vector p, d;
    if (!cellMotion(cell, p, d)) {
        // At rest (or with a broken velocity): weight without a vector.
        weights[cell] += 1.0f;
        return;
    }
    // Written as a negated <= so that a NaN bound leaves here too, as does a negative shutter
    // length.
    if (!(t0 <= t1)) return;
    const double length = double(std::sqrt(KUtils::dot(d, d)));
    // Steps cover at most one cell: 1 / length frames. A path shorter than a cell takes the span
    // less 1e-6 instead, which makes span / step slightly more than 1 and so yields two points,
    // near both ends. With t0 = -0.25, t1 = 0.25 and 10 cells per frame the step is 0.1 and k runs
    // from 0 to 5.
    double step = double(t1) - double(t0) - 1e-6;
    if (1.0 / length < step) step = 1.0 / length;
    if (step < double(kMinStep)) step = double(kMinStep);
    // Points tau_k = t0 + k * step up to t1, only those near the grid: the
    // path is walked by index, so it always advances and ends.
    const double span = double(t1) - double(t0);
    double lo = double(t0), hi = double(t1);
    if (!clipToGrid(p, d, resolution, lo, hi)) return;
    const double kLast = std::floor(span / step);
    // Rounding inwards keeps the points on the same t0 + k * step raster that the unclipped path
    // has, so clipping drops points without moving the others.
    double k0 = std::ceil((lo - double(t0)) / step), k1 = std::floor((hi - double(t0)) / step);
    if (k0 < 0.0) k0 = 0.0;
    if (k1 > kLast) k1 = kLast;
    // The stored vector points against the motion and spans one whole frame, whatever the shutter
    // length is.
    const Color value(-d.x, -d.y, -d.z);
    for (double k = k0; k <= k1; k += 1.0) {
        const float tau = float(double(t0) + k * step);
        const float position[3] = {p.x + d.x * tau, p.y + d.y * tau, p.z + d.z * tau};
        splatTrilinearColorWeighted(colours, resolution, position, value, weights);
    }
}

void MTSplatVelPaths::doParallelJob(CDLUtils::Job* job) {
    if (!job) return;
    if (job->param == kMeasureReach) {
        // Each job writes its own three floats of reach, picked by its thread index, so the maxima
        // need no lock; calcMotionBlurGrid merges them after the run.
        if (job->threadIndex < 0 || job->threadIndex * 3 + 2 >= reach.count) return;
        float* r = reach.data + job->threadIndex * 3;
        // The path passes through the cell's own position at tau = 0, so its furthest point from
        // there lies at the bound with the larger magnitude. Bounds of 0 and 0.5 reach half a
        // frame, not a quarter.
        const float tauMax = std::fabs(t0) > std::fabs(t1) ? std::fabs(t0) : std::fabs(t1);
        long long visited = 0;
        for (long long i = job->start; i < job->end; ++i, ++visited) {
            if (visited % kPollCells == 0 && isAborted()) return;
            Vector p, d;
            if (!cellMotion(i, p, d)) continue;
            for (int a = 0; a < 3; ++a) {
                float e = std::fabs(d[a]) * tauMax;
                // A reach of the full resolution already makes one slab cover the axis; the limit
                // also keeps the later conversion to an integer thickness in range.
                if (e > float(resolution[a])) e = float(resolution[a]);
                if (e > r[a]) r[a] = e;
            }
        }
        return;
    }
    // Job 0 alone reports the cells of the earlier run, otherwise they would be added once per
    // job.
    if (job->threadIndex == 0 && progressBase > 0) addProgress(progressBase);
    const int n = resolution[slabAxis];
    int lo[3] = {0, 0, 0}, hi[3] = {resolution[0], resolution[1], resolution[2]};
    const long long nx = resolution[0], nxny = nx * resolution[1];
    long long visited = 0;
    for (long long s = job->start; s < job->end; ++s) {
        // Job ranges count slabs of one parity: with parity 1, s = 0, 1, 2 are slabs 1, 3, 5.
        const long long slab = 2 * s + parity;
        const long long first = slab * slabThickness;
        if (first >= n) break;
        lo[slabAxis] = int(first);
        // The last slab may be thinner: 100 cells in slabs of 8 give 13 slabs, and slab 12 holds
        // cells 96 to 99.
        hi[slabAxis] = int(first + slabThickness < n ? first + slabThickness : n);
        for (int z = lo[2]; z < hi[2]; ++z)
            for (int y = lo[1]; y < hi[1]; ++y)
                for (int x = lo[0]; x < hi[0]; ++x) {
                    if (visited % kPollCells == 0) {
                        if (isAborted()) return;
                        if (visited > 0) addProgress(kPollCells);
                    }
                    ++visited;
                    splatCell(z * nxny + y * nx + x);
                }
    }
}

// ---------------------------------------------------------------------------
// Passes 2 to 4.

void MTGaussBlurVelAxis::doParallelJob(CDLUtils::Job* job) {
    if (!job || job->threadIndex < 0) return;
    const int n = radius;
    // The blur overwrites its input, so the last n + 1 original values of each line are kept here:
    // exactly j - n to j, which never share a slot modulo n + 1.
    const long long ringSize = n + 1;
    // Lines next to each other along x are blurred together (x runs along
    // memory), blurBatch of them at once.
    const int batch = blurAxis == 0 ? 1 : kBlurBatch;
    if ((job->threadIndex + 1) * ringSize * batch > ring.count) return;
    Color* old = ring.data + job->threadIndex * ringSize * batch;
    const long long stride[3] = {1, resolution[0], (long long)resolution[0] * resolution[1]};
    const long long lineLength = resolution[blurAxis];
    const long long along = stride[blurAxis];
    const long long seconds = resolution[secondAxis];
    long long sincePoll = kPollCells;
    float sum[kBlurBatch][3];
    for (long long s = job->start; s < job->end;) {
        if (job->threadIndex == 0) setProgressEstimate(int(s - job->start));
        // When blurAxis is not 0, x is either the split or the second axis. Just one of sCount and
        // rCount can then exceed 1, which holds width to at most kBlurBatch.
        const long long sCount = splitAxis == 0 ? std::min<long long>(batch, job->end - s) : 1;
        for (long long r = 0; r < seconds;) {
            const long long rCount = secondAxis == 0 ? std::min<long long>(batch, seconds - r) : 1;
            const int width = int(sCount * rCount);
            Color* base = colours + s * stride[splitAxis] + r * stride[secondAxis];
            for (long long j = 0; j < lineLength; ++j) {
                if (sincePoll >= kPollCells) {
                    sincePoll = 0;
                    if (isAborted()) return;
                }
                sincePoll += width;
                Color* here = base + j * along;
                Color* slot = old + (j % ringSize) * batch;
                for (int i = 0; i < width; ++i) {
                    // The original must be saved before the sum is written to the same cell, since
                    // the next n cells of the line still read it.
                    slot[i] = here[i];
                    sum[i][0] = sum[i][1] = sum[i][2] = 0.0f;
                }
                // Neighbours outside the grid are left out and the kernel is not rescaled, so they
                // act as zero: with radius 1 the first cell of a constant line becomes 2/3 of it.
                const long long m0 = j - n > 0 ? j - n : 0;
                const long long m1 = j + n < lineLength - 1 ? j + n : lineLength - 1;
                for (long long m = m0; m <= m1; ++m) {
                    const float w = kernel[n + m - j];
                    // Cells up to j are already overwritten or about to be and come from the ring;
                    // cells after j still hold their originals in the grid.
                    const Color* c = m <= j ? old + (m % ringSize) * batch : base + m * along;
                    for (int i = 0; i < width; ++i) {
                        sum[i][0] += w * c[i].r;
                        sum[i][1] += w * c[i].g;
                        sum[i][2] += w * c[i].b;
                    }
                }
                for (int i = 0; i < width; ++i) here[i] = Color(sum[i][0], sum[i][1], sum[i][2]);
            }
            r += rCount;
        }
        s += sCount;
    }
}

// ---------------------------------------------------------------------------

void VolumeShader::clearMotionBlurGrid() { motionBlurVelocity.release(); }

// Returns true only when the run was stopped; false stands both for a finished grid and for a
// shortage of memory.
bool VolumeShader::calcMotionBlurGrid(int threads) {
    KUtils::ProgressCallback* callback = progressBegin();
    progressSetText("Calculating motion blur, pass 1");
    const long long cells = cellCount();
    CDLUtils::CdlArray<float, long long, 1, 1> weights;
    if (cells <= 0 || !weights.setSize(cells)) {
        progressEnd();
        return false;
    }
    // Done (true: stopped) or short of memory (false); the grid is cleared.
    auto fail = [&](bool stopped) {
        clearMotionBlurGrid();
        progressEnd();
        return stopped;
    };
    if (!motionBlurVelocity.allocate(gridSize)) return fail(false);
    Color* colours = motionBlurVelocity.denseValues();
    if (!colours) return fail(false);
    for (long long i = 0; i < cells; ++i) colours[i] = Color(0, 0, 0);

    MTSplatVelPaths* splat = nullptr;
    if (!CDLUtils::newObject(splat)) return fail(false);
    splat->shader = this;
    splat->t0 = settings.motionBlurCenter - settings.motionBlurDuration * 0.5f;
    splat->t1 = settings.motionBlurCenter + settings.motionBlurDuration * 0.5f;
    splat->colours = colours;
    splat->weights = weights.data;
    for (int a = 0; a < 3; ++a) splat->resolution[a] = gridSize[a];
    splat->frameDuration = settings.frameDuration;
    // initThreads must come first, because reach is sized by the thread count it settles.
    bool ok = splat->initThreads(threads) && splat->splitRange(cells) &&
              splat->reach.setSize(splat->threads * 3, nullptr, true);
    if (ok) {
        for (int i = 0; i < splat->reach.count; ++i) splat->reach.data[i] = 0.0f;
        if (callback) callback->setTotal(int(cells > INT32_MAX ? INT32_MAX : cells));
        ok = splat->run(MTSplatVelPaths::kMeasureReach, callback);
    }
    if (ok && !splat->isAborted()) {
        // Cut across the axis that gives the most slabs.
        float reach[3] = {0.0f, 0.0f, 0.0f};
        for (int i = 0; i + 2 < splat->reach.count; i += 3)
            for (int a = 0; a < 3; ++a)
                if (splat->reach.data[i + a] > reach[a]) reach[a] = splat->reach.data[i + a];
        long long bestSlabs = 0;
        for (int a = 0; a < 3; ++a) {
            // Slab s + 2 starts beyond every cell that slab s reaches.
            const long long thickness = 2 * (long long)std::ceil(reach[a]) + 2;
            const long long slabs = (gridSize[a] + thickness - 1) / thickness;
            if (slabs > bestSlabs) {
                bestSlabs = slabs;
                splat->slabAxis = a;
                splat->slabThickness = int(thickness);
            }
        }
        const long long cellsPerSlab = cells / gridSize[splat->slabAxis] * splat->slabThickness;
        for (int p = 0; p < 2 && ok && !splat->isAborted(); ++p) {
            splat->parity = p;
            const long long before = p == 0 ? 0 : ((bestSlabs + 1) / 2) * cellsPerSlab;
            splat->progressBase = int(std::min<long long>(INT32_MAX, before));
            // Even slabs are one more than odd ones when the total is odd: 13 slabs split into 7
            // and 6.
            const long long count = p == 0 ? (bestSlabs + 1) / 2 : bestSlabs / 2;
            ok = splat->splitRange(count) && splat->run(MTSplatVelPaths::kSplatSlabs, callback);
        }
    }
    const bool stopped = ok && splat->isAborted();
    delete splat;
    if (stopped) return fail(true);
    if (!ok) return fail(false);

    for (long long i = 0; i < cells; ++i) {
        // Resting cells add weight but no vector, so they pull the average towards zero: a weight
        // of 1 with -4 plus a rest weight of 1 gives -2.
        const float w = weights.data[i];
        if (w > kMinWeight) {
            const float inv = 1.0f / w;
            colours[i] = Color(colours[i].r * inv, colours[i].g * inv, colours[i].b * inv);
        } else {
            colours[i] = Color(0, 0, 0);
        }
    }
    // Given back before the blur allocates its rings, so that both are not held at once.
    weights.freeData();

    CDLUtils::CdlArray<float, int> kernel;
    const int radius = settings.motionBlurSmoothing < 0 ? 0
                       : settings.motionBlurSmoothing > kMotionBlurMaxRadius ? kMotionBlurMaxRadius
                                                                              : settings.motionBlurSmoothing;
    if (!motionBlurKernel(radius, kernel)) return fail(false);
    MTGaussBlurVelAxis* blur = nullptr;
    if (!CDLUtils::newObject(blur)) return fail(false);
    blur->shader = this;
    blur->radius = radius;
    // Borrowed, not copied: kernel has to outlive every run of blur.
    blur->kernel = kernel.data;
    blur->colours = colours;
    for (int a = 0; a < 3; ++a) blur->resolution[a] = gridSize[a];
    for (int pass = 2; pass <= 4 && ok; ++pass) {
        char text[64];
        std::snprintf(text, sizeof(text), "Calculating motion blur, pass %d", pass);
        progressSetText(text);
        // The three axes rotate: pass 2 blurs x, pass 3 y and pass 4 z. Jobs are split across an
        // axis other than the blurred one, so every line belongs to one job and can be changed in
        // place without a lock.
        blur->blurAxis = pass - 2;
        blur->secondAxis = (pass - 1) % 3;
        blur->splitAxis = pass % 3;
        const int split = gridSize[blur->splitAxis];
        const long long ringValues = (long long)(radius + 1) * MTGaussBlurVelAxis::kBlurBatch;
        ok = blur->initThreads(threads) && blur->splitRange(split) &&
             blur->ring.setSize(blur->threads * ringValues, nullptr, true);
        if (!ok) break;
        if (callback) callback->setTotal(blur->threads > 0 ? split / blur->threads : split);
        ok = blur->run(0, callback);
        if (ok && blur->isAborted()) {
            delete blur;
            return fail(true);
        }
    }
    delete blur;
    if (!ok) return fail(false);
    progressEnd();
    return false;
}
