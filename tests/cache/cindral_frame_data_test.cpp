/*
 * Exercises a cache frame without decoding any file: the tests fill its fields, channel slots and
 * particle systems directly and compare what the query methods return. Grid data sits in
 * reference-counted storage that a slot, a file channel and outside holders may share, so many
 * checks look at reference counts and pointers as well as values. Particle systems are set up by
 * giving the count first and the channel data second, because the data size follows from the
 * count. Tests about ownership keep the frame in an inner block and compare live allocations after
 * it is gone.
 */
#include "kelto_render_max/cache/cindral_frame_data.h"

#include "kelto_render_max/cache/grid_channel.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Proxy = GridChannelProxy<float>;

// Eight cells, so index 7 is the last value of a dense channel allocated with this size.
const int32_t kSize[3] = {2, 2, 2};

std::unique_ptr<CindralFrameData> newFrame() { return std::make_unique<CindralFrameData>(); }

// A system with n particles whose positions are (i, 2i, 3i) when withPositions.
void fillSystem(CindralFramePartSys& s, const char* name, int n, bool withPositions) {
    s.name = name;
    // The count has to be set before allocateChannel, which sizes the array from it. Without
    // positions the function stops at the count, leaving a system that claims particles but has no
    // place for them.
    s.particleCount = n;
    if (!withPositions) return;
    // Channel 0 holds three floats per particle, so particle i starts at index 3 * i.
    auto* p = static_cast<float*>(s.allocateChannel(0));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < n; ++i) {
        p[3 * i] = float(i);
        p[3 * i + 1] = float(2 * i);
        p[3 * i + 2] = float(3 * i);
    }
}

TEST(CindralFrameData, NewFrame) {
    auto f = newFrame();
    EXPECT_EQ(f->flags, 0);
    // The extreme integers mark a frame number and a file version that nobody has set. With
    // INT_MAX a version comparison treats the frame as newer than any real file.
    EXPECT_EQ(f->frameNumber, INT_MIN);
    EXPECT_EQ(f->fileVersion, INT_MAX);
    EXPECT_EQ(f->channelValues64[0], -1);
    EXPECT_EQ(f->channelValues64[31], -1);
    EXPECT_EQ(f->packedGridData, nullptr);
    EXPECT_EQ(f->refCount, 0);
    EXPECT_EQ(f->reservedFloat, 1.0f);
    EXPECT_EQ(f->secondsPerFrame, 0.0f);
    // The box starts inverted, with the minimum above the maximum, so the first point merged into
    // it replaces both limits.
    EXPECT_EQ(f->boundsMin[2], 1e20f);
    EXPECT_EQ(f->boundsMax[0], -1e20f);
    EXPECT_FALSE(f->yzSwapped);
    // Twelve floats in four rows of three: the unit axes, followed by a row of zeros.
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(f->transform, identity, sizeof identity), 0);
    EXPECT_EQ(std::memcmp(f->auxMatrix, identity, sizeof identity), 0);
    for (int i = 0; i < 26; ++i) EXPECT_EQ(f->channelMap[i], i);
    // Runs one number past each end of the valid range 0 to 31, so the bounds checks are covered
    // together with the empty slots.
    for (int ch = -1; ch <= 32; ++ch) {
        EXPECT_FALSE(f->hasChannel(ch)) << ch;
        EXPECT_EQ(f->getChannelData(ch), nullptr) << ch;
    }
    EXPECT_EQ(f->getNumParticleSystems(), 0);
    EXPECT_EQ(f->getNumActiveParticleSystems(), 0);
}

