// The rollouts built from the library's dialog tables: every control of the
// table, the parameters shown in them, the user's changes written back as
// undo steps, the node pick, and the Birth rollout's own controls.
#include "platform/max/max_interface_testing.h"
#include "platform/win/win32_user.h"
#include "platform/win/win32_user_testing.h"
#include "tests/thinking_particles/tp_fixture.h"
#include "thinking_particles/tp_birth.h"
#include "thinking_particles/tp_resources.h"

#include <functional>

namespace {

using Op = tplib::ThinkingParticleBirth;
using CDLUtils::CDiagramControl;

// Opens the operators' rollouts on a simulated window system, works their controls with window
// messages and compares the controls with the parameter blocks in both directions. The fixture
// attaches the library's module first, because the dialogs and the curve control's window class
// come from it; openBirth then builds the Birth dialog. Small helpers read a control's text, class
// or spinner value, and the undo stack shows how a change was recorded. Op::uiManager is shared by
// the Birth operators, so the order in which rollouts open and close decides whose controls it is
// bound to.
std::u16string textOf(HWND h) {
    WCHAR buf[128] = {};
    GetWindowTextW(h, buf, 128);
    return buf;
}

std::u16string classOf(HWND h) {
    WCHAR buf[64] = {};
    GetClassNameW(h, buf, 64);
    return buf;
}

float spinnerValue(HWND dialog, int id) {
    // The start value of -1 survives if no control answers, so an absent spinner can't pass for
    // one that shows 0. The pointer to a local is fine because SendDlgItemMessageW returns after
    // the message is handled.
    float v = -1;
    SendDlgItemMessageW(dialog, id, CC_SPINNER_GETVALUE, 0, reinterpret_cast<LPARAM>(&v));
    return v;
}

class RolloutDialog : public tptest::TPScene {
protected:
    void SetUp() override {
        TPScene::SetUp();
        // moduleInstance is global to the library, so the old value is kept here and put back in
        // TearDown.
        saved = tplib::moduleInstance;
        // The library as the host loads it: its module, its window class and
        // its resources.
        tplib::DllMain(module, DLL_PROCESS_ATTACH, nullptr);
        setFrameLoader(&loader);
        // Starts each test with an empty undo stack.
        theHold.Reset();
        birth = new Op();
        system = new TP_ParticleSystem();
        ASSERT_TRUE(system->AddOperator(birth));
        for (PGroup* g : {&all, &fire}) system->AddGroup(g);
    }
    void TearDown() override {
        // Closes the rollout while its operator still exists. Tests that leave the Birth rollout
        // open rely on this, and it also runs when none is open.
        birth->EndEditParams(nullptr, 1, nullptr);
        delete system;
        // The test deletes the operator itself, after the system that lists it.
        birth->DeleteThis();
        winstub::destroyThreadWindows();
        // Pumped after the windows are destroyed, so messages still queued are handled before the
        // next test.
        winstub::pumpMessages();
        theHold.Reset();
        winstub::unregisterModuleResources(module);
        tplib::moduleInstance = saved;
        TPScene::TearDown();
    }
    HWND openBirth() {
        birth->BeginEditParams(nullptr, 0, nullptr);
        // Null when no rollout was created, which the tests check before they use the dialog.
        return birth->pmap ? birth->pmap->GetHWnd() : nullptr;
    }

