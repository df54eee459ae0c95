/*
 * Blends small hand-made frames A and B and compares the result with values worked out by hand or
 * with a second blend. Grid mode 0 mixes cells linearly, mode 1 goes through source positions kept
 * in per-channel buffers, and mode 2 traces the velocity; a test picks one mode or loops over
 * several. The new frame and the result code come back in a Blended object, while buffers passed
 * to a blend stay with the caller, who frees them with vfree. The last two tests leave the normal
 * path: one runs the job classes directly, the other makes allocations fail.
 */
#include "kelto_render_max/cache/frame_blending.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/cache/frame_blending_fixture.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

using namespace blend_test;
using namespace GridChannels;

namespace {

// Grid mode g without particle blending.
int gridMode(int g) { return 0x200 | g; }

// Of several equal maxima the first index is returned.
int argmax(const std::vector<float>& v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }

// A value that tells the cell and the frame apart.
float tag(int x, int y, int z) { return 1000.0f + float(x) + 20.0f * float(y) + 400.0f * float(z); }

// tag() gives each cell of an 8x4x4 grid its own value, since x stays below 20 and x + 20 * y
// below 400, and B holds the negated tags. Tags start at 1000, so a 0 in the result can only stand
// for a cell outside the source grid.
TEST_F(BlendTest, UnionGridAndCellCorrespondence) {
    struct Case {
        const char* name;
        int nB[3];
        float tB[3];
        float scale;
        int sizeC[3];
        float tC[3];
        int offA[3];
        int offB[3];
    };
    // The translation counts in cells and runs against the position: -3 for B puts its first cell
    // at cell 3 of A. An offset is added to a cell of C to get the source cell, so with offB -3,
    // cell 3 of C reads cell 0 of B. A shift of 2.6 cells is rounded to 3; B's 4 cells then cover
    // cells 3 to 6 of A and the union stays 8 wide.
    const Case cases[] = {
        {"identical grids", {8, 4, 4}, {0, 0, 0}, 1, {8, 4, 4}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {"B shifted by +3 cells", {8, 4, 4}, {-3, 0, 0}, 1, {11, 4, 4}, {0, 0, 0}, {0, 0, 0}, {-3, 0, 0}},
        {"B shifted by -3 cells", {8, 4, 4}, {3, 0, 0}, 1, {11, 4, 4}, {3, 0, 0}, {-3, 0, 0}, {0, 0, 0}},
        {"B smaller, shifted by 2.6 cells", {4, 4, 4}, {-2.6f, 0, 0}, 1, {8, 4, 4}, {0, 0, 0}, {0, 0, 0}, {-3, 0, 0}},
        {"half-size cells, shifted in y and z", {8, 4, 4}, {0, 4, -2}, 2, {8, 8, 6}, {0, 4, 0}, {0, -4, 0}, {0, 0, -2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePtr A = makeFrame(8, 4, 4, 0, 0, 0, c.scale);
        FramePtr B = makeFrame(c.nB[0], c.nB[1], c.nB[2], c.tB[0], c.tB[1], c.tB[2], c.scale);
        addChannel(*A, ChFuel, tag);
        addChannel(*B, ChFuel, [](int x, int y, int z) { return -tag(x, y, z); });
        // At weight 0 or 1 only one side counts, so the cells can be compared exactly with the
        // tags of that side instead of with a mixture.
        for (float w : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << "w " << w);
            Blended b;
            blend(b, A.get(), B.get(), w, gridMode(0));
            ASSERT_EQ(b.result.code, kLoadOk);
            const CindralFrameData& C = *b.frame;
            for (int d = 0; d < 3; ++d) {
                EXPECT_EQ(C.gridSize[d], c.sizeC[d]);
                // Entries 9 to 11 of the transform are the translation; entries 0, 4 and 8 are the
                // diagonal, which carries the scale.
                EXPECT_FLOAT_EQ(C.transform[9 + d], c.tC[d]);
                EXPECT_FLOAT_EQ(C.transform[4 * d], c.scale);
            }
            CindralFrameData& source = w == 0.0f ? *A : *B;
            const int* off = w == 0.0f ? c.offA : c.offB;
            const float sign = w == 0.0f ? 1.0f : -1.0f;
            // Mismatches are counted and checked once, so a wrong offset gives one failure per
            // blend instead of one for each cell.
            int mismatches = 0;
            for (int z = 0; z < C.gridSize[2]; ++z)
                for (int y = 0; y < C.gridSize[1]; ++y)
                    for (int x = 0; x < C.gridSize[0]; ++x) {
                        const int s[3] = {x + off[0], y + off[1], z + off[2]};
                        bool in = true;
                        for (int d = 0; d < 3; ++d) in = in && s[d] >= 0 && s[d] < source.gridSize[d];
                        const float expected = in ? sign * tag(s[0], s[1], s[2]) : 0.0f;
                        if (cellOf(C, ChFuel, x, y, z) != expected) ++mismatches;
                    }
            EXPECT_EQ(mismatches, 0);
        }
    }
}

// Transforms, sizes and weights that give no sound blend fail it; C stays
// unregistered.
TEST_F(BlendTest, UnusableInputsFail) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        // The cases use lambdas without captures, which convert to plain function pointers, so the
        // NaN has to come in as an argument.
        void (*change)(CindralFrameData& A, CindralFrameData& B, float nan);
        const char* message;
        float w = 0.5f;
    };
    const Case cases[] = {
        {"half the cell size", [](CindralFrameData&, CindralFrameData& B, float) {
             for (int i : {0, 4, 8}) B.transform[i] = 2.0f;
         }, "Blending frames with different scale"},
        {"NaN in A's axes", [](CindralFrameData& A, CindralFrameData&, float n) { A.transform[4] = n; },
         "Blending frames with different scale"},
        {"NaN in B's translation", [](CindralFrameData&, CindralFrameData& B, float n) { B.transform[10] = n; },
         "Blending frames with different scale"},
        {"A without volume", [](CindralFrameData& A, CindralFrameData&, float) { A.transform[8] = 0.0f; },
         "Blending frames with different scale"},
        // Its columns add up to those of the identity.
        {"B without volume", [](CindralFrameData&, CindralFrameData& B, float) {
             // The third row is zero, so the determinant is 0, yet the columns add up to 1, 1, 1.
             // A check that compared only these sums with those of A would let the matrix through.
             const float m[9] = {1, 1, 0, 0, 0, 1, 0, 0, 0};
             for (int i = 0; i < 9; ++i) B.transform[i] = m[i];
         }, "Blending frames with different scale"},
        {"B too far away", [](CindralFrameData&, CindralFrameData& B, float) { B.transform[9] = 1e10f; },
         "Blending frames with an invalid or too large grid"},
        {"union beyond 64-bit cell counts", [](CindralFrameData&, CindralFrameData& B, float) {
             // Each side of the union would be about 1e9 cells, which still fits in 32 bits, but
             // the product of the three is about 1e27, while a signed 64-bit count ends near
             // 9.2e18.
             for (int d = 0; d < 3; ++d) B.transform[9 + d] = -1e9f;
         }, "Blending frames with an invalid or too large grid"},
        {"negative grid size", [](CindralFrameData& A, CindralFrameData&, float) { A.gridSize[1] = -1; },
         "Blending frames with an invalid or too large grid"},
        {"weight not a number", [](CindralFrameData&, CindralFrameData&, float) {},
         "Frame blending with an invalid weight", nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePtr A = makeFrame(4, 4, 4), B = makeFrame(4, 4, 4);
        addConstant(*A, ChFuel, 1.0f);
        addConstant(*B, ChFuel, 2.0f);
        // The change comes after the channels are filled, so filling them still works on intact
        // 4x4x4 grids.
        c.change(*A, *B, nan);
        Blended b;
        blend(b, A.get(), B.get(), c.w, gridMode(0));
        EXPECT_EQ(b.result.code, kLoadBlendFailed);
        EXPECT_STREQ(b.result.message.c_str(), c.message);
        // A and B are not in the registry themselves, so the count is 0 unless the failed blend
        // has left C there.
        EXPECT_EQ(frames.count, 0);
    }
}

// Colour is weighted by the smoke of each side; the two weights sum to 1.
TEST_F(BlendTest, ColourFollowsSmoke) {
    struct Case {
        const char* name;
        float smokeA, smokeB, w;
        float expected;  // colour A is 0.2, colour B 0.8
    };
    // The weights are the shares of (1 - w) * smokeA and w * smokeB in their sum. With smoke 1 and
    // 3 at w 0.5 that is 0.5 against 1.5, so 0.25 and 0.75, and the colour is 0.65; smoke clamped
    // to 1 would give 0.5. Without smoke on either side there is no share to form and the colour
    // is 0.
    const Case cases[] = {
        {"B without smoke, small w", 1.0f, 0.0f, 0.3f, 0.2f},
        {"B without smoke, large w", 1.0f, 0.0f, 0.9f, 0.2f},
        {"B's smoke above 1", 1.0f, 3.0f, 0.5f, 0.25f * 0.2f + 0.75f * 0.8f},
        {"no smoke on either side", 0.0f, 0.0f, 0.5f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePtr A = makeFrame(2, 2, 2), B = makeFrame(2, 2, 2);
        addConstant(*A, ChSmoke, c.smokeA);
        addConstant(*B, ChSmoke, c.smokeB);
        addConstant(*A, ChRed, 0.2f);
        addConstant(*B, ChRed, 0.8f);
        addConstant(*A, ChFuel, 2.0f);
        addConstant(*B, ChFuel, 4.0f);
        Blended b;
        blend(b, A.get(), B.get(), c.w, gridMode(0));
        ASSERT_EQ(b.result.code, kLoadOk);
        EXPECT_NEAR(cellOf(*b.frame, ChRed, 1, 1, 1), c.expected, 1e-6f);
        // Fuel ignores the smoke and is mixed by w alone: at w 0.3 it becomes 2.6 even though B
        // has no smoke there.
        EXPECT_NEAR(cellOf(*b.frame, ChFuel, 1, 1, 1), 2.0f + 2.0f * c.w, 1e-6f);
    }
}

TEST_F(BlendTest, MissingVelocityFallsBackToLinear) {
    for (int g : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "grid mode " << g);
        test_support::LogCapture log;
        FramePtr A = makeFrame(4, 4, 4), B = makeFrame(4, 4, 4);
        addConstant(*A, ChFuel, 2.0f);
        addConstant(*B, ChFuel, 4.0f);
        // Only B gets a velocity. One side without it is enough to make modes 1 and 2 fall back.
        for (int k = ChVelX; k <= ChVelZ; ++k) addConstant(*B, k, 1.0f);
        Blended b;
        blend(b, A.get(), B.get(), 0.25f, gridMode(g));
        EXPECT_EQ(b.result.code, kLoadBlendNoVelocity);
        // The fallback still delivers a frame along with its code: 0.75 * 2 + 0.25 * 4 = 2.5.
        EXPECT_FLOAT_EQ(cellOf(*b.frame, ChFuel, 2, 1, 3), 2.5f);
        EXPECT_NE(log.text().find("Frame Blending - could not expand the Grid Velocity channel, falling back to "
                                  "Interpolation!\n"),
                  std::string::npos);
    }
}

// A blob moving four cells per frame, blended half way: along the velocity
// and by tracing it stands between the two, at nearly full height; linear
// blending leaves two half-height blobs where it was and where it went.
TEST_F(BlendTest, MovingBlobHalfWay) {
    MovingBlob blob(4);
    const std::vector<float> source = MovingBlob::line(*blob.A);
    // The limits below are fractions of the height that A reaches on its own cells, so they need
    // no assumption about where the peak lies between cells.
    const float height = *std::max_element(source.begin(), source.end());
    for (int g : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "grid mode " << g);
        Blended b;
        blend(b, blob.A.get(), blob.B.get(), 0.5f, gridMode(g));
        ASSERT_EQ(b.result.code, kLoadOk);
        const std::vector<float> v = MovingBlob::line(*b.frame);
        if (g == 0) {
            EXPECT_NEAR(v[10], 0.5f * height, 0.02f);
            EXPECT_NEAR(v[15], 0.5f * height, 0.02f);
            // Cells 10 and 15 lie equally far from the half-way point 12.5. Linear blending has to
            // dip between them, where the other modes have their peak.
            EXPECT_LT(v[12], 0.5f * height);
            EXPECT_LT(*std::max_element(v.begin(), v.end()), 0.55f * height);
        } else {
            const int peak = argmax(v);
            // The half-way point falls between two cells, so either neighbour may hold the
            // maximum.
            EXPECT_TRUE(peak == 12 || peak == 13) << peak;
            EXPECT_GT(v[peak], 0.9f * height);
        }
    }
}

// The source positions depend on A and B only: reused buffers give what
// fresh ones give at any weight, and B is not read again while they are
// reused.
TEST_F(BlendTest, VelocityBuffersAreReused) {
    MovingBlob blob(4);
    // Makes the reference for one weight with buffers that live for that blend only. Both
    // references have to be taken before B is changed below.
    auto fresh = [&](float w) {
        Blended b;
        float* own[kFileChannels] = {};
        blend(b, blob.A.get(), blob.B.get(), w, gridMode(1), true, own);
        std::vector<float> v = MovingBlob::line(*b.frame);
        for (float* p : own) vfree(p);
        return v;
    };
    const std::vector<float> quarter = fresh(0.25f), threeQuarters = fresh(0.75f);

    float* buffers[kFileChannels] = {};
    {
        Blended first;
        blend(first, blob.A.get(), blob.B.get(), 0.25f, gridMode(1), true, buffers);
        EXPECT_EQ(MovingBlob::line(*first.frame), quarter);
    }
    // The first blend has allocated the smoke buffer and left it in the caller's array. Without it
    // the next blend would have nothing to reuse and the comparison would prove nothing.
    ASSERT_NE(buffers[ChSmoke], nullptr);
    // B changes, but the buffers still stand for the old pair.
    MovingBlob::fill(*blob.B, 20.0f);
    {
        Blended again;
        // The false flag asks for reuse. The positions were stored by a blend at 0.25 and still
        // serve at 0.75, because the weight is applied only when they are used.
        blend(again, blob.A.get(), blob.B.get(), 0.75f, gridMode(1), false, buffers);
        EXPECT_EQ(MovingBlob::line(*again.frame), threeQuarters);
    }
    {
        Blended recomputed;
        blend(recomputed, blob.A.get(), blob.B.get(), 0.75f, gridMode(1), true, buffers);
        // Recomputing reads the moved B. The difference shows that the change to B matters, so the
        // match above did come from the stored positions.
        EXPECT_NE(MovingBlob::line(*recomputed.frame), threeQuarters);
    }
    for (float*& p : buffers) {
        vfree(p);
        // A null entry is what tells the blend that a buffer has not been made yet, so freed
        // pointers must not stay in the array for the blends below.
        p = nullptr;
    }

    // Buffers that were never made are made even when reuse is asked for,
    // and a blend without buffers works with its own.
    MovingBlob::fill(*blob.B, MovingBlob::x0 + 4.0f);
    {
        Blended missing;
        blend(missing, blob.A.get(), blob.B.get(), 0.25f, gridMode(1), false, buffers);
        EXPECT_EQ(MovingBlob::line(*missing.frame), quarter);
        Blended none;
        blend(none, blob.A.get(), blob.B.get(), 0.25f, gridMode(1), false, nullptr);
        EXPECT_EQ(MovingBlob::line(*none.frame), quarter);
    }
    for (float* p : buffers) vfree(p);
}

// The particle blend's code stands unless the grid blend already has one;
// its message follows a line break.
TEST_F(BlendTest, ParticleResultJoinsTheBlendResult) {
    // Here g is passed without 0x200, so the particles are blended too. The frames have no
    // velocity, so mode 1 already has the code kLoadBlendNoVelocity and keeps it, while mode 0
    // takes kLoadBlendNoIds from the particles. The grid blend adds no text in either mode, which
    // is why the message starts with the line break.
    for (int g : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "grid mode " << g);
        FramePtr A = makeFrame(4, 4, 4), B = makeFrame(4, 4, 4);
        for (CindralFrameData* f : {A.get(), B.get()}) {
            addConstant(*f, ChFuel, 1.0f);
            ASSERT_TRUE(f->setNumParticleSystems(1));
            CindralFramePartSys& system = *f->getParticleSystem(0);
            system.name = "Sparks";
            system.particleCount = 4;
            ASSERT_NE(system.allocateChannel(0), nullptr);
            system.channelMask = 1 << 0;  // positions, no IDs
        }
        Blended b;
        blend(b, A.get(), B.get(), 0.5f, g);
        EXPECT_EQ(b.result.code, g == 0 ? kLoadBlendNoIds : kLoadBlendNoVelocity);
        EXPECT_STREQ(b.result.message.c_str(), "\nSparks");
    }
}

