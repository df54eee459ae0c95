// Displacement pass: per frame, the grids that shift sample points by the
// displacement texture map. Mode 1 smooths surface points and normals with a
// low-pass cosine-spectrum filter; mode 2 builds an inverse map telling every
// cell where its displaced content comes from.
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/volume_shader/cos_spectrum.h"

#include <climits>
#include <cmath>
#include <cstdio>

using CDLUtils::logPrintf;
using KUtils::Vector;

namespace {

// The work record of mode 1.
struct Cell {
    // The bit index doubles as the direction number used in the passes, so one test, border & (1
    // << d), tells whether direction d leaves the grid. The corner at x = y = z = 0 of a larger
    // grid has the value 7.
    uint8_t border;    // bits 0-2: x, y, z = 0; bits 3-5: x, y, z = last
    // An inside cell also loses the bits of directions that leave the grid. So 0 on an inside cell
    // means it is enclosed on all sides, and 0x3F on an outside cell means it touches no inside
    // cell; neither lies at the surface.
    uint8_t axisMask;  // bit d cleared when an inside cell lies in direction d
    uint8_t inside;    // value above the surface level
    float t;           // crossing weight
    Vector gradient;
    Cell() : border(0), axisMask(0x3F), inside(0), t(0.0f) {}
};

// Low-pass constants of the smoothing: (1 / (4 pi))^2.
const float kSmoothing = 0.0063325744f;

// Reports (done, total) on the 32-bit progress slot, scaled down for grids
// beyond its range. True when the pass is to stop.
bool report(VolumeShader& vs, long long done, long long total) {
    // Both numbers are divided by the same scale, which keeps their ratio. For a total of
    // 5,000,000,000 the scale is 2 + 1 = 3 and the reported total 1,666,666,666, which fits an
    // int.
    long long scale = total > INT_MAX ? total / INT_MAX + 1 : 1;
    return vs.progressUpdate(int(done / scale), int(total / scale)) != 0;
}

// The surface values of every cell, rows of the grid divided among the jobs
// (the shader is only read).
class SurfaceFill : public CDLUtils::CdlParallel {
public:
    SurfaceFill(VolumeShader& vs, float* values) : vs_(vs), values_(values) {}
    const char* getName() override { return "SurfaceFill"; }
    void doParallelJob(CDLUtils::Job* job) override {
        const long long nx = vs_.gridSize[0], ny = vs_.gridSize[1];
        long long sinceCheck = 0;
        // A row number packs y and z as y + ny * z: with ny = 10, row 23 is y = 3, z = 2. Each row
        // fills its own nx floats of values_, so jobs with separate row ranges need no lock.
        for (long long row = job->start; row < job->end; ++row) {
            // Work is counted in cells but the abort is looked at only between rows: with nx = 100
            // that is after every 41 rows.
            if (sinceCheck >= 4096) {
                if (isAborted()) return;
                sinceCheck = 0;
            }
            const float y = float(row % ny), z = float(row / ny);
            float* out = values_ + row * nx;
            for (long long x = 0; x < nx; ++x) out[x] = vs_.sampleSurfaceValue(Vector(float(x), y, z), 0, 0.0f, false);
            sinceCheck += nx;
        }
    }

private:
    VolumeShader& vs_;
    float* values_;
};

void emptyGrids(VolumeShader& vs) {
    vs.displacementSource.freeData();
    vs.displacementNormals.freeData();
}

// Mode 1 with its temporary grids; the shader's grids are filled only once
// the pass has run to its end.
class SurfaceSmoothing {
public:
    SurfaceSmoothing(VolumeShader& vs, int level, bool noProgress) : vs_(vs), level_(level), quiet_(noProgress) {
        for (int a = 0; a < 3; ++a) size_[a] = vs.gridSize[a];
        n_ = vs.cellCount();
    }

    // True when stopped (abort or shortage); grids empty or complete.
    bool run();

private:
    // kEmpty is no failure: the grid has no cells or none above the surface level. Only kStopped
    // and kShortage make run() return true.
    enum Outcome { kDone, kEmpty, kStopped, kShortage };

