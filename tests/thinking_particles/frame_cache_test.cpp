// The library's entry points and its frame cache.
#include "tests/thinking_particles/tp_fixture.h"

#include <climits>

namespace {

using tptest::TPScene;

// A loader that answers from a script and counts its calls.
class CountingLoader : public IFrameLoader {
public:
    int loadFrame(CindralFrameData** out, int frameIndex, const char* path, void*, bool, bool, bool, bool,
                  bool) override {
        // Failed calls count here too, while okLoads counts only the calls that handed out a frame
        // and so need a release.
        ++loads;
        lastIndex = frameIndex;
        lastPath = path ? path : "";
        *out = result == 0 ? frame : nullptr;
        if (result == 0) ++okLoads;
        return result;
    }
    void releaseFrame(CindralFrameData* f) override {
        ++releases;
        lastReleased = f;
    }
    GridChannelProxy<float>* getChannel(CindralFrameData*, int) override { return nullptr; }
    int sampleChannel(CindralFrameData*, const Point3*, int, int, float*) override { return 0; }
    void getGridBox(float out[6], CindralFrameData*, int) override {
        for (int i = 0; i < 6; ++i) out[i] = 0;
    }

    int result = 0;
    // The frame is only a token: the address of the storage below, which is compared but not read.
    // Taking the address before the array is initialized is therefore harmless.
    CindralFrameData* frame = reinterpret_cast<CindralFrameData*>(&storage);
    alignas(8) char storage[8] = {};
    int loads = 0, okLoads = 0, releases = 0, lastIndex = 0;
    std::string lastPath;
    CindralFrameData* lastReleased = nullptr;
};

class FrameCache : public TPScene {
protected:
    void SetUp() override {
        TPScene::SetUp();
        setFrameLoader(&counting);
    }
    void TearDown() override {
        // Has to run while the counting loader is still in place, since the frames go back through
        // it. The balance is then checked after every test of this fixture, failed loads left out
        // because they hand out nothing.
        releaseCachedFrames();
        EXPECT_EQ(counting.releases, counting.okLoads) << "every frame loaded is given back";
        TPScene::TearDown();
    }
    CountingLoader counting;
};

TEST_F(FrameCache, OneLoadPerTimeAndSimulatorWithTheModeAndFlagsOfTheContract) {
    mainplugin::TPSimulatorObject* object = nullptr;
    INode* sim = simulator("/caches/fire_####.qer", Matrix3(), &object);
    CindralFrameData* first = tplib::getCachedFrame(320, sim);
    EXPECT_EQ(first, counting.frame);
    EXPECT_EQ(tplib::getCachedFrame(320, sim), first);
    EXPECT_EQ(counting.loads, 1);
    // At 160 ticks per frame time 320 is frame 2, and 480 below is frame 3.
    EXPECT_EQ(counting.lastIndex, 2);
    // The path arrives with its #### intact: putting in the frame number is left to the loader.
    EXPECT_EQ(counting.lastPath, "/caches/fire_####.qer");
    EXPECT_EQ(object->lastPathMode, 1);
    EXPECT_EQ(object->lastTimeMode, 1);

    // A new time gives the old frame back before it loads.
    tplib::getCachedFrame(480, sim);
    EXPECT_EQ(counting.releases, 1);
    EXPECT_EQ(counting.loads, 2);
    EXPECT_EQ(counting.lastIndex, 3);
}

TEST_F(FrameCache, TwoSimulatorsAtOneTimeEachGetTheirOwnFrame) {
    // Keyed by the scene time alone, the second simulator would get the
    // first one's frame.
    INode* a = simulator("/caches/a.qer");
    INode* b = simulator("/caches/b.qer");
    tplib::getCachedFrame(160, a);
    EXPECT_EQ(counting.lastPath, "/caches/a.qer");
    tplib::getCachedFrame(160, b);
    EXPECT_EQ(counting.lastPath, "/caches/b.qer");
    EXPECT_EQ(counting.loads, 2);
    // Both stay cached while the time holds.
    tplib::getCachedFrame(160, a);
    tplib::getCachedFrame(160, b);
    EXPECT_EQ(counting.loads, 2);
    EXPECT_EQ(counting.releases, 0);
    EXPECT_EQ(tplib::cachedFrameCount(), 2);
    releaseCachedFrames();
    // Both simulators got the same pointer from the loader, yet each load needs its own release.
    EXPECT_EQ(counting.releases, 2);
    EXPECT_EQ(tplib::cachedFrameCount(), 0);
}

TEST_F(FrameCache, AFailedLoadIsRememberedUntilTheTimeChangesOrTheCacheIsReleased) {
    INode* sim = simulator("/caches/missing.qer");
    counting.result = 3;
    EXPECT_EQ(tplib::getCachedFrame(160, sim), nullptr);
    EXPECT_EQ(tplib::getCachedFrame(160, sim), nullptr);
    EXPECT_EQ(counting.loads, 1);
    // The loader would succeed from here on, but the remembered failure still answers. A missing
    // file is thus tried once for a time and not at every call.
    counting.result = 0;
    EXPECT_EQ(tplib::getCachedFrame(160, sim), nullptr);
    EXPECT_EQ(counting.loads, 1);
    // Releasing drops the remembered failure along with the frames, so the same time can be loaded
    // again.
    releaseCachedFrames();
    EXPECT_EQ(counting.releases, 0) << "nothing to give back";
    EXPECT_EQ(tplib::getCachedFrame(160, sim), counting.frame);
    EXPECT_EQ(counting.loads, 2);
}

TEST_F(FrameCache, ReleaseWithNothingCachedDoesNotCallTheLoader) {
    releaseCachedFrames();
    // The second call shows that releasing an empty cache can be repeated.
    releaseCachedFrames();
    EXPECT_EQ(counting.releases, 0);
    EXPECT_EQ(counting.loads, 0);
}

TEST_F(FrameCache, NegativeCacheTimesDivideTowardsZero) {
    INode* sim = simulator("/caches/x.qer");
    ASSERT_EQ(GetTicksPerFrame(), 160);
    const struct {
        TimeValue time;
        int index;
    } cases[] = {{-1, 0}, {-161, -1}, {-160, -1}, {159, 0}, {160, 1}, {-320, -2}};
    // Integer division drops the fraction: -161 / 160 is -1, where rounding down would give -2,
    // and -1 gives frame 0. Each time differs from the one before it, so every case misses the
    // cache and reports a fresh index.
    for (const auto& c : cases) {
        tplib::getCachedFrame(c.time, sim);
        EXPECT_EQ(counting.lastIndex, c.index) << "time " << c.time;
    }
}

TEST_F(FrameCache, TimeOutsideTheCacheNeverReachesTheLoader) {
    mainplugin::TPSimulatorObject* object = nullptr;
    INode* sim = simulator("/caches/x.qer", Matrix3(), &object);
    object->playback = true;
    object->params.length = 10;  // frames 0 to 9, no nearest frame
    // Time 3200 is frame 20, past the last frame 9. The simulator is asked for its cache time
    // once, and its refusal ends the lookup before the loader is called.
    EXPECT_EQ(tplib::getCachedFrame(20 * 160, sim), nullptr);
    EXPECT_EQ(object->cacheTimeCalls, 1);
    EXPECT_EQ(counting.loads, 0);
    EXPECT_EQ(tplib::getCachedFrame(5 * 160, sim), counting.frame);
    EXPECT_EQ(counting.loads, 1);
    EXPECT_EQ(counting.lastIndex, 5);
}

TEST_F(FrameCache, NodesWithoutCacheQueriesGiveNoFrameAndNoLoad) {
    // This node has no object at all; the simulator below has one that does not answer. Both, and
    // a null node, have to end without a load.
    INode* bare = new INode(u"Box");
    nodes.push_back(bare);
    EXPECT_EQ(tplib::getCachedFrame(0, bare), nullptr);
    mainplugin::TPSimulatorObject* object = nullptr;
    INode* sim = simulator("/caches/x.qer", Matrix3(), &object);
    object->answersCacheInfo = false;
    EXPECT_EQ(tplib::getCachedFrame(0, sim), nullptr);
    EXPECT_EQ(counting.loads, 0);
    EXPECT_EQ(tplib::getCachedFrame(0, nullptr), nullptr);
}

TEST_F(FrameCache, TheSimulatorIsFoundBelowDerivedObjects) {
    INode* node = new INode(u"Simulator");
    nodes.push_back(node);
    auto* sim = new mainplugin::TPSimulatorObject("/caches/derived.qer");
    // A derived object, which holds modifiers, sits between the node and the simulator, so the
    // lookup has to go down through it instead of testing only the node's own object.
    IDerivedObject* derived = CreateDerivedObject(sim);
    ASSERT_NE(derived, nullptr);
    node->SetObjectRef(derived);
    EXPECT_EQ(tplib::getCachedFrame(0, node), counting.frame);
    EXPECT_EQ(counting.lastPath, "/caches/derived.qer");
}

TEST_F(FrameCache, ANullLoaderIsTestedBeforeUse) {
    INode* sim = simulator("/caches/x.qer");
    setFrameLoader(nullptr);
    EXPECT_EQ(tplib::getCachedFrame(0, sim), nullptr);
    // Releasing has to cope with a null loader as well. It also clears whatever the failed query
    // may have left, so the query after it starts afresh at the same time.
    releaseCachedFrames();
    setFrameLoader(&counting);
    EXPECT_EQ(tplib::getCachedFrame(0, sim), counting.frame);
    // Stored as it comes, without touching the cache.
    setFrameLoader(nullptr);
    EXPECT_EQ(counting.releases, 0);
    // A frame is still cached, and TearDown can only give it back through a loader, so the
    // counting one is put back.
    setFrameLoader(&counting);
}

TEST_F(FrameCache, ManySimulatorsAtOneTimeHoldAFrameEach) {
    std::vector<INode*> sims;
    for (int i = 0; i < 20; ++i) sims.push_back(simulator("/caches/s" + std::to_string(i) + ".qer"));
    for (INode* s : sims) EXPECT_EQ(tplib::getCachedFrame(0, s), counting.frame);
    EXPECT_EQ(counting.loads, 20);
    // Compared with loads less releases and not with 20: the cache may drop a frame early as long
    // as it gives it back and stops counting it.
    EXPECT_EQ(tplib::cachedFrameCount(), counting.loads - counting.releases);
}

TEST(LibraryEntry, VersionSupportFromSixSevenOn) {
    const struct {
        int major, minor;
        bool supported;
    } cases[] = {{6, 6, false}, {6, 7, true}, {7, 0, true}, {5, 9, false}, {6, 12, true}};
    // Major and minor are compared as whole numbers, the minor only when the major is 6. Read as a
    // decimal, 6.12 would come before 6.7 and be refused, and the minor alone would refuse 7.0 and
    // accept 5.9.
    for (const auto& c : cases) {
        tpstub::setVersion(c.major, c.minor, 99, 99);
        EXPECT_EQ(isTPVersionSupported(), c.supported) << c.major << "." << c.minor;
    }
    tpstub::resetHost();
}

TEST(LibraryEntry, OperatorsRegisterOnceAndOnlyWhileTheManagerAnswers) {
    tpstub::resetHost();
    // Registration is remembered for the whole process, so it is cleared here and again at the end
    // to keep this test independent of the others.
    tplib::resetLibraryForTests();
    tpstub::setSubClassManagerPresent(false);
    // An attempt without a manager must not count as done, or the later call would register
    // nothing.
    registerTPOperators();
    tpstub::setSubClassManagerPresent(true);
    SubClassManager* manager = GetSubClassManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->NumRegistered(), 0);
    registerTPOperators();
    // The second call must add nothing; the count of three below shows it.
    registerTPOperators();
    ASSERT_EQ(manager->NumRegistered(), 3);
    ClassDesc *birth, *force, *sample;
    getTPOperatorsClassDesc(&birth, &force, &sample);
    ClassDesc* const order[3] = {birth, force, sample};
    for (int i = 0; i < 3; ++i) {
        int category = 0;
        EXPECT_EQ(manager->Registered(i, &category), order[i]);
        EXPECT_EQ(category, 0x10000003);
    }
    tpstub::resetHost();
    tplib::resetLibraryForTests();
}

