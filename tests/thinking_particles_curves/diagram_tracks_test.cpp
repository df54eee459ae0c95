// Colour-track mode (knots kept in x order, insertion by the x track's
// inverse, drags between neighbours), the Smooth command, free marks, and the
// input box and parent notification of the window framework.
#include "tests/thinking_particles_curves/curve_fixture.h"

#include <cmath>

namespace {

using namespace curves_test;

TEST_F(CurveControl, TracksStayInXOrderAndTheCurrentKnotFollows) {
    CDiagramControl* c = make(CDiagramControl::kColorTracks);
    c->setPointCount(3);
    c->setMark(0, 0.1f, 0.2f, false);
    c->setMark(1, 0.5f, 0.9f, false);
    c->setMark(2, 0.8f, 0.3f, false);
    c->syncCurve(false);
    c->current = 2;
    notifications().clear();
    // Knot 2 moved left of knot 0: the knots are reordered.
    c->setMark(2, 0.05f, 0.3f, true);
    EXPECT_FLOAT_EQ(c->marks.data[0].x, 0.05f);
    EXPECT_FLOAT_EQ(c->trackA.knots[0].value, 0.05f);
    EXPECT_FLOAT_EQ(c->trackB.knots[0].value, 0.3f);
    EXPECT_EQ(c->current, 0);
    EXPECT_TRUE(sawCode(11));
    EXPECT_TRUE(sawCode(3));
    for (int i = 1; i < 3; ++i) EXPECT_LE(c->trackA.knots[i - 1].value, c->trackA.knots[i].value);
}

TEST_F(CurveControl, TrackInsertionDragAndClear) {
    CDiagramControl* c = make(CDiagramControl::kColorTracks);
    c->setPointCount(3);
    c->setMark(0, 0.1f, 0.2f, false);
    c->setMark(1, 0.5f, 0.8f, false);
    c->setMark(2, 0.9f, 0.3f, false);
    c->syncCurve(false);
    const int w = c->backBuffer.width, h = height(c);
    // A double click between knots 0 and 1 inserts at index 1.
    mouse(c, WM_LBUTTONDBLCLK, POINT{int(0.3f * float(w)), h / 2}, MK_LBUTTON);
    pump();
    ASSERT_EQ(c->marks.count, 4);
    EXPECT_NEAR(c->marks.data[1].x, 0.3f, 0.01f);
    EXPECT_EQ(c->current, 1);
    // Dragging knot 1 far right stops at knot 2 (x between its neighbours).
    const POINT k = clientOf(c, 1);
    mouse(c, WM_LBUTTONDOWN, k, MK_LBUTTON);
    mouse(c, WM_MOUSEMOVE, POINT{k.x + 150, k.y}, MK_LBUTTON);
    mouse(c, WM_LBUTTONUP, POINT{k.x + 150, k.y});
    pump();
    EXPECT_NEAR(c->marks.data[1].x, c->marks.data[2].x, 1e-5f);
    // Clear All: two flat knots.
    c->OnCommand(CDiagramControl::kCmdClearAll);
    ASSERT_EQ(c->marks.count, 2);
    EXPECT_FLOAT_EQ(c->marks.data[0].x, 1.0f);
    EXPECT_FLOAT_EQ(c->marks.data[1].x, 2.0f);
    EXPECT_FLOAT_EQ(c->marks.data[1].y, 0.5f);
    // Deleting keeps one knot.
    for (int i = 0; i < c->selection.count; ++i) c->selection.data[i] = 1;
    c->current = 0;
    c->deleteSelected();
    EXPECT_EQ(c->marks.count, 1);
    c->selection.data[0] = 1;
    c->current = 0;
    c->deleteSelected();
    EXPECT_EQ(c->marks.count, 1);
}

TEST_F(CurveControl, SmoothToggleAlignsTheHandles) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}, {0.8f, 0.2f}});
    // A kinked middle key.
    c->curve.points.data[4].flags = 0;
    c->curve.points.data[5].y = 0.6f;
    c->syncCurve(true);
    c->current = 4;
    c->OnCommand(CDiagramControl::kCmdSmooth);
    const Bezier::Point* p = c->curve.points.data;
    EXPECT_EQ(p[4].flags & 1, 1);
    EXPECT_NEAR(p[5].x - p[4].x, p[4].x - p[3].x, 1e-6f);
    EXPECT_NEAR(p[5].y - p[4].y, p[4].y - p[3].y, 1e-6f);
    EXPECT_TRUE(sawCode(8));
    c->OnCommand(CDiagramControl::kCmdSmooth);
    EXPECT_EQ(c->curve.points.data[4].flags & 1, 0);
}

TEST_F(CurveControl, FreeMarksAppendAndDelete) {
    CDiagramControl* c = make(CDiagramControl::kMarksMode);
    EXPECT_EQ(c->curve.flags & Bezier::kConstrained, 0);
    POINT p{60, 60};
    c->addPoint(p, false);
    c->addPoint(POINT{90, 40}, false);
    ASSERT_EQ(c->marks.count, 2);
    EXPECT_EQ(c->current, 1);
    c->deleteSelected();
    EXPECT_EQ(c->marks.count, 1);
}

TEST_F(CurveControl, InputBoxOkEscAndTheParentsAnswer) {
    WCHAR buffer[16] = u"old";
    answerNextInput(u"new text", true);
    EXPECT_EQ(CDLUtils::CIWnd::Input(u"Title", buffer, 16, host_), 1);
    EXPECT_EQ(std::u16string(buffer), u"new text");
    answerNextInput(u"ignored", false);
    EXPECT_EQ(CDLUtils::CIWnd::Input(u"Title", buffer, 16, host_), 1);
    EXPECT_EQ(std::u16string(buffer), u"new text");
    // A text longer than the buffer is cut.
    WCHAR small[4] = u"ab";
    answerNextInput(u"abcdefgh", true);
    CDLUtils::CIWnd::Input(u"Title", small, 4, nullptr);
    EXPECT_EQ(std::u16string(small), u"abc");
    EXPECT_EQ(winstub::liveWindowCount(), 1u) << "the boxes are gone";

    // notifyParent answers the value as the parent left it.
    CDiagramControl* c = make();
    EXPECT_EQ(c->notifyParent(6, 5), 5);
    EXPECT_EQ(notifications().back(), (Notification{6, 5}));
}

}  // namespace
