// User messages: logging, the dialog-thread and quiet-mode gates, the box's
// template, scripted presses on the live box, and the mute bits.
#include "kelto_render_max/utils/message_box.h"
#include "kelto_render_max/utils/ui_threads.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/max/max_interface_testing.h"
#include "platform/win/win32_shell_testing.h"
#include "platform/win/win32_threads_testing.h"
#include "platform/win/win32_user_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tests/support/picture_png.h"
#include "tests/utils/host_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace CDLUtils;

namespace {

// --- reading a template back ------------------------------------------------------

struct ParsedControl {
    // Distance from the start of the block, noted after the padding is skipped, so that the tests
    // can check the 4-byte alignment dialog items need.
    size_t offset;
    uint32_t helpId, exStyle, style;
    int16_t x, y, cx, cy;
    uint32_t id;
    // A mark of 0xFFFF says that a class atom follows in place of a class name. The parser relies
    // on that and reads one 16-bit value for each.
    uint16_t classMark, atom;
    std::u16string text;
    // Size of the creation data behind the control. The parser skips none, so it can only go on to
    // the next control when this is 0.
    uint16_t extra;
};

// The extended dialog template of Windows, field by field: a fixed head, then title and font, then
// the controls.
struct ParsedTemplate {
    uint16_t version, signature;
    uint32_t helpId, exStyle, style;
    uint16_t count;
    int16_t x, y, cx, cy;
    uint16_t menu, windowClass;
    std::u16string title;
    uint16_t pointSize, weight;
    uint8_t italic, charset;
    std::u16string face;
    std::vector<ParsedControl> controls;
    // Cleared when a skipped byte in front of a control is not 0, and never set again, so one bad
    // gap anywhere is kept.
    bool paddingZero = true;
};

// A cursor over a block whose length it does not know: it reads as far as the caller asks, so a
// malformed template would send it past the end. Positions count from the start of the block.
class Reader {
public:
    explicit Reader(const void* p) : base_(static_cast<const uint8_t*>(p)) {}
    template<class T>
    T get() {
        T v;
        // Copied rather than read through a pointer, because a 32-bit field may lie off its
        // natural boundary.
        std::memcpy(&v, base_ + pos_, sizeof v);
        pos_ += sizeof v;
        return v;
    }
    std::u16string text() {
        EXPECT_EQ(pos_ % 2, 0u) << "text off a 2-byte boundary";
        std::u16string s;
        // The closing zero is consumed but not stored, which leaves the cursor on the field after
        // the text.
        for (char16_t c; (c = get<char16_t>()) != 0;) s += c;
        return s;
    }
    // Skips to a 4-byte boundary; false when a skipped byte is not 0.
    bool align4() {
        bool zero = true;
        while (pos_ % 4) zero &= base_[pos_++] == 0;
        return zero;
    }
    size_t pos() const { return pos_; }

private:
    const uint8_t* base_;
    size_t pos_ = 0;
};

// The order of the reads is the layout itself, so no two of them may be swapped. Menu and window
// class are read as one 16-bit value each, which fits only a template where both are 0.
ParsedTemplate parse(const void* block) {
    Reader r(block);
    ParsedTemplate t;
    t.version = r.get<uint16_t>();
    t.signature = r.get<uint16_t>();
    t.helpId = r.get<uint32_t>();
    t.exStyle = r.get<uint32_t>();
    t.style = r.get<uint32_t>();
    t.count = r.get<uint16_t>();
    t.x = r.get<int16_t>();
    t.y = r.get<int16_t>();
    t.cx = r.get<int16_t>();
    t.cy = r.get<int16_t>();
    t.menu = r.get<uint16_t>();
    t.windowClass = r.get<uint16_t>();
    t.title = r.text();
    // These font fields exist only when the style has DS_SETFONT; without it the controls would
    // follow the title directly.
    t.pointSize = r.get<uint16_t>();
    t.weight = r.get<uint16_t>();
    t.italic = r.get<uint8_t>();
    t.charset = r.get<uint8_t>();
    t.face = r.text();
    for (int i = 0; i < t.count; ++i) {
        // Padding comes before each control and not after the last one. The title, the face name
        // and the control texts have odd and even lengths, so the gap is 0 or 2 bytes wide.
        t.paddingZero &= r.align4();
        ParsedControl c;
        c.offset = r.pos();
        c.helpId = r.get<uint32_t>();
        c.exStyle = r.get<uint32_t>();
        c.style = r.get<uint32_t>();
        c.x = r.get<int16_t>();
        c.y = r.get<int16_t>();
        c.cx = r.get<int16_t>();
        c.cy = r.get<int16_t>();
        c.id = r.get<uint32_t>();
        c.classMark = r.get<uint16_t>();
        c.atom = r.get<uint16_t>();
        c.text = r.text();
        c.extra = r.get<uint16_t>();
        t.controls.push_back(c);
    }
    return t;
}

// Takes ownership of the block. The builder's memory comes from the global operator new, so it is
// given back with the matching delete. A null block fails the test but still returns an empty
// template, so that the caller does not read through null.
ParsedTemplate parseAndFree(void* block) {
    EXPECT_NE(block, nullptr);
    if (!block) return ParsedTemplate();
    ParsedTemplate t = parse(block);
    ::operator delete(block);
    return t;
}

// Holds up to 599 characters and the closing zero; longer texts come back cut.
std::u16string windowText(HWND window) {
    WCHAR buf[600] = {};
    GetWindowTextW(window, buf, 600);
    return buf;
}

size_t countOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping occurrences count too: "aa"
    // is found twice in "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// --- fixture --------------------------------------------------------------------------

LRESULT plainProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

// This thread may show dialogs; the host has a main window; boxes are
// answered by the script each test sets.
class MessageBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, because a window class can be registered only once under its name in a process.
        // The object remembers that across the tests of this fixture.
        static HostWindowClass hostClass{u"TestHostMain", plainProc};
        host = hostClass.create();
        ASSERT_NE(host, nullptr);
        // The reset comes before the main window is set, or it would drop the host again.
        maxstub::resetHostInterface();
        maxstub::setMainWindow(host);
        ids = UIThreadIds{};
        ids.firstId = GetCurrentThreadId();
        // The address is kept and not a copy, as the thread tests show, so the record must be a
        // member that lives until TearDown takes it back.
        setUIThreadIds(&ids);
        winstub::clearShellOpenedFiles();

