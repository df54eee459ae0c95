// Round trips world -> screen -> world on random points, at the same depth:
// through the ray and the third output of worldToScreen, and through the
// plane through the point. Tolerance: 1e-4 of the point's distance from the
// camera plus 1e-4 scene units (float arithmetic over distances up to 1000
// with a rigid mesher transform).
#include "camera_fixtures.h"

#include "tools/mainplugin/mesher_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace camera_test;

namespace {

constexpr float kRelTol = 1e-4f;
constexpr float kAbsTol = 1e-4f;

struct Frame {
    Point3 pos, dir, up, right;
    Matrix3 T;
};

Point3 randomUnit(std::mt19937& rng) {
    std::normal_distribution<float> n;
    Point3 p(n(rng), n(rng), n(rng));
    return p.Length() > 1e-3f ? p.Normalize() : Point3(0, 0, 1);
}

Frame randomFrame(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-100, 100), angle(0, 6.2831853f);
    Frame f;
    f.pos = Point3(u(rng), u(rng), u(rng));
    f.dir = randomUnit(rng);
    Point3 helper = std::fabs(f.dir.z) < 0.9f ? Point3(0, 0, 1) : Point3(1, 0, 0);
    f.right = (f.dir ^ helper).Normalize();
    f.up = (f.right ^ f.dir).Normalize();
    f.T = rigid(randomUnit(rng), angle(rng), Point3(u(rng), u(rng), u(rng)));
    return f;
}

MesherViewParams viewOf(const Frame& f, int w, int h, float fov) {
    return makeView(w, h, fov, f.pos, f.dir, f.up, f.right, f.T);
}

// A point seen at angles (a sideways, b upwards) from the viewing direction
// at distance d.
Point3 pointAt(const Frame& f, float a, float b, float d) {
    const Point3 dir = f.dir * (std::cos(a) * std::cos(b)) + f.right * (std::sin(a) * std::cos(b)) + f.up * std::sin(b);
    return f.pos + dir * d;
}

// Checks both round trips of one world point; returns the larger error
// relative to the tolerance.
float roundTrip(const MesherCamera& c, const Frame& f, const Point3& world, bool throughRay, bool depthAlongView) {
    const Point3 q = f.T.PointTransform(world);
    const float distance = (world - f.pos).Length();
    const float tol = kRelTol * distance + kAbsTol;
    float s[3], ray[3];
    c.worldToScreen(s, &q.x);
    c.screenToRay(ray, s[0], s[1]);
    float worst = 0.0f;
    if (throughRay) {
        // Default: the ray's component along the view is 1 and the third
        // output is the depth; the others: unit rays and the distance.
        const Point3 r = depthAlongView ? P(ray) : P(ray).Normalize();
        const Point3 back = c.view.meshPosition + r * s[2];
        worst = std::fmax(worst, (back - q).Length() / tol);
    }
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (std::fabs(ray[a]) > std::fabs(ray[axis])) axis = a;
    float hit[3];
    if (!c.intersectPlane(s[0], s[1], q[axis], axis, hit)) return 1e9f;
    worst = std::fmax(worst, (P(hit) - q).Length() / tol);
    return worst;
}

class RoundTrip : public ::testing::Test {
protected:
    std::mt19937 rng{12345};
    std::uniform_real_distribution<float> unit{-1.0f, 1.0f};
    std::uniform_real_distribution<float> distance{1.0f, 1000.0f};
    static constexpr int kFrames = 20, kPoints = 200;
};

}  // namespace

TEST_F(RoundTrip, DefaultCamera) {
    for (int i = 0; i < kFrames; ++i) {
        const Frame f = randomFrame(rng);
        MesherCameraDefault c;
        c.setup(viewOf(f, 640, 480, 1.2f));
        for (int k = 0; k < kPoints; ++k) {
            const Point3 p = pointAt(f, 0.55f * unit(rng), 0.4f * unit(rng), distance(rng));
            ASSERT_LE(roundTrip(c, f, p, true, true), 1.0f) << i << " " << k;
        }
    }
}

TEST_F(RoundTrip, DomeCamera) {
    for (int i = 0; i < kFrames; ++i) {
        const Frame f = randomFrame(rng);
        MesherCameraKeltoDome c;
        MesherViewParams v = viewOf(f, 512, 384, 3.0f);
        v.pixelAspect = i % 2 ? 1.5f : 1.0f;
        c.setup(v);
        for (int k = 0; k < kPoints; ++k) {
            // Anywhere but near the back pole.
            const Point3 p = pointAt(f, 2.6f * unit(rng), 1.4f * unit(rng), distance(rng));
            if (((p - f.pos).Normalize() % f.dir) < -0.95f) continue;
            ASSERT_LE(roundTrip(c, f, p, true, false), 1.0f) << i << " " << k;
        }
    }
}

TEST_F(RoundTrip, PinholeCamera) {
    for (int i = 0; i < kFrames; ++i) {
        const Frame f = randomFrame(rng);
        MesherViewParams v = viewOf(f, 640, 480, 1.2f);
        v.pixelAspect = i % 2 ? 0.8f : 1.0f;
        std::unique_ptr<MesherCamera> c(createMesherCameraForType(8, &v, 1800, 1, 2, 45, true, 2, 1, false, 0,
                                                                  nullptr));
        ASSERT_NE(dynamic_cast<MesherCameraKeltoOverride*>(c.get()), nullptr);
        for (int k = 0; k < kPoints; ++k) {
            const Point3 p = pointAt(f, 0.55f * unit(rng), 0.4f * unit(rng), distance(rng));
            ASSERT_LE(roundTrip(*c, f, p, true, false), 1.0f) << i << " " << k;
        }
    }
}

TEST_F(RoundTrip, OrthographicCamera) {
    for (int i = 0; i < kFrames; ++i) {
        const Frame f = randomFrame(rng);
        MesherViewParams v = viewOf(f, 640, 480, 1.0f);
        std::unique_ptr<MesherCamera> c(createMesherCameraForType(7, &v, 1800, 1, 2, 45, true, 2, 1, true, 300.0f,
                                                                  nullptr));
        ASSERT_NE(dynamic_cast<MesherCameraKeltoOverride*>(c.get()), nullptr);
        for (int k = 0; k < kPoints; ++k) {
            // Inside the 300 x 225 view, in front of the camera.
            const Point3 p = f.pos + f.dir * distance(rng) + f.right * (150.0f * unit(rng)) +
                             f.up * (112.0f * unit(rng));
            ASSERT_LE(roundTrip(*c, f, p, false, false), 1.0f) << i << " " << k;
        }
    }
}

TEST_F(RoundTrip, SphereCamera) {
    for (int i = 0; i < kFrames; ++i) {
        const Frame f = randomFrame(rng);
        MesherViewParams v = viewOf(f, 720, 360, 6.2831853f);
        std::unique_ptr<MesherCamera> c(createMesherCameraForType(1, &v, 1800, 1, 2, 45, true, 2, 1, false, 0,
                                                                  nullptr));
        ASSERT_NE(dynamic_cast<MesherCameraKeltoOverride*>(c.get()), nullptr);
        for (int k = 0; k < kPoints; ++k) {
            // Every direction but the poles.
            const Point3 p = pointAt(f, 3.1f * unit(rng), 1.3f * unit(rng), distance(rng));
            ASSERT_LE(roundTrip(*c, f, p, true, false), 1.0f) << i << " " << k;
        }
    }
}
