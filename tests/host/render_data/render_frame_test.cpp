// Frame loading for rendering, driven as the frame preparation drives it:
// result codes and the simulator's marks over .qer, .vdb and Field3D
// sequences, the playback parameters, the Y/Z orientation of shared frames,
// the muted and unmuted warnings, and the host look-ups beside it.
#include "tests/host/render_data/render_data_fixture.h"

#include "kelto_render_max/host/renderer_queries.h"
#include "kelto_render_max/host/volume_shader_3dsmax.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "tools/mainplugin/atmospheric_effect.h"
#include "platform/kelto/krender/krender.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

using namespace render_data_test;
using mainplugin::Simulator;
using test_support::ScopedEnv;

namespace {

// Counts overlapping hits, because the search goes on one character after the start of the last
// hit: "aa" is found twice in "aaa". The log checks use it to tell one message from several, which
// a plain find could not.
size_t countOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// A renderer of the stand-in made current for one test, with its maximum
// transparency levels.
class CurrentRenderer {
public:
    // The level count is set before the renderer is published, so nothing can see it as current
    // with a default count. The global context gets a plain pointer; this object stays the owner.
    explicit CurrentRenderer(int maxTranspLevels) : renderer(new KUtils::KRenderer) {
        renderer->getCore().getSettings().maxTranspLevels = maxTranspLevels;
        KUtils::getRenderGlobalContext()->setCurrentRenderer(renderer.get());
    }
    // The body runs before the member is destroyed, so the global pointer is cleared while the
    // renderer still exists. It is set to null and not to an earlier renderer, so two of these
    // must not be nested.
    ~CurrentRenderer() { KUtils::getRenderGlobalContext()->setCurrentRenderer(nullptr); }

private:
    std::unique_ptr<KUtils::KRenderer> renderer;
};

// A text shorter than the start compares unequal and does not throw, since position 0 is valid
// even in an empty string.
bool startsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

// --- the stand-in and the look-ups ------------------------------------------------------

TEST(SimulatorObject, HoldsANewLoaderRecordAtItsOffset) {
    Simulator sim;
    ASSERT_TRUE(sim.valid());
    const unsigned char* block = sim.block();
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(sim.loader()) - block, 216);
    // The bytes ahead of the loader must be zero. ASSERT leaves at the first byte that is not, so
    // a wrong block gives one failure with its index and not a long run of them.
    for (size_t i = 0; i < mainplugin::kLoaderOffset; ++i) ASSERT_EQ(block[i], 0) << i;
    const CacheFrameLoader& l = *sim.loader();
    EXPECT_EQ(l.current, nullptr);
    // The first value is INT_MIN because 0 is a valid scene time and would read as a failure at
    // frame 0.
    EXPECT_EQ(l.failedTime, INT_MIN);
    EXPECT_EQ(l.smoothMask, 0);
    EXPECT_TRUE(l.pattern.isEmpty());
    EXPECT_EQ(sim.fields().loader, sim.loader());
    EXPECT_EQ(sim.fields().baseObject, sim.base());
    EXPECT_EQ(sim.getParamFloat(u"play_speed", 0, 0), 1.0f);
    // The setter reports an unknown name by returning false, but the getter just answers 0. After
    // both calls the name is in unknownNames; later tests require that set to be empty, which
    // shows that the names they asked for exist.
    EXPECT_FALSE(sim.setInt(u"no_such_parameter", 1));
    EXPECT_EQ(sim.getParamInt(u"no_such_parameter", 0, 0), 0);
    EXPECT_EQ(sim.unknownNames.count(u"no_such_parameter"), 1u);
    // Values keyed by time, tables by element.
    ASSERT_TRUE(sim.setInt(u"animmode", 1, 10 * kTicks));
    EXPECT_EQ(sim.getParamInt(u"animmode", 0, 0), 1) << "before its first key a value has its earliest";
    ASSERT_TRUE(sim.setInt(u"animmode", 2, 20 * kTicks));
    // Values hold from key to key and are not interpolated: with 1 at frame 10 and 2 at frame 20,
    // frame 15 still gives 1 and frame 25 gives 2.
    EXPECT_EQ(sim.getParamInt(u"animmode", 15 * kTicks, 0), 1);
    EXPECT_EQ(sim.getParamInt(u"animmode", 25 * kTicks, 0), 2);
    IParamBlock2* block2 = nullptr;
    ParamID id = -1;
    // SetCount works on a parameter block and an ID, so the name is resolved to both first.
    // Element 1 can be written once the table has been given two elements.
    ASSERT_TRUE(sim.findParam(u"dontshow", &block2, &id));
    ASSERT_TRUE(block2->SetCount(id, 2));
    ASSERT_TRUE(sim.setParamInt(u"dontshow", 0, 1, 7));
    EXPECT_EQ(sim.getParamInt(u"dontshow", 0, 1), 7);
    EXPECT_EQ(sim.getParamCount(u"dontshow", 0), 2);
}

