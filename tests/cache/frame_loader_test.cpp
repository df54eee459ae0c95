/*
 * Runs cache frame loaders against sequences of files written for the purpose and compares the
 * result code, the current frame, the remembered failure and the frame registry after the
 * requests. A request goes in through load or loadFrame and its outcome stays in the loader: one
 * current frame, and for a blend also the two source frames and the blend buffers. Loaders a and b
 * meet in the registry array frames, where one frame can serve both, so the reference counts have
 * to add up after every kind of request. Further tests make allocations fail, send random
 * requests, and read single files through the frame's own load.
 */
#include "kelto_render_max/cache/frame_loader.h"

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/utils/cdl_platform.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/cache/frame_loader_fixture.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

using namespace frame_loader_test;

namespace {

// Null becomes a readable "(none)", so a missing frame can be compared and printed like a path
// instead of being dereferenced.
std::string pathOf(const CindralFrameData* f) { return f ? f->path.c_str() : "(none)"; }

// A new frame blended from files fa and fb.
void expectBlendOf(const CacheFrameLoader& l, int code, const std::string& fa, const std::string& fb) {
    // A fatal assertion leaves just this helper; the calling test goes on with its next line.
    ASSERT_NE(l.current, nullptr);
    EXPECT_EQ(code, kLoadOk);
    EXPECT_EQ(pathOf(l.blendSourceA), fa);
    EXPECT_EQ(pathOf(l.blendSourceB), fb);
    // For a blend, source names the first of the two files, while current is a third frame that is
    // neither of them.
    EXPECT_EQ(l.source, l.blendSourceA);
    EXPECT_NE(l.current, l.blendSourceA);
    EXPECT_NE(l.current, l.blendSourceB);
}

using FrameLoader = LoaderTest;

// The codes of a render through a sequence with gaps and damaged files.
TEST_F(FrameLoader, CodesThroughAScriptedSeries) {
    // Frames 1 to 3 are readable, 5 and 6 are damaged in two different ways, and 4 has no file.
    seq.writeFrames({1, 2, 3}, 5, 6);
    const std::string pat = seq.pattern();
    struct Step {
        int time;
        bool exact;
        int code;
        int file;  // frame of the current file, 0: none
        int lastError;
        int failedTime;
    };
    // The rows run in order on one loader, so a row's expectation depends on the rows before it.
    // The nearest request for frame 3 answers "unchanged" just because the request for frame 4
    // before it had already settled on file 3. Reordering or inserting rows changes the expected
    // codes.
    const Step steps[] = {
        {1 * kTicks, true, kLoadOk, 1, 0, INT_MIN},         // first load
        {1 * kTicks, true, kLoadUnchanged, 1, 0, INT_MIN},  // unchanged
        {2 * kTicks, true, kLoadOk, 2, 0, INT_MIN},
        {4 * kTicks, true, kLoadNoFrame, 0, 0, INT_MIN},    // missing: not remembered
        {4 * kTicks, true, kLoadNoFrame, 0, 0, INT_MIN},    // so looked for again
        {5 * kTicks, true, kLoadDamaged, 0, 13, 5 * kTicks},
        {5 * kTicks, true, kLoadUnchanged, 0, 13, 5 * kTicks},
        {6 * kTicks, true, kLoadNoFrame, 0, 4, 6 * kTicks},  // damaged inside
        {6 * kTicks, true, kLoadUnchanged, 0, 4, 6 * kTicks},
        {4 * kTicks, false, kLoadOk, 3, 0, INT_MIN},          // nearest: 3 listed before 5
        {3 * kTicks, false, kLoadUnchanged, 3, 0, INT_MIN},   // the nearest file is the current one
        {9 * kTicks, false, kLoadNoFrame, 0, 4, 9 * kTicks},  // the nearest, 6, is damaged
        {9 * kTicks, false, kLoadUnchanged, 0, 4, 9 * kTicks},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "time " << s.time << (s.exact ? " exact" : " nearest"));
        EXPECT_EQ(load(a, s.time, pat, s.exact), s.code);
        EXPECT_EQ(pathOf(a.current), s.file ? seq.path(s.file) : "(none)");
        EXPECT_EQ(a.lastError, s.lastError);
        EXPECT_EQ(a.failedTime, s.failedTime);
        if (a.current) {
            // cacheTime follows the request and not the file: frame 4 served by file 3 gives 4 *
            // kTicks, and the unchanged answer that follows moves it to 3 * kTicks.
            EXPECT_EQ(a.cacheTime, s.time);
            // An unchanged answer must not take a second reference on the frame it keeps.
            EXPECT_EQ(a.current->refCount, 1);
        }
        expectReferences(frames, {&a});
    }
}

