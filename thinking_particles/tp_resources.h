// The library's resources: the dialog templates of the three rollouts and
// the string table.
#pragma once

#include "platform/win/win32_resources.h"

namespace tplib {

// One control of a dialog table; id -1 for labels.
struct DialogItem {
    int id;
    const WCHAR* className;
    const WCHAR* text;
    DWORD style;  // besides WS_CHILD | WS_VISIBLE
    short x, y, cx, cy;
};

struct DialogTable {
    int id;
    short cx, cy;
    const DialogItem* items;
    int count;
};

// The three dialog tables, by dialog id; null for another id.
const DialogTable* findDialogTable(int dialogId);
// The text of a string id; null for an id the table does not hold.
const WCHAR* findString(int id);

// Hands the resource section to the window system for module (the dialog
// templates built from the tables on first use, the strings). False when
// memory runs out.
bool registerResources(HINSTANCE module);
// Takes the section back from module and frees it (the library is going).
void releaseResources(HINSTANCE module);

}  // namespace tplib
