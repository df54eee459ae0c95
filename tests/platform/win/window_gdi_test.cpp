// Drawing over pixels in memory: DIB sections, brushes, pens, text, focus
// rectangles, block copies into windows, object bookkeeping, and a PNG of a
// window read back.
#include "platform/win/win32.h"
#include "platform/win/win32_user_testing.h"
#include "tests/support/picture_png.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

// Draws through GDI calls into 32-bit bitmaps whose bytes can be read directly, then checks the
// result with GetPixel, raw row bytes or a window capture. MemorySurface ties a memory DC to its
// pixels, and surfaces are locals of the test bodies, so they are gone before the Gdi fixture
// compares the count of live GDI objects with the one taken at the start. A brush, pen or font
// left behind therefore fails the test that made it. One test goes further: a window procedure
// copies a surface to its window while painting, and the captured picture makes a round trip
// through a PNG file.
struct BitfieldInfo {
    BITMAPINFOHEADER header;
    // BI_BITFIELDS with a plain BITMAPINFOHEADER reads the masks from directly behind the header,
    // so this array has to stay the next member.
    DWORD masks[3];
};

// A 32-bit DIB section selected into a memory DC.
struct MemorySurface {
    MemorySurface(int width, int height, bool topDown, bool rgbMasks) : width(width), height(height) {
        BitfieldInfo info{};
        info.header.biSize = sizeof(BITMAPINFOHEADER);
        info.header.biWidth = width;
        // A negative height asks for a top-down bitmap, with the top line first in memory; a
        // positive one puts the bottom line first.
        info.header.biHeight = topDown ? -height : height;
        info.header.biPlanes = 1;
        info.header.biBitCount = 32;
        info.header.biCompression = rgbMasks ? BI_BITFIELDS : BI_RGB;
        // Red takes the lowest byte, the same order as a COLORREF. With BI_RGB the masks are
        // ignored and the fixed B, G, R order applies.
        info.masks[0] = 0xFF;
        info.masks[1] = 0xFF00;
        info.masks[2] = 0xFF0000;
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
        // The DC's default bitmap is kept so that the destructor can put it back.
        if (bitmap) old = SelectObject(dc, bitmap);
    }
    // The order matters: a bitmap cannot be deleted while a DC holds it, so the old one is
    // selected first. The checks on null cover a section that could not be created.
    ~MemorySurface() {
        if (old) SelectObject(dc, old);
        if (bitmap) DeleteObject(bitmap);
        DeleteDC(dc);
    }
    // Counts rows as they lie in memory, not on screen: row(0) is the bottom line of a bottom-up
    // surface. At four bytes a pixel, rows need no padding, so row(2) of a surface 4 wide starts
    // at byte 32.
    const uint8_t* row(int memoryRow) const { return static_cast<const uint8_t*>(bits) + memoryRow * width * 4; }
    int width, height;
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
    // The memory belongs to the DIB section and goes away with the bitmap, so it is not freed
    // separately.
    void* bits = nullptr;
};

class Gdi : public ::testing::Test {
protected:
    void SetUp() override { gdiAtStart_ = winstub::liveGdiObjectCount(); }
    // Windows still open, for instance after an ASSERT ended a test early, are destroyed before
    // the objects are counted.
    void TearDown() override {
        winstub::destroyThreadWindows();
        EXPECT_EQ(winstub::liveGdiObjectCount(), gdiAtStart_) << "GDI objects leaked";
    }
    size_t gdiAtStart_ = 0;
};