TEST_F(FrameLoader, BlendsBetweenFramesAndAtTheLoopJoint) {
    seq.writeFrames({1, 2, 3});
    const std::string pat = seq.pattern();
    // 3 * kTicks / 2 is frame 1.5, halfway between files 1 and 2, so both are read and blended.
    int code = load(a, 3 * kTicks / 2, pat);
    expectBlendOf(a, code, seq.path(1), seq.path(2));
    EXPECT_TRUE(a.blendBuffersValid);
    expectReferences(frames, {&a});
    EXPECT_EQ(load(a, 3 * kTicks / 2, pat), kLoadUnchanged);
    // A velocity blend without grid velocity blends linearly; its buffers
    // are not kept.
    EXPECT_EQ(load(a, 7 * kTicks / 4, pat, true, 0, "", 1), kLoadBlendNoVelocity);
    // The flag was true after the blend at 1.5, so this request has to clear it; a flag left
    // standing would vouch for buffers of an earlier blend.
    EXPECT_FALSE(a.blendBuffersValid);
    EXPECT_EQ(pathOf(a.blendSourceB), seq.path(2));

    // The loop joint blends whole frames with the loop frame...
    a.loopWeight = 0.5f;
    // Frame 2 is a whole frame and would load alone without the joint; with the weight set it is
    // blended with file 3, the loop frame.
    a.loopFrame = 3;
    code = load(a, 2 * kTicks, pat);
    expectBlendOf(a, code, seq.path(2), seq.path(3));
    // ...and a missing loop frame leaves the frame alone, unblended.
    a.loopFrame = 9;
    // Frame 9 has no file. The request still succeeds with file 1, and source then equals current
    // because no separate blended frame was made.
    EXPECT_EQ(load(a, 1 * kTicks, pat), kLoadOk);
    EXPECT_EQ(pathOf(a.current), seq.path(1));
    EXPECT_EQ(a.source, a.current);
    EXPECT_EQ(a.blendSourceA, nullptr);
    // A fractional time blends the neighbours even inside the joint.
    code = load(a, 5 * kTicks / 2, pat);
    // loopFrame is still 9 here, so file 3 as the second source can only come from the neighbours
    // of 2.5.
    expectBlendOf(a, code, seq.path(2), seq.path(3));
    expectReferences(frames, {&a});

    // A single load drops the blend sources and buffers.
    EXPECT_EQ(a.loopWeight, 0.5f);
    a.loopWeight = -1.0f;
    EXPECT_EQ(load(a, 3 * kTicks, pat), kLoadOk);
    EXPECT_EQ(a.blendSourceA, nullptr);
    EXPECT_EQ(a.blendSourceB, nullptr);
    EXPECT_FALSE(a.blendBuffersValid);
    // The buffers are released and their pointers cleared, not merely marked invalid.
    for (float* buffer : a.blendBuffers) EXPECT_EQ(buffer, nullptr);
    expectReferences(frames, {&a});
}