// hasMaskChannel and hasChannel follow nearly the same rules. They differ where speed has no bit
// of its own but all three velocity bits are set: hasChannel says yes because the speed can be
// derived, hasMaskChannel says no.
TEST(CindralFrameData, ChannelPresenceFromTheMask) {
    const int32_t rgb = 1 << 18;
    const int32_t velocity = (1 << 4) | (1 << 5) | (1 << 6);
    struct Case {
        int32_t mask;
        int ch;
        bool has;
        bool hasMask;
    } cases[] = {
        {rgb, 18, false, false},           // the packed colour is never reported
        {rgb, 7, true, true},              // it makes red, green and blue present
        {rgb, 8, true, true},
        {rgb, 9, true, true},
        {velocity, 3, true, false},        // speed can be derived
        {(1 << 4) | (1 << 5), 3, false, false},
        {1 << 3, 3, true, true},
        {1 << 2, 2, true, true},
        {1 << 2, 1, false, false},
        {1 << 30, 30, true, true},
        {int32_t(1u << 31), 31, false, false},  // bit 31 is not a channel
        {-1, 32, false, false},
        {-1, -1, false, false},
    };
    auto f = newFrame();
    for (const Case& c : cases) {
        f->channelMask = c.mask;
        EXPECT_EQ(f->hasChannel(c.ch), c.has) << "mask " << c.mask << " ch " << c.ch;
        EXPECT_EQ(f->hasMaskChannel(c.ch), c.hasMask) << "mask " << c.mask << " ch " << c.ch;
    }
}

TEST(CindralFrameData, ChannelDataByStorageKind) {
    auto f = newFrame();
    ASSERT_TRUE(f->channels[2].allocate(kSize));
    // The slot is filled by hand, so getChannelData has a dense array to return and no file data
    // is needed.
    f->channels[2].data->values.data[7] = 3.5f;
    ASSERT_NE(f->getChannelData(2), nullptr);
    EXPECT_EQ(f->getChannelData(2)[7], 3.5f);

    int grid = 0;
    ASSERT_TRUE(cdlAttachSparseChannel(&f->channels[4], &grid, 0, kSize, 0.0f, 1.0f));
    // Sparse storage has no flat array to point into, so the answer is null although the slot is
    // filled.
    EXPECT_EQ(f->getChannelData(4), nullptr);

    // Out of range: answered without taking the channel lock (held here by
    // another thread as far as the frame can tell).
    f->channelLock = 1;
    // An owner that should not match this thread. If a number outside the range went on to take
    // the lock, the call would wait for a release that does not come.
    f->channelLockOwner = 0xFFFFFFF0u;
    EXPECT_EQ(f->getChannelData(32), nullptr);
    EXPECT_EQ(f->getChannelData(-1), nullptr);
    // The made-up lock state is cleared before the frame is used or destroyed.
    f->channelLock = 0;
    f->channelLockOwner = 0;
}

TEST(CindralFrameData, ResetKeepsTheGridDescription) {
    // Both forms of reset must give the same result except for the flags, so one set of checks
    // serves the two.
    for (bool headerOnly : {false, true}) {
        auto f = newFrame();
        // Bit 2 is not part of 0x1B. The 4 found after a header-only reset is therefore set by the
        // reset and not left over from here.
        f->flags = 0x1B;
        f->gridSize[0] = 5;
        f->transform[9] = 2.0f;
        f->frameNumber = 12;
        f->fileVersion = 6;
        f->path = "a.qer";
        f->channelMask = 0x7FF;
        f->channelValues64[3] = 9;
        f->settingsBlock.frameTime = 4.0;
        f->settingsBlock.tail[7] = 1;
        f->auxBlockA[0] = 1;
        f->auxBlockB[47] = 1;
        f->auxMatrix[0] = 5.0f;
        f->boundsMin[0] = 0.0f;
        f->yzSwapped = true;
        f->refCount = 2;
        ASSERT_TRUE(f->allocatePackedGridData(4));
        ASSERT_TRUE(f->channels[1].allocate(kSize));
        // A second holder of slot 1's storage. The reset may drop only the frame's own reference,
        // so the count goes from 2 to 1 and the values stay usable.
        Proxy keeper(f->channels[1]);
        ASSERT_TRUE(f->fileChannels[1].allocate(kSize));

        f->reset(headerOnly);

        EXPECT_EQ(f->flags, headerOnly ? 4 : 0);
        // Not the value of a new frame, which starts with 0: a reset frame and a new one are not
        // interchangeable.
        EXPECT_FLOAT_EQ(f->secondsPerFrame, 1.0f / 30.0f);
        EXPECT_FLOAT_EQ(f->settingsValueD, 0.001f);
        EXPECT_EQ(f->settingsBlock.frameTime, 0.0);
        EXPECT_EQ(f->settingsBlock.tail[7], 0);
        EXPECT_EQ(f->auxBlockA[0], 0);
        EXPECT_EQ(f->auxBlockB[47], 0);
        EXPECT_EQ(f->auxMatrix[0], 1.0f);
        EXPECT_EQ(f->boundsMin[0], 1e20f);
        EXPECT_EQ(f->channelMask, 0);
        EXPECT_EQ(f->channelValues64[3], -1);
        EXPECT_FALSE(f->yzSwapped);
        EXPECT_EQ(f->channels[1].data, nullptr);
        EXPECT_EQ(f->fileChannels[1].data, nullptr);
        EXPECT_EQ(keeper.data->refs, 1);  // shared storage stays with its other holder
        // Kept as they were.
        EXPECT_EQ(f->gridSize[0], 5);
        EXPECT_EQ(f->transform[9], 2.0f);
        EXPECT_EQ(f->frameNumber, 12);
        EXPECT_EQ(f->fileVersion, 6);
        // The packed words survive a reset, although the channels decoded from them are dropped.
        EXPECT_EQ(f->packedGridDataSzInts, 4);
        EXPECT_STREQ(f->path.c_str(), "a.qer");
        EXPECT_EQ(f->refCount, 2);
    }
}