TEST(SimulatorLookup, FromTheNodesBaseObjectThroughItsDerivedObjects) {
    Simulator sim;
    ASSERT_TRUE(sim.valid());
    // A null node and a node without an object both answer null, so a caller needs one test of the
    // result and none of the node.
    EXPECT_EQ(getSimulatorFromNode(nullptr), nullptr);
    INode* node = new INode(u"Simulator001");
    EXPECT_EQ(getSimulatorFromNode(node), nullptr) << "no object";

    ASSERT_TRUE(node->SetObjectRef(sim.base()));
    EXPECT_EQ(getSimulatorFromNode(node), &sim);

    IDerivedObject* outer = CreateDerivedObject();
    IDerivedObject* inner = CreateDerivedObject(sim.base());
    // The chain is now outer, inner, simulator base. A look-up that opened one derived object and
    // stopped would end at the inner one and find nothing.
    ASSERT_TRUE(outer->SetObjRef(inner));
    ASSERT_TRUE(node->SetObjectRef(outer));
    EXPECT_EQ(getSimulatorFromNode(node), &sim) << "through two derived objects";

    ASSERT_TRUE(node->SetObjectRef(CreateNewTriObject()));
    EXPECT_EQ(getSimulatorFromNode(node), nullptr) << "a base object that is no simulator";
    delete node;
}

// --- result codes and marks -------------------------------------------------------------

class RenderFrameSequence : public RenderDataTest, public ::testing::WithParamInterface<Format> {
protected:
    // Puts known values into the fields that a load marks, so that a step can tell a written field
    // from one left alone. The 5 has no meaning beyond differing from INT_MIN, the value a load
    // writes for stale data.
    void resetMarks() {
        SimulatorFields& f = sim.fields();
        f.flags = 0;
        f.derivedDataTime = 5;
        f.loadTimeStamp = 0;
    }
};

// The steps build on the loader state left by the one before, so their order matters: the
// unchanged answer needs the load at 1, and the last step needs the loss of the frame at 7. Only
// the marks are reset between them.
TEST_P(RenderFrameSequence, CodesAndMarksAsTheRenderTimeMoves) {
    CacheSequence seq(GetParam());
    ASSERT_TRUE(seq.write(1));
    ASSERT_TRUE(seq.write(2));
    use(seq, sim);
    SimulatorFields& f = sim.fields();

    // A frame loaded: time stamp, change flags, derived data stale.
    resetMarks();
    ASSERT_EQ(render(1), kLoadOk);
    CindralFrameData* one = current();
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->gridSize[0] * one->gridSize[1] * one->gridSize[2], kCells);
    // Both change bits are set, from a start of 0. The later steps compare with this same value,
    // so a load that set only one bit would fail here.
    EXPECT_EQ(f.flags, 3u);
    EXPECT_EQ(f.derivedDataTime, INT_MIN);
    // The stamp's value is not predictable, so the check is only that it moved away from the 0 set
    // by resetMarks.
    EXPECT_NE(f.loadTimeStamp, 0);
    EXPECT_EQ(f.lastRenderTime, 1 * kTicks);
    EXPECT_EQ(sim.framesLoaded, 1);
    EXPECT_EQ(sim.base()->lastPathMode, 100);
    EXPECT_EQ(sim.base()->lastPlaybackMode, 100);

    // The same time: unchanged, no marks, no notification.
    resetMarks();
    ASSERT_EQ(render(1), kLoadUnchanged);
    // The same pointer shows that the frame was neither read again nor replaced by an equal copy.
    EXPECT_EQ(current(), one);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_EQ(f.derivedDataTime, 5);
    EXPECT_EQ(f.loadTimeStamp, 0);
    EXPECT_EQ(sim.framesLoaded, 1);

    // Between the frames: a blend, marked as a new frame.
    resetMarks();
    ASSERT_EQ(render(1.5), kLoadOk);
    CindralFrameData* blended = current();
    ASSERT_NE(blended, nullptr);
    // The blend is a frame of its own. Its two sources stay in the loader beside it, so frame 1 is
    // not overwritten by values for time 1.5.
    EXPECT_NE(blended, one);
    EXPECT_NE(sim.loader()->blendSourceA, nullptr);
    EXPECT_NE(sim.loader()->blendSourceB, nullptr);
    EXPECT_EQ(f.flags, 3u);
    EXPECT_EQ(f.derivedDataTime, INT_MIN);
    EXPECT_NE(f.loadTimeStamp, 0);
    EXPECT_EQ(sim.framesLoaded, 2);

    // Past the cache: no frame; what was derived from the old one is stale.
    resetMarks();
    // The files end at 2 and "loadnearest" is not set, so time 7 finds nothing and the loader lets
    // go of the blend.
    ASSERT_EQ(render(7), kLoadNoFrame);
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_EQ(f.derivedDataTime, INT_MIN);
    EXPECT_EQ(f.loadTimeStamp, 0);
    // Losing a frame is notified like a load, although the change flags stay 0 and no time stamp
    // is written. Code that relies on the flags alone would miss this step.
    EXPECT_EQ(sim.framesLoaded, 3);

    // Still none: nothing existed before, nothing is stale.
    resetMarks();
    ASSERT_EQ(render(8), kLoadNoFrame);
    // The answer is the same as at time 7, but the 5 survives. The stale mark depends on whether a
    // frame was there before the call, not on the result code.
    EXPECT_EQ(f.derivedDataTime, 5);
    EXPECT_TRUE(boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, RenderFrameSequence, ::testing::Values(Format::Qer, Format::Vdb, Format::F3d),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             // The suffix becomes part of a test name, where the framework accepts
                             // only letters, digits and underscores. An extension with its dot
                             // would be refused.
                             return std::string(extensionOf(info.param));
                         });

