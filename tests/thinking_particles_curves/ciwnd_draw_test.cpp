// Software drawing on a window's back buffer: pixel-exact tables for the
// primitives, clipping, the bottom-up and normalised modes.
#include "kelto_render_max/utils/ciwnd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using CDLUtils::CIWnd;

// Draws through a CIWnd and judges the result by reading its back buffer directly. The fixture
// gives each test a black 8 by 6 buffer; the test calls a primitive, then compares single stored
// pixels or counts those that differ from the background. Buffer size and flags are state of the
// window object, so a change made by a test also governs its later calls. Bottom-up cases are
// checked by stored row, where row 0 is the top and row 5 the bottom. The rectangle test at the
// end needs no buffer.
const uint32_t kWhite = 0xFFFFFF;

class Canvas : public ::testing::Test {
protected:
    void SetUp() override {
        // The size is repeated as 8 and 6 in clear, at and changed, so a test that resizes the
        // buffer has to index pixels with a helper of its own.
        w_.ResizeBackBuffer(8, 6);
        ASSERT_NE(w_.backBuffer.pixels, nullptr);
        clear(0);
    }
    void clear(uint32_t c) {
        for (int i = 0; i < 8 * 6; ++i) w_.backBuffer.pixels[i] = c;
    }
    // Takes a stored row, not a drawing coordinate: nothing is flipped here, even when the buffer
    // is bottom-up.
    uint32_t at(int x, int y) const { return w_.backBuffer.pixels[y * 8 + x]; }
    // Counts pixels that differ from the background, so a test can prove that nothing besides the
    // expected pixel was touched.
    int changed(uint32_t background = 0) const {
        int n = 0;
        for (int i = 0; i < 8 * 6; ++i) n += w_.backBuffer.pixels[i] != background;
        return n;
    }
    CIWnd w_;
};

// A carry must not cross into the next byte: in the last row 0x12 + 0xFF gives 0x11, 0x34 gives
// 0x33 and 0x56 gives 0x55, each taken modulo 256.
TEST_F(Canvas, AddToPixelWrapsEachByteAndFlipsRows) {
    struct {
        uint32_t before, add, after;
    } const table[] = {
        {0x000000, 0x102030, 0x102030},
        {0xFFFFFF, 0x010101, 0x000000},
        {0x80FF01, 0x8001FF, 0x000000},
        {0x123456, 0xFFFFFF, 0x113355},  // subtracting 1 from each byte
    };
    for (const auto& t : table) {
        clear(t.before);
        w_.addToPixel(2, 1, t.add);
        EXPECT_EQ(at(2, 1), t.after);
        EXPECT_EQ(changed(t.before), 1);
    }
    clear(0);
    // One step past the left, right and lower borders. Without a bounds check (8, 0) would land on
    // the first pixel of row 1.
    w_.addToPixel(-1, 0, kWhite);
    w_.addToPixel(8, 0, kWhite);
    w_.addToPixel(0, 6, kWhite);
    EXPECT_EQ(changed(), 0);
    w_.backBuffer.flags |= CIWnd::kBufferBottomUp;
    w_.addToPixel(0, 0, 0x000001);
    EXPECT_EQ(at(0, 5), 0x000001u);
}

// A negative size grows from the start pixel towards smaller coordinates and keeps that pixel: x 4
// with width -3 covers 2, 3 and 4, hence [2, 5). A zero width fills nothing.
TEST_F(Canvas, FillRectTurnsNegativeSizesAndClips) {
    struct {
        int x, y, w, h;
        bool bottomUp;
        int x0, y0, x1, y1;  // the expected filled pixels [x0, x1) x [y0, y1)
    } const table[] = {
        {1, 1, 3, 2, false, 1, 1, 4, 3},
        {4, 3, -3, -2, false, 2, 2, 5, 4},
        {-5, -5, 7, 7, false, 0, 0, 2, 2},
        {6, 4, 10, 10, false, 6, 4, 8, 6},
        {0, 0, 8, 1, true, 0, 5, 8, 6},  // the bottom row
        {1, 0, 2, 6, true, 1, 0, 3, 6},
        {0, 0, 0, 3, false, 0, 0, 0, 0},
    };
    for (const auto& t : table) {
        clear(0);
        w_.backBuffer.flags = t.bottomUp ? CIWnd::kBufferBottomUp : 0;
        w_.fillRect(t.x, t.y, t.w, t.h, 0x00AABBCC);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                // The table holds stored rows, so the bottom-up case at y 0 with height 1 expects
                // row 5, while a full-height rectangle looks the same either way up.
                bool in = x >= t.x0 && x < t.x1 && y >= t.y0 && y < t.y1;
                EXPECT_EQ(at(x, y), in ? 0xAABBCCu : 0u) << t.x << "," << t.y << " at " << x << "," << y;
            }
    }
}

