// The window framework: binding objects to windows, the live-window list,
// class registration, message dispatch and the back buffer.
#include "kelto_render_max/utils/ciwnd.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/win/win32_user_testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace CDLUtils;

namespace {

// Records what the framework hands it.
class Probe : public CIWnd {
public:
    // Raised by the constructor and lowered by the destructor, which lets a test see the framework
    // delete an object it holds no pointer to.
    static int live;
    // Static because makeProbe takes no arguments. The constructor copies it, so it must be set
    // before an object is made; later changes leave existing probes alone.
    static bool bufferForNew;

    Probe() : useBuffer(bufferForNew ? 1 : 0) { ++live; }
    ~Probe() override { --live; }

    int UseBackBuffer() override { return useBuffer; }
    void OnNcCreate(CREATESTRUCT*) override { log("nccreate"); }
    void OnCreate(CREATESTRUCT*) override { log("create"); }
    void OnDestroy() override { log("destroy"); }
    // Fills the whole buffer with one colour, so a test can tell from the window's pixels whether
    // this ran. Without a buffer it just counts.
    void OnPaint(PAINTSTRUCT*) override {
        ++paints;
        if (backBuffer.pixels)
            for (int i = 0; i < backBuffer.width * backBuffer.height; ++i) backBuffer.pixels[i] = paintColor;
    }
    HBRUSH OnCtlColorStatic(HWND, HDC) override { return ctlBrush; }
    void OnMouseMove(POINT p, int keys) override { mouse("move", p, keys); }
    void OnLButtonDown(POINT p, int keys) override { mouse("ldown", p, keys); }
    void OnMButtonDown(POINT p, int keys) override { mouse("mdown", p, keys); }
    void OnRButtonDown(POINT p, int keys) override { mouse("rdown", p, keys); }
    void OnLButtonUp(POINT p, int keys) override { mouse("lup", p, keys); }
    void OnMButtonUp(POINT p, int keys) override { mouse("mup", p, keys); }
    void OnRButtonUp(POINT p, int keys) override { mouse("rup", p, keys); }
    void OnLButtonDblClk(POINT p, int keys) override { mouse("ldbl", p, keys); }
    // The delta is kept apart from the event text, which has the same form for all mouse messages.
    void OnMouseWheel(POINT p, int keys, int delta) override {
        mouse("wheel", p, keys);
        lastDelta = delta;
    }
    void OnSize(int w, int h, int type) override {
        log("size " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(type));
    }
    void OnCommand(int id) override { log("command " + std::to_string(id)); }
    int OnSetCursor(HWND, int hit, int mouseMessage) override {
        log("cursor " + std::to_string(hit) + " " + std::to_string(mouseMessage));
        return cursorAnswer;
    }
    void OnKeyDown(int key, int flags) override { log("keydown " + std::to_string(key) + " " + std::to_string(flags)); }
    void OnKeyUp(int key, int flags) override { log("keyup " + std::to_string(key) + " " + std::to_string(flags)); }
    void OnChar(int c, int flags) override { log("char " + std::to_string(c) + " " + std::to_string(flags)); }
    void OnTimer(UINT_PTR id) override { log("timer " + std::to_string(id)); }
    // Returning 1 ends the handling of the message. A rewrite goes through the pointer and returns
    // 0, so dispatch continues with the new message number and the same parameters.
    int PreTranslateMessage(UINT* message, WPARAM*, LPARAM*) override {
        if (*message == consume) return 1;
        if (rewriteFrom && *message == rewriteFrom) *message = rewriteTo;
        return 0;
    }

    void log(const std::string& e) { events.push_back(e); }
    void mouse(const char* what, POINT p, int keys) {
        log(std::string(what) + " " + std::to_string(p.x) + "," + std::to_string(p.y) + " " + std::to_string(keys));
    }
    // Looks for an exact text anywhere in the record, so it says nothing about order or about how
    // often the event came.
    bool saw(const std::string& e) const {
        for (const std::string& x : events)
            if (x == e) return true;
        return false;
    }

