// Mesher cameras: the view record, the shared rules, the four cameras and the
// factory by renderer camera type.
#include "camera_fixtures.h"

#include "tests/support/alloc_check.h"
#include "tools/mainplugin/mesher_record.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <vector>

using namespace camera_test;

namespace {

// Gives null when the object is of another class, which the tests use to tell which camera the
// factory chose. Ownership stays with the caller, so a unique_ptr passes its get().
template<class T>
T* as(MesherCamera* c) {
    return dynamic_cast<T*>(c);
}

// Fills in the factory's long argument list so that each test names just what it varies. The axis
// comes last here but fourth in the factory call, and the caller owns the returned camera. The
// record may be null.
MesherCamera* make(int type, const MesherViewParams& v, const OceanMesherRecord* record = nullptr, float F = 1800.0f,
                   float Z = 1.0f, float degrees = 45.0f, bool widthOn = false, float width = 0.0f, int axis = 2) {
    return createMesherCameraForType(type, &v, F, Z, axis, degrees, true, 2.0f, 1.0f, widthOn, width, record);
}

// A camera whose plane hits follow a script.
class ScriptedCamera : public MesherCamera {
public:
    // Must be set before the first plane query: calling an empty std::function throws.
    std::function<bool(float, float)> hits;
    // The counters are mutable because the overridden queries are const. This one is never reset,
    // so the checks for zero queries have to come before the first real walk.
    mutable int queries = 0;
    // Queried pixels in call order, truncated to integers. The order matters, because the sampling
    // test tells row queries from column queries by their position in this list.
    mutable std::vector<std::pair<int, int>> points;
    float* worldToScreen(float* r, const float*) const override { return r; }
    float* screenToRay(float* r, float, float) const override { return r; }
    // The axis and the plane's position are ignored; the script decides from the pixel alone.
    bool intersectPlane(float x, float y, float, int, float* result) const override {
        ++queries;
        points.push_back({int(x), int(y)});
        result[0] = x;
        return hits(x, y);
    }
    bool isValid() const override { return true; }
};

// A model that counts its screen mappings.
class CountingModel : public KUtils::PinholeCamera {
public:
    // Counts calls, not successes, so a point that the model cannot map counts as well.
    mutable int maps = 0;
    // Passes on to the real pinhole mapping, so the counting leaves the screen points as they
    // would be without it.
    bool mapToScreen(const KUtils::Vector4& p, float* x, float* y, float u, float v) const override {
        ++maps;
        return KUtils::PinholeCamera::mapToScreen(p, x, y, u, v);
    }
};

}  // namespace

// Pins the byte layout: two ints (8), eight three-float vectors (96), three floats (12) and two
// 48-byte matrices make 212. A member added, removed or moved shifts the offsets that follow it
// and fails here.
TEST(MesherViewRecord, LayoutAndFreshValues) {
    MesherViewParams v;
    EXPECT_EQ(sizeof(MesherViewParams), 212u);
    EXPECT_EQ(offsetof(MesherViewParams, width), 0u);
    EXPECT_EQ(offsetof(MesherViewParams, height), 4u);
    EXPECT_EQ(offsetof(MesherViewParams, position), 8u);
    EXPECT_EQ(offsetof(MesherViewParams, meshPosition), 20u);
    EXPECT_EQ(offsetof(MesherViewParams, direction), 32u);
    EXPECT_EQ(offsetof(MesherViewParams, up), 44u);
    EXPECT_EQ(offsetof(MesherViewParams, right), 56u);
    EXPECT_EQ(offsetof(MesherViewParams, meshDirection), 68u);
    EXPECT_EQ(offsetof(MesherViewParams, meshUp), 80u);
    EXPECT_EQ(offsetof(MesherViewParams, meshRight), 92u);
    EXPECT_EQ(offsetof(MesherViewParams, fov), 104u);
    EXPECT_EQ(offsetof(MesherViewParams, verticalFov), 108u);
    EXPECT_EQ(offsetof(MesherViewParams, pixelAspect), 112u);
    EXPECT_EQ(offsetof(MesherViewParams, meshTransform), 116u);
    EXPECT_EQ(offsetof(MesherViewParams, inverseMeshTransform), 164u);
    EXPECT_EQ(v.width, 100);
    EXPECT_EQ(v.height, 100);
    EXPECT_EQ(v.direction, Point3(1, 0, 0));
    EXPECT_EQ(v.up, Point3(0, 0, 1));
    EXPECT_EQ(v.right, Point3(0, 1, 0));
    EXPECT_EQ(v.meshRight, Point3(0, 1, 0));
    EXPECT_EQ(v.fov, 60.0f);
    EXPECT_EQ(v.verticalFov, 60.0f);
    EXPECT_EQ(v.pixelAspect, 1.0f);
    EXPECT_TRUE(v.meshTransform.IsIdentity());
    EXPECT_TRUE(v.inverseMeshTransform.IsIdentity());
    // The record follows the virtual table pointer.
    MesherCameraDefault camera;
    // A base class with data, or a member placed before the record, would move it away from this
    // offset.
    EXPECT_EQ(reinterpret_cast<char*>(&camera.view) - reinterpret_cast<char*>(&camera), ptrdiff_t(sizeof(void*)));
}

