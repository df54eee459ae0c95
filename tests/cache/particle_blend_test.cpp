// Particle systems of two frames blended by ID and by dissolve.
#include "kelto_render_max/cache/particle_blend.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Dither values (low 32 bits of the ID): 1 -> 0.9423, 2 -> 0.0861,
// 3 -> 0.2298, 7 -> 0.8049, INT64_MAX -> 0.9291.
const long long kZeroDither = 3877920524LL;  // dither exactly 0
// idDither has to keep this ID below 1 although the nearest float of its exact quotient is 1.
const long long kRoundsToOne = 21252418LL;   // just below 1, rounds to 1 as a float

// An empty vector leaves its channel unset and its mask bit clear, which is how the tests build
// systems without IDs, velocity or age.
struct SystemDesc {
    std::string name;
    std::vector<long long> ids;    // empty: no ID channel
    std::vector<float> positions;  // 3 per particle
    std::vector<float> velocities; // empty: none
    std::vector<float> ages;       // empty: none
    std::vector<float> scalars;    // channel 2; empty: none
    std::vector<float> viscosity;  // channel 17; empty: none
    int32_t count;                 // -1: from the positions
    int32_t systemValue;

    // The defaults let a test name just the leading channels. To reach a later one, pass {} for
    // those in between, as the dissolve test does for viscosity.
    SystemDesc(std::string name, std::vector<long long> ids, std::vector<float> positions,
               std::vector<float> velocities = {}, std::vector<float> ages = {}, std::vector<float> scalars = {},
               std::vector<float> viscosity = {}, int32_t count = -1, int32_t systemValue = 0)
        : name(name),
          ids(ids),
          positions(positions),
          velocities(velocities),
          ages(ages),
          scalars(scalars),
          viscosity(viscosity),
          count(count),
          systemValue(systemValue) {}
};

// The ASSERT returns from this helper only, so after a refused channel the calling test still runs
// on, marked as failed.
void setChannel(CindralFramePartSys& s, int type, const void* data, size_t bytes) {
    ASSERT_TRUE(s.setChannelData(type, data, (long long)bytes)) << type;
    // Bit n of the mask stands for channel n, so positions and IDs together give 1 + 1024 = 1025.
    s.channelMask |= 1 << type;
}

// Appends one system: the frame grows by one and the new last entry is filled. Tests call it
// several times on one frame, so growing has to keep the systems added earlier.
void addSystem(CindralFrameData& f, const SystemDesc& desc) {
    const int n = f.getNumParticleSystems();
    ASSERT_TRUE(f.setNumParticleSystems(n + 1));
    CindralFramePartSys& s = *f.getParticleSystem(n);
    s.name = desc.name.c_str();
    // The count must be set before any channel, because setChannelData measures the bytes it is
    // given against it. Nine position floats give three particles.
    s.particleCount = desc.count >= 0 ? desc.count : int32_t(desc.positions.size() / 3);
    s.systemValue = desc.systemValue;
    if (!desc.positions.empty()) setChannel(s, 0, desc.positions.data(), desc.positions.size() * 4);
    if (!desc.velocities.empty()) setChannel(s, 1, desc.velocities.data(), desc.velocities.size() * 4);
    if (!desc.scalars.empty()) setChannel(s, 2, desc.scalars.data(), desc.scalars.size() * 4);
    if (!desc.ages.empty()) setChannel(s, 3, desc.ages.data(), desc.ages.size() * 4);
    // IDs are 64-bit values, so they take 8 bytes each where the other channels here use 4-byte
    // floats.
    if (!desc.ids.empty()) setChannel(s, 10, desc.ids.data(), desc.ids.size() * 8);
    if (!desc.viscosity.empty()) setChannel(s, 17, desc.viscosity.data(), desc.viscosity.size() * 4);
}

// Reads the decoded block directly and unpacks nothing, so a channel without decoded data gives an
// empty vector. The stored count is in bytes: 12 bytes are 3 floats.
std::vector<float> floatsOf(CindralFramePartSys& s, int type) {
    const CindralFramePartSysChannel& c = s.channelData[type];
    std::vector<float> v(size_t(c.decoded.count) / 4);
    // The test for empty keeps memcpy away from a null pointer, which is not allowed even for zero
    // bytes.
    if (!v.empty()) std::memcpy(v.data(), c.decoded.data, v.size() * 4);
    return v;
}

