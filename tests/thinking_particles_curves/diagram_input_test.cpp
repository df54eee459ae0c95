// The curve-editor control driven by synthesised mouse and keyboard input:
// drags, the rubber band, Ctrl toggles, deletion, zooming, the context menu
// commands and numeric input, and the mark size in the registry.
#include "tests/thinking_particles_curves/curve_fixture.h"

#include "platform/win/win32_threads_testing.h"

#include <cmath>
#include <cstring>

namespace {

using namespace curves_test;

// With keys on a constrained curve, three points in a row belong to one key: in-handle, key,
// out-handle. Key k is therefore point 3k+1, so index 4 is the middle key, 3 and 5 are its
// handles, and 1 is the key to its left.
TEST_F(CurveControl, DragOfAKeyStopsAtTheUnselectedNeighbour) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}, {0.8f, 0.3f}});
    // Client points in these tests count y upwards from the bottom edge, which is why adding 10 to
    // y further down raises the key's value above 0.5.
    const POINT key = clientOf(c, 4);
    mouse(c, WM_LBUTTONDOWN, key, MK_LBUTTON);
    pump();
    EXPECT_EQ(c->current, 4);
    EXPECT_EQ(c->isSelected(4), 1);
    // Far to the left, past key 0.
    mouse(c, WM_MOUSEMOVE, POINT{key.x - 150, key.y + 10}, MK_LBUTTON);
    pump();
    const Bezier::Point* p = c->curve.points.data;
    // The handle reaches x = 0.2 before the key does, so the limit applies to the key's whole
    // group and keeps the curve single-valued in x. With handles 0.05 long the key itself comes to
    // rest near 0.25.
    EXPECT_NEAR(p[3].x, p[1].x, 1e-5f) << "the moved in-handle stops at key 0";
    EXPECT_GE(p[4].x, p[2].x);
    EXPECT_GT(p[4].y, 0.5f);
    mouse(c, WM_LBUTTONUP, key);
    pump();
    // A notification is a pair of code and value. Code 11 must open the drag and code 2 must close
    // it, both carrying the point index, while codes 1 and 3 only have to occur somewhere.
    EXPECT_EQ(notifications().front(), (Notification{11, 4}));
    EXPECT_TRUE(sawCode(1));
    EXPECT_TRUE(sawCode(3));
    EXPECT_EQ(notifications().back(), (Notification{2, 4}));
    EXPECT_NEAR(c->marks.data[4].x, p[4].x, 1e-5f) << "the marks follow the curve";
    // The press takes the mouse capture so that the drag goes on outside the window. The release
    // has to give it back, or later mouse input would still go to this control.
    EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(CurveControl, SmallMovesDoNotDrag) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
    const POINT key = clientOf(c, 4);
    const float before = c->curve.points.data[4].x;
    mouse(c, WM_LBUTTONDOWN, key, MK_LBUTTON);
    // Three pixels each way lie within the dead zone of a press, so a slightly shaky click selects
    // a key without altering its value.
    mouse(c, WM_MOUSEMOVE, POINT{key.x + 3, key.y - 3}, MK_LBUTTON);
    mouse(c, WM_LBUTTONUP, key);
    pump();
    // The comparison is exact because the value must not be touched at all. A round trip through
    // pixels could already change its last digits.
    EXPECT_EQ(c->curve.points.data[4].x, before);
}