TEST(MesherViewRecord, FrameFovAndTransform) {
    MesherViewParams v;
    Matrix3 T = ScaleMatrix(Point3(2, 2, 2));
    T.SetTrans(Point3(1, 2, 3));
    v.setFrame(Point3(1, 1, 1), Point3(0, 1, 0), Point3(0, 0, 1), Point3(1, 0, 0), T);
    // Scale first, then translation: 1 x 2 + (1, 2, 3) = (3, 4, 5). The direction below is scaled
    // too, to length 2, so mesher-space directions are not unit vectors.
    EXPECT_EQ(v.meshPosition, Point3(3, 4, 5));
    EXPECT_EQ(v.meshDirection, Point3(0, 2, 0));  // the direction rule: no translation
    v.setMesherTransform(T);
    // The inverse has to undo both parts, scale and translation, to bring the mesher position back
    // to (1, 1, 1).
    const Point3 back = v.inverseMeshTransform.PointTransform(Point3(3, 4, 5));
    EXPECT_NEAR(back.x, 1, 1e-6f);
    EXPECT_NEAR(back.y, 1, 1e-6f);
    EXPECT_NEAR(back.z, 1, 1e-6f);
    v.width = 200;
    v.height = 100;
    // The vertical angle scales with height over width: 1.0 x 100 / 200 = 0.5.
    v.setFovKeepAspect(1.0f);
    EXPECT_FLOAT_EQ(v.verticalFov, 0.5f);
    v.width = 0;
    // With width 0 there is no ratio to apply, so the horizontal angle is still stored while the
    // vertical one is not recomputed.
    v.setFovKeepAspect(2.0f);
    EXPECT_FLOAT_EQ(v.fov, 2.0f);
    EXPECT_FLOAT_EQ(v.verticalFov, 0.5f);  // left as it was
    v.setFov(0.3f, 0.4f);
    EXPECT_EQ(v.fov, 0.3f);
    EXPECT_EQ(v.verticalFov, 0.4f);
    // A singular transform gets the identity as inverse, never infinities.
    v.setMesherTransform(Matrix3(false));
    EXPECT_TRUE(v.inverseMeshTransform.IsIdentity());
}

// Axes outside 0 to 2, here 7 and -1, must fall back to the frame of axis 2 rather than leave the
// outputs unset.
TEST(MesherCameraRules, CanonicalAxesGiveRegularFrames) {
    struct Row {
        int axis;
        Point3 dir, up, right;
    } rows[] = {
        {2, Point3(0, 0, -1), Point3(0, 1, 0), Point3(1, 0, 0)},
        {1, Point3(0, -1, 0), Point3(0, 0, 1), Point3(1, 0, 0)},
        // +x is the viewing axis: right is +y instead, so the frame is not
        // singular.
        {0, Point3(-1, 0, 0), Point3(0, 0, 1), Point3(0, 1, 0)},
        {7, Point3(0, 0, -1), Point3(0, 1, 0), Point3(1, 0, 0)},
        {-1, Point3(0, 0, -1), Point3(0, 1, 0), Point3(1, 0, 0)},
    };
    for (const Row& r : rows) {
        Point3 d, u, rt;
        canonicalAxes(r.axis, &d, &u, &rt);
        EXPECT_EQ(d, r.dir) << r.axis;
        EXPECT_EQ(u, r.up) << r.axis;
        EXPECT_EQ(rt, r.right) << r.axis;
        // The triple product is zero exactly when the three vectors lie in one plane. Its sign is
        // not checked: it is -1 for axis 1 and 1 for axes 0 and 2, so the frames differ in
        // handedness.
        EXPECT_NE(d % (u ^ rt), 0.0f) << r.axis;
    }
}