    int useBuffer;
    int paints = 0;
    // RGB puts red in the lowest byte, so this is 0x001E140A, the layout the buffer uses.
    uint32_t paintColor = RGB(10, 20, 30);
    HBRUSH ctlBrush = nullptr;
    int cursorAnswer = 0;
    // A value that none of the messages sent here has, so nothing is consumed until a test sets
    // it. For rewriteFrom, 0 means off.
    UINT consume = 0xFFFFFFFF;
    UINT rewriteFrom = 0, rewriteTo = 0;
    int lastDelta = 0;
    std::vector<std::string> events;
};
int Probe::live = 0;
bool Probe::bufferForNew = true;

// The nothrow form returns null when memory runs out instead of throwing through the framework.
CIWnd* makeProbe() { return new (std::nothrow) Probe; }

// Counts are compared with those taken in SetUp and not with zero, so a test depends on its own
// changes alone.
class CIWndTest : public ::testing::Test {
protected:
    void SetUp() override {
        Probe::bufferForNew = true;
        liveAtStart = Probe::live;
        listAtStart = CIWnd::windowList().count;
    }
    void TearDown() override {
        // Probes local to the test body are gone by now. Destroying the windows that remain must
        // delete their factory objects, so this has to come before the two counts are compared.
        winstub::destroyThreadWindows();
        EXPECT_EQ(Probe::live, liveAtStart) << "factory objects go with their windows";
        EXPECT_EQ(CIWnd::windowList().count, listAtStart);
        Probe::bufferForNew = true;
    }
    // Requires strictly rising handles, so a window listed twice fails as well. The handles are
    // compared as integers, because ordering unrelated pointers is not well defined. Lists with
    // fewer than two entries pass.
    static bool sorted() {
        const CIWnd::WLIST& list = CIWnd::windowList();
        for (int i = 1; i < list.count; ++i)
            if (reinterpret_cast<uintptr_t>(list.data[i - 1]->hWnd) >= reinterpret_cast<uintptr_t>(list.data[i]->hWnd))
                return false;
        return true;
    }
    int liveAtStart = 0;
    int listAtStart = 0;
};

// --- binding and lifetime -------------------------------------------------------------

TEST_F(CIWndTest, SecondCreateAnswersFalseAndKeepsTheFirstWindow) {
    Probe p;
    ASSERT_TRUE(p.Create(200, 100, u"first", nullptr, WS_POPUP, 0, nullptr));
    HWND first = p.hWnd;
    EXPECT_EQ(CIWnd::findWindow(first), &p);
    // Marks an object that the caller supplied, as opposed to one made by a class factory; such an
    // object is not deleted with its window.
    EXPECT_TRUE(p.state & CIWnd::kHandedIn);
    EXPECT_FALSE(p.Create(50, 50, u"second", nullptr, WS_POPUP, 0, nullptr));
    EXPECT_EQ(p.hWnd, first);
    EXPECT_TRUE(IsWindow(first));
    std::vector<std::string> order = {"nccreate", "create"};
    // Fatal, because the next line takes iterators two events in. Later events are ignored, as
    // creation may send more messages.
    ASSERT_GE(p.events.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(p.events.begin(), p.events.begin() + 2), order);
}

// Create's width and height are those of the client area when a style is given. The positions
// compared are therefore client origins, since caption and frame make the outer rectangle larger.
TEST_F(CIWndTest, ClientAreaIsCentredOnTheParentOrTheDesktop) {
    Probe parent;
    ASSERT_TRUE(parent.Create(600, 400, u"parent", nullptr, WS_POPUP | WS_CAPTION, 0, nullptr));
    Probe child;
    ASSERT_TRUE(child.Create(200, 100, u"owned", parent.hWnd, WS_POPUP | WS_CAPTION | WS_THICKFRAME, 0, nullptr));
    RECT client;
    GetClientRect(child.hWnd, &client);
    EXPECT_EQ(client.right - client.left, 200);
    EXPECT_EQ(client.bottom - client.top, 100);
    // The middle of the 600 x 400 parent client. A 200 x 100 child must begin 100 to the left of
    // it and 50 above, once both points are in screen coordinates.
    POINT parentCentre = {300, 200}, childOrigin = {0, 0};
    ClientToScreen(parent.hWnd, &parentCentre);
    ClientToScreen(child.hWnd, &childOrigin);
    EXPECT_EQ(childOrigin.x, parentCentre.x - 100);
    EXPECT_EQ(childOrigin.y, parentCentre.y - 50);

    // Without a style the rectangle is used as it is; the desktop is 1920 x 1080.
    Probe alone;
    ASSERT_TRUE(alone.Create(400, 130, u"alone", nullptr, 0, WS_EX_TOOLWINDOW, nullptr));
    RECT r;
    GetWindowRect(alone.hWnd, &r);
    // 400 x 130 on the desktop gives left 760 and top 475.
    EXPECT_EQ(r.left, (1920 - 400) / 2);
    EXPECT_EQ(r.top, (1080 - 130) / 2);
    EXPECT_EQ(r.right - r.left, 400);
}

TEST_F(CIWndTest, HandedInObjectOutlivesItsWindowAndCanCreateAgain) {
    Probe p;
    ASSERT_TRUE(p.Create(100, 100, u"a", nullptr, WS_POPUP, 0, nullptr));
    HWND h = p.hWnd;
    ASSERT_TRUE(DestroyWindow(h));
    // The handle is cleared and the list entry removed when the window goes; otherwise the second
    // Create below would be refused as in the test before.
    EXPECT_EQ(p.hWnd, nullptr);
    EXPECT_EQ(CIWnd::findWindow(h), nullptr);
    EXPECT_TRUE(p.saw("destroy"));
    // The probe is on the stack, so the framework must leave it alive when its window is
    // destroyed.
    EXPECT_EQ(Probe::live, liveAtStart + 1);
    EXPECT_TRUE(p.Create(100, 100, u"again", nullptr, WS_POPUP, 0, nullptr));
    EXPECT_EQ(CIWnd::findWindow(p.hWnd), &p);
}

TEST_F(CIWndTest, DeletingTheObjectDestroysItsWindow) {
    // Kept outside the block, because the object and its hWnd are gone when the checks run.
    HWND h;
    {
        Probe p;
        ASSERT_TRUE(p.Create(100, 100, u"a", nullptr, WS_POPUP, 0, nullptr));
        h = p.hWnd;
    }
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(CIWnd::findWindow(h), nullptr);
}

TEST_F(CIWndTest, FactoryObjectsAreMadeAndDeletedWithTheirWindows) {
    ASSERT_TRUE(CIWnd::RegisterWndClass(nullptr, u"ProbeFactoryClass", makeProbe, nullptr));
    EXPECT_EQ(CIWnd::FindClassFactory(u"probefactoryclass"), &makeProbe) << "names ignore case";
    // The window is made directly through the system, without any object. The framework has to
    // call the registered factory while the window is being created.
    HWND h = CreateWindowExW(0, u"ProbeFactoryClass", u"made", WS_POPUP, 0, 0, 50, 40, nullptr, nullptr, nullptr,
                             nullptr);
    ASSERT_NE(h, nullptr);
    // The cast holds because this class was registered with makeProbe, which makes nothing but
    // Probe objects.
    Probe* made = static_cast<Probe*>(CIWnd::findWindow(h));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Probe::live, liveAtStart + 1);
    EXPECT_FALSE(made->state & CIWnd::kHandedIn);
    EXPECT_TRUE(made->saw("create"));
    // Deletes the probe too, so made must not be used from here on; the live count serves as the
    // proof.
    DestroyWindow(h);
    EXPECT_EQ(Probe::live, liveAtStart);
}

