// Particle systems of a frame: channel layout, unpacking of every packing
// method on first read, damaged packed forms and the look-up by particle ID.
#include "kelto_render_max/cache/cache_records.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/cache/particle_pack.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace particle_pack;

namespace {

// Tests one particle system at a time, from packed channel bytes to values and ID look-ups. Most
// tests pack known words with the helpers, store them with setPacked and let the first read unpack
// them, then compare values and the state of the packed and decoded blocks. Damaged data and
// failing allocations go the same way and must leave the channel in a defined state. The ID tests
// build on this, as a look-up first unpacks channel 10 and makes a sorted index only if the IDs
// need one.
struct Layout {
    int type;
    int elementSize;
    int components;
    int dataType;
};

TEST(ParticleSystem, ChannelLayoutByType) {
    // The element size is in bytes per particle, so an ID is one component of 8 bytes. Types 6 and
    // 7 and those outside 0 to 17 answer zero throughout.
    const Layout table[] = {
        {0, 12, 3, 10}, {1, 12, 3, 10}, {2, 4, 1, 10},  {3, 4, 1, 10},  {4, 12, 3, 10}, {5, 4, 1, 10},
        {6, 0, 0, 0},   {7, 0, 0, 0},   {8, 12, 3, 10}, {9, 4, 1, 10},  {10, 8, 1, 7},  {11, 4, 1, 10},
        {12, 4, 1, 6},  {13, 4, 1, 6},  {14, 4, 1, 6},  {15, 4, 1, 6},  {16, 4, 1, 6},  {17, 4, 1, 10},
        {18, 0, 0, 0},  {31, 0, 0, 0},  {-1, 0, 0, 0},
    };
    CindralFramePartSys s;
    for (const Layout& l : table) {
        EXPECT_EQ(s.getChannelElementSize(l.type), l.elementSize) << l.type;
        EXPECT_EQ(s.getChannelComponents(l.type), l.components) << l.type;
        EXPECT_EQ(s.getChannelDataType(l.type), l.dataType) << l.type;
    }
}

TEST(ParticleSystem, CountNeedsPositions) {
    auto s = makeSystem(4);
    // The stored particleCount is already 4, but without a position channel the system counts as
    // empty.
    EXPECT_EQ(s->getNumParticles(), 0);
    EXPECT_FALSE(s->hasChannel(0));
    // 16 bytes are the full scalar channel of four particles, so it is the missing positions, not
    // a wrong size, that keep the count at 0.
    setPacked(*s, 2, 0, std::vector<uint8_t>(16, 1));
    EXPECT_EQ(s->getNumParticles(), 0);
    setPacked(*s, 0, 0, std::vector<uint8_t>(48, 0));
    EXPECT_EQ(s->getNumParticles(), 4);
    EXPECT_TRUE(s->hasChannel(0));
    EXPECT_FALSE(s->hasChannel(18));
}

struct MethodCase {
    int method;
    int type;
    int32_t count;
};

class ParticleUnpack : public ::testing::TestWithParam<MethodCase> {};

// Every method gives the channel's values back, particle by particle, and
// dropping the packed form keeps the unpacked bytes.
TEST_P(ParticleUnpack, GivesTheValuesOfEveryParticle) {
    const MethodCase p = GetParam();
    // k counts 32-bit words, not components: 3 for a position, 2 for an ID.
    const int k = CindralFramePartSysMinimal::wordsPerParticle(p.type);
    // The seed comes from the case, so a failing case gives the same values again.
    std::mt19937 random(unsigned(p.method * 1000 + p.type * 10 + p.count));
    std::vector<uint32_t> words(size_t(k) * size_t(p.count));
    for (uint32_t& w : words) {
        float f = std::uniform_real_distribution<float>(-50.0f, 50.0f)(random);
        std::memcpy(&w, &f, 4);
    }
    if (p.method == 4)  // every bit pattern, not only floats
        for (uint32_t& w : words) w = uint32_t(random());
    auto s = makeSystem(p.count);
    setPacked(*s, p.type, p.method, pack(p.method, words, k));
    ASSERT_TRUE(s->hasChannel(p.type));

    std::vector<uint32_t> value(static_cast<size_t>(k));
    for (int32_t i = 0; i < p.count; ++i) {
        ASSERT_TRUE(s->getParticleValue(i, p.type, value.data())) << i;
        for (int j = 0; j < k; ++j) ASSERT_EQ(value[size_t(j)], words[size_t(i) * size_t(k) + size_t(j)]) << i;
    }
    // Reading single values unpacks the channel but keeps the packed bytes.
    EXPECT_GT(s->channelData[p.type].packed.count, 0);

    // A second system, because the first is already unpacked and would not show unpacking and
    // dropping in one call.
    auto dropped = makeSystem(p.count);
    setPacked(*dropped, p.type, p.method, pack(p.method, words, k));
    const void* data = dropped->getChannelData(p.type, true);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, words.data(), words.size() * 4), 0);
    EXPECT_EQ(dropped->channelData[p.type].packed.count, 0);
    EXPECT_TRUE(dropped->hasChannel(p.type));
    // A later read returns the same block, so a pointer handed out earlier still holds.
    EXPECT_EQ(dropped->getChannelData(p.type, false), data);
}

