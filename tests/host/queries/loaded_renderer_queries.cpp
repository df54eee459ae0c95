// The renderer query exports as the main plug-in reaches them: looked up in
// the loaded library by name, over the renderer this program made current.
#include "kelto_render_max/utils/cdl_string.h"
#include "platform/kelto/kelto_assets.h"
#include "tests/host/queries/renderer_scene.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>

using CDLUtils::CdlString;
using queries_test::CurrentRenderer;
using queries_test::RecordedSceneTransform;
using queries_test::sameMatrix;
using queries_test::xform;

namespace {

// Each test opens the library afresh and closes it afterwards, so the pointers below are valid
// only between SetUp and TearDown.
class LoadedQueries : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves undefined functions at load, so a missing one fails here and not in
        // the middle of a test. RTLD_LOCAL keeps the library's symbols out of the global scope.
        library = dlopen(EMBERON_KELTO_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        ASSERT_TRUE(bind(acquire, "acquireMotionBlurSettingsKelto"));
        ASSERT_TRUE(bind(mbTime, "getKeltoMotionBlurTime"));
        ASSERT_TRUE(bind(threadIndex, "getKeltoThreadIndex"));
        ASSERT_TRUE(bind(drServer, "isKeltoDRServer"));
        ASSERT_TRUE(bind(simulatorTM, "getSimulatorTFormIncludingXFormKelto"));
        ASSERT_TRUE(bind(assetPath, "checkKeltoAssetPath"));
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the library may still
        // be null here.
        if (library) dlclose(library);
    }
    // F is deduced from the member passed in. dlsym knows nothing of signatures, so the pointer
    // types declared below have to match the exports by hand.
    template<class F>
    bool bind(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(library, name));
        return f != nullptr;
    }

    void* library = nullptr;
    bool (*acquire)(TimeValue, INode*, int*, int*, bool*) = nullptr;
    void (*mbTime)(ShadeContext&, float*) = nullptr;
    void (*threadIndex)(ShadeContext&, int*) = nullptr;
    bool (*drServer)() = nullptr;
    void (*simulatorTM)(INode*, TimeValue, Matrix3*) = nullptr;
    void (*assetPath)(CdlString*) = nullptr;
};

}  // namespace

TEST_F(LoadedQueries, DefaultsWithoutARender) {
    INode node(u"Sim01");
    // The outputs start at values other than the expected ones, so a query that wrote nothing
    // would fail.
    int start = 1, end = 1;
    bool velocity = true;
    EXPECT_FALSE(acquire(160, &node, &start, &end, &velocity));
    EXPECT_EQ(start, 160);
    EXPECT_EQ(end, 160);
    EXPECT_FALSE(velocity);
    EXPECT_FALSE(drServer());
    CdlString path("/no/such/asset.vdb");
    assetPath(&path);
    EXPECT_STREQ(path.c_str(), "/no/such/asset.vdb");
}

TEST_F(LoadedQueries, AnswersFromTheCurrentRenderer) {
    CurrentRenderer current;
    SetTicksPerFrame(160);
    KUtils::KRendererSettings& settings = current.renderer.getSettings();
    settings.motionBlur = 1;
    settings.mbCentre = 0;
    // One frame of 160 ticks centred on time 1000 reaches 80 ticks to each side: 920 to 1080.
    settings.mbDuration = 1;
    settings.drServer = 1;
    // Type 113 is the one that turns the velocity answer on.
    current.renderer.getCore().addRenderElement(113, "velocity");

    INode node(u"Sim01");
    int start = 0, end = 0;
    bool velocity = false;
    EXPECT_TRUE(acquire(1000, &node, &start, &end, &velocity));
    EXPECT_EQ(start, 920);
    EXPECT_EQ(end, 1080);
    EXPECT_TRUE(velocity);
    EXPECT_TRUE(drServer());

    KUtils::KeltoThreadData thread(&current.renderer.getCore(), 3, 4);
    KUtils::KeltoContext ray;
    // The thread index is reached through two pointers, shading context to ray context to thread
    // data, so both links must be set.
    ray.threadData = &thread;
    KUtils::KeltoShadeContext sc;
    sc.context = &ray;
    sc.rayTime = 0.25;
    float time = -1;
    int index = -1;
    mbTime(sc, &time);
    threadIndex(sc, &index);
    EXPECT_FLOAT_EQ(time, 0.25f);
    EXPECT_EQ(index, 3);

    // Two XForm modifiers, then the renderer's scene transform taking over.
    node.SetNodeTM(0, TransMatrix(Point3(10, 0, 0)));
    IDerivedObject* derived = CreateDerivedObject(CreateNewTriObject());
    const Matrix3 first = RotateZMatrix(1.0f), second = TransMatrix(Point3(3, 0, 4));
    ASSERT_TRUE(derived->AddModifier(xform(&first, nullptr)));
    ASSERT_TRUE(derived->AddModifier(xform(&second, nullptr)));
    ASSERT_TRUE(node.SetObjectRef(derived));
    Matrix3 out;
    simulatorTM(&node, 0, &out);
    // A rotation and a translation do not commute, so this product fails if the modifiers are
    // taken in the other order.
    EXPECT_TRUE(sameMatrix(out, second * first * TransMatrix(Point3(10, 0, 0))));

    RecordedSceneTransform scene(2);
    current.renderer.getCore().setRendererInterface(2018310523, &scene);
    simulatorTM(&node, 0, &out);
    EXPECT_EQ(scene.times.size(), 1u);
    // The interface's last row is (2, 4, 6), while node and modifiers alone would give a z of 4; 6
    // shows that the interface answered.
    EXPECT_FLOAT_EQ(out.GetRow(3).z, 6.0f);

    // The text block made here is replaced inside the library.
    test_support::TempDir assets;
    // The temporary stream closes at the end of the statement, so the file exists before the path
    // is looked up.
    std::ofstream(assets.file("smoke.vdb")) << "x";
    KUtils::getKeltoAssetManager()->addMapping("//farm/", assets.path() + "/");
    CdlString path("//farm/smoke.vdb");
    assetPath(&path);
    // The manager is reached through a global function, so a mapping left in it would outlive the
    // temporary directory it points to.
    KUtils::getKeltoAssetManager()->clearMappings();
    EXPECT_EQ(std::string(path.c_str()), assets.file("smoke.vdb"));
}