TEST(CindralFrameData, ClearDropsChannelAndParticleData) {
    // Unlike reset, clear also gives up the packed words, the integer arrays and the particle
    // systems. The path stays, the info text goes.
    auto f = newFrame();
    f->path = "b.qer";
    f->infoText = "info";
    ASSERT_TRUE(f->allocatePackedGridData(16));
    // The size is passed as a named variable of the array's own count type, as in the other
    // setSize calls here.
    int32_t n = 3;
    ASSERT_TRUE(f->intArrays[5].setSize(n));
    ASSERT_TRUE(f->setNumParticleSystems(2));
    ASSERT_TRUE(f->channels[3].allocate(kSize));
    ASSERT_TRUE(f->fileChannels[3].allocate(kSize));
    f->clear();
    EXPECT_EQ(f->packedGridData, nullptr);
    EXPECT_EQ(f->packedGridDataSzInts, 0);
    EXPECT_EQ(f->intArrays[5].count, 0);
    EXPECT_EQ(f->getNumParticleSystems(), 0);
    EXPECT_FALSE(f->channels[3].valid);
    EXPECT_FALSE(f->fileChannels[3].valid);
    EXPECT_TRUE(f->infoText.isEmpty());
    EXPECT_STREQ(f->path.c_str(), "b.qer");
}

// The argument names the row that receives the negated values. With 1, row 1 becomes minus the old
// row 2 and row 2 becomes the old row 1; with 2, row 1 becomes the old row 2 and row 2 minus the
// old row 1. Other arguments change neither the transform nor the flag.
TEST(CindralFrameData, SwapYZ) {
    const float start[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        int row;
        float expected[12];
        bool swapped;
    } cases[] = {
        {1, {1, 2, 3, -7, -8, -9, 4, 5, 6, 10, 11, 12}, true},
        {2, {1, 2, 3, 7, 8, 9, -4, -5, -6, 10, 11, 12}, true},
        {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false},
        {3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false},
    };
    for (const Case& c : cases) {
        auto f = newFrame();
        std::memcpy(f->transform, start, sizeof start);
        f->swapYZ(c.row);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(f->transform[i], c.expected[i]) << "row " << c.row << " [" << i << "]";
        EXPECT_EQ(f->yzSwapped, c.swapped);
    }
    // Swapping with 2 and back with 1 restores the transform.
    auto f = newFrame();
    std::memcpy(f->transform, start, sizeof start);
    // After swapYZ(2) the middle rows are (7, 8, 9) and (-4, -5, -6). swapYZ(1) then makes row 1
    // the negative of the second, (4, 5, 6), and row 2 the first, (7, 8, 9), which is the start
    // again. The flag flips with each swap and ends false.
    f->swapYZ(2);
    f->swapYZ(1);
    EXPECT_EQ(std::memcmp(f->transform, start, sizeof start), 0);
    EXPECT_FALSE(f->yzSwapped);
}

