/*
 * Checks how a scene time in ticks is turned into a cache time in ticks, together with the loop
 * blend weight and loop frame that come back through output pointers. Small builders make
 * parameter sets for play, loop and fixed frame modes, a table pairs them with expected results,
 * and one parameterized test runs each row. Separate tests cover null pointers and the clamped
 * float conversion. INT_MIN as a result means that there is no frame to load.
 */
#include "kelto_render_max/cache/time_mapping.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Leaves mode at its default, which the table relies on being play. Length counts scene frames,
// before speed: frame 20 with speed 2, playAt 10 and offset 5 gives (20 - 10) * 2 + 5 = 25. Frame
// 70 lies past 10 + 50, so it has no frame unless nearest is set, which clamps it to 60 and gives
// 105.
CacheTimeParams play(float speed, int playAt, int length, int offset = 0, int nearest = 0) {
    CacheTimeParams p;
    p.speed = speed;
    p.playAt = playAt;
    p.length = length;
    p.inputOffset = offset;
    p.loadNearest = nearest;
    return p;
}

// The loop is length * speed cache frames long. At speed 0.5 and length 10 that is 5, so scene
// frame 12 maps to 6 and wraps to 1.
CacheTimeParams loop(float speed, int length, int offset = 0, int joint = 0, int playAt = 0) {
    CacheTimeParams p = play(speed, playAt, length, offset);
    p.mode = kTimeLoop;
    p.loopJoint = joint;
    return p;
}

CacheTimeParams fixed(float frame, int offset = 0) {
    CacheTimeParams p;
    p.mode = kTimeFixedFrame;
    p.fixedFrame = frame;
    p.inputOffset = offset;
    return p;
}

// Rows are filled by position, so reordering the fields changes what the table means.
struct MappingCase {
    // Becomes the gtest case name, so it must be unique and use only letters and digits.
    const char* name;
    int time;
    int ticksPerFrame;
    bool enabled;
    CacheTimeParams params;
    int expected;
    // Stays -1 where no blend applies. With a joint of 3, frames 0 to 3 give 1, 0.75, 0.5 and
    // 0.25, that is 1 - frame / (3 + 1).
    float loopWeight;
    // Loop length in cache frames plus the whole wrapped frame, so -3 in a loop of 10 wraps to 7
    // and gives 17; 0 outside looping.
    int loopFrame;
};

class TimeMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(TimeMapping, MapsSceneTimeToCacheTime) {
    const MappingCase& c = GetParam();
    // No row expects 7, so an output the function fails to write shows up as a mismatch.
    float weight = 7.0f;
    int frame = 7;
    EXPECT_EQ(sceneTimeToCacheTime(c.time, c.ticksPerFrame, c.enabled, &c.params, &weight, &frame), c.expected);
    EXPECT_FLOAT_EQ(weight, c.loopWeight);
    EXPECT_EQ(frame, c.loopFrame);
}

