// GDI objects: device contexts, bitmaps and DIB sections, pens, brushes,
// fonts, icons and cursors, stock objects and the system colours.
#include "win_user_internal.h"
#include "win32_user_testing.h"

namespace winstub {
namespace user {
namespace {

// The values are the OBJ_ constants, so GetObjectType can return a kind as it is. kIcon has no
// such constant and is reported as 0 there.
enum Kind : DWORD {
    kPen = OBJ_PEN,
    kBrush = OBJ_BRUSH,
    kDc = OBJ_DC,
    kFont = OBJ_FONT,
    kBitmap = OBJ_BITMAP,
    kMemDc = OBJ_MEMDC,
    kIcon = 100,
};

// The selected objects are kept as handles and looked up at each use, not as pointers. bitmap is
// set only in memory DCs.
struct DcState {
    HWND window = nullptr;  // window DCs
    RECT clip{};            // window DCs: client coordinates
    // False means the whole surface may be drawn on and clip is ignored; an empty clip with true
    // means nothing may.
    bool clipped = false;
    HGDIOBJ pen = nullptr, brush = nullptr, font = nullptr, bitmap = nullptr;
    COLORREF text = RGB(0, 0, 0), back = RGB(255, 255, 255);
    int backMode = OPAQUE;
    POINT pos{0, 0};
    POINT origin{0, 0};
    COLORREF dcBrush = RGB(255, 255, 255), dcPen = RGB(0, 0, 0);
};

// One struct serves every kind of object; kind decides which group of fields has meaning. Objects
// are owned by the table in objects() and reached through their handle.
struct GdiObject {
    DWORD kind = 0;
    // Shared objects made by initStock. DeleteObject accepts them but keeps them, and
    // liveGdiObjectCount leaves them out.
    bool stock = false;
    // Raised and lowered by newDc, SelectObject and freeDc, which must stay balanced: DeleteObject
    // refuses an object while this is above 0.
    int selected = 0;  // DCs that have it selected
    // pens and brushes
    COLORREF color = 0;
    int penStyle = PS_SOLID;
    int penWidth = 1;
    bool hollow = false;
    // When set, dcDrawState takes the colour from the DC instead of from this object.
    int stockIndex = -1;  // DC_BRUSH, DC_PEN
    // fonts
    int fontScale = 1;
    // bitmaps
    Surface surface;
    // The start of the allocation and the only pointer to free. In a bottom-up bitmap surface.bits
    // points to the last row in memory instead.
    uint8_t* memory = nullptr;  // owned pixels
    int bmWidth = 0, bmHeight = 0, bpp = 32;
    ptrdiff_t rowBytes = 0;
    bool dib = false;
    // icons
    int iconKind = 0;
    uint32_t* picture = nullptr;  // 32 x 32
    // DCs
    DcState dc;

