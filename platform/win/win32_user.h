// Windows, messages, dialogs, standard controls and drawing of the Windows
// stand-in: a headless window system whose windows paint into pixel surfaces
// in memory. Part of win32.h.
//
// Threads: a window belongs to the thread that created it, and its window
// procedure only ever runs on that thread. SendMessageW to a window of another
// thread is queued to the owner and waits (without a timeout) until the owner
// looks at its queue (GetMessageW, PeekMessageW, or a SendMessageW of its own);
// PostMessageW works from any thread. DestroyWindow and the other calls that
// change a window answer FALSE with ERROR_ACCESS_DENIED off the owner thread.
//
// Geometry: the desktop is 1920 x 1080 pixels. A window's surface covers its
// client area; the frame and caption that AdjustWindowRectEx accounts for take
// up space but are never drawn.
#pragma once

#include "platform/win/win32_threads.h"

// --- types ------------------------------------------------------------------
typedef int INT;
typedef short SHORT;
typedef WORD ATOM;
typedef LONG_PTR INT_PTR;
typedef struct HDC__* HDC;
typedef void* HGDIOBJ;
typedef struct HBRUSH__* HBRUSH;
typedef struct HPEN__* HPEN;
typedef struct HFONT__* HFONT;
typedef struct HBITMAP__* HBITMAP;
typedef struct HRGN__* HRGN;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HMENU__* HMENU;

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

// --- helpers ----------------------------------------------------------------
// The value bits of an integer or pointer argument (a function, so that an
// argument such as WORD(x) is never read as a type).
template <class T>
constexpr DWORD_PTR winstubBits(T v) {
    return (DWORD_PTR)v;
}
#define MAKEWORD(a, b) ((WORD)((winstubBits(a) & 0xff) | ((winstubBits(b) & 0xff) << 8)))
#define MAKELONG(a, b) ((LONG)(DWORD)((winstubBits(a) & 0xffff) | ((winstubBits(b) & 0xffff) << 16)))
#define LOWORD(l) ((WORD)(winstubBits(l) & 0xffff))
#define HIWORD(l) ((WORD)((winstubBits(l) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(winstubBits(w) & 0xff))
#define HIBYTE(w) ((BYTE)((winstubBits(w) >> 8) & 0xff))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))
#define GET_X_LPARAM(lp) ((int)(short)LOWORD(lp))
#define GET_Y_LPARAM(lp) ((int)(short)HIWORD(lp))
#define GET_WHEEL_DELTA_WPARAM(wp) ((short)HIWORD(wp))
#define GET_KEYSTATE_WPARAM(wp) (LOWORD(wp))
#define WHEEL_DELTA 120

#define MAKEINTRESOURCEW(i) ((LPWSTR)(ULONG_PTR)(winstubBits(i) & 0xffff))
#define MAKEINTATOM(i) ((LPWSTR)(ULONG_PTR)(winstubBits(i) & 0xffff))
#define IS_INTRESOURCE(p) ((winstubBits(p) >> 16) == 0)

#define RGB(r, g, b) \
    ((COLORREF)((winstubBits(r) & 0xff) | ((winstubBits(g) & 0xff) << 8) | ((winstubBits(b) & 0xff) << 16)))
#define GetRValue(c) ((BYTE)(winstubBits(c) & 0xff))
#define GetGValue(c) ((BYTE)((winstubBits(c) >> 8) & 0xff))
#define GetBValue(c) ((BYTE)((winstubBits(c) >> 16) & 0xff))
#define CLR_INVALID 0xFFFFFFFFu
#define CLR_NONE 0xFFFFFFFFu
#define CLR_DEFAULT 0xFF000000u

// --- window messages ----------------------------------------------------------
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_ACTIVATE 0x0006u
#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_ENABLE 0x000Au
#define WM_SETREDRAW 0x000Bu
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_ERASEBKGND 0x0014u
#define WM_SHOWWINDOW 0x0018u
#define WM_SETCURSOR 0x0020u
#define WM_MOUSEACTIVATE 0x0021u
#define WM_NEXTDLGCTL 0x0028u
#define WM_SETFONT 0x0030u
#define WM_GETFONT 0x0031u
#define WM_WINDOWPOSCHANGED 0x0047u
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_NCCALCSIZE 0x0083u
#define WM_NCHITTEST 0x0084u
#define WM_NCPAINT 0x0085u
#define WM_NCACTIVATE 0x0086u
#define WM_GETDLGCODE 0x0087u
#define WM_KEYFIRST 0x0100u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_SYSKEYDOWN 0x0104u
#define WM_SYSKEYUP 0x0105u
#define WM_SYSCHAR 0x0106u
#define WM_KEYLAST 0x0109u
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_SYSCOMMAND 0x0112u
#define WM_TIMER 0x0113u
#define WM_CTLCOLOREDIT 0x0133u
#define WM_CTLCOLORLISTBOX 0x0134u
#define WM_CTLCOLORBTN 0x0135u
#define WM_CTLCOLORDLG 0x0136u
#define WM_CTLCOLORSTATIC 0x0138u
#define WM_MOUSEFIRST 0x0200u
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u
#define WM_RBUTTONDBLCLK 0x0206u
#define WM_MBUTTONDOWN 0x0207u
#define WM_MBUTTONUP 0x0208u
#define WM_MBUTTONDBLCLK 0x0209u
#define WM_MOUSEWHEEL 0x020Au
#define WM_MOUSELAST 0x020Au
#define WM_CAPTURECHANGED 0x0215u

