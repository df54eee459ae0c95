// The frame preparation of the main plug-in stand-in driving the loader.
#include "tools/mainplugin/simulator.h"

#include "tests/cache/frame_loader_fixture.h"

#include <gtest/gtest.h>

#include <climits>

using namespace frame_loader_test;
using mainplugin::Simulator;

namespace {

// The literal 216 fixes where the loader record lies in the block, so a record that moved is
// noticed even if kLoaderOffset moved with it. The bytes in front of it must be zero, and the
// record must look like a loader that has loaded nothing and noted no failure.
TEST(SimulatorObject, HoldsANewLoaderRecordAtItsOffset) {
    Simulator sim;
    ASSERT_TRUE(sim.valid());
    const unsigned char* block = sim.block();
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(sim.loader()) - block, 216);
    for (size_t i = 0; i < mainplugin::kLoaderOffset; ++i) ASSERT_EQ(block[i], 0) << i;
    const CacheFrameLoader& l = *sim.loader();
    EXPECT_EQ(l.current, nullptr);
    EXPECT_EQ(l.failedTime, INT_MIN);
    EXPECT_EQ(l.smoothMask, 0);
    EXPECT_FALSE(l.blendBuffersValid);
    EXPECT_TRUE(l.pattern.isEmpty());
    EXPECT_TRUE(l.failedPattern.isEmpty());
    EXPECT_EQ(sim.getFloat(u"play_speed"), 1.0f);
    // An unknown name is refused with false instead of being added as a new parameter.
    EXPECT_FALSE(sim.setInt(u"no_such_parameter", 1));
}

// Two simulators read the same file pattern and share one registry. File 5 is missing from the
// sequence, which the check for the nearest file relies on.
class RenderFrame : public ::testing::Test {
protected:
    void SetUp() override {
        setFrameDataArray(&frames);
        seq.writeFrames({1, 2, 3, 4, 6});
        for (Simulator* s : {&sim, &other}) s->setCachePath(seq.pattern().c_str());
    }
    // Both loaders let go of their frames while the registry is still installed, so the count can
    // be checked before the registry is taken away.
    void TearDown() override {
        sim.loader()->releaseAll();
        other.loader()->releaseAll();
        EXPECT_EQ(frames.count, 0);
        setFrameDataArray(nullptr);
    }
    // Frames are turned into ticks, 160 for each: frame 12 is rendered at time 1920.
    int render(Simulator& s, int frame) {
        CacheLoadResult r;
        mainplugin::loadRenderFrame(&r, s, frame * kTicks);
        return r.code;
    }
    std::string currentPath(const Simulator& s) const {
        const CindralFrameData* f = s.loader()->current;
        return f ? f->path.c_str() : "(none)";
    }

    Sequence seq;
    FrameDataArray frames;
    Simulator sim, other;
};

TEST_F(RenderFrame, PlaybackParametersChooseTheFrame) {
    sim.setInt(u"playat", 10);
    sim.setInt(u"inpoffset", 2);
    sim.setInt(u"inplength", 4);
    // The frames since playat plus the input offset choose the file: 12 - 10 + 2 = 4.
    EXPECT_EQ(render(sim, 12), kLoadOk);
    EXPECT_EQ(currentPath(sim), seq.path(4));
    EXPECT_EQ(render(sim, 12), kLoadUnchanged);
    // Outside the input: no frame, unless the nearest is asked for.
    EXPECT_EQ(render(sim, 20), kLoadNoFrame);
    // Frame 20 is 10 frames after the start, beyond the input length of 4. The loader drops the
    // frame it held instead of showing it further.
    EXPECT_EQ(sim.loader()->current, nullptr);
    sim.setInt(u"loadnearest", 1);
    EXPECT_EQ(render(sim, 20), kLoadOk);
    EXPECT_EQ(currentPath(sim), seq.path(6));
    // The nearest file also stands in for a missing frame.
    sim.setInt(u"inplength", 0);
    sim.setInt(u"playat", 0);
    sim.setInt(u"inpoffset", 0);
    // An inplength of 0 sets no end, so file 5 is asked for. Files 4 and 6 are equally near, and
    // the earlier one is taken.
    EXPECT_EQ(render(sim, 5), kLoadOk);
    EXPECT_EQ(currentPath(sim), seq.path(4));

    // Mode and fixed frame are read at the render time.
    sim.setInt(u"animmode", 0, 0);
    sim.setInt(u"animmode", 1, 30 * kTicks);
    sim.setFloat(u"t2f", 2.0f, 30 * kTicks);
    // At frame 30 animmode is 1 and t2f names file 2. At frame 3 animmode is still 0, so the
    // render time chooses the file again.
    EXPECT_EQ(render(sim, 30), kLoadOk);
    EXPECT_EQ(currentPath(sim), seq.path(2));
    EXPECT_EQ(render(sim, 3), kLoadOk);
    EXPECT_EQ(currentPath(sim), seq.path(3));

    // Without playback parameters the cache time is the scene time.
    sim.setInt(u"playat", 100);
    sim.setUsePlaybackParams(false);
    EXPECT_EQ(render(sim, 1), kLoadOk);
    EXPECT_EQ(currentPath(sim), seq.path(1));
}

TEST_F(RenderFrame, TurnsNewFramesToTheSimulatorsOrientation) {
    const float original[12] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 10, 11, 12};
    // The second row becomes the negated third and the third becomes the former second; the first
    // row and the translation stay. Values are only moved or negated, so they can be compared
    // exactly.
    const float turned[12] = {1, 2, 3, -7, -8, -10, 4, 5, 6, 10, 11, 12};  // row 1 from an unturned frame
    sim.setInt(u"ifyz", 1);
    ASSERT_EQ(render(sim, 1), kLoadOk);
    CindralFrameData* f = sim.loader()->current;
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->yzSwapped);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(f->transform[k], turned[k]) << k;
    // An unchanged frame is left alone.
    ASSERT_EQ(render(sim, 1), kLoadUnchanged);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(f->transform[k], turned[k]) << k;
    // The other simulator shares the turned frame and turns it back (row 2).
    ASSERT_EQ(render(other, 1), kLoadOk);
    // Both loaders point at one object, so turning it back for one simulator also changes what the
    // other one holds.
    ASSERT_EQ(other.loader()->current, f);
    EXPECT_FALSE(f->yzSwapped);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(f->transform[k], original[k]) << k;
}

TEST_F(RenderFrame, HandsTheSmoothingSwitchesToTheLoader) {
    sim.setInt(u"enablesmoothuvw", 1);
    sim.setPoint3(u"smoothuvw", Point3(1, 2, 3));
    sim.setInt(u"enablesmoothvel", 1);
    sim.setPoint3(u"smoothvel", Point3(4, 5, 6));
    ASSERT_EQ(render(sim, 1), kLoadOk);
    const CacheFrameLoader& l = *sim.loader();
    // The colour channels take the texture-coordinate switch.
    EXPECT_EQ(l.smoothMask, 0x3F0);
    // smoothParamA takes the x and smoothParamC the z of a point; six different numbers make
    // swapped points or axes show up. ChTexU stays at 0 although its switch is on, and its bit is
    // not among bits 4 to 9 of the mask.
    EXPECT_EQ(l.smoothParamC[GridChannels::ChGreen], 3.0f);
    EXPECT_EQ(l.smoothParamA[GridChannels::ChVelZ], 4.0f);
    EXPECT_EQ(l.smoothParamA[GridChannels::ChTexU], 0.0f);
    EXPECT_NE(l.current->flags & CindralFrameDataMinimal::kFlagNotShareable, 0);
}

}  // namespace