        // Two parameters: the integer table that holds the mute bits, and a float that stands for
        // a parameter of the wrong type. The table starts with no entries.
        desc.AddParam(kDontShow, u"dontshow", TYPE_INT_TAB);
        desc.AddParam(kFloat, u"ratio", TYPE_FLOAT);
        block = new IParamBlock2(&desc);
    }
    void TearDown() override {
        // The hook holds a pointer to this fixture and the record belongs to it, so both are taken
        // back before the fixture goes away. The block is deleted last, before its description,
        // which is a member.
        winstub::setModalDialogHook(nullptr);
        setUIThreadIds(nullptr);
        maxstub::resetHostInterface();
        winstub::destroyThreadWindows();
        delete block;
    }

    // Runs script on every box; counts the boxes.
    void script(std::function<void(HWND)> f) {
        // The hook runs inside showMessageBox, while the box is open, and keeps its own copy of f.
        // If f does not close the box, the call goes on waiting, so each script for a visible box
        // ends with a press, a key, a close or the countdown.
        winstub::setModalDialogHook([this, f](HWND dialog) {
            ++boxes;
            f(dialog);
        });
    }

    static const ParamID kDontShow = 3;
    static const ParamID kFloat = 4;

    test_support::LogCapture log;
    HWND host = nullptr;
    UIThreadIds ids{};
    ParamBlockDesc2 desc;
    IParamBlock2* block = nullptr;
    int boxes = 0;
};

// --- threads ------------------------------------------------------------------------------

TEST(UIThreads, EmptyRecordWithoutOneHandedIn) {
    setUIThreadIds(nullptr);
    UIThreadIds* empty = getUIThreadIds();
    // With no record handed in, a shared empty one is returned in place of null. Its ids are 0,
    // which no running thread has, so isUIThread answers false.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->firstId, 0u);
    EXPECT_EQ(empty->secondId, 0u);
    EXPECT_EQ(empty->moreCount, 0);
    EXPECT_FALSE(isUIThread());
    EXPECT_EQ(getUIThreadIds(), empty) << "made once";
}

TEST(UIThreads, IdsAreTestedUpToTheCount) {
    const uint32_t self = GetCurrentThreadId();
    struct Case {
        const char* name;
        int slot;  // -2 first, -1 second, else further index
        int count;
        bool expected;
    } cases[] = {
        {"first", -2, 0, true},
        {"second", -1, 0, true},
        {"third further, count 2", 2, 2, false},
        {"third further, count 3", 2, 3, true},
        {"last further, count 10", 9, 10, true},
        {"last further, count above 10", 9, 99, true},
        {"first further, negative count", 0, -4, false},
    };
    for (const Case& c : cases) {
        // All twelve places first get ids that are not this thread's, then one place gets the real
        // id. A true answer can therefore come only from the place under test.
        UIThreadIds ids{};
        ids.firstId = self + 1;
        ids.secondId = self + 2;
        for (uint32_t& more : ids.moreIds) more = self + 3;
        if (c.slot == -2)
            ids.firstId = self;
        else if (c.slot == -1)
            ids.secondId = self;
        else
            ids.moreIds[c.slot] = self;
        // Only the further ids below the count are looked at: index 2 is missed with a count of 2
        // and found with 3. The table has ten places, so a count of 99 must stop there, and a
        // negative one reads none.
        ids.moreCount = c.count;
        setUIThreadIds(&ids);
        EXPECT_EQ(isUIThread(), c.expected) << c.name;
        EXPECT_EQ(getUIThreadIds(), &ids);
    }
    // The last record was local to the loop, so its address must not stay behind for later tests.
    setUIThreadIds(nullptr);
}

TEST(UIThreads, HostModuleIsKept) {
    int marker = 0;
    setHostModule(&marker);
    EXPECT_EQ(getHostModule(), &marker);
    setHostModule(nullptr);
    EXPECT_EQ(getHostModule(), nullptr);
}

// --- gates and logging ----------------------------------------------------------------

TEST_F(MessageBoxTest, WithoutThreadRecordNothingIsShownButEverythingIsLogged) {
    setUIThreadIds(nullptr);
    script([](HWND) {});
    struct Case {
        int flags;
        const char* line;
    } cases[] = {
        {kMessageError, "[ERROR] disk full\n"},
        {kMessageWarning, "[WARNING] disk full\n"},
        {kMessageInfo, "[INFO] disk full\n"},
        {0x20, "[INFO] disk full\n"},
    };
    for (const Case& c : cases) {
        // An arbitrary value that is neither 0 nor 1, so that any store by the call would show.
        int dont = 7;
        EXPECT_EQ(showMessageBox("disk full", c.flags, &dont), kMessageNotShown);
        EXPECT_EQ(dont, 7) << "left unchanged without a box";
        // The log is not emptied between cases. Flags of 0x20 name no known severity and fall back
        // to information, so the same line then stands there twice, once from the case before.
        EXPECT_EQ(countOf(log.text(), c.line), c.flags == 0x20 ? 2u : 1u) << c.line;
    }
    EXPECT_EQ(boxes, 0);
}

