// Pop-up menus, the common file dialogs (answered by a test script), caret
// calls and window queries of the Windows stand-in.
#include "win_user_internal.h"
#include "win32_user_testing.h"

#include <set>

namespace winstub {
namespace user {
namespace {

// Keeps pop-up menus as heap records whose address serves as the HMENU, and answers menu tracking
// and the file dialogs through hooks installed by a test instead of showing anything. A handle
// counts only while its address is in the set of live menus, so the entry points take the user
// lock, resolve the handle through that set and then work on the record. The hooks have a lock of
// their own; they are copied out under it and called with no lock of this code held. The window
// queries at the end read the window records under the same user lock.
struct MenuItem {
    UINT flags = 0;
    UINT_PTR id = 0;
    // Set only for MF_POPUP items, whose id stays 0. The sub-menu belongs to this item's menu and
    // is destroyed with it.
    HMENU sub = nullptr;
    SysU16String text;
};

struct Menu {
    SysVector<MenuItem> items;
    // Being noexcept, a failed allocation makes new Menu give null instead of throwing, which the
    // null check in CreatePopupMenu relies on.
    static void* operator new(size_t size) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }
};

// Made on first use and never destroyed, so it stays valid while other statics are torn down at
// exit. Callers hold the user lock.
std::set<Menu*, std::less<Menu*>, SysAllocator<Menu*>>& menus() {
    static auto* s = new (std::malloc(sizeof(std::set<Menu*, std::less<Menu*>, SysAllocator<Menu*>>)))
        std::set<Menu*, std::less<Menu*>, SysAllocator<Menu*>>;
    return *s;
}

std::mutex& hookLock() {
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}

PopupMenuHook& menuHook() {
    static PopupMenuHook h;
    return h;
}

FileDialogHook& fileHook() {
    static FileDialogHook h;
    return h;
}

// Kept per thread, so CommDlgExtendedError reports on the calling thread's own last dialog.
thread_local DWORD t_dialogError = 0;

// The handle is only compared with the live addresses before it is trusted as a pointer, so a null
// or already destroyed menu gives null without being read. Needs the user lock.
Menu* menuOf(HMENU menu) {
    Menu* m = reinterpret_cast<Menu*>(menu);
    return menus().count(m) ? m : nullptr;
}

// The item by command id (searched in sub-menus too) or by position.
MenuItem* findItem(Menu* m, UINT item, UINT flags) {
    if (!m) return nullptr;
    // A position counts within this menu only; sub-menus are not entered.
    if (flags & MF_BYPOSITION) return item < m->items.size() ? &m->items[item] : nullptr;
    for (MenuItem& it : m->items) {
        // A command search goes depth first and the first match wins. The pop-up item itself never
        // matches, nor does a separator, whose id of 0 would otherwise answer a search for 0.
        if (it.flags & MF_POPUP) {
            if (MenuItem* found = findItem(menuOf(it.sub), item, flags)) return found;
        } else if (!(it.flags & MF_SEPARATOR) && it.id == item) {
            return &it;
        }
    }
    return nullptr;
}

void destroyMenu(Menu* m) {
    if (!m) return;
    // Leaves the set before the sub-menus are visited, so a menu reached a second time through
    // them is no longer found and is not deleted twice.
    menus().erase(m);
    for (MenuItem& it : m->items)
        if (it.flags & MF_POPUP) destroyMenu(menuOf(it.sub));
    delete m;
}

size_t unitsOf(LPCWSTR s) {
    size_t n = 0;
    while (s && s[n]) ++n;
    return n;
}

// A double-zero-ended list as one string with its zeros.
std::u16string filterText(LPCWSTR filter) {
    std::u16string out;
    if (!filter) return out;
    size_t i = 0;
    for (;;) {
        // Each round copies one string and its zero; an empty string ends the list. "A", "*.a" and
        // the end mark give 2 + 4 + 1 = 7 units.
        size_t n = unitsOf(filter + i);
        if (n == 0) break;
        out.append(filter + i, n);
        out.push_back(0);
        i += n + 1;
    }
    out.push_back(0);
    return out;
}

BOOL fileDialog(LPOPENFILENAMEW ofn, bool save) {
    t_dialogError = 0;
    if (!ofn || ofn->lStructSize < sizeof(OPENFILENAMEW) || !ofn->lpstrFile || ofn->nMaxFile == 0) {
        t_dialogError = CDERR_STRUCTSIZE;
        return FALSE;
    }
    FileDialogRequest request;
    request.save = save;
    request.owner = ofn->hwndOwner;
    request.filter = filterText(ofn->lpstrFilter);
    if (ofn->lpstrDefExt) request.defaultExtension = ofn->lpstrDefExt;
    request.initialFile.assign(ofn->lpstrFile, std::min<size_t>(unitsOf(ofn->lpstrFile), ofn->nMaxFile));
    request.bufferUnits = ofn->nMaxFile;
    request.flags = ofn->Flags;
    FileDialogHook hook;
    {
        // Copying the hook lets it run without the lock, so it may itself install another hook
        // without deadlocking.
        std::lock_guard<std::mutex> lock(hookLock());
        hook = fileHook();
    }
    std::u16string path;
    // No hook, a refusal or an empty path counts as a cancel: FALSE with the dialog error still 0,
    // which tells it apart from a failure.
    if (!hook || !hook(request, &path) || path.empty()) return FALSE;
    // A name without an extension gets the default one.
    size_t slash = path.find_last_of(u"\\/");
    size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of(u'.');
    // A dot before nameStart belongs to a folder. For C:\a.b\file the name starts at 7 and the
    // last dot is at 4, so default extension txt is added and the dot moves to 11.
    if (ofn->lpstrDefExt && ofn->lpstrDefExt[0] && (dot == std::u16string::npos || dot < nameStart)) {
        path.push_back(u'.');
        path.append(ofn->lpstrDefExt);
        dot = path.find_last_of(u'.');
    }
    if (path.size() + 1 > ofn->nMaxFile) {
        // Windows reports the size needed in the first two units.
        if (ofn->nMaxFile >= 2) {
            ofn->lpstrFile[0] = WCHAR(path.size() + 1);
            ofn->lpstrFile[1] = 0;
        }
        t_dialogError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    std::memcpy(ofn->lpstrFile, path.data(), path.size() * sizeof(WCHAR));
    ofn->lpstrFile[path.size()] = 0;
    ofn->nFileOffset = WORD(nameStart);
    // The offset is that of the first unit after the dot, 12 for C:\a.b\file.txt; without an
    // extension it is that of the closing zero.
    ofn->nFileExtension = WORD(dot == std::u16string::npos || dot < nameStart ? path.size() : dot + 1);
    return TRUE;
}

}  // namespace
}  // namespace user

void setPopupMenuHook(PopupMenuHook hook) {
    std::lock_guard<std::mutex> lock(user::hookLock());
    user::menuHook() = std::move(hook);
}

// Sub-menus count as menus of their own, whether attached or not.
size_t liveMenuCount() {
    user::UserGuard g(user::userLock());
    return user::menus().size();
}

void setFileDialogHook(FileDialogHook hook) {
    std::lock_guard<std::mutex> lock(user::hookLock());
    user::fileHook() = std::move(hook);
}

}  // namespace winstub

