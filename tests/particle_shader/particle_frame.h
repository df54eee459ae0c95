// A particle shader for the tests and the benchmarks: the core over a volume
// part of its own, with the host's job body (the intake of the current
// particle group) and the host's per-frame order of the build.
#pragma once

#include "kelto_render_max/particle_shader/particle_shader_common.h"
#include "tools/mainplugin/scripted_particle_group.h"

#include <vector>

namespace particle_test {

struct FrameSettings {
    int threads = -1;  // intake, multiplication and optimisation jobs
    TimeValue time = 0;
    float countMultiplier = 1.0f;  // "cntmul"
    bool optimize = false;
    float fogVoxelSize = 1.0f;  // "fogres"
    float fogMultiplier = 1.0f;
    ParticleShaderCommon::IntakeArgs intake;
};

class TestParticleShader : public VolumeShader, public ParticleShaderCommon {
public:
    TestParticleShader();

    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override { return "TestParticleShader"; }

    // One intake run over the group (count items) with the run parameter.
    bool runIntake(mainplugin::ParticleGroupSource* group, long long count, int param);
    // The whole frame: clear, take every group in, multiply, fog (mode 4),
    // optimise (modes 0-2), tree (modes 0-3). False when a step failed.
    bool buildFrame(const std::vector<mainplugin::ScriptedParticleGroup*>& groups);

    FrameSettings frame;
    mainplugin::ParticleGroupSource* current = nullptr;
    // What the last buildFrame staged before it freed the staging arrays.
    long long stagedCount = 0;
};

// The records of a shader as plain numbers, for comparing two builds.
std::vector<float> recordNumbers(const ParticleShaderCommon& s);
// The tree's structure and leaf lists as numbers.
std::vector<float> treeNumbers(const CDLUtils::CdlKDTree& tree);

}  // namespace particle_test