TEST_F(MessageBoxTest, QuietModeOnlyLogs) {
    maxstub::setQuietMode(true);
    script([](HWND) {});
    EXPECT_EQ(showMessageBox("batch", kMessageWarning), kMessageNotShown);
    EXPECT_EQ(boxes, 0);
    EXPECT_EQ(log.text(), "[WARNING] batch\n");
}

TEST_F(MessageBoxTest, NullTextIsAnEmptyMessage) {
    // WM_COMMAND with only the id in wParam is what a click on the button sends. It is posted, so
    // the box handles it in its own message loop.
    script([](HWND dialog) { PostMessageW(dialog, WM_COMMAND, IDOK, 0); });
    EXPECT_EQ(showMessageBox(nullptr, kMessageError), kMessagePressedOk);
    EXPECT_EQ(log.text(), "[ERROR] \n");
}

// --- the template -----------------------------------------------------------------------

TEST(MessageTemplate, BoxWithCheckBoxHasFourAlignedControls) {
    ParsedTemplate t = parseAndFree(buildMessageTemplate("Grid reduced.", kMessageWarning, nullptr, nullptr, true,
                                                         nullptr));
    EXPECT_EQ(t.version, 1);
    EXPECT_EQ(t.signature, 0xFFFF);
    EXPECT_EQ(t.helpId, 0u);
    EXPECT_EQ(t.exStyle, 0u);
    // DS_SETFONT is required for the font fields checked below to be part of the template.
    EXPECT_EQ(t.style, 0x80C00808u | DS_SETFONT);
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    // The right edge of the contents is 384, from the button at 334 + 50 and the text at 48 + 336;
    // a margin of 7 gives 391.
    EXPECT_EQ(t.cx, 391);
    EXPECT_EQ(t.cy, 102);
    EXPECT_EQ(t.menu, 0);
    EXPECT_EQ(t.windowClass, 0);
    EXPECT_EQ(t.title, u"Emberon Warning");
    EXPECT_EQ(t.pointSize, 8);
    EXPECT_EQ(t.weight, 400);
    EXPECT_EQ(t.italic, 0);
    EXPECT_EQ(t.charset, 1);
    EXPECT_EQ(t.face, u"MS Shell Dlg");
    EXPECT_TRUE(t.paddingZero);

    // Listed in the order they are stored, which is also the tab order: the button, the check box,
    // the icon and the text. The atom 0x0080 is the button class and 0x0082 the static class.
    struct Expected {
        uint32_t id, style;
        int16_t x, y, cx, cy;
        uint16_t atom;
        std::u16string text;
    } expected[] = {
        {1, 0x10010001, 334, 82, 50, 14, 0x0080, u"OK"},
        {4284, 0x10010003, 7, 85, 126, 10, 0x0080, u"Do not show this message again"},
        {4283, 0x10000003, 7, 7, 20, 20, 0x0082, u""},
        {4282, 0x10000000, 48, 7, 336, 47, 0x0082, u"Grid reduced."},
    };
    ASSERT_EQ(t.count, 4);
    ASSERT_EQ(t.controls.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const ParsedControl& c = t.controls[i];
        const Expected& e = expected[i];
        EXPECT_EQ(c.offset % 4, 0u) << i;
        EXPECT_EQ(c.helpId, 0u) << i;
        EXPECT_EQ(c.exStyle, 0u) << i;
        EXPECT_EQ(c.style, e.style) << i;
        EXPECT_EQ(c.x, e.x) << i;
        EXPECT_EQ(c.y, e.y) << i;
        EXPECT_EQ(c.cx, e.cx) << i;
        EXPECT_EQ(c.cy, e.cy) << i;
        EXPECT_EQ(c.id, e.id) << i;
        EXPECT_EQ(c.classMark, 0xFFFF) << i;
        EXPECT_EQ(c.atom, e.atom) << i;
        EXPECT_EQ(c.text, e.text) << i;
        EXPECT_EQ(c.extra, 0) << i;
    }
}

TEST(MessageTemplate, TitlesFollowTheSeverity) {
    struct Case {
        int flags;
        const char16_t* title;
    } cases[] = {{kMessageError, u"Emberon Error"},
                 {kMessageWarning, u"Emberon Warning"},
                 {kMessageInfo, u"Emberon Information"}};
    for (const Case& c : cases) {
        ParsedTemplate t = parseAndFree(buildMessageTemplate("x", c.flags, nullptr, nullptr, false, nullptr));
        EXPECT_EQ(t.title, c.title);
        // Without the check box the icon moves up to index 1 and the text to index 2; their ids
        // stay the same.
        ASSERT_EQ(t.count, 3) << "no check box";
        EXPECT_EQ(t.controls[0].id, 1u);
        EXPECT_EQ(t.controls[1].id, 4283u);
        EXPECT_EQ(t.controls[2].id, 4282u);
    }
}