TEST_F(Gdi, DibSectionLayoutsFollowTheHeader) {
    // Top-down with red in the low byte: memory holds R, G, B, unused.
    MemorySurface rgb(4, 3, true, true);
    ASSERT_NE(rgb.bitmap, nullptr);
    HBRUSH brush = CreateSolidBrush(RGB(10, 20, 30));
    // Covers pixels 1 and 2 of the first row, which are bytes 4 to 11; bytes 0 and 12 belong to
    // the neighbours that must stay black.
    RECT r{1, 0, 3, 1};
    EXPECT_EQ(FillRect(rgb.dc, &r, brush), 1);
    EXPECT_EQ(std::memcmp(rgb.row(0) + 4, "\x0A\x14\x1E", 3), 0);
    EXPECT_EQ(rgb.row(0)[0], 0) << "left of the rectangle";
    EXPECT_EQ(rgb.row(0)[12], 0) << "the right edge is excluded";
    EXPECT_EQ(rgb.row(1)[4], 0) << "the bottom edge is excluded";
    EXPECT_EQ(GetPixel(rgb.dc, 1, 0), RGB(10, 20, 30));

    // Bottom-up BI_RGB: the first memory row is the bottom one, stored B, G, R.
    MemorySurface bgr(4, 3, false, false);
    RECT top{0, 0, 4, 1};
    FillRect(bgr.dc, &top, brush);
    // The top line of three is memory row 2 here, and RGB(10, 20, 30) is stored reversed as 1E 14
    // 0A.
    EXPECT_EQ(std::memcmp(bgr.row(2), "\x1E\x14\x0A", 3), 0);
    EXPECT_EQ(bgr.row(0)[0], 0);
    DeleteObject(brush);

    BITMAPINFO bad{};
    bad.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bad.bmiHeader.biWidth = 4;
    bad.bmiHeader.biHeight = 4;
    bad.bmiHeader.biPlanes = 1;
    bad.bmiHeader.biBitCount = 16;
    // Starts as a non-null value so that the check below can tell that a failed call resets the
    // pointer.
    void* bits = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateDIBSection(nullptr, &bad, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(bits, nullptr);
    bad.bmiHeader.biBitCount = 32;
    bad.bmiHeader.biWidth = 0;
    EXPECT_EQ(CreateDIBSection(nullptr, &bad, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    BitfieldInfo odd{};
    odd.header = bad.bmiHeader;
    // The copied header still has the zero width from the case before. Setting it to 4 leaves the
    // masks as the reason for the refusal.
    odd.header.biWidth = 4;
    odd.header.biCompression = BI_BITFIELDS;
    odd.masks[0] = 0xF800;  // 5-6-5 masks are not supported
    odd.masks[1] = 0x07E0;
    odd.masks[2] = 0x001F;
    EXPECT_EQ(CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&odd), DIB_RGB_COLORS, &bits, nullptr, 0),
              nullptr);
}

TEST_F(Gdi, LinesRectanglesAndFocusRectangles) {
    MemorySurface s(20, 10, true, true);
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
    HGDIOBJ oldPen = SelectObject(s.dc, pen);
    MoveToEx(s.dc, 2, 2, nullptr);
    LineTo(s.dc, 10, 2);
    for (int x = 2; x < 10; ++x) EXPECT_EQ(GetPixel(s.dc, x, 2), RGB(255, 0, 0)) << x;
    EXPECT_EQ(GetPixel(s.dc, 10, 2), RGB(0, 0, 0)) << "the end point is excluded";
    // Runs from (10, 2) down to (10, 8). It paints (10, 2) red, so the check that the first line
    // left that pixel out has to come before it.
    LineTo(s.dc, 10, 9);  // continues from the current position
    EXPECT_EQ(GetPixel(s.dc, 10, 5), RGB(255, 0, 0));
    MoveToEx(s.dc, 0, 0, nullptr);
    LineTo(s.dc, 5, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(GetPixel(s.dc, i, i), RGB(255, 0, 0));
    // A selected pen refuses deletion and stays valid, which is why the same handle can be deleted
    // once the old pen is back.
    EXPECT_FALSE(DeleteObject(pen)) << "still selected";
    SelectObject(s.dc, oldPen);
    EXPECT_TRUE(DeleteObject(pen));

    MemorySurface r(10, 10, true, true);
    HBRUSH fill = CreateSolidBrush(RGB(0, 255, 0));
    HGDIOBJ oldBrush = SelectObject(r.dc, fill);
    // The right and bottom edges are excluded, so the outline lies on columns and rows 1 and 5,
    // and the brush fills 2 to 4.
    Rectangle(r.dc, 1, 1, 6, 6);
    EXPECT_EQ(GetPixel(r.dc, 1, 1), RGB(0, 0, 0)) << "outline with the black pen";
    EXPECT_EQ(GetPixel(r.dc, 5, 3), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(r.dc, 3, 3), RGB(0, 255, 0));
    EXPECT_EQ(GetPixel(r.dc, 6, 3), RGB(0, 0, 0)) << "outside";
    EXPECT_EQ(GetPixel(r.dc, 3, 6), RGB(0, 0, 0));
    SelectObject(r.dc, oldBrush);
    DeleteObject(fill);

    MemorySurface f(12, 8, true, true);
    RECT area{0, 0, 12, 8};
    HBRUSH white = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    // On white, an inverted pixel turns black and can be counted.
    FillRect(f.dc, &area, white);
    RECT focus{1, 1, 11, 7};
    DrawFocusRect(f.dc, &focus);
    int inverted = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) inverted += GetPixel(f.dc, x, y) == RGB(0, 0, 0);
    // The focus rectangle is 10 x 6, so its outline has 2 * (10 + 6) - 4 = 28 pixels, and half of
    // them are inverted.
    EXPECT_EQ(inverted, 14) << "every other pixel of the 28-pixel outline";
    EXPECT_EQ(GetPixel(f.dc, 5, 4), RGB(255, 255, 255)) << "inside untouched";
    DrawFocusRect(f.dc, &focus);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) EXPECT_EQ(GetPixel(f.dc, x, y), RGB(255, 255, 255)) << "a second call restores";
    // Deleting a stock object reports success but leaves it usable, as the next check shows by
    // asking for its type.
    EXPECT_TRUE(DeleteObject(white)) << "stock objects stay";
    EXPECT_NE(GetObjectType(GetStockObject(WHITE_BRUSH)), 0u);
}