// WM_SIZE types.
#define SIZE_RESTORED 0
#define SIZE_MINIMIZED 1
#define SIZE_MAXIMIZED 2

// WM_NCHITTEST / WM_SETCURSOR hit-test codes.
#define HTERROR (-2)
#define HTTRANSPARENT (-1)
#define HTNOWHERE 0
#define HTCLIENT 1
#define HTCAPTION 2

// WM_MOUSEACTIVATE answers.
#define MA_ACTIVATE 1
#define MA_NOACTIVATE 3

// WM_GETDLGCODE answers.
#define DLGC_WANTARROWS 0x0001
#define DLGC_WANTTAB 0x0002
#define DLGC_WANTALLKEYS 0x0004
#define DLGC_WANTMESSAGE 0x0004
#define DLGC_DEFPUSHBUTTON 0x0010
#define DLGC_UNDEFPUSHBUTTON 0x0020
#define DLGC_WANTCHARS 0x0080
#define DLGC_STATIC 0x0100
#define DLGC_BUTTON 0x2000

// Mouse key state bits (wParam of mouse messages).
#define MK_LBUTTON 0x0001
#define MK_RBUTTON 0x0002
#define MK_SHIFT 0x0004
#define MK_CONTROL 0x0008
#define MK_MBUTTON 0x0010

// --- virtual keys -------------------------------------------------------------
#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02
#define VK_CANCEL 0x03
#define VK_MBUTTON 0x04
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_PAUSE 0x13
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define VK_F1 0x70
#define VK_F2 0x71
#define VK_F3 0x72
#define VK_F4 0x73
#define VK_F5 0x74
#define VK_F10 0x79
#define VK_F12 0x7B
#define VK_LSHIFT 0xA0
#define VK_RSHIFT 0xA1
#define VK_LCONTROL 0xA2
#define VK_RCONTROL 0xA3

// --- window styles ------------------------------------------------------------
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_MAXIMIZE 0x01000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_CHILDWINDOW WS_CHILD
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)

#define WS_EX_DLGMODALFRAME 0x00000001u
#define WS_EX_NOPARENTNOTIFY 0x00000004u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_TRANSPARENT 0x00000020u
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_WINDOWEDGE 0x00000100u
#define WS_EX_CLIENTEDGE 0x00000200u
#define WS_EX_CONTROLPARENT 0x00010000u
#define WS_EX_STATICEDGE 0x00020000u
#define WS_EX_APPWINDOW 0x00040000u
#define WS_EX_LAYERED 0x00080000u
#define WS_EX_COMPOSITED 0x02000000u
#define WS_EX_NOACTIVATE 0x08000000u

#define CW_USEDEFAULT ((int)0x80000000)

// Class styles.
#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define CS_DBLCLKS 0x0008u
#define CS_OWNDC 0x0020u
#define CS_CLASSDC 0x0040u
#define CS_PARENTDC 0x0080u
#define CS_NOCLOSE 0x0200u
#define CS_SAVEBITS 0x0800u
#define CS_GLOBALCLASS 0x4000u

// Dialog styles.
#define DS_ABSALIGN 0x0001u
#define DS_SYSMODAL 0x0002u
#define DS_3DLOOK 0x0004u
#define DS_FIXEDSYS 0x0008u
#define DS_NOFAILCREATE 0x0010u
#define DS_LOCALEDIT 0x0020u
#define DS_SETFONT 0x0040u
#define DS_MODALFRAME 0x0080u
#define DS_NOIDLEMSG 0x0100u
#define DS_SETFOREGROUND 0x0200u
#define DS_CONTROL 0x0400u
#define DS_CENTER 0x0800u
#define DS_CENTERMOUSE 0x1000u
#define DS_CONTEXTHELP 0x2000u
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)