TEST(MessageTemplate, LongTextIsCutWithoutSplittingACharacter) {
    // 510 letters, then a character outside the BMP (two units) that would
    // straddle the 511-unit limit, then more.
    std::string text(510, 'a');
    // Four bytes of UTF-8 become the two units 0xD83D and 0xDD25. The letters fill units 0 to 509
    // and the pair would take 510 and 511, but only 511 units are kept. Half a pair is not a
    // character, so the text ends after the 510 letters.
    text += "\xF0\x9F\x94\xA5";
    text += std::string(3000, 'b');
    ParsedTemplate t = parseAndFree(buildMessageTemplate(text.c_str(), kMessageInfo, nullptr, nullptr, false,
                                                         nullptr));
    ASSERT_EQ(t.count, 3);
    EXPECT_EQ(t.controls[2].text, std::u16string(510, u'a'));

    // Titles and control texts are cut at 511 units by the builder itself.
    CdlDlgCtor dlg;
    std::u16string longTitle(2000, u't');
    dlg.setHeader(longTitle.c_str(), 1, 2, 3, 4, 0, 0);
    std::u16string exact(600, u'x');
    // The same cut, now reached with UTF-16 given directly to the builder, so the rule does not
    // depend on the conversion from UTF-8.
    exact[510] = 0xD83D;  // a lead surrogate at the last kept unit
    exact[511] = 0xDD25;
    EXPECT_EQ(dlg.addControl(0, 9, exact.c_str(), 0, 0, 0, 10, 10), 0);
    ParsedTemplate c = parseAndFree(dlg.buildTemplate());
    // No pair lies at the cut here, so the full 511 units are kept.
    EXPECT_EQ(c.title, std::u16string(511, u't'));
    ASSERT_EQ(c.count, 1);
    EXPECT_EQ(c.controls[0].text, std::u16string(510, u'x'));
}

TEST(MessageTemplate, BuilderRefusesUnknownKindsAndResetsOnHeader) {
    CdlDlgCtor dlg;
    dlg.setHeader(u"T", 0, 0, 10, 10, 0, 0);
    EXPECT_EQ(dlg.addControl(0, 1, u"a", 0, 0, 0, 1, 1), 0);
    EXPECT_EQ(dlg.addControl(1, 2, nullptr, 0, 0, 0, 1, 1), 1);
    // The answer is the index of the new control, or -1 for a kind the builder does not know. A
    // refused control leaves no trace: the template below has two.
    EXPECT_EQ(dlg.addControl(5, 3, u"c", 0, 0, 0, 1, 1), -1);
    ParsedTemplate t = parseAndFree(dlg.buildTemplate());
    ASSERT_EQ(t.count, 2);
    // A null text is stored as an empty one, and the control after or before it must still start
    // on a 4-byte boundary.
    EXPECT_EQ(t.controls[1].text, u"");
    for (const ParsedControl& c : t.controls) EXPECT_EQ(c.offset % 4, 0u);
    // A new header drops the controls added so far, so one builder can make several boxes one
    // after the other.
    dlg.setHeader(u"T", 0, 0, 10, 10, 0, 0);
    EXPECT_EQ(dlg.controls.count, 0);
}

TEST(MessageTemplate, OutOfMemoryGivesNoTemplateAndLeaksNothing) {
    // A first run without faults counts the allocations. The loop below then follows the builder
    // by itself when it needs more or fewer of them.
    const int64_t before = kelto_test::stats().totalAllocs;
    void* whole = buildMessageTemplate("x", kMessageError, "c", "t", true, nullptr);
    const int64_t allocations = kelto_test::stats().totalAllocs - before;
    ASSERT_NE(whole, nullptr);
    ::operator delete(whole);
    ASSERT_GT(allocations, 0);
    // Each of the allocations the template needs fails once in turn.
    for (int skip = 0; skip < allocations; ++skip) {
        // Notes the live blocks before the build, so parts made before the failing allocation must
        // be freed by the builder itself.
        test_support::LiveBlocks blocks;
        void* block;
        {
            // The scope holds only the build, so the checks that follow can allocate as usual.
            kelto_test::FaultScope fault(1, skip);
            block = buildMessageTemplate("x", kMessageError, "c", "t", true, nullptr);
        }
        EXPECT_EQ(block, nullptr) << "allocation " << skip << " failed";
        ::operator delete(block);
        blocks.expectLeakFree();
    }
}

// --- the live box -------------------------------------------------------------------------

