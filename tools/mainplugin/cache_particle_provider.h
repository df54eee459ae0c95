// A particle provider over one particle system of a cache frame: positions
// (cells of the frame's grid, taken to world by cellToWorld), velocities,
// ages and IDs from the system's channels; every size reads 1.
#pragma once

#include "kelto_render_max/cache/particle_system_record.h"
#include "tools/mainplugin/particle_host.h"

namespace mainplugin {

class CacheParticleProvider : public ParticleProvider, public ParticleGroupSource {
public:
    enum { kPositions = 0, kVelocities = 1, kAges = 3, kIds = 10 };

    CacheParticleProvider(CindralFramePartSys* system, const KUtils::Transform& cellToWorld);

    // Provider.
    bool valid() override { return system != nullptr; }
    const char* systemName() override { return system ? system->getName() : ""; }
    // The system's particle count; every channel it reads must cover it, else 0.
    long long countToCollect(void*, TimeValue, int, bool* oneThread, void*) override;
    void beginCollection() override { collecting = true; }
    void endCollection() override { collecting = false; }
    bool hasVelocities() override { return velocities != nullptr; }
    bool hasAges() override { return ages != nullptr; }
    ParticleGroupSource* source() override { return this; }

    // Group.
    void preparePositions(TimeValue) override {}
    void prepareSizes(TimeValue) override {}
    void prepareVelocities(TimeValue) override {}
    void prepareIds(TimeValue) override {}
    void prepareAges(TimeValue) override {}
    bool hasVelocityChannel() override { return velocities != nullptr; }
    void getPosition(int i, KUtils::Vector& out) override;
    void getSize(int, float& out) override { out = 1.0f; }
    void getVelocity(int i, KUtils::Vector& out) override;
    void getId(int i, int32_t& out) override;
    bool getAge(int i, float& out) override;

    bool collecting = false;

private:
    // Channel type's unpacked floats when they cover count particles.
    const float* channel(int type, int words);

    CindralFramePartSys* system;
    KUtils::Transform cellToWorld;
    long long count = 0;
    const float* positions = nullptr;
    const float* velocities = nullptr;
    const float* ages = nullptr;
    const int32_t* ids = nullptr;
};

}  // namespace mainplugin
