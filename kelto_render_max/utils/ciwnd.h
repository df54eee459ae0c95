// The small window framework of the library: one common window procedure
// finds the object of a window in a sorted list of live windows and forwards
// messages to virtual handlers, painting through an optional off-screen back
// buffer. Other libraries derive their controls from CIWnd. Everything runs
// on the thread that created the window; the lists have no lock.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "platform/win/win32_user.h"

#include <cstdint>

namespace CDLUtils {

class CIWnd;
// Makes the object for a window of a registered class created without one.
typedef CIWnd* (*CIWndFactory)();

class CIWnd {
public:
    // state bits.
    enum {
        kLeftDown = 0x1,
        kMiddleDown = 0x2,
        kRightDown = 0x4,
        kHandedIn = 0x8,  // given at window creation: the window never deletes it
    };
    // BackBuffer::flags bits (bits from 2 up belong to derived classes).
    enum {
        kBufferDirty = 0x1,     // the picture must be painted again
        kBufferBottomUp = 0x2,  // mouse y counted from the bottom
    };

    struct BackBuffer {
        float penX, penY;  // pen position of the drawing extensions
        int flags;
        int width, height;  // -1 until the first resize
        // 32-bit pixels 0x00BBGGRR, rows from the top; the buffer is in use
        // when this is not null.
        uint32_t* pixels;
        HDC dc;  // memory device context
        HBITMAP bitmap;  // DIB section holding the pixels
    };

    // All live window objects, sorted by window handle.
    class WLIST : public CdlArray<CIWnd*> {
    public:
        bool compare(CIWnd* const* a, CIWnd* const* b) const override;
        // Index of the object of window, or -1.
        int find(HWND window) const;
        // At its sorted place; false (list unchanged) when the list cannot grow.
        bool insert(CIWnd* object);
        // Keeps the order; false when the object is not listed.
        bool removeObject(CIWnd* object);
    };

    // A registered window class.
    struct ClsCouple {
        WCHAR name[64];
        CIWndFactory factory;
        HBRUSH brush;  // the background it was registered with
    };

    // No window, no back buffer (flags dirty, size -1), blit target itself.
    CIWnd();
    // Destroys the window when the list holds this object for it, then frees
    // the back buffer.
    virtual ~CIWnd();                                                     // 0
    virtual int UseBackBuffer();                                          // 1: 1
    virtual void OnNcCreate(CREATESTRUCT* create);                        // 2
    virtual void OnCreate(CREATESTRUCT* create);                          // 3
    virtual void OnDestroy();                                             // 4
    virtual void OnPaint(PAINTSTRUCT* paint);                             // 5
    virtual HBRUSH OnCtlColorStatic(HWND control, HDC dc);                // 6: null
    virtual int OnEraseBkgnd();                                           // 7: 0
    virtual void OnMouseMove(POINT point, int keys);                      // 8
    virtual void OnLButtonDown(POINT point, int keys);                    // 9
    virtual void OnMButtonDown(POINT point, int keys);                    // 10
    virtual void OnRButtonDown(POINT point, int keys);                    // 11
    virtual void OnLButtonUp(POINT point, int keys);                      // 12
    virtual void OnMButtonUp(POINT point, int keys);                      // 13
    virtual void OnRButtonUp(POINT point, int keys);                      // 14
    virtual void OnLButtonDblClk(POINT point, int keys);                  // 15
    virtual void OnMouseWheel(POINT point, int keys, int delta);          // 16
    virtual void OnSize(int width, int height, int type);                 // 17
    virtual void OnCommand(int id);                                       // 18
    virtual int OnSetCursor(HWND window, int hitTest, int mouseMessage);  // 19: 0
    virtual void OnKeyDown(int key, int flags);                           // 20
    virtual void OnKeyUp(int key, int flags);                             // 21
    virtual void OnChar(int character, int flags);                        // 22
    virtual void OnTimer(UINT_PTR id);                                    // 23
    virtual int DrawFocusFrame();                                         // 24: 1
    // Sees every message but WM_NCCREATE first and may change it; non-zero
    // ends the message with result 0.
    virtual int PreTranslateMessage(UINT* message, WPARAM* wParam, LPARAM* lParam);  // 25: 0
    virtual void Reserved26();                                            // 26
    virtual void Reserved27();                                            // 27
    virtual void Reserved28();                                            // 28