TEST_F(CIWndTest, ClassKeepsItsFirstBrush) {
    Probe::bufferForNew = false;  // the class background shows
    // The class and its first brush live for the whole process (also over
    // repeated runs of this test).
    static HBRUSH red = CreateSolidBrush(RGB(200, 0, 0));
    HBRUSH green = CreateSolidBrush(RGB(0, 200, 0));
    // Registering the same name again succeeds, but the brush from the first call stays in force.
    ASSERT_TRUE(CIWnd::RegisterWndClass(nullptr, u"ProbeBrushClass", makeProbe, red));
    EXPECT_TRUE(CIWnd::RegisterWndClass(nullptr, u"ProbeBrushClass", makeProbe, green));
    EXPECT_EQ(CIWnd::FindClassBrush(u"ProbeBrushClass"), red);
    HWND a = CreateWindowExW(0, u"ProbeBrushClass", u"a", WS_POPUP | WS_VISIBLE, 0, 0, 30, 20, nullptr, nullptr,
                             nullptr, nullptr);
    HWND b = CreateWindowExW(0, u"ProbeBrushClass", u"b", WS_POPUP | WS_VISIBLE, 40, 0, 30, 20, nullptr, nullptr,
                             nullptr, nullptr);
    winstub::Picture pa, pb;
    ASSERT_TRUE(winstub::captureWindow(a, &pa));
    ASSERT_TRUE(winstub::captureWindow(b, &pb));
    // A popup without a border is all client area, so each of its 600 pixels must have the first
    // brush's colour.
    EXPECT_EQ(pa.count(RGB(200, 0, 0)), size_t(30 * 20));
    EXPECT_EQ(pb.count(RGB(200, 0, 0)), size_t(30 * 20));
    DestroyWindow(a);
    DestroyWindow(b);
    // The class did not take green, so it can be deleted here. Red must stay valid for as long as
    // the class uses it.
    DeleteObject(green);
}

