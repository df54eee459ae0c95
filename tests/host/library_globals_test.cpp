// The library globals, the render progress helper over the renderer's
// progress callback (found at run time in the renderer's host plug-in) and
// the once-per-render out-of-memory report.
#include "kelto_render_max/host/library_globals.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/ui_threads.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/win/win32_user_testing.h"
#include "tests/host/renderer_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_progress.h"
#include "tests/support/temp_dir.h"
#include "tools/mainplugin/plugin_records.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

using host_test::FakeRendererModule;
using test_support::RecordingProgress;

namespace {

// Runs the library in the test's own process and follows an error or abort from the progress
// helper to its end: the renderer's callback, an error box on a UI thread, or the log. SetUp makes
// one init and TearDown one release, so a test that changes the number of users has to bring it
// back to one. The records handed over by cdlKeltoPassGlobals are locals of the tests, and passing
// nulls puts the library back on its own. The out-of-memory tests add the latch, which lets one
// report through until it is set to 0 again.
const char kVolumeText[] =
    "Out of memory during volumetric rendering initialization.\nPlease disable the Volume Light Cache, do not use "
    "Grid-based Self-shadowing, and render again.";

// The library set up as the main plug-in does, the log in a file of the
// test, and the production Kelto renderer current.
class GlobalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_test::useRenderer(keltoProductionRendererClass());
        // A found callback is kept by the lookup, but progress dies with its fixture. Without the
        // reset a later test could be given the pointer of an earlier one.
        resetKeltoProgressCallbackForTests();
        cdlKeltoInitKeltoSpecificGlobals();
        // Init sets the log path, so the capture has to be made after it.
        log = std::make_unique<test_support::LogCapture>();
    }
    void TearDown() override {
        // A hook may hold references to locals of the test body, which are gone by now.
        winstub::setModalDialogHook(nullptr);
        // Records passed by a test lived on its stack, so the library is put back on its own
        // before the release runs.
        cdlKeltoPassGlobals(nullptr, nullptr, nullptr, nullptr);
        cdlKeltoReleaseKeltoSpecificGlobals();
        log.reset();
        maxstub::resetScene();
    }
    // The fake host plug-in loaded, holding the Kelto classes and answering
    // with the recording callback.
    void loadRendererModule() {
        ASSERT_TRUE(module.loaded());
        host_test::registerRendererClasses(FakeRendererModule::path());
        module.answer(static_cast<KUtils::ProgressCallback*>(&progress));
    }
    // Errors the callback was told.
    int callbackErrors() {
        int n = 0;
        // The comparison adds 1 for each line holding the text and 0 for the others, so volume
        // messages do not count.
        for (const auto& line : progress.infoLines()) n += line.text.find("disk full") != std::string::npos;
        return n;
    }

    test_support::TempDir drive;
    // Declared after drive, whose path it needs, and therefore destroyed before it. Both exist
    // before SetUp calls init, which composes the log path.
    test_support::ScopedEnv systemDrive{"SystemDrive", drive.path().c_str()};
    std::unique_ptr<test_support::LogCapture> log;
    FakeRendererModule module;
    RecordingProgress progress;
};

TEST_F(GlobalsTest, ProgressCallbackIsFoundOnlyInTheLoadedModuleOfTheProductionRenderer) {
    // The class is nowhere; then it is in a module that is not loaded; then
    // in the loaded module that has no callback yet.
    EXPECT_EQ(findKeltoProgressCallback(), nullptr);
    // Registering the class under a library name is not enough: the lookup gives null while that
    // library is not loaded.
    host_test::registerRendererClasses(u"libkrender2018_not_loaded.so");
    EXPECT_EQ(findKeltoProgressCallback(), nullptr);
    ASSERT_TRUE(module.loaded());
    host_test::registerRendererClasses(FakeRendererModule::path());
    EXPECT_EQ(findKeltoProgressCallback(), nullptr) << "a null answer is not kept";

    module.answer(static_cast<KUtils::ProgressCallback*>(&progress));
    EXPECT_EQ(findKeltoProgressCallback(), &progress);
    module.answer(nullptr);
    EXPECT_EQ(findKeltoProgressCallback(), &progress) << "kept after the first success";

    host_test::useRenderer(keltoGpuRendererClass());
    EXPECT_EQ(findKeltoProgressCallback(), nullptr) << "the renderer is tested before the kept pointer";
    host_test::useRenderer(kDefaultRendererClassID);
    EXPECT_EQ(findKeltoProgressCallback(), nullptr);
}