// Static control styles and messages.
#define SS_LEFT 0x0000u
#define SS_CENTER 0x0001u
#define SS_RIGHT 0x0002u
#define SS_ICON 0x0003u
#define SS_BLACKRECT 0x0004u
#define SS_GRAYRECT 0x0005u
#define SS_WHITERECT 0x0006u
#define SS_SIMPLE 0x000Bu
#define SS_LEFTNOWORDWRAP 0x000Cu
#define SS_OWNERDRAW 0x000Du
#define SS_BITMAP 0x000Eu
#define SS_ETCHEDFRAME 0x0012u
#define SS_TYPEMASK 0x001Fu
#define SS_NOPREFIX 0x0080u
#define SS_NOTIFY 0x0100u
#define SS_CENTERIMAGE 0x0200u
#define SS_SUNKEN 0x1000u
#define SS_ENDELLIPSIS 0x4000u
#define STM_SETICON 0x0170u
#define STM_GETICON 0x0171u
#define STM_SETIMAGE 0x0172u
#define STM_GETIMAGE 0x0173u
#define STN_CLICKED 0
#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define IMAGE_CURSOR 2

// Button styles, messages, states and notifications.
#define BS_PUSHBUTTON 0x0000u
#define BS_DEFPUSHBUTTON 0x0001u
#define BS_CHECKBOX 0x0002u
#define BS_AUTOCHECKBOX 0x0003u
#define BS_RADIOBUTTON 0x0004u
#define BS_3STATE 0x0005u
#define BS_AUTO3STATE 0x0006u
#define BS_GROUPBOX 0x0007u
#define BS_AUTORADIOBUTTON 0x0009u
#define BS_OWNERDRAW 0x000Bu
#define BS_TYPEMASK 0x000Fu
#define BS_LEFTTEXT 0x0020u
#define BS_PUSHLIKE 0x1000u
#define BS_MULTILINE 0x2000u
#define BS_NOTIFY 0x4000u
#define BS_FLAT 0x8000u
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_GETSTATE 0x00F2u
#define BM_SETSTATE 0x00F3u
#define BM_SETSTYLE 0x00F4u
#define BM_CLICK 0x00F5u
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BST_INDETERMINATE 0x0002
#define BST_PUSHED 0x0004
#define BST_FOCUS 0x0008
#define BN_CLICKED 0
// Combo box messages and notifications.
#define CBS_DROPDOWN 0x0002u
#define CBS_DROPDOWNLIST 0x0003u
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)
#define CB_OKAY 0
#define CB_ADDSTRING 0x0143u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_RESETCONTENT 0x014Bu
#define CB_SETCURSEL 0x014Eu
#define CB_GETITEMDATA 0x0150u
#define CB_SETITEMDATA 0x0151u
#define CBN_SELCHANGE 1
#define BN_DBLCLK 5
#define BN_SETFOCUS 6
#define BN_KILLFOCUS 7

// Progress bar ("msctls_progress32") styles and messages.
#define PROGRESS_CLASSW u"msctls_progress32"
#define PBS_SMOOTH 0x01u
#define PBS_VERTICAL 0x04u
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETSTEP (WM_USER + 4)
#define PBM_STEPIT (WM_USER + 5)
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_GETRANGE (WM_USER + 7)
#define PBM_GETPOS (WM_USER + 8)
#define PBM_SETBARCOLOR (WM_USER + 9)
#define PBM_SETBKCOLOR 0x2001u
struct PBRANGE {
    int iLow;
    int iHigh;
};

// Common-controls initialisation (the progress class is always registered).
#define ICC_PROGRESS_CLASS 0x00000020u
#define ICC_STANDARD_CLASSES 0x00004000u
#define ICC_WIN95_CLASSES 0x000000FFu
struct INITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
};

// Dialog messages, results and window bytes.
#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DC_HASDEFID 0x534B
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDCLOSE 8

// Get/SetWindowLongPtrW indices.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16
#define DLGWINDOWEXTRA 30

// ShowWindow commands.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

// SetWindowPos flags and special windows.
#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOREDRAW 0x0008u
#define SWP_NOACTIVATE 0x0010u
#define SWP_FRAMECHANGED 0x0020u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
#define SWP_NOOWNERZORDER 0x0200u
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)-1)
#define HWND_NOTOPMOST ((HWND)-2)
#define HWND_MESSAGE ((HWND)-3)

// GetWindow relations.
#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5

// RedrawWindow flags.
#define RDW_INVALIDATE 0x0001u
#define RDW_ERASE 0x0004u
#define RDW_ALLCHILDREN 0x0080u
#define RDW_UPDATENOW 0x0100u
#define RDW_ERASENOW 0x0200u
#define RDW_FRAME 0x0400u