TEST_F(CIWndTest, RegistrationRefusesBadNames) {
    EXPECT_FALSE(CIWnd::RegisterWndClass(nullptr, nullptr, makeProbe, nullptr));
    EXPECT_FALSE(CIWnd::RegisterWndClass(nullptr, u"", makeProbe, nullptr));
    std::u16string longName(64, u'n');
    EXPECT_FALSE(CIWnd::RegisterWndClass(nullptr, longName.c_str(), makeProbe, nullptr));
    EXPECT_EQ(CIWnd::FindClassFactory(u"NoSuchClass"), nullptr);
}

TEST_F(CIWndTest, ListStaysSortedByHandle) {
    // The vector holds pointers, so its growth does not move the probes, whose addresses
    // findWindow has to return.
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 9; ++i) {
        probes.emplace_back(new Probe);
        ASSERT_TRUE(probes.back()->Create(20, 20, u"w", nullptr, WS_POPUP, 0, nullptr));
    }
    EXPECT_TRUE(sorted());
    for (auto& p : probes) EXPECT_EQ(CIWnd::findWindow(p->hWnd), p.get());
    // Removes two entries at different places, so the rest must close up without losing their
    // order: nine less two leaves seven.
    DestroyWindow(probes[4]->hWnd);
    DestroyWindow(probes[0]->hWnd);
    EXPECT_TRUE(sorted());
    EXPECT_EQ(CIWnd::windowList().count, listAtStart + 7);
    for (size_t i = 0; i < probes.size(); ++i) {
        // The two destroyed probes are still in the vector, but with a null handle.
        if (!probes[i]->hWnd) continue;
        EXPECT_EQ(CIWnd::findWindow(probes[i]->hWnd), probes[i].get());
    }
}