TEST_F(Gdi, TextUsesTheBuiltInFontAndItsScale) {
    MemorySurface s(60, 24, true, true);
    SetBkMode(s.dc, TRANSPARENT);
    SetTextColor(s.dc, RGB(255, 255, 255));
    ASSERT_TRUE(TextOutW(s.dc, 0, 0, u"H", 1));
    // "H": columns 0 and 4 on all seven rows, the bar on row 3.
    for (int y = 0; y < 7; ++y) {
        EXPECT_EQ(GetPixel(s.dc, 0, y), RGB(255, 255, 255));
        EXPECT_EQ(GetPixel(s.dc, 4, y), RGB(255, 255, 255));
        EXPECT_EQ(GetPixel(s.dc, 2, y), y == 3 ? RGB(255, 255, 255) : RGB(0, 0, 0));
    }
    SIZE size;
    GetTextExtentPoint32W(s.dc, u"abc", 3, &size);
    // Each character takes a cell 6 wide and 8 high, so three of them measure 18 x 8.
    EXPECT_EQ(size.cx, 18);
    EXPECT_EQ(size.cy, 8);

    HFONT big = CreateFontW(-16, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, FF_SWISS, u"Arial");
    HGDIOBJ oldFont = SelectObject(s.dc, big);
    GetTextExtentPoint32W(s.dc, u"abc", 3, &size);
    EXPECT_EQ(size.cx, 36) << "height 16 doubles the cells";
    SetBkMode(s.dc, OPAQUE);
    SetBkColor(s.dc, RGB(0, 0, 255));
    // A space has no ink, so in OPAQUE mode its cell shows the plain background colour. At double
    // size it covers x 12 to 23 and y 0 to 15.
    TextOutW(s.dc, 12, 0, u" ", 1);
    EXPECT_EQ(GetPixel(s.dc, 12, 0), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(s.dc, 23, 15), RGB(0, 0, 255)) << "one 12 x 16 cell";
    EXPECT_EQ(GetPixel(s.dc, 24, 0), RGB(0, 0, 0));
    SelectObject(s.dc, oldFont);
    DeleteObject(big);

    MemorySurface d(60, 30, true, true);
    SetTextColor(d.dc, RGB(255, 255, 255));
    SetBkMode(d.dc, TRANSPARENT);
    RECT box{0, 0, 60, 30};
    // The return value is the text height. The cell's place follows from (60 - 6) / 2 = 27 and (30
    // - 8) / 2 = 11.
    EXPECT_EQ(DrawTextW(d.dc, u"I", -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE), 8);
    // A centred 6 x 8 cell starts at (27, 11); the "I" stem is its column 2.
    EXPECT_EQ(GetPixel(d.dc, 29, 12), RGB(255, 255, 255));
    // The width of 30 is the limit for wrapping and holds five cells. "one two" would need seven,
    // so each word gets its own line: 3 * 8 = 24. DT_CALCRECT grows the zero bottom edge and draws
    // nothing.
    RECT calc{0, 0, 30, 0};
    DrawTextW(d.dc, u"one two three", -1, &calc, DT_WORDBREAK | DT_CALCRECT);
    EXPECT_EQ(calc.bottom, 24) << "three lines of at most five cells";
    EXPECT_LE(calc.right, 30);
}

// Paints by copying the surface whose address is stored in the window's user data. That address
// must be set before the first WM_PAINT, since it is used without a check.
LRESULT backBufferProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_PAINT) {
        PAINTSTRUCT ps;
        // BeginPaint and EndPaint mark the window as painted; without them WM_PAINT would keep
        // coming.
        HDC dc = BeginPaint(h, &ps);
        MemorySurface* buffer = reinterpret_cast<MemorySurface*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        BitBlt(dc, 0, 0, buffer->width, buffer->height, buffer->dc, 0, 0, SRCCOPY);
        EndPaint(h, &ps);
        return 0;
    }
    // Answering 1 reports the background as erased. The copy covers the client area anyway.
    if (m == WM_ERASEBKGND) return 1;
    return DefWindowProcW(h, m, w, l);
}