TEST_F(RenderDataTest, PlaybackParametersChooseTheFrame) {
    CacheSequence seq(Format::Qer);
    // Frame 5 is left out on purpose, for the step that needs a gap in the sequence.
    for (int n : {1, 2, 3, 4, 6}) ASSERT_TRUE(seq.write(n));
    use(seq, sim);
    // Reads the path through the loader at the time of the call, so it follows each later render,
    // and it gives a printable text when there is no frame.
    auto currentPath = [this]() { return current() ? std::string(current()->path.c_str()) : "(none)"; };
    sim.setInt(u"playat", 10);
    sim.setInt(u"inpoffset", 2);
    sim.setInt(u"inplength", 4);
    // Scene frame 12 is 2 after the start at 10, and the input offset adds 2, so cache frame 4 is
    // read.
    EXPECT_EQ(render(12), kLoadOk);
    EXPECT_EQ(currentPath(), seq.path(4));
    // Outside the input: no frame, unless the nearest is asked for.
    EXPECT_EQ(render(20), kLoadNoFrame);
    EXPECT_EQ(current(), nullptr);
    sim.setInt(u"loadnearest", 1);
    // Scene frame 20 gives cache frame 12, while the input starts at 2 and is 4 long. With the
    // switch on, frame 6 is used where the call before found none.
    EXPECT_EQ(render(20), kLoadOk);
    EXPECT_EQ(currentPath(), seq.path(6));
    // The nearest file also stands in for a missing frame.
    sim.setInt(u"inplength", 0);
    sim.setInt(u"playat", 0);
    sim.setInt(u"inpoffset", 0);
    // An input length of 0 sets no limit, so cache frame 5 is asked for as it stands. Files 4 and
    // 6 are equally near; the earlier one is taken.
    EXPECT_EQ(render(5), kLoadOk);
    EXPECT_EQ(currentPath(), seq.path(4));

    // Mode and fixed frame are read at the render time.
    sim.setInt(u"animmode", 0, 0);
    sim.setInt(u"animmode", 1, 30 * kTicks);
    sim.setFloat(u"t2f", 2.0f, 30 * kTicks);
    // The mode key at frame 30 selects the fixed frame, and "t2f" gives 2. At frame 3 the mode is
    // still 0, so the next render follows the scene time. Reading the mode at one fixed time would
    // break one of the two.
    EXPECT_EQ(render(30), kLoadOk);
    EXPECT_EQ(currentPath(), seq.path(2));
    EXPECT_EQ(render(3), kLoadOk);
    EXPECT_EQ(currentPath(), seq.path(3));

    // Without playback parameters the cache time is the scene time.
    sim.setInt(u"playat", 100);
    sim.setUsePlaybackParams(false);
    EXPECT_EQ(render(1), kLoadOk);
    EXPECT_EQ(currentPath(), seq.path(1));
    EXPECT_TRUE(sim.unknownNames.empty());
}

TEST_F(RenderDataTest, BadPlaybackParametersAreLoggedAndReplaced) {
    CacheSequence seq(Format::Qer);
    ASSERT_TRUE(seq.write(3));
    use(seq, sim);
    sim.setFloat(u"play_speed", std::nanf(""));
    sim.setInt(u"inplength", -4);
    // The only file is frame 3. With speed 1 and no input limit, scene frame 3 maps to it, so a
    // load that succeeds shows that both replacements were used and not only logged.
    EXPECT_EQ(render(3), kLoadOk) << "speed 1, no input length";
    EXPECT_NE(log.text().find("\"play_speed\" is not a number; 1 is used"), std::string::npos);
    EXPECT_NE(log.text().find("negative \"inplength\" -4; 0 is used"), std::string::npos);

    sim.setInt(u"animmode", 9);
    sim.setFloat(u"t2f", std::nanf(""));
    // The request comes out the same as before, so the loader answers that nothing changed. Any
    // other frame chosen for mode 9 would have found no file.
    EXPECT_EQ(render(3), kLoadUnchanged) << "an unknown mode leaves the scene time";
    EXPECT_NE(log.text().find("unknown \"animmode\" 9"), std::string::npos);
    sim.setInt(u"animmode", 1);
    // Frame 0 has no file and "loadnearest" is off, so the missing frame shows that 0 was really
    // asked for.
    EXPECT_EQ(render(3), kLoadNoFrame) << "a fixed frame that is not a number is frame 0";
    EXPECT_NE(log.text().find("\"t2f\" is not a number; 0 is used"), std::string::npos);
}

