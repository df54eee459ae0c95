// The renderer's camera models: rays through screen points and the way back.
#include "kelto_render_max/host/camera_models.h"

#include <gtest/gtest.h>

#include <cmath>

using KUtils::CameraRay;
using KUtils::Vector4;

namespace {

constexpr float kPi = 3.14159265f;

void expectVec(const Vector4& v, float x, float y, float z, float tol = 1e-5f) {
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

bool finite(const Vector4& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

CameraRay rayOf(const KUtils::Camera& c, double x, double y) {
    CameraRay r;
    EXPECT_TRUE(c.getRay(x, y, 0.0f, 0.0f, &r, nullptr));
    return r;
}

}  // namespace

TEST(CameraModels, InitialFrameLooksAlongPlusYWithUpZ) {
    KUtils::SphereCamera sphere;
    expectVec(sphere.forward, 0, 1, 0);
    expectVec(sphere.right, 1, 0, 0);
    expectVec(sphere.up, 0, 0, 1);
    KUtils::PinholeCamera pinhole;
    expectVec(pinhole.forward, 0, 1, 0);
    KUtils::FishEyeCamera fish;  // reversed: points away from the target
    expectVec(fish.forward, 0, -1, 0);
}

TEST(CameraModels, SetAxesInverseFrameGivesComponentsAlongTheAxes) {
    KUtils::OrthoCamera c;
    // A sheared, scaled frame.
    c.setAxes(Vector4(1, 2, 3), Vector4(0, 2, 0.5f), Vector4(0.2f, 0, 1), Vector4(3, 0, 0));
    const Vector4 offset = c.right * 0.5f + c.up * -2.0f + c.forward * 4.0f;
    const Vector4 l = c.inverseFrame[0] * offset.x + c.inverseFrame[1] * offset.y + c.inverseFrame[2] * offset.z;
    expectVec(l, 0.5f, -2.0f, 4.0f, 1e-5f);
    EXPECT_FLOAT_EQ(c.getDepth(Vector4(1, 4, 3)), 4.0f);
}

TEST(CameraModels, SphereHalfTurnOverTheWidth) {
    KUtils::SphereCamera c;
    const float w = 200, h = 100;
    c.imageWidth = w;
    c.imageHeight = h;
    c.horizontalScale = 1.0f / (2.0f * w);
    c.verticalScale = 1.0f / (2.0f * h);
    expectVec(rayOf(c, w / 2, h / 2).direction, 0, 1, 0);
    expectVec(rayOf(c, w, h / 2).direction, 1, 0, 0);
    expectVec(rayOf(c, w / 2, 0).direction, 0, std::cos(kPi / 4), std::sin(kPi / 4));
    float x = 0, y = 0;
    EXPECT_TRUE(c.mapToScreen(Vector4(5, 0, 0), &x, &y, 0, 0));
    EXPECT_NEAR(x, w / 2 + w / 2, 1e-3f);
    EXPECT_NEAR(y, h / 2, 1e-3f);
    // A zero scale maps to the centre instead of dividing by zero.
    c.horizontalScale = 0;
    c.verticalScale = 0;
    EXPECT_TRUE(c.mapToScreen(Vector4(5, 1, 2), &x, &y, 0, 0));
    EXPECT_EQ(x, w / 2);
    EXPECT_EQ(y, h / 2);
}

TEST(CameraModels, WarpedAndPanoramaVerticalIsTheSineOfTheElevation) {
    KUtils::WarpedSphereCamera warped;
    KUtils::PanoramaCamera panorama;
    for (KUtils::Camera* cam : {static_cast<KUtils::Camera*>(&warped), static_cast<KUtils::Camera*>(&panorama)}) {
        cam->imageWidth = 100;
        cam->imageHeight = 100;
    }
    warped.horizontalScale = panorama.horizontalScale = 0.01f;
    warped.verticalScale = panorama.verticalScale = 0.01f;  // e = (50 - y) / 50
    for (KUtils::Camera* cam : {static_cast<KUtils::Camera*>(&warped), static_cast<KUtils::Camera*>(&panorama)}) {
        expectVec(rayOf(*cam, 50, 50).direction, 0, 1, 0);                   // e = 0
        EXPECT_NEAR(rayOf(*cam, 50, 25).direction.z, 0.5f, 1e-6f);           // e = 0.5
        EXPECT_NEAR(rayOf(*cam, 50, -25).direction.z, -0.5f, 1e-6f);         // e = 1.5 wraps to -0.5
        EXPECT_NEAR(rayOf(*cam, 50, 125).direction.z, 0.5f, 1e-6f);          // e = -1.5 wraps to 0.5
        // Far outside: one wrap leaves e = 2; the ray is vertical, never NaN.
        const CameraRay far = rayOf(*cam, 50, -150);
        EXPECT_TRUE(finite(far.direction));
        expectVec(far.direction, 0, 0, 1);
        float x = 1, y = 1;
        EXPECT_TRUE(cam->mapToScreen(Vector4(1, 1, 1), &x, &y, 0, 0));
        EXPECT_EQ(x, 0.0f);
        EXPECT_EQ(y, 0.0f);
    }
}

TEST(CameraModels, OrthographicRaysAreParallel) {
    KUtils::OrthoCamera c;
    c.setAxes(Vector4(0, 0, 10), Vector4(0, 0, -1), Vector4(0, 1, 0), Vector4(1, 0, 0));
    c.setup(200, 100, 40, 20);
    const CameraRay centre = rayOf(c, 100, 50);
    expectVec(centre.origin, 0, 0, 10);
    for (double x : {0.0, 37.0, 200.0}) expectVec(rayOf(c, x, 10).direction, 0, 0, -1);
    expectVec(rayOf(c, 0, 0).origin, -20, 10, 10);
    float x = 0, y = 0;
    EXPECT_TRUE(c.mapToScreen(Vector4(-20, 10, 0), &x, &y, 0, 0));
    EXPECT_NEAR(x, 0, 1e-4f);
    EXPECT_NEAR(y, 0, 1e-4f);
    // Behind: valid coordinates, but false.
    EXPECT_FALSE(c.mapToScreen(Vector4(10, 0, 20), &x, &y, 0, 0));
    EXPECT_NEAR(x, 150, 1e-4f);
    EXPECT_NEAR(y, 50, 1e-4f);
}

TEST(CameraModels, CylinderWithoutAngularVerticalStepsOriginsAlongUp) {
    KUtils::CylindricCamera c;
    c.setup(100, 100, kPi, 0.5f, 0, 8.0f);
    const CameraRay top = rayOf(c, 30, 0), bottom = rayOf(c, 30, 100), middle = rayOf(c, 30, 50);
    expectVec(top.direction, bottom.direction.x, bottom.direction.y, bottom.direction.z);
    EXPECT_NEAR(top.origin.z, 4.0f, 1e-6f);
    EXPECT_NEAR(bottom.origin.z, -4.0f, 1e-6f);
    EXPECT_NEAR(middle.origin.z, 0.0f, 1e-6f);
    // Right edge at half the field of view: along +right.
    expectVec(rayOf(c, 100, 50).direction, 1, 0, 0);
    // With the angular vertical the slope follows the vertical field of view.
    KUtils::CylindricCamera a;
    a.setup(100, 100, kPi, kPi / 2, 1, 0.0f);
    EXPECT_NEAR(a.verticalSlope, 2.0f, 1e-5f);
    expectVec(rayOf(a, 50, 0).direction, 0, std::sqrt(0.5f), std::sqrt(0.5f));
    // A vertical field of view at pi keeps a finite slope.
    a.setup(100, 100, kPi, kPi, 1, 0.0f);
    EXPECT_TRUE(std::isfinite(a.verticalSlope));
    EXPECT_GT(a.verticalSlope, 1e5f);
}

TEST(CameraModels, FishEyeFittedCentreRayIsReflectedForward) {
    KUtils::FishEyeCamera c;
    const float f = 1.2f, g = 0.6f;
    c.setup(200, 100, f, g, true, 2.0f, 1.0f, 0.0f, 1.0f);
    EXPECT_NEAR(c.sphereCenter.y, 1.0f / std::sin(g), 1e-5f);
    EXPECT_NEAR(c.scaleX, 2 * std::tan(f) / 200, 1e-7f);
    EXPECT_NEAR(c.scaleY, 2 * std::tan(g) / 200, 1e-7f);
    // The view looks along +X with up +Z.
    c.setAxes(Vector4(1, 2, 3), Vector4(1, 0, 0), Vector4(0, 0, 1), Vector4(0, -1, 0));
    const CameraRay r = rayOf(c, 100, 50);
    expectVec(r.direction, 1, 0, 0);
    // Off the sphere (far corner): no ray.
    CameraRay miss;
    EXPECT_FALSE(c.getRay(-5000, -5000, 0, 0, &miss, nullptr));
    // Without fitting, the distance (at least 1) places the sphere.
    c.setup(200, 100, f, g, false, 0.5f, 1.0f, 0.0f, 1.0f);
    EXPECT_EQ(c.sphereCenter.y, 1.0f);
    // Angles at or past pi/2 keep finite scales; an angle of 0 cannot be
    // fitted and keeps the distance.
    c.setup(200, 100, kPi / 2, kPi, true, 3.0f, 1.0f, 0.0f, 1.0f);
    EXPECT_TRUE(std::isfinite(c.scaleX));
    EXPECT_TRUE(std::isfinite(c.scaleY));
    c.setup(200, 100, 0.0f, 0.5f, true, 3.0f, 1.0f, 0.0f, 1.0f);
    EXPECT_EQ(c.sphereCenter.y, 3.0f);
}

TEST(CameraModels, PinholeMapsPointsInFrontAndRefusesTheRest) {
    KUtils::PinholeCamera c;
    c.setup(100, 50, kPi / 2, 1.0f, 0.0f, 7.0f, 0.0f, false, 6, 0.0f, 0.0f, 1.0f);
    EXPECT_NEAR(c.scaleX, 0.02f, 1e-7f);
    EXPECT_NEAR(c.scaleY, -0.02f, 1e-7f);
    float x = 5, y = 5;
    EXPECT_FALSE(c.mapToScreen(Vector4(3, 0, 0), &x, &y, 0, 0));  // 90 degrees off
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    EXPECT_FALSE(c.mapToScreen(Vector4(0, 0, 0), &x, &y, 0, 0));  // at the eye
    EXPECT_TRUE(c.mapToScreen(Vector4(10, 10, 5), &x, &y, 0, 0));
    EXPECT_NEAR(x, 100, 1e-3f);
    EXPECT_NEAR(y, 0, 1e-3f);
    // The ray back through that pixel, whatever the focus distance.
    const CameraRay r = rayOf(c, x, y);
    const float len = std::sqrt(100 + 100 + 25.0f);
    expectVec(r.direction, 10 / len, 10 / len, 5 / len, 1e-5f);
    const Vector4 p = c.projectPoint(Vector4(1, 2, 0.5f));
    EXPECT_FLOAT_EQ(p.z, 0.5f);
    EXPECT_FLOAT_EQ(p.w, 0.5f);
    EXPECT_NEAR(p.x, 50 + 0.5f / 0.02f, 1e-3f);
    // A pixel aspect of 0 counts as 1; a zoom scales the image plane.
    c.setup(100, 50, kPi / 2, 0.0f, 0.0f, 1.0f, 0.0f, false, 6, 0.0f, 0.0f, 2.0f);
    EXPECT_NEAR(c.scaleX, 0.04f, 1e-7f);
    EXPECT_NEAR(c.scaleY, -0.04f, 1e-7f);
    // Fields of view at or past pi and an empty image keep finite scales.
    c.setup(100, 50, kPi, 1.0f, 0.0f, 1.0f, 0.0f, false, 6, 0.0f, 0.0f, 1.0f);
    EXPECT_TRUE(std::isfinite(c.scaleX));
    EXPECT_GT(c.scaleX, 0.0f);
    c.setup(0, 0, kPi / 2, 1.0f, 0.0f, 1.0f, 0.0f, false, 6, 0.0f, 0.0f, 1.0f);
    EXPECT_EQ(c.scaleX, 0.0f);
    EXPECT_TRUE(c.mapToScreen(Vector4(1, 10, 1), &x, &y, 0, 0));
    EXPECT_TRUE(std::isfinite(x) && std::isfinite(y));
}

TEST(CameraModels, PinholeLensSamplesMoveTheOriginOnly) {
    KUtils::PinholeCamera c;
    c.setup(100, 100, kPi / 2, 1.0f, 0.5f, 10.0f, 0.0f, false, 6, 0.0f, 0.0f, 1.0f);
    CameraRay r;
    ASSERT_TRUE(c.getRay(50, 50, 1.0f, 0.0f, &r, nullptr));
    expectVec(r.origin, 0.5f, 0, 0);
    // Every lens point's ray through the centre meets the focus plane at the
    // same point.
    const float t = 10.0f / r.direction.y;
    expectVec(r.origin + r.direction * t, 0, 10, 0, 1e-4f);
    // Blades: with u = 1 the lens point lies on the polygon edge.
    c.setup(100, 100, kPi / 2, 1.0f, 1.0f, 10.0f, 0.0f, true, 4, 0.0f, 0.0f, 1.0f);
    ASSERT_TRUE(c.getRay(50, 50, 1.0f, 0.125f, &r, nullptr));
    expectVec(r.origin, 0.5f, 0, 0.5f, 1e-5f);
    // Center bias 1 gives the exponent 1/2; negative bias 1 - B.
    c.setup(100, 100, kPi / 2, 1.0f, 1.0f, 10.0f, 1.0f, false, 0, 0.0f, 0.0f, 1.0f);
    EXPECT_FLOAT_EQ(c.centerBiasExponent, 0.5f);
    c.setup(100, 100, kPi / 2, 1.0f, 1.0f, 10.0f, -1.0f, false, 0, 0.0f, 0.0f, 1.0f);
    EXPECT_FLOAT_EQ(c.centerBiasExponent, 2.0f);
}