TEST_F(CurveControl, RubberBandAndCtrlToggle) {
    CDiagramControl* c = make();
    setKeys(c, {{0.3f, 0.3f}, {0.5f, 0.5f}, {0.8f, 0.8f}});
    // A band around the first two keys (and their handles), from outside
    // the margins.
    const POINT k0 = clientOf(c, 1), k1 = clientOf(c, 4);
    mouse(c, WM_LBUTTONDOWN, POINT{k0.x - 15, k0.y - 20}, MK_LBUTTON);
    pump();
    ASSERT_NE(c->interaction & CDiagramControl::kRubberBand, 0);
    mouse(c, WM_MOUSEMOVE, POINT{k1.x + 15, k1.y + 20}, MK_LBUTTON);
    pump();
    // Selection has three states: 0 is unselected, 1 selected, and 2 provisionally selected by a
    // band still being drawn. The release turns each 2 into 1, so code that tests for selection
    // must decide whether 2 counts.
    EXPECT_EQ(c->isSelected(1), 2) << "inside the band while it is drawn";
    EXPECT_EQ(c->isSelected(7), 0);
    mouse(c, WM_LBUTTONUP, POINT{k1.x + 15, k1.y + 20});
    pump();
    EXPECT_EQ(c->isSelected(1), 1);
    EXPECT_EQ(c->isSelected(4), 1);
    // A band selects points but makes none of them current, so commands that need a current point
    // have nothing to act on yet.
    EXPECT_EQ(c->current, -1);
    // Ctrl-click toggles key 1 off; the current point goes.
    winstub::keyDown(VK_CONTROL);
    // Ctrl is given both as key state and as a message flag, so the two sources agree whichever
    // one a handler reads.
    mouse(c, WM_LBUTTONDOWN, k1, MK_LBUTTON | MK_CONTROL);
    mouse(c, WM_LBUTTONUP, k1, MK_CONTROL);
    pump();
    EXPECT_EQ(c->isSelected(4), 0);
    EXPECT_EQ(c->isSelected(1), 1);
    EXPECT_EQ(c->current, -1);
    // Ctrl on empty space keeps the selection until the mouse moves.
    mouse(c, WM_LBUTTONDOWN, POINT{25, 25}, MK_LBUTTON | MK_CONTROL);
    pump();
    EXPECT_EQ(c->isSelected(1), 1);
    // Three pixels are enough here, unlike in a key drag: the first move starts a new band, and
    // the old selection goes because the empty band covers nothing.
    mouse(c, WM_MOUSEMOVE, POINT{28, 28}, MK_LBUTTON | MK_CONTROL);
    pump();
    EXPECT_EQ(c->isSelected(1), 0);
    mouse(c, WM_LBUTTONUP, POINT{28, 28}, MK_CONTROL);
    winstub::keyUp(VK_CONTROL);
    pump();
}

TEST_F(CurveControl, DeleteAlwaysKeepsOneKey) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}, {0.8f, 0.8f}}, 0.02f);
    // Select everything with a band, make a key current with Ctrl-clicks.
    mouse(c, WM_LBUTTONDOWN, POINT{20, 20}, MK_LBUTTON);
    // The band ends 20 pixels inside the far edges, which takes in all nine points of the three
    // keys.
    mouse(c, WM_MOUSEMOVE, POINT{c->backBuffer.width - 20, height(c) - 20}, MK_LBUTTON);
    mouse(c, WM_LBUTTONUP, POINT{c->backBuffer.width - 20, height(c) - 20});
    pump();
    const POINT k1 = clientOf(c, 4);
    mouse(c, WM_LBUTTONDOWN, k1, MK_LBUTTON);  // already selected: stays, becomes current
    mouse(c, WM_LBUTTONUP, k1);
    pump();
    ASSERT_EQ(c->current, 4);
    // Clearing the list here makes front() below refer to the deletion and not to the clicks that
    // prepared it.
    notifications().clear();
    // Keyboard messages go to the window with the focus, so without this call the Delete key would
    // not reach the control.
    SetFocus(window_);
    winstub::pressKey(VK_DELETE);
    pump();
    // Marks are counted in points, so 3 stands for one key with its two handles. All nine were
    // selected, yet three must survive because a constrained curve needs at least one key.
    ASSERT_EQ(c->marks.count, 3) << "one key of three is left";
    EXPECT_EQ(c->curve.points.count, 3);
    EXPECT_EQ(notifications().front(), (Notification{1, 0}));
    EXPECT_TRUE(sawCode(5));
    EXPECT_EQ(c->current, -1);
    // With one key the command is refused.
    c->selection.data[1] = 1;
    c->current = 1;
    winstub::pressKey(VK_DELETE);
    pump();
    EXPECT_EQ(c->marks.count, 3);
}

