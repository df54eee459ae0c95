// The renderer query exports over the renderer stand-in, linked statically.
#include "kelto_render_max/host/renderer_queries.h"
#include "kelto_render_max/utils/cdl_string.h"
#include "platform/kelto/kelto_assets.h"
#include "tests/host/queries/renderer_scene.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cstdio>

using CDLUtils::CdlString;
using queries_test::CurrentRenderer;
using queries_test::RecordedSceneTransform;
using queries_test::sameMatrix;
using queries_test::xform;

namespace {

// A host shading context that is not the renderer's.
class ForeignShadeContext : public ShadeContext {
public:
    // The queries must tell contexts apart by class ID, as this one still derives from
    // ShadeContext.
    Class_ID ClassID() override { return Class_ID(0x777f469e, 0x4b0675f3); }
};

}  // namespace

TEST(RendererQueries, WithoutARenderEveryQueryAnswersItsDefaults) {
    // Relies on every earlier test having cleared the global renderer, which CurrentRenderer does
    // in its destructor.
    ASSERT_EQ(KUtils::getRenderGlobalContext()->getCurrentRenderer(), nullptr);
    INode node(u"Sim01");
    ASSERT_TRUE(node.SetNodeTM(0, TransMatrix(Point3(1, 2, 3))));

    int start = -7, end = -7;
    bool velocity = true;
    EXPECT_FALSE(acquireMotionBlurSettingsKelto(320, &node, &start, &end, &velocity));
    EXPECT_EQ(start, 320);
    EXPECT_EQ(end, 320);
    EXPECT_FALSE(velocity);
    EXPECT_FALSE(isKeltoDRServer());

    // Starts as a scale of 9 so that an output left unwritten cannot pass for the node's
    // transform.
    Matrix3 out = ScaleMatrix(Point3(9, 9, 9));
    getSimulatorTFormIncludingXFormKelto(&node, 0, &out);
    EXPECT_TRUE(sameMatrix(out, TransMatrix(Point3(1, 2, 3))));

    CdlString path("/no/such/asset.vdb");
    checkKeltoAssetPath(&path);
    EXPECT_STREQ(path.c_str(), "/no/such/asset.vdb");
}

// One row of the shutter table. The interval values count only when the flag before them is set.
struct ShutterCase {
    const char* name;
    int motionBlur;
    float centre, duration;  // frames
    bool rendererInterval;
    double intervalStart, intervalEnd;
    bool nodeInterval;
    double nodeStart, nodeEnd;
    int elementType;  // 0: no element
    int t;
    bool result;
    int start, end;
    bool velocity;
};