    void beginPass(int pass) {
        char text[96];
        std::snprintf(text, sizeof text, "Calculating displacement (level %d), pass %d", level_, pass);
        vs_.progressSetText(text);
        if (!quiet_) vs_.progressBegin();
    }
    Outcome classify();
    Outcome surfacePoints();
    Outcome smooth();
    Outcome normalise();
    // component (0 to 2) of grid through the filter; kDone or a failure.
    Outcome filterComponent(CDLUtils::CdlArray<Vector, long long>& grid, int component);
    Outcome filterScratch(float d);

    VolumeShader& vs_;
    int level_;
    bool quiet_;
    int size_[3];
    long long n_;
    CDLUtils::CdlArray<float, long long> values_;   // surface values
    CDLUtils::CdlArray<float, long long> scratch_;  // one filtered component
    CDLUtils::CdlArray<Cell, long long> cells_;
    CDLUtils::CdlArray<Vector, long long> source_, normals_;
    CDLUtils::CosSpectrum<3> spectrum_;
};

// Each pass works on what the one before left in the members, so a pass starts only after kDone
// and any other outcome falls through to the common ending.
bool SurfaceSmoothing::run() {
    Outcome o = kEmpty;
    if (n_ > 0) {
        beginPass(1);
        if (!values_.setSize(n_, nullptr, true) || !cells_.setSize(n_, nullptr, true))
            o = kShortage;
        else
            o = classify();
        if (o == kDone) {
            beginPass(2);
            o = surfacePoints();
        }
        if (o == kDone) {
            beginPass(3);
            o = smooth();
        }
        if (o == kDone) {
            beginPass(4);
            o = normalise();
        }
    }
    // Done on every outcome, so a stopped or empty pass leaves no grids of an earlier run behind.
    // It also comes before the swap, which then puts empty arrays into the members.
    emptyGrids(vs_);
    if (o == kShortage) logPrintf("[ERROR] VolumeShader::calcDisplacement: out of memory for %lld cells\n", n_);
    if (o == kDone) {
        // Hand the finished grids over whole.
        std::swap(vs_.displacementSource.data, source_.data);
        // Count and capacity must travel with the pointer, or the two arrays would describe each
        // other's memory.
        std::swap(vs_.displacementSource.count, source_.count);
        std::swap(vs_.displacementSource.capacity, source_.capacity);
        std::swap(vs_.displacementNormals.data, normals_.data);
        std::swap(vs_.displacementNormals.count, normals_.count);
        std::swap(vs_.displacementNormals.capacity, normals_.capacity);
    }
    vs_.progressEnd();
    return o == kStopped || o == kShortage;
}

SurfaceSmoothing::Outcome SurfaceSmoothing::classify() {
    const long long nx = size_[0], ny = size_[1], nz = size_[2];
    const long long sy = nx, sz = nx * ny;
    const float level = vs_.settings.surfaceLevel;
    {
        SurfaceFill fill(vs_, values_.data);
        if (!fill.initThreads(-1) || !fill.splitRange(ny * nz) || !fill.run(0)) return kShortage;
    }
    long long inside = 0, i = 0;
    for (long long z = 0; z < nz; ++z)
        for (long long y = 0; y < ny; ++y)
            for (long long x = 0; x < nx; ++x, ++i) {
                // The four passes share one scale of n_ steps, a quarter each; this one reports 0
                // to n_ / 4.
                if (i % 10000 == 0 && report(vs_, i / 4, n_)) return kStopped;
                Cell& c = cells_.data[i];
                c.border = uint8_t((x == 0 ? 1 : 0) | (y == 0 ? 2 : 0) | (z == 0 ? 4 : 0) | (x == nx - 1 ? 8 : 0) |
                                   (y == ny - 1 ? 16 : 0) | (z == nz - 1 ? 32 : 0));
                const float v = values_.data[i];
                // A value equal to the level counts as outside, and so does NaN, because the
                // comparison is negated.
                if (!(v > level)) continue;
                c.inside = 1;
                ++inside;
                // Directions -x, -y, -z, +x, +y, +z; the neighbour there sees
                // this cell in the opposite direction.
                const long long offsets[6] = {-1, -sy, -sz, 1, sy, sz};
                for (int d = 0; d < 6; ++d) {
                    if (c.border & (1 << d)) {
                        c.axisMask = uint8_t(c.axisMask & ~(1 << d));
                    } else {
                        // The neighbour may lie before or after this cell in the scan. That makes
                        // no difference, as masks only ever lose bits here and the neighbour's own
                        // visit never resets them. For d = 0 (-x) the neighbour loses bit 3, its
                        // +x side.
                        Cell& nb = cells_.data[i + offsets[d]];
                        nb.axisMask = uint8_t(nb.axisMask & ~(1 << ((d + 3) % 6)));
                    }
                }
            }
    return inside > 0 ? kDone : kEmpty;
}

SurfaceSmoothing::Outcome SurfaceSmoothing::surfacePoints() {
    const Vector zero;
    if (!source_.setSize(n_, &zero, true) || !normals_.setSize(n_, &zero, true)) return kShortage;
    const long long nx = size_[0], ny = size_[1], nz = size_[2];
    const long long offsets[6] = {-1, -nx, -nx * ny, 1, nx, nx * ny};
    const float level = vs_.settings.surfaceLevel;
    long long i = 0;
    for (long long z = 0; z < nz; ++z)
        for (long long y = 0; y < ny; ++y)
            for (long long x = 0; x < nx; ++x, ++i) {
                if (i % 10000 == 0 && report(vs_, n_ / 4 + i / 4, n_)) return kStopped;
                Cell& c = cells_.data[i];
                // Leaves out cells away from the surface: inside ones with no outside neighbour
                // and outside ones with no inside neighbour. Their t, normal and source stay zero.
                if (c.inside ? c.axisMask == 0 : c.axisMask == 0x3F) continue;
                const float vc = values_.data[i];
                for (int d = 0; d < 6; ++d) {
                    // At the border the cell stands in for its missing neighbour. It cannot then
                    // count as a crossing, and the gradient becomes a one-sided difference.
                    const long long j = (c.border & (1 << d)) ? i : i + offsets[d];
                    const float vn = values_.data[j];
                    if (cells_.data[j].inside != c.inside) {
                        // One value is above the level and the other is not, so the divisor is not
                        // zero. The weight nears 1 as the crossing nears this cell: with level
                        // 0.5, vc = 0.6 and vn = 0.2 it is -0.3 / -0.4 = 0.75. The largest of the
                        // six directions is kept.
                        const float u = (vn - level) / (vn - vc);
                        if (u > c.t) c.t = u;
                    }
                    // Toward lower values.
                    c.gradient[d % 3] += d < 3 ? vn : -vn;
                }
                // Per axis the gradient is now the lower neighbour minus the upper one: values 0.2
                // at x - 1 and 0.8 at x + 1 give -0.6, which points to -x, out of the volume. A
                // zero gradient has no direction to normalise.
                const float g2 = KUtils::dot(c.gradient, c.gradient);
                if (g2 > 0.0f) {
                    // Normal and position are stored multiplied by t, so that smoothing sums
                    // weighted values; normalise() takes the weight out again.
                    normals_.data[i] = c.gradient * (c.t / std::sqrt(g2));
                    source_.data[i] = Vector(float(x) * c.t, float(y) * c.t, float(z) * c.t);
                }
            }
    return kDone;
}

// Filters scratch_ in place. The order is fixed: lowPass() works on the coefficients that setup()
// produces, and readBack() turns them into cells again. A failure that is not a shortage is passed
// on as a stop.
SurfaceSmoothing::Outcome SurfaceSmoothing::filterScratch(float d) {
    if (!spectrum_.setup(scratch_.data, size_)) return spectrum_.shortage() ? kShortage : kStopped;
    spectrum_.lowPass(d);
    if (!spectrum_.readBack(scratch_.data, size_)) return spectrum_.shortage() ? kShortage : kStopped;
    return kDone;
}

SurfaceSmoothing::Outcome SurfaceSmoothing::filterComponent(CDLUtils::CdlArray<Vector, long long>& grid,
                                                            int component) {
    // The spectrum takes plain floats, so a vector grid goes through it one component at a time,
    // with scratch_ and spectrum_ reused for all six runs.
    for (long long i = 0; i < n_; ++i) scratch_.data[i] = grid.data[i][component];
    const Outcome o = filterScratch(kSmoothing);
    if (o != kDone) return o;
    for (long long i = 0; i < n_; ++i) grid.data[i][component] = scratch_.data[i];
    return kDone;
}

SurfaceSmoothing::Outcome SurfaceSmoothing::smooth() {
    // The surface values are not read after surfacePoints(), so their memory is released before
    // scratch_ of the same size is made. cells_ must stay, as normalise() needs t.
    values_.freeData();
    if (!scratch_.setSize(n_, nullptr, true)) return kShortage;
    CDLUtils::CdlArray<Vector, long long>* grids[2] = {&source_, &normals_};
    int k = 0;
    for (auto* grid : grids)
        for (int a = 0; a < 3; ++a) {
            const Outcome o = filterComponent(*grid, a);
            if (o != kDone) return o;
            ++k;
            // Six components of n_ / 24 steps fill the third quarter: for n_ = 2400 the reports
            // run from 1300 to 1800.
            if (report(vs_, n_ / 2 + k * (n_ / 24), n_)) return kStopped;
        }
    return kDone;
}

SurfaceSmoothing::Outcome SurfaceSmoothing::normalise() {
    for (long long i = 0; i < n_; ++i) scratch_.data[i] = cells_.data[i].t;
    // The square equals kSmoothing but for rounding. Weight and weighted values must pass through
    // the same filter, or their quotient would no longer be a weighted mean; change both together.
    const float half = 0.15915495f / 2.0f;
    const Outcome o = filterScratch(half * half);
    if (o != kDone) return o;
    for (long long i = 0; i < n_; ++i) {
        if (i % 10000 == 0 && report(vs_, 3 * (n_ / 4) + i / 4, n_)) return kStopped;
        const float w = scratch_.data[i];
        Vector& normal = normals_.data[i];
        Vector& source = source_.data[i];
        // Far from the surface the smoothed weight is close to zero or, by ringing, below it.
        // Dividing by it would blow up the position, so such cells get zero vectors.
        if (w > 1e-6f) {
            const float len = std::sqrt(KUtils::dot(normal, normal));
            // Scaling to unit length cancels the weight as well, so the normal needs no division
            // by w.
            normal = len > 0.0f ? normal * (1.0f / len) : Vector();
            source = source * (1.0f / w);
        } else {
            normal = Vector();
            source = Vector();
        }
    }
    return kDone;
}

}  // namespace