// Tracing writes each velocity component only where both frames hold it.
TEST_F(BlendTest, TracingWritesOnlySharedVelocity) {
    for (int missing : {ChVelX, ChVelZ}) {
        SCOPED_TRACE(testing::Message() << "B without channel " << missing);
        FramePtr A = makeFrame(6, 4, 4), B = makeFrame(6, 4, 4);
        for (CindralFrameData* f : {A.get(), B.get()}) {
            addConstant(*f, ChSmoke, 1.0f);
            for (int k = ChVelX; k <= ChVelZ; ++k)
                if (f == A.get() || k != missing) addConstant(*f, k, f == A.get() ? 30.0f : 90.0f);
        }
        const float w = 0.5f;
        Blended b;
        blend(b, A.get(), B.get(), w, gridMode(2));
        // A component missing from B does not cause the fallback to linear blending: the code
        // stays kLoadOk and just that component is absent from C.
        ASSERT_EQ(b.result.code, kLoadOk);
        for (int k = ChVelX; k <= ChVelZ; ++k) {
            ASSERT_EQ(b.frame->channels[k].valid, k != missing) << k;
            if (k != missing) {
                // The velocity is mixed with the square of w: 0.25 * 90 + 0.75 * 30 = 45, where a
                // linear mix would give 60.
                EXPECT_FLOAT_EQ(cellOf(*b.frame, k, 2, 1, 1), w * w * 90.0f + (1 - w * w) * 30.0f);
            }
        }
        EXPECT_FLOAT_EQ(cellOf(*b.frame, ChSmoke, 2, 1, 1), 1.0f);
    }
}