// For method 4 the counts lie around the 32 particles that one plane word holds: 1, 32, 33 and 70.
INSTANTIATE_TEST_SUITE_P(Methods, ParticleUnpack,
                         ::testing::Values(MethodCase{0, 0, 5}, MethodCase{1, 0, 7}, MethodCase{1, 10, 3},
                                           MethodCase{2, 0, 9}, MethodCase{2, 12, 1}, MethodCase{3, 0, 2},
                                           MethodCase{3, 1, 100}, MethodCase{3, 10, 17}, MethodCase{4, 0, 33},
                                           MethodCase{4, 2, 32}, MethodCase{4, 10, 70}, MethodCase{4, 5, 1}),
                         [](const ::testing::TestParamInfo<MethodCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so method, type and count are all spelled out.
                             return "method" + std::to_string(info.param.method) + "_type" +
                                    std::to_string(info.param.type) + "_n" + std::to_string(info.param.count);
                         });

TEST(ParticleSystem, ComponentMajorStreamIsInterleaved) {
    // x0, x1, y0, y1, z0, z1 as stored.
    const std::vector<float> stored = {1, 2, 3, 4, 5, 6};
    auto s = makeSystem(2);
    setPacked(*s, 0, 3, codecPack(stored));
    const float* v = static_cast<const float*>(s->getChannelData(0, false));
    ASSERT_NE(v, nullptr);
    // Component j of particle i sits at j * 2 + i, so particle 0 takes entries 0, 2 and 4, which
    // are 1, 3 and 5.
    EXPECT_EQ(std::vector<float>(v, v + 6), (std::vector<float>{1, 3, 5, 2, 4, 6}));
}

TEST(ParticleSystem, BitPlanesOfThirtyThreeParticles) {
    // One component, 33 particles: planes of 2 words. Particle 32 has bits
    // 0 and 31 set, so only word 1 of planes 0 and 31 carry bit 0.
    std::vector<uint32_t> planes(2 * 32, 0);
    // A plane's words lie together, so word w of plane b is at b * 2 + w, and particle 32 is bit 0
    // of word 1.
    planes[0 * 2 + 1] = 1;
    planes[31 * 2 + 1] = 1;
    planes[5 * 2 + 0] = 1u << 3;  // particle 3, bit 5
    auto s = makeSystem(33);
    setPacked(*s, 2, 4, zlibPack(bytesOf(planes.data(), planes.size() * 4)));
    uint32_t v = 0;
    ASSERT_TRUE(s->getParticleValue(32, 2, &v));
    EXPECT_EQ(v, 0x80000001u);
    ASSERT_TRUE(s->getParticleValue(3, 2, &v));
    EXPECT_EQ(v, 1u << 5);
    ASSERT_TRUE(s->getParticleValue(0, 2, &v));
    // Particle 0 is bit 0 of word 0 and must not pick up the bits that word 1 holds for particle
    // 32.
    EXPECT_EQ(v, 0u);
}

TEST(ParticleSystem, MultiZoneCodecStream) {
    std::vector<float> values(3 * 5000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.5f;
    auto s = makeSystem(5000);
    // 15000 values in zones of 777 make 20 zones, the last with only 237 values. Halves of small
    // integers are exact as floats, so the comparison can be exact too.
    setPacked(*s, 0, 2, codecPack(values, 777));
    const float* v = static_cast<const float*>(s->getChannelData(0, false));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::vector<float>(v, v + values.size()), values);
}