TEST_F(CurveControl, DeleteOfOneKeyOfTwo) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
    const POINT k1 = clientOf(c, 4);
    mouse(c, WM_LBUTTONDOWN, k1, MK_LBUTTON);
    mouse(c, WM_LBUTTONUP, k1);
    pump();
    SetFocus(window_);
    winstub::pressKey(VK_DELETE);
    pump();
    ASSERT_EQ(c->marks.count, 3);
    // The survivor is the key that was not selected: its key point, index 1, still lies at 0.2.
    EXPECT_FLOAT_EQ(c->marks.data[1].x, 0.2f);
}

TEST_F(CurveControl, WheelZoomsAboutTheMouseAndMarginsKeepTheirAxis) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
    const int w = c->backBuffer.width, h = height(c);
    // One wheel notch is 120. Towards the user's screen it divides the span by 1.125, so a span of
    // 1 becomes 8/9, about 0.8889; a notch back multiplies by 1.125.
    mouse(c, WM_MOUSEWHEEL, POINT{w / 2, h / 2}, 0, 120);
    pump();
    EXPECT_NEAR(c->xSpan, 0.8888889f, 1e-6f);
    EXPECT_NEAR(c->ySpan, 0.8888889f, 1e-6f);
    // The value under the mouse must stay put. With m = (w/2)/w it was m before and is xMin + span
    // * m afterwards, so xMin = (1 - span) * m, about 0.0556. The integer division is repeated
    // here so that odd widths agree.
    EXPECT_NEAR(c->xMin, (1 - 0.8888889f) * float(w / 2) / float(w), 1e-6f);
    EXPECT_TRUE(sawCode(6));
    // The marks keep their values; the curve moves in the view.
    EXPECT_FLOAT_EQ(c->marks.data[4].x, 0.5f);
    // In the left margin only y zooms (out).
    const float xs = c->xSpan;
    mouse(c, WM_MOUSEWHEEL, POINT{5, h / 2}, 0, -120);
    pump();
    EXPECT_EQ(c->xSpan, xs);
    // Zooming out undoes the earlier step exactly in y: 8/9 * 1.125 = 1, while x keeps its 8/9.
    EXPECT_NEAR(c->ySpan, 0.8888889f * 1.125f, 1e-6f);
    // With Ctrl the data follows the view.
    notifications().clear();
    mouse(c, WM_MOUSEWHEEL, POINT{w / 2, h / 2}, MK_CONTROL, 120);
    pump();
    // Here the order matters: the view change, code 6, is reported first and code 10 last, with
    // the data change, code 9, among the notifications.
    EXPECT_EQ(notifications().front(), (Notification{6, 7}));
    EXPECT_TRUE(sawCode(9));
    EXPECT_EQ(notifications().back(), (Notification{10, 0}));
}

