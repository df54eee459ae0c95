// A particle group of the main plug-in's side made from plain lists, for the
// tests, the benchmarks and the driver: any number of particles, each
// channel present or absent, and a record of the prepare calls (which
// thread made them, at which time).
#pragma once

#include "tools/mainplugin/particle_group_source.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace mainplugin {

class ScriptedParticleGroup : public ParticleGroupSource {
public:
    enum Channel { kPositions = 0, kSizes, kVelocities, kIds, kAges, kChannels };

    std::vector<KUtils::Vector> positions;
    std::vector<float> sizes;                // empty: every size reads 1
    std::vector<KUtils::Vector> velocities;  // empty: no velocity channel
    std::vector<int32_t> ids;                // empty: the id reads as the index
    std::vector<float> ages;                 // empty: no ages

    int count() const { return int(positions.size()); }

    // n particles spread evenly at random over [lo, hi]^3 (fixed seed), sizes
    // in [sizeLo, sizeHi], velocities in [-speed, speed]^3 (none when speed is
    // 0), ids 7 * i + 3, ages in [0, 100).
    static void fillCloud(ScriptedParticleGroup& g, int n, uint32_t seed, float lo, float hi, float sizeLo,
                          float sizeHi, float speed);

    void preparePositions(TimeValue t) override { record(kPositions, t); }
    void prepareSizes(TimeValue t) override { record(kSizes, t); }
    void prepareVelocities(TimeValue t) override { record(kVelocities, t); }
    void prepareIds(TimeValue t) override { record(kIds, t); }
    void prepareAges(TimeValue t) override { record(kAges, t); }
    bool hasVelocityChannel() override { return !velocities.empty(); }
    void getPosition(int i, KUtils::Vector& out) override { out = positions[size_t(i)]; }
    void getSize(int i, float& out) override { out = sizes.empty() ? 1.0f : sizes[size_t(i)]; }
    void getVelocity(int i, KUtils::Vector& out) override {
        out = velocities.empty() ? KUtils::Vector() : velocities[size_t(i)];
    }
    void getId(int i, int32_t& out) override { out = ids.empty() ? int32_t(i) : ids[size_t(i)]; }
    bool getAge(int i, float& out) override {
        if (ages.empty()) return false;
        out = ages[size_t(i)];
        return true;
    }

    // How often a channel was prepared, by which threads, at which time.
    int prepareCount(Channel c) const { return prepared[c].load(); }
    std::vector<std::thread::id> prepareThreads(Channel c);
    TimeValue lastTime(Channel c) const { return times[c].load(); }
    void resetCounts();

private:
    void record(Channel c, TimeValue t);

    std::atomic<int> prepared[kChannels] = {};
    std::atomic<TimeValue> times[kChannels] = {};
    // The first kKeptThreads callers per channel (no allocation while the
    // core runs, so that injected allocation faults meet only the core).
    static const int kKeptThreads = 16;
    std::mutex lock;
    std::thread::id threads[kChannels][kKeptThreads];
};

// A displacement of the host: moves points along the offset axis by
// amplitude * sin(frequency * x) in the source's space, which is world space
// shifted by `shift`.
class WaveDisplacementSource : public ParticleDisplacementSource {
public:
    WaveDisplacementSource(float amplitude, float frequency, const KUtils::Vector& shift);
    const KUtils::Transform& worldToLocal() override { return toLocal; }
    KUtils::Vector lookup(int axis, const KUtils::Vector& local, float scale, int threadIndex) override;
    const KUtils::Transform& localToWorld() override { return toWorld; }

    float amplitude;
    float frequency;
    KUtils::Transform toLocal;
    KUtils::Transform toWorld;
    std::atomic<int> lookups{0};
};

}  // namespace mainplugin