TEST_F(RenderDataTest, WithoutCacheInformationTheFrameIsDropped) {
    CacheSequence seq(Format::Qer);
    ASSERT_TRUE(seq.write(1));
    use(seq, sim);
    ASSERT_EQ(render(1), kLoadOk);
    // One frame is registered, held by the loader. The count must fall to 0 below, or the dropped
    // frame would have leaked.
    ASSERT_EQ(frames.count, 1);
    // From here the base object refuses to describe the cache. Time 2 has no file either, so it is
    // the untouched marks that tell this case from an ordinary missing frame.
    sim.base()->answersCacheInfo = false;
    sim.fields().derivedDataTime = 5;
    EXPECT_EQ(render(2), kLoadNoFrame);
    EXPECT_TRUE(lastMessage.empty());
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(sim.loader()->source, nullptr);
    EXPECT_EQ(frames.count, 0) << "the loader's reference was given back";
    // A render past the end of the cache would have written INT_MIN here. Without cache
    // information the call returns before the marks are made.
    EXPECT_EQ(sim.fields().derivedDataTime, 5) << "no marks";

    sim.fields().baseObject = nullptr;
    EXPECT_EQ(render(1), kLoadNoFrame);
    // Still the one notification of the first load: neither the refused information nor the
    // missing base object sends another.
    EXPECT_EQ(sim.framesLoaded, 1);
}

TEST_F(RenderDataTest, QuietLoadsKeepTheFrameOfARenderingSimulator) {
    CacheSequence seq(Format::Qer);
    ASSERT_TRUE(seq.write(1));
    ASSERT_TRUE(seq.write(2));
    use(seq, sim);
    ASSERT_EQ(render(1), kLoadOk);
    CindralFrameData* one = current();
    SimulatorFields& f = sim.fields();
    // The frame is kept when four conditions meet: the load is quiet, the render switch is on, the
    // keep flag is set and the not-rendering flag is clear. The steps below change one at a time.
    f.renderSwitch = 1;
    f.flags = kSimulatorKeepFrame;
    EXPECT_EQ(render(2, true), kLoadUnchanged);
    EXPECT_EQ(current(), one);
    // The render time moves on although the frame of time 1 stays, so this field does not tell
    // which frame is loaded.
    EXPECT_EQ(f.lastRenderTime, 2 * kTicks);
    // Time 2 was asked for just before, yet it loads now, which shows that the kept frame was not
    // recorded as the answer for time 2.
    EXPECT_EQ(render(2, false), kLoadOk) << "only quiet loads keep it";

    // The flags are assigned afresh before the next steps because a load sets its change bits in
    // the same field. The times alternate between 1 and 2, so a load that is not held back has a
    // new frame to read.
    f.flags = kSimulatorKeepFrame | kSimulatorNotRendering;
    EXPECT_EQ(render(1, true), kLoadOk) << "not rendering";
    f.flags = kSimulatorKeepFrame;
    f.renderSwitch = 0;
    EXPECT_EQ(render(2, true), kLoadOk) << "render switch off";
}

TEST_F(RenderDataTest, SmoothingSwitchesReachTheLoaderAndAChangeMarksTheFrame) {
    CacheSequence seq(Format::Qer);
    ASSERT_TRUE(seq.write(1));
    use(seq, sim);
    sim.setInt(u"enablesmoothuvw", 1);
    sim.setPoint3(u"smoothuvw", Point3(1, 2, 3));
    sim.setInt(u"enablesmoothvel", 1);
    sim.setPoint3(u"smoothvel", Point3(4, 5, 6));
    ASSERT_EQ(render(1), kLoadOk);
    const CacheFrameLoader& l = *sim.loader();
    // The colour channels take the texture-coordinate switch.
    EXPECT_EQ(l.smoothMask, 0x3F0);
    // The point's third component goes to the C parameters and, as the next line shows for
    // velocity, its first to the A parameters: 3 from (1, 2, 3) and 4 from (4, 5, 6).
    EXPECT_EQ(l.smoothParamC[GridChannels::ChGreen], 3.0f);
    EXPECT_EQ(l.smoothParamA[GridChannels::ChVelZ], 4.0f);
    // A smoothed frame no longer holds the values of the file, so it carries the flag that keeps
    // it from being shared.
    EXPECT_NE(l.current->flags & CindralFrameDataMinimal::kFlagNotShareable, 0);

    sim.fields().flags = 0;
    ASSERT_EQ(render(1), kLoadUnchanged);
    EXPECT_EQ(sim.fields().flags, 0u);
    sim.setInt(u"enablesmoothtemp", 1);
    // The code says unchanged because the time and file are the same, yet the values were read
    // again. A caller must look at the change flags as well as the code to notice it.
    ASSERT_EQ(render(1), kLoadUnchanged) << "the frame was read again by the smoothing change";
    EXPECT_EQ(sim.fields().flags, 3u);
    // The new switch adds bit 1, for temperature, to the 0x3F0 of velocity and colour, which
    // occupy bits 4 to 9.
    EXPECT_EQ(l.smoothMask, 0x3F2);
}