TEST(ParticleSystem, UnknownMethodStaysPacked) {
    auto s = makeSystem(2);
    // 24 bytes is the right size for two positions, so the refusal is due to the method alone.
    setPacked(*s, 0, 7, std::vector<uint8_t>(24, 0));
    float v[3];
    EXPECT_FALSE(s->getParticleValue(0, 0, v));
    EXPECT_EQ(s->getChannelData(0, true), nullptr);
    // Unlike damaged data, an unknown method does not empty the channel: the packed bytes stay,
    // even though the call asked to drop them.
    EXPECT_TRUE(s->hasChannel(0));
    EXPECT_EQ(s->channelData[0].packed.count, 24);
    EXPECT_EQ(s->channelData[0].decoded.count, 0);
}

TEST(ParticleSystem, ReadsOutsideTheChannelAnswerFalse) {
    auto s = makeSystem(2);
    setPacked(*s, 2, 0, std::vector<uint8_t>(8, 0));
    float v = 0;
    // With two particles the valid indices are 0 and 1, so 2 is the first one outside.
    EXPECT_FALSE(s->getParticleValue(2, 2, &v));
    EXPECT_FALSE(s->getParticleValue(-1, 2, &v));
    EXPECT_FALSE(s->getParticleValue(0, 2, nullptr));
    EXPECT_FALSE(s->getParticleValue(0, 18, &v));
    EXPECT_FALSE(s->getParticleValue(0, 3, &v));  // holds nothing
    EXPECT_TRUE(s->getParticleValue(1, 2, &v));
}

std::vector<uint8_t> truncated(std::vector<uint8_t> b, size_t drop) {
    // Dropping more bytes than there are gives an empty vector instead of letting the unsigned
    // size wrap round.
    b.resize(b.size() > drop ? b.size() - drop : 0);
    return b;
}

struct BadCase {
    const char* name;
    int method;
    int32_t count;  // of the system; the data are packed for 4 particles
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    std::vector<uint8_t> (*make)();
};

std::vector<uint32_t> fourPositions() {
    std::vector<uint32_t> w(12);
    for (size_t i = 0; i < w.size(); ++i) {
        float f = float(i);
        std::memcpy(&w[i], &f, 4);
    }
    return w;
}

// Every count and size in a packed form is checked against the channel.
TEST(ParticleSystem, DamagedPackedFormsEmptyTheChannel) {
    // The data always hold 48 bytes for four positions, and the count makes them wrong: five
    // particles need 60 bytes, three need 36. Bit planes need a larger step, because up to 32
    // particles share one word per plane; 40 particles need two.
    const BadCase cases[] = {
        {"raw too short", 0, 5, [] { return pack(0, fourPositions(), 3); }},
        {"zlib too short", 1, 5, [] { return pack(1, fourPositions(), 3); }},
        {"zlib too long", 1, 3, [] { return pack(1, fourPositions(), 3); }},
        {"zlib cut", 1, 4, [] { return truncated(pack(1, fourPositions(), 3), 4); }},
        {"zlib garbage", 1, 4, [] { return std::vector<uint8_t>(30, 0x5A); }},
        {"codec zone too long", 2, 3, [] { return pack(2, fourPositions(), 3); }},
        {"codec cut", 2, 4, [] { return truncated(pack(2, fourPositions(), 3), 5); }},
        {"codec zone count overflows", 2, 4,
         [] {
             std::vector<uint8_t> b = pack(2, fourPositions(), 3);
             // Writes the largest 32-bit count over the real one, so any size computed from it in
             // 32 bits would overflow.
             cachegen::codec::putI32(b, 3, 0x7FFFFFFF);  // after version and mode
             return b;
         }},
        {"component codec zone too long", 3, 3, [] { return pack(3, fourPositions(), 3); }},
        {"bit planes for another count", 4, 40, [] { return pack(4, fourPositions(), 3); }},
        {"bit planes cut", 4, 4, [] { return truncated(pack(4, fourPositions(), 3), 3); }},
        {"negative count", 1, -4, [] { return pack(1, fourPositions(), 3); }},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a message of the case before cannot satisfy the search.
        test_support::LogCapture log;
        auto s = makeSystem(c.count);
        setPacked(*s, 0, c.method, c.make());
        EXPECT_FALSE(s->decompressChannel(0, false));
        EXPECT_NE(log.text().find("[ERROR] Error decompressing particle channel 0 with method " +
                                  std::to_string(c.method) + "\n"),
                  std::string::npos)
            << log.text();
        // A failed unpacking empties the channel, so broken data is not decoded again on each
        // read.
        EXPECT_FALSE(s->hasChannel(0));
        EXPECT_EQ(s->channelData[0].decoded.count, 0);
        // The second read finds nothing to unpack and logs a different message from the first.
        EXPECT_EQ(s->getChannelData(0, false), nullptr);
        EXPECT_NE(log.text().find("CindralFramePartSys::decompressChannel failed: no compression data!\n"),
                  std::string::npos);
    }
}

