// Host utilities: parameters by name, the progress window on demand, node
// user properties and the renderer's object properties, texture-map
// validity, and the parameter log of host objects.
#include "kelto_render_max/host/host_utils.h"
#include "kelto_render_max/host/param_block_logger.h"

#include "kelto_render_max/utils/progress_wnd.h"
#include "kelto_render_max/utils/ui_threads.h"
#include "platform/max/max_interface_testing.h"
#include "platform/win/win32_user_testing.h"
#include "tests/support/temp_dir.h"
#include "tests/utils/comma_locale.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// A host object with parameter blocks.
class BlockObject : public ReferenceTarget {
public:
    // The default class is a modifier's, not a geometric object's, so a test that expects a node
    // block in the log has to pass GEOMOBJECT_CLASS_ID.
    explicit BlockObject(SClass_ID superClass = OSM_CLASS_ID) : superClass_(superClass) {}
    int NumParamBlocks() override { return 2; }
    // Hands out pointers to members, so they are good only while the object lives; an index other
    // than 0 or 1 gives null.
    IParamBlock2* GetParamBlock(int i) override { return i == 0 ? &first : i == 1 ? &second : nullptr; }
    SClass_ID SuperClassID() override { return superClass_; }

    // Declared ahead of the blocks, so the descriptions are built before and destroyed after the
    // blocks that are given their addresses.
    ParamBlockDesc2 firstDesc, secondDesc;
    IParamBlock2 first{&firstDesc}, second{&secondDesc};

private:
    SClass_ID superClass_;
};

// "rendMode" is in both blocks, as 4 and as 11, and has to come back as 4 from the first;
// "camera_type" is only in the second, so the search must go on past a block that lacks the name.
TEST(FindParamByName, FirstBlockThatKnowsTheName) {
    BlockObject object;
    object.firstDesc.AddParam(4, u"rendMode", TYPE_INT);
    object.secondDesc.AddParam(9, u"camera_type", TYPE_INT);
    object.secondDesc.AddParam(11, u"rendMode", TYPE_INT);
    IParamBlock2* block = nullptr;
    ParamID id = -7;
    ASSERT_TRUE(findParamByName(u"camera_type", &object, &block, &id));
    EXPECT_EQ(block, &object.second);
    EXPECT_EQ(id, 9);
    ASSERT_TRUE(findParamByName(u"rendMode", &object, &block, &id));
    EXPECT_EQ(block, &object.first);
    EXPECT_EQ(id, 4);

    // Reset to recognisable values, so that a failed lookup can be seen to leave both outputs
    // alone.
    block = nullptr;
    id = -7;
    EXPECT_FALSE(findParamByName(u"nothing", &object, &block, &id));
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(id, -7);
    // Whatever the three lookups took from the descriptions, the failed one included, must have
    // been given back.
    EXPECT_EQ(object.firstDesc.OutstandingRefs(), 0);
    EXPECT_EQ(object.secondDesc.OutstandingRefs(), 0);
}

// The steps build on each other: no UI thread registered, then registered but quiet, then not
// quiet. Only the last may fill the slot, and from then on the slot's window is what comes back.
TEST(ProgressWindow, MadeOnceOnAUiThreadOutsideQuietMode) {
    maxstub::resetHostInterface();
    CDLUtils::CindralProgressWnd* slot = nullptr;
    EXPECT_EQ(getProgressWindow(&slot), nullptr) << "not a UI thread";
    UIThreadIds ids{};
    ids.firstId = GetCurrentThreadId();
    CDLUtils::setUIThreadIds(&ids);
    maxstub::setQuietMode(true);
    EXPECT_EQ(getProgressWindow(&slot), nullptr);
    // The refused call must leave the slot empty, or the next call would take it for an existing
    // window.
    EXPECT_EQ(slot, nullptr);
    maxstub::setQuietMode(false);
    CDLUtils::CindralProgressWnd* window = getProgressWindow(&slot);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(slot, window);
    EXPECT_EQ(getProgressWindow(&slot), window);
    // Quiet mode stops a window from being made, but does not hide one that is already in the
    // slot.
    maxstub::setQuietMode(true);
    EXPECT_EQ(getProgressWindow(&slot), window) << "a window made stays";
    // The test owns the window. It goes first, then the thread registration, host settings and
    // window stubs are put back for the tests that follow.
    delete window;
    CDLUtils::setUIThreadIds(nullptr);
    maxstub::resetHostInterface();
    winstub::destroyThreadWindows();
}