// --- Y/Z orientation ------------------------------------------------------------------------

Matrix3 rowsOf(const float* m) {
    // Takes twelve floats as four rows of three, the translation last, which is how a frame stores
    // its transform.
    return Matrix3(Point3(m[0], m[1], m[2]), Point3(m[3], m[4], m[5]), Point3(m[6], m[7], m[8]),
                   Point3(m[9], m[10], m[11]));
}

TEST_F(RenderDataTest, SharedFramesStayAsReadAndEachSimulatorSeesItsOrientation) {
    CacheSequence seq(Format::Qer);
    ASSERT_TRUE(seq.write(1));
    const float original[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    const Matrix3 unturned = rowsOf(original);
    // Row 1 of a frame that is not swapped yet: rows 1 and 2 exchanged, the
    // new row 1 negated.
    const Matrix3 turned(Point3(1, 0, 0), Point3(0, 0, -1), Point3(0, 1, 0), Point3(0, 0, 0));

    Simulator other;  // gives its frames back when it goes
    use(seq, sim);
    use(seq, other);
    sim.setInt(u"ifyz", 1);
    ASSERT_EQ(render(sim, 1), kLoadOk);
    ASSERT_EQ(render(other, 1), kLoadOk);
    CindralFrameData* f = current(sim);
    // Both simulators hold the same object, so turning it in place for one would turn it for the
    // other too.
    ASSERT_EQ(current(other), f) << "one frame in the registry for both";
    EXPECT_FALSE(f->yzSwapped);
    EXPECT_EQ(rowsOf(f->transform), unturned);
    // The turn is made on the returned matrix. The frame's own transform and its swapped mark stay
    // as read, which is why the same frame can answer both ways.
    EXPECT_EQ(renderGridTransform(&sim, f, nullptr), turned);
    EXPECT_EQ(renderGridTransform(&other, f, nullptr), unturned);
    // Loading again changes nothing for either.
    ASSERT_EQ(render(sim, 1), kLoadUnchanged);
    EXPECT_EQ(rowsOf(f->transform), unturned);

    // A frame that comes swapped is turned back (row 2) for a simulator
    // without the switch, and left for one with it.
    CindralFrameData swapped;
    std::copy(original, original + 12, swapped.transform);
    // Exchanging the rows and negating row 1 gives (1,0,0), (0,0,-1), (0,1,0), already the turned
    // matrix. Turning back exchanges again to (0,1,0), (0,0,-1) and negates row 2, which restores
    // the identity.
    swapped.swapYZ(1);
    EXPECT_EQ(renderGridTransform(&sim, &swapped, nullptr), turned);
    EXPECT_EQ(renderGridTransform(&other, &swapped, nullptr), unturned);
    // Without a frame the record's transform stands as it is.
    RenderCurveRecord& record = sim.curves();
    record.transform[9] = 7.0f;
    // Element 9 is the x translation. The switch "ifyz" is still on for this simulator, but it
    // turns frames and not the record.
    EXPECT_EQ(renderGridTransform(&sim, nullptr, &record).GetTrans(), Point3(7, 0, 0));
    EXPECT_EQ(renderGridTransform(&sim, nullptr, nullptr), Matrix3());
}

// --- warnings --------------------------------------------------------------------------------

const char* const kDamagedStart = "The input .qer file is damaged, incomplete or in unsupported file format!";

TEST_F(RenderDataTest, AnUnmutedWarningShowsOnceAndIsMutedFromTheBox) {
    CacheSequence seq(Format::Qer);
    qer::Damage d;
    d.wrongMagic = true;
    for (int n : {1, 2}) {
        std::vector<float> t(kCells, 1.0f), s(kCells, 1.0f);
        ASSERT_TRUE(qer::writeQerFile(seq.path(n), CacheSequence::qerContent(n, t, s), d));
    }
    use(seq, sim);
    tickDontShow = true;
    EXPECT_EQ(render(1), kLoadDamaged);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(startsWith(boxes[0], kDamagedStart)) << boxes[0];
    EXPECT_TRUE(muted(34));
    // The shown warning and the muted one are logged under different prefixes, so the counts below
    // can tell which path a message took.
    EXPECT_EQ(countOf(log.text(), std::string("[WARNING] ") + kDamagedStart), 1u);

    // The same request is remembered: nothing is read or shown.
    EXPECT_EQ(render(1), kLoadUnchanged);
    // Another damaged frame: the muted warning only reaches the log.
    EXPECT_EQ(render(2), kLoadDamaged);
    // Frame 2 is a new request, so it is read and found damaged like frame 1. The box count stays
    // at 1 because bit 34 was set from the first box.
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(countOf(log.text(), std::string("Message (Muted): ") + kDamagedStart), 1u);
}

TEST_F(RenderDataTest, MutedWarningsOnlyLog) {
    CacheSequence seq(Format::Qer);
    qer::Damage d;
    d.wrongMagic = true;
    std::vector<float> t(kCells, 1.0f), s(kCells, 1.0f);
    ASSERT_TRUE(qer::writeQerFile(seq.path(1), CacheSequence::qerContent(1, t, s), d));
    use(seq, sim);
    mute(34);
    EXPECT_EQ(render(1), kLoadDamaged);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(countOf(log.text(), std::string("Message (Muted): ") + kDamagedStart), 1u);
    // A muted message must not be logged under both prefixes; the two counts together show that it
    // took one path.
    EXPECT_EQ(countOf(log.text(), std::string("[WARNING] ") + kDamagedStart), 0u);
}

TEST_F(RenderDataTest, VelocityBlendWithoutGridVelocityWarnsUnlessQuiet) {
    CacheSequence seq(Format::Qer);
    for (int n : {1, 2, 3}) ASSERT_TRUE(seq.write(n));
    use(seq, sim);
    sim.setInt(u"frmblend", 1);
    // Quiet suppresses the message but not the result code, so the caller still learns that the
    // velocity blend was not possible.
    EXPECT_EQ(render(1.5, true), kLoadBlendNoVelocity);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(log.text().find("Velocity Frame Blend"), std::string::npos) << "quiet: not even logged";
    EXPECT_EQ(sim.fields().flags, 0u) << "code 5 marks nothing";
    EXPECT_EQ(sim.fields().loadTimeStamp, 0);

    // The renders here use different times, because a repeated request would be answered as
    // unchanged and would give no warning to check.
    EXPECT_EQ(render(2.5), kLoadBlendNoVelocity);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0],
              "The frame sequence must be simulated with Grid Velocity or playback with Velocity Frame Blend will be "
              "choppy!");
    tickDontShow = true;
    // The tick takes effect after the box has been shown, so this render still adds the second
    // box. The one at 1.75 is the first that stays silent.
    EXPECT_EQ(render(1.25), kLoadBlendNoVelocity);
    EXPECT_TRUE(muted(32));
    EXPECT_EQ(render(1.75), kLoadBlendNoVelocity);
    EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(RenderDataTest, ParticleSystemsWithoutIdsNameThemselvesInTheWarning) {
    CacheSequence seq(Format::Qer);
    for (int n : {1, 2}) {
        std::vector<float> t(kCells, 1.0f), s(kCells, 1.0f);
        qer::FileContent c = CacheSequence::qerContent(n, t, s);
        c.particleStore = qer::ParticleStore::Record7;
        c.describeSystems = true;
        // The system gets positions and nothing else. The missing ID channel is what the warning
        // is about, since particles of two frames cannot be paired without it.
        qer::ParticleSystem sparks;
        sparks.name = "Sparks";
        sparks.particleCount = 2;
        qer::ParticleChannel positions;
        positions.type = 0;
        // Two particles with three coordinates each. The last coordinate is the frame number, so
        // the two files differ.
        positions.values = {0, 0, 0, 1, 1, float(n)};
        sparks.channels = {positions};
        c.particleSystems = {sparks};
        ASSERT_TRUE(qer::writeQerFile(seq.path(n), c));
    }
    use(seq, sim);
    sim.fields().derivedDataTime = 5;
    EXPECT_EQ(render(1.5), kLoadBlendNoIds);
    // Unlike the missing grid velocity, missing IDs still count as a new frame: the change flags
    // are set and derived data goes stale.
    EXPECT_EQ(sim.fields().flags, 3u);
    EXPECT_EQ(sim.fields().derivedDataTime, INT_MIN);
    ASSERT_EQ(boxes.size(), 1u);
    const std::string start =
        "The following particle systems must be simulated with an 'ID' channel or their playback will be choppy:\n    ";
    EXPECT_TRUE(startsWith(boxes[0], start)) << boxes[0];
    EXPECT_EQ(boxes[0], start + lastMessage) << "ends with the loader's message";
    EXPECT_NE(lastMessage.find("Sparks"), std::string::npos);

    // Bit 7 mutes it (and the age warning with it).
    mute(7);
    EXPECT_EQ(render(1.25), kLoadBlendNoIds);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(countOf(log.text(), "Message (Muted): The following particle systems"), 1u);
}