    // As with noexcept allocation in general, a failed "new GdiObject" gives null and runs no
    // constructor, so callers test the pointer.
    static void* operator new(size_t size) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }
};

typedef std::map<uintptr_t, GdiObject*, std::less<uintptr_t>, SysAllocator<std::pair<const uintptr_t, GdiObject*>>>
    GdiMap;

GdiMap& objects() {
    static GdiMap* t = new (std::malloc(sizeof(GdiMap))) GdiMap;
    return *t;
}

// Handle values only grow, by 4 each, so a stale handle never names a newer object. They start far
// above 31, which keeps them apart from the small numbers brushColor reads as system colours.
uintptr_t g_nextGdi = 0x200000;

const COLORREF kSysColors[31] = {
    RGB(200, 200, 200), RGB(0, 0, 0),       RGB(153, 180, 209), RGB(191, 205, 219), RGB(240, 240, 240),
    RGB(255, 255, 255), RGB(100, 100, 100), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(180, 180, 180), RGB(244, 247, 252), RGB(171, 171, 171), RGB(0, 120, 215),   RGB(255, 255, 255),
    RGB(240, 240, 240), RGB(160, 160, 160), RGB(109, 109, 109), RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(255, 255, 255), RGB(105, 105, 105), RGB(227, 227, 227), RGB(0, 0, 0),       RGB(255, 255, 225),
    RGB(0, 0, 0),       RGB(0, 102, 204),   RGB(185, 209, 234), RGB(215, 228, 242), RGB(51, 153, 255),
    RGB(240, 240, 240),
};

// Takes over ownership of o, also on failure, so the caller must not touch o after a null result.
// A null o is accepted and reported as out of memory, which lets creators pass on the result of
// new untested.
HGDIOBJ addObject(GdiObject* o) {
    if (!o) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    UserGuard g(userLock());
    try {
        objects()[g_nextGdi] = o;
    } catch (const std::bad_alloc&) {
        std::free(o->memory);
        delete o;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HGDIOBJ h = reinterpret_cast<HGDIOBJ>(g_nextGdi);
    g_nextGdi += 4;
    return h;
}

// Takes no lock itself: the pointer is good only while the caller holds userLock. A null handle is
// never a key and gives null.
GdiObject* find(HGDIOBJ h) {
    auto it = objects().find(reinterpret_cast<uintptr_t>(h));
    return it == objects().end() ? nullptr : it->second;
}

// Both window and memory DCs pass; any other object used as a DC is treated as unknown.
GdiObject* findDc(HDC dc) {
    GdiObject* o = find(dc);
    return o && (o->kind == kDc || o->kind == kMemDc) ? o : nullptr;
}

// Stock objects, made once; index by the GetStockObject numbers.
HGDIOBJ g_stock[20];
HGDIOBJ g_sysBrushes[31];
HGDIOBJ g_defaultBitmap;
HGDIOBJ g_icons[5];    // application, hand, question, exclamation, asterisk
// LoadCursorW picks from these by position in its list of ids, so that list must not outgrow the
// array.
HGDIOBJ g_cursors[16];

HGDIOBJ makeStock(DWORD kind, COLORREF color, bool hollow) {
    GdiObject* o = new GdiObject;
    if (!o) return nullptr;
    o->kind = kind;
    o->stock = true;
    o->color = color;
    o->hollow = hollow;
    // Line drawing tests the pen style and not hollow, so the null pen needs PS_NULL as well.
    if (kind == kPen && hollow) o->penStyle = PS_NULL;
    return addObject(o);
}

void makeIconPicture(GdiObject* o, int which);

void initStock() {
    UserGuard g(userLock());
    static bool done = false;
    if (done) return;
    // Set before the objects are made, so the work is tried once. A handle that could not be made
    // stays null, and find treats null as no object.
    done = true;
    g_stock[WHITE_BRUSH] = makeStock(kBrush, RGB(255, 255, 255), false);
    g_stock[LTGRAY_BRUSH] = makeStock(kBrush, RGB(192, 192, 192), false);
    g_stock[GRAY_BRUSH] = makeStock(kBrush, RGB(128, 128, 128), false);
    g_stock[DKGRAY_BRUSH] = makeStock(kBrush, RGB(64, 64, 64), false);
    g_stock[BLACK_BRUSH] = makeStock(kBrush, RGB(0, 0, 0), false);
    g_stock[NULL_BRUSH] = makeStock(kBrush, 0, true);
    g_stock[WHITE_PEN] = makeStock(kPen, RGB(255, 255, 255), false);
    g_stock[BLACK_PEN] = makeStock(kPen, RGB(0, 0, 0), false);
    g_stock[NULL_PEN] = makeStock(kPen, 0, true);
    for (int i : {OEM_FIXED_FONT, ANSI_FIXED_FONT, ANSI_VAR_FONT, SYSTEM_FONT, DEFAULT_GUI_FONT})
        g_stock[i] = makeStock(kFont, 0, false);
    g_stock[DC_BRUSH] = makeStock(kBrush, 0, false);
    g_stock[DC_PEN] = makeStock(kPen, 0, false);
    // The black given above is only a filler; this mark sends dcDrawState to the DC's own brush or
    // pen colour.
    if (GdiObject* o = find(g_stock[DC_BRUSH])) o->stockIndex = DC_BRUSH;
    if (GdiObject* o = find(g_stock[DC_PEN])) o->stockIndex = DC_PEN;
    for (int i = 0; i < 31; ++i) g_sysBrushes[i] = makeStock(kBrush, kSysColors[i], false);
    // A 1 x 1 black bitmap held by new memory DCs.
    GdiObject* b = new GdiObject;
    if (b) {
        b->kind = kBitmap;
        // Being stock, it may be selected into many memory DCs at once, which SelectObject forbids
        // for ordinary bitmaps.
        b->stock = true;
        b->memory = static_cast<uint8_t*>(std::calloc(1, 4));
        b->bmWidth = b->bmHeight = 1;
        b->rowBytes = 4;
        b->surface.bits = b->memory;
        b->surface.width = b->surface.height = 1;
        b->surface.stride = 4;
        g_defaultBitmap = addObject(b);
    }
    for (int i = 0; i < 5; ++i) {
        GdiObject* icon = new GdiObject;
        if (!icon) continue;
        icon->kind = kIcon;
        icon->stock = true;
        icon->iconKind = i;
        makeIconPicture(icon, i);
        g_icons[i] = addObject(icon);
    }
    // Cursors are icons without a picture. Each gets its own handle, so they can be told apart
    // though they cannot be drawn.
    for (auto& c : g_cursors) c = makeStock(kIcon, 0, false);
}

// --- icon pictures ------------------------------------------------------------------------
const uint32_t kClear = 0xFF000000u;

void disc(uint32_t* p, COLORREF fill, COLORREF edge) {
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // The centre of a 32-pixel square lies between pixels 15 and 16; doubling keeps it in
            // whole numbers, giving -1 and +1 for those two. The radius is 30 half pixels, with
            // the edge colour from 27 outwards. In row 15, x = 1 gives -29 and is edge, x = 0
            // gives -31 and stays clear.
            int dx = 2 * x + 1 - 32, dy = 2 * y + 1 - 32;  // doubled distances from the centre
            int d2 = dx * dx + dy * dy;
            if (d2 <= 30 * 30) p[y * 32 + x] = d2 >= 27 * 27 ? edge : fill;
        }
}

// x1 and y1 are exclusive. Nothing is clipped, so callers must keep within 0 to 32.
void block(uint32_t* p, int x0, int y0, int x1, int y1, COLORREF c) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) p[y * 32 + x] = c;
}