TEST_F(MessageBoxTest, LiveBoxShowsItsPartsAndDisablesTheHost) {
    bool hostEnabledWhileOpen = true;
    // These checks run while showMessageBox waits in its loop, the only time when the box and its
    // controls exist. What is needed later is carried out through the captured variable.
    script([&](HWND dialog) {
        EXPECT_EQ(windowText(dialog), u"Emberon Error");
        EXPECT_EQ(GetWindow(dialog, GW_OWNER), host);
        hostEnabledWhileOpen = IsWindowEnabled(host) != FALSE;
        HWND ok = GetDlgItem(dialog, 1), check = GetDlgItem(dialog, 4284), text = GetDlgItem(dialog, 4282);
        ASSERT_NE(ok, nullptr);
        ASSERT_NE(check, nullptr);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(windowText(ok), u"OK");
        EXPECT_EQ(windowText(text), u"Out of memory.");
        EXPECT_EQ(IsDlgButtonChecked(dialog, 4284), UINT(BST_UNCHECKED));
        EXPECT_EQ(SendDlgItemMessageW(dialog, 4283, STM_GETICON, 0, 0),
                  reinterpret_cast<LRESULT>(LoadIconW(nullptr, IDI_HAND)));
        // The low half of the answer to DM_GETDEFID is the id of the default button, the one Enter
        // presses.
        EXPECT_EQ(LOWORD(SendMessageW(dialog, DM_GETDEFID, 0, 0)), 1);
        // Control rectangles follow the dialog units of the template.
        // Position and size are mapped from dialog units separately.
        RECT units = {334, 82, 50, 14};
        // The rectangle is filled with left, top, width and height in place of four edges.
        // MapDialogRect scales each value on its own, so the sizes come out rounded like those of
        // the box, not as a difference of two rounded edges.
        MapDialogRect(dialog, &units);
        RECT r;
        GetWindowRect(ok, &r);
        // Window rectangles are in screen coordinates; the two corners are moved to the dialog's
        // client area, where the template's positions start.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        EXPECT_EQ(r.left, units.left);
        EXPECT_EQ(r.top, units.top);
        EXPECT_EQ(r.right - r.left, units.right);
        EXPECT_EQ(r.bottom - r.top, units.bottom);
        winstub::clickControl(dialog, 1);
    });
    int dont = 5;
    EXPECT_EQ(showMessageBox("Out of memory.", kMessageError, &dont), kMessagePressedOk);
    // The box was not ticked, so 0 replaces the 5: after OK the value is stored in either case.
    EXPECT_EQ(dont, 0);
    EXPECT_EQ(boxes, 1);
    EXPECT_FALSE(hostEnabledWhileOpen);
    // The host must be enabled again once the box is gone, or the application would no longer take
    // input.
    EXPECT_TRUE(IsWindowEnabled(host));
    EXPECT_EQ(log.text(), "[ERROR] Out of memory.\n");
}

TEST_F(MessageBoxTest, TickAndOkStoresTheCheckBoxEscapeDoesNot) {
    struct Case {
        const char* name;
        bool tick;
        bool escape;
        int result;
        int dont;
    } cases[] = {
        {"ok", false, false, kMessagePressedOk, 0},
        {"tick, ok", true, false, kMessagePressedOk, 1},
        {"tick, escape", true, true, kMessageEscaped, 0},
        {"escape", false, true, kMessageEscaped, 0},
    };
    for (const Case& c : cases) {
        script([&](HWND dialog) {
            if (c.tick) winstub::clickControl(dialog, 4284);
            if (c.escape)
                winstub::pressKey(VK_ESCAPE);
            else
                winstub::clickControl(dialog, 1);
        });
        // Starts at -1 so that a stored 0 differs from no store at all. Escape writes 0 even when
        // the box was ticked, so a cancelled choice does not count.
        int dont = -1;
        EXPECT_EQ(showMessageBox("m", kMessageInfo, &dont), c.result) << c.name;
        EXPECT_EQ(dont, c.dont) << c.name;
    }
}

TEST_F(MessageBoxTest, CloseBoxCountsAsEscape) {
    script([](HWND dialog) {
        winstub::clickControl(dialog, 4284);
        // The tick is made first, to show that closing throws it away just as Escape does.
        winstub::closeWindow(dialog);
    });
    int dont = -1;
    EXPECT_EQ(showMessageBox("m", kMessageInfo, &dont), kMessageEscaped);
    EXPECT_EQ(dont, 0);
}

TEST_F(MessageBoxTest, BoxThatCannotOpenReportsNotShown) {
    // An owner that no longer exists: the window system cannot make the box.
    HWND gone = CreateWindowExW(0, u"TestHostMain", u"Gone", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                nullptr, nullptr);
    // The handle is kept after the window is destroyed, so the window system is given an owner
    // that is no longer valid. SetUp has already registered the class used for it.
    DestroyWindow(gone);
    maxstub::setMainWindow(gone);
    script([](HWND dialog) { winstub::clickControl(dialog, 1); });
    int dont = 9;
    EXPECT_EQ(showMessageBox("lost", kMessageError, &dont), kMessageNotShown);
    // Unlike Escape, a box that never opened leaves the caller's value as it was.
    EXPECT_EQ(dont, 9);
    EXPECT_EQ(boxes, 0);
    std::string text = log.text();
    // The message stands at the very start of the log: it is written before the box is tried, and
    // the note about the failure follows it.
    EXPECT_EQ(text.find("[ERROR] lost\n"), 0u);
    EXPECT_NE(text.find("could not be shown"), std::string::npos);
}

TEST_F(MessageBoxTest, OutOfMemoryShowsNoBox) {
    script([](HWND dialog) { winstub::clickControl(dialog, 1); });
    int dont = 9;
    int result;
    {
        // The failure ends with the inner block, before the checks that need memory themselves.
        kelto_test::FaultScope fault(-1);
        result = showMessageBox("short", kMessageWarning, &dont);
    }
    EXPECT_EQ(result, kMessageNotShown);
    EXPECT_EQ(dont, 9);
    EXPECT_EQ(boxes, 0);
}

// --- link, countdown, custom buttons ---------------------------------------------------

TEST_F(MessageBoxTest, LinkOpensItsTargetAndKeepsTheBoxOpen) {
    bool openAfterLink = false;
    script([&](HWND dialog) {
        HWND link = GetDlgItem(dialog, 4285);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(windowText(link), u"Read more");
        winstub::clickControl(dialog, 4285);
        winstub::pumpMessages();
        // The click is handled by now. The box must still exist and be the only modal dialog,
        // since opening a link is not an answer to the message.
        openAfterLink = IsWindow(dialog) && winstub::modalDialogDepth() == 1;
        winstub::clickControl(dialog, 1);
    });
    EXPECT_EQ(showMessageBox("m", kMessageInfo, "Read more", "https://example.org/help", nullptr, -1, nullptr),
              kMessagePressedOk);
    EXPECT_TRUE(openAfterLink);
    std::vector<std::u16string> opened = winstub::shellOpenedFiles();
    // One click opens the target once, and what is opened is the address and not the caption shown
    // in the box.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], u"https://example.org/help");
}