// Returns the IDs in stored order, so comparing them also checks the order in which the blend
// wrote the particles.
std::vector<long long> idsOf(CindralFramePartSys& s) {
    const CindralFramePartSysChannel& c = s.channelData[10];
    std::vector<long long> v(size_t(c.decoded.count) / 8);
    if (!v.empty()) std::memcpy(v.data(), c.decoded.data, v.size() * 8);
    return v;
}

// The size check comes first and leaves the helper on a mismatch, so the loop cannot index past
// the end of want.
void expectNear(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << "value " << i;
}

// A and B are the source frames and C receives the blend. The sources survive a blend, so one test
// can blend the same pair at several weights.
class ParticleBlend : public ::testing::Test {
protected:
    void SetUp() override {
        // A is the earlier frame by settingsValueB.
        A->settingsBlock.settingsValueB = 1;
        B->settingsBlock.settingsValueB = 2;
        // The frames lie 1 s apart, so at weight w the blend time is 1 - w seconds before B. The
        // age cases rely on this.
        A->settingsBlock.frameTime = 10.0;
        B->settingsBlock.frameTime = 11.0;
        // The two rates differ so that a result shows which one was used: at velocity 2, one A
        // frame moves a particle by 1, one B frame by only 0.5.
        A->secondsPerFrame = 0.5f;
        B->secondsPerFrame = 0.25f;
    }
    void byId(float w) {
        // A new target for each blend, so that no system or channel of the previous result can
        // satisfy a check.
        C.reset(new CindralFrameData);
        blendParticlesById(&result, A.get(), B.get(), C.get(), w, offA, offB);
    }
    void dissolve(float w) {
        C.reset(new CindralFrameData);
        blendParticlesDissolve(&result, A.get(), B.get(), C.get(), w);
    }
    // The reference points into C and ends with the next byId or dissolve, which replace C. Before
    // the first blend C is null.
    CindralFramePartSys& system(int i = 0) { return *C->getParticleSystem(i); }

    test_support::LogCapture log;
    std::unique_ptr<CindralFrameData> A{new CindralFrameData}, B{new CindralFrameData}, C;
    // Shared by all blends of a test, so a second blend has to replace the code and message of the
    // first.
    CacheLoadResult result;
    // Cell offsets per axis, subtracted from the positions of their frame: offA[0] = -1 turns x =
    // 10 into 11.
    int offA[3] = {0, 0, 0};
    int offB[3] = {0, 0, 0};
};

// The expected values are worked out in 64 bits, where a product such as 9217 * 1103515245 (about
// 1.0e13) does not wrap, and are then reduced modulo 2^32.
TEST(IdDither, FromTheLowWordOfTheId) {
    // x = low word; y = (((x >> 16) ^ x) >> 7) ^ (((x << 3) ^ x) << 10) ^ x;
    // dither = (y * 1103515245 - 865315532 mod 2^32) / 2^32.
    // x = 0: y = 0, z = 2^32 - 865315532 = 3429651764.
    EXPECT_FLOAT_EQ(idDither(0), float(3429651764.0 / 4294967296.0));
    // x = 1: (1 >> 16 ^ 1) >> 7 = 0, (8 ^ 1) << 10 = 9216, y = 9217.
    const uint64_t z1 = (9217ull * 1103515245ull - 865315532ull) % 4294967296ull;
    EXPECT_FLOAT_EQ(idDither(1), float(double(z1) / 4294967296.0));
    // x = 1000: 1000 >> 7 = 7, (8000 ^ 1000) << 10 = 7336 << 10 = 7512064,
    // y = 7 ^ 7512064 ^ 1000 = 7513071.
    const uint64_t z1000 = (7513071ull * 1103515245ull - 865315532ull) % 4294967296ull;
    EXPECT_FLOAT_EQ(idDither(1000), float(double(z1000) / 4294967296.0));
    // Both IDs have the low word 0xFFFFFFFF; only their high words differ, and those do not count.
    EXPECT_EQ(idDither(LLONG_MAX), idDither(-1));
    EXPECT_EQ(idDither(0x500000002LL), idDither(2));
    EXPECT_EQ(idDither(kZeroDither), 0.0f);
    // Rounded to a float it would be 1: it stays below.
    EXPECT_LT(idDither(kRoundsToOne), 1.0f);
    // The lower bound makes sure that staying below 1 costs only a tiny step and does not fold the
    // value back to 0.
    EXPECT_GT(idDither(kRoundsToOne), 0.9999f);
}