TEST(RendererQueries, MotionBlurSettingsAndShutterInterval) {
    const double kNone = 0;
    // With 160 ticks a frame, the late centre lies at 0.5 * 160 = 80 with 40 ticks to each side,
    // giving 40 to 120. The early centre lies at -48 with 20 to each side, giving offsets -68 and
    // -28 from time 160. Set intervals are absolute: 10.9 and -5.7 become 10 and -5 without t
    // being added, where rounding down would give -6. A node's interval goes before the
    // renderer's, and the return value follows motionBlur alone.
    const ShutterCase cases[] = {
        {"off still fills the shutter", 0, 0.0f, 1.0f, false, kNone, kNone, false, kNone, kNone, 0, 1000, false, 920,
         1080, false},
        {"on, centred frame", 1, 0.0f, 1.0f, false, kNone, kNone, false, kNone, kNone, 0, 1000, true, 920, 1080, false},
        {"late centre", 1, 0.5f, 0.5f, false, kNone, kNone, false, kNone, kNone, 0, 0, true, 40, 120, false},
        {"early centre truncates towards zero", 1, -0.3f, 0.25f, false, kNone, kNone, false, kNone, kNone, 0, 160,
         true, 160 - 68, 160 - 28, false},
        {"renderer interval, truncated", 1, 0.0f, 1.0f, true, 10.9, -5.7, false, kNone, kNone, 0, 1000, true, 10,
         -5, false},
        {"node interval wins", 0, 0.0f, 1.0f, true, 10.0, 20.0, true, 300.75, 460.25, 0, 1000, false, 300, 460,
         false},
        {"velocity element", 1, 0.0f, 1.0f, false, kNone, kNone, false, kNone, kNone, 113, 0, true, -80, 80, true},
        {"another element", 1, 0.0f, 1.0f, false, kNone, kNone, false, kNone, kNone, 112, 0, true, -80, 80, false},
    };
    for (const ShutterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before SetTicksPerFrame, because its constructor saves the value that its
        // destructor restores. A new renderer for each row keeps settings and intervals from
        // leaking into the next.
        CurrentRenderer current;
        SetTicksPerFrame(160);  // 4800 ticks a second at 30 frames a second
        INode node(u"Sim01");
        KUtils::KRendererSettings& settings = current.renderer.getSettings();
        settings.motionBlur = c.motionBlur;
        settings.mbCentre = c.centre;
        settings.mbDuration = c.duration;
        if (c.rendererInterval) current.renderer.setMotionBlurInterval(c.intervalStart, c.intervalEnd);
        if (c.nodeInterval) current.renderer.setNodeMotionBlurInterval(&node, c.nodeStart, c.nodeEnd);
        // A second element of another type joins the list, so the velocity answer has to come from
        // the type and not from the list merely being filled.
        if (c.elementType) {
            current.renderer.getCore().addRenderElement(c.elementType, "element");
            current.renderer.getCore().addRenderElement(101, "diffuse");
        }
        int start = 0, end = 0;
        // Starts as the opposite of the expected answer, so the query must write it in both cases.
        bool velocity = !c.velocity;
        EXPECT_EQ(acquireMotionBlurSettingsKelto(c.t, &node, &start, &end, &velocity), c.result);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(velocity, c.velocity);
    }
}

TEST(RendererQueries, AnotherNodesIntervalIsNotUsed) {
    CurrentRenderer current;
    SetTicksPerFrame(160);
    INode node(u"Sim01"), other(u"Sim02");
    // The interval is stored for the other node, so 1 and 2 must not turn up in the answer for
    // this one.
    current.renderer.setNodeMotionBlurInterval(&other, 1, 2);
    int start = 0, end = 0;
    bool velocity = false;
    acquireMotionBlurSettingsKelto(0, &node, &start, &end, &velocity);
    // Half a frame is 80 ticks, so the shutter reaches 40 ticks to each side of time 0.
    EXPECT_EQ(start, -40);  // default duration of half a frame
    EXPECT_EQ(end, 40);
    acquireMotionBlurSettingsKelto(0, nullptr, &start, &end, &velocity);
    EXPECT_EQ(start, -40);
}

TEST(RendererQueries, ShadingContextTimeAndThreadOnlyFromTheRenderersContext) {
    CurrentRenderer current;
    KUtils::KeltoThreadData thread(&current.renderer.getCore(), 5, 8);
    KUtils::KeltoContext ray;
    ray.threadData = &thread;
    KUtils::KeltoShadeContext sc;
    sc.context = &ray;
    sc.rayTime = 0.375;

    float time = -1;
    int index = -1;
    getKeltoMotionBlurTime(sc, &time);
    getKeltoThreadIndex(sc, &index);
    EXPECT_FLOAT_EQ(time, 0.375f);
    EXPECT_EQ(index, 5);

    ForeignShadeContext foreign;
    ShadeContext plain;
    // The cast gives both list entries the same pointer type, which the braced list needs for its
    // type to be deduced.
    for (ShadeContext* other : {static_cast<ShadeContext*>(&foreign), &plain}) {
        time = -1;
        index = -1;
        getKeltoMotionBlurTime(*other, &time);
        getKeltoThreadIndex(*other, &index);
        // For a foreign context the outputs are left as they were; no default is written, so
        // callers must set their own beforehand.
        EXPECT_EQ(time, -1);
        EXPECT_EQ(index, -1);
    }

    // A context without thread data has no thread to tell.
    ray.threadData = nullptr;
    // The index is still -1 from the loop above, so this checks that a missing link in the pointer
    // chain leaves it alone. The next call removes the link before it.
    getKeltoThreadIndex(sc, &index);
    EXPECT_EQ(index, -1);
    sc.context = nullptr;
    getKeltoThreadIndex(sc, &index);
    EXPECT_EQ(index, -1);
}