TEST_F(Gdi, BackBufferCopiedIntoTheWindowIsWhatTheCaptureShowsAndThePng) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = backBufferProc;
    wc.lpszClassName = u"BackBuffered";
    RegisterClassW(&wc);
    MemorySurface buffer(64, 40, true, true);
    RECT all{0, 0, 64, 40}, block{8, 8, 24, 32};
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 200));
    HBRUSH orange = CreateSolidBrush(RGB(250, 140, 0));
    FillRect(buffer.dc, &all, blue);
    FillRect(buffer.dc, &block, orange);
    // Created without WS_VISIBLE, so no painting is due until the user data is in place and
    // ShowWindow runs.
    HWND h = CreateWindowExW(0, u"BackBuffered", nullptr, WS_POPUP, 0, 0, 64, 40, nullptr, nullptr, nullptr,
                             nullptr);
    // The window borrows a local surface, so it has to be destroyed before the surface leaves
    // scope, as happens at the end of the test.
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&buffer));
    HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 30, 10, 30, 8, h, nullptr,
                               nullptr, nullptr);
    SendMessageW(bar, PBM_SETPOS, 50, 0);
    ShowWindow(h, SW_SHOW);

    winstub::Picture shown;
    ASSERT_TRUE(winstub::captureWindow(h, &shown));
    EXPECT_EQ(shown.at(0, 0), RGB(0, 0, 200));
    // The block spans x 8 to 23 and y 8 to 31. The bar starts at x = 30 and hides none of it.
    EXPECT_EQ(shown.count(RGB(250, 140, 0)), 16u * 24u);
    EXPECT_EQ(shown.at(31, 11), GetSysColor(COLOR_HIGHLIGHT)) << "the child bar over the parent";
    // The 30 x 8 bar has 28 x 6 pixels inside a one-pixel border, and position 50 of the default 0
    // to 100 fills half the width, 14.
    EXPECT_EQ(shown.count(GetSysColor(COLOR_HIGHLIGHT), 30, 10, 60, 18), 14u * 6u);

    const std::string path = "window_capture.png";  // in the build folder
    ASSERT_TRUE(test_support::writePng(path, shown));
    winstub::Picture back;
    ASSERT_TRUE(test_support::readPng(path, &back));
    EXPECT_EQ(back.width, 64);
    EXPECT_EQ(back.height, 40);
    EXPECT_EQ(back.pixels, shown.pixels);
    EXPECT_EQ(back.at(10, 10), RGB(250, 140, 0));

    EXPECT_FALSE(test_support::writePng("/nonexistent-folder/x.png", shown));
    EXPECT_FALSE(test_support::readPng("/nonexistent-folder/x.png", &back));
    // This file opens without trouble, so the read has to fail on its contents, unlike the missing
    // folder above.
    std::FILE* junk = std::fopen("not_a_png.png", "wb");
    ASSERT_NE(junk, nullptr);
    std::fputs("not a picture", junk);
    std::fclose(junk);
    EXPECT_FALSE(test_support::readPng("not_a_png.png", &back));

    DestroyWindow(h);
    DeleteObject(blue);
    DeleteObject(orange);
}

TEST_F(Gdi, ObjectBookkeeping) {
    HDC a = CreateCompatibleDC(nullptr);
    HDC b = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(a, 8, 8);
    ASSERT_NE(bitmap, nullptr);
    HGDIOBJ first = SelectObject(a, bitmap);
    ASSERT_NE(first, nullptr) << "the 1 x 1 default bitmap";
    // The failed selection leaves DC a as the holder, which the later swap back to the default
    // bitmap confirms by returning this one.
    EXPECT_EQ(SelectObject(b, bitmap), nullptr) << "a bitmap goes into one DC at a time";
    EXPECT_FALSE(DeleteObject(bitmap));
    BITMAP info{};
    EXPECT_EQ(GetObjectW(bitmap, sizeof(info), &info), int(sizeof(BITMAP)));
    EXPECT_EQ(info.bmWidth, 8);
    EXPECT_EQ(info.bmBitsPixel, 32);
    EXPECT_EQ(SelectObject(a, first), bitmap);
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_FALSE(DeleteObject(bitmap)) << "a stale handle";
    EXPECT_TRUE(DeleteDC(a));
    EXPECT_TRUE(DeleteDC(b));
    EXPECT_FALSE(DeleteDC(b));
    EXPECT_EQ(FillRect(a, nullptr, nullptr), 0);
    RECT r{0, 0, 1, 1};
    // The rectangle and brush are valid this time, so the zero comes from the DC alone.
    EXPECT_EQ(FillRect(a, &r, GetSysColorBrush(COLOR_WINDOW)), 0) << "a deleted DC";
    // Both names stand for the same colour index, so the same brush handle comes back.
    EXPECT_EQ(GetSysColorBrush(COLOR_BTNFACE), GetSysColorBrush(COLOR_3DFACE));
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), RGB(255, 255, 255));
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(FillRect(screen, &r, GetSysColorBrush(COLOR_WINDOW)), 1) << "the screen takes drawing that goes nowhere";
    EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
}

}  // namespace
