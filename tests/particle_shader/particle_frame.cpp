/*
 * Runs the per-frame build of the test shader and flattens its results into floats for comparison.
 * buildFrame passes each group to runIntake, whose jobs come back through doParallelJob and add
 * particles as records or to staging. Staged particles are then multiplied, splatted into fog or
 * turned into records, after which radii are optimised and the tree is built. A failed step ends
 * the frame with false.
 */
#include "tests/particle_shader/particle_frame.h"

#include <cstring>

namespace particle_test {

// Bases are constructed in declaration order, so the volume part already exists when its pointer
// is passed on.
TestParticleShader::TestParticleShader() : VolumeShader(), ParticleShaderCommon(static_cast<VolumeShader*>(this)) {}

void TestParticleShader::doParallelJob(CDLUtils::Job* job) {
    addParticles(job, settings, frame.time, current, frame.intake);
}

bool TestParticleShader::runIntake(mainplugin::ParticleGroupSource* group, long long count, int param) {
    // The jobs read this shared pointer, so it must be set before run() starts them.
    current = group;
    frame.intake.countMultiplier = frame.countMultiplier;
    if (!initThreads(frame.threads) || !splitRange(count) || !run(param)) return false;
    return !abortFlag;
}

bool TestParticleShader::buildFrame(const std::vector<mainplugin::ScriptedParticleGroup*>& groups) {
    jobThreadCount = frame.threads;
    clearFrameData();
    stagedCount = 0;
    const bool multiply = frame.countMultiplier > 1.0f;
    // Fog and multiplication need all groups together in staging first; otherwise particles go
    // straight into records.
    const int param = mode == 4 || multiply ? kIntakeStaging : kIntakeRecords;
    for (mainplugin::ScriptedParticleGroup* g : groups)
        if (!runIntake(g, g->count(), param)) return false;
    if (multiply) {
        const long long m = multiplyCount(frame.countMultiplier, stagePositions, stageVelocities, stageSizes,
                                          stageValues, stageIds, nullptr);
        if (abortFlag) return false;
        // The second pass reads the staging arrays, so it has no group. Fog skips it because it
        // splats the staged particles directly.
        if (mode != 4 && m >= 1 && !runIntake(nullptr, m, kIntakeFromStaging)) return false;
    }
    stagedCount = stagePositions.count;
    bool ok = true;
    if (mode == 4 && stagePositions.count > 0) {
        ok = setupFogGrid(this, "test", particleBounds, frame.fogVoxelSize, 0.8f) &&
             buildFog(this, "test", frame.fogVoxelSize, frame.fogMultiplier, stagePositions, stageVelocities,
                      stageSizes, nullptr, false, -1);
    }
    // Done before ok is tested, so a failed fog build frees the staging too.
    freeStaging();
    if (!ok) return false;
    // Must precede the tree, which would otherwise hold removed bubbles and old radii.
    if (frame.optimize && mode <= 2) {
        optimizeSizes(nullptr);
        if (abortFlag) return false;
    }
    if (mode <= 3) {
        buildParticleTree(this);
        if (abortFlag) return false;
    }
    return true;
}

std::vector<float> recordNumbers(const ParticleShaderCommon& s) {
    std::vector<float> out;
    for (int i = 0; i < s.spheres.count; ++i) {
        const PRT& p = s.spheres.data[i];
        // Seven numbers per sphere, placed first; the threaded bubble test steps through them by
        // 7.
        out.insert(out.end(), {p.position.x, p.position.y, p.position.z, p.radius, p.radiusSq, p.variedRadius,
                               float(p.state)});
    }
    for (int i = 0; i < s.points.count; ++i) {
        const PointPRT& p = s.points.data[i];
        out.insert(out.end(), {p.position.x, p.position.y, p.position.z, p.size});
    }
    for (int i = 0; i < s.recordVelocities.count; ++i) {
        const KUtils::Vector& v = s.recordVelocities.data[i];
        out.insert(out.end(), {v.x, v.y, v.z});
    }
    for (int i = 0; i < s.negDisplacements.count; ++i) {
        const KUtils::Vector& v = s.negDisplacements.data[i];
        out.insert(out.end(), {v.x, v.y, v.z});
    }
    for (int i = 0; i < s.pointValues.count; ++i) out.push_back(s.pointValues.data[i]);
    out.insert(out.end(), s.particleBounds, s.particleBounds + 6);
    return out;
}

namespace {

// Writes a node before its children, and a leaf's count before its list, so differing trees give
// differing sequences. Indices survive the cast to float exactly up to 2^24.
void walk(const CDLUtils::CdlKDTree::KDNode& n, std::vector<float>& out) {
    out.insert(out.end(), {float(n.axis), n.split, n.bounds.pmin.x, n.bounds.pmin.y, n.bounds.pmin.z,
                           n.bounds.pmax.x, n.bounds.pmax.y, n.bounds.pmax.z});
    if (n.isLeaf()) {
        out.push_back(float(n.count));
        for (int i = 0; i < n.count; ++i) out.push_back(float(n.objects()[i]));
        return;
    }
    walk(*n.child(0), out);
    walk(*n.child(1), out);
}

}  // namespace

std::vector<float> treeNumbers(const CDLUtils::CdlKDTree& tree) {
    std::vector<float> out;
    walk(tree.getRoot(), out);
    return out;
}

}  // namespace particle_test