// A user property text, the key to look up and the expected outcome; value counts only where found
// is true.
struct PropCase {
    const char16_t* text;
    const char16_t* key;
    bool found;
    float value;
};

TEST(UserPropFloat, KeyStartsALineAndTheWholeValueIsANumber) {
    // Both decimal signs are read, as are blanks around key and number, and exponents: "-4e1"
    // gives -40. A key must match whole and in its exact case, so the GenerateMultipier line with
    // 3 is passed over and the next line gives 5.
    const PropCase cases[] = {
        {u"Kelto_Caustics_Multipier = 1,5", u"Kelto_Caustics_Multipier", true, 1.5f},
        {u"a=1\r\nKelto_GI_Multipier=2.25\r\nb=3\r\n", u"Kelto_GI_Multipier", true, 2.25f},
        {u"  Kelto_GI_Multipier\t=\t-4e1  \r\n", u"Kelto_GI_Multipier", true, -40.0f},
        {u"Kelto_GI_GenerateMultipier=3\nKelto_GI_Multipier=5", u"Kelto_GI_Multipier", true, 5.0f},
        {u"XKelto_GI_Multipier=3", u"Kelto_GI_Multipier", false, 0},
        {u"Kelto_GI_MultipierX=3", u"Kelto_GI_Multipier", false, 0},
        {u"note = Kelto_GI_Multipier=3", u"Kelto_GI_Multipier", false, 0},
        {u"Kelto_GI_Multipier 3", u"Kelto_GI_Multipier", false, 0},
        {u"Kelto_GI_Multipier = high", u"Kelto_GI_Multipier", false, 0},
        {u"Kelto_GI_Multipier = 2.5x", u"Kelto_GI_Multipier", false, 0},
        {u"Kelto_GI_Multipier =", u"Kelto_GI_Multipier", false, 0},
        {u"", u"Kelto_GI_Multipier", false, 0},
        {u"kelto_gi_multipier = 2", u"Kelto_GI_Multipier", false, 0},
    };
    for (const PropCase& c : cases) {
        INode node(u"Props");
        node.SetUserPropBuffer(c.text);
        // 99 occurs in no case, so finding it afterwards shows that a failed read did not touch
        // the output.
        float out = 99.0f;
        const bool found = readUserPropFloat(&node, c.key, &out);
        EXPECT_EQ(found, c.found) << CDLUtils::CdlString(c.text).c_str();
        EXPECT_FLOAT_EQ(out, c.found ? c.value : 99.0f) << CDLUtils::CdlString(c.text).c_str();
        MSTR after;
        node.GetUserPropBuffer(after);
        EXPECT_TRUE(after == c.text) << "a read never writes the text";
        // The one write counted is the SetUserPropBuffer call above.
        EXPECT_EQ(node.userPropWrites(), 1);
    }
    float out = 0;
    EXPECT_FALSE(readUserPropFloat(nullptr, u"k", &out));
}

TEST(UserPropFloat, ReadsInTheCLocaleOnlyOnItsThread) {
    const std::string& comma = test_support::commaLocaleName();
    if (comma.empty()) GTEST_SKIP() << "no locale with a decimal comma";
    INode node(u"Props");
    node.SetUserPropBuffer(u"k = 0.5\r\n");
    // uselocale changes the calling thread only, so a thread of its own keeps the comma locale
    // away from the other tests.
    std::thread worker([&] {
        locale_t l = newlocale(LC_NUMERIC_MASK, comma.c_str(), locale_t(0));
        locale_t old = uselocale(l);
        float out = 0;
        EXPECT_TRUE(readUserPropFloat(&node, u"k", &out));
        // Number parsing that followed this thread's locale would stop at the point in "0.5" and
        // give 0.
        EXPECT_FLOAT_EQ(out, 0.5f);
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        EXPECT_STREQ(text, "0,5") << "the thread's own locale is back";
        // The locale must no longer be in use when it is freed, so the old one is set first.
        uselocale(old);
        freelocale(l);
    });
    worker.join();
}

// Each case states the whole expected flag word and all three multipliers, so a property that also
// changes a field it should not is caught.
struct RenderPropCase {
    const char16_t* text;
    uint32_t flags;
    float gi, generatedGi, caustics;
};