TEST_F(ParticleBlend, MatchedParticleInterpolatesAfterTheCellOffsets) {
    addSystem(*A, {"Liquid", {5}, {10, 20, 30}, {1, 1, 1}, {}, {4}, {}, -1, 77});
    addSystem(*B, {"Liquid", {5}, {14, 22, 30}, {3, 3, 3}, {}, {8}, {}, -1, 99});
    offA[0] = -1;
    offB[1] = -2;
    byId(0.25f);
    EXPECT_EQ(result.code, kLoadOk);
    EXPECT_STREQ(result.message.c_str(), "");
    ASSERT_EQ(C->getNumParticleSystems(), 1);
    CindralFramePartSys& s = system();
    EXPECT_STREQ(s.getName(), "Liquid");
    EXPECT_EQ(s.particleCount, 1);
    // The system value is taken from A and not mixed: weights 0.75 and 0.25 would give 82.5.
    EXPECT_EQ(s.systemValue, 77);
    EXPECT_EQ(s.channelMask, (1 << 0) | (1 << 1) | (1 << 2) | (1 << 10));
    // 0.75 (11, 20, 30) + 0.25 (14, 24, 30)
    expectNear(floatsOf(s, 0), {11.75f, 21.0f, 30.0f});
    // The other channels use the same weights but no cell offset: 0.75 * 1 + 0.25 * 3 = 1.5, and
    // for the scalar 0.75 * 4 + 0.25 * 8 = 5.
    expectNear(floatsOf(s, 1), {1.5f, 1.5f, 1.5f});
    expectNear(floatsOf(s, 2), {5.0f});
    EXPECT_EQ(idsOf(s), std::vector<long long>{5});
}

// The flags agree with keeping an A particle while its dither is above w, and a B particle once
// its dither is above 1 - w. Particle 2 (0.0861) is there at 0.05 and gone at 0.5; particle 7
// (0.8049) is missing at 0.05, where it would need more than 0.95, and there at 0.5.
struct OneSidedCase {
    float w;
    bool keepA;  // particle 2, A only
    bool keepB;  // particle 7, B only
};

class OneSided : public ParticleBlend, public ::testing::WithParamInterface<OneSidedCase> {};

// Particle 2 lives only in the earlier frame A, particle 7 only in the later
// frame B; both systems carry velocity.
TEST_P(OneSided, AppearsAndVanishesByItsDither) {
    const OneSidedCase c = GetParam();
    // Particle 1 is in both frames and at rest, so it must come through at every weight. Without
    // the velocities the one-sided particles would be dropped.
    addSystem(*A, {"Liquid", {1, 2}, {0, 0, 0, 4, 4, 4}, {0, 0, 0, 2, 0, -2}});
    addSystem(*B, {"Liquid", {1, 7}, {0, 0, 0, 8, 8, 8}, {0, 0, 0, 1, 1, 1}});
    byId(c.w);
    CindralFramePartSys& s = system();
    // The expected lists grow in ascending ID order, the order in which the merge writes them.
    std::vector<long long> ids{1};
    std::vector<float> positions{0, 0, 0};
    const float w = c.w;
    if (c.keepA) {
        ids.push_back(2);
        // The B side is A's position one A frame (0.5 s) along the velocity.
        positions.insert(positions.end(), {4 + w * 1.0f, 4.0f, 4 - w * 1.0f});
    }
    if (c.keepB) {
        ids.push_back(7);
        // In the later frame without an age: not moved.
        positions.insert(positions.end(), {8, 8, 8});
    }
    EXPECT_EQ(idsOf(s), ids);
    // The count must be that of the particles kept, not the four that the two systems hold
    // together.
    EXPECT_EQ(s.particleCount, int32_t(ids.size()));
    expectNear(floatsOf(s, 0), positions);
}