// True means the pass was stopped or ran out of memory, and kFlagDisplaced is then not set here.
// The flag alone does not prove that the grids hold data: a volume without a surface also ends
// here with false and empty grids.
bool VolumeShader::prepareDisplacement(bool noProgress) {
    if (!hasTexmap(kTexDisplacement)) {
        emptyGrids(*this);
        return false;
    }
    if (calcDisplacement(kTexDisplacement, 1, noProgress)) return true;
    renderFlags |= kFlagDisplaced;
    return false;
}

bool VolumeShader::calcDisplacement(int map, int level, bool noProgress) {
    (void)level;
    const int mode = settings.displacementMode;
    // Mode 3 returns before anything is touched, so the grids and the flag keep their present
    // state.
    if (mode == 3) return false;
    if (mode != 1 && mode != 2) {
        emptyGrids(*this);
        return false;
    }
    renderFlags &= ~uint32_t(kFlagDisplaced);
    const long long n = cellCount();

    if (mode == 2) {
        // The inverse map: every cell takes the content that lands nearest
        // to its centre.
        emptyGrids(*this);
        CDLUtils::CdlArray<float, long long> distance;
        // Marks a cell nothing has landed on. It must stay above the 1000000 tested at the end,
        // while a real landing has a squared distance of at most 0.75.
        const float far = 2000000.0f;
        if (n <= 0) return false;
        if (!displacementSource.setSize(n, nullptr, true) || !distance.setSize(n, &far, true)) {
            emptyGrids(*this);
            logPrintf("[ERROR] VolumeShader::calcDisplacement: out of memory for %lld cells\n", n);
            return true;
        }
        const long long nx = gridSize[0], ny = gridSize[1], nz = gridSize[2];
        const int order = samplerOrder(-1);
        const float mul = settings.displacementMultiplier;
        long long i = 0;
        for (long long z = 0; z < nz; ++z)
            for (long long y = 0; y < ny; ++y)
                for (long long x = 0; x < nx; ++x, ++i) displacementSource.data[i] = Vector(float(x), float(y), float(z));
        i = 0;
        for (long long z = 0; z < nz; ++z)
            for (long long y = 0; y < ny; ++y)
                for (long long x = 0; x < nx; ++x, ++i) {
                    const Vector c = Vector(float(x), float(y), float(z));
                    Vector uvw;
                    const KUtils::AColor a = SampleTexture(map, getTextureCoords(uvw, c, order), c);
                    const Vector target = c + Vector(a.r, a.g, a.b) * mul;
                    long long u[3];
                    bool in = true;
                    for (int k = 0; k < 3; ++k) {
                        // Compared as floats first, so no value is converted
                        // out of range (NaN fails too).
                        const float r = std::floor(target[k] + 0.5f);
                        if (!(r >= 0.0f && r < float(gridSize[k]))) {
                            in = false;
                            break;
                        }
                        u[k] = (long long)r;
                    }
                    if (!in) continue;
                    const Vector centre = Vector(float(u[0]), float(u[1]), float(u[2]));
                    // Rounding to the nearest cell leaves at most half a cell per axis, hence e <=
                    // 3 * 0.25 = 0.75. The limit of 1 in the filling loop relies on this.
                    const Vector off = target - centre;
                    const float e = KUtils::dot(off, off);
                    const long long j = u[0] + nx * (u[1] + ny * u[2]);
                    // On equal distances the cell met first in the scan keeps its place.
                    if (e < distance.data[j]) {
                        distance.data[j] = e;
                        // Shifts the source by the rounding rest, so that the same displacement
                        // would hit the centre exactly. On one axis: cell 3 moved by 2.3 lands at
                        // 5.3, off is 0.3, and cell 5 gets source 2.7, as 2.7 + 2.3 = 5.
                        displacementSource.data[j] = c - off;
                    }
                }
        // Cells without a landing take the nearest landing within two cells.
        i = 0;
        for (long long z = 0; z < nz; ++z)
            for (long long y = 0; y < ny; ++y)
                for (long long x = 0; x < nx; ++x, ++i) {
                    float best = distance.data[i];
                    if (!(best > 1.0f)) continue;
                    Vector from = Vector(float(x), float(y), float(z));
                    for (long long dz = -2; dz <= 2; ++dz) {
                        const long long zz = z + dz;
                        if (zz < 0 || zz >= nz) continue;
                        for (long long dy = -2; dy <= 2; ++dy) {
                            const long long yy = y + dy;
                            if (yy < 0 || yy >= ny) continue;
                            for (long long dx = -2; dx <= 2; ++dx) {
                                const long long xx = x + dx;
                                if (xx < 0 || xx >= nx) continue;
                                const long long j = xx + nx * (yy + ny * zz);
                                // Only direct landings serve as sources. A cell filled by this
                                // loop stores a squared distance of 1 or more, so it is not used
                                // for later cells and gaps do not spread from one another.
                                if (!(distance.data[j] < 1.0f)) continue;
                                const float b = float(dx * dx + dy * dy + dz * dz);
                                if (b < best) {
                                    best = b;
                                    // Takes over the neighbour's displacement by shifting its
                                    // source by the same step. If cell 5 has source 2.7, the empty
                                    // cell 4 sees it at dx = 1 and gets 1.7, and 1.7 + 2.3 = 4.
                                    from = displacementSource.data[j] - Vector(float(dx), float(dy), float(dz));
                                }
                            }
                        }
                    }
                    distance.data[i] = best;
                    // With no landing in reach (the farthest has a squared distance of 12), best
                    // is still the marker and the cell keeps its own content.
                    displacementSource.data[i] = best > 1000000.0f ? Vector(float(x), float(y), float(z)) : from;
                }
        return false;
    }

    // Mode 1.
    if (!(renderFlags & kFlagSurfaceTexture) && !channels[kSlotSurface].valid) {
        emptyGrids(*this);
        progressEnd();
        return false;
    }
    // The second argument only appears in the progress text.
    SurfaceSmoothing pass(*this, map - 4, noProgress);
    return pass.run();
}