TEST_F(CIWndTest, ListThatCannotGrowRefusesTheWindowAndKeepsTheOthers) {
    std::vector<std::unique_ptr<Probe>> probes;
    // Fill the list to its capacity, so that the next window must grow it.
    while (CIWnd::windowList().count < CIWnd::windowList().capacity || probes.empty()) {
        probes.emplace_back(new Probe);
        ASSERT_TRUE(probes.back()->Create(20, 20, u"w", nullptr, WS_POPUP, 0, nullptr));
    }
    // Taken after the filling loop, so the failed Create must leave both numbers exactly as they
    // are here.
    const int listed = CIWnd::windowList().count;
    const size_t windows = winstub::liveWindowCount();
    Probe extra;
    bool made;
    {
        // The scope covers just the Create call; made is declared outside so that the checks run
        // with normal allocation again.
        kelto_test::FaultScope fault(-1);
        made = extra.Create(20, 20, u"no room", nullptr, WS_POPUP, 0, nullptr);
    }
    EXPECT_FALSE(made);
    EXPECT_EQ(extra.hWnd, nullptr);
    // The system window exists before it can be listed, so a refusal has to destroy it as well.
    EXPECT_EQ(winstub::liveWindowCount(), windows) << "no unbound window left behind";
    EXPECT_EQ(CIWnd::windowList().count, listed);
    for (auto& p : probes) EXPECT_EQ(CIWnd::findWindow(p->hWnd), p.get());
}

// --- dispatch ----------------------------------------------------------------------------

TEST_F(CIWndTest, MessagesReachTheirHandlers) {
    Probe p;
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    p.ctlBrush = brush;
    ASSERT_TRUE(p.Create(64, 32, u"d", nullptr, WS_POPUP, 0, nullptr));
    HWND h = p.hWnd;
    // One message per row with the text that Probe should record. Mouse coordinates and hit codes
    // are signed 16-bit halves: HTERROR arrives as -2 and x = -3 stays -3. The key flags are the
    // whole lParam, so 0x1E0001 is 30 * 65536 + 1 = 1966081.
    struct Case {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        const char* event;
        LRESULT result;
    } cases[] = {
        {WM_COMMAND, MAKEWPARAM(77, BN_CLICKED), 0, "command 77", 0},
        {WM_TIMER, 9, 0, "timer 9", 0},
        {WM_KEYDOWN, 'A', 0x1E0001, "keydown 65 1966081", 0},
        {WM_KEYUP, 'A', 7, "keyup 65 7", 0},
        {WM_CHAR, 'a', 3, "char 97 3", 0},
        {WM_SETCURSOR, WPARAM(h), MAKELPARAM(HTERROR, WM_MOUSEMOVE), "cursor -2 512", 0},
        {WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(5, 6), "ldbl 5,6 1", 0},
        {WM_MBUTTONDOWN, MK_MBUTTON, MAKELPARAM(1, 2), "mdown 1,2 16", 0},
        {WM_MBUTTONUP, 0, MAKELPARAM(1, 2), "mup 1,2 0", 0},
        {WM_RBUTTONUP, 0, MAKELPARAM(-3, 4), "rup -3,4 0", 0},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so an event left from creation or an earlier row cannot satisfy
        // the check.
        p.events.clear();
        EXPECT_EQ(SendMessageW(h, c.message, c.wParam, c.lParam), c.result) << c.event;
        EXPECT_TRUE(p.saw(c.event)) << c.event << " got " << (p.events.empty() ? "" : p.events.back());
    }
    // The brush returned by the handler has to become the result of the message, because that is
    // how the system receives it.
    EXPECT_EQ(SendMessageW(h, WM_CTLCOLORSTATIC, 0, 0), reinterpret_cast<LRESULT>(brush));
    p.cursorAnswer = 1;
    EXPECT_EQ(SendMessageW(h, WM_SETCURSOR, WPARAM(h), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)), 1);
    // The window goes first, since its handler still answers with this brush.
    DestroyWindow(h);
    DeleteObject(brush);
}

TEST_F(CIWndTest, PreTranslateMessageConsumesOrRewrites) {
    Probe p;
    ASSERT_TRUE(p.Create(64, 32, u"d", nullptr, WS_POPUP, 0, nullptr));
    p.consume = WM_KEYDOWN;
    // Drops the creation events, so an empty record afterwards means that no handler ran.
    p.events.clear();
    EXPECT_EQ(SendMessageW(p.hWnd, WM_KEYDOWN, 'A', 0), 0);
    EXPECT_TRUE(p.events.empty());
    p.rewriteFrom = WM_CHAR;
    p.rewriteTo = WM_KEYUP;
    SendMessageW(p.hWnd, WM_CHAR, 'B', 5);
    // Only the number changed: key 66 and flags 5 are those of the WM_CHAR that was sent.
    EXPECT_TRUE(p.saw("keyup 66 5"));
    EXPECT_FALSE(p.saw("char 66 5"));
}