TEST(RendererQueries, DistributedRenderingServerFlag) {
    CurrentRenderer current;
    EXPECT_FALSE(isKeltoDRServer());
    // The flag is changed while the renderer stays current, so the query has to read the settings
    // on each call and cannot keep an earlier answer.
    current.renderer.getSettings().drServer = 1;
    EXPECT_TRUE(isKeltoDRServer());
}

// A node whose object is a derived object over a mesh, ready to take modifiers. No renderer is
// made current here; tests that need one make it themselves.
class SimulatorTransform : public ::testing::Test {
protected:
    void SetUp() override {
        // Rotation, translation and object offset together make the node's matrix sensitive to the
        // side on which a modifier is multiplied.
        node.SetNodeTM(0, RotateZMatrix(0.5f) * TransMatrix(Point3(10, 0, 0)));
        node.SetObjOffsetTM(TransMatrix(Point3(0, 1, 0)));
        ASSERT_TRUE(node.SetObjectRef(derived));
    }
    Matrix3 query(TimeValue t = 0) {
        // Starts as a scale of 7, so an unwritten result differs from every expected matrix.
        Matrix3 out = ScaleMatrix(Point3(7, 7, 7));
        getSimulatorTFormIncludingXFormKelto(&node, t, &out);
        return out;
    }
    INode node{u"Sim01"};
    IDerivedObject* derived = CreateDerivedObject(CreateNewTriObject());
    // No two of these three commute, so each wrong order gives a different product. The scale acts
    // on x alone because a uniform one would commute with the rotation.
    const Matrix3 a = RotateZMatrix(1.0f);
    const Matrix3 b = TransMatrix(Point3(3, 0, 4));
    const Matrix3 c = ScaleMatrix(Point3(2, 1, 1));
};

TEST_F(SimulatorTransform, XFormModifiersApplyInListOrderBeforeTheNode) {
    const Matrix3 nodeTM = node.GetObjectTM(0);
    EXPECT_TRUE(sameMatrix(query(), nodeTM)) << "no modifier yet";

    ASSERT_TRUE(derived->AddModifier(xform(&a, nullptr)));  // first of the list
    ASSERT_TRUE(derived->AddModifier(xform(&b, nullptr)));
    // Matrices act on row vectors, so the leftmost factor reaches a point first. The modifier
    // added last stands leftmost and the node's transform rightmost.
    const Matrix3 both = b * a * nodeTM;
    EXPECT_TRUE(sameMatrix(query(), both));
    EXPECT_FALSE(sameMatrix(query(), a * b * nodeTM)) << "the order must show";

    // Gizmo before centre; a disabled modifier and other modifiers count for nothing.
    XFormModifier* third = xform(&c, &a);
    ASSERT_TRUE(derived->AddModifier(third));
    EXPECT_TRUE(sameMatrix(query(), c * a * both));
    third->DisableMod();
    EXPECT_TRUE(sameMatrix(query(), both));
    third->EnableMod();
    // Neither addition may change the result: the first is no XForm modifier, and the second is
    // one without controllers, which counts as identity.
    ASSERT_TRUE(derived->AddModifier(new Modifier));
    ASSERT_TRUE(derived->AddModifier(xform(nullptr, nullptr)));
    EXPECT_TRUE(sameMatrix(query(), c * a * both));
}

