// The glass object's mesh as the particle shader asks it: whether a point
// lies inside the closed mesh and where a ray first meets it. The host's
// mesh tree answers it; the particle shader never owns it.
#pragma once

#include "platform/kelto/kutils_math.h"

namespace CDLUtils {
class CdlKDTree;
}

class IParticleGlassMesh {
public:
    virtual ~IParticleGlassMesh() {}
    // Whether p (in the mesh's space) lies inside the closed mesh at the
    // motion-blur time (0 to 1).
    virtual bool isInside(const KUtils::Vector& p, float time) = 0;
    // The nearest surface point of o + t d with tmin < t < tmax: tmax becomes
    // its t and normal (when given) the face normal. False when none.
    virtual bool firstHit(const KUtils::Vector& o, const KUtils::Vector& d, float tmin, float& tmax,
                          KUtils::Vector* normal, float time) = 0;
    // The faces as the renderer walks them where a ray leaves the glass
    // (hit code 2: a back face), in the mesh's space; null when there are
    // none to walk.
    virtual CDLUtils::CdlKDTree* faceTree() { return nullptr; }
};