void makeIconPicture(GdiObject* o, int which) {
    o->picture = static_cast<uint32_t*>(std::malloc(32 * 32 * sizeof(uint32_t)));
    // Without a picture the icon still gets a handle, but iconPixels returns null for it and
    // DrawIcon fails.
    if (!o->picture) return;
    uint32_t* p = o->picture;
    for (int i = 0; i < 32 * 32; ++i) p[i] = kClear;
    const COLORREF white = RGB(255, 255, 255), black = RGB(0, 0, 0);
    switch (which) {
    case 1:  // hand: a red disc with a white cross
        disc(p, RGB(220, 30, 30), RGB(150, 0, 0));
        for (int i = 9; i < 23; ++i) {
            // The two strokes mirror each other: row 9 fills columns 9 and 10, then 21 and 22.
            // They meet in the middle around row 15.
            block(p, i, i, i + 2, i + 1, white);
            block(p, 30 - i, i, 32 - i, i + 1, white);
        }
        break;
    case 3:  // exclamation: a yellow triangle with a black mark
        for (int y = 2; y < 30; ++y) {
            // The triangle widens by one pixel on each side every two rows: columns 15 to 16 in
            // row 2, columns 2 to 29 in row 29.
            int half = (y - 2) / 2 + 1;
            for (int x = 16 - half; x < 16 + half; ++x) p[y * 32 + x] = RGB(250, 200, 0);
        }
        block(p, 15, 10, 17, 22, black);
        block(p, 15, 24, 17, 27, black);
        break;
    case 4:  // asterisk: a blue disc with a white "i"
        disc(p, RGB(30, 100, 220), RGB(10, 60, 150));
        block(p, 14, 7, 18, 11, white);
        block(p, 14, 13, 18, 25, white);
        break;
    case 2:  // question: a blue disc with a white mark
        disc(p, RGB(30, 100, 220), RGB(10, 60, 150));
        block(p, 11, 7, 21, 9, white);
        block(p, 19, 9, 21, 15, white);
        block(p, 15, 14, 21, 16, white);
        block(p, 15, 16, 17, 20, white);
        block(p, 15, 22, 17, 25, white);
        break;
    default:  // application: a small window
        // The black block goes first; the title bar and white area painted over it leave a frame
        // one pixel wide.
        block(p, 2, 4, 30, 28, black);
        block(p, 3, 5, 29, 9, RGB(0, 120, 215));
        block(p, 3, 9, 29, 27, white);
        break;
    }
}

// Works out where a DC draws at this moment. False means there is nowhere to draw, and then out
// may be only partly filled.
bool dcSurface(GdiObject* d, DcTarget* out) {
    DcState& s = d->dc;
    out->offset = s.origin;
    if (d->kind == kMemDc) {
        GdiObject* b = find(s.bitmap);
        if (!b || !b->surface.valid()) return false;
        out->surface = b->surface;
        out->clip = RECT{0, 0, b->surface.width, b->surface.height};
        return true;
    }
    if (!s.window) return false;
    // A window can be destroyed while its DC is still held, so it is looked up on every use rather
    // than kept as a pointer.
    Window* w = lookupAlive(s.window);
    if (!w) return false;
    out->surface = w->surface();
    if (!out->surface.valid()) return false;
    out->clip = RECT{0, 0, out->surface.width, out->surface.height};
    // The stored clip may reach past the surface, so the two are intersected; drawing relies on
    // the clip lying inside the surface.
    if (s.clipped) {
        out->clip.left = std::max(out->clip.left, s.clip.left);
        out->clip.top = std::max(out->clip.top, s.clip.top);
        out->clip.right = std::min(out->clip.right, s.clip.right);
        out->clip.bottom = std::min(out->clip.bottom, s.clip.bottom);
    }
    return out->clip.left < out->clip.right && out->clip.top < out->clip.bottom;
}