TEST_F(SimulatorTransform, NestedDerivedObjectsApplyOutermostFirst) {
    IDerivedObject* inner = CreateDerivedObject(CreateNewTriObject());
    ASSERT_TRUE(inner->AddModifier(xform(&b, nullptr)));
    // The outer object wraps the inner one, so the walk from the node meets a first and then b.
    // The product is the same as for a single object given a and then b.
    IDerivedObject* outer = CreateDerivedObject(inner);
    ASSERT_TRUE(outer->AddModifier(xform(&a, nullptr)));
    ASSERT_TRUE(node.SetObjectRef(outer));
    EXPECT_TRUE(sameMatrix(query(), b * a * node.GetObjectTM(0)));
}

TEST_F(SimulatorTransform, SceneOffsetComesOffTheTranslationBeforeTheModifiers) {
    CurrentRenderer current;
    // Clearing the object offset leaves a pure translation, so the expected matrix can be written
    // out in numbers.
    node.SetObjOffsetTM(Matrix3());
    node.SetNodeTM(0, TransMatrix(Point3(1000.0f, 2000.0f, 3000.0f)));
    // The offset is subtracted per axis: 1000 - 1000.5 = -0.5, 2000 - 0 = 2000 and 3000 - (-1) =
    // 3001.
    current.renderer.setSceneOffset(1000.5, 0.0, -1.0);
    EXPECT_TRUE(sameMatrix(query(), TransMatrix(Point3(-0.5f, 2000.0f, 3001.0f))));

    ASSERT_TRUE(derived->AddModifier(xform(&a, nullptr)));
    // The modifier is multiplied on the left of the reduced transform, so the last row stays
    // (-0.5, 2000, 3001).
    EXPECT_TRUE(sameMatrix(query(), a * TransMatrix(Point3(-0.5f, 2000.0f, 3001.0f))));
}

TEST_F(SimulatorTransform, RendererSceneTransformInterfaceWinsInItsOrder) {
    CurrentRenderer current;
    ASSERT_TRUE(derived->AddModifier(xform(&a, nullptr)));
    current.renderer.setSceneOffset(5, 5, 5);
    // Each tag gives other rows, and each object records its calls, so both the matrix and the
    // call lists tell which interface answered.
    RecordedSceneTransform newest(2), middle(3), oldest(4), last(5);
    KUtils::KeltoCore& core = current.renderer.getCore();
    core.setRendererInterface(2014071721, &last);
    core.setRendererInterface(2016020123, &oldest);
    // The query is made for time 480, yet the interface must be asked at 0: the time passed in
    // does not reach it.
    Matrix3 out = query(480);
    EXPECT_EQ(oldest.times, std::vector<double>{0}) << "asked at time 0";
    EXPECT_TRUE(last.times.empty());
    Matrix3 expected;
    // With tag 4 the rows are 4 on the diagonal and (4, 8, 12) as the translation.
    for (int i = 0; i < 4; ++i) expected.SetRow(i, Point3(oldest.rows[i].x, oldest.rows[i].y, oldest.rows[i].z));
    EXPECT_TRUE(sameMatrix(out, expected)) << "the rows as they come: no node, offset or modifier";

    core.setRendererInterface(2018310523, &middle);
    // This number is smaller than the one set just before and still wins, so the preference is a
    // fixed order and not the highest number. The two interfaces set earlier stay registered and
    // lose as well.
    core.setRendererInterface(2018191203, &newest);
    query();
    EXPECT_EQ(newest.times.size(), 1u);
    EXPECT_TRUE(middle.times.empty());
}

TEST(RendererQueries, SimulatorTransformWithoutANodeIsIdentity) {
    CurrentRenderer current;
    RecordedSceneTransform scene(2);
    // An interface is offered to show that the null node is dealt with first: the result is
    // identity and the interface is not asked.
    current.renderer.getCore().setRendererInterface(2018191203, &scene);
    Matrix3 out = ScaleMatrix(Point3(3, 3, 3));
    getSimulatorTFormIncludingXFormKelto(nullptr, 0, &out);
    EXPECT_TRUE(sameMatrix(out, Matrix3()));
    EXPECT_TRUE(scene.times.empty());
}

