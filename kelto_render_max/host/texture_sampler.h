// The library's shading context for host texture maps: a volume or particle
// sample presented to a map as if it were a shaded surface point. Built on
// the stack for one evaluation; it only reads what it is given.
#pragma once

#include "platform/max/max_sdk.h"
#include "platform/max/max_shade.h"

class TextureSampler : public ShadeContext {
public:
    TextureSampler(const Point3& uvw, const Point3& position, TimeValue t);

    TimeValue CurTime() override { return time; }
    INode* Node() override { return node; }
    Object* GetEvalObject() override { return evalObject; }
    int NodeID() override;
    Point3 P() override { return worldOn ? worldTM.PointTransform(position) : position; }
    Point3 PObj() override { return objectOn ? objectTM.PointTransform(position) : position; }
    Point3 PObjRelBox() override;
    void GetObjectBox(Box3& box) override { box = Box3(Point3(0, 0, 0), Point3(1, 1, 1)); }
    Point3 DP() override { return Point3(); }
    Point3 DPObj() override { return Point3(); }
    Point3 DPObjRelBox() override { return Point3(); }
    Point3 UVW(int channel = 1) override;
    Point3 DUVW(int channel = 1) override { (void)channel; return Point3(); }
    void DPdUVW(Point3 dP[3], int channel = 1) override {
        (void)channel;
        dP[0] = dP[1] = dP[2] = Point3();
    }
    Point3 Normal() override { return normal; }
    Point3 OrigNormal() override { return normal; }
    void SetNormal(const Point3& n) override { normal = n; }
    Point3 V() override { return view; }
    void SetView(const Point3& v) override { view = v; }
    Point3 PointTo(const Point3& p, RefFrame to) override { return parent ? parent->PointTo(p, to) : p; }
    Point3 PointFrom(const Point3& p, RefFrame from) override { return parent ? parent->PointFrom(p, from) : p; }
    Point3 VectorTo(const Point3& p, RefFrame to) override { return parent ? parent->VectorTo(p, to) : p; }
    Point3 VectorFrom(const Point3& p, RefFrame from) override { return parent ? parent->VectorFrom(p, from) : p; }
    LightDesc* Light(int n) override { return parent ? parent->Light(n) : nullptr; }
    AColor EvalEnvironMap(Texmap* map, const Point3& v) override {
        (void)map;
        (void)v;
        return AColor(0, 0, 0, 1);
    }
    Point3 RayDiff() override { return Point3(); }

    void setWorldTransform(const Matrix3& m) {
        worldTM = m;
        worldOn = true;
    }
    void setObjectTransform(const Matrix3& m) {
        objectTM = m;
        objectOn = true;
    }

    Point3 uvw;
    Point3 position;
    bool worldOn = false;
    bool objectOn = false;
    Matrix3 worldTM;
    Matrix3 objectTM;
    Box3 objectBox{Point3(0, 0, 0), Point3(1, 1, 1)};
    TimeValue time;
    INode* node = nullptr;
    Object* evalObject = nullptr;
    ShadeContext* parent = nullptr;
    Point3 normal;
    Point3 view;
    Mesh* mesh = nullptr;
    int faceIndex = -1;
};

// The particle shader's sampler: the view direction is the texture vector.
class ParticleShaderTexSampler : public TextureSampler {
public:
    using TextureSampler::TextureSampler;
    Point3 V() override { return uvw; }
};

// The volume shader's texture table has this many entries; the indices of
// the maps it drives.
enum VolumeTextureMap {
    kVolumeMapFire = 0,
    kVolumeMapSmokeColour = 1,
    kVolumeMapOpacity = 2,
    kVolumeMapSurface = 3,
    kVolumeMapFireOpacity = 11,
    kVolumeMapCount = 15
};
enum ParticleTextureMap { kParticleMapReflection = 0, kParticleMapEnvironment = 1, kParticleMapColour = 2, kParticleMapCount = 3 };

// What the volume shader's texture lookups read of its render data.
struct VolumeTextureSource {
    Texmap* const* maps = nullptr;  // kVolumeMapCount entries (or null)
    TimeValue time = 0;
    Matrix3 worldTM, objectTM;
    int gridSize[3] = {1, 1, 1};  // cells
};

// What the particle shader's texture lookups read of its render data.
struct ParticleTextureSource {
    Texmap* const* maps = nullptr;  // kParticleMapCount entries (or null)
    TimeValue time = 0;
    Matrix3 worldTM, objectTM;
    Box3 box{Point3(0, 0, 0), Point3(1, 1, 1)};
};

// A map's colour at a volume sample; (0, 0, 0, 0) without that map.
AColor sampleVolumeTexture(const VolumeTextureSource& src, int map, const Point3& uvw, const Point3& position);
// A map's colour at a particle sample with alpha 1; (0, 0, 0, 1) without
// that map.
AColor sampleParticleTexture(const ParticleTextureSource& src, int map, const Point3& uvw, const Point3& position);