HDC newDc(DWORD kind, HWND window, const RECT* clip) {
    // The stock handles read below must exist first.
    initStock();
    GdiObject* o = new GdiObject;
    if (!o) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    o->kind = kind;
    o->dc.window = window;
    if (clip) {
        o->dc.clip = *clip;
        o->dc.clipped = true;
    }
    o->dc.pen = g_stock[BLACK_PEN];
    o->dc.brush = g_stock[WHITE_BRUSH];
    o->dc.font = g_stock[SYSTEM_FONT];
    if (kind == kMemDc) o->dc.bitmap = g_defaultBitmap;
    UserGuard g(userLock());
    HDC dc = reinterpret_cast<HDC>(addObject(o));
    // Counts are raised only after the DC is in the table, since addObject has already deleted o
    // when it fails. Window DCs have a null bitmap, which find skips.
    if (dc) {
        for (HGDIOBJ h : {o->dc.pen, o->dc.brush, o->dc.font, o->dc.bitmap})
            if (GdiObject* s = find(h)) ++s->selected;
    }
    return dc;
}

void freeDc(HDC dc) {
    UserGuard g(userLock());
    GdiObject* o = findDc(dc);
    if (!o) return;
    // Gives back the selections so the objects can be deleted again. The objects themselves stay;
    // only the DC goes.
    for (HGDIOBJ h : {o->dc.pen, o->dc.brush, o->dc.font, o->dc.bitmap})
        if (GdiObject* s = find(h)) --s->selected;
    objects().erase(reinterpret_cast<uintptr_t>(dc));
    delete o;
}

int channelShift(DWORD mask) {
    // __builtin_ctz is undefined for 0, so an empty mask has to leave first.
    if (mask == 0) return -1;
    int shift = __builtin_ctz(mask);
    // Only a full byte on a byte boundary is accepted: 0x00FF0000 gives 16, while 0x0000F800 (five
    // bits) and 0x00000FF0 (shift 4) give -1.
    return (mask >> shift) == 0xFFu && shift % 8 == 0 ? shift : -1;
}

