// The kd-trees of the particle shader: over the points of mode 3 and over
// the spheres of modes 0-2 (moving spheres as ellipsoids), and the traverse
// control that collects the points along a ray.
#pragma once

#include "kelto_render_max/particle_shader/particle_records.h"
#include "kelto_render_max/utils/cdl_kdtree.h"

#include <cstdint>

class ParticleShaderCommon;

class PointTree : public CDLUtils::CdlKDTree {
public:
    PointTree(ParticleShaderCommon* owner, VolumeShader* volume);

    void getBox(int index, KUtils::Box& out) override;
    void getPoint(KUtils::Vector& out, int index) override;
    float distanceSq(int index, const KUtils::Vector& point) override;
    int progress(uint32_t total) override;
    bool getTriangle(int index, KUtils::Vector& a, KUtils::Vector& b, KUtils::Vector& c) override;

    const PointPRT* records;
    ParticleShaderCommon* owner;
    VolumeShader* volume;
};

class SphereTree : public CDLUtils::CdlKDTree {
public:
    SphereTree(ParticleShaderCommon* owner, VolumeShader* volume);

    void getBox(int index, KUtils::Box& out) override;
    // The sphere's ellipsoid over the shutter: half axes and centre.
    void getTransform(int index, KUtils::Transform& out) override;
    // The moving sphere met by the ray at the time (0 to 1 over the shutter):
    // 1 entering, 2 leaving, 0 none; ray.tmax becomes the hit.
    int intersect(int index, KDRay& ray, float time) override;
    int progress(uint32_t total) override;
    bool getTriangle(int index, KUtils::Vector& a, KUtils::Vector& b, KUtils::Vector& c) override;

    // Non-zero (mode 0): a ray finds the sphere it leaves at any distance.
    uint32_t firstHitFlag;
    ParticleShaderCommon* owner;
    VolumeShader* volume;
};

// What the point walk reads and fills of the renderer's per-ray record.
struct PointWalkRecord {
    enum : uint32_t { kVelocityPresent = 0x4 };
    // 1 / |direction|.
    float invDirLength = 1.0f;
    // The product of (1 - alpha) of the points met.
    float transmittance[4] = {1, 1, 1, 1};
    KUtils::Vector velocitySum;
    uint32_t flags = 0;
    uint8_t cleared[16] = {};
};

// What the point walk reads of the shading context.
struct PointWalkContext {
    enum : uint32_t { kWantsVelocity = 0x400, kWantsExtraChannel = 0x4000 };
    uint32_t flags = 0;
};

// Collects the points of one slab (two footprints deep) along a ray; the
// walk restarts the slab when a point lies beyond it and stops at its end.
class PointTC : public CDLUtils::CdlKDTree::TraverseControl {
public:
    // a: shade; b: with a, use the light cache; c, d: with a and c the shade
    // byte stays only when d is set.
    PointTC(ParticleShaderCommon* owner, PointWalkRecord* record, PointWalkContext* context, bool a, bool b,
            bool c, bool d);

    // Sets the ray and its interval (units of direction) and the footprint
    // offset + slope * t.
    void setRay(const KUtils::Vector& origin, const KUtils::Vector& direction, float nearT, float farT,
                float offset, float slope);
    // Clears the counters and sums and the record's block, transmittance and
    // velocity sum.
    void resetHit();
    // Walks the point tree with this control.
    void walk();
    // Accumulates point i at ray distance t; always rejects (so that the walk
    // reports every point).
    bool rejectHit(int index, float t, int code) override;

    ParticleShaderCommon* owner;
    PointWalkRecord* record;
    PointWalkContext* context;
    float nearT;
    float farT;
    CDLUtils::CdlKDTree::KDConeRay ray;
    float footprintOffset;
    float footprintSlope;
    uint8_t shade;
    uint8_t useLightCache;
    int32_t hits;
    float alphaSum;
    float extraSum;
    KUtils::Color cachedSum;
    int32_t cachedCount;
    int32_t nearestUncached;
    int32_t uncachedCount;
    KUtils::Vector uncachedSum;
    float nearestDistSq;
    double slabFar;
    double slabNear;

private:
    void restartSlab(float t);
    double slabLimit() const;
};
