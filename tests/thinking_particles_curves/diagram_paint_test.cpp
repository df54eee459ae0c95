// The paint of the curve-editor control: the temperature curve against a
// stored picture and structural checks, the grid's darkness by step, the
// disabled look, the highlight band, broken curves and colour tracks.
#include "tests/thinking_particles_curves/curve_fixture.h"

#include "tests/support/picture_png.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

using namespace curves_test;

class CurvePaint : public CurveControl {
protected:
    // Paints through the window system and answers the back buffer.
    winstub::Picture paint(CDiagramControl* c) {
        c->redraw();
        UpdateWindow(window_);
        winstub::Picture p;
        p.width = c->backBuffer.width;
        p.height = c->backBuffer.height;
        p.pixels.assign(c->backBuffer.pixels, c->backBuffer.pixels + size_t(p.width) * size_t(p.height));
        return p;
    }
    // The default temperature curve: keys at 720, 900 and 1080 (y 0, 1, 0),
    // flat handles of 45, in the view 0 ... 1800 x -0.1 ... 1.1.
    CDiagramControl* temperature() {
        CDiagramControl* c = make(CDiagramControl::kKeepYInView);
        c->setAxisRange(0, 0, 1800, false, false);
        c->setAxisRange(1, -0.1f, 1.1f, false, false);
        setKeys(c, {{720, 0}, {900, 1}, {1080, 0}}, 45);
        return c;
    }
    // Bottom-up row of a value on the y axis, column of one on the x axis.
    static int column(CDiagramControl* c, float x) { return int(std::floor((x - c->xMin) / c->xSpan * float(c->backBuffer.width))); }
    static int rowFromTop(CDiagramControl* c, float y) {
        int bottomUp = int(std::floor((y - c->yMin) / c->ySpan * float(c->backBuffer.height)));
        return c->backBuffer.height - 1 - bottomUp;
    }
    static size_t count(const winstub::Picture& p, uint32_t color) { return p.count(color); }
};

TEST_F(CurvePaint, TemperatureCurveMatchesTheStoredPicture) {
    CDiagramControl* c = temperature();
    // The middle key current: its tangent lines and handles are drawn.
    c->current = 4;
    c->clearSelection();
    c->selection.data[4] = 1;
    c->setHighlightRange(800, 1000);
    const winstub::Picture p = paint(c);
    const int w = p.width, h = p.height;
    ASSERT_GT(w, 100);
    const std::string out = (std::filesystem::current_path() / "temperature_curve.png").string();
    EXPECT_TRUE(test_support::writePng(out, p));
    std::printf("temperature curve: %s\n", out.c_str());

    // Structure: the black zero lines at x = 0 and y = 0.
    const int zeroRow = h - 1 - int(std::floor(0.5f - float(h) * c->yMin / c->ySpan));
    // (The curve's flat ends run along the row of y = 0 and cover it.)
    for (int y = 0; y < h; ++y)
        if (std::abs(y - zeroRow) > 2) {
            ASSERT_EQ(p.at(0, y), 0u) << y;
        }
    // Grey labels along the bottom and left edges.
    EXPECT_GT(p.count(0xB4B4B4, 0, h - 20, w, h), 20u);
    EXPECT_GT(p.count(0xB4B4B4, 0, 0, 40, h), 20u);
    // The highlight band between 800 and 1000 (outside the grid lines).
    const int mid = column(c, 860);
    EXPECT_GT(p.count(0xFFFF00, mid - 3, 0, mid + 3, 10), 10u);
    EXPECT_EQ(p.count(0xFFFF00, 0, 0, column(c, 790), h), 0u);
    // The keys: red discs, the current one magenta, its handles green.
    EXPECT_GT(count(p, 0x0000FF), 20u);
    EXPECT_GT(count(p, 0xFF00FF), 3u);  // partly under its handles
    EXPECT_GT(count(p, 0x008000), 10u);
    // The curve in blue inside the frame: strong blue at the peak column and
    // at the flat ends near y = 0.
    auto blueish = [](uint32_t v) { return ((v >> 16) & 0xFF) > 150 && (v & 0xFF) < 120; };
    int blueAtFlatEnd = 0;
    for (int y = 0; y < h; ++y) blueAtFlatEnd += blueish(p.at(column(c, 300), y));
    EXPECT_GT(blueAtFlatEnd, 0);
    bool nearZero = false;
    for (int y = zeroRow - 3; y <= zeroRow + 3; ++y) nearZero = nearZero || blueish(p.at(column(c, 300), y));
    EXPECT_TRUE(nearZero) << "the flat end runs along y = 0";
    const int peak = rowFromTop(c, 1.0f);
    bool atPeak = false;
    for (int y = peak - 6; y <= peak + 6; ++y)
        for (int x = column(c, 900) - 8; x <= column(c, 900) + 8; ++x) atPeak = atPeak || blueish(p.at(x, y));
    EXPECT_TRUE(atPeak);

    // The stored picture; EMBERON_UPDATE_GOLDEN=1 stores this run's.
    const std::string golden = std::string(EMBERON_SOURCE_DIR) + "/tests/thinking_particles_curves/golden/temperature_curve.png";
    if (const char* update = std::getenv("EMBERON_UPDATE_GOLDEN")) {
        if (std::strcmp(update, "1") == 0) {
            ASSERT_TRUE(test_support::writePng(golden, p));
        }
    }
    winstub::Picture stored;
    ASSERT_TRUE(test_support::readPng(golden, &stored)) << golden;
    ASSERT_EQ(stored.width, w);
    ASSERT_EQ(stored.height, h);
    int worst = 0;
    for (size_t i = 0; i < p.pixels.size(); ++i)
        for (int s = 0; s < 24; s += 8)
            worst = std::max(worst, std::abs(int((p.pixels[i] >> s) & 0xFF) - int((stored.pixels[i] >> s) & 0xFF)));
    EXPECT_LE(worst, 2);
}