// System colours (GetSysColor, GetSysColorBrush; a class background of
// (HBRUSH)(COLOR_x + 1) means that colour).
#define COLOR_SCROLLBAR 0
#define COLOR_BACKGROUND 1
#define COLOR_DESKTOP 1
#define COLOR_ACTIVECAPTION 2
#define COLOR_INACTIVECAPTION 3
#define COLOR_MENU 4
#define COLOR_WINDOW 5
#define COLOR_WINDOWFRAME 6
#define COLOR_MENUTEXT 7
#define COLOR_WINDOWTEXT 8
#define COLOR_CAPTIONTEXT 9
#define COLOR_ACTIVEBORDER 10
#define COLOR_INACTIVEBORDER 11
#define COLOR_APPWORKSPACE 12
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_BTNFACE 15
#define COLOR_3DFACE 15
#define COLOR_BTNSHADOW 16
#define COLOR_3DSHADOW 16
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18
#define COLOR_INACTIVECAPTIONTEXT 19
#define COLOR_BTNHIGHLIGHT 20
#define COLOR_3DHILIGHT 20
#define COLOR_3DHIGHLIGHT 20
#define COLOR_3DDKSHADOW 21
#define COLOR_3DLIGHT 22
#define COLOR_INFOTEXT 23
#define COLOR_INFOBK 24
#define COLOR_HOTLIGHT 26
#define COLOR_GRADIENTACTIVECAPTION 27
#define COLOR_GRADIENTINACTIVECAPTION 28
#define COLOR_MENUHILIGHT 29
#define COLOR_MENUBAR 30

// System metrics.
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CYCAPTION 4
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXDLGFRAME 7
#define SM_CXFIXEDFRAME 7
#define SM_CYDLGFRAME 8
#define SM_CYFIXEDFRAME 8
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXCURSOR 13
#define SM_CYCURSOR 14
#define SM_CXFRAME 32
#define SM_CXSIZEFRAME 32
#define SM_CYFRAME 33
#define SM_CYSIZEFRAME 33
#define SM_CXDOUBLECLK 36
#define SM_CYDOUBLECLK 37
#define SM_CXSMICON 49
#define SM_CYSMICON 50
#define SM_CYSMCAPTION 51

// System icons and cursors (LoadIconW / LoadCursorW with a null instance).
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDI_HAND MAKEINTRESOURCEW(32513)
#define IDI_QUESTION MAKEINTRESOURCEW(32514)
#define IDI_EXCLAMATION MAKEINTRESOURCEW(32515)
#define IDI_ASTERISK MAKEINTRESOURCEW(32516)
#define IDI_ERROR IDI_HAND
#define IDI_WARNING IDI_EXCLAMATION
#define IDI_INFORMATION IDI_ASTERISK
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_IBEAM MAKEINTRESOURCEW(32513)
#define IDC_WAIT MAKEINTRESOURCEW(32514)
#define IDC_CROSS MAKEINTRESOURCEW(32515)
#define IDC_UPARROW MAKEINTRESOURCEW(32516)
#define IDC_SIZENWSE MAKEINTRESOURCEW(32642)
#define IDC_SIZENESW MAKEINTRESOURCEW(32643)
#define IDC_SIZEWE MAKEINTRESOURCEW(32644)
#define IDC_SIZENS MAKEINTRESOURCEW(32645)
#define IDC_SIZEALL MAKEINTRESOURCEW(32646)
#define IDC_NO MAKEINTRESOURCEW(32648)
#define IDC_HAND MAKEINTRESOURCEW(32649)

// --- GDI constants --------------------------------------------------------------
#define BI_RGB 0u
#define BI_BITFIELDS 3u
#define DIB_RGB_COLORS 0u
#define SRCCOPY 0x00CC0020u
#define PATCOPY 0x00F00021u
#define BLACKNESS 0x00000042u
#define WHITENESS 0x00FF0062u
#define TRANSPARENT 1
#define OPAQUE 2
#define PS_SOLID 0
#define PS_DASH 1
#define PS_DOT 2
#define PS_NULL 5
#define PS_INSIDEFRAME 6
// GetStockObject.
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define OEM_FIXED_FONT 10
#define ANSI_FIXED_FONT 11
#define ANSI_VAR_FONT 12
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17
#define DC_BRUSH 18
#define DC_PEN 19
// GetObjectType.
#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_DC 3
#define OBJ_FONT 6
#define OBJ_BITMAP 7
#define OBJ_MEMDC 10
// CreateFontW.
#define FW_DONTCARE 0
#define FW_THIN 100
#define FW_LIGHT 300
#define FW_NORMAL 400
#define FW_MEDIUM 500
#define FW_SEMIBOLD 600
#define FW_BOLD 700
#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define OUT_DEFAULT_PRECIS 0
#define OUT_TT_PRECIS 4
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define NONANTIALIASED_QUALITY 3
#define ANTIALIASED_QUALITY 4
#define CLEARTYPE_QUALITY 5
#define DEFAULT_PITCH 0
#define FIXED_PITCH 1
#define VARIABLE_PITCH 2
#define FF_DONTCARE 0x00
#define FF_ROMAN 0x10
#define FF_SWISS 0x20
#define FF_MODERN 0x30
// DrawTextW formats.
#define DT_TOP 0x00000000u
#define DT_LEFT 0x00000000u
#define DT_CENTER 0x00000001u
#define DT_RIGHT 0x00000002u
#define DT_VCENTER 0x00000004u
#define DT_BOTTOM 0x00000008u
#define DT_WORDBREAK 0x00000010u
#define DT_SINGLELINE 0x00000020u
#define DT_EXPANDTABS 0x00000040u
#define DT_NOCLIP 0x00000100u
#define DT_CALCRECT 0x00000400u
#define DT_NOPREFIX 0x00000800u
#define DT_END_ELLIPSIS 0x00008000u