TEST(LibraryEntry, DescriptorsNameTheOperators) {
    ClassDesc *birth, *force, *sample;
    getTPOperatorsClassDesc(&birth, &force, &sample);
    // 3ds Max scene files identify a plug-in's objects by their class ID, so a changed ID would
    // leave saved operators without their class.
    struct Expect {
        ClassDesc2* desc;
        const char16_t* name;
        const char16_t* internal;
        Class_ID id;
    } cases[] = {
        {static_cast<ClassDesc2*>(birth), u"Emberon TP Birth", u"OP_CindralTPBirth", Class_ID(0x752a4041, 0xb72d7b7f)},
        {static_cast<ClassDesc2*>(sample), u"Emberon TP Sample", u"OP_CindralTPSample",
         Class_ID(0x75ca4c21, 0xb72d7170)},
        {static_cast<ClassDesc2*>(force), u"Emberon TP Force", u"OP_CindralTPForce", Class_ID(0x155a4c21, 0xb72d7471)}};
    for (const Expect& e : cases) {
        ASSERT_NE(e.desc, nullptr);
        EXPECT_EQ(std::u16string(e.desc->ClassName()), e.name);
        EXPECT_EQ(std::u16string(e.desc->InternalName()), e.internal);
        EXPECT_EQ(std::u16string(e.desc->Category()), u"Emberon");
        EXPECT_TRUE(e.desc->ClassID() == e.id);
        EXPECT_EQ(e.desc->SuperClassID(), 0x200u);
        EXPECT_EQ(e.desc->IsPublic(), 0);
    }
    for (ClassDesc* d : {sample, force}) {
        // The test owns what Create() returns and gives it up through DeleteThis(), so that the
        // object is freed by the side that made it.
        auto* op = static_cast<DynOP*>(d->Create());
        ASSERT_NE(op, nullptr);
        EXPECT_TRUE(op->ClassID() == d->ClassID());
        EXPECT_EQ(std::u16string(op->GetName()), std::u16string(d->ClassName()));
        op->DeleteThis();
    }
}

}  // namespace
