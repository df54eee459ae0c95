// The Birth rollout: the four curve controls bound to the curve tables,
// edits as named undo steps, the reset buttons and the group list.
#include "platform/win/win32_user.h"
#include "platform/win/win32_user_testing.h"
#include "tests/thinking_particles/tp_fixture.h"
#include "thinking_particles/tp_birth.h"

namespace {

using CDLUtils::CDiagramControl;
using Op = tplib::ThinkingParticleBirth;

// The map that rolloutProc forwards to. It is a global because a plain window procedure receives
// no fixture pointer; open() sets it before creating the dialog, so even the creation messages
// reach the map.
IParamMap2* currentMap = nullptr;

// The rollout dialog as the parameter map runs it: every message goes to the
// map's user dialog procedure.
LRESULT rolloutProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    // The result of DlgProc is dropped and the default procedure runs as well. The null test
    // covers messages that arrive after the map is closed, such as those sent while the windows
    // are destroyed.
    if (currentMap && currentMap->proc) currentMap->proc->DlgProc(0, currentMap, h, m, w, l);
    return DefWindowProcW(h, m, w, l);
}

// Builds a particle system with one Birth operator and three groups. Opening the dialog is left to
// the tests, so they can change the operator first. The fixture frees both operator and system
// itself; a test that deletes the operator must set op to null.
class BirthRollout : public tptest::TPScene {
protected:
    void SetUp() override {
        TPScene::SetUp();
        // A window class name can be registered only once per process, so the static runs this for
        // the first test and keeps the result for the later ones.
        static bool registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = rolloutProc;
            wc.lpszClassName = u"BirthRollout";
            return RegisterClassW(&wc) != 0 &&
                   CDLUtils::CIWnd::RegisterWndClass(nullptr, u"DiagramControl", &tplib::createDiagramControl,
                                                     nullptr);
        }();
        ASSERT_TRUE(registered);
        op = new Op();
        system = new TP_ParticleSystem();
        ASSERT_TRUE(system->AddOperator(op));
        // The order matters: it gives All, Fire and Smoke the combo indices 0, 1 and 2 that the
        // tests use.
        for (PGroup* g : {&all, &fire, &smoke}) system->AddGroup(g);
    }
    void TearDown() override {
        // Editing ends while the dialog still exists. The map is then forgotten before the windows
        // are destroyed, and the undo steps are dropped before the operator they were recorded on
        // is deleted.
        if (op) op->EndEditParams(nullptr, 1, nullptr);
        currentMap = nullptr;
        winstub::destroyThreadWindows();
        winstub::pumpMessages();
        theHold.Reset();
        delete system;
        if (op) op->DeleteThis();
        TPScene::TearDown();
    }

    // Opens the rollout and builds its dialog: the four curve controls, one
    // further control, the group combo and the reset buttons.
    void open() {
        op->BeginEditParams(nullptr, 0, nullptr);
        ASSERT_NE(op->pmap, nullptr);
        currentMap = op->pmap;
        dialog = CreateWindowExW(0, u"BirthRollout", u"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 800, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(dialog, nullptr);
        int y = 0;
        // The first four are the curve controls. 1200 is the further one, which has no curve table
        // behind it.
        for (int id : {1155, 1157, 1159, 1166, 1200}) {
            ASSERT_NE(CreateWindowExW(0, u"DiagramControl", u"", WS_CHILD | WS_VISIBLE, 0, y, 200, 150, dialog,
                                      reinterpret_cast<HMENU>(uintptr_t(id)), nullptr, nullptr),
                      nullptr);
            y += 150;
        }
        ASSERT_NE(CreateWindowExW(0, u"COMBOBOX", u"", WS_CHILD | WS_VISIBLE, 0, y, 100, 20, dialog,
                                  reinterpret_cast<HMENU>(uintptr_t(1164)), nullptr, nullptr),
                  nullptr);
        for (int id : {1156, 1158, 1160, 1167})
            CreateWindowExW(0, u"BUTTON", u"Reset", WS_CHILD | WS_VISIBLE, 0, y + 20, 40, 20, dialog,
                            reinterpret_cast<HMENU>(uintptr_t(id)), nullptr, nullptr);
        // A window made with CreateWindowExW gets no WM_INITDIALOG by itself, so it is sent by
        // hand once all the child controls exist.
        SendMessageW(dialog, WM_INITDIALOG, 0, 0);
        // The host refreshes the edited operator's rollout.
        op->EnumDyn(nullptr, TP_NOTIFY_REFRESH, nullptr);
        update();
    }
    // Brings the controls in line with the parameter block. Tests call it after a table changed by
    // some way other than the control, for example directly or by an undo.
    void update() {
        Interval valid = FOREVER;
        op->pmap->proc->Update(0, valid, op->pmap);
    }
    CDiagramControl* control(int id) {
        // The cast gives null when the window object is of another class, so a wrong id shows up
        // as a null control.
        return dynamic_cast<CDiagramControl*>(CDLUtils::CIWnd::findWindow(GetDlgItem(dialog, id)));
    }
    HWND combo() { return GetDlgItem(dialog, 1164); }

    Op* op = nullptr;
    TP_ParticleSystem* system = nullptr;
    PGroup all{u"All", nullptr, 0};
    PGroup fire{u"Fire", &all, 1};
    PGroup smoke{u"Smoke", &all, 2};
    HWND dialog = nullptr;
};

