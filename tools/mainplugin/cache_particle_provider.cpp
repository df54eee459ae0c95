/*
 * Serves the channels of one cache particle system as particles. countToCollect has to run first:
 * it looks the channels up and stores their pointers and the count, and the per-particle getters
 * then index those pointers without a range check.
 */
#include "tools/mainplugin/cache_particle_provider.h"

#include "platform/kelto/kelto_vec.h"

namespace mainplugin {

CacheParticleProvider::CacheParticleProvider(CindralFramePartSys* s, const KUtils::Transform& t)
    : system(s), cellToWorld(t) {}

const float* CacheParticleProvider::channel(int type, int words) {
    if (!system->hasChannel(type)) return nullptr;
    const void* p = system->getChannelData(type, false);
    // The length is compared at 4 bytes a word: 1000 particles with 3 words each need 12000. A
    // shorter channel counts as absent.
    if (!p || system->channelData[type].decoded.count < (long long)words * 4 * count) return nullptr;
    return static_cast<const float*>(p);
}

long long CacheParticleProvider::countToCollect(void*, TimeValue, int, bool* oneThread, void*) {
    if (oneThread) *oneThread = false;
    positions = velocities = ages = nullptr;
    ids = nullptr;
    // Set before the channel calls, because channel checks each length against count.
    count = system ? system->getNumParticles() : 0;
    if (count <= 0) return count = 0;
    positions = channel(kPositions, 3);
    if (!positions) return count = 0;
    velocities = channel(kVelocities, 3);
    ages = channel(kAges, 1);
    // Two words per particle, so particle 3 has its low word at ids[6].
    ids = reinterpret_cast<const int32_t*>(channel(kIds, 2));
    return count;
}

void CacheParticleProvider::getPosition(int i, KUtils::Vector& out) {
    const float* p = positions + 3 * (long long)i;
    out = kelto::xformPoint(cellToWorld, KUtils::Vector(p[0], p[1], p[2]));
}

void CacheParticleProvider::getVelocity(int i, KUtils::Vector& out) {
    if (!velocities) {
        out = KUtils::Vector();
        return;
    }
    const float* v = velocities + 3 * (long long)i;
    out = kelto::xformVector(cellToWorld, KUtils::Vector(v[0], v[1], v[2]));
}

void CacheParticleProvider::getId(int i, int32_t& out) {
    // The low word of the 64-bit ID.
    out = ids ? ids[2 * (long long)i] : int32_t(i);
}

bool CacheParticleProvider::getAge(int i, float& out) {
    if (!ages) return false;
    out = ages[i];
    return true;
}

}  // namespace mainplugin
