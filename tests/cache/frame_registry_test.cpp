/*
 * Checks the frame registry on a single thread: how frames enter the array, are counted, found
 * again and deleted. acquireFrameData enters a frame or adds a reference, findAndAcquireFrameData
 * does the same for a frame already there that matches a request, and releaseFrameData takes one
 * back and deletes the frame with the last. They all work on the array set with setFrameDataArray,
 * or on the library's own when none is set, so a frame must be released while the array that holds
 * it is the current one. Frames that count their destructor calls show when a deletion happens.
 */
#include "kelto_render_max/cache/frame_registry.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A frame that counts its deletions.
class CountingFrame : public CindralFrameData {
public:
    // The path is set directly, without a file, since the registry only searches by it and logs
    // it.
    explicit CountingFrame(int* deleted, const char* file = "") : deleted_(deleted) { path = file; }
    ~CountingFrame() override { ++*deleted_; }

private:
    // Not owned; the counter has to outlive the frame, also when the array's destructor deletes
    // it.
    int* deleted_;
};

// The form in which the log prints a frame: the low 32 bits of the pointer as eight capital hex
// digits.
std::string address(const void* p) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// Every test works on an array of its own, handed in as the main plug-in
// would; frames left in it are deleted with it.
class FrameRegistry : public ::testing::Test {
protected:
    void SetUp() override { setFrameDataArray(&frames); }
    // The registry keeps a pointer to the fixture's array, so it is taken back before the array is
    // destroyed.
    void TearDown() override { setFrameDataArray(nullptr); }

    // A copy in array order, so that comparisons also check which slot a frame is in.
    std::vector<CindralFrameData*> entries() const { return {frames.data, frames.data + frames.count}; }

    FrameDataArray frames;
    int deleted = 0;
};

TEST_F(FrameRegistry, LastReleaseDeletesTheFrame) {
    auto* f = new CountingFrame(&deleted);
    EXPECT_EQ(acquireFrameData(f, false), f);
    // The first call enters the frame and brings its count from 0 to 1; the later ones find the
    // entry and just count.
    EXPECT_EQ(f->refCount, 1);
    EXPECT_EQ(acquireFrameData(f, false), f);
    EXPECT_EQ(acquireFrameData(f, false), f);
    EXPECT_EQ(f->refCount, 3);
    EXPECT_EQ(frames.count, 1);
    releaseFrameData(f);
    releaseFrameData(f);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(f->refCount, 1);
    releaseFrameData(f);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(frames.count, 0);
}

TEST_F(FrameRegistry, NullAndUnregisteredFramesAreIgnored) {
    test_support::LogCapture log;
    EXPECT_EQ(acquireFrameData(nullptr, false), nullptr);
    releaseFrameData(nullptr);
    // This frame lives on the stack and is not in the array. Releasing it must neither count nor
    // delete, as a delete here would hit memory that was not allocated with new.
    CountingFrame outside(&deleted);
    outside.refCount = 5;
    releaseFrameData(&outside);
    EXPECT_EQ(outside.refCount, 5);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(frames.count, 0);
    EXPECT_EQ(log.text(), "");
}

TEST_F(FrameRegistry, RemovalFillsTheHoleFromTheEnd) {
    auto* a = new CountingFrame(&deleted);
    auto* b = new CountingFrame(&deleted);
    auto* c = new CountingFrame(&deleted);
    for (CindralFrameData* f : {a, b, c}) acquireFrameData(f, false);
    releaseFrameData(a);
    // The last entry moves into the gap: {a, b, c} without a is {c, b}. Positions are therefore
    // not stable across a release.
    EXPECT_EQ(entries(), (std::vector<CindralFrameData*>{c, b}));
    EXPECT_EQ(deleted, 1);
}

// forceNew for a frame that is registered must neither reset its holders nor
// leave a second entry behind that outlives the frame.
TEST_F(FrameRegistry, ForceNewKeepsTheHoldersOfARegisteredFrame) {
    auto* f = new CountingFrame(&deleted);
    acquireFrameData(f, false);
    acquireFrameData(f, false);
    EXPECT_EQ(acquireFrameData(f, true), f);
    // Two references plus this one. Starting again at 1 would delete the frame on the first
    // release while two holders still use it.
    EXPECT_EQ(f->refCount, 3);
    EXPECT_EQ(frames.count, 1);
    releaseFrameData(f);
    releaseFrameData(f);
    EXPECT_EQ(deleted, 0);
    releaseFrameData(f);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(frames.count, 0);

    auto* blended = new CountingFrame(&deleted);
    // For a frame that is not registered, forceNew behaves like a first call: one entry with count
    // 1.
    EXPECT_EQ(acquireFrameData(blended, true), blended);
    EXPECT_EQ(blended->refCount, 1);
    EXPECT_EQ(entries(), (std::vector<CindralFrameData*>{blended}));
}

