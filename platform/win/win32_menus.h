// Pop-up menus, the common file dialogs, the edit control and a few window
// queries of the Windows stand-in. Included at the end of win32_user.h.
//
// Menus and file dialogs are headless: TrackPopupMenu and the file dialogs
// ask a test script for the user's answer (win32_user_testing.h); without a
// script the menu is dismissed and the dialog cancelled.
#pragma once

#include "platform/win/win32_user.h"

// --- menus ----------------------------------------------------------------------
#define MF_STRING 0x0000u
#define MF_ENABLED 0x0000u
#define MF_UNCHECKED 0x0000u
#define MF_BYCOMMAND 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_CHECKED 0x0008u
#define MF_POPUP 0x0010u
#define MF_BYPOSITION 0x0400u
#define MF_SEPARATOR 0x0800u
#define TPM_LEFTBUTTON 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_LEFTALIGN 0x0000u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u

WINSTUB_API HMENU CreatePopupMenu();
// Destroys the menu and the sub-menus of its MF_POPUP items.
WINSTUB_API BOOL DestroyMenu(HMENU menu);
// id is the command id, or the sub-menu with MF_POPUP; text may be null for
// MF_SEPARATOR.
WINSTUB_API BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text);
WINSTUB_API int GetMenuItemCount(HMENU menu);
// The command id of the item at a position; -1 (as UINT) for a separator or
// a sub-menu.
WINSTUB_API UINT GetMenuItemID(HMENU menu, int position);
// The MF_ flags of an item (by command or by position), -1 (as UINT) when
// there is none.
WINSTUB_API UINT GetMenuState(HMENU menu, UINT item, UINT flags);
WINSTUB_API int GetMenuStringW(HMENU menu, UINT item, LPWSTR text, int count, UINT flags);
// Answers the previous check state (MF_CHECKED or MF_UNCHECKED), -1 without
// the item.
WINSTUB_API DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);
WINSTUB_API BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
// Shows the menu at a screen point for owner (which must be a window of the
// calling thread). The command chosen (an enabled command item) is posted to
// owner as WM_COMMAND, or answered with TPM_RETURNCMD; 0 when the menu was
// dismissed.
WINSTUB_API BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);

// --- common file dialogs ------------------------------------------------------------
#define OFN_READONLY 0x00000001u
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_NOCHANGEDIR 0x00000008u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_EXPLORER 0x00080000u
#define FNERR_BUFFERTOOSMALL 0x3003u
#define CDERR_STRUCTSIZE 0x0001u

struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCWSTR lpstrFilter;  // pairs of description and pattern, ended by an empty string
    LPWSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPWSTR lpstrFile;  // in: the initial name; out: the chosen path
    DWORD nMaxFile;    // units of lpstrFile, terminator included
    LPWSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCWSTR lpstrDefExt;  // appended (after a dot) to an answer without an extension
    LPARAM lCustData;
    void* lpfnHook;
    LPCWSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
};
typedef OPENFILENAMEW* LPOPENFILENAMEW;

// TRUE with the chosen path in lpstrFile; FALSE when cancelled or on an
// error (CommDlgExtendedError: 0 for a cancel).
WINSTUB_API BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn);
WINSTUB_API BOOL GetSaveFileNameW(LPOPENFILENAMEW ofn);
WINSTUB_API DWORD CommDlgExtendedError();

// --- edit control ("EDIT") -----------------------------------------------------------
// One line of text: characters (WM_CHAR) are inserted at the end, Back
// removes the last one; WM_SETTEXT / WM_GETTEXT hold the text.
#define ES_LEFT 0x0000u
#define ES_AUTOHSCROLL 0x0080u
#define EM_SETSEL 0x00B1u
#define EM_LIMITTEXT 0x00C5u
#define EM_SETLIMITTEXT EM_LIMITTEXT

// --- window queries -------------------------------------------------------------------
#define GA_PARENT 1
#define GA_ROOT 2
#define GA_ROOTOWNER 3
// GA_PARENT: the parent of a child (null otherwise); GA_ROOT: the top-level
// window of its parent chain; GA_ROOTOWNER: GA_ROOT, then up the owners.
WINSTUB_API HWND GetAncestor(HWND window, UINT flags);
// The class name in ASCII (other units become '?').
WINSTUB_API int GetClassNameA(HWND window, LPSTR name, int count);
// The caret of the focused edit control (drawn nowhere).
WINSTUB_API BOOL CreateCaret(HWND window, HBITMAP bitmap, int width, int height);
WINSTUB_API BOOL ShowCaret(HWND window);
WINSTUB_API BOOL DestroyCaret();

// --- notifications ----------------------------------------------------------------------
#define WM_NOTIFY 0x004Eu
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
typedef NMHDR* LPNMHDR;