TEST_F(Canvas, DottedRectAlternatesFourPixelRuns) {
    w_.ResizeBackBuffer(12, 10);
    for (int i = 0; i < 120; ++i) w_.backBuffer.pixels[i] = 0x123456;
    // Both corners are inclusive: (0, 0) to (11, 9) touches the last column and row of the 12 by
    // 10 buffer.
    w_.drawDottedRect(0, 0, 11, 9);
    auto px = [&](int x, int y) { return w_.backBuffer.pixels[y * 12 + x]; };
    for (int x = 0; x < 12; ++x) {
        // Runs are counted from the edge's start: x 0 to 3 black, 4 to 7 white, 8 to 11 black.
        uint32_t expected = (x / 4) % 2 ? kWhite : 0u;
        EXPECT_EQ(px(x, 0), expected) << x;
        EXPECT_EQ(px(x, 9), expected) << x;
    }
    // The corners belong to the rows checked above, so the columns are compared from 1 to 8.
    for (int y = 1; y < 9; ++y) {
        uint32_t expected = (y / 4) % 2 ? kWhite : 0u;
        EXPECT_EQ(px(0, y), expected) << y;
        EXPECT_EQ(px(11, y), expected) << y;
    }
    EXPECT_EQ(px(5, 5), 0x123456u);
    // Corners given in reverse order and partly outside: no crash, the same
    // pixels.
    w_.drawDottedRect(100000, -100000, -3, 4);
}

// A point is shared among its neighbours by its fractions, with weights out of 2048. Half of 255
// is 127.5 and a quarter 63.75; both are cut down, giving 0x7F and 0x3F.
TEST_F(Canvas, PlotPointSplatsBilinearly) {
    struct {
        float x, y;
        int px, py;
        uint32_t value;
    } const table[] = {
        {2, 3, 2, 3, 0xFFFFFF},    // integer position: the full colour in one pixel
        {2.5f, 3, 2, 3, 0x7F7F7F}, // half: 1024 / 2048
        {2.5f, 3, 3, 3, 0x7F7F7F},
        {2.5f, 3.5f, 3, 4, 0x3F3F3F},  // a quarter: 512 / 2048
    };
    for (const auto& t : table) {
        clear(0);
        w_.plotPoint(t.x, t.y, kWhite);
        EXPECT_EQ(at(t.px, t.py), t.value) << t.x << "," << t.y;
    }
    clear(0);
    w_.plotPoint(2, 3, kWhite);
    EXPECT_EQ(changed(), 1);
    // Coverage from the colour's top byte.
    clear(0);
    w_.backBuffer.flags |= CIWnd::kBufferAlphaFromColor;
    w_.plotPoint(2, 3, 0x80FFFFFF);
    EXPECT_EQ(at(2, 3), 0x7F7F7Fu);  // 128 / 255 of 2048 is 1028
    // Normalised and bottom-up: (0, 0) is the bottom-left pixel.
    clear(0);
    // Assigned rather than combined: kWhite has a zero top byte, so a leftover
    // kBufferAlphaFromColor would make the point invisible.
    w_.backBuffer.flags = CIWnd::kBufferNormalized | CIWnd::kBufferBottomUp;
    w_.plotPoint(0, 0, kWhite);
    EXPECT_EQ(at(0, 5), kWhite);
    clear(0);
    // Neither value can be turned into a pixel index, so both points have to be dropped before any
    // conversion to int.
    w_.plotPoint(std::nanf(""), 0, kWhite);
    w_.plotPoint(1e30f, -1e30f, kWhite);
    EXPECT_EQ(changed(), 0);
}

TEST_F(Canvas, DrawLineCountsClipsAndDashes) {
    // Zero length: one point.
    w_.drawLine(3, 2, 3, 2, kWhite, 0);
    EXPECT_EQ(changed(), 1);
    EXPECT_EQ(at(3, 2), kWhite);
    // A horizontal line of 4 pixels: 8 half-pixel steps from x 1 to 4.5.
    clear(0);
    w_.drawLine(1, 2, 5, 2, kWhite, 0);
    for (int x = 1; x <= 4; ++x) EXPECT_EQ(at(x, 2), kWhite) << x;
    EXPECT_EQ(at(0, 2), 0u);
    EXPECT_EQ(at(5, 2), 0x7F7F7Fu);  // the last point at 4.5
    // Pattern 1: every other point inverted; 0 draws solid.
    clear(0);
    // Black on black leaves no trace, which shows that the white found after the next call comes
    // from the inverted points.
    w_.drawLine(0, 1, 4, 1, 0x000000, 0);
    EXPECT_EQ(changed(), 0);
    w_.drawLine(0, 1, 4, 1, 0x000000, 1);
    EXPECT_EQ(at(0, 1), 0x7F7F7Fu);  // point 1 at x 0.5, white, half into pixel 0
    EXPECT_EQ(at(4, 1), 0x7F7F7Fu);  // point 7 at x 3.5
    EXPECT_EQ(at(5, 1), 0u);
    // Entirely outside, or not finite: nothing.
    clear(0);
    // Both lines have their two ends beyond the same border, so no part of them can cross the
    // buffer.
    w_.drawLine(-5, -1, -1, -3, kWhite, 0);
    w_.drawLine(10, 1, 20, 5, kWhite, 0);
    w_.drawLine(0, 0, std::numeric_limits<float>::infinity(), 3, kWhite, 0);
    w_.drawLine(std::nanf(""), 0, 3, 3, kWhite, 0);
    EXPECT_EQ(changed(), 0);
    // Far ends are clipped onto the borders; the part inside is drawn.
    w_.drawLine(-1e9f, 3, 1e9f, 3, kWhite, 0);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(at(x, 3), kWhite) << x;
    // lineTo moves the pen.
    clear(0);
    w_.backBuffer.penX = 1;
    w_.backBuffer.penY = 1;
    // The points run from y 1 to 3.5 in half steps, so pixel 3 gets a full hit at y 3 while the
    // pen still ends at 4.
    w_.lineTo(1, 4, kWhite);
    EXPECT_EQ(w_.backBuffer.penY, 4.0f);
    EXPECT_EQ(at(1, 3), kWhite);
}