// --- structures -------------------------------------------------------------------
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;
typedef POINT* LPPOINT;

struct SIZE {
    LONG cx;
    LONG cy;
};
typedef SIZE* LPSIZE;

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};

struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};
typedef CREATESTRUCTW CREATESTRUCT;
typedef CREATESTRUCTW* LPCREATESTRUCTW;

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};
typedef PAINTSTRUCT* LPPAINTSTRUCT;

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // negative: top-down rows
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

// With BI_BITFIELDS the red, green and blue masks (three DWORDs) follow the
// header in place of the colour table.
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
typedef BITMAPINFO* LPBITMAPINFO;

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

// The classic dialog template header (DialogBoxIndirectParamW also takes the
// extended layout, which starts with version 1 and signature 0xFFFF).
#pragma pack(push, 2)
struct DLGTEMPLATE {
    DWORD style;
    DWORD dwExtendedStyle;
    WORD cdit;
    short x;
    short y;
    short cx;
    short cy;
};
struct DLGITEMTEMPLATE {
    DWORD style;
    DWORD dwExtendedStyle;
    short x;
    short y;
    short cx;
    short cy;
    WORD id;
};
#pragma pack(pop)
typedef const DLGTEMPLATE* LPCDLGTEMPLATEW;

// --- window classes ---------------------------------------------------------------
// Class names compare case-insensitively (ASCII); a second registration of a
// name answers 0 with ERROR_CLASS_ALREADY_EXISTS. Predefined: "BUTTON",
// "STATIC", "EDIT", "msctls_progress32" and the dialog class "#32770".
#define ERROR_CLASS_ALREADY_EXISTS 1410u
#define ERROR_CLASS_DOES_NOT_EXIST 1411u
#define ERROR_CLASS_HAS_WINDOWS 1412u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_TLW_WITH_WSCHILD 1406u
#define ERROR_INVALID_INDEX 1413u
#define ERROR_BUSY 170u
#define ERROR_CONTROL_ID_NOT_FOUND 1421u
#define ERROR_CANNOT_FIND_WND_CLASS 1407u
#define ERROR_TIMER_NOT_FOUND 1402u
#define ERROR_NO_SYSTEM_RESOURCES 1450u
WINSTUB_API ATOM RegisterClassW(const WNDCLASSW* wc);
WINSTUB_API BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
WINSTUB_API BOOL GetClassInfoW(HINSTANCE instance, LPCWSTR className, WNDCLASSW* out);
// Copies at most count - 1 units and a terminator; answers the units copied.
WINSTUB_API int GetClassNameW(HWND window, LPWSTR name, int count);