TEST_F(CurveControl, MarginPressScalesOneAxis) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
    const int h = height(c);
    mouse(c, WM_LBUTTONDOWN, POINT{5, h / 2}, MK_LBUTTON);  // left margin: y scaling
    pump();
    EXPECT_NE(c->controlFlags & CDiagramControl::kScalingY, 0);
    mouse(c, WM_MOUSEMOVE, POINT{5, h / 4}, MK_LBUTTON);
    pump();
    // The span grows by the ratio of the press height to the present height: from h/2 down to h/4
    // it goes from 1 to about 2. At height 0 this ratio would divide by zero, hence the bound
    // checked below.
    EXPECT_NEAR(c->ySpan, float(h / 2) / float(h / 4), 1e-5f);
    EXPECT_EQ(c->xSpan, 1.0f);
    // Down to the bottom edge: the span is bounded, never infinite.
    mouse(c, WM_MOUSEMOVE, POINT{5, 0}, MK_LBUTTON);
    mouse(c, WM_LBUTTONUP, POINT{5, 0});
    pump();
    EXPECT_TRUE(std::isfinite(c->ySpan));
    EXPECT_EQ(c->controlFlags & CDiagramControl::kScalingY, 0);
    EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(CurveControl, MiddleButtonPans) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
    const int w = c->backBuffer.width;
    mouse(c, WM_MBUTTONDOWN, POINT{100, 60}, MK_MBUTTON);
    mouse(c, WM_MOUSEMOVE, POINT{100 - w / 4, 60}, MK_MBUTTON);
    mouse(c, WM_MBUTTONUP, POINT{100 - w / 4, 60});
    pump();
    // The content follows the mouse: a quarter of the width to the left moves the view's start
    // right by a quarter of the span, here from 0 to about 0.25. The marks' values are not
    // involved.
    EXPECT_NEAR(c->xMin, float(w / 4) / float(w), 1e-6f);
    EXPECT_FLOAT_EQ(c->marks.data[4].x, 0.5f);
    EXPECT_EQ(c->controlFlags & CDiagramControl::kPanning, 0);
}

TEST_F(CurveControl, AltZoomRunsOnTheTimerAndIsBounded) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
    // The zoom is driven by a timer, so the clock is faked and time passes only where the test
    // advances it. This makes the number of steps exact.
    winstub::installFakeClock(1000, winstub::FakeSleep::advance);
    winstub::keyDown(VK_MENU);
    mouse(c, WM_LBUTTONDOWN, POINT{100, 60}, MK_LBUTTON);
    pump();
    EXPECT_NE(c->interaction & CDiagramControl::kAltZooming, 0);
    EXPECT_EQ(GetCapture(), window_);
    EXPECT_EQ(c->selection.count == 0 || c->isSelected(4) == 0, true) << "the press was consumed";
    for (int i = 0; i < 5; ++i) {
        winstub::advanceFakeClock(20);
        // Each 20 ms step is pumped separately because Windows merges overdue timer ticks into a
        // single WM_TIMER. Five ticks give (8/9)^5, about 0.555.
        pump();
    }
    EXPECT_NEAR(c->xSpan, std::pow(0.8888889f, 5.0f), 1e-4f);
    // Held for very long: never 0.
    for (int i = 0; i < 400; ++i) {
        winstub::advanceFakeClock(20);
        pump();
    }
    EXPECT_GT(c->xSpan, 0.0f);
    // Without a limit, 405 steps of 8/9 would leave a span of about 2e-21, so staying at 1e-6 or
    // more proves that the zoom is clamped.
    EXPECT_GE(c->xSpan, 1e-6f);
    mouse(c, WM_LBUTTONUP, POINT{100, 60});
    pump();
    EXPECT_EQ(c->interaction & CDiagramControl::kAltZooming, 0);
    EXPECT_EQ(GetCapture(), nullptr);
    const float after = c->xSpan;
    winstub::advanceFakeClock(100);
    pump();
    EXPECT_EQ(c->xSpan, after) << "the timer is gone";
    // The right button zooms out; a double click starts zooming too; the
    // release of Alt stops it.
    mouse(c, WM_LBUTTONDBLCLK, POINT{100, 60}, MK_LBUTTON);
    pump();
    EXPECT_NE(c->interaction & CDiagramControl::kAltZooming, 0);
    // The clock stands still between the double click and this release, so no tick runs and the
    // value in after remains the baseline for zooming out.
    mouse(c, WM_LBUTTONUP, POINT{100, 60});
    mouse(c, WM_RBUTTONDOWN, POINT{100, 60}, MK_RBUTTON);
    pump();
    for (int i = 0; i < 3; ++i) {
        winstub::advanceFakeClock(20);
        pump();
    }
    // The tolerance is relative because the span is tiny by now; a fixed one would accept almost
    // anything. Three ticks outwards multiply it by about 1.424.
    EXPECT_NEAR(c->xSpan, after * 1.125f * 1.125f * 1.125f, after * 1e-3f);
    winstub::keyUp(VK_MENU);
    // The right button is still down, so only the released Alt key can end the zoom. One timer
    // period passes before the flag is read.
    winstub::advanceFakeClock(20);
    pump();
    EXPECT_EQ(c->interaction & CDiagramControl::kAltZooming, 0);
    mouse(c, WM_RBUTTONUP, POINT{100, 60});
    pump();
    // The checks in this test are all EXPECT, which do not return early, so the fake clock is
    // removed even when one of them fails.
    winstub::removeFakeClock();
}