TEST_F(BirthRollout, OpeningBindsExactlyTheFourCurveControlsWithTheDefaultCurves) {
    open();
    Op::UIManager& ui = Op::uiManager;
    EXPECT_EQ(ui.edited, op);
    EXPECT_EQ(op->pmap->dialogId, 1508);
    EXPECT_EQ(op->pmap->category, 4000);
    EXPECT_EQ(std::u16string(op->pmap->title), u"Emberon TP Birth");
    ASSERT_EQ(ui.bindingCount(), 5);
    // The fifth control is in the binding table as well, but with parameter -1, and the loop
    // expects such a control to be disabled.
    const int params[] = {101, 103, 105, 107, -1};
    const int ids[] = {1155, 1157, 1159, 1166, 1200};
    for (int i = 0; i < 5; ++i) {
        const CDLUtils::DGManager::Binding* b = ui.findBinding(ids[i]);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->paramId, params[i]);
        EXPECT_EQ(b->pairId, -1);
        EXPECT_EQ(bool(IsWindowEnabled(b->hwnd)), params[i] >= 0) << ids[i];
    }
    EXPECT_EQ(ui.binding(5), nullptr) << "outside the table";
    EXPECT_EQ(ui.binding(-1), nullptr);
    for (int d = 0; d < 4; ++d) {
        CDiagramControl* c = control(tplib::kBirthDiagrams[d].control);
        ASSERT_NE(c, nullptr);
        // Nine marks are three keys of three points each: a handle, the key itself and the second
        // handle.
        ASSERT_EQ(c->marks.count, 9);
        for (int i = 0; i < 9; ++i) {
            const Point3 p = op->pblock->GetPoint3(tplib::kBirthDiagrams[d].curve, 0, i);
            EXPECT_EQ(c->marks.data[i].x, p.x);
            EXPECT_EQ(c->marks.data[i].y, p.y);
        }
    }
    // The group list of the system the dependents query found.
    EXPECT_EQ(ui.query.system, system);
    EXPECT_EQ(SendMessageW(combo(), CB_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(SendMessageW(combo(), CB_GETCURSEL, 0, 0), 0);
    // The item data holds the group pointer itself, which is how a selected index leads back to a
    // group.
    EXPECT_EQ(SendMessageW(combo(), CB_GETITEMDATA, 2, 0), reinterpret_cast<LRESULT>(&smoke));
}

TEST_F(BirthRollout, EditsBecomeNamedUndoSteps) {
    open();
    CDiagramControl* c = control(1155);
    ASSERT_NE(c, nullptr);
    // Index 4 is the middle key's own point, between its handles at 3 and 5. By default it lies at
    // x = 900, y = 1.
    const Point3 before = op->pblock->GetPoint3(tplib::kBirthTD, 0, 4);

    // A drag: begin, moves, end.
    c->notifyParent(CDLUtils::MultiPoint::kNotifyDragBegin, 0);
    EXPECT_TRUE(theHold.Holding());
    // The test moves the marks itself and sends the notifications by hand. Two moves inside one
    // begin and end must collapse into one step, so the undo goes back to the start and not to the
    // halfway point at +50.
    c->setMark(4, before.x + 50, 0.5f, false);
    c->notifyParent(CDLUtils::MultiPoint::kNotifyMoved, 4);
    c->setMark(4, before.x + 60, 0.75f, false);
    c->notifyParent(CDLUtils::MultiPoint::kNotifyMoved, 4);
    c->notifyParent(CDLUtils::MultiPoint::kNotifyDragEnd, 0);
    EXPECT_FALSE(theHold.Holding());
    ASSERT_EQ(theHold.NumUndoSteps(), 1);
    EXPECT_EQ(std::u16string(theHold.UndoStepName(0)), u"Diagram: drag");
    EXPECT_EQ(op->pblock->GetPoint3(tplib::kBirthTD, 0, 4), Point3(before.x + 60, 0.75f, 0));
    ASSERT_TRUE(theHold.Undo());
    EXPECT_EQ(op->pblock->GetPoint3(tplib::kBirthTD, 0, 4), before);
    ASSERT_TRUE(theHold.Redo());
    EXPECT_EQ(op->pblock->GetPoint3(tplib::kBirthTD, 0, 4), Point3(before.x + 60, 0.75f, 0));

    // A key added in the middle: three entries at the triple's place.
    update();
    c->setPointCount(12);
    // Runs downwards so that each source is read before it is overwritten: 11 takes 8, and so on
    // to 6, which takes 3. Going upwards, 9 would take the new value of 6. The dragged key moves
    // from 4 to 7.
    for (int i = 11; i >= 6; --i) c->setMark(i, c->marks.data[i - 3].x, c->marks.data[i - 3].y, false);
    c->setMark(3, 800, 0.2f, false);
    c->setMark(4, 810, 0.3f, false);
    c->setMark(5, 820, 0.4f, false);
    c->notifyParent(CDLUtils::MultiPoint::kNotifyAdded, 4);
    // Step 0 is the drag that was redone, so the added key is step 1.
    EXPECT_EQ(std::u16string(theHold.UndoStepName(1)), u"Diagram: add point");
    ASSERT_EQ(op->pblock->Count(tplib::kBirthTD), 12);
    EXPECT_EQ(op->pblock->GetPoint3(tplib::kBirthTD, 0, 4), Point3(810, 0.3f, 0));
    EXPECT_EQ(op->pblock->GetPoint3(tplib::kBirthTD, 0, 7), Point3(before.x + 60, 0.75f, 0));
    ASSERT_TRUE(theHold.Undo());
    EXPECT_EQ(op->pblock->Count(tplib::kBirthTD), 9);

    // Load and clear rewrite the table in one step each.
    c->setPointCount(6);
    for (int i = 0; i < 6; ++i) c->setMark(i, float(i), float(i) * 0.1f, false);
    // The last argument tells the two replacements apart: 1 is recorded as a load, 0 as a clear.
    c->notifyParent(CDLUtils::MultiPoint::kNotifyReplaced, 1);
    EXPECT_EQ(std::u16string(theHold.UndoStepName(theHold.NumUndoSteps() - 1)), u"Load points");
    EXPECT_EQ(op->pblock->Count(tplib::kBirthTD), 6);
    EXPECT_EQ(op->pblock->GetPoint3(tplib::kBirthTD, 0, 5), Point3(5, 0.5f, 0));
    c->setPointCount(0);
    c->notifyParent(CDLUtils::MultiPoint::kNotifyReplaced, 0);
    EXPECT_EQ(std::u16string(theHold.UndoStepName(theHold.NumUndoSteps() - 1)), u"Clear points");
    EXPECT_EQ(op->pblock->Count(tplib::kBirthTD), 0);
    ASSERT_TRUE(theHold.Undo());
    EXPECT_EQ(op->pblock->Count(tplib::kBirthTD), 6);

    // A numeric edit, and notifications of unbound or unknown controls.
    update();
    // The clear had left the control without marks. The undo restored the table's six entries, and
    // the update shows them again.
    ASSERT_EQ(c->marks.count, 6);
    c->setMark(2, 2.5f, 0.9f, false);
    c->notifyParent(CDLUtils::MultiPoint::kNotifyEdited, 2);
    EXPECT_EQ(std::u16string(theHold.UndoStepName(theHold.NumUndoSteps() - 1)), u"Diagram: numeric edit");
    EXPECT_EQ(op->pblock->GetPoint3(tplib::kBirthTD, 0, 2), Point3(2.5f, 0.9f, 0));
    // Neither of the next two notifications may add a step or leave a hold open: control 1200 has
    // no parameter, and the table has only six entries.
    const int steps = theHold.NumUndoSteps();
    control(1200)->notifyParent(CDLUtils::MultiPoint::kNotifyReplaced, 1);
    c->notifyParent(CDLUtils::MultiPoint::kNotifyMoved, 400);  // beyond the table: nothing written
    EXPECT_EQ(theHold.NumUndoSteps(), steps);
    EXPECT_FALSE(theHold.Holding());
}

// A mouse drag of a key: one step, the cursor confined while it lasts; a
// drag that loses the capture ends the same way.
TEST_F(BirthRollout, MouseDragIsOneStepAndLosingTheCaptureEndsIt) {
    open();
    CDiagramControl* c = control(1155);
    HWND w = GetDlgItem(dialog, 1155);
    // Takes y counted from the bottom of the back buffer and flips it to the window's top-down y.
    // With a height of 150, y = 100 becomes 49, so a smaller y lies lower in the window. A failed
    // ASSERT here leaves only the lambda, not the test.
    auto mouse = [&](UINT message, POINT p, WPARAM keys) {
        ASSERT_TRUE(winstub::mouseInput(w, message, p.x, c->backBuffer.height - 1 - p.y, keys, 0));
        winstub::pumpMessages();
    };
    const Point3 before = op->pblock->GetPoint3(tplib::kBirthTD, 0, 4);
    POINT p;
    c->pointToClient(&p, 4);
    mouse(WM_LBUTTONDOWN, p, MK_LBUTTON);
    ASSERT_TRUE(theHold.Holding());
    RECT clip;
    GetClipCursor(&clip);
    RECT box;
    GetWindowRect(w, &box);
    // While the key is dragged, the clip rectangle has to match the control's own window, not the
    // dialog's.
    EXPECT_EQ(clip.left, box.left);
    EXPECT_EQ(clip.bottom, box.bottom);
    mouse(WM_MOUSEMOVE, POINT{p.x + 3, p.y - 20}, MK_LBUTTON);
    mouse(WM_LBUTTONUP, POINT{p.x + 3, p.y - 20}, 0);
    EXPECT_FALSE(theHold.Holding());
    GetClipCursor(&clip);
    EXPECT_LT(clip.left, -30000) << "the cursor is free again";
    ASSERT_EQ(theHold.NumUndoSteps(), 1);
    EXPECT_EQ(std::u16string(theHold.UndoStepName(0)), u"Diagram: drag");
    // Only a change is checked, since the exact value depends on how the control scales pixels.
    EXPECT_NE(op->pblock->GetPoint3(tplib::kBirthTD, 0, 4).y, before.y);
    ASSERT_TRUE(theHold.Undo());
    EXPECT_EQ(op->pblock->GetPoint3(tplib::kBirthTD, 0, 4), before);

    update();
    // The undo moved the key back, so its position is worked out again before the second drag.
    c->pointToClient(&p, 4);
    mouse(WM_LBUTTONDOWN, p, MK_LBUTTON);
    mouse(WM_MOUSEMOVE, POINT{p.x, p.y - 20}, MK_LBUTTON);
    ASSERT_TRUE(theHold.Holding());
    SetCapture(dialog);  // a modal box takes the mouse
    winstub::pumpMessages();
    EXPECT_FALSE(theHold.Holding()) << "the hold is closed";
    GetClipCursor(&clip);
    EXPECT_LT(clip.left, -30000);
    // The interrupted drag is kept as a step. The count is still 1 because the first drag was
    // undone before it.
    EXPECT_EQ(theHold.NumUndoSteps(), 1);
    ReleaseCapture();
    // The button comes up after the capture is gone, and this late message must not open a hold
    // again.
    mouse(WM_LBUTTONUP, POINT{p.x, p.y - 20}, 0);
    EXPECT_FALSE(theHold.Holding());
}

TEST_F(BirthRollout, UpdateShowsTablesEditedOutsideAndResetButtonsRestoreTheDefaults) {
    open();
    // Writes the block directly, behind the control's back, so the three points appear only after
    // update().
    op->pblock->SetCount(tplib::kBirthSD, 3);
    for (int i = 0; i < 3; ++i) op->pblock->SetValue(tplib::kBirthSD, 0, Point3(float(i), 1, 0), i);
    update();
    CDiagramControl* c = control(1157);
    ASSERT_EQ(c->marks.count, 3);
    EXPECT_EQ(c->marks.data[2].x, 2.0f);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(1158, BN_CLICKED), 0);
    ASSERT_EQ(op->pblock->Count(tplib::kBirthSD), 9);
    // The middle key of the default S curve: half of a range that ends at 1.
    EXPECT_NEAR(op->pblock->GetPoint3(tplib::kBirthSD, 0, 4).x, 0.5f, 1e-6f);
    update();
    EXPECT_EQ(c->marks.count, 9);
    // Another diagram's button leaves S alone.
    op->pblock->SetCount(tplib::kBirthVD, 0);
    // 1156 belongs to a different curve, so the emptied V table has to stay empty until its own
    // button, 1160, restores the nine points.
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(1156, BN_CLICKED), 0);
    EXPECT_EQ(op->pblock->Count(tplib::kBirthVD), 0);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(1160, BN_CLICKED), 0);
    EXPECT_EQ(op->pblock->Count(tplib::kBirthVD), 9);
}

