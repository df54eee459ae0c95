// The curve spline: tangents, fit, evaluation, inversion and the record
// form with its damaged-count checks.
#include "thinking_particles/curves/cdl_spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace {

using CDLUtils::CdlSpline;

// Checks the spline on small value lists whose results can be worked out by hand. The helper
// places the values at x = 0, 1, 2 and so on, and sets the flags before fit() so that the fit sees
// them. Calling it again on the same spline replaces both values and flags. Evaluation, inversion
// and the stream tests all start from splines built this way.
void setValues(CdlSpline& s, std::initializer_list<float> values, int flags = 0) {
    ASSERT_TRUE(s.allocate(int(values.size())));
    int i = 0;
    for (float v : values) s.knots[i++].value = v;
    s.flags = flags;
    s.fit();
}

TEST(CdlSpline, LimitedTangentIsZeroAtAPeak) {
    CdlSpline s;
    // The differences beside knot 1 are +2 and -1; opposite signs give tangent 0, which keeps the
    // curve from rising above the peak value 2.
    setValues(s, {0, 2, 1}, CdlSpline::kLimitedTangents);
    EXPECT_EQ(s.tangent(1), 0.0f);
    for (int i = 0; i <= 20; ++i) EXPECT_LE(s.eval(float(i) / 10), 2.0f + 1e-6f);
    // Same signs: the smaller difference.
    CdlSpline r;
    setValues(r, {0, 1, 4}, CdlSpline::kLimitedTangents);
    EXPECT_EQ(r.tangent(1), 1.0f);
    // Differences -3 and -1: the one smaller in magnitude wins and keeps its sign.
    setValues(r, {4, 1, 0}, CdlSpline::kLimitedTangents);
    EXPECT_EQ(r.tangent(1), -1.0f);
}

TEST(CdlSpline, OpenSplineContinuesAlongItsLastSegment) {
    CdlSpline s;
    setValues(s, {0, 1, 4});
    // The last segment rises by 4 - 1 = 3, so x = 5 gives 4 + 3 * 3 = 13.
    for (float x : {2.0f, 2.5f, 3.0f, 5.0f}) EXPECT_NEAR(s.eval(x), 4 + 3 * (x - 2), 1e-5f) << x;
    EXPECT_NEAR(s.eval(0), 0.0f, 1e-6f);
    EXPECT_NEAR(s.eval(1), 1.0f, 1e-6f);
    EXPECT_NEAR(s.eval(-1), -1.0f, 1e-6f);  // first tangent v1 - v0
}

TEST(CdlSpline, ClampedAndPeriodic) {
    CdlSpline s;
    setValues(s, {0, 1, 4}, CdlSpline::kClamped);
    EXPECT_NEAR(s.eval(10), 4.0f, 1e-6f);
    EXPECT_NEAR(s.eval(-10), 0.0f, 1e-6f);
    setValues(s, {0, 1, 0}, CdlSpline::kPeriodic);
    // Three knots give a period of 3, not 2: the stretch from x = 2 to 3 leads from the last knot
    // back to the first, and -0.5 lands in it at 2.5.
    EXPECT_NEAR(s.eval(3.5f), s.eval(0.5f), 1e-5f);
    EXPECT_NEAR(s.eval(-0.5f), s.eval(2.5f), 1e-5f);
    EXPECT_TRUE(std::isfinite(s.eval(std::numeric_limits<float>::infinity())));
    EXPECT_TRUE(std::isfinite(s.eval(std::nanf(""))));
}

TEST(CdlSpline, OneKnotAndNone) {
    CdlSpline s;
    EXPECT_EQ(s.eval(0.5f), 0.0f);
    EXPECT_EQ(s.inverse(0.5f), 0.0f);
    setValues(s, {3});
    for (float x : {0.0f, 0.3f, 0.99f}) EXPECT_EQ(s.eval(x), 3.0f);
    // One knot has no slope to follow, so a value below or above it answers 0.001 to either side
    // of x = 0.
    EXPECT_EQ(s.inverse(2), -0.001f);
    EXPECT_EQ(s.inverse(4), 0.001f);
    EXPECT_EQ(s.inverse(3), 0.0f);
}