TEST(NodeRenderProperties, UserPropertiesAndRenderQueriesFillTheRecord) {
    // The bits set when the text says nothing, 0x1b together. Turning off generate or receive
    // clears one of them, 0x1a for GI generate, while the visibility keys work the other way
    // round: "false" sets 0x40, 0x80 or 0x100.
    const uint32_t base = 0x1 | 0x2 | 0x8 | 0x10;
    const RenderPropCase cases[] = {
        {u"", base, 1, 1, 1},
        {u"Kelto_GI_Generate=false", base & ~0x1u, 1, 1, 1},
        {u"Kelto_GI_Receive=false", base & ~0x2u, 1, 1, 1},
        {u"Kelto_GI_Multipier=0,25", base, 0.25f, 1, 1},
        {u"Kelto_GI_GenerateMultipier=3", base, 1, 3, 1},
        {u"Kelto_Caustics_Generate=false", base & ~0x8u, 1, 1, 1},
        {u"Kelto_Caustics_Receive=false", base & ~0x10u, 1, 1, 1},
        {u"Kelto_GI_VisibleToReflections=false", base | 0x40, 1, 1, 1},
        {u"Kelto_GI_VisibleToRefractions=false", base | 0x80, 1, 1, 1},
        {u"Kelto_GI_VisibleToGI=false", base | 0x100, 1, 1, 1},
        {u"Kelto_GI_VisibleToGI=true", base, 1, 1, 1},
        {u"Kelto_Caustics_Multipier=2", base, 1, 1, 2},
        {u"Kelto_GI_Multiplier=5", base, 1, 1, 1},  // only the keys as written
    };
    for (const RenderPropCase& c : cases) {
        INode node(u"Volume");
        node.SetUserPropBuffer(c.text);
        KeltoObjectProperties props;
        // Starts from values no case expects, so the defaults have to be written by the call and
        // cannot be left over.
        props.flags = 0;
        props.giMultiplier = props.generatedGIMultiplier = 7.0f;
        readNodeRenderProperties(props, &node, 0, nullptr);
        EXPECT_EQ(props.flags, c.flags) << CDLUtils::CdlString(c.text).c_str();
        EXPECT_FLOAT_EQ(props.giMultiplier, c.gi);
        EXPECT_FLOAT_EQ(props.generatedGIMultiplier, c.generatedGi);
        EXPECT_FLOAT_EQ(props.causticsMultiplier, c.caustics);
    }

    INode hidden(u"Hidden");
    hidden.SetVisibility(0.0f);
    hidden.SetCastShadows(FALSE);
    KeltoObjectProperties props;
    readNodeRenderProperties(props, &hidden, 0, nullptr);
    // 0x20 and 0x4 come from the node's own visibility and shadow settings, not from its user
    // text.
    EXPECT_EQ(props.flags, base | 0x20 | 0x4);
}

TEST(TexmapValidity, IntersectsTheMapAndItsSubMaps) {
    Texmap map, sub, subSub, lone;
    map.SetValidity(Interval(0, 100));
    sub.SetValidity(Interval(50, 200));
    subSub.SetValidity(Interval(-10, 80));
    ASSERT_TRUE(map.SetSubTexmap(0, nullptr));
    ASSERT_TRUE(map.SetSubTexmap(1, &sub));
    ASSERT_TRUE(sub.SetSubTexmap(0, &subSub));
    EXPECT_EQ(getTexmapValidity(&map, 60), Interval(50, 80));
    // Each map, the nested one too, is to be loaded and updated exactly once, at the time asked
    // for.
    for (Texmap* m : {&map, &sub, &subSub}) {
        EXPECT_EQ(m->loadCount(), 1);
        EXPECT_EQ(m->updateCount(), 1);
        EXPECT_EQ(m->lastUpdateTime(), 60);
    }
    EXPECT_EQ(getTexmapValidity(&lone, 5), FOREVER);
    EXPECT_EQ(getTexmapValidity(nullptr, 5), FOREVER);
}

// --- parameter log -------------------------------------------------------------------

class ObjectLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The animation range is shared by the whole process, so it is saved here and put back in
        // TearDown.
        saved = GetAnimRange();
        SetAnimRange(Interval(0, 3 * GetTicksPerFrame()));
        object.firstDesc.AddParam(1, u"density", TYPE_FLOAT);
        object.firstDesc.AddParam(2, u"rendMode", TYPE_INT);
        object.secondDesc.AddParam(1, u"label", TYPE_STRING);
        // Density differs in each of the four frames (0.5, 0.75, 1, 1.25) while rendMode below has
        // one value, so the logs can tell changing parameters from constant ones.
        for (int f = 0; f <= 3; ++f) object.first.SetValue(1, f * GetTicksPerFrame(), 0.5f + 0.25f * float(f));
        object.first.SetValue(2, 0, 2);
        object.second.SetValue(1, 0, u"smoke");
        logger.logPath = path.c_str();
    }
    void TearDown() override { SetAnimRange(saved); }
    // Returns what was added to the log since the last call, by reading the whole file and cutting
    // off the length seen before. A file that does not exist reads as empty, and the min keeps
    // substr from throwing if the file is shorter than before.
    std::string appended() {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        std::string all = s.str();
        std::string fresh = all.substr(std::min(seen, all.size()));
        seen = all.size();
        return fresh;
    }

    Interval saved;
    // Must stay ahead of path, whose initialiser uses it.
    test_support::TempDir dir;
    std::string path = dir.file("params.log");
    size_t seen = 0;
    BlockObject object{GEOMOBJECT_CLASS_ID};
    INode node{u"Smoke01"};
    ParamBlockLogger logger;
};