INSTANTIATE_TEST_SUITE_P(ParticleBlend, OneSided,
                         ::testing::Values(OneSidedCase{0.0f, true, false}, OneSidedCase{0.05f, true, false},
                                           OneSidedCase{0.5f, false, true}, OneSidedCase{1.0f, false, true}));

TEST_F(ParticleBlend, OneSidedParticlesNeedVelocityInBothSystems) {
    for (float w : {0.0f, 0.5f, 1.0f}) {
        // addSystem appends, so without new frames the second pass would add another Liquid to
        // each. The settings of SetUp are lost here, which does not matter: the one surviving
        // particle rests at the origin in both frames.
        A.reset(new CindralFrameData);
        B.reset(new CindralFrameData);
        addSystem(*A, {"Liquid", {1, 2}, {0, 0, 0, 4, 4, 4}, {0, 0, 0, 1, 1, 1}});
        addSystem(*B, {"Liquid", {1, 7}, {0, 0, 0, 8, 8, 8}});
        byId(w);
        EXPECT_EQ(idsOf(system()), std::vector<long long>{1}) << w;
        // Only A has velocity, and a channel that one side lacks is not written to the result.
        EXPECT_EQ(system().channelMask, (1 << 0) | (1 << 10)) << "velocity is not blended";
    }
}

TEST_F(ParticleBlend, LaterFrameFirstTurnsTheDirection) {
    // Only settingsValueB is turned round; frameTime still says that A is earlier. The expected
    // result therefore shows that settingsValueB decides the direction.
    A->settingsBlock.settingsValueB = 3;  // A is now the later frame
    addSystem(*A, {"Liquid", {2}, {4, 4, 4}, {2, 0, 0}});
    addSystem(*B, {"Liquid", {7}, {8, 8, 8}, {0, 2, 0}});
    byId(0.05f);
    // 2: in the later frame, no age: not moved. 7 is not kept at 0.05.
    expectNear(floatsOf(system(), 0), {4, 4, 4});
    // Particle 2 is gone at this weight. Velocity 2 over 0.5 s puts the A side of particle 7 at y
    // = 9, and halfway to 8 that gives 8.5.
    byId(0.5f);
    // 7: in the earlier frame, its A side one A frame forward.
    expectNear(floatsOf(system(), 0), {8, 8 + 0.5f * 1.0f, 8});
}

struct AgeCase {
    float w;
    float age;
    bool moved;
};

class AgeRule : public ParticleBlend, public ::testing::WithParamInterface<AgeCase> {};

// Particle 7 of the later frame B with an age: moved back by its age when it
// was born before the blend time (frames 1 s apart).
TEST_P(AgeRule, LaterFrameParticleMovesBackByItsAge) {
    const AgeCase c = GetParam();
    addSystem(*A, {"Liquid", {1}, {0, 0, 0}, {0, 0, 0}, {0.5f}});
    addSystem(*B, {"Liquid", {7}, {8, 8, 8}, {2, 0, 0}, {c.age}});
    byId(c.w);
    const std::vector<float> p = floatsOf(system(), 0);
    // Both particles survive at 0.5 and at 0.9: 0.9423 for particle 1 is above either weight, and
    // 0.8049 for particle 7 is above 1 - w.
    ASSERT_EQ(idsOf(system()), (std::vector<long long>{1, 7}));
    // The particle goes back by its whole age. Age 0.75 at velocity 2 gives an A side of 6.5, and
    // at w = 0.5 a blended x of 7.25.
    const float aSide = c.moved ? 8 - c.age * 2 : 8;
    expectNear({p[3], p[4], p[5]}, {(1 - c.w) * aSide + c.w * 8, 8, 8});
}

INSTANTIATE_TEST_SUITE_P(ParticleBlend, AgeRule,
                         ::testing::Values(AgeCase{0.9f, 0.25f, true}, AgeCase{0.5f, 0.25f, false},
                                           AgeCase{0.5f, 0.75f, true}));

