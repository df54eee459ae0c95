// The main plug-in's particle-group object as the particle shader core takes
// particles in from it, and the displacement source the host hands in with
// it. Both are owned by the main plug-in; the slot order of the group's
// table is a fixed contract (the slots the core does not call are the
// host's).
#pragma once

#include "platform/kelto/kutils_math.h"
#include "platform/max/max_types.h"

#include <cstdint>

namespace mainplugin {

class ParticleGroupSource {
public:
    virtual ~ParticleGroupSource() {}                          // 0
    // Make the channel of the given time readable.
    virtual void preparePositions(TimeValue t) = 0;            // 1
    virtual void prepareSizes(TimeValue t) = 0;                // 2
    virtual void prepareVelocities(TimeValue t) = 0;           // 3
    virtual void prepareIds(TimeValue t) = 0;                  // 4
    virtual void prepareAges(TimeValue t) = 0;                 // 5
    virtual int reserved6() { return 0; }                      // 6
    virtual int reserved7() { return 0; }                      // 7
    virtual bool hasVelocityChannel() = 0;                     // 8
    virtual int reserved9() { return 0; }                      // 9
    virtual int reserved10() { return 0; }                     // 10
    // Values of particle i (after its channel was prepared).
    virtual void getPosition(int i, KUtils::Vector& out) = 0;  // 11
    virtual void getSize(int i, float& out) = 0;               // 12
    virtual void getVelocity(int i, KUtils::Vector& out) = 0;  // 13
    virtual void getId(int i, int32_t& out) = 0;               // 14
    // False when the particle has no age.
    virtual bool getAge(int i, float& out) = 0;                // 15
};

// Where particles are displaced (the host's liquid displacement): a point in
// world space is taken into the source's space, looked up there, and the
// displacement vector brought back.
class ParticleDisplacementSource {
public:
    virtual ~ParticleDisplacementSource() {}
    // World to the source's space (affine).
    virtual const KUtils::Transform& worldToLocal() = 0;
    // The displacement at a point of the source's space; axis is the
    // particle shader's offset axis, threadIndex the calling job thread.
    virtual KUtils::Vector lookup(int axis, const KUtils::Vector& local, float scale, int threadIndex) = 0;
    // The source's space back to world (its linear part is used for vectors).
    virtual const KUtils::Transform& localToWorld() = 0;
};

}  // namespace mainplugin
