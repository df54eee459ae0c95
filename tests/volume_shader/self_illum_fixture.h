// A propagation scene run straight through the job: a coarse extinction
// grid, lights, and the map that comes out.
#pragma once

#include "kelto_render_max/volume_shader/self_illum_map.h"

#include "platform/kelto/kelto_alloc_testing.h"

#include <cmath>
#include <vector>

namespace self_illum_test {

struct Scene {
    Scene(int nx, int ny, int nz) : size{nx, ny, nz}, extinction(size_t(nx) * ny * nz, 0.0f) {
        for (int a = 0; a < 3; ++a) {
            boxMin[a] = 0;
            boxMax[a] = size[a] - 1;
        }
    }
    long long index(int x, int y, int z) const { return x + (long long)size[0] * (y + (long long)size[1] * z); }
    void addLight(int x, int y, int z, const KUtils::Color& c) {
        positions.push_back(Vec3i{x, y, z});
        colours.push_back(c);
    }

    // The map after one run on `threads` jobs (empty when the map could not
    // be allocated); ok receives the job's flag.
    std::vector<KUtils::Color> run(int threads, bool* ok = nullptr) const {
        MTCalcSelfIllumMap job;
        const long long n = (long long)size[0] * size[1] * size[2];
        if (!job.map.allocate(size)) return {};
        for (long long c = 0; c < n; ++c) job.map.denseValues()[c] = KUtils::Color(0, 0, 0);
        job.cells = n;
        for (int a = 0; a < 3; ++a) {
            job.size[a] = size[a];
            job.boxMin[a] = boxMin[a];
            job.boxMax[a] = boxMax[a];
        }
        job.sliceCells = size[0] * size[1];
        job.lightPositions = positions.data();
        job.lightColours = colours.data();
        job.lightCount = int(positions.size());
        job.extinction = extinction.data();
        job.emptyCells = empty.empty() ? nullptr : empty.data();
        job.scatter = scatter;
        job.kappa = kappa;
        job.decayMode = decay;
        job.stopLevel = stopLevel;
        if (scatter) job.buildScatterTable(albedo);
        std::vector<KUtils::Color> out;
        if (!job.initThreads(threads) || !job.splitRange(job.lightCount)) return out;
        if (failAbove) kelto_test::failAllocationsAbove(failAbove);
        const bool ran = job.run(0, nullptr);
        if (failAbove) kelto_test::clearFaults();
        if (!ran) return out;
        if (ok) *ok = job.ok != 0;
        out.assign(job.map.denseValues(), job.map.denseValues() + n);
        return out;
    }

    int size[3];
    std::vector<float> extinction;
    std::vector<unsigned char> empty;
    std::vector<Vec3i> positions;
    std::vector<KUtils::Color> colours;
    int boxMin[3], boxMax[3];
    int decay = 0;
    bool scatter = false;
    float kappa = 1.0f;
    float stopLevel = 1e-9f;
    KUtils::Color albedo = KUtils::Color(0.5f, 0.5f, 0.5f);
    // Non-zero: allocations above this many bytes fail during the run.
    size_t failAbove = 0;
};

// Relative difference of two colours.
inline float relDiff(const KUtils::Color& a, const KUtils::Color& b) {
    const float d = std::fabs(a.r - b.r) + std::fabs(a.g - b.g) + std::fabs(a.b - b.b);
    return d / (1e-12f + std::fabs(a.r) + std::fabs(a.g) + std::fabs(a.b) + std::fabs(b.r) + std::fabs(b.g) +
                std::fabs(b.b));
}

}  // namespace self_illum_test