TEST_F(BirthRollout, GroupComboSetsTheEditedOperatorsGroup) {
    // Set before opening, so the combo has to start on the operator's group instead of on index 0.
    op->group = &fire;
    open();
    EXPECT_EQ(SendMessageW(combo(), CB_GETCURSEL, 0, 0), 1);
    SendMessageW(combo(), CB_SETCURSEL, 2, 0);
    // CB_SETCURSEL sends no CBN_SELCHANGE to the parent, so the test sends the notification a
    // user's choice would cause.
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(1164, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo()));
    EXPECT_EQ(op->group, &smoke);
    SendMessageW(combo(), CB_SETCURSEL, 0, 0);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(1164, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo()));
    EXPECT_EQ(op->group, nullptr) << "index 0 means none";
    // A default group offered by the host shows in the list.
    op->EnumDyn(nullptr, TP_NOTIFY_DEFAULT_GROUP, &fire);
    // The offer is taken because the operator has no group at this point; one that already had a
    // group would keep it.
    EXPECT_EQ(op->group, &fire);
    EXPECT_EQ(SendMessageW(combo(), CB_GETCURSEL, 0, 0), 1);
    // An operator deleted while it is edited is forgotten.
    op->EndEditParams(nullptr, 1, nullptr);
    EXPECT_EQ(op->pmap, nullptr);
    EXPECT_EQ(Op::uiManager.edited, op) << "closing keeps the edited operator";
    // The dialog window outlives the map, so the pointer is cleared before any further message can
    // be forwarded to it.
    currentMap = nullptr;
    op->DeleteThis();
    // Keeps TearDown from ending the edit and deleting the operator a second time.
    op = nullptr;
    // uiManager is shared by all Birth operators and outlives this one, so a pointer left here
    // would dangle.
    EXPECT_EQ(Op::uiManager.edited, nullptr);
}

}  // namespace