// The merge walks indices: the largest ID is an ID like any other.
TEST_F(ParticleBlend, LargestIdIsNeitherLostNorMatchedOutOfRange) {
    addSystem(*A, {"Liquid", {3, LLONG_MAX}, {1, 1, 1, 2, 2, 2}, {0, 0, 0, 0, 0, 0}});
    addSystem(*B, {"Liquid", {LLONG_MAX}, {4, 4, 4}, {0, 0, 0}});
    // LLONG_MAX is matched, 0.9 * 2 + 0.1 * 4 = 2.2. Particle 3 is in A only and stays, as its
    // dither 0.2298 is above 0.1.
    byId(0.1f);
    EXPECT_EQ(idsOf(system()), (std::vector<long long>{3, LLONG_MAX}));
    expectNear(floatsOf(system(), 0), {1, 1, 1, 2.2f, 2.2f, 2.2f});

    A.reset(new CindralFrameData);
    B.reset(new CindralFrameData);
    // Now the largest ID has no partner: B is used up after particle 1, and the rest of A must be
    // written without comparing it to anything past the end of B.
    addSystem(*A, {"Liquid", {LLONG_MAX}, {2, 2, 2}, {0, 0, 0}});
    addSystem(*B, {"Liquid", {1}, {4, 4, 4}, {0, 0, 0}});
    byId(0.5f);
    EXPECT_EQ(idsOf(system()), (std::vector<long long>{1, LLONG_MAX}));
    expectNear(floatsOf(system(), 0), {4, 4, 4, 2, 2, 2});
}

TEST_F(ParticleBlend, UnsortedIdsAreMatchedThroughTheirOrder) {
    // Each x equals the ID, so a wrong pairing shows in x. y is 0 in A and 2 in B, so y = 1 proves
    // that both sides were read.
    addSystem(*A, {"Liquid", {9, 4, 6}, {9, 0, 0, 4, 0, 0, 6, 0, 0}});
    addSystem(*B, {"Liquid", {6, 9, 4}, {6, 2, 0, 9, 2, 0, 4, 2, 0}});
    byId(0.5f);
    EXPECT_EQ(idsOf(system()), (std::vector<long long>{4, 6, 9}));
    expectNear(floatsOf(system(), 0), {4, 1, 0, 6, 1, 0, 9, 1, 0});
}

TEST_F(ParticleBlend, SystemsWithoutIdsAreReportedByName) {
    // The shared systems stand in a different order in B, so they can only be paired by name. Foam
    // lacks IDs in A, Mist lacks them in A too, and their partners in B have them: one side
    // without IDs is enough to stop the blend.
    addSystem(*A, {"Liquid", {1}, {1, 1, 1}});
    addSystem(*A, {"Foam", {}, {1, 1, 1}});
    addSystem(*A, {"OnlyA", {1}, {1, 1, 1}});
    addSystem(*A, {"Mist", {}, {1, 1, 1}});
    addSystem(*B, {"Mist", {1}, {3, 3, 3}});
    addSystem(*B, {"OnlyB", {1}, {1, 1, 1}});
    addSystem(*B, {"Foam", {1}, {3, 3, 3}});
    addSystem(*B, {"Liquid", {1}, {3, 3, 3}});
    for (int mode = 0; mode < 2; ++mode) {
        if (mode == 0)
            byId(0.5f);
        else
            dissolve(0.5f);
        EXPECT_EQ(result.code, kLoadBlendNoIds);
        // The names follow the order of A. The result object is the same in both passes, so a
        // message that was appended to would hold them twice.
        EXPECT_STREQ(result.message.c_str(), "Foam, Mist");
        ASSERT_EQ(C->getNumParticleSystems(), 3) << "systems of one frame only are not carried";
        EXPECT_STREQ(system(0).getName(), "Liquid");
        EXPECT_STREQ(system(1).getName(), "Foam");
        EXPECT_STREQ(system(2).getName(), "Mist");
        // A reported system keeps its place and name in the result but carries no particles.
        EXPECT_EQ(system(1).particleCount, 0);
        EXPECT_EQ(system(2).particleCount, 0);
        EXPECT_EQ(system(0).particleCount, 1);
    }
}

// The masks are given apart from the counts, so a case can describe a header-only system:
// particles counted, but no channel present. Mask 1025 means positions and IDs.
struct PrepareCase {
    const char* what;
    int32_t countA, maskA;
    bool idsA;
    int32_t countB, maskB;
    bool idsB;
    bool blended;
    int32_t newCount;
    int code;
};