TEST_F(FrameLoader, BlendOfTwoDamagedFilesIsDamagedAndNotRemembered) {
    // Time 5.5 needs files 5 and 6. The first is damaged by writeFrames and the second gets a
    // wrong magic here, so neither side of the blend can be read.
    seq.writeFrames({}, 5);
    qer::Damage d;
    d.wrongMagic = true;
    seq.write(6, d);
    EXPECT_EQ(load(a, 11 * kTicks / 2, seq.pattern()), kLoadDamaged);
    // The same request answers "damaged" again, where a single damaged file answers "unchanged"
    // the second time. failedTime stays at INT_MIN, so nothing stops the loader from trying the
    // files again.
    EXPECT_EQ(load(a, 11 * kTicks / 2, seq.pattern()), kLoadDamaged);
    EXPECT_EQ(a.failedTime, INT_MIN);
    EXPECT_EQ(a.current, nullptr);
}

TEST_F(FrameLoader, LoadersShareFramesThroughTheRegistry) {
    seq.writeFrames({1, 2});
    const std::string pat = seq.pattern();
    ASSERT_EQ(load(a, kTicks, pat), kLoadOk);
    ASSERT_EQ(load(b, kTicks, pat), kLoadOk);
    // The second loader finds the frame of the first in the registry: one entry with two
    // references, not two copies of the file.
    EXPECT_EQ(a.current, b.current);
    EXPECT_EQ(a.current->refCount, 2);
    EXPECT_EQ(frames.count, 1);

    // Another mapping reads its own frame.
    ASSERT_EQ(load(b, kTicks, pat, true, 0, "1,Temperature_cdl;"), kLoadOk);
    // The mapping belongs to the key under which frames are shared, so the same path with another
    // mapping gives a separate frame.
    EXPECT_NE(b.current, a.current);
    EXPECT_EQ(b.current->mapping, "1,Temperature_cdl;");

    // A file written again is read again.
    namespace fs = std::filesystem;
    // The changed write time no longer matches the file time of the frame that a still holds.
    // Loader b therefore gets a new frame, and the old one stays registered for a under the same
    // path.
    fs::last_write_time(seq.path(1), fs::last_write_time(seq.path(1)) + std::chrono::seconds(10));
    ASSERT_EQ(load(b, kTicks, pat), kLoadOk);
    EXPECT_NE(b.current, a.current);
    expectReferences(frames, {&a, &b});

    // A smoothed frame is never shared, though its reader reset the frame.
    const float params[GridChannels::kFileChannels][3] = {};
    // All parameters are zero, yet selecting the channel is enough to make the next frame
    // unshareable.
    b.setSmoothingParams(1 << GridChannels::ChT, params);
    ASSERT_EQ(load(b, 2 * kTicks, pat), kLoadOk);
    EXPECT_NE(b.current->flags & CindralFrameDataMinimal::kFlagNotShareable, 0);
    // File 2 is already registered by b, but as a smoothed frame. Handing that one to a would give
    // it data altered by the settings of another loader.
    ASSERT_EQ(load(a, 2 * kTicks, pat), kLoadOk);
    EXPECT_NE(a.current, b.current);
    EXPECT_EQ(a.current->flags & CindralFrameDataMinimal::kFlagNotShareable, 0);
    expectReferences(frames, {&a, &b});
}

TEST_F(FrameLoader, HeaderOnlyFramesServeHeaderOnlyRequests) {
    seq.writeFrames({1}, 5);
    const std::string pat = seq.pattern();
    // The failure comes first on purpose: it sets an error code and a failed time, so the
    // header-only load below can show which of the two it resets.
    ASSERT_EQ(load(a, 5 * kTicks, pat), kLoadDamaged);
    ASSERT_EQ(load(a, kTicks, pat, true, kLoadModeHeaderOnly), kLoadOk);
    ASSERT_NE(a.current, nullptr);
    EXPECT_TRUE(a.current->isHeaderOnly());
    // A header-only success clears only the error code.
    EXPECT_EQ(a.lastError, 0);
    EXPECT_EQ(a.failedTime, 5 * kTicks);
    EXPECT_EQ(load(a, kTicks, pat, true, kLoadModeHeaderOnly), kLoadUnchanged);
    // Two header-only requests share one frame just as full requests do.
    ASSERT_EQ(load(b, kTicks, pat, true, kLoadModeHeaderOnly), kLoadOk);
    EXPECT_EQ(b.current, a.current);

    // A full request reads the file in full, also when the time is the same.
    ASSERT_EQ(load(b, kTicks, pat), kLoadOk);
    EXPECT_FALSE(b.current->isHeaderOnly());
    EXPECT_NE(b.current, a.current);
    EXPECT_EQ(b.failedTime, INT_MIN);
    // The full frame that b has just read is found in the registry, so a trades its header-only
    // frame for that one.
    ASSERT_EQ(load(a, kTicks, pat), kLoadOk);
    EXPECT_EQ(a.current, b.current);
    expectReferences(frames, {&a, &b});
}