TEST(CindralFrameData, QueriesThroughTheInterface) {
    auto f = newFrame();
    f->gridSize[0] = 4;
    f->gridSize[1] = 5;
    f->gridSize[2] = 6;
    f->transform[10] = 3.0f;
    // The queries go through the base pointer, so the frame's overrides are reached by virtual
    // calls. The unique_ptr keeps ownership.
    ICdlCache* cache = f.get();
    int size[3] = {};
    cache->getGridSize(size);
    EXPECT_EQ(size[1], 5);
    EXPECT_EQ(size[2], 6);
    float t[12] = {};
    cache->getTransform(t);
    EXPECT_EQ(t[10], 3.0f);
    // An element not touched above still has its identity value, so the whole transform is copied
    // out and not just the changed part.
    EXPECT_EQ(t[0], 1.0f);
    f->channelMask = 1 << 10;
    EXPECT_TRUE(cache->hasChannel(10));
}

TEST(CindralFrameData, ParticleSystems) {
    auto f = newFrame();
    ASSERT_TRUE(f->setNumParticleSystems(3));
    fillSystem(*f->getParticleSystem(0), "liquid", 4, true);
    // Two particles but no positions, which is what keeps this system from being active.
    fillSystem(*f->getParticleSystem(1), "foam", 2, false);
    fillSystem(*f->getParticleSystem(2), "", 1, true);

    // Systems 0 and 2 are active. The active index skips the one between them, so active index 1
    // is system 2, the one with the empty name.
    EXPECT_EQ(f->getNumActiveParticleSystems(), 2);
    EXPECT_STREQ(f->getActiveParticleSystem(1)->getName(), "");
    EXPECT_EQ(f->getActiveParticleSystem(2), nullptr);
    EXPECT_EQ(f->getActiveParticleSystem(-1), nullptr);
    // Counted as a system, not as an active one.
    ICdlCacheParticleSystem* foam = f->getParticleSystemByName("foam");
    ASSERT_NE(foam, nullptr);
    // The count stored in the system is 2, but without positions the interface reports 0
    // particles.
    EXPECT_EQ(foam->getNumParticles(), 0);
    // A null name is treated like an empty one and so finds system 2.
    EXPECT_EQ(f->getParticleSystemByName(nullptr), f->getParticleSystem(2));
    EXPECT_EQ(f->getParticleSystemByName("spray"), nullptr);
    EXPECT_EQ(f->getParticleSystemIndex("foam"), 1);
    EXPECT_EQ(f->getParticleSystemIndex("spray"), -1);
    EXPECT_EQ(f->getParticleSystem(3), nullptr);
    EXPECT_EQ(f->getParticleSystem(-1), nullptr);

    float p[3] = {};
    ICdlCacheParticleSystem* liquid = f->getParticleSystemByName("liquid");
    EXPECT_EQ(liquid->getNumParticles(), 4);
    ASSERT_TRUE(liquid->getParticleValue(3, 0, p));
    // Particle 3 is at (3, 6, 9).
    EXPECT_EQ(p[2], 9.0f);
    // Particle 4 is one past the end of the four. The next check asks for a valid particle in
    // channel 1, which holds no data.
    EXPECT_FALSE(liquid->getParticleValue(4, 0, p));
    EXPECT_FALSE(liquid->getParticleValue(0, 1, p));
}

// Systems keep their contents (and usable locks) when the array grows past
// its block, and a failed growth keeps them all.
TEST(CindralFrameData, ParticleSystemArrayResizing) {
    test_support::LiveBlocks live;
    {
        auto f = newFrame();
        ASSERT_TRUE(f->setNumParticleSystems(2));
        fillSystem(*f->getParticleSystem(0), "first", 3, true);
        fillSystem(*f->getParticleSystem(1), "second", 2, true);
        {
            // The failure is limited to this block, so the later resizes can allocate again.
            kelto_test::FaultScope fault(1);
            EXPECT_FALSE(f->setNumParticleSystems(500));
        }
        // A growth that fails must leave the count as well as the contents alone; raising the
        // count first would expose systems that do not exist.
        ASSERT_EQ(f->getNumParticleSystems(), 2);
        EXPECT_STREQ(f->getParticleSystem(1)->getName(), "second");

        ASSERT_TRUE(f->setNumParticleSystems(40));
        EXPECT_EQ(f->getNumParticleSystems(), 40);
        EXPECT_STREQ(f->getParticleSystem(0)->getName(), "first");
        EXPECT_STREQ(f->getParticleSystem(39)->getName(), "");
        float p[3] = {};
        // Reading a value through the moved system shows that its channel data came along with its
        // name: particle 2 is at (2, 4, 6).
        ASSERT_TRUE(f->getParticleSystem(0)->getParticleValue(2, 0, p));
        EXPECT_EQ(p[1], 4.0f);
        // The 38 added systems are empty and have no positions, so they do not count as active.
        EXPECT_EQ(f->getNumActiveParticleSystems(), 2);

        // Shrinking has to destroy the systems that are cut off. The leak check at the end would
        // show the channel data of the second one otherwise.
        ASSERT_TRUE(f->setNumParticleSystems(1));
        EXPECT_EQ(f->getNumParticleSystems(), 1);
        EXPECT_EQ(f->getNumActiveParticleSystems(), 1);
        EXPECT_FALSE(f->setNumParticleSystems(-1));
    }
    live.expectLeakFree();
}