// A header-only side stops the blend without an error, and the expected count is half the sum
// rounded down: (5 + 4) / 2 = 4 and (4 + 7) / 2 = 5. A side with zero particles still blends,
// while channels without IDs are an error.
TEST(PrepareBlendedSystem, DecidesWhetherAPairIsBlended) {
    const PrepareCase cases[] = {
        {"both with IDs", 3, 1025, true, 2, 1025, true, true, 0, kLoadOk},
        {"A header-only", 5, 0, false, 4, 1025, true, false, 4, kLoadOk},
        {"B header-only", 4, 1, false, 7, 0, false, false, 5, kLoadOk},
        {"A without particles", 0, 0, false, 2, 1025, true, true, 0, kLoadOk},
        {"B without IDs", 2, 1025, true, 2, 1, false, false, 0, kLoadBlendNoIds},
    };
    for (const PrepareCase& c : cases) {
        CindralFrameData C;
        CindralFramePartSys a, b, n;
        a.name = "Spray";
        a.particleCount = c.countA;
        a.channelMask = c.maskA;
        b.particleCount = c.countB;
        b.channelMask = c.maskB;
        const std::vector<long long> idsA(size_t(c.countA), 1), idsB(size_t(c.countB), 1);
        if (c.idsA) {
            // A size of -1 lets the channel take its length from particleCount and the type, so
            // the count has to be set first.
            ASSERT_TRUE(a.setChannelData(10, idsA.data(), -1)) << c.what;
        }
        if (c.idsB) {
            ASSERT_TRUE(b.setChannelData(10, idsB.data(), -1)) << c.what;
        }
        // A leftover value that must be overwritten in every case, also when the pair is to be
        // blended and the count starts at 0.
        n.particleCount = 99;
        CacheLoadResult r;
        EXPECT_EQ(prepareBlendedSystem(&a, &b, &n, &C, 10, kLoadBlendNoIds, &r), c.blended) << c.what;
        EXPECT_STREQ(n.getName(), "Spray") << c.what;
        EXPECT_EQ(n.particleCount, c.newCount) << c.what;
        EXPECT_EQ(n.channelMask, 0) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_STREQ(r.message.c_str(), c.code == kLoadOk ? "" : "Spray") << c.what;
    }
}

// The expected IDs are in output order: first those kept from A, then those kept from B, with no
// sorting across the two.
struct DissolveCase {
    float w;
    std::vector<long long> ids;
};

TEST_F(ParticleBlend, DissolveKeepsParticlesByTheirDither) {
    // Dithers: A 2 -> 0.086, 3 -> 0.230, 7 -> 0.805; B 1 -> 0.942,
    // 1000 -> 0.395, and one of exactly 0.
    addSystem(*A, {"Liquid", {2, 3, 7}, {2, 0, 0, 3, 0, 0, 7, 0, 0}, {}, {}, {}, {1, 1, 1}, -1, 5});
    // The IDs split around w the other way than in A: a B particle is kept when its dither is not
    // above w. That is why the one of exactly 0 is there even at w = 0, and 1000 (0.395) from 0.5
    // on.
    addSystem(*B, {"Liquid", {1, 1000, kZeroDither}, {1, 1, 1, 5, 5, 5, 0, 0, 0}, {}, {}, {}, {2, 2, 2}});
    const DissolveCase cases[] = {
        {0.0f, {2, 3, 7, kZeroDither}},
        {0.5f, {7, 1000, kZeroDither}},
        {1.0f, {1, 1000, kZeroDither}},
    };
    for (const DissolveCase& c : cases) {
        dissolve(c.w);
        CindralFramePartSys& s = system();
        EXPECT_EQ(idsOf(s), c.ids) << c.w;
        EXPECT_EQ(s.systemValue, 5);
        EXPECT_EQ(s.channelMask, (1 << 0) | (1 << 10)) << "viscosity is not carried";
        std::vector<float> positions;
        for (long long id : c.ids) {
            // Rebuilds each source position from the ID. A dissolve picks particles and does not
            // mix them, so the positions come out unchanged at every weight.
            const float x = id == 1000 ? 5.0f : id == kZeroDither ? 0.0f : float(id);
            const float yz = id == 1000 ? 5.0f : id == 1 ? 1.0f : 0.0f;
            positions.insert(positions.end(), {x, yz, yz});
        }
        expectNear(floatsOf(s, 0), positions);
    }
}