// Covers which pixels the check visits, then its verdict. A row or column passes when its hits
// form at most one run touching an end, as when a horizon is crossed once.
TEST(MesherCameraRules, PlaneHitsContiguousSamplesThreeRowsAndColumns) {
    ScriptedCamera c;
    c.hits = [](float, float) { return true; };
    c.view.width = 2;
    c.view.height = 50;
    // A side of 2 pixels, in either direction, is accepted without a single plane query.
    EXPECT_TRUE(c.planeHitsContiguous(2, 0));
    EXPECT_EQ(c.queries, 0);
    c.view.width = 50;
    c.view.height = 2;
    EXPECT_TRUE(c.planeHitsContiguous(2, 0));
    EXPECT_EQ(c.queries, 0);

    // Rows first (whole rows at y = 0, s, 2s ...), then columns.
    // The first rows x w queries walk whole rows; the rest walk columns.
    auto sampled = [&](int w, int h, size_t rowCount, std::set<int>* rows, std::set<int>* columns) {
        // The camera keeps appending points, so each run must start from an empty list or the
        // index split below would be wrong.
        c.points.clear();
        c.view.width = w;
        c.view.height = h;
        // Relies on the script that hits everywhere: no line can fail, so the walk reaches the end
        // and the counts are complete.
        EXPECT_TRUE(c.planeHitsContiguous(2, 0));
        rows->clear();
        columns->clear();
        for (size_t i = 0; i < c.points.size(); ++i) {
            // For 10 x 100 with three rows, queries 0 to 29 belong to rows and 30 to 329 to
            // columns. Without the split, walking a row would put all ten x values into the column
            // set.
            if (i < rowCount * size_t(w))
                rows->insert(c.points[i].second);
            else
                columns->insert(c.points[i].first);
        }
    };
    std::set<int> rows, columns;
    // The step is 49 for 100 rows, giving 0, 49 and 98, and 4 for 10 columns, giving 0, 4 and 8.
    // Pixels where a row and a column cross are queried twice, so the total is 330 rather than the
    // number of distinct points.
    sampled(10, 100, 3, &rows, &columns);
    EXPECT_EQ(rows, (std::set<int>{0, 49, 98}));
    EXPECT_EQ(columns, (std::set<int>{0, 4, 8}));
    EXPECT_EQ(c.points.size(), size_t(3 * 10 + 3 * 100));
    // With 4 rows the step is 1, so four rows are walked instead of three: 40 row queries plus 12
    // column queries.
    sampled(10, 4, 4, &rows, &columns);
    EXPECT_EQ(rows, (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(c.points.size(), size_t(4 * 10 + 3 * 4));

    // Each broken script shows up in one direction only. In the last one row 0 misses throughout
    // and columns 0, 4 and 8 change at most once, so the gap at x = 3 to 6 is seen just in rows 49
    // and 98. A check of the first row alone would pass it.
    struct Script {
        std::function<bool(float, float)> hits;
        bool contiguous;
    } scripts[] = {
        {[](float, float) { return false; }, true},
        {[](float x, float) { return x < 5; }, true},               // hits, then misses
        {[](float x, float) { return x > 5; }, true},               // misses, then hits
        {[](float x, float) { return x < 3 || x > 6; }, false},     // a horizon crossed twice in a row
        {[](float, float y) { return y < 20 || y > 60; }, false},   // twice in a column
        {[](float x, float y) { return y > 1 && (x < 3 || x > 6); }, false},
    };
    // Puts back the size after the 4-row run; the script that breaks between y = 20 and 60 needs
    // the taller image.
    c.view.width = 10;
    c.view.height = 100;
    for (size_t i = 0; i < sizeof scripts / sizeof scripts[0]; ++i) {
        c.hits = scripts[i].hits;
        EXPECT_EQ(c.planeHitsContiguous(2, 0), scripts[i].contiguous) << i;
    }
}

TEST(MesherCameraDefault, EdgeCaseTable) {
    MesherCameraDefault c;
    c.setup(viewAlongY(100, 100, kPi / 2));
    // At a field of view of pi/2 the half width spans a tangent of 1, so x = 50 + 50 * sideways /
    // |depth|. The point (10, -10, 0) still lands at 100: behind the eye the sides are not
    // swapped, and just the sign of the depth tells the two cases apart.
    struct Row {
        Point3 p;
        float x, y, depth;
    } rows[] = {
        {Point3(0, 10, 0), 50, 50, 10},   {Point3(10, 10, 0), 100, 50, 10}, {Point3(0, 10, 10), 50, 0, 10},
        {Point3(0, -10, 0), 50, 50, -10}, {Point3(10, -10, 0), 100, 50, -10},
    };
    for (const Row& r : rows) {
        float s[3];
        EXPECT_EQ(c.worldToScreen(s, &r.p.x), s);
        expectNear3(s, r.x, r.y, r.depth);
    }
    float ray[3];
    c.screenToRay(ray, 50, 50);
    expectNear3(ray, 0, 1, 0);
    // A point in the eye plane lands on the centre, at depth 0.
    const Point3 side(5, 0, 3);
    float s[3];
    c.worldToScreen(s, &side.x);
    expectNear3(s, 50, 50, 0);
}

TEST(MesherCameraDefault, PlaneHitsAndMisses) {
    MesherCameraDefault c;
    c.setup(viewAlongY(100, 100, kPi / 2, Point3(0, 0, 10)));
    float hit[3] = {7, 7, 7};
    // The bottom edge looks 45 degrees down, so from height 10 the ray meets z = 0 after 10 units
    // along y.
    ASSERT_TRUE(c.intersectPlane(50, 100, 0.0f, 2, hit));
    expectNear3(hit, 0, 10, 0);
    const float untouched[3] = {7, 7, 7};
    // Filled with a marker value and shared by all four failing calls: a miss must leave the
    // caller's buffer as it was.
    float result[3] = {7, 7, 7};
    // Parallel: the centre ray runs along y.
    EXPECT_FALSE(c.intersectPlane(50, 50, 0.0f, 2, result));
    // Behind: the upper half looks away from z = 0.
    EXPECT_FALSE(c.intersectPlane(50, 10, 0.0f, 2, result));
    // Not an axis.
    EXPECT_FALSE(c.intersectPlane(50, 100, 0.0f, 3, result));
    EXPECT_FALSE(c.intersectPlane(50, 100, 0.0f, -1, result));
    expectNear3(result, untouched[0], untouched[1], untouched[2], 0);
}

TEST(MesherCameraDefault, PixelAspectHalvesTheVerticalStep) {
    MesherViewParams v = viewAlongY(100, 100, kPi / 2);
    MesherCameraDefault square, tall;
    // Set up before the aspect changes, so this camera keeps square pixels.
    square.setup(v);
    v.pixelAspect = 2.0f;
    tall.setup(v);
    // The slope is 2 / 10, so the square camera puts the point 10 pixels above the centre (y = 40)
    // and the other one 20 pixels (y = 30).
    const Point3 above(0, 10, 2);
    float a[3], b[3];
    square.worldToScreen(a, &above.x);
    tall.worldToScreen(b, &above.x);
    EXPECT_NEAR(50 - b[1], 2 * (50 - a[1]), 1e-3f);
    // A field of view of 0 or at pi gives finite screen points.
    v.fov = 0.0f;
    MesherCameraDefault zero;
    zero.setup(v);
    zero.worldToScreen(a, &above.x);
    EXPECT_TRUE(std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]));
    v.fov = kPi;
    MesherCameraDefault wide;
    wide.setup(v);
    wide.worldToScreen(a, &above.x);
    EXPECT_TRUE(std::isfinite(a[0]) && std::isfinite(a[1]));
}