HBITMAP newBitmap(int width, int height, int bpp, bool topDown, int rShift, int gShift, int bShift, bool dib) {
    initStock();
    if (width <= 0 || height <= 0 || width > 32768 || height > 32768) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Rows are padded to whole 32-bit units, as DIBs require. Width 3 at 24 bits is 72 bits, or 9
    // bytes, and takes 12.
    ptrdiff_t rowBytes = ((ptrdiff_t(width) * bpp + 31) / 32) * 4;
    size_t bytes = size_t(rowBytes) * size_t(height);
    // The side limits alone would allow 32768 x 32768 at 32 bits, which is 4 GiB, so the total is
    // capped at 1 GiB.
    if (bytes > (size_t(1) << 30)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    GdiObject* o = new GdiObject;
    uint8_t* memory = static_cast<uint8_t*>(std::calloc(1, bytes));
    // Either allocation may have failed alone; delete and free both accept null, so one branch
    // clears up both cases.
    if (!o || !memory) {
        delete o;
        std::free(memory);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    o->kind = kBitmap;
    o->memory = memory;
    o->bmWidth = width;
    o->bmHeight = height;
    o->bpp = bpp;
    o->rowBytes = rowBytes;
    o->dib = dib;
    Surface& s = o->surface;
    s.width = width;
    s.height = height;
    s.bpp = bpp;
    s.rShift = rShift;
    s.gShift = gShift;
    s.bShift = bShift;
    if (topDown) {
        s.bits = memory;
        s.stride = rowBytes;
    } else {
        // Bottom-up memory starts with the lowest row. Pointing bits at the last row and stepping
        // backwards lets drawing code count from the top in both layouts: with height 3 and
        // 12-byte rows, row 0 is at memory + 24 and row 2 at memory.
        s.bits = memory + (height - 1) * rowBytes;
        s.stride = -rowBytes;
    }
    return reinterpret_cast<HBITMAP>(addObject(o));
}

}  // namespace

// --- internal helpers ------------------------------------------------------------------------------

bool dcTarget(HDC dc, DcTarget* out) {
    // Sets no last error, so callers can tell a bad handle from a DC without a surface by their
    // own checks.
    GdiObject* d = findDc(dc);
    return d && dcSurface(d, out);
}

HBRUSH sysBrush(int index) {
    initStock();
    return index >= 0 && index < 31 ? reinterpret_cast<HBRUSH>(g_sysBrushes[index]) : nullptr;
}

bool brushColor(HBRUSH brush, COLORREF* color) {
    uintptr_t v = reinterpret_cast<uintptr_t>(brush);
    // Windows lets a system colour index plus one stand in for a brush handle. The value 6 means
    // index 5, which is white here.
    if (v >= 1 && v <= 31) {
        *color = kSysColors[v - 1];
        return true;
    }
    GdiObject* o = find(brush);
    // Unknown handles and hollow brushes both give false and leave color unset, so callers must
    // not read it then.
    if (!o || o->kind != kBrush || o->hollow) return false;
    *color = o->color;
    return true;
}

HDC makeWindowDC(HWND window, const RECT* clip) { return newDc(kDc, window, clip); }

int fontScaleOf(HFONT font) {
    GdiObject* o = find(font);
    return o && o->kind == kFont ? o->fontScale : 1;
}

int fontScale(HDC dc) {
    GdiObject* d = findDc(dc);
    return d ? fontScaleOf(reinterpret_cast<HFONT>(d->dc.font)) : 1;
}

const uint32_t* iconPixels(HICON icon) {
    GdiObject* o = find(icon);
    return o && o->kind == kIcon ? o->picture : nullptr;
}

bool dcDrawState(HDC dc, DcDrawState* out) {
    GdiObject* d = findDc(dc);
    if (!d) {
        // The error is set here, which is why the drawing functions simply return failure.
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    DcState& s = d->dc;
    out->text = s.text;
    out->back = s.back;
    out->backMode = s.backMode;
    // A pointer and not a copy, so that LineTo can move the position. It is valid only while the
    // DC exists and userLock is held.
    out->pos = &s.pos;
    GdiObject* pen = find(s.pen);
    out->penStyle = pen ? pen->penStyle : PS_SOLID;
    out->penWidth = pen ? pen->penWidth : 1;
    // The selected pen is checked for being DC_PEN at each draw, so SetDCPenColor takes effect
    // without selecting the pen again.
    out->penColor = pen ? (pen->stockIndex == DC_PEN ? s.dcPen : pen->color) : 0;
    GdiObject* brush = find(s.brush);
    out->brushSet = brush && !brush->hollow;
    out->brushColor = brush ? (brush->stockIndex == DC_BRUSH ? s.dcBrush : brush->color) : 0;
    out->fontScale = fontScaleOf(reinterpret_cast<HFONT>(s.font));
    return true;
}

}  // namespace user

size_t liveGdiObjectCount() {
    user::UserGuard g(user::userLock());
    size_t n = 0;
    // DCs are counted too, so a DC that was never released shows up here just like a forgotten
    // brush.
    for (auto& entry : user::objects())
        if (!entry.second->stock) ++n;
    return n;
}

}  // namespace winstub

using namespace winstub;
using namespace winstub::user;

// --- device contexts ---------------------------------------------------------------------------------

HDC GetDC(HWND window) {
    // A DC for the whole screen has no window and so no surface: drawing calls on it succeed
    // without effect.
    if (!window || window == desktopHandle()) return makeWindowDC(nullptr, nullptr);
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return makeWindowDC(window, nullptr);
}

HDC GetWindowDC(HWND window) { return GetDC(window); }

int ReleaseDC(HWND, HDC dc) {
    UserGuard g(userLock());
    GdiObject* o = findDc(dc);
    // Memory DCs are refused here and must go through DeleteDC. The window argument is not looked
    // at.
    if (!o || o->kind != kDc) return 0;
    freeDc(dc);
    return 1;
}