TEST_F(FrameLoader, APatternWithoutPlaceholderAnswersEveryTime) {
    const std::string file = seq.dir.file("still.qer");
    ASSERT_TRUE(qer::writeQerFile(file, frameContent(4)));
    ASSERT_EQ(load(a, kTicks, file), kLoadOk);
    CindralFrameData* f = a.current;
    // Without a placeholder the time cannot select another file, so times off the frame grid and
    // negative ones keep the current frame.
    EXPECT_EQ(load(a, 999, file), kLoadUnchanged);
    EXPECT_EQ(load(a, -5000, file), kLoadUnchanged);
    EXPECT_EQ(a.current, f);
    // The mapping still counts: another one forces a reload although the path is the same.
    EXPECT_EQ(load(a, 960, file, true, 0, "2,Smoke_cdl;"), kLoadOk);
}

TEST_F(FrameLoader, EmptyPatternMakesAnEmptyFrame) {
    struct Case {
        float size[3];
        float cellSize;
        bool unitCube;
        bool made;
        int n[3];
        float scale[3];
        float translation[3];
    };
    const float nan = std::nanf("");
    // Row 1: 6.4 gives 6 cells, the scale is 1 / 0.5 = 2, and the translation is 4 / 2 = 2 and 5 /
    // 2 = 2 in whole numbers, with 0 for z. Row 2, a unit cube: the scale equals the cell counts,
    // and z is moved by 7 / 2 = 3.5 while y keeps the whole 2. The refused rows have a tiny cell
    // size, a zero side, two negative sides whose product is positive, NaN, and sides beyond the
    // range of int.
    const Case cases[] = {
        {{4, 5, 6.4f}, 0.5f, false, true, {4, 5, 6}, {2, 2, 2}, {2, 2, 0}},
        {{4, 5, 7}, 1.0f, true, true, {4, 5, 7}, {4, 5, 7}, {2, 2, 3.5f}},
        {{4, 5, 6}, 0.0005f, false, false, {}, {}, {}},
        {{4, 0, 6}, 1.0f, false, false, {}, {}, {}},
        {{-2, -2, 1}, 1.0f, false, false, {}, {}, {}},
        {{nan, 2, 2}, 1.0f, false, false, {}, {}, {}},
        {{4, 4, 4}, nan, false, false, {}, {}, {}},
        {{3e9f, 3e9f, 3e9f}, 1.0f, false, false, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size[0] << " " << c.size[1] << " " << c.size[2] << " cell "
                                          << c.cellSize);
        CacheLoadResult r;
        // Each case starts without a current frame, so a null afterwards means that this case made
        // none.
        a.releaseAll();
        a.loadFrame(&r, kTicks, "", 0, kTicks, c.size, c.cellSize, true, c.unitCube, true, 0, "");
        if (!c.made) {
            EXPECT_EQ(r.code, kLoadNoFrame);
            EXPECT_EQ(a.current, nullptr);
            // A refused size is not remembered as a failure.
            EXPECT_EQ(a.failedTime, INT_MIN);
            continue;
        }
        EXPECT_EQ(r.code, kLoadOk);
        ASSERT_NE(a.current, nullptr);
        const CindralFrameData& f = *a.current;
        EXPECT_EQ(a.source, a.current);
        // The comparison is exact: apart from being unshareable, the frame carries no other flag.
        EXPECT_EQ(f.flags, CindralFrameDataMinimal::kFlagNotShareable);
        EXPECT_EQ(f.mapping, "");  // the request's mapping
        EXPECT_EQ(f.frameNumber, 0);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(f.gridSize[k], c.n[k]);
        // Not a unit cube: turned with row 1 (rows 1 and 2 exchanged, row 1 negated).
        float expected[12] = {c.scale[0], 0, 0, 0, c.scale[1], 0, 0, 0, c.scale[2],
                              c.translation[0], c.translation[1], c.translation[2]};
        if (!c.unitCube) {
            for (int k = 0; k < 3; ++k) std::swap(expected[3 + k], expected[6 + k]);
            // For row 1 the middle row ends as (0, 0, -2) and the last as (0, 2, 0). The
            // translation in elements 9 to 11 is not turned.
            for (int k = 0; k < 3; ++k) expected[3 + k] = -expected[3 + k];
        }
        EXPECT_EQ(f.yzSwapped, !c.unitCube);
        for (int k = 0; k < 12; ++k) EXPECT_FLOAT_EQ(f.transform[k], expected[k]) << k;
        expectReferences(frames, {&a});
    }
    // Made on its own, the frame has the default mapping.
    CindralFrameData* f = nullptr;
    const float size[3] = {2, 2, 2};
    // The caller receives the frame with one reference of its own and has to release it, since it
    // does not become the loader's current frame.
    ASSERT_TRUE(a.createEmptyFrame(&f, size, 1.0f, true));
    EXPECT_EQ(f->mapping, CacheIO::defaultGridMappings().c_str());
    EXPECT_EQ(f->refCount, 1);
    releaseFrameData(f);
}

