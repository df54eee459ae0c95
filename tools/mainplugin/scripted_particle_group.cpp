/*
 * Fills a particle group with repeatable random data, logs the prepare calls made on each channel,
 * and gives a sine-wave displacement. A prepare call reaches record, which bumps the channel's
 * count, keeps the time and stores the calling thread; prepareThreads and resetCounts read and
 * clear that log under the same lock. The displacement source is separate from the group and
 * shares only its lookup counter between threads.
 */
#include "tools/mainplugin/scripted_particle_group.h"

#include <cmath>

namespace mainplugin {

namespace {

// The top 24 bits of the state times 2^-24 fit a float exactly, so the largest result is 16777215
// / 16777216 and 1 is not reached.
struct Lcg {
    uint32_t s;
    float next() {
        s = s * 1664525u + 1013904223u;
        return float(s >> 8) * (1.0f / 16777216.0f);
    }
};

}  // namespace

// The draws come from one sequence, five per particle and three more when speed is not 0, so the
// same seed gives other positions from the second particle on once speed is set.
void ScriptedParticleGroup::fillCloud(ScriptedParticleGroup& g, int n, uint32_t seed, float lo, float hi,
                                      float sizeLo, float sizeHi, float speed) {
    Lcg r{seed};
    g.positions.resize(size_t(n));
    g.sizes.resize(size_t(n));
    g.ids.resize(size_t(n));
    g.ages.resize(size_t(n));
    g.velocities.clear();
    if (speed != 0.0f) g.velocities.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        const float x = lo + (hi - lo) * r.next();
        const float y = lo + (hi - lo) * r.next();
        const float z = lo + (hi - lo) * r.next();
        g.positions[size_t(i)] = KUtils::Vector(x, y, z);
        g.sizes[size_t(i)] = sizeLo + (sizeHi - sizeLo) * r.next();
        g.ids[size_t(i)] = int32_t(7 * i + 3);
        g.ages[size_t(i)] = 100.0f * r.next();
        if (speed != 0.0f)
            g.velocities[size_t(i)] = KUtils::Vector(speed * (2 * r.next() - 1), speed * (2 * r.next() - 1),
                                                     speed * (2 * r.next() - 1));
    }
}

std::vector<std::thread::id> ScriptedParticleGroup::prepareThreads(Channel c) {
    std::lock_guard<std::mutex> g(lock);
    // The count runs past the kept slots: after 20 calls it is 20, but only the first 16 thread
    // ids exist to copy.
    const int n = prepared[c].load();
    return std::vector<std::thread::id>(threads[c], threads[c] + (n < kKeptThreads ? n : kKeptThreads));
}

void ScriptedParticleGroup::resetCounts() {
    std::lock_guard<std::mutex> g(lock);
    for (int c = 0; c < kChannels; ++c) {
        prepared[c] = 0;
    }
}

// The count before the increment is the slot, so the 17th call is counted and its time kept, but
// no thread id is stored.
void ScriptedParticleGroup::record(Channel c, TimeValue t) {
    std::lock_guard<std::mutex> g(lock);
    const int n = prepared[c].fetch_add(1);
    times[c].store(t);
    if (n < kKeptThreads) threads[c][n] = std::this_thread::get_id();
}

WaveDisplacementSource::WaveDisplacementSource(float a, float f, const KUtils::Vector& shift)
    : amplitude(a), frequency(f) {
    toLocal.m[0] = KUtils::Vector(1, 0, 0);
    toLocal.m[1] = KUtils::Vector(0, 1, 0);
    toLocal.m[2] = KUtils::Vector(0, 0, 1);
    toLocal.offs = shift;
    toWorld = toLocal;
    // With an identity linear part, negating the offset is enough to invert toLocal.
    toWorld.offs = shift * -1.0f;
}

KUtils::Vector WaveDisplacementSource::lookup(int axis, const KUtils::Vector& local, float, int) {
    lookups.fetch_add(1, std::memory_order_relaxed);
    KUtils::Vector d;
    // An axis outside 0 to 2 falls back to z, which keeps the index within the vector.
    d[axis < 0 || axis > 2 ? 2 : axis] = amplitude * std::sin(frequency * local.x);
    return d;
}

}  // namespace mainplugin