TEST(CdlSpline, InverseInsideAndOutside) {
    CdlSpline s;
    setValues(s, {0, 1, 4});
    for (float y : {0.25f, 1.0f, 2.5f}) EXPECT_NEAR(s.eval(s.inverse(y)), y, 1e-4f) << y;
    EXPECT_NEAR(s.inverse(-2), -2.0f, 1e-6f);       // along the first tangent
    // (7 - 4) / 3 = 1 beyond the last knot at x = 2.
    EXPECT_NEAR(s.inverse(7), 2 + 3.0f / 3, 1e-6f);  // along the last tangent
    // With this flag the distance no longer matters: any value tested outside the range lands
    // 0.001 past the nearer end.
    s.flags |= CdlSpline::kInverseJustOutside;
    EXPECT_EQ(s.inverse(-2), -0.001f);
    EXPECT_EQ(s.inverse(7), 2.001f);
    // Falling.
    setValues(s, {4, 1, 0});
    EXPECT_NEAR(s.eval(s.inverse(2)), 2.0f, 1e-4f);
}

TEST(CdlSpline, InverseGuardsFlatEndsAndNonFiniteInput) {
    CdlSpline s;
    // Both end segments are flat, so following the end tangent would divide by zero; the results
    // sit 0.001 outside x = 0 and x = 3 although the flag is not set.
    setValues(s, {1, 1, 2, 2}, CdlSpline::kLimitedTangents);
    ASSERT_EQ(s.tangent(0), 0.0f);
    EXPECT_EQ(s.inverse(0), -0.001f);
    EXPECT_EQ(s.inverse(5), 3.001f);
    EXPECT_EQ(s.inverse(std::nanf("")), 0.0f);
    float r = s.inverse(std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isfinite(r));
    CdlSpline steep;
    // The largest float divided by a slope of 1e-30 overflows to infinity, yet the answer has to
    // be finite.
    setValues(steep, {0, 1e-30f});
    EXPECT_TRUE(std::isfinite(steep.inverse(std::numeric_limits<float>::max())));
}

TEST(CdlSpline, WriteReadBitExact) {
    CdlSpline s;
    setValues(s, {0.1f, 0.7f, 0.3f, 0.9f}, CdlSpline::kLimitedTangents | CdlSpline::kClamped);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(s.write(f), 0);
    std::rewind(f);
    CdlSpline t;
    ASSERT_EQ(t.read(f), 0);
    ASSERT_EQ(t.count, 4);
    EXPECT_EQ(t.flags, s.flags);
    // Compares the raw bytes of the knots, so a rounding difference in any stored field would
    // fail.
    EXPECT_EQ(std::memcmp(t.knots, s.knots, 4 * sizeof(CdlSpline::Knot)), 0);
    std::fclose(f);
}

TEST(CdlSpline, ReadRejectsCountsTheFileCannotHold) {
    struct Case {
        uint32_t count;
        int knotsPresent;
    } const cases[] = {{5, 4}, {0x7fffffffu, 1}, {0xffffffffu, 0}, {3, 0}};
    for (const Case& c : cases) {
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        uint32_t head[2] = {c.count, 0};
        std::fwrite(head, 4, 2, f);
        CdlSpline::Knot k = {0, 0, 0, 1};
        for (int i = 0; i < c.knotsPresent; ++i) std::fwrite(&k, sizeof k, 1, f);
        std::rewind(f);
        CdlSpline s;
        // The spline holds two knots before the read, so the checks below show that a failed read
        // empties it and does not keep the old curve.
        setValues(s, {1, 2});
        EXPECT_NE(s.read(f), 0) << c.count;
        EXPECT_EQ(s.count, 0);
        EXPECT_EQ(s.knots, nullptr);
        std::fclose(f);
    }
    // An empty stream.
    FILE* f = std::tmpfile();
    CdlSpline s;
    // Here even the eight header bytes are absent.
    EXPECT_NE(s.read(f), 0);
    std::fclose(f);
}

}  // namespace