// --- windows ------------------------------------------------------------------------
// The sequence: WM_NCCREATE (CREATESTRUCTW*; FALSE aborts, then only
// WM_NCDESTROY follows), WM_CREATE (-1 aborts, then WM_DESTROY and
// WM_NCDESTROY follow), WM_SIZE, WM_MOVE, and with WS_VISIBLE WM_SHOWWINDOW
// (TRUE). The client size is known from WM_NCCREATE on. Child windows
// (WS_CHILD) take hMenu as their control id and position relative to the
// parent's client area; other windows with a parent are owned by it. A
// top-level window without WS_POPUP always gets WS_CAPTION, as on Windows.
WINSTUB_API HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                                 int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
inline HWND CreateWindowW(LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width, int height,
                          HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    return CreateWindowExW(0, className, windowName, style, x, y, width, height, parent, menu, instance, param);
}
// Sends WM_DESTROY to the window and then to its children (parents first),
// then WM_NCDESTROY children first; owned windows are destroyed before.
WINSTUB_API BOOL DestroyWindow(HWND window);
WINSTUB_API BOOL IsWindow(HWND window);
// Answers whether the window was visible before.
WINSTUB_API BOOL ShowWindow(HWND window, int command);
// Visible: the window and all its ancestors have WS_VISIBLE.
WINSTUB_API BOOL IsWindowVisible(HWND window);
// Answers whether the window was disabled before.
WINSTUB_API BOOL EnableWindow(HWND window, BOOL enable);
WINSTUB_API BOOL IsWindowEnabled(HWND window);
WINSTUB_API BOOL GetClientRect(HWND window, LPRECT rect);
WINSTUB_API BOOL GetWindowRect(HWND window, LPRECT rect);
WINSTUB_API BOOL ClientToScreen(HWND window, LPPOINT point);
WINSTUB_API BOOL ScreenToClient(HWND window, LPPOINT point);
WINSTUB_API int MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count);
// The frame: a caption of 23 pixels (WS_CAPTION; 17 with WS_EX_TOOLWINDOW),
// a border of 1 (WS_BORDER, WS_DLGFRAME: 3, WS_THICKFRAME: 4,
// WS_EX_CLIENTEDGE: 2 more), a menu bar of 20.
WINSTUB_API BOOL AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL menu, DWORD exStyle);
WINSTUB_API BOOL AdjustWindowRect(LPRECT rect, DWORD style, BOOL menu);
WINSTUB_API BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
WINSTUB_API BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags);
WINSTUB_API HWND GetDesktopWindow();
// The parent of a child window, the owner of an owned one.
WINSTUB_API HWND GetParent(HWND window);
WINSTUB_API HWND GetWindow(HWND window, UINT relation);
WINSTUB_API BOOL IsChild(HWND parent, HWND window);
WINSTUB_API HWND GetDlgItem(HWND dialog, int id);
WINSTUB_API int GetDlgCtrlID(HWND window);
WINSTUB_API DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
WINSTUB_API BOOL SetWindowTextW(HWND window, LPCWSTR text);
WINSTUB_API int GetWindowTextW(HWND window, LPWSTR text, int count);
WINSTUB_API int GetWindowTextLengthW(HWND window);
// GWLP_USERDATA, GWLP_ID, GWLP_WNDPROC, GWLP_HINSTANCE, GWLP_HWNDPARENT,
// GWL_STYLE, GWL_EXSTYLE, or a byte offset into the cbWndExtra bytes (a
// dialog has DLGWINDOWEXTRA of them: DWLP_MSGRESULT, DWLP_DLGPROC, DWLP_USER).
WINSTUB_API LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
WINSTUB_API LONG_PTR GetWindowLongPtrW(HWND window, int index);
WINSTUB_API LONG SetWindowLongW(HWND window, int index, LONG value);
WINSTUB_API LONG GetWindowLongW(HWND window, int index);
// A null rect invalidates the whole client area. WM_PAINT reaches the window
// from the message loop when nothing else is queued, or at once through
// UpdateWindow.
WINSTUB_API BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
WINSTUB_API BOOL ValidateRect(HWND window, const RECT* rect);
WINSTUB_API BOOL GetUpdateRect(HWND window, LPRECT rect, BOOL erase);
WINSTUB_API BOOL UpdateWindow(HWND window);
WINSTUB_API BOOL RedrawWindow(HWND window, const RECT* rect, HRGN region, UINT flags);

// --- messages -------------------------------------------------------------------------
WINSTUB_API LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
WINSTUB_API LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
WINSTUB_API BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
WINSTUB_API BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Sent messages of other threads are handled first (inside the call); then
// posted messages and input in order, WM_QUIT, WM_PAINT for a window that
// needs painting (it stays until painted) and WM_TIMER for a due timer.
WINSTUB_API BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg);
// 0 for WM_QUIT, -1 on error, else non-zero.
WINSTUB_API BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
// Blocks until the queue holds a message that GetMessageW would take.
WINSTUB_API BOOL WaitMessage();
WINSTUB_API LRESULT DispatchMessageW(const MSG* msg);
WINSTUB_API LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
WINSTUB_API LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
WINSTUB_API void PostQuitMessage(int exitCode);
// The time (GetTickCount) of the message last taken by GetMessageW/PeekMessageW.
WINSTUB_API LONG GetMessageTime();
WINSTUB_API DWORD GetMessagePos();
WINSTUB_API BOOL InSendMessage();

