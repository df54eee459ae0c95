// What the renderer-side particle shader hands to the shading helpers of
// ParticleShaderCommon for one ray: the ray record, the camera data of the
// point footprint, the two spheres of a hit, and the requests the helpers
// make to the renderer's illuminator for a reflected continuation and for
// the enclosing medium.
#pragma once

#include "kelto_render_max/volume_shader/illuminator.h"
#include "platform/kelto/kutils_math.h"

#include <cstdint>

struct CindralFrameData;
class IParticleGlassMesh;

// One ray through the particles (world space, direction of any length).
struct ParticleRayRecord {
    enum : uint32_t {
        kFinished = 0x1,
        kDirect = 0x2,  // colour ray; clear for shadow rays
        kVelocityPresent = 0x4,
        kTimeDrawn = 0x10,
    };

    KUtils::Vector origin;
    KUtils::Vector direction;
    float nearT = 0.0f;
    float farT = 0.0f;
    float invLength = 1.0f;  // 1 / |direction|
    uint32_t flags = 0;
    float time = 0.0f;  // 0 to 1 over the shutter
    float pathWeight = 1.0f;
    // Reflectance (spheres) or transmittance (points).
    float weight[4] = {1, 1, 1, 1};
    float colour[4] = {0, 0, 0, 0};
    KUtils::Vector velocity;
    // The sphere the ray is inside and the partner of its last hit.
    int32_t insideSphere = -1;
    int32_t previousPartner = -1;
    int32_t hit[2] = {-1, -1};
};

// The camera as the point footprint needs it.
struct ParticleCameraData {
    enum : uint8_t { kSecondary = 0x8, kCamera = 0x40, kOverride = 0x80 };
    KUtils::Vector position;
    KUtils::Vector viewDirection;
    float scale = 1.0f;   // pixel size per unit of distance
    float offset = 0.0f;  // pixel size at distance 0
    uint8_t flags = 0;
};

// The two spheres of a hit: the one the ray is inside and the hit one (or
// the blend partner), -1 for none, with their blend weights.
struct ParticleHitPair {
    int32_t index[2] = {-1, -1};
    float weight[2] = {0, 0};
};

// A reflected continuation of a sphere hit, asked of the illuminator.
struct ParticleReflectionRequest {
    bool leaveLiquid = false;
    bool refract = false;
    float weight = 0.0f;
    KUtils::Vector direction;
    KUtils::Vector point;
    KUtils::Vector normal;
    int depth = 0;
    int bounces = 0;
    float minWeight = 0.0f;
    bool reflectionMap = false;
    VolumeShader* liquidShader = nullptr;
    CindralFrameData* liquidData = nullptr;
    float reflectance = 0.0f;
    float refractedCos = 0.0f;
    float refractedSinSq = 0.0f;
    bool stop = false;
    float pathWeight = 1.0f;
    // The segment whose opacity a traced refraction fills, or null.
    VolumeSegment* sample = nullptr;
    // Filled by the illuminator: the reflected colour (black unless traced),
    // the refracted colour when present, and whether the caller still falls
    // back to the background.
    KUtils::Color colour;
    KUtils::Color refractedColour;
    bool colourPresent = false;
    bool fallBack = true;
};

// The enclosing-medium question of a sphere hit near a liquid.
struct ParticleMediumRequest {
    VolumeShader* volume = nullptr;  // the particle shader's volume part
    float time = 0.0f;
    bool first = false;
    ParticleRayRecord* record = nullptr;
    IParticleGlassMesh* glass = nullptr;
    const KUtils::Transform* glassTransforms = nullptr;
    VolumeShader* liquidShader = nullptr;
    CindralFrameData* liquidData = nullptr;
    KUtils::Vector displacement;
    // Out values for the caller, left as they are unless answered.
    int* kind = nullptr;
    int* bounce = nullptr;
    float* factor = nullptr;
};

// The illuminator's continuation of a reflected ray (and of the refracted
// one with refract); true when it handled them.
bool continueParticleReflection(VolumeShader::Illuminator* il, ParticleReflectionRequest& request);
// The illuminator's enclosing-medium state; false skips the hit.
bool queryParticleMedium(VolumeShader::Illuminator* il, ParticleMediumRequest& request);