TEST_F(MessageBoxTest, LinkWithoutCaptionShowsTheTargetAndNoTargetShowsNoLink) {
    ParsedTemplate withTarget = parseAndFree(buildMessageTemplate("m", kMessageInfo, nullptr, "www.x.org", false,
                                                                  nullptr));
    // With no check box the order is button, icon, text and link, so the link has index 3.
    ASSERT_EQ(withTarget.count, 4);
    EXPECT_EQ(withTarget.controls[3].id, 4285u);
    EXPECT_EQ(withTarget.controls[3].text, u"www.x.org");
    // A static control reports clicks to its dialog only with SS_NOTIFY; without it the link would
    // be dead.
    EXPECT_EQ(withTarget.controls[3].style & SS_NOTIFY, SS_NOTIFY);
    EXPECT_EQ(withTarget.controls[3].offset % 4, 0u);
    ParsedTemplate captionOnly = parseAndFree(buildMessageTemplate("m", kMessageInfo, "caption", nullptr, false,
                                                                   nullptr));
    EXPECT_EQ(captionOnly.count, 3);
}

// The same fixture on a clock that moves when the test says so, so that seconds pass without
// waiting. The clock goes in after the base set-up and comes out before the base tear-down.
class CountdownTest : public MessageBoxTest {
protected:
    void SetUp() override {
        MessageBoxTest::SetUp();
        winstub::installFakeClock(100000, winstub::FakeSleep::advance);
    }
    void TearDown() override {
        winstub::removeFakeClock();
        MessageBoxTest::TearDown();
    }
};

TEST_F(CountdownTest, BoxClosesAsIfPressedWithoutReadingTheCheckBox) {
    std::vector<std::u16string> labels;
    script([&](HWND dialog) {
        // The third second ends the box (EndDialog; the loop then closes it).
        for (int i = 0; i < 3; ++i) {
            // The label is read before the clock moves: "OK (3)" at the start, then 2 and 1. The
            // pump lets the box handle the timer of the second that has just passed.
            labels.push_back(windowText(GetDlgItem(dialog, 1)));
            winstub::advanceFakeClock(1000);
            winstub::pumpMessages();
        }
    });
    int dont = -1;
    EXPECT_EQ(showMessageBox("m", kMessageInfo, nullptr, nullptr, &dont, 3, nullptr), kMessagePressedOk);
    // The countdown answers like OK but stores 0, replacing the -1 given in.
    EXPECT_EQ(dont, 0);
    std::vector<std::u16string> expected = {u"OK (3)", u"OK (2)", u"OK (1)"};
    EXPECT_EQ(labels, expected);
}

TEST_F(CountdownTest, ClickOnTheCheckBoxStopsTheCount) {
    std::u16string label;
    bool stillOpen = false;
    script([&](HWND dialog) {
        winstub::clickControl(dialog, 4284);
        winstub::pumpMessages();
        // Ten seconds against a count of two: a count still running would have closed the box long
        // before the check below.
        winstub::advanceFakeClock(10000);
        winstub::pumpMessages();
        stillOpen = IsWindow(dialog) != FALSE;
        label = windowText(GetDlgItem(dialog, 1));
        winstub::clickControl(dialog, 1);
    });
    int dont = -1;
    EXPECT_EQ(showMessageBox("m", kMessageInfo, nullptr, nullptr, &dont, 2, nullptr), kMessagePressedOk);
    EXPECT_TRUE(stillOpen);
    // Stopping the count also takes the number off the button. The later press is a real OK, so
    // the tick is read and stored as 1.
    EXPECT_EQ(label, u"OK");
    EXPECT_EQ(dont, 1);
}

TEST_F(MessageBoxTest, CustomButtonsReplaceOkAndAnswerTheirIds) {
    // A button's id is 100 plus its index in this table. Null and empty labels make no button and
    // do not close up the numbering, so "Retry" is 101 and "Skip frame" is 103.
    const char* labels[5] = {nullptr, "Retry", "", "Skip frame", nullptr};
    ParsedTemplate t = parseAndFree(buildMessageTemplate("m", kMessageWarning, nullptr, nullptr, true, labels));
    ASSERT_EQ(t.count, 5);
    EXPECT_EQ(t.controls[0].id, 101u);
    EXPECT_EQ(t.controls[0].text, u"Retry");
    EXPECT_EQ(t.controls[0].style, 0x10010001u) << "the first is the default";
    EXPECT_EQ(t.controls[1].id, 103u);
    EXPECT_EQ(t.controls[1].text, u"Skip frame");
    EXPECT_EQ(t.controls[1].style, 0x10010000u);
    // Right-aligned on the OK row, side by side, clear of the check box.
    EXPECT_EQ(t.controls[0].x + t.controls[0].cx, 384);
    EXPECT_LE(t.controls[1].x + t.controls[1].cx, t.controls[0].x);
    // The check box starts at 7 and is 126 wide, so a button further left than 133 would cover it.
    EXPECT_GE(t.controls[1].x, 7 + 126);
    EXPECT_EQ(t.controls[2].id, 4284u);

    struct Case {
        const char* name;
        int press;  // control id, or 0 for Enter
        int result;
    } cases[] = {{"skip", 103, 103}, {"retry", 101, 101}, {"enter", 0, 101}};
    for (const Case& c : cases) {
        bool noOk = false;
        script([&](HWND dialog) {
            noOk = GetDlgItem(dialog, 1) == nullptr;
            winstub::clickControl(dialog, 4284);
            // Enter presses the default button. That is the first one, so the answer is 101, the
            // same as a click on "Retry".
            if (c.press)
                winstub::clickControl(dialog, c.press);
            else
                winstub::pressKey(VK_RETURN);
        });
        int dont = -1;
        EXPECT_EQ(showMessageBox("m", kMessageWarning, nullptr, nullptr, &dont, -1, labels), c.result) << c.name;
        EXPECT_EQ(dont, 1) << c.name;
        EXPECT_TRUE(noOk) << c.name;
    }
}

