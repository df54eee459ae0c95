#include "thinking_particles/curves/bezier.h"
#include <gtest/gtest.h>
TEST(BezierSmoke, Empty) { CDLUtils::Bezier b; EXPECT_EQ(b.valueAt(1), 0); }
