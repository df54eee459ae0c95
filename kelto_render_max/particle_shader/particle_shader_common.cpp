/*
 * Turns source particles into the records the shader renders: spheres in modes 0 to 2, points in
 * mode 3. Worker threads run addParticles over separate index ranges, filter and resize particles
 * into thread-local arrays, then append these one thread at a time to the shared arrays. A run
 * goes straight to records, or in two steps: a staging run fills the stage arrays, and a later run
 * makes records from them. The optional arrays (velocities, values) are either empty or parallel
 * to the main ones, so a failed append empties the whole group. The remaining methods free this
 * data or copy it out as named float channels.
 */
#include "kelto_render_max/particle_shader/particle_shader_common.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/particle_shader/particle_random.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <cmath>
#include <cstring>
#include <new>

using CDLUtils::logPrintf;
using CDLUtils::CdlArray;
using CDLUtils::Job;
using KUtils::Vector;

namespace {

// Appends one element; false when the array could not grow (it is then
// empty, as CdlArray leaves it).
template<class T, class I>
bool push(CdlArray<T, I>& a, const T& v) {
    // The old count is the index of the new element, so it must be read before setSize changes it.
    const I at = a.count;
    if (!a.setSize(at + 1)) return false;
    a.data[at] = v;
    return true;
}

// Appends n plain elements.
template<class T, class I>
bool appendPlain(CdlArray<T, I>& to, const T* from, I n) {
    // An empty source counts as success. The gather steps depend on this, because arrays for
    // channels that were not asked for stay empty.
    if (n <= 0) return true;
    const I at = to.count;
    if (!to.setSize(at + n)) return false;
    std::memcpy(static_cast<void*>(to.data + at), static_cast<const void*>(from), size_t(n) * sizeof(T));
    return true;
}

// Grows the box b (three minima, then three maxima) to hold a sphere of radius r at p. An empty
// box starts inverted, at 1e20 and -1e20, so the first particle sets both sides.
void growBounds(float b[6], const Vector& p, float r) {
    for (int a = 0; a < 3; ++a) {
        if (p[a] - r < b[a]) b[a] = p[a] - r;
        if (p[a] + r > b[3 + a]) b[3 + a] = p[a] + r;
    }
}

// One test covers all three components: an infinity or NaN in any of them makes the sum
// non-finite, and infinities of opposite sign add up to NaN.
bool finite3(const Vector& v) { return std::isfinite(v.x + v.y + v.z); }

}  // namespace

// Entry 2500 is in block 2 at offset 452 (2500 - 2 * 1024). If block 2 is the last one, the entry
// is known only when 452 < used; earlier blocks count as full. The lock covers only the read of
// the block list. The returned pointer stays valid after it, since blocks do not move, but not
// past freeBlocks.
LCpoint* PointLightCache::entry(int n) {
    if (n < 0) return nullptr;
    lock.enter();
    LCpoint* block = nullptr;
    const int b = n / kBlockEntries;
    const bool known = b < blocks.count && (b < blocks.count - 1 || n % kBlockEntries < used);
    if (known) block = blocks.data[b];
    lock.leave();
    return block ? block + n % kBlockEntries : nullptr;
}

// Takes no lock itself, so no other thread may be calling entry() or still using a pointer from
// it.
void PointLightCache::freeBlocks() {
    for (int i = 0; i < blocks.count; ++i) delete[] blocks.data[i];
    blocks.freeData();
    used = kBlockEntries;
}