// --- mute bits ---------------------------------------------------------------------------

TEST_F(MessageBoxTest, TickingMutesBitThirtySevenInASecondEntry) {
    // Bit 37 lies in entry 37 / 32 = 1 at position 37 % 32 = 5, so a table with one entry has to
    // grow. The 0x11 in entry 0 is there to show that growing and setting leave older bits alone.
    ASSERT_TRUE(block->SetCount(kDontShow, 1));
    ASSERT_TRUE(block->SetValue(kDontShow, 0, 0x11, 0));
    script([](HWND dialog) {
        winstub::clickControl(dialog, 4284);
        winstub::clickControl(dialog, 1);
    });
    EXPECT_FALSE(isMessageMuted(block, kDontShow, 37));
    EXPECT_EQ(showMessageUnlessMuted("open edges", block, kDontShow, 37, 1), kMessagePressedOk);
    EXPECT_EQ(block->Count(kDontShow), 2);
    EXPECT_EQ(block->GetInt(kDontShow, 0, 0), 0x11);
    EXPECT_EQ(block->GetInt(kDontShow, 0, 1), 1 << 5);
    EXPECT_TRUE(isMessageMuted(block, kDontShow, 37));
    EXPECT_EQ(log.text(), "[WARNING] open edges\n");

    // Muted now: one log line, no box.
    EXPECT_EQ(showMessageUnlessMuted("open edges", block, kDontShow, 37, 1), kMessageNotShown);
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(log.text(), "[WARNING] open edges\nMessage (Muted): open edges\n");
}

TEST_F(MessageBoxTest, EscapeLeavesTheMessageUnmuted) {
    script([](HWND dialog) {
        winstub::clickControl(dialog, 4284);
        winstub::pressKey(VK_ESCAPE);
    });
    EXPECT_EQ(showMessageUnlessMuted("m", block, kDontShow, 37, 2), kMessageEscaped);
    // The entry is made before the box is shown, so it exists even though the user cancelled and
    // no bit was set.
    EXPECT_EQ(block->Count(kDontShow), 2) << "the entry exists, unset";
    EXPECT_FALSE(isMessageMuted(block, kDontShow, 37));
    EXPECT_EQ(log.text(), "[ERROR] m\n");
}

TEST_F(MessageBoxTest, HighBitOfAnEntryIsStoredAndRead) {
    script([](HWND dialog) {
        winstub::clickControl(dialog, 4284);
        winstub::clickControl(dialog, 1);
    });
    EXPECT_EQ(showMessageUnlessMuted("m", block, kDontShow, 31, 0), kMessagePressedOk);
    // Bit 31 is the sign of the stored integer, so the value reads back as negative. The cast
    // compares the bits alone.
    EXPECT_EQ(uint32_t(block->GetInt(kDontShow, 0, 0)), 0x80000000u);
    EXPECT_TRUE(isMessageMuted(block, kDontShow, 31));
    EXPECT_FALSE(isMessageMuted(block, kDontShow, 30));
    EXPECT_EQ(log.text(), "[INFO] m\n");
}

TEST_F(MessageBoxTest, IsMessageMutedEdges) {
    // No block counts as muted, while a block that cannot answer, by a bad bit or a parameter that
    // is no table, counts as not muted.
    EXPECT_TRUE(isMessageMuted(nullptr, kDontShow, 3)) << "no block";
    EXPECT_FALSE(isMessageMuted(block, kDontShow, 3)) << "empty table";
    EXPECT_FALSE(isMessageMuted(block, kDontShow, -1));
    EXPECT_FALSE(isMessageMuted(block, kFloat, 3)) << "no table";
    block->SetCount(kDontShow, 1);
    block->SetValue(kDontShow, 0, 1 << 3, 0);
    EXPECT_TRUE(isMessageMuted(block, kDontShow, 3));
    // Bit 35 would be bit 3 of entry 1. Entry 0 has its own bit 3 set, so reading the wrong entry
    // would answer true here.
    EXPECT_FALSE(isMessageMuted(block, kDontShow, 35)) << "no entry for it yet";
    EXPECT_EQ(block->Count(kDontShow), 1) << "asking adds no entry";
}

TEST_F(MessageBoxTest, OffTheDialogThreadTheMessageIsLoggedNotDropped) {
    script([](HWND) {});
    int result = -1;
    // The new thread's id is not in the record, which names only the test's thread. The join below
    // makes result ready to read.
    std::thread render([&] { result = showMessageUnlessMuted("render thread", block, kDontShow, 37, 2); });
    render.join();
    EXPECT_EQ(result, kMessageNotShown);
    EXPECT_EQ(boxes, 0);
    EXPECT_EQ(block->Count(kDontShow), 0) << "the block is not touched off the dialog thread";
    EXPECT_EQ(log.text(), "[ERROR] render thread\n");
}