TEST_F(CurveControl, ClearAllMarksFromTheMenuAndFitInView) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
    // The menu is modal, so its answer has to be arranged before the click that opens it.
    chooseFromMenu(CDiagramControl::kCmdClearAll);
    mouse(c, WM_RBUTTONDOWN, POINT{100, 60}, MK_RBUTTON);
    mouse(c, WM_RBUTTONUP, POINT{100, 60});
    pump();
    ASSERT_EQ(c->marks.count, 3);
    EXPECT_FLOAT_EQ(c->marks.data[0].x, 1.0f);
    EXPECT_FLOAT_EQ(c->marks.data[1].x, 2.0f);
    EXPECT_FLOAT_EQ(c->marks.data[1].y, 0.5f);
    EXPECT_FLOAT_EQ(c->marks.data[2].x, 3.0f);
    float lo, hi;
    c->getAxisRange(1, &lo, &hi);
    // All three points have y = 0.5, a range of no height. The fit widens it by 0.1005 to each
    // side so that the span never becomes 0, while x, which has an extent, is fitted to exactly 1
    // to 3.
    EXPECT_NEAR(lo, 0.3995f, 1e-6f);
    EXPECT_NEAR(hi, 0.6005f, 1e-6f);
    c->getAxisRange(0, &lo, &hi);
    EXPECT_FLOAT_EQ(lo, 1.0f);
    EXPECT_FLOAT_EQ(hi, 3.0f);
    EXPECT_TRUE(sawCode(7));
    winstub::setPopupMenuHook(nullptr);
}

TEST_F(CurveControl, ContextMenuItems) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
    std::vector<std::pair<std::u16string, UINT>> items;
    winstub::setPopupMenuHook([&](HMENU menu, POINT, HWND) -> UINT {
        for (int i = 0; i < GetMenuItemCount(menu); ++i) {
            // A separator has no text, so the zeroed buffer makes its entry an empty string. Text
            // and state are copied now because the menu no longer exists when the checks run.
            WCHAR text[64] = {0};
            GetMenuStringW(menu, UINT(i), text, 64, MF_BYPOSITION);
            items.push_back({text, GetMenuState(menu, UINT(i), MF_BYPOSITION)});
        }
        // Zero is what a popup menu returns when it is dismissed without a choice, so no command
        // runs.
        return 0;
    });
    // On a key: it becomes current; one selected point after a click.
    const POINT k1 = clientOf(c, 4);
    mouse(c, WM_LBUTTONDOWN, k1, MK_LBUTTON);
    mouse(c, WM_LBUTTONUP, k1);
    // The press alone opens the menu; no release is needed for the hook to run.
    mouse(c, WM_RBUTTONDOWN, k1, MK_RBUTTON);
    pump();
    ASSERT_EQ(items.size(), 11u);
    EXPECT_EQ(items[0].first, u"Add Mark");
    EXPECT_EQ(items[1].first, u"Delete Selected");
    EXPECT_EQ(items[1].second & MF_GRAYED, 0u);
    EXPECT_EQ(items[2].second & MF_GRAYED, 0u) << "Edit Mark with exactly one selected";
    EXPECT_EQ(items[3].second & MF_SEPARATOR, MF_SEPARATOR);
    EXPECT_EQ(items[8].first, u"Mark size...");
    EXPECT_EQ(items[10].first, u"Smooth");
    EXPECT_EQ(items[10].second & MF_CHECKED, MF_CHECKED);
    // Everything selected: no deletion offered.
    items.clear();
    // Deletion would leave no key, and Edit Mark needs exactly one selected point, so selecting
    // all six points must grey both items.
    for (int i = 0; i < c->selection.count; ++i) c->selection.data[i] = 1;
    mouse(c, WM_RBUTTONDOWN, POINT{3, 3}, MK_RBUTTON);
    pump();
    ASSERT_GE(items.size(), 9u);
    EXPECT_EQ(items[1].second & MF_GRAYED, MF_GRAYED);
    EXPECT_EQ(items[2].second & MF_GRAYED, MF_GRAYED);
    EXPECT_EQ(winstub::liveMenuCount(), 0u);
    winstub::setPopupMenuHook(nullptr);
}