// The expected results are indices into the ID channel as stored, not positions in the sorted
// order: ID 6 in {9, 4, 6} is particle 2. IDs that already ascend, repeats included, are searched
// as they are; for other lists the lookup builds the index array IDORD.
TEST(CindralFramePartSys, IdLookup) {
    struct Case {
        std::vector<long long> ids;
        long long id;
        int expected;
        bool needsOrder;
    } cases[] = {
        {{1, 2, 2, 7}, 7, 3, false},
        {{1, 2, 2, 7}, 5, -1, false},
        {{9, 4, 6}, 6, 2, true},
        {{9, 4, 6}, 9, 0, true},
        {{9, 4, 6}, 5, -1, true},
        {{-3, 1}, 1, 1, true},  // a negative first ID needs the order too
    };
    for (const Case& c : cases) {
        CindralFramePartSys s;
        s.particleCount = int32_t(c.ids.size());
        // Channel 10 stores 8 bytes per ID, and the byte count must match the particle count set
        // just before.
        ASSERT_TRUE(s.setChannelData(10, c.ids.data(), static_cast<long long>(c.ids.size() * 8)));
        EXPECT_EQ(s.findParticleById(c.id), c.expected) << c.id;
        // The test did not call buildIdOrder here, so a filled IDORD shows that the lookup itself
        // built it on demand.
        EXPECT_EQ(s.IDORD.count > 0, c.needsOrder) << c.id;
    }
    CindralFramePartSys s;
    s.particleCount = 3;
    const long long ids[3] = {9, 4, 6};
    ASSERT_TRUE(s.setChannelData(10, ids, 24));
    ASSERT_TRUE(s.buildIdOrder());
    ASSERT_EQ(s.IDORD.count, 3);
    // IDORD lists particle indices by ascending ID: the sorted IDs 4, 6, 9 belong to particles 1,
    // 2, 0.
    EXPECT_EQ(s.IDORD.data[0], 1);
    EXPECT_EQ(s.IDORD.data[1], 2);
    EXPECT_EQ(s.IDORD.data[2], 0);
    // No ID channel: no answer.
    CindralFramePartSys none;
    none.particleCount = 2;
    EXPECT_EQ(none.findParticleById(0), -1);
}

TEST(CindralFramePartSys, ChannelTable) {
    CindralFramePartSys s;
    struct Case {
        int type, size, components, dataType;
    } cases[] = {
        {0, 12, 3, 10}, {1, 12, 3, 10}, {4, 12, 3, 10}, {8, 12, 3, 10}, {6, 0, 0, 0},   {7, 0, 0, 0},
        {10, 8, 1, 7},  {12, 4, 1, 6},  {16, 4, 1, 6},  {2, 4, 1, 10},  {17, 4, 1, 10}, {18, 0, 0, 0},
        {-1, 0, 0, 0},
    };
    // A type that does not exist, such as 6, 7, 18 or -1, answers 0 to all three questions, so a
    // zero element size also serves as the test for a usable type.
    for (const Case& c : cases) {
        EXPECT_EQ(s.getChannelElementSize(c.type), c.size) << c.type;
        EXPECT_EQ(s.getChannelComponents(c.type), c.components) << c.type;
        EXPECT_EQ(s.getChannelDataType(c.type), c.dataType) << c.type;
    }
    s.particleCount = 2;
    EXPECT_EQ(s.allocateChannel(6), nullptr);
    EXPECT_EQ(s.allocateChannel(18), nullptr);
    const float two[2] = {1, 2};
    // Two particles of a 4-byte channel need 8 bytes, so a stated size of 4 is refused.
    EXPECT_FALSE(s.setChannelData(2, two, 4));  // size mismatch
    // A size of -1 skips the comparison; the number of bytes taken then follows from the particle
    // count alone.
    EXPECT_TRUE(s.setChannelData(2, two, -1));
    // A negative count must be refused before it is multiplied into an allocation size.
    s.particleCount = -1;
    EXPECT_EQ(s.allocateChannel(3), nullptr);
}