TEST_F(CIWndTest, ButtonsTakeTheFocusAndTrackState) {
    Probe p;
    ASSERT_TRUE(p.Create(64, 32, u"m", nullptr, WS_POPUP | WS_VISIBLE, 0, nullptr));
    HWND h = p.hWnd;
    // Takes the focus away first, so finding it on h later must be the work of the button press.
    SetFocus(nullptr);
    winstub::mouseInput(h, WM_RBUTTONDOWN, 5, 6, MK_RBUTTON);
    winstub::mouseInput(h, WM_LBUTTONDOWN, 5, 6, MK_RBUTTON | MK_LBUTTON);
    winstub::pumpMessages();
    EXPECT_EQ(GetFocus(), h);
    // The mask keeps the button bits and leaves out others in the same field, such as kHandedIn.
    EXPECT_EQ(p.state & 7, CIWnd::kLeftDown | CIWnd::kRightDown);
    // A move without the right button clears its bit; moves never set bits.
    winstub::mouseInput(h, WM_MOUSEMOVE, 7, 8, MK_LBUTTON | MK_MBUTTON);
    winstub::pumpMessages();
    EXPECT_EQ(p.state & 7, CIWnd::kLeftDown);
    winstub::mouseInput(h, WM_LBUTTONUP, 7, 8, 0);
    winstub::pumpMessages();
    EXPECT_EQ(p.state & 7, 0);
    EXPECT_TRUE(p.saw("lup 7,8 0"));
}

// The flipped row is height - 1 - y: with 32 rows, row 0 becomes 31 and row 31 becomes 0. The
// column stays as it is.
TEST_F(CIWndTest, BottomUpBufferFlipsMouseRows) {
    Probe p;
    ASSERT_TRUE(p.Create(64, 32, u"m", nullptr, WS_POPUP | WS_VISIBLE, 0, nullptr));
    p.backBuffer.flags |= CIWnd::kBufferBottomUp;
    winstub::mouseInput(p.hWnd, WM_LBUTTONDOWN, 3, 0, MK_LBUTTON);
    winstub::mouseInput(p.hWnd, WM_MOUSEMOVE, 4, 31, MK_LBUTTON);
    winstub::pumpMessages();
    EXPECT_TRUE(p.saw("ldown 3,31 1"));
    EXPECT_TRUE(p.saw("move 4,0 1"));
    // Without a buffer nothing is flipped.
    Probe::bufferForNew = false;
    Probe q;
    ASSERT_TRUE(q.Create(64, 32, u"n", nullptr, WS_POPUP | WS_VISIBLE, 0, nullptr));
    // The flag alone must not flip anything; q was made with bufferForNew off and has no pixels.
    q.backBuffer.flags |= CIWnd::kBufferBottomUp;
    winstub::mouseInput(q.hWnd, WM_LBUTTONDOWN, 3, 0, MK_LBUTTON);
    winstub::pumpMessages();
    EXPECT_TRUE(q.saw("ldown 3,0 1"));
}

// Windows sends wheel positions in screen coordinates, unlike the other mouse messages. This
// window sits in the middle of the desktop, so an unconverted point would be far from 10,12. The 4
// is MK_SHIFT.
TEST_F(CIWndTest, WheelPointIsConvertedToClientCoordinates) {
    Probe p;
    ASSERT_TRUE(p.Create(64, 32, u"w", nullptr, WS_POPUP | WS_VISIBLE, 0, nullptr));
    winstub::mouseInput(p.hWnd, WM_MOUSEWHEEL, 10, 12, MK_SHIFT, -240);
    winstub::pumpMessages();
    EXPECT_TRUE(p.saw("wheel 10,12 4"));
    EXPECT_EQ(p.lastDelta, -240);
}

