// The progress callback and the second render global context, found at run
// time in the renderer stand-in's host plug-in.
#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/renderer_lookup.h"
#include "platform/kelto/krender/krender_host.h"
#include "platform/max/max_interface_testing.h"

#include <gtest/gtest.h>

namespace {

// Hidden exports and the scene are state outside the fixture, so each test starts from a reset
// scene and puts everything back even after a failed assertion.
class RendererLookup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(KUtils::registerKeltoRendererClasses(), 0);
        maxstub::resetScene();
        // Drops what an earlier test's lookup may have left, so that each test starts its search
        // afresh.
        resetKeltoProgressCallbackForTests();
    }
    void TearDown() override {
        krender_test::hideExport(KUtils::kGetKeltoProgressCallbackName, false);
        krender_test::setGlobalContext2Missing(false);
        maxstub::resetScene();
    }
};

TEST_F(RendererLookup, ProductionRendererGivesTheHostPluginsCallback) {
    GetCOREInterface()->SetRendererClass(KUtils::kKeltoProductionRendererClassID);
    // The hidden case comes first: the same lookup must succeed once the export is back, so a
    // failed search must not stick.
    krender_test::hideExport(KUtils::kGetKeltoProgressCallbackName, true);
    EXPECT_EQ(findKeltoProgressCallback(), nullptr) << "a hidden export";
    krender_test::hideExport(KUtils::kGetKeltoProgressCallbackName, false);
    ASSERT_NE(KUtils::getKeltoProgressCallback(), nullptr);
    EXPECT_EQ(findKeltoProgressCallback(), KUtils::getKeltoProgressCallback());

    maxstub::resetScene();
    // The callback was found a moment ago and is not reset here, so null shows that the current
    // renderer class is checked on every call.
    GetCOREInterface()->SetRendererClass(KUtils::kKeltoGPURendererClassID);
    EXPECT_EQ(GetCOREInterface()->GetCurrentRenderer()->ClassID(), KUtils::kKeltoGPURendererClassID);
    EXPECT_EQ(findKeltoProgressCallback(), nullptr);
}

TEST_F(RendererLookup, SecondRenderGlobalContext) {
    EXPECT_EQ(findRenderGlobalContext2(), KUtils::getRenderGlobalContext2());
    EXPECT_NE(findRenderGlobalContext2(), nullptr);
    // The lookup succeeded just before, so an earlier result must not hide that the context has
    // gone.
    krender_test::setGlobalContext2Missing(true);
    EXPECT_EQ(findRenderGlobalContext2(), nullptr);
}

}  // namespace