// What one thread collects during one addParticles call. Filling it needs no locking; the shared
// arrays are touched only when the thread's turn to gather comes.
struct ParticleShaderCommon::IntakeLocal {
    // Records (run parameters 0 and 2).
    PRTArray spheres;
    CdlArray<PointPRT> points;
    CdlArray<Vector> velocities;
    CdlArray<float> values;
    CdlArray<Vector> negDisplacements;
    // Staging (run parameter 1).
    CdlArray<Vector, long long> stagePositions;
    CdlArray<Vector, long long> stageVelocities;
    CdlArray<float, long long> stageSizes;
    CdlArray<float, long long> stageValues;
    // Taken from the particle's id, which is its source index when ids were not prepared.
    CdlArray<long long, long long> stageIds;
    float bounds[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
};

ParticleShaderCommon::ParticleShaderCommon(VolumeShader* volume)
    : CdlParallel(nullptr),
      pointTree(this, volume),
      sphereTree(this, volume),
      mode(3),
      shaderFlags(0),
      fogVoxelSize(0.0f),
      minWeight(0.01f),
      bounces(1),
      refractionIndex(2.0f),
      pointAlpha(0.5f),
      pointSize(1.0f),
      pointShadowStrength(1.0f),
      pointSizeExtra(0.0f),
      depthAlongView(true),
      highlightWidth(0.5f),
      highlightMult(1.0f),
      liquidShader(nullptr),
      liquidData(nullptr),
      glassTree(nullptr),
      multiplyInSphere(1),
      multiplyNeighbours(6),
      volumePart(volume),
      recordLimit(INT_MAX),
      jobThreadCount(-1),
      threadSlots(nullptr),
      threadSlotCount(0) {
    for (int i = 0; i < 2; ++i) statSteps[i] = statCollected[i] = statCycles[i] = 0xFFFFFFFFu;
    glassTransforms[0] = glassTransforms[1] = volume_math::identity();
    resetBounds();
}

ParticleShaderCommon::~ParticleShaderCommon() {
    resizeThreadSlots(0);
    sizeByAge.freeData();
    freeStaging();
    negDisplacements.freeData();
    recordVelocities.freeData();
    spheres.freeData();
    pointValues.freeData();
    points.freeData();
    sphereTree.clear();
    pointTree.clear();
    lightCache.freeBlocks();
    lightCacheIndex.freeData();
    fogGrid.release();
}

void ParticleShaderCommon::resetBounds() {
    for (int a = 0; a < 3; ++a) {
        particleBounds[a] = 1e20f;
        particleBounds[3 + a] = -1e20f;
    }
}

void ParticleShaderCommon::freeStaging() {
    stagePositions.freeData();
    stageVelocities.freeData();
    stageSizes.freeData();
    stageValues.freeData();
    stageIds.freeData();
}

void ParticleShaderCommon::freeLightCache() { lightCache.freeBlocks(); }

// Replaces all slots with n zeroed ones; nothing is carried over from the old slots. The new array
// is allocated before the old one is deleted, so a failed allocation leaves the old slots and
// their count in place. Zero frees them, and a negative count is refused.
bool ParticleShaderCommon::resizeThreadSlots(int n) {
    if (n < 0) return false;
    ThreadSlot* fresh = nullptr;
    if (n > 0) {
        fresh = new (std::nothrow) ThreadSlot[size_t(n)];
        if (!fresh) {
            logPrintf("[ERROR] Particle shader: no memory for %d thread slots\n", n);
            return false;
        }
        for (int i = 0; i < n; ++i) {
            std::memset(static_cast<void*>(&fresh[i].ray), 0, sizeof fresh[i].ray);
            fresh[i].first = 0;
            fresh[i].time = 0.0f;
        }
    }
    delete[] threadSlots;
    threadSlots = fresh;
    threadSlotCount = n;
    return true;
}

// Points, values, spheres, velocities and negated displacements describe the same records by
// index, so they are emptied together.
void ParticleShaderCommon::freeRecords() {
    points.freeData();
    pointValues.freeData();
    spheres.freeData();
    recordVelocities.freeData();
    negDisplacements.freeData();
}

// Drops everything taken in for a frame, including the lit points, whose index refers to those
// particles. The sizeByAge table and the thread slots are kept.
void ParticleShaderCommon::clearFrameData() {
    lightCacheIndex.freeData();
    freeLightCache();
    freeRecords();
    freeStaging();
    pointTree.clear();
    sphereTree.clear();
    resetBounds();
}

// Counts records, not source particles: in mode 3 a particle split along its motion counts once
// for each piece. An unknown mode gives 0.
int ParticleShaderCommon::getParticleCount() {
    if (mode >= 0 && mode <= 2) return spheres.count;
    if (mode == 3) return points.count;
    return 0;
}

bool ParticleShaderCommon::hasChannel(const char* name) {
    if (!name) return false;
    if (!std::strcmp(name, "positions") || !std::strcmp(name, "radii")) {
        if (mode >= 0 && mode <= 2) return spheres.count > 0;
        if (mode == 3) return points.count > 0;
        return false;
    }
    if (!std::strcmp(name, "velocities")) return recordVelocities.count > 0;
    return false;
}

// Capacity is counted in floats, so 10 particles need 30 for positions or velocities and 10 for
// radii. A buffer that is too small is left untouched and gives false. With no particles the call
// writes nothing and still returns true, although hasChannel says false. Velocities are those
// stored at intake, already scaled.
bool ParticleShaderCommon::getChannel(const char* name, float* buffer, long long capacity) {
    if (!name || !buffer) return false;
    const bool spheresMode = mode >= 0 && mode <= 2;
    if (!std::strcmp(name, "positions")) {
        if (!spheresMode && mode != 3) return false;
        const long long n = spheresMode ? spheres.count : points.count;
        if (capacity < 3 * n) return false;
        for (long long i = 0; i < n; ++i) {
            const Vector& p = spheresMode ? spheres.data[i].position : points.data[i].position;
            buffer[3 * i] = p.x;
            buffer[3 * i + 1] = p.y;
            buffer[3 * i + 2] = p.z;
        }
        return true;
    }
    if (!std::strcmp(name, "radii")) {
        if (!spheresMode && mode != 3) return false;
        const long long n = spheresMode ? spheres.count : points.count;
        if (capacity < n) return false;
        for (long long i = 0; i < n; ++i) buffer[i] = spheresMode ? spheres.data[i].radius : points.data[i].size;
        return true;
    }
    if (!std::strcmp(name, "velocities")) {
        const long long n = recordVelocities.count;
        if (capacity < 3 * n) return false;
        for (long long i = 0; i < n; ++i) {
            buffer[3 * i] = recordVelocities.data[i].x;
            buffer[3 * i + 1] = recordVelocities.data[i].y;
            buffer[3 * i + 2] = recordVelocities.data[i].z;
        }
        return true;
    }
    return false;
}

// Spreads one point along its blurred path and returns the number of pieces, or -1 when an array
// could not grow. The seed is advanced once for each piece. The velocities written are already
// multiplied by velocityScale, one per piece, which keeps them parallel to the points.
int ParticleShaderCommon::splitPointAlongMotion(const VolumeRenderSettings& vs, int motionLimit, float motionStep,
                                                const Vector& position, const Vector& velocity, uint32_t& seed,
                                                float size, CdlArray<PointPRT>& out, bool velocitiesWanted,
                                                CdlArray<Vector>& outVelocities) {
    const Vector v = velocity * vs.velocityScale;
    if (vs.motionBlur && motionLimit > 1) {
        // A path of length 2.5 with a step of 1 gives floor 2, hence 3 pieces, or motionLimit if
        // that is smaller. A path shorter than one step stays a single point.
        const double length = std::sqrt(double(KUtils::dot(v, v))) * std::fabs(double(vs.motionBlurDuration));
        const double steps = std::floor(length / double(motionStep));
        if (steps >= 1.0) {
            // The comparison is made in double before the cast, so a huge or infinite step count
            // ends at motionLimit and never overflows the int.
            const int n = steps + 1.0 < double(motionLimit) ? int(steps) + 1 : motionLimit;
            // Dividing by the root of n keeps the summed squared size: 4 pieces of a point of size
            // 2 get size 1 each, and 4 * 1 equals 2 * 2.
            const float pointSize = size / std::sqrt(float(n));
            const Vector centre = position + v * vs.motionBlurCenter;
            const Vector path = v * vs.motionBlurDuration;
            for (int k = 0; k < n; ++k) {
                seed = particleLcg(seed);
                const double u = particleUnit(seed);
                // One random place inside each of n equal parts of the path, shifted to run from
                // -0.5 to 0.5 around the centre. With n = 4, k = 1 and u = 0.5 this gives 1.5 / 4
                // - 0.5 = -0.125. The pieces stay evenly spread without forming a regular pattern.
                const float f = float((double(k) + u) / double(n) - 0.5);
                PointPRT p;
                p.position = centre + path * f;
                p.size = pointSize;
                if (!push(out, p)) return -1;
                if (velocitiesWanted && !push(outVelocities, v)) return -1;
            }
            return n;
        }
    }
    PointPRT p;
    p.position = position;
    p.size = size;
    if (!push(out, p)) return -1;
    if (velocitiesWanted && !push(outVelocities, v)) return -1;
    return 1;
}

// Run by every worker thread on its own range job->start to job->end. The run parameter picks the
// route: kIntakeStaging stores filtered particles in the stage arrays, kIntakeFromStaging reads
// those back and makes records, and any other value makes records directly from the source.
// Multipliers, displacement and the liquid test are applied when reading the source and skipped
// when reading staging, so they act once.
void ParticleShaderCommon::addParticles(Job* job, VolumeRenderSettings& vs, TimeValue time,
                                        mainplugin::ParticleGroupSource* source, const IntakeArgs& args) {
    if (!job) return;
    const int P = job->param;
    const int threadCount = threads > 0 ? threads : 1;
    const int t = job->threadIndex;
    bool idsPrepared = false, agesPrepared = false;
    const bool wantIds =
        (args.radiusVariation != 0.0f && mode == 1) || args.countMultiplier != 1.0f || args.sizeVariation != 0.0f;
    const bool wantAges = args.extraChannel || args.sizeByAgeOn;
    if (P != kIntakeFromStaging) {
        if (!source) return;
        // The source's channels are shared out among the threads by number. With 2 threads, thread
        // 0 prepares positions, velocities and ages and thread 1 sizes and ids; with a single
        // thread every remainder is 0 and it does them all.
        if (t == 0) source->preparePositions(time);
        if (!args.ignoreSize && t == 1 % threadCount) source->prepareSizes(time);
        if ((vs.motionBlur || vs.particleVelocity) && t == 2 % threadCount) {
            source->prepareVelocities(time);
            if (!source->hasVelocityChannel()) vs.particleVelocity = false;
        }
        if (wantIds && t == 3 % threadCount) source->prepareIds(time);
        if (wantAges && t == 4 % threadCount) source->prepareAges(time);
        idsPrepared = wantIds;
        agesPrepared = wantAges;
    }
    // No thread may read the source before all channels are prepared. The wait also comes before
    // vs.particleVelocity is read below, since the thread preparing velocities may switch it off.
    if (barrier(job)) return;
    const bool velocitiesWanted = vs.motionBlur || vs.particleVelocity;

    IntakeLocal local;
    bool shortage = false;
    const bool useMap = args.indexMap && args.indexMapCount > 0 && P != kIntakeFromStaging;
    const bool spheresMode = mode >= 0 && mode <= 2;
    long long counted = 0;
    int pending = 0;
    for (long long i = job->start; i < job->end && !shortage; ++i) {
        // Progress in blocks, so that the threads do not meet on the counter
        // for every particle.
        if (++pending == 1024) {
            addProgress(pending);
            pending = 0;
        }
        // The abort flag is looked at once every 4096 particles, beginning with the first.
        if ((counted++ & 4095) == 0 && isAborted()) break;
        long long R = i;
        if (useMap) {
            // The map may be shorter than the job's range; positions past its end have no
            // particle.
            if (i >= args.indexMapCount) break;
            R = args.indexMap[i];
        }
        Vector position, velocity;
        float size = 0.0f, extra = 0.0f;
        long long id = R;
        bool displaced = false;
        Vector D;
        if (P == kIntakeFromStaging) {
            if (R >= stagePositions.count || R >= stageSizes.count) break;
            // The staged index is the id: children have none of their own.
            position = stagePositions.data[R];
            size = stageSizes.data[R];
        } else {
            const int pi = int(R);
            if (idsPrepared) {
                int32_t sid = 0;
                source->getId(pi, sid);
                id = sid;
            }
            // Each random choice adds its own constant to the id before hashing, so the choices
            // for one particle differ from each other but repeat at every render.
            const uint32_t h = particleHash(uint32_t(id) + 345045u);
            // Keeps the share of particles given by countMultiplier: at 0.25, those whose number
            // is at most 0.25, about a quarter. At 1 all pass, as the number stays below 1.
            if (particleUnit(h) > double(args.countMultiplier)) continue;
            source->getPosition(pi, position);
            position = position - args.offset;
            if (!finite3(position)) continue;
            float multiplier = args.sizeMultiplier;
            float age = 0.0f;
            const bool hasAge = agesPrepared && source->getAge(pi, age);
            // The age table replaces sizeMultiplier for this particle. With 100 entries and
            // ageScale 0.5, age 30 reads entry 15 and age 250 is held at entry 99. Negative ages
            // read entry 0. The upper bound is tested in double, so a very large age never reaches
            // the int cast.
            if (args.sizeByAgeOn && hasAge && sizeByAge.count > 0) {
                const double scaled = double(age) * double(args.ageScale);
                int k = 0;
                if (scaled >= double(sizeByAge.count - 1))
                    k = sizeByAge.count - 1;
                else if (scaled > 0.0)
                    k = int(scaled);
                multiplier = sizeByAge.data[k];
            }
            if (args.ignoreSize) {
                size = multiplier;
            } else {
                source->getSize(pi, size);
                size = size * multiplier + args.sizeAdd;
            }
            if (args.sizeVariation != 0.0f) {
                // The next value of the sequence is used instead of h: particles that got here
                // passed a test on h, so with a low countMultiplier h itself would be small for
                // all of them. With variation 0.5, distribution 2 and u2 = 0.25 the size grows by
                // the factor 1 + 0.5 * 0.0625 = 1.03125.
                const double u2 = particleUnit(particleLcg(h));
                size *= 1.0f + args.sizeVariation * std::pow(float(u2), args.sizeDistribution);
            }
            // Written as a negated comparison so that a NaN size is dropped along with zero,
            // negative and vanishing ones.
            if (!(size >= 1e-18f)) continue;
            if (args.extraChannel && hasAge) extra = age;
            if (velocitiesWanted) source->getVelocity(pi, velocity);
        }
        // A size equal to the limit passes this test and fails the next one, so the two flags
        // split the particles without overlap. Both also apply to particles read back from
        // staging.
        if ((shaderFlags & kKeepAtMostSizeLimit) && size > args.sizeLimit) continue;
        if ((shaderFlags & kKeepAboveSizeLimit) && size <= args.sizeLimit) continue;
        if (P != kIntakeFromStaging) {
            if (liquidData && liquidShader && (shaderFlags & (kDropInsideLiquid | kDropOutsideLiquid))) {
                const bool inside = liquidShader->isPointInside(liquidData, position, 0.0f);
                if ((shaderFlags & kDropInsideLiquid) && inside) continue;
                if ((shaderFlags & kDropOutsideLiquid) && !inside) continue;
            }
            if (args.displace && args.displacement) {
                // The offset was subtracted when the position was read, so it is added back for
                // the lookup. The displacement found there is turned back by localToWorld as a
                // vector and added to the offset position.
                const Vector local = volume_math::applyPoint(args.displacement->worldToLocal(), position + args.offset);
                const Vector d = args.displacement->lookup(args.offsetAxis, local, -1.0f, t);
                D = volume_math::applyVector(args.displacement->localToWorld(), d);
                position += D;
                displaced = true;
            }
            if (args.verticalOffset != 0.0f) {
                position[args.offsetAxis] += args.verticalOffset;
                displaced = true;
            }
        }

        if (P == kIntakeStaging) {
            // The box is grown by 1.1 times the size, leaving a margin of a tenth around each
            // particle. Only staged particles count towards it.
            growBounds(local.bounds, position, 1.1f * size);
            bool ok = push(local.stagePositions, position);
            // The velocity is staged unscaled; velocityScale is applied when records are made, so
            // it acts once on either route.
            if (ok && velocitiesWanted) ok = push(local.stageVelocities, velocity);
            if (ok) ok = push(local.stageSizes, size);
            if (ok && args.extraChannel) ok = push(local.stageValues, extra);
            if (ok) ok = push(local.stageIds, id);
            if (!ok) shortage = true;
            continue;
        }
        if (P == kIntakeFromStaging) {
            // These staged arrays may be empty, so the index is checked and the zero or default
            // value stays when there is no entry.
            if (velocitiesWanted && R < stageVelocities.count) velocity = stageVelocities.data[R];
            if (args.extraChannel && R < stageValues.count) extra = stageValues.data[R];
        }
        if (mode == 3) {
            // The spread along the motion is the particle's own, whatever
            // thread takes it in.
            uint32_t seed = particleHash(uint32_t(id) + 953474u);
            const int n = splitPointAlongMotion(vs, args.motionLimit, args.motionStep, position, velocity, seed,
                                                size, local.points, velocitiesWanted, local.velocities);
            if (n < 0) {
                shortage = true;
                continue;
            }
            // The particle's value is repeated for each piece, so that values and points keep the
            // same index.
            if (args.extraChannel)
                for (int k = 0; k < n && !shortage; ++k)
                    if (!push(local.values, extra)) shortage = true;
        } else if (spheresMode) {
            PRT r;
            r.position = position;
            r.radius = size;
            r.radiusSq = size * size;
            // With size 10, radiusVariation 0.5 and a random number of 0.4 the varied radius is 10
            // * 1.2 = 12. The plain radius and its square are left as they were.
            r.variedRadius = size * (1.0f + args.radiusVariation * float(particleUnit(particleHash(uint32_t(id)))));
            bool ok = push(local.spheres, r);
            if (ok && velocitiesWanted) ok = push(local.velocities, velocity * vs.velocityScale);
            if (ok && args.extraChannel) ok = push(local.values, extra);
            if (ok && displaced) ok = push(local.negDisplacements, D * -1.0f);
            if (!ok) shortage = true;
        }
    }
    // Adds the remainder of fewer than 1024 particles; skipped particles were counted too.
    addProgress(pending);
    if (shortage) {
        logPrintf("[ERROR] ParticleShaderCommon::addParticles out of memory\n");
        requestAbort();
    }

    if (waitTurn(job)) return;
    // After a shortage the local arrays no longer match each other, so nothing of them is
    // gathered. The turn is still passed on below.
    if (!shortage && !isAborted()) {
        if (P == kIntakeStaging)
            gatherStaging(local);
        else
            gatherRecords(local);
    }
    passTurn(job);
}

// Appends one thread's staged particles and merges its box into particleBounds. It takes no lock
// and relies on being called within the thread's turn.
bool ParticleShaderCommon::gatherStaging(IntakeLocal& local) {
    const long long at = stagePositions.count;
    bool ok = appendPlain(stagePositions, local.stagePositions.data, local.stagePositions.count) &&
              appendPlain(stageVelocities, local.stageVelocities.data, local.stageVelocities.count) &&
              appendPlain(stageSizes, local.stageSizes.data, local.stageSizes.count) &&
              appendPlain(stageValues, local.stageValues.data, local.stageValues.count) &&
              appendPlain(stageIds, local.stageIds.data, local.stageIds.count);
    if (!ok) {
        // The arrays stay parallel: every one of them is emptied.
        logPrintf("[ERROR] ParticleShaderCommon::addParticles out of memory during gather (%lld particles)\n",
                  at + local.stagePositions.count);
        freeStaging();
        requestAbort();
        return false;
    }
    for (int a = 0; a < 3; ++a) {
        if (local.bounds[a] < particleBounds[a]) particleBounds[a] = local.bounds[a];
        if (local.bounds[3 + a] > particleBounds[3 + a]) particleBounds[3 + a] = local.bounds[3 + a];
    }
    return true;
}

// Appends one thread's records, also within its turn. The limit is checked before anything is
// changed, so exceeding it leaves the earlier records in place, while running out of memory
// empties all record arrays.
bool ParticleShaderCommon::gatherRecords(IntakeLocal& local) {
    // Summed as long long, because two int counts can exceed an int. Once the limit check has
    // passed, the int total below cannot overflow.
    const long long records = (long long)spheres.count + points.count;
    const long long adding = (long long)local.spheres.count + local.points.count;
    if (records + adding > (long long)recordLimit) {
        logPrintf("[ERROR] ParticleShaderCommon::addParticles: more than %d particle records\n", recordLimit);
        requestAbort();
        return false;
    }
    bool ok = true;
    if (local.spheres.count > 0) {
        // Records fresh from the intake own no light samples, so the bytes
        // are the whole copy.
        const int at = spheres.count;
        int total = at + local.spheres.count;
        ok = spheres.reserve(total, false);
        if (ok) {
            std::memcpy(static_cast<void*>(spheres.data + at), static_cast<const void*>(local.spheres.data),
                        size_t(local.spheres.count) * sizeof(PRT));
            spheres.count = total;
        }
    }
    ok = ok && appendPlain(points, local.points.data, local.points.count) &&
         appendPlain(recordVelocities, local.velocities.data, local.velocities.count) &&
         appendPlain(pointValues, local.values.data, local.values.count) &&
         appendPlain(negDisplacements, local.negDisplacements.data, local.negDisplacements.count);
    if (!ok) {
        logPrintf("[ERROR] ParticleShaderCommon::addParticles out of memory during gather (%lld records)\n",
                  records + adding);
        freeRecords();
        requestAbort();
        return false;
    }
    return true;
}
