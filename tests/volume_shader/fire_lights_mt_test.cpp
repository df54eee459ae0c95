// Additional lights from fire on the worker-thread pool: the same lights on
// any number of jobs, and an abort or a shortage at any moment stops the
// pass and leaves the caller's list alone.
#include "kelto_render_max/volume_shader/fire_lights.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/log_capture.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "tests/volume_shader/grid_downsampling_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

typedef CDLUtils::CdlArray<FireLightProps, int> LightList;

class FireLightsPool : public downsampling_test::PoolFixture {};

// The lights in a fixed order (ties of the brightest-first sort broken).
std::vector<std::vector<float>> canonical(const LightList& list) {
    // Each light becomes a row of seven floats, sorted by colour, then position, then size. Lights
    // of equal brightness may come in any order, and rows can then be compared exactly.
    std::vector<std::vector<float>> v;
    for (int i = 0; i < list.count; ++i) {
        const FireLightProps& l = list.data[i];
        v.push_back({l.colour[0], l.colour[1], l.colour[2], l.position[0], l.position[1], l.position[2], l.size});
    }
    std::sort(v.begin(), v.end());
    return v;
}

// Owns a frame and a shader prepared on it. A constructor can't return a failure, so the result is
// kept in ok, which a test has to check before it uses the shader.
struct Plume {
    explicit Plume(int side) {
        const int size[3] = {side, side, side};
        frame = fixtures::makeFirePlume(size, 5);
        if (!frame) return;
        fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame);
        // With a threshold of 0 faint fire makes lights too, which gives the comparisons more to
        // work on.
        setup.settings.selfIllumMinPower = 0.0f;
        ok = fixtures::prepareShader(shader, setup);
    }
    ~Plume() {
        // The shader goes first, as it was prepared on the frame released next.
        shader.releaseVolumeShader();
        if (frame) releaseFrameData(frame);
    }
    CindralFrameData* frame = nullptr;
    downsampling_test::FireShader shader;
    bool ok = false;
};

// Puts one recognisable entry of nines into the list, so a test can tell whether a stopped pass
// touched it.
void fillStale(LightList& list) {
    const FireLightProps stale = {{9, 9, 9}, {9, 9, 9}, 9};
    ASSERT_TRUE(list.setSize(1, &stale));
}

TEST_F(FireLightsPool, SameLightsOnAnyThreadCount) {
    Plume plume(48);
    ASSERT_TRUE(plume.ok);
    LightList one;
    ASSERT_FALSE(plume.shader.calcAdditionalLights(0, one, 1));
    // Guards against a comparison of empty or nearly empty lists, which would pass without proving
    // much.
    ASSERT_GT(one.count, 10);
    // Brightness order is checked here on the raw list, because canonical() sorts it away.
    for (int i = 1; i < one.count; ++i) ASSERT_GE(colourSum(one.data[i - 1]), colourSum(one.data[i]));
    const auto expected = canonical(one);
    for (int threads : {2, 7, 15, -1}) {
        SCOPED_TRACE(threads);
        LightList many;
        ASSERT_FALSE(plume.shader.calcAdditionalLights(0, many, threads));
        EXPECT_EQ(canonical(many), expected);
    }
}

TEST_F(FireLightsPool, AbortAtAnyMomentStopsThePass) {
    Plume plume(40);
    ASSERT_TRUE(plume.ok);
    {
        LightList warm;  // starts the pool's workers
        ASSERT_FALSE(plume.shader.calcAdditionalLights(0, warm, 15));
    }
    plume.shader.spin = 20000;
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        fixtures::RecordingProgress progress;
        progress.abortAfterUpdates(k);
        plume.shader.progress = &progress;
        {
            LightList out;
            fillStale(out);
            EXPECT_TRUE(plume.shader.calcAdditionalLights(0, out, 15));
            // One entry with size 9 is the stale light, so the aborted pass wrote nothing to the
            // caller's list.
            ASSERT_EQ(out.count, 1);
            EXPECT_EQ(out.data[0].size, 9.0f);
        }
        // The shader outlives this round's progress object, so its pointer has to be cleared
        // before the object goes out of scope.
        plume.shader.progress = nullptr;
        EXPECT_EQ(progress.closes(), 1);
    }
}

TEST_F(FireLightsPool, ShortageStopsThePass) {
    Plume plume(24);
    ASSERT_TRUE(plume.ok);
    LightList expected;
    ASSERT_FALSE(plume.shader.calcAdditionalLights(0, expected, 8));
    bool stoppedOnce = false;
    for (int skip = 0; skip < 40; ++skip) {
        SCOPED_TRACE(skip);
        // The capture is new in each round, so an error line from an earlier shortage can't
        // satisfy the check below.
        test_support::LogCapture log;
        {
            LightList out;
            fillStale(out);
            bool stopped;
            {
                // fillStale has done its own allocation by now, so the failure can only fall into
                // the pass.
                kelto_test::FaultScope fault(1, skip);
                stopped = plume.shader.calcAdditionalLights(0, out, 8);
            }
            if (stopped) {
                stoppedOnce = true;
                // A count above 1 would mean that lights of a stopped pass had reached the
                // caller's list.
                EXPECT_LE(out.count, 1);
                EXPECT_NE(log.text().find("[ERROR]"), std::string::npos);
            } else {
                // A pass that was not stopped must deliver the full set of lights, whether or not
                // the shortage was met.
                EXPECT_EQ(canonical(out), canonical(expected));
            }
        }
    }
    // If no round had stopped, the loop would have tested nothing but complete runs.
    EXPECT_TRUE(stoppedOnce);
}

}  // namespace