// --- timers ---------------------------------------------------------------------------
// Due times follow GetTickCount, so a fake clock drives them. A timer of a
// window with the same id is replaced; with a null window the id is made up
// and answered. WM_TIMER (wParam: id, lParam: the TIMERPROC) is generated when
// the timer is due and the queue holds nothing else; at most one per timer.
WINSTUB_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
WINSTUB_API BOOL KillTimer(HWND window, UINT_PTR id);

// --- focus, capture, activation, input state ----------------------------------------
// SetFocus sends WM_KILLFOCUS to the old focus and WM_SETFOCUS to the new one;
// it answers the previous focus window. A disabled window cannot take it.
WINSTUB_API HWND SetFocus(HWND window);
WINSTUB_API HWND GetFocus();
WINSTUB_API HWND SetCapture(HWND window);
WINSTUB_API BOOL ReleaseCapture();
WINSTUB_API HWND GetCapture();
WINSTUB_API HWND GetActiveWindow();
WINSTUB_API HWND SetActiveWindow(HWND window);
WINSTUB_API BOOL SetForegroundWindow(HWND window);
WINSTUB_API HWND GetForegroundWindow();
// Key state as scripted input left it (bit 15: down).
WINSTUB_API SHORT GetKeyState(int key);
WINSTUB_API SHORT GetAsyncKeyState(int key);
WINSTUB_API BOOL GetCursorPos(LPPOINT point);
WINSTUB_API BOOL SetCursorPos(int x, int y);
// Confines the cursor to a screen rectangle; null frees it. GetClipCursor
// answers the whole screen while the cursor is free.
WINSTUB_API BOOL ClipCursor(const RECT* rect);
WINSTUB_API BOOL GetClipCursor(LPRECT rect);
WINSTUB_API HCURSOR SetCursor(HCURSOR cursor);
WINSTUB_API HCURSOR GetCursor();
WINSTUB_API HWND WindowFromPoint(POINT point);
WINSTUB_API HWND ChildWindowFromPoint(HWND parent, POINT point);

// --- dialogs ------------------------------------------------------------------------------
// Builds the dialog from a DLGTEMPLATE or DLGTEMPLATEEX in memory (controls of
// the predefined atoms 0x0080 button and 0x0082 static, or of class names),
// sends WM_INITDIALOG with param and runs its own message loop until
// EndDialog. The owner is disabled meanwhile. Answers the EndDialog result, 0
// when the dialog was destroyed without EndDialog or WM_QUIT arrived (which is
// posted again), or -1 when the template is bad (it is read no further than
// 64 KiB, at most 1024 controls) or the dialog cannot be made. Controls of
// classes that do not exist here ("LISTBOX"...) fail the dialog unless
// DS_NOFAILCREATE.
WINSTUB_API INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner,
                                            DLGPROC dialogProc, LPARAM param);
// The same without the loop: the dialog stays until DestroyWindow.
WINSTUB_API HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner,
                                            DLGPROC dialogProc, LPARAM param);
WINSTUB_API BOOL EndDialog(HWND dialog, INT_PTR result);
// Enter (the default button, else IDOK), Escape (IDCANCEL), Tab between tab
// stops and Space on a focused button; answers TRUE when it took the message.
WINSTUB_API BOOL IsDialogMessageW(HWND dialog, LPMSG msg);
WINSTUB_API LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
WINSTUB_API BOOL MapDialogRect(HWND dialog, LPRECT rect);
WINSTUB_API LONG GetDialogBaseUnits();
WINSTUB_API LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
WINSTUB_API BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
WINSTUB_API UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int count);
WINSTUB_API BOOL CheckDlgButton(HWND dialog, int id, UINT check);
WINSTUB_API UINT IsDlgButtonChecked(HWND dialog, int id);
WINSTUB_API void InitCommonControls();
WINSTUB_API BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

// --- icons, cursors, system colours and metrics -----------------------------------------
// System icons (null instance): 32 x 32 built-in pictures. Other instances
// have no resources here: null with ERROR_RESOURCE_NAME_NOT_FOUND.
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814u
WINSTUB_API HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
WINSTUB_API HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
// System icons are shared and never destroyed; DestroyIcon answers TRUE.
WINSTUB_API BOOL DestroyIcon(HICON icon);
WINSTUB_API BOOL DrawIcon(HDC dc, int x, int y, HICON icon);
WINSTUB_API DWORD GetSysColor(int index);
// Shared brushes: DeleteObject on them does nothing.
WINSTUB_API HBRUSH GetSysColorBrush(int index);
WINSTUB_API int GetSystemMetrics(int index);