TEST_F(CurveControl, NumericInputThroughOkAndEsc) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
    const POINT k1 = clientOf(c, 4);
    mouse(c, WM_LBUTTONDOWN, k1, MK_LBUTTON);
    mouse(c, WM_LBUTTONUP, k1);
    pump();
    // Esc: nothing changes.
    answerNextInput(u"x=0.9 y=0.9", false);
    c->OnCommand(CDiagramControl::kCmdEditMark);
    EXPECT_FLOAT_EQ(c->marks.data[4].x, 0.5f);
    // OK: the key moves there (its neighbour allows it).
    notifications().clear();
    answerNextInput(u"x=0.600000 y=0.250000", true);
    // A double click on the key opens the same box.
    mouse(c, WM_LBUTTONDBLCLK, k1, MK_LBUTTON);
    pump();
    EXPECT_NEAR(c->marks.data[4].x, 0.6f, 1e-5f);
    EXPECT_NEAR(c->marks.data[4].y, 0.25f, 1e-5f);
    // The key moves by 0.1 from 0.5 to 0.6, and its out-handle goes along from 0.55 to 0.65.
    EXPECT_NEAR(c->marks.data[5].x, 0.65f, 1e-5f) << "the handles moved with the key";
    EXPECT_TRUE(sawCode(8));
    // Text that does not parse: the user is told.
    answerNextInput(u"x=abc", true);
    c->OnCommand(CDiagramControl::kCmdEditMark);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Invalid input");
    EXPECT_NEAR(c->marks.data[4].x, 0.6f, 1e-5f);
}