TEST_F(FrameLoader, SmoothingSelectionReloadsOnlyWhenItChanges) {
    const float p1[3] = {1, 2, 3}, p2[3] = {4, 5, 6}, z[3] = {0, 0, 0};
    // The groups and their channels (colour: 7 to 9, not the texture channels).
    struct Group {
        bool t, s, c, f, v;
        int mask;
    };
    const Group groups[] = {{1, 0, 0, 0, 0, 0x2}, {0, 1, 0, 0, 0, 0x4}, {0, 0, 1, 0, 0, 0x380},
                            {0, 0, 0, 1, 0, 0x400}, {0, 0, 0, 0, 1, 0x70}};
    for (const Group& g : groups) {
        // The selection changes with every row, but no frame is loaded yet. There is nothing to
        // reload and the answer is false, while the mask is stored all the same.
        EXPECT_FALSE(a.setSmoothing(g.t, g.s, g.c, g.f, g.v, p1, p1, p1, p1, p1, 0, kTicks));
        EXPECT_EQ(a.smoothMask, g.mask);
    }
    // A triple is split by component: p1 = {1, 2, 3} puts 1 into A, 2 into B and 3 into C of a
    // channel.
    EXPECT_EQ(a.smoothParamA[GridChannels::ChBlue], 1.0f);
    EXPECT_EQ(a.smoothParamC[GridChannels::ChVelY], 3.0f);
    // The selection is cleared first; otherwise the next load would give a an unshareable frame
    // and it could not share with b.
    a.setSmoothingParams(0, nullptr);

    seq.writeFrames({1});
    ASSERT_EQ(load(a, kTicks, seq.pattern()), kLoadOk);
    ASSERT_EQ(load(b, kTicks, seq.pattern()), kLoadOk);
    EXPECT_EQ(a.current, b.current);

    // True means that the current frame was replaced. Loader b keeps the shared frame, and a now
    // holds its own smoothed one of the same file and time.
    EXPECT_TRUE(a.setSmoothing(true, false, false, false, false, p1, z, z, z, z, 0, kTicks));
    ASSERT_NE(a.current, nullptr);
    EXPECT_NE(a.current, b.current);
    EXPECT_NE(a.current->flags & CindralFrameDataMinimal::kFlagNotShareable, 0);
    EXPECT_EQ(pathOf(a.current), seq.path(1));
    EXPECT_EQ(a.cacheTime, kTicks);
    EXPECT_EQ(a.smoothParamB[GridChannels::ChT], 2.0f);
    expectReferences(frames, {&a, &b});

    EXPECT_FALSE(a.setSmoothing(true, false, false, false, false, p1, z, z, z, z, 0, kTicks));
    // Parameters of a channel that is not selected do not count.
    EXPECT_FALSE(a.setSmoothing(true, false, false, false, false, p1, p2, p2, p2, p2, 0, kTicks));
    EXPECT_TRUE(a.setSmoothing(true, false, false, false, false, p2, z, z, z, z, 0, kTicks));
    EXPECT_TRUE(a.setSmoothing(true, false, true, false, false, p2, z, z, z, z, 0, kTicks));
    // With nothing selected, a goes back to the plain frame. Loader b has held it throughout, so
    // it is still registered and is found there, which makes the two pointers equal again.
    EXPECT_TRUE(a.setSmoothing(false, false, false, false, false, z, z, z, z, z, 0, kTicks));
    ASSERT_NE(a.current, nullptr);
    EXPECT_EQ(a.current->flags & CindralFrameDataMinimal::kFlagNotShareable, 0);
    EXPECT_EQ(a.current, b.current);
    expectReferences(frames, {&a, &b});
}