TEST_F(CIWndTest, SizeResizesTheBufferBeforeOnSize) {
    Probe p;
    ASSERT_TRUE(p.Create(64, 32, u"s", nullptr, WS_POPUP | WS_VISIBLE, 0, nullptr));
    EXPECT_EQ(p.backBuffer.width, 64);
    EXPECT_EQ(p.backBuffer.height, 32);
    // Cleared by hand, so the flag found after the move must have been set by the resize.
    p.backBuffer.flags &= ~CIWnd::kBufferDirty;
    MoveWindow(p.hWnd, 0, 0, 80, 50, TRUE);
    EXPECT_EQ(p.backBuffer.width, 80);
    EXPECT_EQ(p.backBuffer.height, 50);
    EXPECT_TRUE(p.backBuffer.flags & CIWnd::kBufferDirty);
    // The trailing 0 is SIZE_RESTORED. A popup without a frame has a client area as large as the
    // window.
    EXPECT_TRUE(p.saw("size 80x50 0"));
}

// --- back buffer and painting -----------------------------------------------------------

TEST(CIWndBuffer, NewObjectHasNoBufferAndResizeClampsToOnePixel) {
    // Needs no window: the buffer can be resized on an object that was not created yet.
    CIWnd w;
    EXPECT_EQ(w.hWnd, nullptr);
    EXPECT_EQ(w.blitTarget, &w);
    EXPECT_EQ(w.backBuffer.pixels, nullptr);
    EXPECT_EQ(w.backBuffer.flags, CIWnd::kBufferDirty);
    // Sizes are clamped to at least 1, so -1 cannot match a requested size and the first resize
    // cannot pass for an unchanged one.
    EXPECT_EQ(w.backBuffer.width, -1);
    EXPECT_EQ(w.backBuffer.height, -1);
    // One bad dimension collapses both: 0 x 50 gives 1 x 1, not 1 x 50. The last size is repeated
    // on purpose, because the flags are cleared before each call and the check after the loop sees
    // the effect of the repeat.
    struct Case {
        int w, h, ew, eh;
    } cases[] = {{0, 50, 1, 1}, {40, 0, 1, 1}, {-5, 9, 1, 1}, {7, 3, 7, 3}, {7, 3, 7, 3}};
    for (const Case& c : cases) {
        w.backBuffer.flags = 0;
        w.ResizeBackBuffer(c.w, c.h);
        ASSERT_NE(w.backBuffer.pixels, nullptr);
        EXPECT_EQ(w.backBuffer.width, c.ew);
        EXPECT_EQ(w.backBuffer.height, c.eh);
    }
    EXPECT_EQ(w.backBuffer.flags & CIWnd::kBufferDirty, 0) << "the same size changes nothing";
    // 65536 * 65536 is 2^32 pixels, which would wrap to 0 in 32 bits. The refusal must keep the 7
    // x 3 buffer.
    w.ResizeBackBuffer(1 << 16, 1 << 16);  // refused: far too large
    EXPECT_EQ(w.backBuffer.width, 7);
    EXPECT_NE(w.backBuffer.pixels, nullptr);
}

