// The response curve: evaluation, extrapolation, key insertion and the
// editing limits, with randomised checks of monotone evaluation and of the
// key order under constrained edits.
#include "thinking_particles/curves/bezier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

using CDLUtils::Bezier;

void addTriple(Bezier& b, float ix, float iy, float kx, float ky, float ox, float oy, int flags = 1) {
    int n = b.points.count;
    ASSERT_TRUE(b.points.setSize(n + 3));
    b.points.data[n] = Bezier::Point(ix, iy, 1);
    b.points.data[n + 1] = Bezier::Point(kx, ky, flags);
    b.points.data[n + 2] = Bezier::Point(ox, oy, 1);
}

// Keys at (0, 0) and (1, 1), handles a third of the way along the line.
Bezier diagonal() {
    Bezier b;
    b.flags = Bezier::kConstrained;
    addTriple(b, -1.0f / 3, -1.0f / 3, 0, 0, 1.0f / 3, 1.0f / 3);
    addTriple(b, 2.0f / 3, 2.0f / 3, 1, 1, 4.0f / 3, 4.0f / 3);
    return b;
}

TEST(Bezier, OneKeyFollowsItsEndHandles) {
    Bezier b;
    addTriple(b, -1, -2, 0, 0, 2, 1);
    EXPECT_FLOAT_EQ(b.valueAt(-0.5f), -1.0f);  // line through the in-handle
    EXPECT_FLOAT_EQ(b.valueAt(0), 0.0f);
    EXPECT_FLOAT_EQ(b.valueAt(4), 2.0f);  // line through the out-handle
}

TEST(Bezier, TwoKeysAndExtrapolation) {
    Bezier b = diagonal();
    EXPECT_NEAR(b.valueAt(0.5f), 0.5f, 1e-5f);
    EXPECT_NEAR(b.valueAt(0.25f), 0.25f, 1e-5f);
    EXPECT_NEAR(b.valueAt(2), 2.0f, 1e-5f);
    EXPECT_NEAR(b.valueAt(-3), -3.0f, 1e-5f);
}

TEST(Bezier, VerticalEndHandleDividesByTheFloor) {
    Bezier b;
    addTriple(b, 0, -1, 0, 0, 0, 1);  // both handles straight up and down
    int segment;
    float t;
    b.locate(1e-6f, segment, t);
    EXPECT_EQ(segment, Bezier::kAfterLast);
    EXPECT_NEAR(t, 1.0f, 1e-3f);
    EXPECT_NEAR(b.valueAt(1e-6f), 1.0f, 1e-3f);
}

TEST(Bezier, LocateAtAnInnerKeyEndsTheSegmentBeforeIt) {
    Bezier b = diagonal();
    addTriple(b, 1.5f, 1, 2, 1, 2.5f, 1);
    int segment;
    float t;
    b.locate(1.0f, segment, t);
    EXPECT_EQ(segment, 1);
    EXPECT_LT(t, 1.0f);
    EXPECT_GT(t, 0.999f);
}