// A frame entered twice by another owner of the array leaves with both entries.
TEST_F(FrameRegistry, DeletedFrameLeavesEveryEntry) {
    auto* f = new CountingFrame(&deleted);
    auto* g = new CountingFrame(&deleted);
    acquireFrameData(f, false);
    acquireFrameData(g, false);
    int32_t n = 3;
    ASSERT_TRUE(frames.setSize(n));
    // The array is now {f, g, f}, while f still has one reference because the second entry was
    // written past the registry.
    frames.data[2] = f;
    // The single release deletes f. An entry left behind would point to freed memory and be
    // deleted again with the array.
    releaseFrameData(f);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(entries(), (std::vector<CindralFrameData*>{g}));
}

TEST_F(FrameRegistry, FailedGrowthKeepsEveryRegisteredFrame) {
    std::vector<CindralFrameData*> registered;
    // Nine frames fill the first block exactly, so the next one forces the array to grow.
    for (int i = 0; i < 9; ++i) {
        registered.push_back(new CountingFrame(&deleted));
        ASSERT_EQ(acquireFrameData(registered.back(), false), registered.back());
    }
    EXPECT_EQ(frames.capacity, 9);  // 1 + max(8, 1 / 4)
    // Made before the fault is set, so that the allocation that fails is the array's and not the
    // frame's.
    auto* extra = new CountingFrame(&deleted);
    {
        kelto_test::FaultScope fault(1);
        EXPECT_EQ(acquireFrameData(extra, false), nullptr);
    }
    EXPECT_EQ(entries(), registered);
    // A failed call takes no reference and makes no entry. The caller still owns the frame and can
    // try again, as happens below.
    EXPECT_EQ(extra->refCount, 0);
    releaseFrameData(extra);  // not registered: nothing happens
    EXPECT_EQ(deleted, 0);

    ASSERT_EQ(acquireFrameData(extra, false), extra);
    EXPECT_EQ(frames.count, 10);
    EXPECT_EQ(frames.capacity, 18);  // 10 + max(8, 10 / 4)
    for (CindralFrameData* f : registered) releaseFrameData(f);
    EXPECT_EQ(deleted, 9);
    // The tenth frame was moved forward when the first one left and has to survive the removal of
    // the other nine.
    EXPECT_EQ(entries(), (std::vector<CindralFrameData*>{extra}));
}

TEST_F(FrameRegistry, LogLines) {
    test_support::LogCapture log;
    auto* f = new CountingFrame(&deleted, "d:/sim/a_0003.qer");
    f->flags = CindralFrameDataMinimal::kFlagHeaderOnly;
    acquireFrameData(f, false);
    acquireFrameData(f, false);
    releaseFrameData(f);
    releaseFrameData(f);
    std::string a = address(f);
    // The count is printed after the change, and the first entry is written with "=1" instead of
    // "++". The last line shows 0 together with the path, so it is written while the frame still
    // exists.
    EXPECT_EQ(log.text(), "CindralFrameData refCount=1 " + a + " 1, I:1, d:/sim/a_0003.qer\n" +
                              "CindralFrameData refCount++ " + a + " 2, I:1, d:/sim/a_0003.qer\n" +
                              "CindralFrameData refCount-- " + a + " 1, I:1, d:/sim/a_0003.qer\n" +
                              "CindralFrameData refCount-- " + a + " 0, I:1, d:/sim/a_0003.qer\n");
}

TEST_F(FrameRegistry, FindsByPathMappingAndFileTime) {
    struct Made {
        const char* path;
        const char* mapping;
        long long time;
        int32_t flags;
    } kinds[] = {
        {"x.vdb", "1,Smoke_cdl;", 10, CindralFrameDataMinimal::kFlagNotShareable},  // 0
        {"x.vdb", "1,Smoke_cdl;", 10, CindralFrameDataMinimal::kFlagHeaderOnly},    // 1
        {"x.vdb", "1,Smoke_cdl;", 10, 0},                                            // 2
        {"x.vdb", "", 10, 0},                                                        // 3
        {"X.vdb", "", 11, 0},                                                        // 4
    };
    std::vector<CindralFrameData*> made;
    for (const Made& s : kinds) {
        auto* f = new CountingFrame(&deleted, s.path);
        f->mapping = s.mapping;
        f->fileTime = s.time;
        f->flags = s.flags;
        // This reference stays to the end, so giving back what a query took does not delete the
        // frame.
        acquireFrameData(f, false);
        made.push_back(f);
    }
    struct Query {
        const char* path;
        const char* mapping;
        long long time;
        bool headerOnly;
        int expected;  // index into made, -1: none
    } queries[] = {
        {"x.vdb", "1,Smoke_cdl;", 10, false, 2},  // skips the unshareable and the header-only frame
        {"x.vdb", "1,Smoke_cdl;", 10, true, 1},   // a header-only request takes either kind
        {"x.vdb", nullptr, 10, false, 3},         // no mapping is the empty mapping
        {"x.vdb", "", 11, false, -1},             // another file time
        {"X.vdb", "", 11, false, 4},              // paths compare byte for byte
        {"x.VDB", "", 10, false, -1},
        {"", "", 10, false, -1},
        {nullptr, "", 10, false, -1},
    };
    for (const Query& q : queries) {
        CindralFrameData* expected = q.expected < 0 ? nullptr : made[q.expected];
        // Read before the call, since the query itself raises the count when it finds the frame.
        int before = expected ? expected->refCount : 0;
        EXPECT_EQ(findAndAcquireFrameData(q.path, q.mapping, q.time, q.headerOnly), expected)
            << (q.path ? q.path : "(null)") << " " << q.time;
        if (expected) {
            EXPECT_EQ(expected->refCount, before + 1);
            releaseFrameData(expected);
        }
    }
    EXPECT_EQ(deleted, 0);
}