// Creates an empty file, or empties an existing one, and stamps it. ASSERT returns from this
// helper only, so after a failure here the calling test still goes on. utimes takes the access
// time first and the modification time second; both get the same whole second.
void setModificationTime(const std::string& path, long seconds) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// Blend mode 515 (header-only loads): the union grid and the frame fields,
// no channels and no particles.
TEST_F(BlendTest, HeaderOnlyBlendInterpolatesFields) {
    test_support::TempDir dir;
    const std::string pathA = dir.file("a.qer"), pathB = dir.file("b.qer");
    setModificationTime(pathA, 1001);
    setModificationTime(pathB, 3001);

    // The translation of -2 places B two cells further along x, so the union is 6 cells wide.
    FramePtr A = makeFrame(4, 4, 4), B = makeFrame(4, 4, 4, -2, 0, 0);
    addConstant(*A, ChSmoke, 1.0f);
    addConstant(*B, ChSmoke, 1.0f);
    addConstant(*A, ChFuel, 1.0f);
    A->path = pathA.c_str();
    B->path = pathB.c_str();
    A->frameNumber = 10;
    B->frameNumber = 11;
    A->secondsPerFrame = 0.04f;
    B->secondsPerFrame = 0.5f;
    A->settingsBlock.frameTime = 1.0;
    B->settingsBlock.frameTime = 2.0;
    A->settingsBlock.settingsValueA = 4.0;
    B->settingsBlock.settingsValueA = 8.0;
    A->settingsBlock.settingsValueC = -1.0;
    B->settingsBlock.settingsValueC = 1.0;
    A->settingsBlock.settingsValueB = 7;
    B->settingsBlock.settingsValueB = 9;
    A->flushOnUnlock = true;
    A->flags = CindralFrameData::kFlagMaskBit31 | CindralFrameData::kFlagStreamEnded;
    B->flags = CindralFrameData::kFlagMaskBit31 | CindralFrameData::kFlagHeaderOnly;
    for (int d = 0; d < 3; ++d) {
        A->boundsMin[d] = 0.0f;
        A->boundsMax[d] = 2.0f;
        B->boundsMin[d] = 1.0f;
        B->boundsMax[d] = 4.0f;
    }
    B->infoText = "from B";
    ASSERT_TRUE(A->setNumParticleSystems(1));
    ASSERT_TRUE(B->setNumParticleSystems(1));

    const float w = 0.75f;
    Blended b;
    // 515 is 0x200 | 3, so the particle systems given to A and B are not blended, and this grid
    // mode yields the size of the union without channel values.
    blend(b, A.get(), B.get(), w, 515);
    ASSERT_EQ(b.result.code, kLoadOk);
    EXPECT_STREQ(b.result.message.c_str(), "");
    const CindralFrameData& C = *b.frame;
    EXPECT_EQ(C.refCount, 1);
    EXPECT_EQ(C.gridSize[0], 6);
    for (int k = 0; k < kFrameSlots; ++k) EXPECT_FALSE(C.channels[k].valid) << k;
    EXPECT_EQ(b.frame->getNumParticleSystems(), 0);
    ASSERT_EQ(C.packedGridDataSzInts, 1);
    EXPECT_EQ(C.packedGridData[0], 0);
    EXPECT_EQ(C.frameNumber, 10);  // 10.75 truncated
    // The value of A is scaled by w, 0.75 * 0.04 = 0.03; the 0.5 of B has no part in it.
    EXPECT_FLOAT_EQ(C.secondsPerFrame, w * 0.04f);
    // The mask names what both sources hold, although no channel of C is filled. Fuel is in A only
    // and drops out.
    EXPECT_EQ(C.channelMask, 1 << ChSmoke);
    // Mixed linearly: 0.25 * 1 + 0.75 * 2 = 1.75, and likewise for settingsValueA and
    // settingsValueC. settingsValueB is taken from A instead; mixing would give 8.5.
    EXPECT_DOUBLE_EQ(C.settingsBlock.frameTime, 1.75);
    EXPECT_DOUBLE_EQ(C.settingsBlock.settingsValueA, 7.0);
    EXPECT_DOUBLE_EQ(C.settingsBlock.settingsValueC, 0.5);
    EXPECT_EQ(C.settingsBlock.settingsValueB, 7);
    EXPECT_TRUE(C.flushOnUnlock);
    // C ends up with the same flags as B: the kFlagStreamEnded that only A has is not carried
    // over.
    EXPECT_EQ(C.flags, CindralFrameData::kFlagMaskBit31 | CindralFrameData::kFlagHeaderOnly);
    for (int d = 0; d < 3; ++d) {
        // The lower bound is 0.25 * 0 + 0.75 * 1 = 0.75 and the upper one 0.25 * 2 + 0.75 * 4 =
        // 3.5.
        EXPECT_FLOAT_EQ(C.boundsMin[d], 0.75f);
        EXPECT_FLOAT_EQ(C.boundsMax[d], 3.5f);
    }
    // A was given no text, so B's is used. The second blend below shows that A's text wins when
    // both have one.
    EXPECT_STREQ(C.infoText.c_str(), "from B");
    EXPECT_EQ(std::string(C.path.c_str()), "blend 0.75 of " + pathA + " + " + pathB);
    // Each file time is halved before the two are added: 1001 / 2 = 500 and 3001 / 2 = 1500. The
    // odd seconds tell this apart from halving the sum, which would give 2001. The weight plays no
    // part.
    EXPECT_EQ(C.fileTime, 500 + 1500);

    // Bounds of only one side give none.
    for (int d = 0; d < 3; ++d) {
        // A minimum above the maximum marks an empty box. The marker has to come out unchanged;
        // mixing it with the bounds of A would give 7.5e19 instead of 1e20.
        B->boundsMin[d] = 1e20f;
        B->boundsMax[d] = -1e20f;
    }
    A->infoText = "from A";
    Blended c;
    blend(c, A.get(), B.get(), w, 515);
    EXPECT_FLOAT_EQ(c.frame->boundsMin[0], 1e20f);
    EXPECT_FLOAT_EQ(c.frame->boundsMax[0], -1e20f);
    EXPECT_STREQ(c.frame->infoText.c_str(), "from A");
}