TEST_F(CurvePaint, GridLinesDarkenWithTheirStep) {
    CDiagramControl* c = make();
    c->setAxisRange(0, 0, 1800, false, false);
    c->setAxisRange(1, 0.5f, 0.6f, false, false);  // no y lines near the rows read
    c->setPointCount(0);
    c->ResizeBackBuffer(1800, 40);  // one pixel per 1 unit: base 10 is ten pixels
    const winstub::Picture p = paint(c);
    ASSERT_EQ(p.width, 1800);
    auto darkness = [&](int x) { return 255 - int(p.at(x, 20) & 0xFF); };
    EXPECT_EQ(darkness(5), 0) << "no line between steps";
    EXPECT_GT(darkness(50), 0);
    EXPECT_GT(darkness(100), darkness(50));
    EXPECT_GT(darkness(500), darkness(100));
    EXPECT_GE(darkness(1000), darkness(500));
    EXPECT_EQ(p.at(0, 20), 0u) << "x = 0 is the black zero line";
}

TEST_F(CurvePaint, DisabledLookAndNoBand) {
    CDiagramControl* c = temperature();
    c->setHighlightRange(800, 1000);
    EnableWindow(window_, FALSE);
    const winstub::Picture p = paint(c);
    EXPECT_GT(p.count(0x505050), size_t(p.width * p.height / 2));
    EXPECT_EQ(p.count(0xFFFFFF), 0u);
    EXPECT_EQ(p.count(0xFFFF00), 0u);
}

TEST_F(CurvePaint, BrokenCurveDrawsNoCurveButEverythingElse) {
    CDiagramControl* c = make();
    c->setAxisRange(0, -0.5f, 1, false, false);
    c->setAxisRange(1, -0.5f, 1, false, false);
    c->setPointCount(4);
    for (int i = 0; i < 4; ++i) c->setMark(i, 0.2f * float(i), 0.5f, false);
    c->syncCurve(false);
    // A rubber band in progress.
    c->interaction |= CDiagramControl::kRubberBand;
    c->anchor = POINT{30, 30};
    SetCursorPos(0, 0);
    const winstub::Picture p = paint(c);
    EXPECT_EQ(p.count(0x0000FF), 0u);
    EXPECT_EQ(p.count(0xFF0000), 0u);
    EXPECT_GT(p.count(0xFFFFFF), 100u);
    EXPECT_GT(p.count(0), size_t(p.width)) << "zero lines and the band's dark runs";
    const int zeroRow = p.height - 1 - int(std::floor(0.5f - float(p.height) * c->yMin / c->ySpan));
    const int zeroColumn = int(std::floor(0.5f - float(p.width) * c->xMin / c->xSpan));
    for (int x = 0; x < p.width; ++x) ASSERT_EQ(p.at(x, zeroRow), 0u) << x;
    for (int y = 0; y < p.height; ++y) ASSERT_EQ(p.at(zeroColumn, y), 0u) << y;
    // The band's edge from the anchor (30, 30) towards the cursor: dark and
    // light runs of four.
    EXPECT_EQ(p.at(24, p.height - 1 - 30), 0u);
    EXPECT_EQ(p.at(28, p.height - 1 - 30), 0xFFFFFFu);
    // Span 0 counts as 1: still a picture, no crash.
    c->interaction = 0;
    c->xSpan = 0;
    c->ySpan = 0;
    EXPECT_GT(paint(c).count(0xFFFFFF), 100u);
}

TEST_F(CurvePaint, ColourTracksAndLogarithmicAxes) {
    CDiagramControl* c = make(CDiagramControl::kColorTracks | CDiagramControl::kLogY);
    c->setAxisRange(1, 0.01f, 1, false, false);
    c->setPointCount(3);
    c->setMark(0, 0.1f, 0.05f, false);
    c->setMark(1, 0.5f, 0.5f, false);
    c->setMark(2, 0.9f, 0.2f, false);
    c->syncCurve(false);
    const winstub::Picture p = paint(c);
    EXPECT_GT(p.count(GetSysColor(COLOR_BTNSHADOW)), 20u);
    EXPECT_GT(p.count(0xB4B4B4), 10u) << "decade labels";
    // A knot current: magenta.
    c->current = 1;
    EXPECT_GT(paint(c).count(0xFF00FF), 20u);
}

}  // namespace