TEST_F(FrameRegistry, ReleasedFramesLeaveNoBlocksBehind) {
    // The array's own block is made first, so that only the frame counts.
    int spare = 0;
    // Has a counter of its own, so that deleted covers just the frame under test.
    auto* first = new CountingFrame(&spare);
    acquireFrameData(first, false);
    test_support::LiveBlocks live;
    {
        auto* f = new CountingFrame(&deleted, "e.qer");
        const int32_t size[3] = {4, 4, 4};
        // Channel storage and particle systems give the frame blocks of its own, which have to go
        // with it on the last release.
        ASSERT_TRUE(f->channels[1].allocate(size));
        ASSERT_TRUE(f->setNumParticleSystems(2));
        acquireFrameData(f, false);
        acquireFrameData(f, false);
        releaseFrameData(f);
        releaseFrameData(f);
    }
    EXPECT_EQ(deleted, 1);
    live.expectLeakFree();
    // Released after the check, because its blocks were there before the counting began.
    releaseFrameData(first);
}

TEST(FrameRegistryArray, HandedInOrTheLibrarysOwn) {
    FrameDataArray handed;
    setFrameDataArray(&handed);
    EXPECT_EQ(getFrameDataArray(), &handed);
    setFrameDataArray(nullptr);
    FrameDataArray* own = getFrameDataArray();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, &handed);
    EXPECT_EQ(frameRegistryOwnArray(), own);
    // The divisor sets the growth reserve: with 10 entries the reserve is max(8, 10 / 4) = 8.
    EXPECT_EQ(own->growDivisor, 4);
    EXPECT_EQ(getFrameDataArray(), own);  // kept

    int deleted = 0;
    auto* f = new CountingFrame(&deleted);
    // The library's array is kept for the whole process and may already hold entries, so the test
    // compares with the count it found and not with zero.
    int32_t before = own->count;
    acquireFrameData(f, false);
    EXPECT_EQ(own->count, before + 1);
    EXPECT_EQ(handed.count, 0);
    // A frame registered in the library's array is unknown to a handed-in one.
    setFrameDataArray(&handed);
    // The release looks in the array that is current now, does not find the frame and leaves its
    // count at 1. It can be released only after switching back.
    releaseFrameData(f);
    EXPECT_EQ(f->refCount, 1);
    setFrameDataArray(nullptr);
    releaseFrameData(f);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(own->count, before);
}

// In a process of its own: with an array handed in, the library never makes
// one of its own.
TEST(FrameRegistryArray, NoOwnArrayWhenOneIsHandedIn) {
    // In this style the child process runs the test binary anew instead of continuing from a fork.
    // The library's array made by other tests therefore does not exist there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The conditions are gathered into the exit code, 0 if all hold. The frame is released twice,
    // once for acquiring it and once for finding it.
    EXPECT_EXIT(
        {
            FrameDataArray mine;
            setFrameDataArray(&mine);
            int deleted = 0;
            auto* f = new CountingFrame(&deleted, "f.qer");
            acquireFrameData(f, false);
            bool found = findAndAcquireFrameData("f.qer", "", 0, false) == f;
            bool inMine = mine.count == 1;
            releaseFrameData(f);
            releaseFrameData(f);
            bool ok = found && inMine && deleted == 1 && getFrameDataArray() == &mine &&
                      frameRegistryOwnArray() == nullptr;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FrameDataArray, DestructionDeletesWhatIsLeftLastFirst) {
    test_support::LogCapture log;
    int deleted = 0;
    {
        FrameDataArray array;
        auto* a = new CountingFrame(&deleted);
        auto* b = new CountingFrame(&deleted);
        a->frameNumber = 1;
        // The entries are written by hand and not through the registry, so the counts that the
        // warnings print are set by hand too.
        a->refCount = 2;
        b->frameNumber = 2;
        b->refCount = 1;
        int32_t n = 3;
        ASSERT_TRUE(array.setSize(n));
        // The array becomes {a, b, a}. Going from the end, a is reported and deleted first, then
        // b, and the first entry must be passed over because its frame is already gone. That gives
        // two deletions, with frame 1 logged before frame 2.
        array.data[0] = a;
        array.data[1] = b;
        array.data[2] = a;  // an entry held twice is deleted once
    }
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(log.text(),
              "[WARNING] Cindral cache file not released 1 ref:2\n"
              "[WARNING] Cindral cache file not released 2 ref:1\n");
}

}  // namespace