TEST(RendererQueries, AssetPathResolvedByTheRenderersManager) {
    test_support::TempDir assets;
    std::ofstream(assets.file("smoke.vdb")) << "x";
    KUtils::KeltoAssetManager* manager = KUtils::getKeltoAssetManager();
    manager->addMapping("//farm/", assets.path() + "/");

    // Both paths match the mapping, but only smoke.vdb exists on disk.
    CdlString mapped("//farm/smoke.vdb"), missing("//farm/fire.vdb");
    checkKeltoAssetPath(&mapped);
    EXPECT_STREQ(mapped.c_str(), "//farm/smoke.vdb") << "no render: unchanged";
    {
        CurrentRenderer current;
        checkKeltoAssetPath(&mapped);
        checkKeltoAssetPath(&missing);
        // An empty text stays empty and a null pointer is accepted; neither may disturb the calls
        // around it.
        CdlString empty;
        checkKeltoAssetPath(&empty);
        EXPECT_STREQ(empty.c_str(), "");
        checkKeltoAssetPath(nullptr);
    }
    // The manager is shared by all tests in the program, so the mapping must go before the
    // temporary directory does.
    manager->clearMappings();
    EXPECT_EQ(std::string(mapped.c_str()), assets.file("smoke.vdb"));
    EXPECT_STREQ(missing.c_str(), "") << "an asset the manager cannot find gives an empty text";
}

TEST(RendererQueries, TransparencyLevelsOfTheRenderer) {
    // Without a renderer the answer is -1, which is the value the warning table below takes as "no
    // renderer".
    EXPECT_EQ(keltoMaxTranspLevels(), -1);
    CurrentRenderer current;
    current.renderer.getCore().getSettings().maxTranspLevels = 77;
    EXPECT_EQ(keltoMaxTranspLevels(), 77);
}

// L is maxTransp / divisor in whole numbers, and n is L but at least 1. A warning is due only with
// the instance tree on, more than ten shaders, more shaders than n, n below 128 and maxTransp not
// negative. The levels in the table fit 128 * maxTransp / n: 50 and 10 give n = 5 and 128 * 10 =
// 1280, while 50 and 100 give n = 1 and 6400.
TEST(RendererQueries, InstanceTreeTransparencyWarningLevel) {
    struct Case {
        int maxTransp, divisor;
        bool treeOn;
        int shaders;
        bool due;
        int level;
    } cases[] = {
        {50, 10, true, 11, true, 1280},   // L = 5
        {50, 10, false, 11, false, 0},    // no instance tree
        {50, 10, true, 10, false, 0},     // ten volumes or fewer
        {50, 0, true, 60, true, 128},     // a divisor below 1 counts as 1: n = 50
        {50, 1, true, 50, false, 0},      // not more volumes than n
        {50, 100, true, 11, true, 6400},  // L = 0: n = 1
        {2000, 10, true, 500, false, 0},  // n = 200, not below 128
        {1000, 10, true, 101, true, 1280},
        {2147483647, 1, true, 11, false, 0},
        {0, 10, true, 500, true, 0},      // a renderer with no levels
        {-1, 10, true, 500, false, 0},    // no renderer: no "above -128"
        {-1, 1, true, 11, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxTransp << " / " << c.divisor << ", " << c.shaders);
        // When no warning is due the level must stay untouched, so -99 has to survive the call.
        int level = -99;
        EXPECT_EQ(transpWarningLevel(c.maxTransp, c.divisor, c.treeOn, c.shaders, level), c.due);
        EXPECT_EQ(level, c.due ? c.level : -99);
    }
    char text[256];
    // The text holds a single integer conversion for the level, so a changed wording must keep
    // exactly that one.
    std::snprintf(text, sizeof text, kInstanceTreeTranspWarning, 1280);
    EXPECT_STREQ(text,
                 "To get better results with Volumetric mode rendering for many instances,\nyou may need to increase "
                 "the Max transparency levels of Kelto above 1280.");
}
