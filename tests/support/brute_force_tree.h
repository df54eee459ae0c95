// An instance tree that tests every instance's box: the stand-in for the
// renderer's tree over many volume instances, with the same query contract
// (per-thread hit arrays, the keep rule, sorting by entry, the nearest kept
// under the hit cap) and failure injection.
#pragma once

#include "kelto_render_max/volume_shader/volume_ray.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace test_support {

class BruteForceTree : public QNDTree {
public:
    // The box record of one instance; the volume comes first.
    struct Instance {
        VolumeShader* volume;
        KUtils::Transform worldToGrid;  // fixed, no motion blur
        KUtils::Box gridBox;
    };

    explicit BruteForceTree(int maxHits = 4096);

    // Adds a volume with its end-0 world-to-grid transform and grid box.
    void add(VolumeShader* volume);

    VolumeHitRecord* collectHits(int& count, const KUtils::Vector& start, const KUtils::Vector& direction, float tmin,
                                 float tmax, int threadIndex) override;
    VolumeHitRecord* marchHits(int& count, const KUtils::Vector& start, const KUtils::Vector& direction, float tmin,
                               float tmax, int threadIndex) override;

    int maxHits;
    bool failBuild = false;      // the tree cannot be built
    bool failHitArrays = false;  // no thread gets its hit array
    std::atomic<int> collectCalls{0};
    std::atomic<int> marchCalls{0};

private:
    // The calling thread's hit array (made under the lock), or null after
    // setting failure.
    std::vector<VolumeHitRecord>* prepare(int threadIndex);
    // Clips an instance's grid ray to its box and [tmin, tmax]; false when
    // the keep rule drops it.
    bool clip(const Instance& in, const KUtils::Vector& start, const KUtils::Vector& direction, float tmin,
              float tmax, VolumeHitRecord& out) const;
    // Sorts by entry and keeps the nearest maxHits.
    int finish(std::vector<VolumeHitRecord>& hits) const;

    std::vector<Instance> instances_;
    std::mutex lock_;
    std::vector<std::unique_ptr<std::vector<VolumeHitRecord>>> perThread_;
};

}  // namespace test_support
