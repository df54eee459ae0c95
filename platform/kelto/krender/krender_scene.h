// The stand-in renderer's own scene objects, for tests, benchmarks and the
// driver: a diffuse (optionally transparent) surface shadeable, a sphere, a
// plane, a stack of transparent slabs that is hit once per layer (as a volume
// is marched one step per hit), a point light and a directional light.
#pragma once

#include "platform/kelto/krender/krender.h"

namespace KUtils {

// Lambert colour with a transparency: shadow rays see only the transparency.
class KRENDER_API SurfaceShadeable : public Shadeable {
public:
    explicit SurfaceShadeable(const AColor& albedo, const AColor& transparency = AColor(0, 0, 0, 0))
        : albedo(albedo), transparency(transparency) {}
    void shade(KeltoContext* ctx) override;
    const char* getShadeableName() override { return "KeltoSurface"; }

    AColor albedo;
    AColor transparency;
    AColor emission;
};

// Primitives of the stand-in: they answer their own shadeable.
class KRENDER_API ScenePrimitive : public GenericPrimitive {
public:
    explicit ScenePrimitive(Shadeable* s) : shadeable(s) {}
    Shadeable* getShadeable() override { return shadeable; }
    Shadeable* shadeable;
};

class KRENDER_API SpherePrimitive : public ScenePrimitive {
public:
    SpherePrimitive(const Vector& c, float r, Shadeable* s) : ScenePrimitive(s), centre(c), radius(r) {}
    int intersect(RSRay& ray) override;
    void setIntersectionData(RSRay& ray, HitRecord& hit) override;
    void getBBox(StaticBox& box) override;
    Vector centre;
    float radius;
};

// The plane through point with normal n (unit).
class KRENDER_API PlanePrimitive : public ScenePrimitive {
public:
    PlanePrimitive(const Vector& p, const Vector& n, Shadeable* s) : ScenePrimitive(s), point(p), n(n) {}
    int intersect(RSRay& ray) override;
    void setIntersectionData(RSRay& ray, HitRecord& hit) override;
    Vector point;
    Vector n;
};

// layers planes z = z0 + k * spacing (k = 0 .. layers - 1), each hit once by
// a ray that crosses it; the next layer beyond ray.tmin is found directly.
class KRENDER_API SlabStackPrimitive : public ScenePrimitive {
public:
    SlabStackPrimitive(float z0, float spacing, int layers, Shadeable* s)
        : ScenePrimitive(s), z0(z0), spacing(spacing), layers(layers) {}
    int intersect(RSRay& ray) override;
    void setIntersectionData(RSRay& ray, HitRecord& hit) override;
    float z0, spacing;
    int layers;
};

// Colour x intensity / distance^2 (decay 2), / distance (1) or constant (0).
// Both lights end their evaluation with the BRDF's commitShadow.
class KRENDER_API PointLight : public LightInterface {
public:
    PointLight(const Vector& p, const AColor& c, float intensity = 1.0f) : position(p), colour(c), intensity(intensity) {}
    PluginBase* getPlugin() override { return nullptr; }
    AColor& evalLight(AColor& out, KeltoContext* ctx, BRDFSampler* brdf, int skip) override;
    void* getHostLight() override { return this; }
    Vector position;
    AColor colour;
    float intensity;
    int decay = 2;
};

// Light from direction towards (unit, pointing at the light), no falloff.
class KRENDER_API DirectionalLight : public LightInterface {
public:
    DirectionalLight(const Vector& towards, const AColor& c) : towards(towards), colour(c) {}
    PluginBase* getPlugin() override { return nullptr; }
    AColor& evalLight(AColor& out, KeltoContext* ctx, BRDFSampler* brdf, int skip) override;
    void* getHostLight() override { return this; }
    Vector towards;
    AColor colour;
};

// The light that reaches ctx's hit point from unit direction dir over
// distance (shadow ray through the scene when the settings' shadows are on).
KRENDER_API AColor shadowedLight(KeltoContext* ctx, const Vector& dir, float distance, const AColor& light,
                                 void* hostLight);

}  // namespace KUtils