TEST_F(CIWndTest, PaintDrawsOnlyWhenDirtyAndAlwaysCopiesTheBuffer) {
    Probe p;
    ASSERT_TRUE(p.Create(16, 8, u"p", nullptr, WS_POPUP | WS_VISIBLE, 0, nullptr));
    winstub::Picture pic;
    InvalidateRect(p.hWnd, nullptr, TRUE);
    // Makes the paint happen at once, without a message loop. It clears the dirty flag after
    // OnPaint has filled the buffer.
    UpdateWindow(p.hWnd);
    EXPECT_EQ(p.paints, 1);
    EXPECT_EQ(p.backBuffer.flags & CIWnd::kBufferDirty, 0);
    ASSERT_TRUE(winstub::windowSurface(p.hWnd, &pic));
    // Pixels are 0x00BBGGRR in the buffer and arrive unchanged on the window.
    EXPECT_EQ(pic.count(RGB(10, 20, 30)), size_t(16 * 8));

    // Not dirty: the buffer is copied again without OnPaint.
    p.backBuffer.pixels[0] = RGB(255, 0, 0);
    // The red pixel was written straight into the buffer, so it can reach the window only by the
    // copy.
    InvalidateRect(p.hWnd, nullptr, TRUE);
    UpdateWindow(p.hWnd);
    EXPECT_EQ(p.paints, 1);
    ASSERT_TRUE(winstub::windowSurface(p.hWnd, &pic));
    EXPECT_EQ(pic.at(0, 0), RGB(255, 0, 0));

    p.backBuffer.flags |= CIWnd::kBufferDirty;
    // Setting the colour changes no pixels by itself; it shows only if the dirty flag brings
    // another OnPaint.
    p.paintColor = RGB(0, 0, 200);
    InvalidateRect(p.hWnd, nullptr, TRUE);
    UpdateWindow(p.hWnd);
    EXPECT_EQ(p.paints, 2);
    ASSERT_TRUE(winstub::windowSurface(p.hWnd, &pic));
    EXPECT_EQ(pic.count(RGB(0, 0, 200)), size_t(16 * 8));
}

TEST_F(CIWndTest, BufferGoesToTheBlitTarget) {
    Probe target, source;
    ASSERT_TRUE(target.Create(16, 8, u"t", nullptr, WS_POPUP | WS_VISIBLE, 0, nullptr));
    ASSERT_TRUE(source.Create(16, 8, u"s", nullptr, WS_POPUP | WS_VISIBLE, 0, nullptr));
    // The target paints itself first, so its own colour is what the source has to replace. Both
    // are 16 x 8, so the copy must cover all 128 pixels.
    target.paintColor = RGB(1, 1, 1);
    InvalidateRect(target.hWnd, nullptr, TRUE);
    UpdateWindow(target.hWnd);
    source.blitTarget = &target;
    source.paintColor = RGB(90, 80, 70);
    InvalidateRect(source.hWnd, nullptr, TRUE);
    UpdateWindow(source.hWnd);
    winstub::Picture pic;
    ASSERT_TRUE(winstub::windowSurface(target.hWnd, &pic));
    EXPECT_EQ(pic.count(RGB(90, 80, 70)), size_t(16 * 8));
}

TEST_F(CIWndTest, FocusFrameIsDrawnAroundAFocusedChild) {
    Probe::bufferForNew = false;
    Probe parent;
    ASSERT_TRUE(parent.Create(100, 60, u"parent", nullptr, WS_POPUP | WS_VISIBLE, 0, nullptr));
    Probe child;
    ASSERT_TRUE(child.Create(40, 20, u"child", parent.hWnd, WS_CHILD | WS_VISIBLE, 0, nullptr));
    RECT r;
    GetWindowRect(child.hWnd, &r);
    // Converts the rectangle as two points from the screen, given as null, to the parent's client
    // area. (100 - 40) / 2 and (60 - 20) / 2 give the expected 30 and 20.
    MapWindowPoints(nullptr, parent.hWnd, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, 30) << "a child is centred in its parent's client coordinates";
    EXPECT_EQ(r.top, 20);
    // Finishes any pending paint before the first picture, so the difference between the two comes
    // from the focus change.
    UpdateWindow(parent.hWnd);
    winstub::Picture before, after;
    ASSERT_TRUE(winstub::windowSurface(parent.hWnd, &before));
    SetFocus(child.hWnd);
    ASSERT_TRUE(winstub::windowSurface(parent.hWnd, &after));
    size_t changed = 0;
    // The frame lies one pixel outside the child, on the parent's surface: row 19, columns 29 to
    // 70. One changed pixel is enough, so the line may be dotted.
    for (int x = r.left - 1; x <= r.right; ++x)
        changed += before.at(x, r.top - 1) != after.at(x, r.top - 1);
    EXPECT_GT(changed, 0u) << "the frame line above the child";
    EXPECT_EQ(before.at(5, 5), after.at(5, 5)) << "nothing else";
    // Takes the child window with it, while both objects still exist to be told.
    DestroyWindow(parent.hWnd);
}

}  // namespace