// Ticks per frame 160 unless a case needs finer frames; times in ticks.
INSTANTIATE_TEST_SUITE_P(
    Modes, TimeMapping,
    ::testing::Values(
        MappingCase{"DisabledOnlyRounds", 12345, 160, false, loop(2, 10, 3, 3), 12345, -1, 0},
        MappingCase{"DisabledNegative", -7, 160, false, play(1, 0, 10), -7, -1, 0},
        MappingCase{"PlayShiftsAndScales", 20 * 160, 160, true, play(2, 10, 50, 5), 25 * 160, -1, 0},
        MappingCase{"PlayFractionalFrame", 240, 160, true, play(1, 0, 10), 240, -1, 0},
        MappingCase{"PlayAtEndOfRange", 60 * 160, 160, true, play(2, 10, 50), 100 * 160, -1, 0},
        MappingCase{"PlayBeforeRangeIsNoFrame", 5 * 160, 160, true, play(2, 10, 50, 5), INT_MIN, -1, 0},
        MappingCase{"PlayAfterRangeIsNoFrame", 70 * 160, 160, true, play(2, 10, 50), INT_MIN, -1, 0},
        MappingCase{"PlayNearestClampsLow", 5 * 160, 160, true, play(2, 10, 50, 5, 1), 5 * 160, -1, 0},
        MappingCase{"PlayNearestClampsHigh", 70 * 160, 160, true, play(2, 10, 50, 5, 1), 105 * 160, -1, 0},
        MappingCase{"PlayWithoutLengthHasNoRange", -3 * 160, 160, true, play(0.5f, 1, 0, 2), 0, -1, 0},
        MappingCase{"FixedFrameIgnoresOffset", 99 * 160, 160, true, fixed(7.5f, 3), 1200, -1, 0},
        MappingCase{"LoopEndWrapsToStart", 20000, 2000, true, loop(1, 10), 0, -1, 10},
        MappingCase{"LoopJustBeforeEndIsStart", 19999, 2000, true, loop(1, 10), 0, -1, 10},
        MappingCase{"LoopJustAfterStartStays", 1, 2000, true, loop(1, 10), 1, -1, 10},
        MappingCase{"LoopNegativeWraps", -6000, 2000, true, loop(1, 10), 14000, -1, 17},
        MappingCase{"LoopJointStart", 0, 160, true, loop(1, 10, 0, 3), 0, 1, 10},
        MappingCase{"LoopJoint1", 160, 160, true, loop(1, 10, 0, 3), 160, 0.75f, 11},
        MappingCase{"LoopJoint2", 320, 160, true, loop(1, 10, 0, 3), 320, 0.5f, 12},
        MappingCase{"LoopJoint3", 480, 160, true, loop(1, 10, 0, 3), 480, 0.25f, 13},
        MappingCase{"LoopBeyondJoint", 640, 160, true, loop(1, 10, 0, 3), 640, -1, 14},
        MappingCase{"LoopOffsetAndPlayAt", 13 * 160, 160, true, loop(1, 10, 5, 0, 10), 8 * 160, -1, 18},
        MappingCase{"LoopSpeed", 12 * 160, 160, true, loop(0.5f, 10), 160, -1, 6},
        MappingCase{"LoopWithoutLengthOnlyShifts", -3 * 160, 160, true, loop(1, 0, 4), 160, -1, 0},
        // Lengths of a loop so far below the time that stepping would never
        // end in float.
        MappingCase{"LoopLargeTimeShortLoop", 1000000064, 1, true, loop(1, 10), 4, -1, 14},
        MappingCase{"LoopLargeNegativeTime", -1000000064, 1, true, loop(1, 10), 6, -1, 16},
        MappingCase{"OtherModeUnchanged", 1234, 160, true, [] {
            // As play, these values would move the time to about frame 15.1, so getting 1234 back
            // proves that they are ignored.
            CacheTimeParams p = play(3, 5, 10, 7);
            p.mode = 9;
            return p;
        }(), 1234, -1, 0},
        MappingCase{"NaNSpeedIsNoFrame", 160, 160, true, play(kNaN, 0, 10, 0, 1), INT_MIN, -1, 0},
        MappingCase{"NaNLoopIsNoFrame", 160, 160, true, loop(kNaN, 10), INT_MIN, -1, 0},
        MappingCase{"InfiniteLoopIsNoFrame", 160, 160, true, loop(std::numeric_limits<float>::infinity(), 10),
                    INT_MIN, -1, 0},
        MappingCase{"NaNFixedFrameIsNoFrame", 160, 160, true, fixed(kNaN), INT_MIN, -1, 0},
        MappingCase{"HugeFixedFrameClamps", 0, 160, true, fixed(1e30f), INT_MAX, -1, 0},
        MappingCase{"HugeNegativeFixedFrameClamps", 0, 160, true, fixed(-1e30f), INT_MIN, -1, 0},
        MappingCase{"NoTicksPerFrame", 160, 0, false, play(1, 0, 10), INT_MIN, -1, 0}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

TEST(TimeMappingOutputs, AreOptionalAndParamsMayBeMissing) {
    CacheTimeParams p = loop(1, 10, 0, 3);
    EXPECT_EQ(sceneTimeToCacheTime(-3 * 160, 160, true, &p, nullptr, nullptr), 7 * 160);
    // Without parameters the time comes back unchanged.
    EXPECT_EQ(sceneTimeToCacheTime(321, 160, true, nullptr, nullptr, nullptr), 321);
}

TEST(TimeMappingOutputs, ClampedConversion) {
    // Truncates toward zero; rounding down would give -3.
    EXPECT_EQ(clampedFloatToInt(-2.9, 0), -2);
    EXPECT_EQ(clampedFloatToInt(3e9, 0), INT_MAX);
    EXPECT_EQ(clampedFloatToInt(-3e9, 0), INT_MIN);
    // The second argument is returned only for NaN; values out of range go to the nearest int
    // limit.
    EXPECT_EQ(clampedFloatToInt(std::nan(""), 5), 5);
}

}  // namespace
