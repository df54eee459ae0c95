/*
 * Finds the box around a particle system's positions and widens the frame's bounds with it.
 * qerMergeParticleBounds takes the job object kept in the frame, compute splits the particles and
 * gives each thread a box of its own, and doParallelJob fills the box at its thread index through
 * boxRange. The boxes are merged by the caller after the run, so the threads share no box and need
 * no lock.
 */
#include "kelto_render_max/cache/qer_bounds.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"

#include <cmath>

namespace {

const int kPositionType = 0;

// The box starts inverted, so one that met no usable particle changes nothing when it is merged.
void emptyBox(MTComputeParticlesBbox::Box& b) {
    for (int k = 0; k < 3; ++k) {
        b.min[k] = 1e20f;
        b.max[k] = -1e20f;
    }
    b.bad = 0;
}

void boxRange(const float* p, long long from, long long to, MTComputeParticlesBbox::Box& b,
              MTComputeParticlesBbox* job) {
    int poll = 0;
    for (long long i = from; i < to; ++i) {
        // The abort flag is polled once per 4096 particles to keep the test out of the hot path.
        if (job && ++poll == 4096) {
            poll = 0;
            if (job->isAborted()) return;
        }
        const float* q = p + i * 3;
        // One test covers three coordinates, since a NaN or infinity in any of them makes the sum
        // non-finite. A particle at (60000, 50000, 0) sums to 110000 and counts as bad.
        float sum = q[0] + q[1] + q[2];
        if (!std::isfinite(sum) || std::fabs(sum) >= 100000.0f) {
            ++b.bad;
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            if (q[k] < b.min[k]) b.min[k] = q[k];
            if (q[k] > b.max[k]) b.max[k] = q[k];
        }
    }
}

}  // namespace

void MTComputeParticlesBbox::doParallelJob(CDLUtils::Job* job) {
    if (!job || job->threadIndex < 0 || job->threadIndex >= boxes.count) return;
    boxRange(positions, job->start, job->end, boxes.data[job->threadIndex], this);
}

bool MTComputeParticlesBbox::compute(const float* p, long long count) {
    positions = p;
    if (!splitRange(count) || threads < 1) return false;
    if (!boxes.setSize(threads, nullptr, true) || boxes.count != threads) return false;
    // The job object is reused for later systems, so old boxes must be emptied before each run.
    for (int i = 0; i < threads; ++i) emptyBox(boxes.data[i]);
    return run();
}

bool qerMergeParticleBounds(CindralFrameData* frame, CindralFramePartSys* system) {
    const long long count = system->particleCount;
    const CindralFramePartSysChannel& channel = system->channelData[kPositionType];
    // Positions take 12 bytes per particle; a channel that is still packed has too few decoded
    // bytes and leaves the bounds alone.
    if (count <= 0 || channel.decoded.count < count * 12) return true;
    const float* positions = reinterpret_cast<const float*>(channel.decoded.data);

    MTComputeParticlesBbox* job = static_cast<MTComputeParticlesBbox*>(frame->bboxJob);
    if (!job) {
        if (!CDLUtils::newObject(job)) return false;
        frame->bboxJob = job;
    }
    MTComputeParticlesBbox::Box total;
    emptyBox(total);
    if (job->compute(positions, count)) {
        for (int i = 0; i < job->boxes.count; ++i) {
            const MTComputeParticlesBbox::Box& b = job->boxes.data[i];
            for (int k = 0; k < 3; ++k) {
                if (b.min[k] < total.min[k]) total.min[k] = b.min[k];
                if (b.max[k] > total.max[k]) total.max[k] = b.max[k];
            }
            total.bad += b.bad;
        }
    } else {
        // Without jobs the caller boxes them all.
        boxRange(positions, 0, count, total, nullptr);
    }
    for (int k = 0; k < 3; ++k) {
        if (total.min[k] < frame->boundsMin[k]) frame->boundsMin[k] = total.min[k];
        if (total.max[k] > frame->boundsMax[k]) frame->boundsMax[k] = total.max[k];
    }
    if (total.bad > 0)
        CDLUtils::logPrintf("#bad particles found in group %s, count:%d\n", system->getName(), int(total.bad));
    return true;
}
