// The curve binding's numeric pair (two float parameters that show the
// current point) and its viewport redraw option.
#include "platform/max/max_interface_testing.h"
#include "platform/win/win32_user.h"
#include "platform/win/win32_user_testing.h"
#include "tests/thinking_particles/tp_fixture.h"
#include "thinking_particles/dg_manager.h"

namespace {

using CDLUtils::CDiagramControl;
using CDLUtils::MultiPoint;

const int kControl = 300;
const ParamID kCurve = 10, kPairX = 20, kPairY = 21;

// Only kPairX is handed to the binding, yet the tests expect kPairY to follow it, so the two IDs
// have to stay adjacent (20 and 21).
class PairManager : public CDLUtils::DGManager {
public:
    void bindControls(IParamMap2*) override { bindControl(kControl, kCurve, kPairX, 0); }
    // The manager is a member of the fixture, so it must not delete itself when it is told to go.
    void DeleteThis() override {}
};

// A window procedure is a plain function with no pointer to the fixture, so the map and the time
// reach it through these globals. A null map means that messages get the default handling only.
IParamMap2* currentMap = nullptr;
TimeValue currentTime = 0;

LRESULT dialogProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (currentMap && currentMap->proc) currentMap->proc->DlgProc(currentTime, currentMap, h, m, w, l);
    return DefWindowProcW(h, m, w, l);
}

class NumericPair : public tptest::TPScene {
protected:
    void SetUp() override {
        TPScene::SetUp();
        // Window classes belong to the process and a second registration of the same name fails,
        // so the initializer runs once for all the tests and its result is kept for each later
        // SetUp to check.
        static bool registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = dialogProc;
            wc.lpszClassName = u"PairDialog";
            return RegisterClassW(&wc) != 0 &&
                   CDLUtils::CIWnd::RegisterWndClass(nullptr, u"DiagramControl", &tplib::createDiagramControl,
                                                     nullptr);
        }();
        ASSERT_TRUE(registered);
        ASSERT_TRUE(desc.Param(kCurve, u"curve", TYPE_POINT3_TAB)
                        .Param(kPairX, u"x", TYPE_FLOAT)
                        .Param(kPairY, u"y", TYPE_FLOAT)
                        .Valid());
        block = new IParamBlock2(&desc);
        block->SetCount(kCurve, 3);
        // The points are (0, 0), (1, 0.5) and (2, 1); the expected pair values below come from
        // them.
        for (int i = 0; i < 3; ++i) block->SetValue(kCurve, 0, Point3(float(i), float(i) * 0.5f, 0), i);
        map = CreateRParamMap2(0, block, nullptr, nullptr, 999, u"", 0, &manager, nullptr, 0);
        ASSERT_NE(map, nullptr);
        // Set before the dialog exists, so that the messages of its creation already reach the
        // map's procedure.
        currentMap = map;
        dialog = CreateWindowExW(0, u"PairDialog", u"", WS_POPUP, 0, 0, 300, 300, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(CreateWindowExW(0, u"DiagramControl", u"", WS_CHILD | WS_VISIBLE, 0, 0, 200, 150, dialog,
                                  reinterpret_cast<HMENU>(uintptr_t(kControl)), nullptr, nullptr),
                  nullptr);
        // A window made with CreateWindowExW gets no WM_INITDIALOG of its own. It is sent by hand,
        // and only after the child exists, so that the handler can find the control by its ID.
        SendMessageW(dialog, WM_INITDIALOG, 0, 0);
        update();
        control = dynamic_cast<CDiagramControl*>(CDLUtils::CIWnd::findWindow(GetDlgItem(dialog, kControl)));
        ASSERT_NE(control, nullptr);
    }
    void TearDown() override {
        // Cleared first: destroying the windows sends more messages, and these must not reach a
        // map that is about to go. The map then goes before the block it shows.
        currentMap = nullptr;
        currentTime = 0;
        winstub::destroyThreadWindows();
        winstub::pumpMessages();
        DestroyRParamMap2(map);
        delete block;
        theHold.Reset();
        TPScene::TearDown();
    }
    void update(TimeValue t = 0) {
        Interval valid = FOREVER;
        manager.Update(t, valid, map);
    }
    float x() { return block->GetFloat(kPairX); }
    float y() { return block->GetFloat(kPairY); }

    ParamBlockDesc2 desc;
    IParamBlock2* block = nullptr;
    IParamMap2* map = nullptr;
    PairManager manager;
    HWND dialog = nullptr;
    CDiagramControl* control = nullptr;
};