TEST_F(RenderDataTest, ImportErrorsOfAFailedLoadAreShownAsErrors) {
    CacheSequence seq(Format::F3d);
    ASSERT_TRUE(seq.write(1));
    use(seq, sim);
    // The code is what the environment variable makes the import return, and the message follows
    // from it and not from the file's format: code 9 gives the OpenVDB text although the sequence
    // is Field3D.
    struct Case {
        const char* code;
        int bit;
        const char* text;  // null: nothing shown
    } cases[] = {
        {"6", 11,
         "Field3D cache read failed! If the cache was exported from FumeFX, make sure that it uses gzip compression!"},
        {"7", 24, "Field3D cache read failed! Not enough memory!"},
        {"9", 25, "OpenVDB cache read failed! Not enough memory!"},
        {"5", 40, "QER cache read failed! Not enough memory!"},
        {"31", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ScopedEnv forced("FIELD3DIO_IMPORT_RESULT", c.code);
        // Makes the loader forget the last failure. Without it the same request would be answered
        // as unchanged and the case would test nothing.
        sim.loader()->releaseAll();
        boxes.clear();
        EXPECT_EQ(render(1), kLoadNoFrame);
        // The import's own code is kept here even when no message belongs to it, as for 31. The
        // result code is the same for the whole table.
        EXPECT_EQ(sim.loader()->lastError, std::atoi(c.code));
        if (!c.text) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], c.text);
        EXPECT_NE(log.text().find(std::string("[ERROR] ") + c.text), std::string::npos);
        // Muted, the same failure only logs.
        mute(c.bit);
        sim.loader()->releaseAll();
        EXPECT_EQ(render(1), kLoadNoFrame);
        EXPECT_EQ(boxes.size(), 1u);
        EXPECT_NE(log.text().find(std::string("Message (Muted): ") + c.text), std::string::npos);
    }
    // The failure is remembered: the same request answers 1 and shows nothing.
    ScopedEnv forced("FIELD3DIO_IMPORT_RESULT", "6");
    sim.loader()->releaseAll();
    boxes.clear();
    EXPECT_EQ(render(1), kLoadNoFrame);
    EXPECT_EQ(render(1), kLoadUnchanged);
    EXPECT_TRUE(boxes.empty()) << "bit 11 is muted from the table above";
}