// A shortage can end in two ways. If there is no room for the channel itself, it stays packed and
// can be tried again; if the decoder runs short, the channel is emptied.
TEST(ParticleSystem, ShortageWhileUnpackingLeavesNoLeak) {
    const std::vector<uint32_t> words = fourPositions();
    for (int method = 0; method <= 4; ++method) {
        std::vector<uint8_t> packed = pack(method, words, 3);
        // Fail the n-th allocation, n growing, until unpacking succeeds.
        for (int skip = 0; skip < 200; ++skip) {
            SCOPED_TRACE("method " + std::to_string(method) + " skip " + std::to_string(skip));
            test_support::LogCapture log;
            test_support::LiveBlocks live;
            // Declared outside the block because the system must be destroyed before the leak
            // check, while ok is still needed after it.
            bool ok;
            {
                auto s = makeSystem(4);
                setPacked(*s, 0, method, packed);
                {
                    // The fault covers only the unpacking, since storing the packed bytes must
                    // succeed first.
                    kelto_test::FaultScope fault(1, skip);
                    ok = s->decompressChannel(0, false);
                }
                if (ok) {
                    EXPECT_EQ(std::memcmp(s->channelData[0].decoded.data, words.data(), 48), 0);
                } else if (s->hasChannel(0)) {
                    // The channel storage was short: still packed, and a
                    // later read unpacks it.
                    EXPECT_EQ(s->channelData[0].packed.count, (long long)packed.size());
                    EXPECT_TRUE(s->decompressChannel(0, false));
                } else {
                    // The message differs from the one for damaged data, so the log tells a
                    // shortage from a broken file.
                    EXPECT_NE(log.text().find("[ERROR] Out of memory decompressing particle channel 0 with method"),
                              std::string::npos)
                        << log.text();
                }
            }
            live.expectLeakFree();
            // The first success means that skip has passed the last allocation of this method, so
            // larger values would add nothing.
            if (ok) break;
        }
    }
}

TEST(ParticleSystem, EmptyChannelTypesAndCounts) {
    auto s = makeSystem(0);
    // With no particles, a stream that unpacks to zero bytes is correct and counts as success.
    setPacked(*s, 2, 1, zlibPack({}));
    EXPECT_TRUE(s->decompressChannel(2, false));
    auto t = makeSystem(3);
    setPacked(*t, 6, 1, zlibPack({1, 2, 3}));
    // Type 6 has no element size, so there is nothing to unpack and the call succeeds, yet no
    // value can be read from it.
    EXPECT_TRUE(t->decompressChannel(6, false));
    uint8_t v[4];
    EXPECT_FALSE(t->getParticleValue(0, 6, v));
}