TEST_F(NumericPair, IsEnabledOnlyWithACurrentPointAndShowsIt) {
    ASSERT_EQ(control->marks.count, 3);
    EXPECT_FALSE(map->IsEnabled(kPairX)) << "no current point";
    EXPECT_FALSE(map->IsEnabled(kPairY));
    control->setCurrent(1);
    update();
    EXPECT_TRUE(map->IsEnabled(kPairX));
    EXPECT_TRUE(map->IsEnabled(kPairY));

    struct Step {
        const char* what;
        int code;
        LONG_PTR value;
        float x, y;
    };
    // Moves the point in the control only; the table still holds (1, 0.5). The pair showing (4,
    // 0.25) therefore proves that it is read from the control.
    control->setMark(1, 4.0f, 0.25f, false);
    // The order matters: each row expects a pair different from the row before, so a notification
    // that did nothing would fail. The edit in row four, for example, has to bring back (4, 0.25)
    // after the zeros of row three.
    const Step steps[] = {
        {"the current point moved", MultiPoint::kNotifyMoved, 1, 4.0f, 0.25f},
        {"another current point", MultiPoint::kNotifyCurrent, 2, 2.0f, 1.0f},
        {"no current point", MultiPoint::kNotifyCurrent, -1, 0, 0},
        {"a numeric edit", MultiPoint::kNotifyEdited, 1, 4.0f, 0.25f},
        {"points loaded", MultiPoint::kNotifyReplaced, 1, 0, 0},
    };
    for (const Step& s : steps) {
        control->notifyParent(s.code, s.value);
        EXPECT_EQ(x(), s.x) << s.what;
        EXPECT_EQ(y(), s.y) << s.what;
    }
    // Another point moving leaves the pair alone.
    block->SetValue(kPairX, 0, 9.0f);
    // No point has an x of 9, so a write to the pair by mistake would show.
    control->notifyParent(MultiPoint::kNotifyMoved, 0);
    EXPECT_EQ(x(), 9.0f);

    // With numeric writes off an edit is not written.
    manager.options |= CDLUtils::DGManager::kNoNumericWrite;
    // The step count is compared as well as the value, since a refused edit must not leave an
    // empty undo step behind either.
    const int steps0 = theHold.NumUndoSteps();
    control->setMark(1, 5.0f, 0.5f, false);
    control->notifyParent(MultiPoint::kNotifyEdited, 1);
    EXPECT_EQ(theHold.NumUndoSteps(), steps0);
    EXPECT_EQ(x(), 9.0f);
}

TEST_F(NumericPair, TheRedrawOptionRedrawsTheViewportsAfterAcceptedEdits) {
    const int codes[] = {MultiPoint::kNotifyDragEnd, MultiPoint::kNotifyReplaced, MultiPoint::kNotifyViewChangeEnd};
    // Off comes first because nothing clears the option bit once it is set.
    for (bool on : {false, true}) {
        if (on) manager.options |= CDLUtils::DGManager::kRedrawViews;
        for (int code : codes) {
            // Read before the drag begins, so a redraw at the begin would count too: a whole drag
            // may cause one redraw, at its end.
            const int before = maxstub::viewRedraws();
            if (code == MultiPoint::kNotifyDragEnd) control->notifyParent(MultiPoint::kNotifyDragBegin, 0);
            control->notifyParent(code, 1);
            DWORD flags = 0;
            EXPECT_EQ(maxstub::viewRedraws(nullptr, &flags), before + (on ? 1 : 0)) << code;
            if (on) {
                EXPECT_EQ(flags, 8u);
            }
        }
    }
    EXPECT_FALSE(theHold.Holding());
}

// An animated table edited at a later time: the edit is written at the
// notification's time, so the control reads it back there.
TEST_F(NumericPair, EditsAreWrittenAndReadAtOneTime) {
    const TimeValue t = 480;
    block->SetValue(kCurve, t, Point3(1, 0.9f, 0), 1);  // a key at t
    // dialogProc passes this time on with each message. It has to equal the time given to
    // update(), or the edit would land at one time and be read at another.
    currentTime = t;
    update(t);
    // Makes sure that the control shows the key at 480 and not the 0.5 set at time 0.
    ASSERT_FLOAT_EQ(control->marks.data[1].y, 0.9f);
    struct Edit {
        const char* what;
        int code;
    };
    const Edit edits[] = {{"view change", MultiPoint::kNotifyViewChangeEnd},
                          {"numeric edit", MultiPoint::kNotifyEdited},
                          {"points loaded", MultiPoint::kNotifyReplaced}};
    // Each edit uses a new height (0.1, 0.2, 0.3), so a value left from the previous edit cannot
    // pass.
    float y = 0.1f;
    for (const Edit& e : edits) {
        control->setMark(1, 1.0f, y, false);
        control->notifyParent(e.code, 1);
        // Loads the control from the table again. An edit written at another time would be
        // replaced here by the old value at t.
        update(t);
        EXPECT_FLOAT_EQ(control->marks.data[1].y, y) << e.what;
        EXPECT_FLOAT_EQ(block->GetPoint3(kCurve, t, 1).y, y) << e.what;
        y += 0.1f;
    }
}

}  // namespace