TEST(CindralFramePartSys, RawChannelUnpacking) {
    CindralFramePartSys s;
    s.particleCount = 2;
    const float values[2] = {5, 6};
    CindralFramePartSysChannel& c = s.channelData[3];
    int64_t n = 8;
    ASSERT_TRUE(c.packed.setSize(n));
    std::memcpy(c.packed.data, values, 8);
    // Packed data alone counts as a present channel, before anything has been unpacked.
    EXPECT_TRUE(s.hasChannel(3));
    float v = 0;
    // The first read of a value unpacks the raw bytes: two floats in 8 bytes, of which particle 1
    // is the second.
    ASSERT_TRUE(s.getParticleValue(1, 3, &v));
    EXPECT_EQ(v, 6.0f);
    EXPECT_EQ(c.packed.count, 8);  // kept

    // Too few raw bytes for the count: the channel is dropped.
    CindralFramePartSys t;
    // Four particles need 16 bytes and the channel gets 8. Unpacking it for this count would read
    // past the end of the raw data.
    t.particleCount = 4;
    int64_t short8 = 8;
    ASSERT_TRUE(t.channelData[3].packed.setSize(short8));
    EXPECT_FALSE(t.getParticleValue(3, 3, &v));
    EXPECT_FALSE(t.hasChannel(3));

    // A method that is not unpacked here keeps the channel packed.
    CindralFramePartSys u;
    u.particleCount = 1;
    // With one particle the 4 bytes would be just enough for raw data, so it is the method and not
    // the size that makes the read fail.
    u.channelData[2].method = 9;
    int64_t four = 4;
    ASSERT_TRUE(u.channelData[2].packed.setSize(four));
    EXPECT_FALSE(u.getParticleValue(0, 2, &v));
    // In contrast to the short raw data above, the packed bytes are kept here and the channel
    // still counts as present.
    EXPECT_TRUE(u.hasChannel(2));
}

TEST(CindralFrameData, GetChannel) {
    auto f = newFrame();
    // Filled slots (as the import libraries fill them) are handed out as they are.
    ASSERT_TRUE(f->channels[2].allocate(kSize));
    // The addresses are compared: getChannel returns a reference to the frame's own slot and not a
    // copy.
    EXPECT_EQ(&f->getChannel(2), &f->channels[2]);
    EXPECT_TRUE(f->getChannel(2).valid);
    // Clamped numbers.
    EXPECT_EQ(&f->getChannel(-5), &f->channels[0]);
    EXPECT_EQ(&f->getChannel(40), &f->channels[31]);
    // Channel 0 never takes file data.
    ASSERT_TRUE(f->fileChannels[0].allocate(kSize));
    // File channel 0 is filled just above, so the slot stays empty by rule and not for lack of
    // data.
    EXPECT_FALSE(f->getChannel(0).valid);
    // A mapped channel shares the storage of its file channel.
    f->channelMap[1] = 10;
    ASSERT_TRUE(f->fileChannels[10].allocate(kSize));
    f->fileChannels[10].data->values.data[0] = 8.0f;
    Proxy& t = f->getChannel(1);
    ASSERT_TRUE(t.valid);
    // The slot takes a second reference to the storage of file channel 10, so the 8 written there
    // is visible through channel 1 without copying.
    EXPECT_EQ(t.data, f->fileChannels[10].data);
    EXPECT_EQ(t.data->refs, 2);
    EXPECT_EQ(f->getChannelData(1)[0], 8.0f);
    // A map entry outside the file channels reads nothing.
    f->channelMap[5] = 99;
    // 99 is turned into 0, the number that takes no file data, so a bad entry makes the slot empty
    // and cannot index past the file channels.
    EXPECT_EQ(f->mappedChannel(5), 0);
    EXPECT_FALSE(f->getChannel(5).valid);
    EXPECT_EQ(f->mappedChannel(3), 3);
    EXPECT_EQ(f->mappedChannel(18), 18);
    // Without file data the slot stays empty and the lock is free again.
    EXPECT_FALSE(f->getChannel(22).valid);
    // The request that found nothing must also release the lock on its way out, or the next thread
    // asking would wait forever.
    EXPECT_EQ(f->channelLock, 0);
    EXPECT_EQ(f->channelLockDepth, 0);
}