TEST_F(CurveControl, MarkSizeInTheRegistry) {
    const char* key = "software\\redezivedoz\\MP\\DiagramControl";
    // Missing: the default.
    CDiagramControl* c = make();
    EXPECT_EQ(c->markSize, 9);
    // Typed 250: 100, stored under the current user.
    answerNextInput(u"250", true);
    c->OnCommand(CDiagramControl::kCmdMarkSize);
    EXPECT_EQ(c->markSize, 100);
    DWORD type = 0;
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(winstub::getRegistryValue(HKEY_CURRENT_USER, key, "Mark size", &type, &bytes));
    EXPECT_EQ(type, REG_DWORD);
    ASSERT_EQ(bytes.size(), 4u);
    uint32_t stored;
    // The registry returns plain bytes, so they are copied into an integer rather than read
    // through a cast pointer, which would break the alignment and aliasing rules.
    std::memcpy(&stored, bytes.data(), 4);
    EXPECT_EQ(stored, 100u);
    EXPECT_FALSE(winstub::getRegistryValue(HKEY_LOCAL_MACHINE, key, "Mark size", nullptr, nullptr));
    // Not a number: the size stays, the user is told.
    answerNextInput(u"big", true);
    c->OnCommand(CDiagramControl::kCmdMarkSize);
    EXPECT_EQ(c->markSize, 100);
    // One message in total also shows that 250 was clamped silently and not reported as invalid.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Invalid input");
    // Escape keeps the size.
    answerNextInput(u"5", false);
    c->OnCommand(CDiagramControl::kCmdMarkSize);
    EXPECT_EQ(c->markSize, 100);
    DestroyWindow(window_);

    // Every control of the class reads the stored size; values of another
    // type or size and values out of range fall back or are clamped.
    struct {
        DWORD type;
        // The bytes stand lowest first: {0, 1, 0, 0} is 256 and is cut to 100, and 0 is raised to
        // 1. A wrong type or length gives the default 9 even if the bytes would read as a number.
        std::vector<unsigned char> data;
        int expected;
    } const table[] = {
        {REG_DWORD, {7, 0, 0, 0}, 7},
        {REG_DWORD, {0, 1, 0, 0}, 100},
        {REG_DWORD, {0, 0, 0, 0}, 1},
        {REG_SZ, {'1', '2', 0, 0}, 9},
        {REG_DWORD, {7, 0}, 9},
        {REG_BINARY, {7, 0, 0, 0, 0, 0, 0, 0}, 9},
    };
    for (const auto& t : table) {
        // Each row starts from an empty registry, and the value is stored before make() because
        // the control reads it while it is being created.
        winstub::resetRegistry();
        ASSERT_TRUE(winstub::putRegistryValue(HKEY_CURRENT_USER, key, "Mark size", t.type, t.data.data(), t.data.size()));
        CDiagramControl* d = make();
        EXPECT_EQ(d->markSize, t.expected) << t.type;
        DestroyWindow(window_);
    }
    // A machine-wide value is used when the user has none.
    winstub::resetRegistry();
    uint32_t machine = 13;
    ASSERT_TRUE(winstub::putRegistryValue(HKEY_LOCAL_MACHINE, key, "Mark size", REG_DWORD, &machine, 4));
    // Only the machine-wide key holds a value here, so 13 cannot come from the user's key or from
    // the default.
    EXPECT_EQ(make()->markSize, 13);
}

TEST_F(CurveControl, LogAxisFitAndCursorShapes) {
    CDiagramControl* c = make(CDiagramControl::kLogX | CDiagramControl::kMarksMode);
    c->setPointCount(3);
    for (int i = 0; i < 3; ++i) c->setMark(i, 1.0f, 0.5f, false);
    c->fitInView();
    float lo, hi;
    c->getAxisRange(0, &lo, &hi);
    // All marks share x = 1, so the range has no width. On a logarithmic axis it is widened by a
    // factor, here 3 each way, which keeps the lower end positive and the mark centred.
    EXPECT_NEAR(lo, 1.0f / 3, 1e-5f);
    EXPECT_NEAR(hi, 3.0f, 1e-5f);
    // The cursor over a point and in the margins.
    const POINT p = clientOf(c, 0);
    mouse(c, WM_MOUSEMOVE, p);
    pump();
    // System cursors are shared, so loading the same one again returns the same handle and the two
    // can be compared directly.
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_SIZEALL));
    mouse(c, WM_MOUSEMOVE, POINT{3, 70});
    pump();
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_SIZENS));
    mouse(c, WM_MOUSEMOVE, POINT{100, 2});
    pump();
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_SIZEWE));
}

TEST_F(CurveControl, AddKeyByDoubleClick) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.8f, 0.8f}});
    const int w = c->backBuffer.width, h = height(c);
    mouse(c, WM_LBUTTONDBLCLK, POINT{w / 2, h / 4}, MK_LBUTTON);
    pump();
    ASSERT_EQ(c->marks.count, 9);
    // The new key takes points 3 to 5, so its key point is 4 and the former second key moves from
    // index 4 to 7. Six points become nine.
    EXPECT_EQ(c->current, 4);
    EXPECT_EQ(c->isSelected(4), 1);
    // The tolerance covers the rounding of the click to a whole pixel.
    EXPECT_NEAR(c->marks.data[4].x, 0.5f, 0.01f);
    EXPECT_TRUE(sawCode(4));
    // Between keys it keeps the order.
    EXPECT_LT(c->marks.data[1].x, c->marks.data[4].x);
    EXPECT_LT(c->marks.data[4].x, c->marks.data[7].x);
}

}  // namespace