// Each job stops at its next abort poll and leaves the cells after it.
template<class Job>
class Stopped : public Job {
public:
    using Job::Job;
    // The answer is true from the start, but a job asks only at its polls, so the cells before the
    // first poll are still done.
    bool isAborted() override { return true; }
};

TEST_F(BlendTest, StoppedJobsLeaveTheRestUnwritten) {
    const float sentinel = -12345.0f;
    FramePtr A = makeFrame(32, 16, 16), B = makeFrame(32, 16, 16), C = makeFrame(32, 16, 16);
    for (CindralFrameData* f : {A.get(), B.get()}) {
        addChannel(*f, ChSmoke, [](int x, int, int) { return float(x) * 0.1f; });
        for (int k = ChVelX; k <= ChVelZ; ++k) addConstant(*f, k, 60.0f);
    }
    const long long cells = 32 * 16 * 16;
    const int32_t zero[3] = {0, 0, 0};
    bool blendFlags[kFileChannels] = {};
    blendFlags[ChSmoke] = true;
    std::vector<float> gradient(size_t(cells) * 3, 0.1f);
    std::vector<float> positions(size_t(cells) * 3, 1.0f);
    float* buffers[kFileChannels] = {};
    // The same positions are the output of MTCalcBlendSource and the input of
    // MTInterpUsingVelocity.
    buffers[ChSmoke] = positions.data();

    struct Case {
        const char* name;
        std::function<bool()> run;
        const float* written;
        int stride;
    };
    // The jobs are built inside the lambdas, so they see C after the loop below has given it a
    // smoke channel. A null written pointer stands for that channel, which does not exist yet when
    // this table is set up.
    const Case cases[] = {
        {"MTLinInterpCache",
         [&] {
             Stopped<MTLinInterpCache> job(A.get(), B.get(), C.get(), zero, zero, 0.5f);
             job.setChannel(ChSmoke);
             return job.compute();
         },
         nullptr, 1},
        {"MTCalcBlendSource",
         [&] {
             Stopped<MTCalcBlendSource> job(A.get(), B.get(), zero, zero, C->gridSize);
             job.setChannel(ChSmoke, gradient.data(), buffers);
             return job.compute();
         },
         positions.data(), 3},
        {"MTInterpUsingVelocity",
         [&] {
             Stopped<MTInterpUsingVelocity> job(A.get(), buffers, C.get(), blendFlags, zero, 0.5f);
             return job.compute();
         },
         nullptr, 1},
        {"MTInterpPreciseTracing",
         [&] {
             Stopped<MTInterpPreciseTracing> job(A.get(), B.get(), C.get(), blendFlags, zero, zero, 0.5f);
             return job.compute();
         },
         nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addConstant(*C, ChSmoke, sentinel);
        // MTInterpUsingVelocity then reads the sentinels as source positions. That is enough here,
        // since it only counts whether a cell was written, not what it holds.
        std::fill(positions.begin(), positions.end(), sentinel);
        EXPECT_FALSE(c.run());
        const float* values = c.written ? c.written : C->channels[ChSmoke].denseValues();
        long long done = 0;
        // With a stride of 3 only the first component of each position is looked at.
        for (long long i = 0; i < cells; ++i) done += values[i * c.stride] != sentinel;
        EXPECT_GT(done, 0);
        // The grid has 8192 cells. A job that ignored the abort would reach that number, and one
        // that polled before doing any work would stay at 0.
        EXPECT_LT(done, cells);
    }
}

// Every allocation of a blend may fail: the blend then reports code 2 and
// leaves C unregistered, and nothing leaks.
TEST_F(BlendTest, ShortageFailsCleanly) {
    test_support::LogCapture log;
    // The registry of live job objects stays while one lives, and so does
    // its block.
    CDLUtils::CdlParallel keeper;
    {
        // The registry keeps its block once it has one.
        CindralFrameData* warm = new CindralFrameData();
        // Taking a frame into the registry and out again makes it allocate its block here, before
        // any blocks are counted.
        acquireFrameData(warm);
        releaseFrameData(warm);
    }
    for (int g : {0, 1, 2}) {
        MovingBlob blob(2);
        for (CindralFrameData* f : {blob.A.get(), blob.B.get()}) {
            addConstant(*f, ChRed, 0.5f);
            addConstant(*f, ChFuel, 1.0f);
        }
        {
            // Process-wide tables grow once, outside the count.
            Blended warm;
            blend(warm, blob.A.get(), blob.B.get(), 0.5f, gridMode(g));
        }
        bool clean = false;
        // Each round lets skip allocations pass and makes the next one fail, so the failure moves
        // through the blend one allocation at a time. A round without a failed allocation means
        // that skip has passed the last of them, and the mode is done. The limit of 400 ends the
        // loop if that never happens, and the check after it reports this.
        for (int skip = 0; skip < 400 && !clean; ++skip) {
            SCOPED_TRACE(testing::Message() << "grid mode " << g << " skip " << skip);
            // Counting starts before b and its buffers exist and is checked after both are gone,
            // so whatever is left over then was leaked by the blend.
            test_support::LiveBlocks blocks;
            const int64_t failedBefore = kelto_test::stats().failedAllocs;
            {
                Blended b;
                float* buffers[kFileChannels] = {};
                {
                    // The fault covers the blend alone; building b and freeing the buffers stay
                    // outside it.
                    kelto_test::FaultScope fault(1, skip);
                    blend(b, blob.A.get(), blob.B.get(), 0.5f, gridMode(g), true, buffers);
                }
                clean = kelto_test::stats().failedAllocs == failedBefore;
                if (clean) {
                    EXPECT_EQ(b.result.code, kLoadOk);
                }
                // Buffers made before the failure belong to the caller as well, so they are freed
                // in failed rounds too.
                for (float* p : buffers) vfree(p);
            }
            blocks.expectLeakFree();
        }
        EXPECT_TRUE(clean) << "grid mode " << g;
    }
}

}  // namespace