// The flag stays 1 for as long as the owner holds at least one level, and the depth counts the
// levels. Only the last unlock clears the flag and the owner.
TEST(CindralFrameData, ChannelLockIsRecursive) {
    auto f = newFrame();
    f->lockChannels();
    f->lockChannels();
    EXPECT_EQ(f->channelLock, 1);
    EXPECT_EQ(f->channelLockDepth, 2);
    EXPECT_NE(f->channelLockOwner, 0u);
    f->unlockChannels();
    EXPECT_EQ(f->channelLock, 1);
    f->unlockChannels();
    EXPECT_EQ(f->channelLock, 0);
    EXPECT_EQ(f->channelLockOwner, 0u);
    // A surplus unlock must not take the depth to -1, which would upset the balance of the next
    // lock.
    f->unlockChannels();  // not held: nothing happens
    EXPECT_EQ(f->channelLockDepth, 0);
}

TEST(CindralFrameData, DeletingAFrameFreesAllItsStorage) {
    test_support::LiveBlocks live;
    {
        auto f = newFrame();
        f->path = "c:/cache/frame_0001.qer";
        f->mapping = "1,Temperature_cdl;";
        f->infoText = "some text";
        ASSERT_TRUE(f->allocatePackedGridData(64));
        int32_t n = 10;
        ASSERT_TRUE(f->intArrays[0].setSize(n));
        ASSERT_TRUE(f->channels[1].allocate(kSize));
        ASSERT_TRUE(f->fileChannels[2].allocate(kSize));
        // Slot and file channel now hold the same storage, so the destructor must free it once,
        // when the last of the two references goes.
        f->channels[2] = f->fileChannels[2];
        ASSERT_NE(cdlAttachDenseChannel(&f->channels[6], kSize), nullptr);
        ASSERT_TRUE(f->setNumParticleSystems(12));
        fillSystem(*f->getParticleSystem(4), "system", 100, true);
        int64_t bytes = 40;
        // Packed bytes that are not unpacked before the frame dies have to be freed as well.
        ASSERT_TRUE(f->getParticleSystem(4)->channelData[9].packed.setSize(bytes));
        // Shows that the counter does see the frame's allocations; without this the leak check
        // below could pass with nothing counted.
        EXPECT_GT(live.blocksSinceStart(), 10);
    }
    live.expectLeakFree();
}

// An empty name stands for a number without a named channel. That includes 18, the packed colour,
// which the frame does not report as a channel either.
TEST(GridChannelNames, Table) {
    struct Case {
        int ch;
        const char* name;
    } cases[] = {
        {0, ""},
        {1, "Temperature_cdl"},
        {2, "Smoke_cdl"},
        {3, "Speed_cdl"},
        {6, "VelocityZ_cdl"},
        {7, "ColorR_cdl"},
        {10, "Fuel_cdl"},
        {11, ""},
        {13, ""},
        {14, "WaveletEnergy_cdl"},
        {17, "AdvectionOriginZ_cdl"},
        {18, ""},
        {21, "WaveletW_cdl"},
        {22, "Viscosity_cdl"},
        {25, "TexW_cdl"},
        {26, ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(gridChannelNames[c.ch].c_str(), c.name) << c.ch;
        EXPECT_STREQ(gridChannelName(c.ch), c.name) << c.ch;
    }
    // These two numbers go to the function alone, because -1 would index in front of the table.
    EXPECT_STREQ(gridChannelName(27), "");
    EXPECT_STREQ(gridChannelName(-1), "");
}

}  // namespace