TEST_F(RenderDataTest, ADownsampledImportIsReported) {
    CacheSequence seq(Format::Vdb);
    ASSERT_TRUE(seq.write(1));
    ASSERT_TRUE(seq.write(2));
    use(seq, sim);
    // The limit of 4 cells is below the size of the test grid, so the import has to reduce it.
    ScopedEnv limit("OPENVDBIO_CELL_LIMIT", "4");
    // Downsampling counts as success: the frame is usable and carries a flag, while the message is
    // logged as an error.
    EXPECT_EQ(render(1), kLoadOk);
    ASSERT_NE(current(), nullptr);
    EXPECT_NE(current()->flags & CindralFrameDataMinimal::kFlagDownsampled, 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(startsWith(boxes[0], "The grid size of the imported file is too big and data was downsampled"));
    EXPECT_NE(log.text().find("[ERROR] The grid size of the imported file"), std::string::npos);
    EXPECT_EQ(render(1), kLoadUnchanged);
    EXPECT_EQ(boxes.size(), 1u) << "not for an unchanged frame";
}

// --- the atmospheric effect -------------------------------------------------------------------

class OtherAtmospheric : public Atmospheric {
public:
    // Answers with a foreign class ID, so the look-up has to tell effects apart by their ID.
    Class_ID ClassID() override { return Class_ID(0x15ea4421, 1); }
};

// Only the shader core matters to these tests. The other methods give fixed answers and leave
// their output arguments untouched.
class StubShader : public IVolumeShader3dsMax {
public:
    VolumeShader* getVolumeShader() override { return &core; }
    VolumeRenderData* getRenderData() override { return nullptr; }
    Box3* getBoundingBox(Box3* out) override { return out; }
    int optimizeBigGrids(int) override { return 0; }
    bool calcMotionBlur(int) override { return false; }
    bool getMotionBlurSettings(TimeValue, INode*, const CdlMotionBlurOverride*, int*, int*, bool*) override {
        return false;
    }
    Matrix3* getSimulatorTransform(Matrix3* out, INode*, TimeValue) override { return out; }

    VolumeShader core;
};

TEST_F(RenderDataTest, AtmosphericSettingsAreCopiedIntoTheSimulatorAndItsShaders) {
    StubShader a, b;
    ASSERT_TRUE(sim.addShader(&a));
    ASSERT_TRUE(sim.addShader(&b));
    // A null entry in the shader list must be passed over when the settings are handed out,
    // without keeping the other shaders from getting theirs.
    ASSERT_TRUE(sim.addShader(nullptr));
    EXPECT_EQ(findCindralAtmospheric(), nullptr);
    copyAtmosphericSettings(&sim);
    EXPECT_EQ(sim.getFloat(u"gamma_mult"), 1.0f) << "nothing without the effect";

    OtherAtmospheric* other = new OtherAtmospheric;
    mainplugin::AtmosphericEffect* effect = new mainplugin::AtmosphericEffect;
    Interface* ip = GetCOREInterface();
    // The foreign effect is added first, so a look-up that took the first atmosphere would return
    // the wrong one.
    ASSERT_TRUE(ip->AddAtmosphere(other));
    ASSERT_TRUE(ip->AddAtmosphere(effect));
    EXPECT_EQ(findCindralAtmospheric(), effect);

    // Only a gamma that can sensibly be divided by is inverted: 2 gives 0.5. Zero, 0.00005 and -3
    // are passed on as they are, and a value that is not a number becomes 1.
    struct Case {
        float gamma;
        float inverse;
    } cases[] = {{2.0f, 0.5f}, {0.0f, 0.0f}, {0.00005f, 0.00005f}, {-3.0f, -3.0f}, {std::nanf(""), 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gamma);
        effect->block.SetValue(kAtmosGamma, 0, c.gamma);
        effect->block.SetValue(kAtmosExportAsVolumeGrid, 0, 1);
        // The switch is reduced to 0 or 1 on its way to the simulator, so the 5 arrives as 1.
        effect->block.SetValue(kAtmosProbabilistic, 0, 5);
        effect->block.SetValue(kAtmosSamples, 0, 12);
        effect->block.SetValue(kAtmosGISamples, 0, 3);
        copyAtmosphericSettings(&sim);
        EXPECT_EQ(sim.getInt(u"exportasvolgrid"), 1);
        // A NaN never equals itself, so it needs its own check. It reaches the simulator's
        // parameter unchanged; only the inverse is replaced.
        if (std::isnan(c.gamma))
            EXPECT_TRUE(std::isnan(sim.getFloat(u"gamma_mult")));
        else
            EXPECT_EQ(sim.getFloat(u"gamma_mult"), c.gamma);
        EXPECT_EQ(sim.getInt(u"prob_rend"), 1);
        EXPECT_EQ(sim.getInt(u"prob_samples"), 12);
        EXPECT_EQ(sim.getInt(u"prob_samples_gi"), 3);
        EXPECT_EQ(effect->fields.inverseGamma, c.inverse);
        EXPECT_EQ(a.core.settings.inverseGamma, c.inverse);
        EXPECT_EQ(b.core.settings.inverseGamma, c.inverse);
    }
    EXPECT_NE(log.text().find("the gamma is not a number"), std::string::npos);
    effect->block.SetValue(kAtmosProbabilistic, 0, 0);
    copyAtmosphericSettings(&sim);
    EXPECT_EQ(sim.getInt(u"prob_rend"), 0);
    EXPECT_TRUE(sim.unknownNames.empty());
    // The scene is emptied first, so it holds no pointer to the effects when they are deleted.
    maxstub::resetScene();
    delete other;
    delete effect;
}

TEST_F(RenderDataTest, TransparencyLevelsReachTheEffectAndManyInstancesWarn) {
    // Eleven shaders are more than the divisor of 10 set below. The vector is not resized after
    // this, so the addresses given to the simulator stay valid.
    std::vector<StubShader> shaders(11);
    for (StubShader& shader : shaders) ASSERT_TRUE(sim.addShader(&shader));
    setVolumeInstanceTreeMaxTransp(&sim);
    EXPECT_TRUE(boxes.empty()) << "no effect in the scene";

    mainplugin::AtmosphericEffect* effect = new mainplugin::AtmosphericEffect;
    ASSERT_TRUE(GetCOREInterface()->AddAtmosphere(effect));
    effect->fields.instanceTreeOn = 1;
    effect->fields.transpLevelsDivisor = 10;
    setVolumeInstanceTreeMaxTransp(&sim);
    EXPECT_EQ(effect->fields.maxTranspLevels, -1);
    EXPECT_TRUE(boxes.empty()) << "no renderer: nothing to raise";

    {
        // Both calls run while the renderer is current. The first has the instance tree on and
        // shows the box; the second has it off and must not add another.
        CurrentRenderer renderer(50);
        setVolumeInstanceTreeMaxTransp(&sim);
        effect->fields.instanceTreeOn = 0;
        setVolumeInstanceTreeMaxTransp(&sim);
    }
    // Checked after the renderer is gone: the effect holds a copy of the number and does not ask
    // the renderer again.
    EXPECT_EQ(effect->fields.maxTranspLevels, 50);
    ASSERT_EQ(boxes.size(), 1u) << "only while the instance tree is on";
    EXPECT_NE(boxes[0].find("Max transparency levels of Kelto above 1280."), std::string::npos) << boxes[0];
}

}  // namespace