TEST(MesherCameraDome, EdgeCaseTable) {
    MesherCameraKeltoDome c;
    MesherViewParams v = viewAlongY(200, 200, kPi);
    c.setup(v);
    EXPECT_FALSE(c.mirrorX);
    EXPECT_FALSE(c.mirrorY);
    // Distance from the centre grows linearly with the angle from the axis, 100 pixels for each 90
    // degrees. 135 degrees therefore gives 150 pixels, beyond the border. Straight ahead and
    // straight behind share the centre.
    struct Row {
        Point3 p;
        float x, y;
    } rows[] = {
        {Point3(0, 5, 0), 100, 100},                          // on the axis: centre
        {Point3(5, 0, 0), 200, 100},                          // 90 degrees right: the border
        {Point3(5, -5, 0), 100 + 1.5f * 100, 100},            // 135 degrees: off the image
        {Point3(0, -5, 0), 100, 100},                         // straight behind: centre
        {Point3(0, 0, 5), 100, 0},                            // 90 degrees up: the top border
    };
    for (const Row& r : rows) {
        float s[3];
        c.worldToScreen(s, &r.p.x);
        EXPECT_NEAR(s[0], r.x, 1e-3f) << r.p.x << " " << r.p.y << " " << r.p.z;
        EXPECT_NEAR(s[1], r.y, 1e-3f) << r.p.x << " " << r.p.y << " " << r.p.z;
        // The third value is the distance to the point, not a signed depth as in the default
        // camera, so it stays positive behind the eye.
        EXPECT_NEAR(s[2], r.p.Length(), 1e-4f);
    }
    // Screen directions: the centre looks ahead, the border sideways.
    const Point3 ahead = c.screenDirection(100, 100), side = c.screenDirection(200, 100);
    EXPECT_NEAR(ahead.y, 1, 1e-6f);
    EXPECT_NEAR(side.x, 1, 1e-6f);
    // A field of view below 1e-4 maps everything to (0, 0, 1).
    v.fov = 0.0f;
    c.setup(v);
    float s[3];
    const Point3 p(1, 2, 3);
    c.worldToScreen(s, &p.x);
    // The tolerance is 0 because these are fixed values, not the result of a calculation.
    expectNear3(s, 0, 0, 1, 0);
    // An empty image gives finite directions.
    v.fov = kPi;
    v.width = v.height = 0;
    c.setup(v);
    // Width and height are both 0 here, so dividing by the image size unguarded would give
    // infinities or NaN.
    const Point3 d = c.screenDirection(3, 4);
    EXPECT_TRUE(std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z));
}