TEST_F(GlobalsTest, RenderGlobalContext2NeedsTheLoadedHostPlugin) {
    EXPECT_EQ(findRenderGlobalContext2(), nullptr);
    ASSERT_TRUE(module.loaded());
    // The address alone matters; the test compares it and reads nothing through it.
    int context = 0;
    module.answer(nullptr, &context);
    EXPECT_EQ(static_cast<void*>(findRenderGlobalContext2()), &context);
    // Unlike the progress callback, the context is not kept after a success, so a null answer
    // shows at once.
    module.answer(nullptr, nullptr);
    EXPECT_EQ(findRenderGlobalContext2(), nullptr);
}

TEST_F(GlobalsTest, HelperGoesToTheRendererCallback) {
    loadRendererModule();
    RenderProgressHelper* helper = getKeltoProgressHelper();
    ASSERT_NE(helper, nullptr);
    EXPECT_FALSE(helper->isAborted());
    EXPECT_FALSE(isRenderAborted());
    helper->abortRender(1);
    EXPECT_TRUE(helper->isAborted());
    EXPECT_TRUE(isRenderAborted());
    ASSERT_EQ(progress.abortValues().size(), 1u);
    // Used as a format, the %s would read an argument that was never passed. The text must arrive
    // with both characters intact.
    helper->error("disk full %s");  // the text is no format
    ASSERT_EQ(callbackErrors(), 1);
    EXPECT_NE(progress.lastInfo().find("disk full %s"), std::string::npos);
    // Off the UI thread and with a callback at hand, the error goes to the renderer and leaves the
    // library's log alone.
    EXPECT_EQ(log->text().find("disk full"), std::string::npos);
}

TEST_F(GlobalsTest, WithoutCallbackNothingAbortsAndErrorsStillReachTheLog) {
    loadRendererModule();
    // The module still answers with the callback, but the current renderer is tested first. The
    // helper exists and has nobody to tell: aborts are dropped and errors go to the log.
    host_test::useRenderer(keltoGpuRendererClass());
    RenderProgressHelper* helper = getKeltoProgressHelper();
    ASSERT_NE(helper, nullptr);
    helper->abortRender(1);
    EXPECT_FALSE(helper->isAborted());
    EXPECT_TRUE(progress.abortValues().empty());
    helper->error("disk full");
    EXPECT_EQ(callbackErrors(), 0);
    EXPECT_NE(log->text().find("[ERROR] disk full\n"), std::string::npos);
}

TEST_F(GlobalsTest, ErrorOnAUiThreadShowsAnErrorBox) {
    loadRendererModule();
    UIThreadIds ids{};
    // Passing the test's own thread id makes error() take the UI road, although a working callback
    // is loaded.
    ids.firstId = GetCurrentThreadId();
    cdlKeltoPassGlobals(nullptr, nullptr, nullptr, &ids);
    int boxes = 0;
    // Closing the box from inside the hook ends the modal dialog without a user.
    winstub::setModalDialogHook([&boxes](HWND dialog) {
        ++boxes;
        winstub::closeWindow(dialog);
    });
    getKeltoProgressHelper()->error("disk full");
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(callbackErrors(), 0) << "no renderer log on a UI thread";
    EXPECT_NE(log->text().find("[ERROR] disk full\n"), std::string::npos);
}