// INT_MIN as the time asks for all frames of the animation range. The unchanged rendMode is
// expected in frame 0 only, density in all four.
TEST_F(ObjectLog, WholeRangeLogsEveryFrame) {
    logger.logObject(&object, 0, INT_MIN, u"Smoke01", node.GetHandle(), nullptr);
    EXPECT_EQ(appended(),
              "_____________________F0\nSmoke01\ndensity=0.5\nrendMode=2\n"
              "_____________________F1\nSmoke01\ndensity=0.75\n"
              "_____________________F2\nSmoke01\ndensity=1\n"
              "_____________________F3\nSmoke01\ndensity=1.25\n");
}

TEST_F(ObjectLog, FrameIsTheTimeRoundedDown) {
    // One tick short of frame 2, so the entry belongs to F1 and has that frame's density, 0.75.
    logger.logObject(&object, 0, 2 * GetTicksPerFrame() - 1, u"Smoke01", node.GetHandle(), nullptr);
    EXPECT_EQ(appended(), "_____________________F1\nSmoke01\ndensity=0.75\nrendMode=2\n");
}

TEST_F(ObjectLog, AllBlocksAndTheNodeOfAGeometricObject) {
    node.SetNodeTM(0, TransMatrix(Point3(1.0f, 2.0f, 3.5f)));
    // Block index -1 takes in all blocks, which is why the label from the second one is expected
    // below.
    logger.logObject(&object, -1, 0, u"Smoke01", node.GetHandle(), "rendMode");
    const std::string text = appended();
    EXPECT_NE(text.find("density=0.5\n"), std::string::npos);
    EXPECT_EQ(text.find("rendMode"), std::string::npos) << "the extra text leaves parameters out";
    EXPECT_NE(text.find("label=smoke\n"), std::string::npos);
    // The transform is written as twelve numbers, the three rows of the identity rotation and then
    // the position 1 2 3.5.
    EXPECT_NE(text.find("node=Smoke01\ntransform=1 0 0 0 1 0 0 0 1 1 2 3.5\n"), std::string::npos);

    BlockObject modifier;  // not geometric: no node block
    modifier.firstDesc.AddParam(1, u"strength", TYPE_FLOAT);
    logger.logObject(&modifier, -1, 0, u"Mod", node.GetHandle(), nullptr);
    EXPECT_EQ(appended().find("node="), std::string::npos);
    logger.logObject(&modifier, -2, 0, u"Mod", 0x7fffffff, nullptr);  // no such node: nothing to log
    EXPECT_EQ(appended().find("node="), std::string::npos);
}

TEST_F(ObjectLog, NumbersUseAPointInACommaLocale) {
    const std::string& comma = test_support::commaLocaleName();
    if (comma.empty()) GTEST_SKIP() << "no locale with a decimal comma";
    std::thread worker([&] {
        locale_t l = newlocale(LC_NUMERIC_MASK, comma.c_str(), locale_t(0));
        locale_t old = uselocale(l);
        // Frame 1 is logged because its density, 0.75, has a fraction and would show a comma if
        // the thread's locale were used.
        logger.logObject(&object, 0, GetTicksPerFrame(), u"Smoke01", 0, nullptr);
        uselocale(old);
        freelocale(l);
    });
    // The file may be read only after the join, when the worker has finished logging.
    worker.join();
    EXPECT_NE(appended().find("density=0.75\n"), std::string::npos);
}

TEST_F(ObjectLog, EmptyPathLogsNothing) {
    logger.logPath = "";
    logger.logObject(&object, -1, INT_MIN, u"Smoke01", node.GetHandle(), nullptr);
    EXPECT_EQ(appended(), "");
    // Nothing may be recorded in the logger either, not just nothing written to the file.
    EXPECT_EQ(logger.objects.count, 0);
}

}  // namespace