// --- device contexts -------------------------------------------------------------------------
// A window DC draws into the window's surface in client coordinates, clipped
// to it. GetDC(NULL) is a screen DC whose drawing goes nowhere.
WINSTUB_API HDC GetDC(HWND window);
// The same as GetDC: frames are not drawn.
WINSTUB_API HDC GetWindowDC(HWND window);
WINSTUB_API int ReleaseDC(HWND window, HDC dc);
// Validates the window, then sends WM_ERASEBKGND when the update asked for
// it. The DC is clipped to rcPaint.
WINSTUB_API HDC BeginPaint(HWND window, LPPAINTSTRUCT paint);
WINSTUB_API BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
// A memory DC with a 1 x 1 bitmap selected until another is.
WINSTUB_API HDC CreateCompatibleDC(HDC dc);
WINSTUB_API BOOL DeleteDC(HDC dc);
WINSTUB_API HWND WindowFromDC(HDC dc);
WINSTUB_API BOOL GdiFlush();

// --- bitmaps --------------------------------------------------------------------------------------
// 32 bits per pixel (BI_RGB, or BI_BITFIELDS with three 8-bit masks) and 24
// bits (BI_RGB). *bits receives the pixel memory, rows padded to 4 bytes,
// bottom-up unless biHeight is negative. Freed by DeleteObject.
WINSTUB_API HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                                     DWORD offset);
// A 32-bit bitmap (B, G, R, unused in memory), cleared to black.
WINSTUB_API HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
WINSTUB_API int GetObjectW(HGDIOBJ object, int size, LPVOID out);
WINSTUB_API DWORD GetObjectType(HGDIOBJ object);

// --- objects --------------------------------------------------------------------------------------
// Answers the previous object of the same kind, null on error. A bitmap goes
// only into a memory DC, and into one at a time.
WINSTUB_API HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Stock and system objects stay (TRUE). FALSE for an object still selected
// into a DC (select it out or delete the DC first), for a DC and for a bad
// handle.
WINSTUB_API BOOL DeleteObject(HGDIOBJ object);
WINSTUB_API HGDIOBJ GetStockObject(int index);
WINSTUB_API HGDIOBJ GetCurrentObject(HDC dc, UINT type);
WINSTUB_API HBRUSH CreateSolidBrush(COLORREF color);
WINSTUB_API HPEN CreatePen(int style, int width, COLORREF color);
// Any face maps to the built-in 5 x 7 font in cells of 6 x 8 pixels; a
// height (either sign) of 16 or more doubles it, 24 or more triples it.
WINSTUB_API HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                              DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                              DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, LPCWSTR face);

// --- drawing ------------------------------------------------------------------------------------------
WINSTUB_API COLORREF SetTextColor(HDC dc, COLORREF color);
WINSTUB_API COLORREF GetTextColor(HDC dc);
WINSTUB_API COLORREF SetBkColor(HDC dc, COLORREF color);
WINSTUB_API COLORREF GetBkColor(HDC dc);
WINSTUB_API int SetBkMode(HDC dc, int mode);
WINSTUB_API int GetBkMode(HDC dc);
WINSTUB_API COLORREF SetDCBrushColor(HDC dc, COLORREF color);
WINSTUB_API COLORREF SetDCPenColor(HDC dc, COLORREF color);
WINSTUB_API BOOL SetViewportOrgEx(HDC dc, int x, int y, LPPOINT old);
// A brush of (HBRUSH)(COLOR_x + 1) fills with that system colour. The right
// and bottom edges are excluded.
WINSTUB_API int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
WINSTUB_API int FrameRect(HDC dc, const RECT* rect, HBRUSH brush);
// Inverts every other pixel of the rectangle's outline (XOR, so a second call
// restores it).
WINSTUB_API BOOL DrawFocusRect(HDC dc, const RECT* rect);
WINSTUB_API BOOL MoveToEx(HDC dc, int x, int y, LPPOINT old);
// Draws with the current pen from the current position to (x, y), the end
// point excluded, and moves there.
WINSTUB_API BOOL LineTo(HDC dc, int x, int y);
WINSTUB_API BOOL Polyline(HDC dc, const POINT* points, int count);
// Outline with the pen, inside with the brush; right and bottom excluded.
WINSTUB_API BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
WINSTUB_API COLORREF SetPixel(HDC dc, int x, int y, COLORREF color);
WINSTUB_API COLORREF GetPixel(HDC dc, int x, int y);
// Text with the selected font, from (x, y) as its top-left corner; OPAQUE
// fills the cells with the background colour.
WINSTUB_API BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count);
WINSTUB_API BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, LPSIZE size);
// count -1: zero-terminated. Answers the height of the text drawn.
WINSTUB_API int DrawTextW(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT format);
// Copies between DCs of any kind (window or memory), converting pixel layouts.
// SRCCOPY, BLACKNESS, WHITENESS and PATCOPY.
WINSTUB_API BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
                        DWORD rop);
#include "platform/win/win32_menus.h"
