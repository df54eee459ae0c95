// Host SDK subset: the shading context a renderer or a host shader hands to
// texture maps. A renderer derives its own and tells it apart by its class
// id. The base answers neutral values to every query.
#pragma once

#include "platform/max/max_types.h"

class INode;
class Object;
class Mesh;
class LightDesc;
class RenderGlobalContext;
class Texmap;

// Reference frames of the coordinate conversions.
enum RefFrame { REF_CAMERA = 0, REF_WORLD = 1, REF_OBJECT = 2 };

// What a texture map writes back to the context.
struct ShadeOutput {
    int gbufId = 0;
    void Reset() { gbufId = 0; }
};

class ShadeContext {
public:
    virtual ~ShadeContext() = default;
    // The class of the renderer's context; the base answers (0, 0).
    virtual Class_ID ClassID() { return Class_ID(0, 0); }

    virtual TimeValue CurTime() { return 0; }
    virtual INode* Node() { return nullptr; }
    virtual Object* GetEvalObject() { return nullptr; }
    virtual int NodeID() { return -1; }
    // The point in world, object and box-relative (-1..1) space.
    virtual Point3 P() { return Point3(); }
    virtual Point3 PObj() { return Point3(); }
    virtual Point3 PObjRelBox() { return Point3(); }
    virtual void GetObjectBox(Box3& box) { box = Box3(Point3(), Point3()); }
    virtual Point3 DP() { return Point3(); }
    virtual Point3 DPObj() { return Point3(); }
    virtual Point3 DPObjRelBox() { return Point3(); }
    // Texture coordinates of a map channel and their derivatives.
    virtual Point3 UVW(int channel = 1) { (void)channel; return Point3(); }
    virtual Point3 DUVW(int channel = 1) { (void)channel; return Point3(); }
    virtual void DPdUVW(Point3 dP[3], int channel = 1) {
        (void)channel;
        dP[0] = dP[1] = dP[2] = Point3();
    }
    virtual Point3 Normal() { return Point3(0, 0, 1); }
    virtual Point3 OrigNormal() { return Point3(0, 0, 1); }
    virtual Point3 GNormal() { return Point3(0, 0, 1); }
    virtual void SetNormal(const Point3& n) { (void)n; }
    virtual Point3 V() { return Point3(); }
    virtual void SetView(const Point3& v) { (void)v; }
    virtual Point3 ReflectVector() { return Point3(); }
    virtual Point3 RefractVector(float ior) { (void)ior; return Point3(); }
    virtual Point3 CamPos() { return Point3(); }
    virtual float Curve() { return 0.0f; }
    virtual int ProjType() { return 0; }
    virtual float Ior() { return 1.0f; }
    virtual Point3 BarycentricCoords() { return Point3(); }
    virtual int FaceNumber() { return 0; }
    virtual BOOL InMtlEditor() { return FALSE; }
    virtual int ScreenUV_valid() { return 0; }
    // Coordinate conversions between reference frames.
    virtual Point3 PointTo(const Point3& p, RefFrame to) { (void)to; return p; }
    virtual Point3 PointFrom(const Point3& p, RefFrame from) { (void)from; return p; }
    virtual Point3 VectorTo(const Point3& p, RefFrame to) { (void)to; return p; }
    virtual Point3 VectorFrom(const Point3& p, RefFrame from) { (void)from; return p; }
    // Without scaling: the vector conversions, normalised afterwards.
    virtual Point3 VectorToNoScale(const Point3& p, RefFrame to) { return VectorTo(p, to).Normalize(); }
    virtual Point3 VectorFromNoScale(const Point3& p, RefFrame from) { return VectorFrom(p, from).Normalize(); }
    virtual AColor EvalEnvironMap(Texmap* map, const Point3& view) {
        (void)map;
        (void)view;
        return AColor(0, 0, 0, 1);
    }
    virtual LightDesc* Light(int n) { (void)n; return nullptr; }
    virtual float RayDiam() { return Length(RayDiff()); }
    virtual Point3 RayDiff() { return Point3(); }
    virtual void SetGBufferId(int id) { out.gbufId = id; }

    int mode = 0;
    BOOL doMaps = 1, filterMaps = 1, shadow = 1;
    int mtlNum = 0;
    int nLights = 0;
    int rayLevel = 0;
    LightDesc* atmosSkipLight = nullptr;
    RenderGlobalContext* globContext = nullptr;
    ShadeOutput out;
};