TEST(MesherCameraDome, MirroredMesherTransformMirrorsX) {
    const Matrix3 mirror = ScaleMatrix(Point3(-1, 1, 1));
    MesherCameraKeltoDome plain, mirrored;
    plain.setup(viewAlongY(200, 200, kPi));
    mirrored.setup(viewAlongY(200, 200, kPi, Point3(), mirror));
    EXPECT_TRUE(mirrored.mirrorX);
    // The mirrored camera takes its points in mesher space, so it is given (-3, 5, 1) where the
    // plain one gets (3, 5, 1).
    const Point3 world(3, 5, 1);
    const Point3 meshPoint = mirror.PointTransform(world);
    float a[3], b[3];
    plain.worldToScreen(a, &world.x);
    mirrored.worldToScreen(b, &meshPoint.x);
    EXPECT_NEAR(b[0] - 100, -(a[0] - 100), 1e-3f);
    EXPECT_NEAR(b[1], a[1], 1e-3f);
    // The ray back follows the mirror.
    float ray[3];
    mirrored.screenToRay(ray, b[0], b[1]);
    // Comparing the ray with the point itself works because the camera sits at the origin, which
    // the mirror leaves in place. Both are normalised since just the direction is compared.
    const Point3 n = P(ray).Normalize(), expect = meshPoint.Normalize();
    EXPECT_NEAR(n.x, expect.x, 1e-4f);
    EXPECT_NEAR(n.y, expect.y, 1e-4f);
    EXPECT_NEAR(n.z, expect.z, 1e-4f);
}

TEST(MesherCameraOverride, ApproximatorTypesNeverAskTheModel) {
    const MesherViewParams v = viewAlongY(64, 48, 1.2f);
    // Type 8 is the contrast case: it has no approximator, so the same two points must reach the
    // model twice.
    for (int type : {2, 3, 5, 6, 8, 9}) {
        std::unique_ptr<MesherCamera> camera(make(type, v));
        MesherCameraKeltoOverride* o = as<MesherCameraKeltoOverride>(camera.get());
        ASSERT_NE(o, nullptr) << type;
        auto* spy = new (std::nothrow) CountingModel;
        ASSERT_NE(spy, nullptr);
        spy->setup(64, 48, 1.2f, 1.0f, 0.0f, 1.0f, 0.0f, false, 6, 0.0f, 0.0f, 1.0f);
        // The camera owns its model, so the old one is freed before the counting one takes its
        // place and is later deleted with the camera.
        delete o->model;
        o->model = spy;
        float s[3];
        // One point ahead and one behind the eye, since neither side may fall back on the model.
        const Point3 p(1, 10, 0.5f), behind(1, -10, 0.5f);
        o->worldToScreen(s, &p.x);
        o->worldToScreen(s, &behind.x);
        if (type == 8) {
            EXPECT_EQ(spy->maps, 2);
            expectNear3(s, 0, 0, behind.Length());  // behind the pinhole: (0, 0)
        } else {
            EXPECT_EQ(spy->maps, 0) << type;
        }
    }
}