// Allocation failures anywhere in a load leave the record consistent: no
// pointer to a frame that is gone, no reference lost, nothing leaked.
TEST_F(FrameLoader, AllocationFailuresLeaveTheRecordConsistent) {
    seq.writeFrames({1, 2});
    test_support::LogCapture log;
    const float size[3] = {3, 3, 3};
    struct Road {
        const char* name;
        int time;
        bool empty;
    };
    // The three ways to a frame: one file read, two files blended, and an empty grid made without
    // a file.
    const Road roads[] = {{"single", kTicks, false}, {"blend", 3 * kTicks / 2, false}, {"empty", kTicks, true}};
    {
        // GoogleTest keeps the block of its trace stack from the first trace on.
        SCOPED_TRACE("");
    }
    // Counting starts after the files are written and before the loader exists, so the loader's
    // own blocks are included.
    test_support::LiveBlocks blocks;
    {
        // A loader of this scope: its strings may hold blocks or the empty
        // sentinel, depending on which allocation failed, until it is destroyed.
        CacheFrameLoader loader;
        for (const Road& road : roads) {
            SCOPED_TRACE(road.name);
            const std::string pat = road.empty ? "" : seq.pattern();
            bool finished = false;
            // skip is the number of allocations let through before one fails. If a load makes N of
            // them, the runs 0 to N - 1 each lose a different one, and run N meets no failure and
            // ends the loop. The limit of 3000 keeps a load that never completes from looping
            // forever.
            for (int skip = 0; skip < 3000 && !finished; ++skip) {
                CacheLoadResult r;
                const int64_t failedBefore = kelto_test::stats().failedAllocs;
                {
                    // The fault ends with this block, so allocations made by the checks below are
                    // not the ones that fail.
                    kelto_test::FaultScope fault(1, skip);
                    loader.loadFrame(&r, road.time, pat.c_str(), 0, kTicks, size, 1.0f, true, false, true, 0, "");
                }
                finished = kelto_test::stats().failedAllocs == failedBefore;
                expectReferences(frames, {&loader});
                // A failed blend still has to leave a frame to show, as a success does; the other
                // codes may leave none.
                if (r.code == kLoadOk || r.code == kLoadBlendFailed || finished) {
                    EXPECT_NE(loader.current, nullptr) << skip;
                }
                // The next run must start without frames, or it would be answered from the loader
                // or the registry and reach fewer allocations.
                loader.releaseAll();
                ASSERT_EQ(frames.count, 0) << skip;
            }
            EXPECT_TRUE(finished);
        }
        loader.releaseAll();
    }
    EXPECT_NE(log.text().find("[ERROR] Out of memory for the cache frame of"), std::string::npos);
    // The array's own block was allocated after counting began and outlives its entries, so it is
    // freed before the leak check.
    frames.freeData();
    blocks.expectLeakFree();
}