TEST_F(GlobalsTest, NullRecordsFallBackToTheLibrarysOwn) {
    cdlKeltoPassGlobals(nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(getFrameDataArray(), nullptr);
    EXPECT_EQ(getFrameDataArray(), frameRegistryOwnArray());
    EXPECT_FALSE(CDLUtils::isUIThread());
    CdlSharedRenderState* own = getSharedRenderState();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->skipSwitch, 0);

    CdlSharedRenderState shared;
    FrameDataArray frames;
    // The fixture's address serves as a distinct non-null module instance that can be recognised
    // below.
    cdlKeltoPassGlobals(this, &shared, &frames, nullptr);
    EXPECT_EQ(getSharedRenderState(), &shared);
    EXPECT_EQ(getFrameDataArray(), &frames);
    EXPECT_EQ(libraryGlobals().hostModuleInstance, this);
    // The library's record has the same address as before, so nulls bring back the one it had and
    // make no new one. It also drops shared and frames before they leave scope.
    cdlKeltoPassGlobals(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(getSharedRenderState(), own);
}

TEST_F(GlobalsTest, OutOfMemoryIsReportedOncePerRender) {
    loadRendererModule();
    CdlSharedRenderState shared;
    cdlKeltoPassGlobals(nullptr, &shared, nullptr, nullptr);
    // The first call finds 0, sets the latch to 1 and reports; the second finds 1 and does
    // nothing, so one error and one abort are counted.
    reportOutOfMemoryOnce(shared.outOfMemoryLatch, "disk full");
    reportOutOfMemoryOnce(shared.outOfMemoryLatch, "disk full");
    EXPECT_EQ(shared.outOfMemoryLatch.load(), 1);
    EXPECT_EQ(callbackErrors(), 1);
    EXPECT_EQ(progress.abortValues().size(), 1u);

    shared.outOfMemoryLatch = 0;  // the next render
    // The abort count goes from 1 to 2 while the error count stays at 1.
    reportOutOfMemoryOnce(shared.outOfMemoryLatch, nullptr);
    EXPECT_EQ(callbackErrors(), 1) << "a null text only stops the render";
    EXPECT_EQ(progress.abortValues().size(), 2u);

    // The volume report takes no latch argument and works on the one in the passed record, so that
    // one must be open again.
    shared.outOfMemoryLatch = 0;
    reportVolumeOutOfMemory();
    EXPECT_NE(progress.lastInfo().find(kVolumeText), std::string::npos);
    EXPECT_EQ(shared.outOfMemoryLatch.load(), 1);
}

TEST_F(GlobalsTest, OutOfMemoryBeforeTheRecordIsPassedUsesTheLibrarysRecord) {
    loadRendererModule();
    CdlSharedRenderState* own = getSharedRenderState();
    // The library's own record outlives a single test and may still hold a 1 from earlier use,
    // which would silence the first report.
    own->outOfMemoryLatch = 0;
    reportVolumeOutOfMemory();
    reportVolumeOutOfMemory();
    EXPECT_EQ(own->outOfMemoryLatch.load(), 1);
    EXPECT_EQ(progress.abortValues().size(), 1u);
}

TEST_F(GlobalsTest, WithoutHelperOnlyTheLatchIsSet) {
    loadRendererModule();
    // Undoes the init of SetUp. The callback stays loaded, so the silence checked below comes from
    // the missing helper.
    cdlKeltoReleaseKeltoSpecificGlobals();
    EXPECT_EQ(getKeltoProgressHelper(), nullptr);
    EXPECT_FALSE(isRenderAborted());
    CdlSharedRenderState shared;
    reportOutOfMemoryOnce(shared.outOfMemoryLatch, "disk full");
    EXPECT_EQ(shared.outOfMemoryLatch.load(), 1);
    EXPECT_TRUE(progress.abortValues().empty());
    EXPECT_EQ(callbackErrors(), 0);
    cdlKeltoInitKeltoSpecificGlobals();  // for TearDown
}

TEST_F(GlobalsTest, PoolLivesUntilItsLastUserReleasesIt) {
    KUtils::WinThreadManager* pool = libraryGlobals().libraryThreadPool;
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(CDLUtils::getGlobalThreadManager(), pool);
    // SetUp made the first user. The two inits here bring the count to 3, two releases bring it to
    // 1 and the third to 0, where the pool goes.
    cdlKeltoInitKeltoSpecificGlobals();
    EXPECT_EQ(libraryGlobals().libraryThreadPool, pool) << "one pool";
    RenderProgressHelper* helper = getKeltoProgressHelper();
    cdlKeltoInitKeltoSpecificGlobals();
    EXPECT_EQ(getKeltoProgressHelper(), helper) << "one helper";
    cdlKeltoReleaseKeltoSpecificGlobals();
    cdlKeltoReleaseKeltoSpecificGlobals();
    EXPECT_EQ(libraryGlobals().libraryThreadPool, pool) << "a user is left";
    EXPECT_EQ(CDLUtils::getGlobalThreadManager(), pool);
    // The helper is not counted like the pool: it is gone while the pool still has a user.
    EXPECT_EQ(getKeltoProgressHelper(), nullptr);
    cdlKeltoReleaseKeltoSpecificGlobals();
    EXPECT_EQ(libraryGlobals().libraryThreadPool, nullptr);
    EXPECT_EQ(CDLUtils::getGlobalThreadManager(), nullptr);

    // The old capture has to end before the new one starts; assigning alone would build the new
    // one first.
    log.reset();  // init set the log path
    log = std::make_unique<test_support::LogCapture>();
    cdlKeltoReleaseKeltoSpecificGlobals();  // more releases than inits
    EXPECT_NE(log->text().find("More releases than sets"), std::string::npos);
    cdlKeltoInitKeltoSpecificGlobals();  // for TearDown
}

TEST_F(GlobalsTest, PoolThatCannotBeCreatedLeavesJobsOnTheCaller) {
    // Brings the users to 0, so that the next init has to create the pool instead of sharing it.
    cdlKeltoReleaseKeltoSpecificGlobals();
    {
        // One allocation fails, and the block ends the fault before the checks and the later init
        // allocate.
        kelto_test::FaultScope fail(1);
        cdlKeltoInitKeltoSpecificGlobals();
    }
    EXPECT_EQ(libraryGlobals().libraryThreadPool, nullptr);
    EXPECT_EQ(CDLUtils::getGlobalThreadManager(), nullptr);
    // Counting the user even without a pool keeps inits and releases in balance: this release
    // takes the count from 1 to 0 with no warning needed.
    EXPECT_EQ(CDLUtils::getGlobalThreadManagerCount(), 1) << "a null pool counts a user";
    EXPECT_NE(getKeltoProgressHelper(), nullptr);
    cdlKeltoReleaseKeltoSpecificGlobals();
    EXPECT_EQ(CDLUtils::getGlobalThreadManagerCount(), 0);
    // A failed creation is not remembered; the next first user tries again.
    cdlKeltoInitKeltoSpecificGlobals();
    EXPECT_NE(libraryGlobals().libraryThreadPool, nullptr);
}

// The record crosses the plug-in border as a plain pointer, so both sides must agree on each byte
// offset. A field that moves would make one side read another field's bytes.
TEST(SharedRenderState, FieldsSitWhereTheMainPluginPutsThem) {
    CdlSharedRenderState state;
    const char* base = reinterpret_cast<const char*>(&state);
    EXPECT_EQ(reinterpret_cast<const char*>(&state.firstSwitch) - base, 0);
    EXPECT_EQ(reinterpret_cast<const char*>(&state.skipSwitch) - base, 1);
    EXPECT_EQ(reinterpret_cast<const char*>(&state.outOfMemoryLatch) - base, 8);
    EXPECT_EQ(reinterpret_cast<const char*>(&state.paramLogger) - base, 16);
    // A lock-free atomic needs nothing outside the record. One that relied on a separate lock
    // could not be shared by two modules with certainty.
    EXPECT_TRUE(state.outOfMemoryLatch.is_lock_free());
}

}  // namespace