using namespace winstub;
using namespace winstub::user;

HMENU CreatePopupMenu() {
    Menu* m = new Menu;
    if (!m) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    UserGuard g(userLock());
    menus().insert(m);
    return reinterpret_cast<HMENU>(m);
}

BOOL DestroyMenu(HMENU menu) {
    UserGuard g(userLock());
    Menu* m = menuOf(menu);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    destroyMenu(m);
    return TRUE;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
    UserGuard g(userLock());
    Menu* m = menuOf(menu);
    // For MF_POPUP the id carries the sub-menu's handle, so it must be live as well; a failure
    // leaves the menu unchanged.
    if (!m || ((flags & MF_POPUP) && !menuOf(reinterpret_cast<HMENU>(id)))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    MenuItem item;
    // MF_BYPOSITION says how to look an item up and is not part of its state, so GetMenuState
    // never reports it.
    item.flags = flags & ~UINT(MF_BYPOSITION);
    if (flags & MF_POPUP)
        item.sub = reinterpret_cast<HMENU>(id);
    else if (!(flags & MF_SEPARATOR))
        item.id = id;
    if (text && !(flags & MF_SEPARATOR)) item.text.assign(text, unitsOf(text));
    m->items.push_back(item);
    return TRUE;
}

int GetMenuItemCount(HMENU menu) {
    UserGuard g(userLock());
    Menu* m = menuOf(menu);
    return m ? int(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
    UserGuard g(userLock());
    Menu* m = menuOf(menu);
    if (!m || position < 0 || size_t(position) >= m->items.size()) return UINT(-1);
    const MenuItem& it = m->items[size_t(position)];
    if (it.flags & (MF_POPUP | MF_SEPARATOR)) return UINT(-1);
    return UINT(it.id);
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
    UserGuard g(userLock());
    MenuItem* it = findItem(menuOf(menu), item, flags);
    return it ? it->flags : UINT(-1);
}

int GetMenuStringW(HMENU menu, UINT item, LPWSTR text, int count, UINT flags) {
    UserGuard g(userLock());
    MenuItem* it = findItem(menuOf(menu), item, flags);
    if (!it) return 0;
    // Without a buffer the answer is the full length, excluding the closing zero.
    if (!text || count <= 0) return int(it->text.size());
    // One unit is kept for the zero: "Open" with a count of 4 is stored as "Ope" and gives 3.
    int n = std::min(int(it->text.size()), count - 1);
    std::memcpy(text, it->text.data(), size_t(n) * sizeof(WCHAR));
    text[n] = 0;
    return n;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT check) {
    UserGuard g(userLock());
    // check carries both the lookup mode (MF_BYPOSITION or by command) and the new check state.
    MenuItem* it = findItem(menuOf(menu), item, check);
    if (!it) return DWORD(-1);
    DWORD old = it->flags & MF_CHECKED;
    it->flags = (it->flags & ~UINT(MF_CHECKED)) | (check & MF_CHECKED);
    return old;
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable) {
    UserGuard g(userLock());
    MenuItem* it = findItem(menuOf(menu), item, enable);
    // -1 means no such item, since 0 is a valid answer: the item was enabled before.
    if (!it) return BOOL(-1);
    BOOL old = BOOL(it->flags & (MF_GRAYED | MF_DISABLED));
    it->flags = (it->flags & ~UINT(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return old;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
    {
        // The guard ends with this block, so the hook can call the menu functions, which take the
        // user lock themselves.
        UserGuard g(userLock());
        Window* w = lookupAlive(owner);
        if (!menuOf(menu) || !w || w->thread != currentThreadId()) {
            SetLastError(!menuOf(menu) ? ERROR_INVALID_HANDLE : ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
    }
    PopupMenuHook hook;
    {
        std::lock_guard<std::mutex> lock(hookLock());
        hook = menuHook();
    }
    UINT chosen = hook ? hook(menu, POINT{x, y}, owner) : 0;
    if (chosen) {
        UserGuard g(userLock());
        // The menu is looked up again because the hook may have changed or destroyed it. An id
        // that is gone, greyed or disabled counts as nothing chosen.
        MenuItem* it = findItem(menuOf(menu), chosen, MF_BYCOMMAND);
        if (!it || (it->flags & (MF_GRAYED | MF_DISABLED))) chosen = 0;
    }
    // Here the result is the command itself, 0 for none, and nothing is posted. Otherwise the
    // choice goes to the owner as WM_COMMAND and the result is TRUE even when nothing was chosen.
    if (flags & TPM_RETURNCMD) return BOOL(chosen);
    if (chosen) PostMessageW(owner, WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
    return TRUE;
}

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) { return fileDialog(ofn, false); }
BOOL GetSaveFileNameW(LPOPENFILENAMEW ofn) { return fileDialog(ofn, true); }
DWORD CommDlgExtendedError() { return t_dialogError; }

HWND GetAncestor(HWND window, UINT flags) {
    UserGuard g(userLock());
    Window* w = lookup(window);
    if (!w) return nullptr;
    if (flags == GA_PARENT) return w->parent;
    // Climbs to the topmost parent; a parent that no longer resolves ends the climb at the last
    // window found.
    while (w->parent) {
        Window* p = lookup(w->parent);
        if (!p) break;
        w = p;
    }
    if (flags == GA_ROOTOWNER) {
        while (w->owner) {
            Window* o = lookup(w->owner);
            if (!o) break;
            w = o;
            // An owner may itself be a child, so each step along the owner chain climbs to the top
            // of its parents before the next owner is read.
            while (w->parent) {
                Window* p = lookup(w->parent);
                if (!p) break;
                w = p;
            }
        }
    }
    return w->handle;
}

int GetClassNameA(HWND window, LPSTR name, int count) {
    if (!name || count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WCHAR wide[257];
    // The count is capped at the size of wide. Units outside ASCII become '?', so one unit always
    // gives one byte and n fits both buffers.
    int n = GetClassNameW(window, wide, std::min(count, 257));
    for (int i = 0; i < n; ++i) name[i] = wide[i] < 0x80 ? char(wide[i]) : '?';
    name[n] = 0;
    return n;
}

// No caret state is kept; the calls only report whether the window exists.
BOOL CreateCaret(HWND window, HBITMAP, int, int) { return IsWindow(window); }
BOOL ShowCaret(HWND window) { return IsWindow(window); }
BOOL DestroyCaret() { return TRUE; }