// Random requests of two loaders over one sequence; afterwards nothing is
// left in the registry or on the heap.
TEST_F(FrameLoader, RandomRequestsLeaveNothingBehind) {
    seq.writeFrames({1, 2, 3, 4}, 5, 6);
    const std::string pat = seq.pattern();
    const char* mappings[] = {"", "1,Temperature_cdl;"};
    const float params[GridChannels::kFileChannels][3] = {};
    test_support::LiveBlocks blocks;
    // The seed is fixed, so a failing step can be reproduced.
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    for (int step = 0; step < 300; ++step) {
        CacheFrameLoader& l = pick(2) ? a : b;
        // Frames run from -1 to 7, which covers missing files on both sides and the damaged 5 and
        // 6. About a third of the requests add 0 to 3 quarters of a frame and so also reach the
        // blends.
        const int time = (pick(9) - 1) * kTicks + (pick(3) == 0 ? kTicks / 4 * pick(4) : 0);
        // Three of the eight picks change the loader's settings or drop its buffers between two
        // loads, so a load cannot count on the state that the last one left.
        switch (pick(8)) {
        case 0:
            l.setSmoothingParams(pick(2) ? 0 : 1 << GridChannels::ChT, params);
            break;
        case 1:
            l.loopWeight = pick(2) ? -1.0f : 0.25f;
            l.loopFrame = pick(8);
            break;
        case 2:
            l.freeBlendBuffers();
            break;
        default:
            break;
        }
        const bool exact = pick(3) != 0;
        const int mode = pick(5) == 0 ? kLoadModeHeaderOnly : 0;
        const char* mapping = mappings[pick(2)];
        const int code = load(l, time, pat, exact, mode, mapping, pick(2));
        EXPECT_TRUE(code >= kLoadNoFrame && code <= kLoadDamaged) << code;
        expectReferences(frames, {&a, &b});
    }
    // The loaders belong to the fixture and outlive the leak check, so they have to give up their
    // frames and buffers here.
    a.releaseAll();
    b.releaseAll();
    EXPECT_EQ(frames.count, 0);
    frames.freeData();
    blocks.expectLeakFree();
}

TEST(FrameLoad, ReadsByExtension) {
    test_support::TempDir dir;
    // The extension is in capitals on purpose: the type of a file is recognised without regard to
    // case.
    const std::string file = dir.file("Frame_0003.QER");
    ASSERT_TRUE(qer::writeQerFile(file, frameContent(3)));
    struct Case {
        std::string path;
        bool headerOnly;
        int code;
    };
    const Case cases[] = {
        {file, false, 0},
        {file, true, 0},
        {"", false, CacheIO::kUnknownFile},
        {dir.file("frame.txt"), false, CacheIO::kUnknownFile},
        {dir.file("absent.qer"), false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CindralFrameData frame;
        // The frame starts with stale values, so the checks show that load resets them, on failure
        // too.
        frame.path = "old";
        frame.fileTime = 5;
        frame.yzSwapped = true;
        EXPECT_EQ(frame.load(c.path.c_str(), "", 3.0, true, c.headerOnly), c.code);
        EXPECT_FALSE(frame.yzSwapped);
        if (c.code != 0) {
            EXPECT_EQ(frame.path, "");
            EXPECT_EQ(frame.fileTime, 0);
            continue;
        }
        EXPECT_EQ(frame.path, file.c_str());
        EXPECT_EQ(frame.fileTime, CDLUtils::getFileTime(file.c_str()));
        // Zero is what a failed load leaves, so a file that was read must have another time.
        EXPECT_NE(frame.fileTime, 0);
        EXPECT_EQ(frame.isHeaderOnly(), c.headerOnly);
        EXPECT_EQ(frame.gridSize[0], 2);
    }
}

}  // namespace