TEST_F(Canvas, DrawEllipseDiscAndOutline) {
    w_.ResizeBackBuffer(21, 21);
    auto px = [&](int x, int y) { return w_.backBuffer.pixels[y * 21 + x]; };
    auto reset = [&] {
        for (int i = 0; i < 21 * 21; ++i) w_.backBuffer.pixels[i] = 0;
    };
    reset();
    w_.drawEllipse(10, 10, 5, 5, kWhite, true);
    EXPECT_EQ(px(10, 10), kWhite);
    // Three pixels from the centre is well inside radius 5, so the full colour is expected; the
    // rim pixel at distance 5 must lie strictly between black and white.
    EXPECT_EQ(px(13, 10), kWhite);
    EXPECT_EQ(px(0, 0), 0u);
    EXPECT_EQ(px(10, 17), 0u);
    uint32_t edge = px(15, 10);  // on the rim: blended
    EXPECT_GT(edge & 0xFF, 0u);
    EXPECT_LT(edge & 0xFF, 0xFFu);
    // Symmetric.
    EXPECT_EQ(px(7, 10), px(13, 10));
    EXPECT_EQ(px(10, 7), px(10, 13));
    // Outline: pixels near the radius only.
    reset();
    w_.drawEllipse(10, 10, 6, 4, kWhite, false);
    EXPECT_EQ(px(10, 10), 0u);
    EXPECT_NE(px(16, 10), 0u);
    EXPECT_NE(px(10, 14), 0u);
    // Radii 0: no outline and no disc.
    reset();
    w_.drawEllipse(10, 10, 0, 0, kWhite, false);
    w_.drawEllipse(10, 10, 0, 0, kWhite, true);
    w_.drawEllipse(10, 10, std::nanf(""), 3, kWhite, true);
    // ASSERT stops at the first wrong pixel instead of reporting up to 441 of them.
    for (int i = 0; i < 21 * 21; ++i) ASSERT_EQ(w_.backBuffer.pixels[i], 0u);
}

TEST_F(Canvas, TextAndMeasure) {
    w_.ResizeBackBuffer(60, 20);
    for (int i = 0; i < 60 * 20; ++i) w_.backBuffer.pixels[i] = kWhite;
    int tw = 0, th = 0;
    w_.measureText(&tw, &th, "%g  ", 1.5);
    EXPECT_GT(tw, 0);
    EXPECT_GT(th, 0);
    w_.backBuffer.flags |= CIWnd::kBufferBottomUp;
    // In bottom-up mode y counts from the lower edge, so passing the text height as y puts the
    // text on the bottom rows.
    w_.textOut(0, th, u"12", 0xB4B4B4);
    int grey = 0, below = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 60; ++x) {
            uint32_t p = w_.backBuffer.pixels[y * 60 + x];
            if (p == 0xB4B4B4u) {
                ++grey;
                // Counts grey pixels in stored rows above the lowest th + 1, where none may
                // appear.
                if (y < 20 - th - 1) ++below;
            }
        }
    EXPECT_GT(grey, 5);
    EXPECT_EQ(below, 0) << "bottom-up text sits on the bottom edge";
}

// The corners are sorted first, then tested half-open: the smaller edges are inside and the larger
// ones outside. Two equal corners therefore contain nothing, not even themselves.
TEST(CIWndUtilities, PointInRectAnyCornerOrder) {
    struct {
        POINT a, b, p;
        bool in;
    } const table[] = {
        {{0, 0}, {10, 10}, {0, 0}, true},   {{0, 0}, {10, 10}, {10, 5}, false},
        {{10, 10}, {0, 0}, {9, 9}, true},   {{10, 0}, {0, 10}, {5, 10}, false},
        {{3, 3}, {3, 3}, {3, 3}, false},
    };
    for (const auto& t : table) EXPECT_EQ(CIWnd::pointInRect(t.a, t.b, t.p), t.in);
}

}  // namespace
