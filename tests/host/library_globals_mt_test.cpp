// Render threads racing to report a shortage: one report, one abort.
#include "kelto_render_max/host/library_globals.h"

#include "tests/host/renderer_fixture.h"
#include "tests/support/recording_progress.h"
#include "tests/support/temp_dir.h"
#include "tools/mainplugin/plugin_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// Sixteen threads call reportOutOfMemoryOnce on one shared latch, and the recording callback must
// gain exactly one info line and one abort value per round. The renderer, the callback and the
// shared record are put in place before the first round, and the null pass at the end makes the
// library let go of the record on this stack before the release.
TEST(OutOfMemoryRace, SixteenThreadsGiveOneErrorAndOneAbort) {
    test_support::TempDir drive;
    test_support::ScopedEnv systemDrive("SystemDrive", drive.path().c_str());
    host_test::useRenderer(keltoProductionRendererClass());
    host_test::FakeRendererModule module;
    ASSERT_TRUE(module.loaded());
    host_test::registerRendererClasses(host_test::FakeRendererModule::path());
    test_support::RecordingProgress progress;
    module.answer(static_cast<KUtils::ProgressCallback*>(&progress));
    cdlKeltoInitKeltoSpecificGlobals();
    CdlSharedRenderState shared;
    cdlKeltoPassGlobals(nullptr, &shared, nullptr, nullptr);

    for (int render = 0; render < 20; ++render) {
        // The round before left the latch set; without this store the later rounds would report
        // nothing.
        shared.outOfMemoryLatch = 0;
        // The callback keeps its records over all rounds, so each round is judged by growth, not
        // by totals.
        const size_t errorsBefore = progress.infoLines().size();
        const size_t abortsBefore = progress.abortValues().size();
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                // Spinning until all sixteen have counted in makes the calls overlap; otherwise
                // early threads could finish before the later ones exist.
                while (ready.load() < 16) {
                }
                reportOutOfMemoryOnce(shared.outOfMemoryLatch, "shortage");
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(progress.infoLines().size(), errorsBefore + 1);
        EXPECT_EQ(progress.abortValues().size(), abortsBefore + 1);
    }
    EXPECT_EQ(progress.lastInfo(), "shortage");

    cdlKeltoPassGlobals(nullptr, nullptr, nullptr, nullptr);
    cdlKeltoReleaseKeltoSpecificGlobals();
    maxstub::resetScene();
}