    CIWnd(const CIWnd&) = delete;
    CIWnd& operator=(const CIWnd&) = delete;

    // A window of the class "CIWndInstantable" bound to this object, its
    // client area width x height centred on the parent's client area (or the
    // desktop). False, changing nothing, when the object has a window already;
    // false when the class or the window cannot be made.
    bool Create(int width, int height, const WCHAR* title, HWND parent, DWORD style, DWORD exStyle,
                HBRUSH brush);

    // Registers a class once per process (a later call with the same name,
    // whatever its brush, changes nothing and answers true). False when the
    // name is null, empty or 64 units or longer, or registration fails.
    static bool RegisterWndClass(HINSTANCE instance, const WCHAR* className, CIWndFactory factory, HBRUSH brush);
    static CIWndFactory FindClassFactory(const WCHAR* className);
    // The background brush a class was registered with, or null.
    static HBRUSH FindClassBrush(const WCHAR* className);
    // A new plain CIWnd (null when memory runs out).
    static CIWnd* CreateDefault();
    // The object of a window, or null.
    static CIWnd* findWindow(HWND window);
    // The common window procedure of every registered class.
    static LRESULT WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    // Nothing when the buffer has this size already; a size below 1 becomes
    // 1 x 1. Marks the buffer dirty. On failure the old buffer stays.
    void ResizeBackBuffer(int width, int height);

    static WLIST& windowList();

    // --- Drawing and UI extensions of the operator library's curve editors.
    // Defined with those controls (thinking_particles/curves); the drawing
    // calls need the back buffer.
    enum {
        kBufferNormalized = 0x4,      // float x and y in [0, 1] scale to the buffer
        kBufferAlphaFromColor = 0x8,  // a colour's top byte is its coverage
    };
    // Colours are 0x00BBGGRR. Pixel calls clip to the buffer; rows are
    // flipped in bottom-up mode.
    void addToPixel(int x, int y, uint32_t color);
    void fillRect(int x, int y, int w, int h, uint32_t color);
    void drawDottedRect(int x0, int y0, int x1, int y1);
    void plotPoint(float x, float y, uint32_t color);
    // Non-finite end points draw nothing. pattern: point i inverted where
    // (pattern & i) is set.
    void drawLine(float x0, float y0, float x1, float y1, uint32_t color, int pattern);
    void lineTo(float x, float y, uint32_t color);
    void drawEllipse(float cx, float cy, float rx, float ry, uint32_t color, bool filled);
    void textOut(int x, int y, const WCHAR* text, uint32_t color);
    // Formats in the C locale (printf format) and measures the one-line text.
    void measureText(int* width, int* height, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void getCursorPos(POINT* point);
    static bool pointInRect(POINT corner0, POINT corner1, POINT point);
    // WM_NOTIFY to the parent; answers the value as the parent left it.
    LONG_PTR notifyParent(int code, LONG_PTR value);
    void popupMenu(POINT point, HMENU menu, HWND owner);
    void setWindowStyleBits(bool extended, DWORD bits);
    // A REG_DWORD of the current user's key (or, when the user has none, the
    // machine's); the default for a missing value or one of another type or
    // size.
    static int readRegistryDword(const char* subKey, const char* name, int defaultValue);
    // Written under the current user's key; false (logged) on failure.
    static bool writeRegistryDword(const char* subKey, const char* name, int value);
    // Modal one-line input box: OK copies the edit's text into the buffer,
    // Esc leaves the buffer as it was. Always answers 1.
    static int Input(const WCHAR* title, WCHAR* buffer, int size, HWND parent);

    int state;
    HWND hWnd;
    BackBuffer backBuffer;
    CIWnd* blitTarget;  // the window whose device context receives the buffer

private:
    void freeBackBuffer();
    POINT messagePoint(UINT message, LPARAM lParam) const;
};

}  // namespace CDLUtils
