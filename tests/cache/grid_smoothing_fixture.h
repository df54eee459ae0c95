// Helpers of the smoothing tests: dense channels from values, a plain
// full-copy model of the passes, and dense/sparse frames read back through
// openvdbio.
#pragma once

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/grid_smoothing.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace smoothing_test {

// The three extents are declared in order x, y, z because data() hands out the address of nx as an
// array of three; moving or inserting a member would break each caller that passes s.data().
struct Size {
    int32_t nx, ny, nz;
    const int32_t* data() const { return &nx; }
    // The cast comes first, so the product is formed in 64 bits.
    long long cells() const { return (long long)nx * ny * nz; }
    // x runs fastest, then y, then z. In a 7x7x7 grid, cell (3, 3, 3) is 3 + 7 * (3 + 7 * 3) =
    // 171.
    long long index(int x, int y, int z) const { return x + (long long)nx * (y + (long long)ny * z); }
};

// Cell to world: identity.
const float kIdentity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

// The generator is seeded on each call, so the same size, seed and bounds give the same values
// again within one build.
inline std::vector<float> randomValues(const Size& s, unsigned seed, float lo = 0.0f, float hi = 2.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(size_t(s.cells()));
    for (float& f : v) f = dist(rng);
    return v;
}

// values must hold exactly s.cells() floats, since its own size sets the length of the copy. A
// failed ASSERT leaves only this helper, and the calling test goes on.
inline void fillDense(GridChannelProxy<float>& slot, const Size& s, const std::vector<float>& values) {
    ASSERT_TRUE(slot.allocate(s.data()));
    // A grid with a zero extent has no values, and memcpy must not be given the null pointers that
    // may come with them.
    if (!values.empty()) std::memcpy(slot.denseValues(), values.data(), values.size() * sizeof(float));
}

// Returns a copy, so the result stays valid when the slot is smoothed again. A missing, sparse or
// valueless slot gives an empty vector, which then fails the size comparison against any non-empty
// expectation.
inline std::vector<float> denseOf(const GridChannelProxy<float>& slot) {
    const GridChannelData<float>* d = slot.data;
    if (!d || d->sparse || !d->values.data) return {};
    return std::vector<float>(d->values.data, d->values.data + d->values.count);
}

// Every cell of a slot, dense or sparse.
inline std::vector<float> cellsOf(const GridChannelProxy<float>& slot, const Size& s) {
    const GridChannelData<float>* d = slot.data;
    if (!d) return {};
    if (!d->sparse) return denseOf(slot);
    std::vector<float> v(size_t(s.cells()));
    // The linear index i counts cells as Size::index does, so the result lines up with denseOf
    // cell by cell.
    for (long long i = 0; i < s.cells(); ++i) v[size_t(i)] = CacheIO::ReadVDBvoxel(d->sparseGrid, d->sparseAccessor, i);
    return v;
}

// Compares bit patterns, not numbers: 0.0 and -0.0 differ here, while two NaNs with the same bits
// are equal.
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Runs smooth(slot, skip), which fails the allocation after skip others
// (kelto_test::FaultScope), for skip = 0, 1, ... up to maxSkips: every run
// leaks nothing, succeeds only with the full result (want), and once no
// allocation is refused any more the run succeeds. Returns the failed runs.
template<class Smooth>
int sweepShortages(const Size& s, const std::vector<float>& values, const std::vector<float>& want, int maxSkips,
                   Smooth smooth) {
    int failures = 0;
    bool finished = false;
    for (int skip = 0; skip < maxSkips && !finished; ++skip) {
        SCOPED_TRACE(skip);
        GridChannelProxy<float> slot;
        // Filled before smooth arms its fault, so the refused allocation falls inside the
        // smoothing and not in the test's own setup.
        fillDense(slot, s, values);
        // The baseline is taken after the slot is filled. The channel's own storage therefore does
        // not count as a leak, but anything smooth leaves behind does.
        test_support::LiveBlocks blocks;
        const int64_t refusedBefore = kelto_test::stats().failedAllocs;
        const bool done = smooth(slot, skip);
        blocks.expectLeakFree();
        if (done) {
            // A run may get past a refused allocation and still succeed, but then it must deliver
            // the same bits as an undisturbed run.
            EXPECT_TRUE(sameBits(denseOf(slot), want));
        }
        // An unchanged counter means that skip went beyond the last allocation of the run, so
        // larger values would only repeat it.
        if (kelto_test::stats().failedAllocs == refusedBefore) {
            EXPECT_TRUE(done);
            finished = true;
        } else if (!done) {
            ++failures;
        }
    }
    // Fails when maxSkips was too small to reach a run without a refusal.
    EXPECT_TRUE(finished);
    return failures;
}

// The passes as plain loops over whole copies of the grid (no noise).
inline std::vector<float> referenceSmooth(const std::vector<float>& v, const Size& s, int passes, float threshold) {
    // smooth and diff combine into three-dimensional Sobel kernels. half is smooth divided by two,
    // so the blur weights add up to 2 * 4 * 4 = 32, which the factor 0.03125 brings back to 1.
    const float smooth[3] = {1, 2, 1}, diff[3] = {-1, 0, 1}, half[3] = {0.5f, 1, 0.5f};
    // A cell is interior when its whole 3x3x3 neighbourhood lies in the grid. With an extent below
    // 3 there is no such cell.
    auto interior = [&](int x, int y, int z) {
        return x > 0 && y > 0 && z > 0 && x < s.nx - 1 && y < s.ny - 1 && z < s.nz - 1;
    };
    // Gradients come from the input values once and are not refreshed between passes; only the
    // threshold changes.
    std::vector<float> grad(v.size(), 0.0f);
    for (int z = 0; z < s.nz; ++z)
        for (int y = 0; y < s.ny; ++y)
            for (int x = 0; x < s.nx; ++x) {
                if (!interior(x, y, z)) continue;
                float gx = 0, gy = 0, gz = 0;
                for (int c = 0; c < 3; ++c)
                    for (int b = 0; b < 3; ++b)
                        for (int a = 0; a < 3; ++a) {
                            const float n = v[size_t(s.index(x + a - 1, y + b - 1, z + c - 1))];
                            gx += smooth[c] * smooth[b] * diff[a] * n;
                            gy += smooth[c] * diff[b] * smooth[a] * n;
                            gz += diff[c] * smooth[b] * smooth[a] * n;
                        }
                // The factor is 1 / (16 * sqrt 3). For values between 0 and 1 each component is at
                // most 16, so the result stays within 0 to 1 up to rounding.
                grad[size_t(s.index(x, y, z))] = 0.03608439f * std::sqrt(gy * gy + gx * gx + gz * gz);
            }
    std::vector<float> cur = v;
    float t = threshold;
    for (int p = 0; p < passes; ++p) {
        // Each pass reads cur and writes next, so no cell sees a neighbour already blurred in the
        // same pass. Unselected and border cells keep the copied value.
        std::vector<float> next = cur;
        for (int z = 0; z < s.nz; ++z)
            for (int y = 0; y < s.ny; ++y)
                for (int x = 0; x < s.nx; ++x) {
                    const size_t i = size_t(s.index(x, y, z));
                    // A gradient equal to the threshold is selected, so at threshold 0 even flat
                    // interior cells are blurred.
                    if (!interior(x, y, z) || grad[i] < t) continue;
                    float blur = 0;
                    for (int c = 0; c < 3; ++c)
                        for (int b = 0; b < 3; ++b)
                            for (int a = 0; a < 3; ++a)
                                blur += half[c] * smooth[b] * smooth[a] *
                                        cur[size_t(s.index(x + a - 1, y + b - 1, z + c - 1))];
                    blur *= 0.03125f;
                    // The weight e rises from 0 at the threshold to 1 at twice the threshold: t =
                    // 0.2 and a gradient of 0.3 give e = 0.5. Below 1e-4, which includes zero and
                    // negative thresholds, the division is avoided and the blur replaces the
                    // value.
                    if (t >= 1e-4f) {
                        const float e = std::min(1.0f, std::max(0.0f, (grad[i] - t) / t));
                        blur = (1 - e) * cur[i] + e * blur;
                    }
                    next[i] = blur;
                }
        cur = next;
        // A threshold of 0.3 becomes 0.36 and then 0.432, so later passes select fewer cells. Zero
        // stays zero and a negative threshold keeps selecting every interior cell.
        t *= 1.2f;
    }
    return cur;
}

// The sizes are compared first because the loop indexes both vectors by the length of got. It
// stops at the first cell out of tolerance.
inline void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "cell " << i;
}