TEST_F(ParticleBlend, DissolveTakesPositionsIntoTheBlendedCells) {
    // Axes turned and scaled by 2; the object point (1, 0, 0) is A's cell
    // (1, 4, 3), B's cell (-1, 4, 3) and C's cell (4, 4, 3).
    const float turned[12] = {0, 2, 0, -2, 0, 0, 0, 0, 2, 1, 2, 3};
    std::memcpy(A->transform, turned, sizeof turned);
    std::memcpy(B->transform, turned, sizeof turned);
    // Elements 9 to 11 are the translation. Row 0, (0, 2, 0), plus (1, 2, 3) gives A's cell (1, 4,
    // 3), so changing element 9 shifts the frames along x only.
    B->transform[9] = -1;
    addSystem(*A, {"Liquid", {7}, {1, 4, 3}});
    addSystem(*B, {"Liquid", {kZeroDither}, {-1, 4, 3}});
    C.reset(new CindralFrameData);
    // The target's transform must be in place before the blend reads it, so this test cannot use
    // dissolve(), which makes a new C.
    std::memcpy(C->transform, turned, sizeof turned);
    C->transform[9] = 4;
    blendParticlesDissolve(&result, A.get(), B.get(), C.get(), 0.5f);
    EXPECT_EQ(idsOf(system()), (std::vector<long long>{7, kZeroDither}));
    // Both particles land in the same cell, which needs each of them to pass through the transform
    // of its own frame.
    expectNear(floatsOf(system(), 0), {4, 4, 3, 4, 4, 3});
}

TEST_F(ParticleBlend, ShortMemoryLeavesChannelsOutAndLeaksNothing) {
    addSystem(*A, {"Liquid", {9, 4, 6}, {9, 0, 0, 4, 0, 0, 6, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {}, {1, 2, 3}});
    addSystem(*B, {"Liquid", {6, 9, 5}, {6, 2, 0, 9, 2, 0, 4, 2, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {}, {4, 5, 6}});
    // The sources keep their ID order once built.
    ASSERT_TRUE(A->getParticleSystem(0)->buildIdOrder());
    ASSERT_TRUE(B->getParticleSystem(0)->buildIdOrder());
    for (int mode = 0; mode < 2; ++mode) {
        bool failedSomewhere = true;
        // Lets skip allocations succeed and fails the next one, moving on by one each pass until a
        // run meets no failure.
        for (int skip = 0; failedSomewhere && skip < 200; ++skip) {
            test_support::LiveBlocks blocks;
            {
                CindralFrameData target;
                CacheLoadResult r;
                const int64_t failedBefore = kelto_test::stats().failedAllocs;
                {
                    // The fault ends before the checks and before the target is freed, so it hits
                    // only allocations of the blend itself.
                    kelto_test::FaultScope fault(1, skip);
                    if (mode == 0)
                        blendParticlesById(&r, A.get(), B.get(), &target, 0.5f, offA, offB);
                    else
                        blendParticlesDissolve(&r, A.get(), B.get(), &target, 0.5f);
                }
                failedSomewhere = kelto_test::stats().failedAllocs != failedBefore;
                // Running short of memory is not reported as a load error; the result just lacks a
                // channel.
                EXPECT_EQ(r.code, kLoadOk) << skip;
                if (!failedSomewhere) {
                    ASSERT_EQ(target.getNumParticleSystems(), 1);
                    EXPECT_EQ(target.getParticleSystem(0)->channelMask, (1 << 0) | (1 << 1) | (1 << 2) | (1 << 10));
                }
            }
            // The target and its result are already destroyed here, so any block still alive was
            // lost by the blend.
            blocks.expectLeakFree();
        }
        EXPECT_FALSE(failedSomewhere) << "the sweep did not reach a run without failures";
    }
    EXPECT_NE(log.text().find("[ERROR] Failed to allocate channel"), std::string::npos);
}

}  // namespace