    HINSTANCE module = reinterpret_cast<HINSTANCE>(uintptr_t(0x7a000));
    HINSTANCE saved = nullptr;
    Op* birth = nullptr;
    TP_ParticleSystem* system = nullptr;
    PGroup all{u"All", nullptr, 0};
    // Fire is the child of All. SetUp adds All first, so Fire is entry 1 of the rollout's group
    // list.
    PGroup fire{u"Fire", &all, 1};
};

TEST_F(RolloutDialog, EveryDialogHasTheControlsOfItsTable) {
    tplib::ThinkingParticleForce force;
    tplib::ThinkingParticleSample sample;
    force.BeginEditParams(nullptr, 0, nullptr);
    sample.BeginEditParams(nullptr, 0, nullptr);
    struct Row {
        IParamMap2* map;
        int dialog;
    };
    const HWND b = openBirth();
    ASSERT_NE(b, nullptr);
    const Row rows[] = {{birth->pmap, 1508}, {force.pmap, 1509}, {sample.pmap, 1507}};
    for (const Row& r : rows) {
        ASSERT_NE(r.map, nullptr);
        HWND dialog = r.map->GetHWnd();
        ASSERT_NE(dialog, nullptr) << r.dialog;
        EXPECT_EQ(GetWindowLongW(dialog, GWL_STYLE) & WS_CHILD, LONG(WS_CHILD));
        const tplib::DialogTable* table = tplib::findDialogTable(r.dialog);
        ASSERT_NE(table, nullptr);
        // The count catches controls that are not in the table, and the loop over the items
        // catches table entries that have no control.
        int children = 0;
        for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) ++children;
        EXPECT_EQ(children, table->count);
        for (int i = 0; i < table->count; ++i) {
            const tplib::DialogItem& item = table->items[i];
            // A negative id does not single out one control, so such items are counted above but
            // not looked up.
            if (item.id < 0) continue;
            HWND c = GetDlgItem(dialog, item.id);
            ASSERT_NE(c, nullptr) << r.dialog << " " << item.id;
            EXPECT_EQ(classOf(c), std::u16string(item.className)) << item.id;
        }
    }
    // Force: the values of its block, the empty pick.
    HWND fd = force.pmap->GetHWnd();
    // The same value is checked twice, in the spinner as a float and in the edit field as text
    // without decimals.
    EXPECT_EQ(spinnerValue(fd, 1093), 100.0f);
    EXPECT_EQ(textOf(GetDlgItem(fd, 1092)), u"100");
    EXPECT_EQ(SendDlgItemMessageW(fd, 1081, BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(SendDlgItemMessageW(fd, 1082, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_EQ(textOf(GetDlgItem(sample.pmap->GetHWnd(), 1091)), u"None");
    // TearDown closes only the Birth rollout, so these two are closed before their local operators
    // go out of scope. The handle fd was saved earlier because pmap is null from here on.
    force.EndEditParams(nullptr, 1, nullptr);
    sample.EndEditParams(nullptr, 1, nullptr);
    EXPECT_EQ(force.pmap, nullptr);
    EXPECT_FALSE(IsWindow(fd)) << "closing the rollout takes its dialog";
}

TEST_F(RolloutDialog, BirthShowsItsBlockAndBindsTheFourCurves) {
    HWND d = openBirth();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(spinnerValue(d, 1162), 100.0f);
    EXPECT_EQ(spinnerValue(d, 1169), 25.0f);
    EXPECT_EQ(textOf(GetDlgItem(d, 1144)), u"25");
    EXPECT_EQ(SendDlgItemMessageW(d, 1001, BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(SendDlgItemMessageW(d, 1002, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    const int checks[] = {1080, 1081, 1082, 1083};
    // The first two boxes start checked and the last two unchecked, which the tests that click
    // them depend on.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(SendDlgItemMessageW(d, checks[i], BM_GETCHECK, 0, 0), i < 2 ? BST_CHECKED : BST_UNCHECKED);
    HWND combine = GetDlgItem(d, 1163);
    ASSERT_EQ(SendMessageW(combine, CB_GETCOUNT, 0, 0), 3);
    const char16_t* items[] = {u"Add", u"Multiply", u"Biggest"};
    for (int i = 0; i < 3; ++i) {
        WCHAR buf[32] = {};
        SendMessageW(combine, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(buf));
        EXPECT_EQ(std::u16string(buf), items[i]);
    }
    EXPECT_EQ(SendMessageW(combine, CB_GETCURSEL, 0, 0), 0);

    // The four curve controls and nothing else are bound, showing the curves.
    Op::UIManager& ui = Op::uiManager;
    // The count rules out extra bindings; the loop then finds the four expected ones by control
    // id.
    ASSERT_EQ(ui.bindingCount(), 4);
    for (const tplib::BirthDiagram& bd : tplib::kBirthDiagrams) {
        const CDLUtils::DGManager::Binding* b = ui.findBinding(bd.control);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->paramId, bd.curve);
        // The cast gives null both for a window without a wrapper object and for a wrapper of
        // another class.
        auto* c = dynamic_cast<CDiagramControl*>(CDLUtils::CIWnd::findWindow(GetDlgItem(d, bd.control)));
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->marks.count, 9);
        // Mark 4 is the middle one of nine, so a curve that was shifted or only partly loaded is
        // likely to show here.
        EXPECT_EQ(c->marks.data[4].x, birth->pblock->GetPoint3(bd.curve, 0, 4).x);
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, bd.control)));
    }
    // The group list of the particle system.
    HWND groups = GetDlgItem(d, 1164);
    EXPECT_EQ(SendMessageW(groups, CB_GETCOUNT, 0, 0), 2);
    // CB_SETCURSEL does not notify the parent window, so the CBN_SELCHANGE that a user's choice
    // would cause is sent by hand.
    SendMessageW(groups, CB_SETCURSEL, 1, 0);
    SendMessageW(d, WM_COMMAND, MAKEWPARAM(1164, CBN_SELCHANGE), reinterpret_cast<LPARAM>(groups));
    EXPECT_EQ(birth->group, &fire);
    // A reset button of the real dialog.
    birth->pblock->SetCount(tplib::kBirthSD, 2);
    SendDlgItemMessageW(d, 1158, BM_CLICK, 0, 0);
    // The curve was cut to 2 points before the click, so a count of 9 can only come from the
    // reset.
    EXPECT_EQ(birth->pblock->Count(tplib::kBirthSD), 9);
}

TEST_F(RolloutDialog, UserChangesAreLimitedWrittenAndUndoneAsOneStep) {
    HWND d = openBirth();
    ASSERT_NE(d, nullptr);
    struct Case {
        const char* what;
        std::function<void()> act;
        ParamID id;
        float expected;  // read as float or int by the parameter's type
    };
    // Returns an action to be run later. The id and the value are captured by copy because the
    // parameters of spin are gone by the time the action runs.
    auto spin = [d](int id, float v) {
        return [d, id, v] { SendDlgItemMessageW(d, id, CC_SPINNER_USERVALUE, 0, reinterpret_cast<LPARAM>(&v)); };
    };
    // The cases run in order on one block, and each ends redone, so later ones start from earlier
    // results. The limits show in the numbers: 250 becomes 100, -5 becomes 0, 70000 becomes 65535
    // and -3 becomes 1. The seed appears twice, going to 65535 and then from there to 42, as 41.6
    // is rounded and not cut off.
    const Case cases[] = {
        {"check box", [d] { SendDlgItemMessageW(d, 1082, BM_CLICK, 0, 0); }, tplib::kBirthUseV, 1},
        {"check box off", [d] { SendDlgItemMessageW(d, 1080, BM_CLICK, 0, 0); }, tplib::kBirthUseT, 0},
        {"radio", [d] { SendDlgItemMessageW(d, 1002, BM_CLICK, 0, 0); }, tplib::kBirthRateType, 1},
        {"combo",
         [d] {
             SendDlgItemMessageW(d, 1163, CB_SETCURSEL, 2, 0);
             SendMessageW(d, WM_COMMAND, MAKEWPARAM(1163, CBN_SELCHANGE), LPARAM(GetDlgItem(d, 1163)));
         },
         tplib::kBirthCombine, 2},
        {"float spinner", spin(1147, 30.0f), tplib::kBirthLifespanVariation, 30.0f},
        {"float spinner above its range", spin(1151, 250.0f), tplib::kBirthSizeVariation, 100.0f},
        {"float spinner below its range", spin(1162, -5.0f), tplib::kBirthRatePercent, 0.0f},
        {"int spinner above its range", spin(1143, 70000.0f), tplib::kBirthSeed, 65535},
        {"int spinner below its range", spin(1145, -3.0f), tplib::kBirthLifespan, 1},
        {"int spinner rounds", spin(1143, 41.6f), tplib::kBirthSeed, 42},
    };
    for (const Case& c : cases) {
        // Clears the steps of the previous case, so the count below belongs to this change alone.
        theHold.Reset();
        // The getter has to match the parameter's type. Integers are compared as floats, which is
        // exact for values up to 65535.
        const bool isFloat = baseType(birth->pblock->GetParameterType(c.id)) == TYPE_FLOAT;
        auto read = [&] { return isFloat ? birth->pblock->GetFloat(c.id) : float(birth->pblock->GetInt(c.id)); };
        const float before = read();
        c.act();
        EXPECT_EQ(read(), c.expected) << c.what;
        // A control that wrote its value in two separate steps, such as once before and once after
        // limiting it, would fail here.
        ASSERT_EQ(theHold.NumUndoSteps(), 1) << c.what;
        EXPECT_EQ(std::u16string(theHold.UndoStepName(0)), u"Parameter Change");
        ASSERT_TRUE(theHold.Undo());
        EXPECT_EQ(read(), before) << c.what << ": undone";
        ASSERT_TRUE(theHold.Redo());
        EXPECT_EQ(read(), c.expected) << c.what << ": redone";
    }
    // The shown values follow the block.
    EXPECT_EQ(textOf(GetDlgItem(d, 1142)), u"42");
    EXPECT_EQ(SendDlgItemMessageW(d, 1002, BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(SendDlgItemMessageW(d, 1001, BM_GETCHECK, 0, 0), BST_UNCHECKED);
}

TEST_F(RolloutDialog, ThePickButtonTakesOnlySimulators) {
    HWND d = openBirth();
    ASSERT_NE(d, nullptr);
    INode* sim = simulator(dir.file("x.qer"));
    INode* plain = new INode(u"Box");
    nodes.push_back(plain);
    SendDlgItemMessageW(d, 1091, BM_CLICK, 0, 0);  // pick mode; the host hands in the node
    // A refused node has to leave both the block and the button text as they were.
    EXPECT_FALSE(birth->pmap->PickNode(tplib::kBirthNode, plain));
    EXPECT_EQ(birth->pblock->GetINode(tplib::kBirthNode), nullptr);
    EXPECT_EQ(textOf(GetDlgItem(d, 1091)), u"None");
    EXPECT_TRUE(birth->pmap->PickNode(tplib::kBirthNode, sim));
    EXPECT_EQ(birth->pblock->GetINode(tplib::kBirthNode), sim);
    EXPECT_EQ(textOf(GetDlgItem(d, 1091)), u"Simulator");
    // The node is a valid simulator, so the refusal comes from the parameter.
    EXPECT_FALSE(birth->pmap->PickNode(tplib::kBirthSeed, sim)) << "no pick button";
}

// Two Birth operators share the rollout manager: closing the rollout that
// opened last leaves no binding to its controls behind for the other one.
TEST_F(RolloutDialog, ClosingOneOfTwoBirthRolloutsDropsItsBindings) {
    HWND first = openBirth();
    ASSERT_NE(first, nullptr);
    Op* second = new Op();
    second->BeginEditParams(nullptr, 0, nullptr);
    ASSERT_NE(second->pmap, nullptr);
    HWND secondDialog = second->pmap->GetHWnd();
    ASSERT_NE(secondDialog, nullptr);
    // Opening the second rollout takes the shared manager over from the first; the parent of a
    // bound control tells which dialog it belongs to.
    EXPECT_EQ(Op::uiManager.edited, second);
    EXPECT_EQ(GetParent(Op::uiManager.binding(0)->hwnd), secondDialog);
    second->EndEditParams(nullptr, 1, nullptr);
    // Closing does not hand the manager back to the first rollout: there are no bindings until a
    // Birth rollout is opened again.
    EXPECT_EQ(Op::uiManager.bindingCount(), 0);
    second->DeleteThis();
    // The first rollout still works: a change updates it through the manager.
    SendDlgItemMessageW(first, 1083, BM_CLICK, 0, 0);
    // This box starts unchecked, so one click gives 1.
    EXPECT_EQ(birth->pblock->GetInt(tplib::kBirthUseF), 1);
    // Opened again, it binds its own controls anew.
    birth->EndEditParams(nullptr, 1, nullptr);
    HWND again = openBirth();
    ASSERT_NE(again, nullptr);
    // Up from 0 after the second rollout was closed.
    EXPECT_EQ(Op::uiManager.bindingCount(), 4);
}

// A reset button acts on the operator that owns the block of its rollout,
// also when another Birth operator was opened since.
TEST_F(RolloutDialog, ResetButtonsActOnTheOwnerOfTheirRolloutsBlock) {
    HWND first = openBirth();
    ASSERT_NE(first, nullptr);
    Op* second = new Op();
    second->BeginEditParams(nullptr, 0, nullptr);
    ASSERT_NE(second->pmap, nullptr);
    // Both curves are cut to 2 points, so a reset that reached the wrong operator would show as a
    // 9 in the wrong block.
    birth->pblock->SetCount(tplib::kBirthSD, 2);
    second->pblock->SetCount(tplib::kBirthSD, 2);
    // Clicked in the first dialog although the second one was opened last: birth goes from 2 to 9
    // and second stays at 2.
    SendDlgItemMessageW(first, 1158, BM_CLICK, 0, 0);
    EXPECT_EQ(birth->pblock->Count(tplib::kBirthSD), 9);
    EXPECT_EQ(second->pblock->Count(tplib::kBirthSD), 2);
    SendDlgItemMessageW(second->pmap->GetHWnd(), 1158, BM_CLICK, 0, 0);
    EXPECT_EQ(second->pblock->Count(tplib::kBirthSD), 9);
    // Closed and deleted here, since TearDown knows only birth.
    second->EndEditParams(nullptr, 1, nullptr);
    second->DeleteThis();
}

}  // namespace