HDC BeginPaint(HWND window, LPPAINTSTRUCT paint) {
    if (!paint) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    *paint = PAINTSTRUCT{};
    RECT update{};
    bool erase = false;
    {
        // The block ends the lock before the erase message is sent below, because that runs the
        // window's own code.
        UserGuard g(userLock());
        Window* w = lookupAlive(window);
        // Only the thread that owns the window may paint it; other threads get
        // ERROR_ACCESS_DENIED.
        if (!w || w->thread != currentThreadId()) {
            SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        update = w->needsPaint ? w->update : RECT{};
        erase = w->needsPaint && w->erase;
        // The pending update is cleared before the erase message goes out, so an area invalidated
        // during painting is kept for the next round.
        w->needsPaint = false;
        w->erase = false;
        w->update = RECT{};
    }
    // The DC is clipped to the update area. If nothing was pending that area is empty, and drawing
    // through this DC has no effect.
    HDC dc = makeWindowDC(window, &update);
    if (!dc) return nullptr;
    paint->hdc = dc;
    paint->rcPaint = update;
    paint->fErase = TRUE;
    if (erase) paint->fErase = send(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) ? FALSE : TRUE;
    return dc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT* paint) {
    if (!paint) return FALSE;
    UserGuard g(userLock());
    GdiObject* o = findDc(paint->hdc);
    if (!o || o->kind != kDc) return FALSE;
    // The DC from BeginPaint ends here, so paint->hdc must not be used afterwards.
    freeDc(paint->hdc);
    return TRUE;
}

// The reference DC is ignored. The new DC starts with the shared 1 x 1 bitmap, so a real bitmap
// must be selected before drawing shows.
HDC CreateCompatibleDC(HDC) { return newDc(kMemDc, nullptr, nullptr); }

BOOL DeleteDC(HDC dc) {
    UserGuard g(userLock());
    if (!findDc(dc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    freeDc(dc);
    return TRUE;
}

HWND WindowFromDC(HDC dc) {
    UserGuard g(userLock());
    GdiObject* o = findDc(dc);
    // Null also for memory DCs and for screen DCs, which have no window.
    return o ? o->dc.window : nullptr;
}

BOOL GdiFlush() { return TRUE; }

// --- bitmaps -------------------------------------------------------------------------------------------

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
    // Cleared first, so that every failure below leaves the caller with null.
    if (bits) *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS || section) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const BITMAPINFOHEADER& h = info->bmiHeader;
    // INT32_MIN is rejected because a negative height is negated further down and this value has
    // no positive counterpart.
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 || h.biPlanes != 1 ||
        h.biHeight == INT32_MIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The default layout for both depths: blue in the lowest byte, then green, then red.
    int rShift = 16, gShift = 8, bShift = 0;
    if (h.biCompression == BI_BITFIELDS) {
        if (h.biBitCount != 32) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        DWORD masks[3];
        // The three masks, in the order red, green, blue, directly follow the 40 bytes of the
        // basic header.
        std::memcpy(masks, reinterpret_cast<const uint8_t*>(info) + sizeof(BITMAPINFOHEADER), sizeof(masks));
        rShift = channelShift(masks[0]);
        gShift = channelShift(masks[1]);
        bShift = channelShift(masks[2]);
        // Each channel must fill a byte of its own; two channels sharing a byte would overwrite
        // each other.
        if (rShift < 0 || gShift < 0 || bShift < 0 || rShift == gShift || gShift == bShift || rShift == bShift) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    } else if (h.biCompression != BI_RGB || (h.biBitCount != 32 && h.biBitCount != 24)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A negative height means the first row in memory is the top one.
    bool topDown = h.biHeight < 0;
    int height = topDown ? -h.biHeight : h.biHeight;
    HBITMAP bitmap = newBitmap(h.biWidth, height, h.biBitCount, topDown, rShift, gShift, bShift, true);
    if (bitmap && bits) {
        // The caller receives the start of the allocation, which for a bottom-up bitmap is the
        // bottom row.
        UserGuard g(userLock());
        *bits = find(bitmap)->memory;
    }
    return bitmap;
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
    // Always 32 bits and top-down. The final false marks it as no DIB, so GetObjectW does not hand
    // out its pixels.
    return newBitmap(width, height, 32, true, 16, 8, 0, false);
}

int GetObjectW(HGDIOBJ object, int size, LPVOID out) {
    UserGuard g(userLock());
    GdiObject* o = find(object);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (o->kind != kBitmap) return 0;
    // A null buffer asks for the size needed; a buffer that is too small gets nothing written and
    // 0 back.
    if (!out) return int(sizeof(BITMAP));
    if (size < int(sizeof(BITMAP))) return 0;
    BITMAP bm{};
    bm.bmWidth = o->bmWidth;
    bm.bmHeight = o->bmHeight;
    bm.bmWidthBytes = LONG(o->rowBytes);
    bm.bmPlanes = 1;
    bm.bmBitsPixel = WORD(o->bpp);
    bm.bmBits = o->dib ? o->memory : nullptr;
    std::memcpy(out, &bm, sizeof(bm));
    return int(sizeof(BITMAP));
}

DWORD GetObjectType(HGDIOBJ object) {
    UserGuard g(userLock());
    GdiObject* o = find(object);
    return o && o->kind != kIcon ? o->kind : 0;
}

// --- objects --------------------------------------------------------------------------------------------

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    UserGuard g(userLock());
    GdiObject* d = findDc(dc);
    GdiObject* o = find(object);
    if (!d || !o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HGDIOBJ* slot = nullptr;
    switch (o->kind) {
    case kPen: slot = &d->dc.pen; break;
    case kBrush: slot = &d->dc.brush; break;
    case kFont: slot = &d->dc.font; break;
    case kBitmap:
        // A bitmap fits only in a memory DC and in one at a time. Selecting it again where it
        // already is passes, as do stock bitmaps.
        if (d->kind != kMemDc || (o->selected > 0 && !o->stock && d->dc.bitmap != object)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        slot = &d->dc.bitmap;
        break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
    HGDIOBJ previous = *slot;
    // Leaving early keeps the counts as they are when the object is already selected.
    if (previous == object) return previous;
    // The old object loses one use and the new one gains one, so the previous object may be
    // deleted once no DC holds it.
    if (GdiObject* p = find(previous)) --p->selected;
    ++o->selected;
    *slot = object;
    return previous;
}

BOOL DeleteObject(HGDIOBJ object) {
    // These are system colour numbers standing in for brushes, with nothing behind them to free.
    if (reinterpret_cast<uintptr_t>(object) >= 1 && reinterpret_cast<uintptr_t>(object) <= 31) return TRUE;
    UserGuard g(userLock());
    GdiObject* o = find(object);
    // DCs must go through freeDc, which also gives back their selections.
    if (!o || o->kind == kDc || o->kind == kMemDc || o->kind == kIcon) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (o->stock) return TRUE;
    // Some DC still holds this handle; the caller has to select something else there first.
    if (o->selected > 0) {
        SetLastError(ERROR_BUSY);
        return FALSE;
    }
    objects().erase(reinterpret_cast<uintptr_t>(object));
    std::free(o->memory);
    delete o;
    return TRUE;
}

HGDIOBJ GetStockObject(int index) {
    UserGuard g(userLock());
    initStock();
    // Indexes for which initStock makes nothing give null, as do those outside the array.
    return index >= 0 && index < 20 ? g_stock[index] : nullptr;
}

HGDIOBJ GetCurrentObject(HDC dc, UINT type) {
    UserGuard g(userLock());
    GdiObject* d = findDc(dc);
    if (!d) return nullptr;
    switch (type) {
    case OBJ_PEN: return d->dc.pen;
    case OBJ_BRUSH: return d->dc.brush;
    case OBJ_FONT: return d->dc.font;
    case OBJ_BITMAP: return d->dc.bitmap;
    default: return nullptr;
    }
}

HBRUSH CreateSolidBrush(COLORREF color) {
    initStock();
    GdiObject* o = new GdiObject;
    if (o) {
        o->kind = kBrush;
        // The top byte is dropped, so stored colours stay plain 24-bit values.
        o->color = color & 0xFFFFFFu;
    }
    return reinterpret_cast<HBRUSH>(addObject(o));
}

HPEN CreatePen(int style, int width, COLORREF color) {
    initStock();
    if (style < PS_SOLID || style > PS_INSIDEFRAME) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GdiObject* o = new GdiObject;
    if (o) {
        o->kind = kPen;
        o->penStyle = style;
        // Width 0 becomes 1. The upper bound limits the cost of lines, since each dot plots width
        // times width pixels.
        o->penWidth = std::max(1, std::min(width, 64));
        o->color = color & 0xFFFFFFu;
        o->hollow = style == PS_NULL;
    }
    return reinterpret_cast<HPEN>(addObject(o));
}

HFONT CreateFontW(int height, int, int, int, int, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPCWSTR) {
    initStock();
    GdiObject* o = new GdiObject;
    if (o) {
        o->kind = kFont;
        // The sign of the height is ignored, and only its size matters: 12 gives scale 1, -16
        // gives 2 and 24 gives 3.
        int h = height < 0 ? -height : height;
        o->fontScale = h >= 24 ? 3 : h >= 16 ? 2 : 1;
    }
    return reinterpret_cast<HFONT>(addObject(o));
}

// --- DC attributes ----------------------------------------------------------------------------------------

namespace {

// Runs f on the DC's state with userLock held, or returns fail with ERROR_INVALID_HANDLE set. The
// type of fail follows from what f returns, so constants such as CLR_INVALID convert to it.
template <class F>
auto withDc(HDC dc, F f, decltype(f(std::declval<DcState&>())) fail) -> decltype(fail) {
    UserGuard g(userLock());
    GdiObject* d = findDc(dc);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return fail;
    }
    return f(d->dc);
}

}  // namespace

COLORREF SetTextColor(HDC dc, COLORREF color) {
    // Like the other setters, this returns the old value, so callers can restore it later.
    return withDc(dc, [&](DcState& s) { COLORREF o = s.text; s.text = color & 0xFFFFFFu; return o; }, CLR_INVALID);
}
COLORREF GetTextColor(HDC dc) {
    return withDc(dc, [](DcState& s) { return s.text; }, CLR_INVALID);
}
COLORREF SetBkColor(HDC dc, COLORREF color) {
    return withDc(dc, [&](DcState& s) { COLORREF o = s.back; s.back = color & 0xFFFFFFu; return o; }, CLR_INVALID);
}
COLORREF GetBkColor(HDC dc) {
    return withDc(dc, [](DcState& s) { return s.back; }, CLR_INVALID);
}
int SetBkMode(HDC dc, int mode) {
    // The 0 returned on failure is neither of the two modes, so it cannot be mistaken for a
    // previous one.
    if (mode != TRANSPARENT && mode != OPAQUE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return withDc(dc, [&](DcState& s) { int o = s.backMode; s.backMode = mode; return o; }, 0);
}
int GetBkMode(HDC dc) {
    return withDc(dc, [](DcState& s) { return s.backMode; }, 0);
}
COLORREF SetDCBrushColor(HDC dc, COLORREF color) {
    // Only drawing with DC_BRUSH selected uses this colour; ordinary brushes keep their own.
    return withDc(dc, [&](DcState& s) { COLORREF o = s.dcBrush; s.dcBrush = color & 0xFFFFFFu; return o; },
                  CLR_INVALID);
}
COLORREF SetDCPenColor(HDC dc, COLORREF color) {
    return withDc(dc, [&](DcState& s) { COLORREF o = s.dcPen; s.dcPen = color & 0xFFFFFFu; return o; },
                  CLR_INVALID);
}
BOOL SetViewportOrgEx(HDC dc, int x, int y, LPPOINT old) {
    return withDc(dc,
                  [&](DcState& s) {
                      if (old) *old = s.origin;
                      // The origin is added to coordinates when something is drawn, so it moves
                      // later output but not pixels already there, nor the stored current
                      // position.
                      s.origin = POINT{x, y};
                      return TRUE;
                  },
                  FALSE);
}
BOOL MoveToEx(HDC dc, int x, int y, LPPOINT old) {
    return withDc(dc,
                  [&](DcState& s) {
                      if (old) *old = s.pos;
                      s.pos = POINT{x, y};
                      return TRUE;
                  },
                  FALSE);
}

// --- icons, cursors, colours, metrics ----------------------------------------------------------------------

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    UserGuard g(userLock());
    initStock();
    if (!instance && IS_INTRESOURCE(name)) {
        WORD id = LOWORD(name);
        // The five ids map straight to the array: 32512 is entry 0, the application icon, and
        // 32516 is entry 4.
        if (id >= 32512 && id <= 32516) return reinterpret_cast<HICON>(g_icons[id - 32512]);
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    UserGuard g(userLock());
    initStock();
    if (!instance && IS_INTRESOURCE(name)) {
        // The ids have gaps, so the position in this list and not a subtraction selects the
        // cursor.
        static const WORD kIds[] = {32512, 32513, 32514, 32515, 32516, 32642, 32643, 32644, 32645, 32646, 32648, 32649};
        for (size_t i = 0; i < sizeof(kIds) / sizeof(kIds[0]); ++i)
            if (LOWORD(name) == kIds[i]) return reinterpret_cast<HCURSOR>(g_cursors[i]);
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

BOOL DestroyIcon(HICON icon) {
    UserGuard g(userLock());
    GdiObject* o = find(icon);
    // The icons made here are shared stock, so nothing is freed; the result only tells whether the
    // handle is an icon or cursor.
    return o && o->kind == kIcon ? TRUE : FALSE;
}

// An index out of range gives 0, which cannot be told from black.
DWORD GetSysColor(int index) { return index >= 0 && index < 31 ? kSysColors[index] : 0; }

HBRUSH GetSysColorBrush(int index) {
    UserGuard g(userLock());
    // These brushes are stock, so DeleteObject on one succeeds and leaves it usable.
    return sysBrush(index);
}

int GetSystemMetrics(int index) {
    // Fixed numbers, independent of the machine's real screen, keep layouts the same everywhere;
    // an index not listed gives 0.
    switch (index) {
    case SM_CXSCREEN: return 1920;
    case SM_CYSCREEN: return 1080;
    case SM_CYCAPTION: return 23;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    case SM_CXFRAME:
    case SM_CYFRAME: return 4;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK: return 4;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CYSMCAPTION: return 17;
    default: return 0;
    }
}