TEST(ParticleSystem, AllocateAndSetChannelData) {
    auto s = makeSystem(3);
    const float positions[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Three positions take 36 bytes. Any given size is checked against that, while -1 stands for
    // the size the channel needs.
    EXPECT_FALSE(s->setChannelData(0, positions, 8));
    EXPECT_TRUE(s->setChannelData(0, positions, -1));
    float v[3];
    ASSERT_TRUE(s->getParticleValue(2, 0, v));
    EXPECT_EQ(v[0], 7);
    // Setting a channel that already holds data is allowed.
    EXPECT_TRUE(s->setChannelData(0, positions, 36));
    EXPECT_EQ(s->allocateChannel(6), nullptr);
    // A negative count gives no usable size, so both allocating and setting refuse it.
    s->particleCount = -1;
    EXPECT_EQ(s->allocateChannel(2), nullptr);
    EXPECT_FALSE(s->setChannelData(2, positions, -1));
}

// ID look-up.

std::unique_ptr<CindralFramePartSys> systemWithIds(const std::vector<long long>& ids, int method = 0) {
    auto s = makeSystem(int32_t(ids.size()));
    setPacked(*s, 10, method, pack(method, idWords(ids), 2));
    return s;
}

TEST(ParticleIds, SortedIdsNeedNoIndex) {
    auto s = systemWithIds({1, 2, 2, 7});
    EXPECT_EQ(s->findParticleById(7), 3);
    EXPECT_EQ(s->findParticleById(5), -1);
    EXPECT_EQ(s->findParticleById(1), 0);
    int two = s->findParticleById(2);
    // With a repeated ID the search may stop at either of the equal entries, so callers cannot
    // count on getting the first.
    EXPECT_TRUE(two == 1 || two == 2) << two;
    EXPECT_EQ(s->findParticleById(0), -1);
    EXPECT_EQ(s->findParticleById(8), -1);
    // Success here means that the look-up can work, not that an index exists: ascending IDs are
    // searched directly and IDORD stays empty.
    EXPECT_TRUE(s->buildIdOrder());
    EXPECT_EQ(s->IDORD.count, 0);
}

TEST(ParticleIds, UnsortedIdsBuildTheIndex) {
    auto s = systemWithIds({9, 4, 6}, 1);
    EXPECT_EQ(s->findParticleById(6), 2);
    ASSERT_EQ(s->IDORD.count, 3);
    // The index lists particle numbers by ascending ID: 4 is particle 1, 6 is particle 2 and 9 is
    // particle 0.
    EXPECT_EQ(std::vector<int32_t>(s->IDORD.data, s->IDORD.data + 3), (std::vector<int32_t>{1, 2, 0}));
    EXPECT_EQ(s->findParticleById(9), 0);
    EXPECT_EQ(s->findParticleById(4), 1);
    EXPECT_EQ(s->findParticleById(5), -1);
    // The ID channel was unpacked and its packed form dropped.
    EXPECT_EQ(s->channelData[10].packed.count, 0);
}

TEST(ParticleIds, NegativeFirstIdCountsAsUnsorted) {
    // These IDs do ascend, yet the negative first one makes the system build an index with all
    // three entries.
    auto s = systemWithIds({-5, 3, 8});
    EXPECT_EQ(s->findParticleById(-5), 0);
    EXPECT_EQ(s->IDORD.count, 3);
}

TEST(ParticleIds, LargeSetsSortedAndShuffled) {
    for (bool shuffle : {false, true}) {
        std::vector<long long> ids(5000);
        // Starting at 2^40 makes the high word matter, and steps of 3 leave gaps, so 2^40 + 1 lies
        // between two IDs.
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = (long long)(i * 3) + (1ll << 40);
        if (shuffle) std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
        auto s = systemWithIds(ids, shuffle ? 4 : 2);
        for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(s->findParticleById(ids[i]), int(i));
        EXPECT_EQ(s->findParticleById((1ll << 40) + 1), -1);
        EXPECT_EQ(s->findParticleById(-1), -1);
        EXPECT_EQ(s->IDORD.count, shuffle ? 5000 : 0);
    }
}

TEST(ParticleIds, WithoutUsableIds) {
    auto none = makeSystem(3);
    EXPECT_EQ(none->findParticleById(1), -1);
    EXPECT_FALSE(none->buildIdOrder());
    // Fewer ID bytes than particles: not used.
    auto shortIds = makeSystem(3);
    // 16 bytes hold two IDs for three particles. They are all zero, so a search for 0 would find
    // one if the channel were used.
    setPacked(*shortIds, 10, 0, std::vector<uint8_t>(16, 0));
    shortIds->channelData[10].method = 0;
    EXPECT_EQ(shortIds->findParticleById(0), -1);
    test_support::LogCapture log;
    auto damaged = makeSystem(3);
    setPacked(*damaged, 10, 1, std::vector<uint8_t>(10, 1));
    // The look-up itself triggers the unpacking, which fails and empties the channel, so the
    // answer is simply not found.
    EXPECT_EQ(damaged->findParticleById(0), -1);
    EXPECT_FALSE(damaged->hasChannel(10));
}

TEST(ParticleIds, TakeContentsKeepsTheIndex) {
    auto s = systemWithIds({30, 10, 20});
    // This look-up builds the index, so there is one to hand over.
    ASSERT_EQ(s->findParticleById(10), 1);
    CindralFramePartSys other;
    other.takeContentsOf(*s);
    EXPECT_EQ(other.findParticleById(20), 2);
    // The index remembers the ID block it was built from. After the move that must be the block
    // the new owner holds, or the index would no longer belong to its IDs.
    EXPECT_EQ(other.IDORD.ids, other.channelData[10].decoded.data);
    // The source has given its contents away and finds nothing any more.
    EXPECT_EQ(s->findParticleById(20), -1);
}

}  // namespace