TEST(Bezier, NoWholeTripleLocatesNoSegment) {
    // Empty, one point, two points, seven points, and an x that is no number.
    for (int n : {0, 1, 2, 7}) {
        Bezier b;
        ASSERT_TRUE(b.points.setSize(n));
        for (int i = 0; i < n; ++i) b.points.data[i] = Bezier::Point(float(i), 5, 1);
        int segment;
        float t;
        b.locate(0.5f, segment, t);
        EXPECT_EQ(segment, Bezier::kNoSegment) << n;
        EXPECT_EQ(b.valueAt(0.5f), 0.0f) << n;
        float x = 9, y = 9;
        b.evalAtIndex(0.5f, x, y);
        EXPECT_EQ(x, 0.0f);
        EXPECT_EQ(y, 0.0f);
    }
    Bezier d = diagonal();
    EXPECT_EQ(d.valueAt(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(d.valueAt(std::numeric_limits<float>::infinity()), 0.0f);
}

TEST(Bezier, KeysAtEqualXGiveFiniteValues) {
    // Two keys and all handles at one x, and a table over an empty x range
    // as the Birth operator builds it.
    Bezier b;
    addTriple(b, 0.5f, 0, 0.5f, 0, 0.5f, 0);
    addTriple(b, 0.5f, 1, 0.5f, 1, 0.5f, 1);
    for (float x : {-1.0f, 0.49f, 0.5f, 0.51f, 3.0f}) EXPECT_TRUE(std::isfinite(b.valueAt(x))) << x;
    const float lo = 0.5f, hi = 0.5f;
    for (int k = 0; k < 1024; ++k) ASSERT_TRUE(std::isfinite(b.valueAt(float(k) * (hi - lo) / 1023 + lo)));
    float x, y;
    b.evalAtIndex(1e30f, x, y);
    EXPECT_TRUE(std::isfinite(y));
    b.evalAtIndex(-1e30f, x, y);
    EXPECT_TRUE(std::isfinite(x));
}

TEST(Bezier, InsertBetweenKeysUsesATenthOfTheDerivative) {
    Bezier b = diagonal();
    int segment;
    float t;
    b.locate(0.5f, segment, t);
    float dx, dy;
    b.tangentAt(segment, t, dx, dy);
    int index = b.insertKey(Bezier::Point(0.5f, 0.8f), false);
    ASSERT_EQ(index, 4);
    ASSERT_EQ(b.points.count, 9);
    const Bezier::Point* p = b.points.data;
    EXPECT_FLOAT_EQ(p[4].x, 0.5f);
    EXPECT_FLOAT_EQ(p[4].y, 0.8f);
    EXPECT_NEAR(p[3].x, 0.5f - 0.1f * dx, 1e-6f);
    EXPECT_NEAR(p[5].y, 0.8f + 0.1f * dy, 1e-6f);
    EXPECT_EQ(p[4].flags, 1);
    // On the curve: the key takes the curve's own y.
    Bezier c = diagonal();
    ASSERT_EQ(c.insertKey(Bezier::Point(0.25f, 7), true), 4);
    EXPECT_NEAR(c.points.data[4].y, 0.25f, 1e-5f);
}

TEST(Bezier, InsertBeyondTheEndsUsesAQuarterTowardsTheOldEnd) {
    Bezier b = diagonal();
    ASSERT_EQ(b.insertKey(Bezier::Point(-1, 1), false), 1);
    const Bezier::Point* p = b.points.data;
    EXPECT_FLOAT_EQ(p[0].x, -1.25f);
    EXPECT_FLOAT_EQ(p[0].y, 1.25f);
    EXPECT_FLOAT_EQ(p[2].x, -0.75f);
    EXPECT_FLOAT_EQ(p[2].y, 0.75f);
    Bezier c = diagonal();
    ASSERT_EQ(c.insertKey(Bezier::Point(3, 1), false), 7);
    EXPECT_FLOAT_EQ(c.points.data[6].x, 2.5f);
    EXPECT_FLOAT_EQ(c.points.data[8].x, 3.5f);
}

TEST(Bezier, InsertRefusals) {
    Bezier free = diagonal();
    free.flags = 0;
    EXPECT_EQ(free.insertKey(Bezier::Point(0.5f, 0.5f), false), 0);
    EXPECT_EQ(free.points.count, 6);
    Bezier seven = diagonal();
    ASSERT_TRUE(seven.points.setSize(7));
    EXPECT_EQ(seven.insertKey(Bezier::Point(0.5f, 0.5f), false), -1);
    Bezier d = diagonal();
    EXPECT_EQ(d.insertKey(Bezier::Point(std::nanf(""), 0), false), -1);
    EXPECT_EQ(d.insertKey(Bezier::Point(0.5f, std::numeric_limits<float>::infinity()), false), -1);
    EXPECT_EQ(d.points.count, 6);
    // An empty curve gets its first key, both handles on it.
    Bezier empty;
    empty.flags = Bezier::kConstrained;
    EXPECT_EQ(empty.insertKey(Bezier::Point(0.3f, 0.4f), false), 1);
    ASSERT_EQ(empty.points.count, 3);
    EXPECT_FLOAT_EQ(empty.valueAt(5), 0.4f);
}

TEST(Bezier, DraggingAKeyStopsAtItsNeighbour) {
    Bezier b = diagonal();
    addTriple(b, 1.8f, 1, 2, 1, 2.2f, 1);
    b.setPoint(4, 5.0f, 1.5f);  // key 1 far right, towards key 2
    const Bezier::Point* p = b.points.data;
    EXPECT_LE(p[5].x, p[7].x);  // out-handle not past key 2
    EXPECT_LE(p[4].x, p[6].x);  // key not past key 2's in-handle
    EXPECT_FLOAT_EQ(p[4].y, 1.5f);
    b.setPoint(4, -5.0f, 0);
    EXPECT_GE(p[3].x, p[1].x);
    EXPECT_GE(p[4].x, p[2].x);
}

TEST(Bezier, SmoothHandleMirrors) {
    Bezier b = diagonal();
    b.setPoint(5, 1.2f, 0.5f);  // out-handle of the smooth key 1
    const Bezier::Point* p = b.points.data;
    EXPECT_FLOAT_EQ(p[3].x, 0.8f);
    EXPECT_FLOAT_EQ(p[3].y, 1.5f);
    // Not smooth: the other handle stays.
    b.points.data[4].flags = 0;
    b.setPoint(5, 1.3f, 0.9f);
    EXPECT_FLOAT_EQ(p[3].x, 0.8f);
    // Unconstrained: stored as given.
    b.flags = 0;
    b.setPoint(5, -7, 3);
    EXPECT_FLOAT_EQ(p[5].x, -7.0f);
}

TEST(Bezier, SetPointActsOnlyInsideWholeTriples) {
    Bezier b = diagonal();
    ASSERT_TRUE(b.points.setSize(8));  // a broken tail of two points
    b.points.data[6] = Bezier::Point(3, 3, 1);
    b.points.data[7] = Bezier::Point(4, 4, 1);
    b.setPoint(6, 9, 9);
    b.setPoint(7, 9, 9);
    EXPECT_FLOAT_EQ(b.points.data[6].x, 3.0f);
    EXPECT_FLOAT_EQ(b.points.data[7].x, 4.0f);
    b.setPoint(-1, 0, 0);
    b.setPoint(8, 0, 0);
    b.setPoint(4, std::nanf(""), 0);
    EXPECT_FLOAT_EQ(b.points.data[4].x, 1.0f);
}

TEST(Bezier, ConstrainMove) {
    Bezier b = diagonal();
    float dx = 0.01f;
    EXPECT_EQ(b.constrainMove(4, dx), 0);
    EXPECT_FLOAT_EQ(dx, 0.01f);
    dx = -5;
    EXPECT_EQ(b.constrainMove(4, dx), 1);
    EXPECT_NEAR(dx, 1.0f / 3 - 1.0f, 1e-6f);  // the key stops at key 0's out-handle
    dx = 5;
    EXPECT_EQ(b.constrainMove(2, dx), 1);  // out-handle of key 0 stops at key 1
    EXPECT_NEAR(dx, 1 - 1.0f / 3, 1e-6f);
    dx = -5;
    EXPECT_EQ(b.constrainMove(3, dx), 1);
    EXPECT_NEAR(b.points.data[3].x + dx, 0.0f, 1e-6f);
    b.flags = 0;
    dx = -5;
    EXPECT_EQ(b.constrainMove(4, dx), 0);
    EXPECT_FLOAT_EQ(dx, -5.0f);
}

TEST(Bezier, ClampTangent) {
    Bezier b = diagonal();
    b.points.data[0].x = -100;  // in-handle of the first key: no limit
    b.points.data[5].x = 100;   // out-handle of the last key: no limit
    EXPECT_EQ(b.clampTangent(0), 0);
    EXPECT_EQ(b.clampTangent(5), 0);
    EXPECT_EQ(b.clampTangent(4), 0);
    b.points.data[2] = Bezier::Point(2, 1, 1);  // out-handle of key 0 past key 1
    EXPECT_EQ(b.clampTangent(2), 1);
    EXPECT_FLOAT_EQ(b.points.data[2].x, 1.0f);
    EXPECT_FLOAT_EQ(b.points.data[2].y, 0.5f);
}

TEST(Bezier, UpdateSmoothFlags) {
    Bezier b = diagonal();
    b.points.data[1].flags = 0x10;  // other bits stay
    b.points.data[5] = Bezier::Point(1.2f, 0.5f, 1);  // kinked key 1
    b.updateSmoothFlags();
    EXPECT_EQ(b.points.data[1].flags, 0x11);
    EXPECT_EQ(b.points.data[4].flags & 1, 0);
}

// Random constrained curves: evaluation rises with x when every key and
// handle rises; random edits never break the order of keys and handles.
TEST(Bezier, RandomisedMonotoneEvaluationAndEditsKeepOrder) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> unit(0, 1);
    for (int round = 0; round < 200; ++round) {
        Bezier b;
        b.flags = Bezier::kConstrained;
        const int keys = 1 + int(rng() % 6);
        float x = 0, y = 0;
        for (int k = 0; k < keys; ++k) {
            float gap = 0.05f + unit(rng);
            float kx = x + gap, ky = y + unit(rng);
            float in = unit(rng) * gap * 0.5f, out = unit(rng) * 0.5f;
            // The control points rise in y too.
            float iy = std::max(ky - in * unit(rng), y), oy = ky + out * unit(rng) * 0.1f;
            addTriple(b, kx - in, iy, kx, ky, kx + out * 0.5f, oy);
            x = kx + out;
            y = oy;
        }
        // Handles inside the neighbours' keys.
        for (int i = 0; i < b.points.count; ++i) b.clampTangent(i);
        float last = -std::numeric_limits<float>::infinity();
        const float x0 = b.points.data[1].x, x1 = b.points.data[b.points.count - 2].x;
        for (int s = 0; s <= 400; ++s) {
            float q = x0 + (x1 - x0) * float(s) / 400;
            float v = b.valueAt(q);
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_GE(v, last - 1e-4f) << "round " << round << " x " << q;
            last = v;
        }
        for (int edit = 0; edit < 60; ++edit) {
            int i = int(rng() % unsigned(b.points.count));
            float nx = (unit(rng) - 0.5f) * 20, ny = (unit(rng) - 0.5f) * 20;
            if (rng() % 4 == 0) {
                b.insertKey(Bezier::Point(nx, ny), rng() % 2 == 0);
            } else {
                b.setPoint(i, nx, ny);
            }
            const Bezier::Point* p = b.points.data;
            for (int k = 0; k < b.keyCount(); ++k) {
                const int key = 3 * k + 1;
                ASSERT_LE(p[key - 1].x, p[key].x) << "round " << round;
                ASSERT_LE(p[key].x, p[key + 1].x) << "round " << round;
                if (k > 0) {
                    ASSERT_LE(p[key - 3].x, p[key].x);
                    ASSERT_GE(p[key - 1].x, p[key - 3].x);
                }
                if (k + 1 < b.keyCount()) {
                    ASSERT_LE(p[key + 1].x, p[key + 3].x);
                }
            }
        }
    }
}

}  // namespace