TEST(MesherCameraPhysical, ShiftLeansTheCentreRay) {
    MesherCameraPhysical c;
    const float tilt[2] = {0, 0}, shift[2] = {0.1f, 0};
    c.setup(viewAlongY(100, 100, kPi / 2), tilt, shift, 1.0f, 1.0f, 1800.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    float ray[3];
    c.screenToRay(ray, 50, 50);
    const Point3 expect = Point3(-0.1f, 1, 0).Normalize();
    expectNear3(ray, expect.x, expect.y, expect.z, 1e-5f);
    // The stored direction keeps its raw length; the ray returned for a pixel is normalised.
    EXPECT_EQ(c.view.direction, Point3(-0.1f, 1, 0));
    EXPECT_EQ(c.shift[0], 0.1f);
    // A point behind the pinhole goes through the sphere approximator.
    const Point3 behind(3, -10, 0);
    float s[3];
    c.worldToScreen(s, &behind.x);
    // This approximator reaches the border at half the field of view, 45 degrees, and the point is
    // more than 90 degrees off the axis.
    EXPECT_GT(s[0], 100.0f);  // to the right, beyond the border
    EXPECT_NEAR(s[2], behind.Length(), 1e-4f);
    // Tilt turns the image plane: the up axis leans forward.
    const float tilted[2] = {0, 0.2f}, none[2] = {0, 0};
    c.setup(viewAlongY(100, 100, kPi / 2), tilted, none, 1.0f, 1.0f, 1800.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    // The second tilt value times the viewing direction is added to the up axis, which is not
    // normalised afterwards.
    EXPECT_EQ(c.view.up, Point3(0, 0.2f, 1));
    EXPECT_TRUE(c.isValid());
}

TEST(MesherCameraFactory, TypeTable) {
    const MesherViewParams v = viewAlongY(640, 480, 1.0f);
    // Numbers on both sides of the known range 1 to 10 must give the default camera, not null.
    for (int type : {-1, 0, 11, 1000}) {
        std::unique_ptr<MesherCamera> c(make(type, v));
        EXPECT_NE(as<MesherCameraDefault>(c.get()), nullptr) << type;
    }
    // For domes the last column is not checked, as the loop moves on before reaching it. Types 1
    // and 6 do get a camera, but one that reports itself as not valid.
    struct Row {
        int type;
        bool dome, valid, approximator;
    } rows[] = {
        {1, false, false, false}, {2, false, true, true},  {3, false, true, true}, {4, true, true, false},
        {5, false, true, true},   {6, false, false, true}, {7, false, true, false}, {8, false, true, false},
        {9, false, true, true},   {10, true, true, false},
    };
    for (const Row& r : rows) {
        std::unique_ptr<MesherCamera> c(make(r.type, v, nullptr, 1800, 1, 45));
        ASSERT_NE(c, nullptr) << r.type;
        EXPECT_EQ(c->isValid(), r.valid) << r.type;
        if (r.dome) {
            EXPECT_NE(as<MesherCameraKeltoDome>(c.get()), nullptr) << r.type;
            continue;
        }
        auto* o = as<MesherCameraKeltoOverride>(c.get());
        ASSERT_NE(o, nullptr) << r.type;
        EXPECT_EQ(o->approximator.get() != nullptr, r.approximator) << r.type;
        if (r.approximator) {
            // The camera must be the sole holder: a count above 1 would mean that the factory kept
            // a share.
            EXPECT_EQ(o->approximator.useCount(), 1) << r.type;
        }
        // The model has the view's frame.
        EXPECT_NEAR(o->model->position.x, 0.0f, 0.0f);
        EXPECT_EQ(o->view.width, 640);
    }
}

TEST(MesherCameraFactory, DomeSizesAndOrthographicWidth) {
    const MesherViewParams v = viewAlongY(640, 480, 1.0f, Point3(1, 2, 30));
    // The view is 640 x 480, but both domes are square: type 4 takes the longer side and type 10 a
    // larger one.
    std::unique_ptr<MesherCamera> four(make(4, v)), ten(make(10, v));
    EXPECT_EQ(four->view.width, 640);
    EXPECT_EQ(four->view.height, 640);
    EXPECT_EQ(ten->view.width, 1440);
    EXPECT_EQ(ten->view.height, 1440);
    // The dome copy looks down the plane axis with a field of view of
    // 3.1415925 from the same position.
    EXPECT_EQ(four->view.direction, Point3(0, 0, -1));
    EXPECT_EQ(four->view.fov, 3.1415925f);
    EXPECT_EQ(four->view.verticalFov, 3.1415925f);
    EXPECT_EQ(four->view.position, Point3(1, 2, 30));
    // Axis 0 follows the same table as canonicalAxes and looks down -x. The view's own direction,
    // +y, is not used for these domes.
    std::unique_ptr<MesherCamera> alongX(make(4, v, nullptr, 1800, 1, 45, false, 0, 0));
    EXPECT_EQ(alongX->view.direction, Point3(-1, 0, 0));

    MesherViewParams o = viewAlongY(200, 100, kPi / 2);
    std::unique_ptr<MesherCamera> ortho(make(7, o, nullptr, 1800, 1));
    auto* model = dynamic_cast<KUtils::OrthoCamera*>(as<MesherCameraKeltoOverride>(ortho.get())->model);
    ASSERT_NE(model, nullptr);
    // 2 x 1800 x tan(pi/4) = 3600; the height follows the image shape, 3600 x 100 / 200 = 1800.
    EXPECT_NEAR(model->viewWidth, 3600.0f, 1e-2f);
    EXPECT_NEAR(model->viewHeight, 1800.0f, 1e-2f);
    std::unique_ptr<MesherCamera> given(make(7, o, nullptr, 1800, 1, 45, true, 50.0f));
    model = dynamic_cast<KUtils::OrthoCamera*>(as<MesherCameraKeltoOverride>(given.get())->model);
    // A given width replaces the derived one. The heights below start from it: 50 x 100 / 200 =
    // 25, halved to 12.5 by pixel aspect 2.
    EXPECT_EQ(model->viewWidth, 50.0f);
    // Pixel aspect 2 halves the height; 0 counts as 1.
    o.pixelAspect = 2.0f;
    std::unique_ptr<MesherCamera> tall(make(7, o, nullptr, 1800, 1, 45, true, 50.0f));
    EXPECT_EQ(dynamic_cast<KUtils::OrthoCamera*>(as<MesherCameraKeltoOverride>(tall.get())->model)->viewHeight,
              12.5f);
    o.pixelAspect = 0.0f;
    std::unique_ptr<MesherCamera> zero(make(7, o, nullptr, 1800, 1, 45, true, 50.0f));
    EXPECT_EQ(dynamic_cast<KUtils::OrthoCamera*>(as<MesherCameraKeltoOverride>(zero.get())->model)->viewHeight,
              25.0f);
}

TEST(MesherCameraFactory, PanoramaSwitchesToADomeOnABackwardRay) {
    OceanMesherRecord record;
    record.marginFraction = 0.0f;
    // 100 x 100 with b = 20: x runs from -20 to 120, a = (x - 50) fov / 100.
    // fov 1.2: the widest angle is 0.84 < pi/2, every ray looks forward.
    MesherViewParams v = viewAlongY(100, 100, 1.2f);
    std::unique_ptr<MesherCamera> forward(make(9, v, &record, 1800, 1, 60));
    ASSERT_NE(as<MesherCameraKeltoOverride>(forward.get()), nullptr);
    EXPECT_NE(as<MesherCameraKeltoOverride>(forward.get())->approximator.get(), nullptr);
    // fov 2.4: 70 x 2.4 / 100 = 1.68 > pi/2 at the margin column only.
    v.fov = 2.4f;
    std::unique_ptr<MesherCamera> widened(make(9, v, &record, 1800, 1, 60));
    auto* dome = as<MesherCameraKeltoDome>(widened.get());
    ASSERT_NE(dome, nullptr);
    // 3.1415925 / max(V, fov) * max(w, h), truncated.
    EXPECT_EQ(dome->view.width, int(3.1415925f / 2.4f * 100.0f));
    // 3.1415925 / 2.4 x 100 is about 130.9, so both sides are 130.
    EXPECT_EQ(dome->view.height, dome->view.width);
    // Without the margin the same view stays a panorama: b = 0 for a 4 x 4
    // view; the margin fraction widens it again.
    MesherViewParams small = viewAlongY(4, 4, 2.4f);
    // The border is 2 columns from the centre, at 2 x 2.4 / 4 = 1.2, still below pi/2. A ray turns
    // backward from about 2.62 columns on, so a margin of one column is enough to bring in the
    // dome.
    std::unique_ptr<MesherCamera> narrow(make(9, small, &record, 1800, 1, 30));
    EXPECT_NE(as<MesherCameraKeltoOverride>(narrow.get()), nullptr);
    record.marginFraction = 0.5f;
    std::unique_ptr<MesherCamera> wide(make(9, small, &record, 1800, 1, 30));
    EXPECT_NE(as<MesherCameraKeltoDome>(wide.get()), nullptr);
    // A wild margin cannot make the walk endless or overflow.
    record.marginFraction = 1e30f;
    std::unique_ptr<MesherCamera> wild(make(9, small, &record, 1800, 1, 30));
    EXPECT_NE(wild, nullptr);
}

// Fails one allocation per run, moving the failure one step further each time, until a run
// finishes without meeting it. Every allocation made by the factory is thus failed once for each
// type.
TEST(MesherCameraFactory, AllocationFailureAtEachStepGivesNullOrADefaultWithoutLeaks) {
    const MesherViewParams v = viewAlongY(64, 48, 1.0f);
    OceanMesherRecord record;
    for (int type = 0; type <= 10; ++type) {
        for (int skip = 0;; ++skip) {
            test_support::LiveBlocks live;
            // The failure counter runs on across tests, so a hit is detected by comparing it with
            // its value before the call.
            const int64_t failedBefore = kelto_test::stats().failedAllocs;
            MesherCamera* c;
            {
                // The scope covers the factory call alone, so neither the checks nor the deletion
                // can use up the planned failure.
                kelto_test::FaultScope fault(1, skip);
                c = make(type, v, &record);
            }
            const bool faultHit = kelto_test::stats().failedAllocs > failedBefore;
            if (c) {
                // A model that could not be made leaves the default camera;
                // everything else that fails gives null.
                if (faultHit) {
                    EXPECT_NE(as<MesherCameraDefault>(c), nullptr) << type << " " << skip;
                }
                // Must come before the leak check, which counts the camera's own blocks too.
                delete c;
            }
            live.expectLeakFree();
            // The skip count has passed the last allocation, so nothing failed and null is no
            // longer acceptable.
            if (!faultHit) {
                EXPECT_NE(c, nullptr) << type;
                break;
            }
            // Bounds the loop in case the failure keeps being hit.
            ASSERT_LT(skip, 10) << type;
        }
    }
}

TEST(MesherCameraFactory, SharedHandleDeletesWithTheLastRelease) {
    test_support::LiveBlocks live;
    {
        // The inner block destroys the remaining handles before the leak check. Copying and
        // assigning share one count, so the three handles give 3.
        ApproximatorHandle a;
        ASSERT_TRUE(a.adopt(new (std::nothrow) MapToScreenApproximatorSphere));
        ApproximatorHandle b(a), c;
        c = b;
        EXPECT_EQ(a.useCount(), 3);
        b.release();
        EXPECT_EQ(a.useCount(), 2);
        EXPECT_EQ(b.get(), nullptr);
        // Self-assignment must leave the count at 2: dropping the old share without care could
        // delete the object that is about to be kept.
        ApproximatorHandle& alias = c;
        c = alias;
        EXPECT_EQ(a.useCount(), 2);
    }
    live.expectLeakFree();
    // No room for the use count: the approximator goes too.
    ApproximatorHandle h;
    // Allocated before the failure is armed, so the allocation that fails is the one for the use
    // count inside adopt.
    auto* approximator = new (std::nothrow) MapToScreenApproximatorSphere;
    {
        kelto_test::FaultScope fault(1);
        // adopt takes ownership even when it returns false, so the caller must not delete the
        // pointer afterwards.
        EXPECT_FALSE(h.adopt(approximator));
    }
    EXPECT_EQ(h.get(), nullptr);
    live.expectLeakFree();
}