TEST_F(MessageBoxTest, WithoutABlockTheMessageIsLoggedNotShown) {
    script([](HWND) {});
    // isMessageMuted answers true for a missing block, yet the message is logged with its severity
    // and not as muted, so the missing block has to be handled before that question.
    EXPECT_EQ(showMessageUnlessMuted("no block", nullptr, kDontShow, 2, 1), kMessageNotShown);
    EXPECT_EQ(boxes, 0);
    EXPECT_EQ(log.text(), "[WARNING] no block\n");
}

TEST_F(MessageBoxTest, BitsTheTableCannotHoldShowTheBoxWithoutCheckBox) {
    // The bit must lie from 0 to kMaxMessageBit and the parameter must be an integer table. When
    // either fails, a choice could not be stored, so the box is shown without offering one.
    struct Case {
        const char* name;
        ParamID param;
        int bit;
    } cases[] = {{"negative bit", kDontShow, -1},
                 {"bit too large", kDontShow, kMaxMessageBit + 1},
                 {"no int table", kFloat, 4},
                 {"no such parameter", 77, 4}};
    for (const Case& c : cases) {
        bool hadCheckBox = true;
        script([&](HWND dialog) {
            hadCheckBox = GetDlgItem(dialog, 4284) != nullptr;
            winstub::clickControl(dialog, 1);
        });
        EXPECT_EQ(showMessageUnlessMuted("m", block, c.param, c.bit, 1), kMessagePressedOk) << c.name;
        EXPECT_FALSE(hadCheckBox) << c.name;
    }
    // None of the refused bits may have grown the table.
    EXPECT_EQ(block->Count(kDontShow), 0);
}

TEST_F(MessageBoxTest, BoxThatCannotOpenSetsNoMuteBit) {
    script([](HWND dialog) {
        winstub::clickControl(dialog, 4284);
        winstub::clickControl(dialog, 1);
    });
    int result;
    {
        // The table grows first (its own heap); the box's parts then fail.
        kelto_test::FaultScope fault(-1);
        result = showMessageUnlessMuted("m", block, kDontShow, 37, 1);
    }
    EXPECT_EQ(result, kMessageNotShown);
    EXPECT_EQ(boxes, 0);
    // The table may have a new entry by now, but a bit is set only after a box was answered, so
    // the message will be shown next time.
    EXPECT_FALSE(isMessageMuted(block, kDontShow, 37));
}

// --- picture ----------------------------------------------------------------------------------

TEST_F(MessageBoxTest, PictureOfTheBox) {
    winstub::Picture shown;
    // True edges this time, from the template's positions and sizes: the text runs from 48 to 48 +
    // 336 = 384 and from 7 to 7 + 47 = 54. The script turns them into pixels, which needs the live
    // dialog.
    RECT icon = {7, 7, 27, 27}, text = {48, 7, 384, 54}, button = {334, 82, 384, 96};
    script([&](HWND dialog) {
        // Captured before the click, since the click ends the box. The checks on the pixels can
        // then wait until it is closed.
        EXPECT_TRUE(winstub::captureWindow(dialog, &shown));
        MapDialogRect(dialog, &icon);
        MapDialogRect(dialog, &text);
        MapDialogRect(dialog, &button);
        winstub::clickControl(dialog, 1);
    });
    EXPECT_EQ(showMessageBox("The fluid grid was reduced to 256 x 256 x 512 voxels.", kMessageWarning),
              kMessagePressedOk);
    ASSERT_GT(shown.width, 0);
    // Into the build folder, and read back from the file.
    ASSERT_TRUE(test_support::writePng("message_box.png", shown));
    winstub::Picture pic;
    ASSERT_TRUE(test_support::readPng("message_box.png", &pic));
    ASSERT_EQ(pic.width, shown.width);
    EXPECT_EQ(pic.pixels, shown.pixels);

    // The face colour fills the box; the icon, the text and the button draw
    // on it in their places.
    const uint32_t face = GetSysColor(COLOR_3DFACE);
    const size_t all = size_t(pic.width) * size_t(pic.height);
    // The limits are loose on purpose of the comparison: more than half the box is plain face
    // colour, so the test does not depend on the exact shapes of letters or icon.
    EXPECT_GT(pic.count(face), all / 2);
    EXPECT_EQ(pic.at(pic.width / 2, pic.height - 2), face);
    auto area = [](const RECT& r) { return size_t(r.right - r.left) * size_t(r.bottom - r.top); };
    // At least a quarter of the icon's square must differ from the face colour; an icon that
    // failed to draw would leave all of it plain.
    EXPECT_LT(pic.count(face, icon.left, icon.top, icon.right, icon.bottom), area(icon) * 3 / 4) << "the icon";
    EXPECT_LT(pic.count(face, text.left, text.top, text.right, text.top + 12), size_t(text.right - text.left) * 12)
        << "the first text line";
    // The last four pixel rows of the text area must be plain throughout. Text that wrapped or was
    // placed too low would reach into them.
    EXPECT_EQ(pic.count(face, text.left, text.bottom - 4, text.right, text.bottom), size_t(text.right - text.left) * 4)
        << "one line of text leaves the bottom of its box empty";
    EXPECT_LT(pic.count(face, button.left, button.top, button.right, button.bottom), area(button)) << "the button";
}

}  // namespace