// A job whose thread count is fixed, and that can be aborted once a given
// pass starts (0: the gradient pass; -1: never).
class TestSmooth : public MTSmooth {
public:
    explicit TestSmooth(int threadCount = -1, int abortAtPass = -1)
        : threadCount_(threadCount), abortAt_(abortAtPass) {}
    // A count of zero or less leaves the choice to the base class.
    int getDefaultNumThreads() override { return threadCount_ > 0 ? threadCount_ : MTSmooth::getDefaultNumThreads(); }
    bool isAborted() override {
        // The comparison is >= and not ==, so the abort stays in force if the job moves on to a
        // later pass.
        if (abortAt_ >= 0 && pass >= abortAt_) return true;
        return MTSmooth::isAborted();
    }

private:
    int threadCount_;
    int abortAt_;
};

// A channel written to a .vdb file by openvdbio and read back in both modes.
class VdbFrames {
public:
    // False (with a failure recorded) when the library or the files fail.
    bool make(const test_support::TempDir& dir, const Size& s, const std::vector<float>& values, int ch) {
        CindralFrameData source;
        for (int k = 0; k < 3; ++k) source.gridSize[k] = s.data()[k];
        float* v = cdlAttachDenseChannel(&source.channels[ch], s.data());
        if (!v) return false;
        std::memcpy(v, values.data(), values.size() * sizeof(float));
        // The same mapping text serves export and import, which brings the grid back into the
        // channel it came from; channel 2 gives "2,grid;".
        const std::string mapping = std::to_string(ch) + ",grid;";
        CacheIO::GridMappingArray m;
        CacheIO::parseGridMappings(mapping.c_str(), &m);
        const std::string path = dir.file("smooth.vdb");
        EXPECT_EQ(CacheIO::openVDBEntries().ExportFrame(path.c_str(), &source, m.data, m.count), 0);
        for (int sparse = 0; sparse < 2; ++sparse) {
            // The mode has to be set before the import, which chooses the storage by it.
            test_support::ScopedEnv mode("OPENVDBIO_MODE", sparse ? "sparse" : "dense");
            std::unique_ptr<CindralFrameData>& f = sparse ? sparseFrame : denseFrame;
            f.reset(new CindralFrameData);
            EXPECT_EQ(CacheIO::importVDB(path.c_str(), f.get(), mapping.c_str(), false, nullptr), 0);
            // Also rejects an import that worked but used the other storage, since the dense and
            // sparse comparisons would then compare like with like.
            if (!f->channels[ch].valid || !f->channels[ch].data || (f->channels[ch].data->sparse != 0) != (sparse != 0))
                return false;
            for (int k = 0; k < 3; ++k)
                if (f->gridSize[k] != s.data()[k]) return false;
        }
        return true;
    }

    // Owned here: raw pointers that a test takes from these end with this object or with the next
    // make().
    std::unique_ptr<CindralFrameData> denseFrame, sparseFrame;
};

}  // namespace smoothing_test
