// The dialog tables of the three rollouts and the string table, and the
// resource section built from them.
#include "thinking_particles/tp_resources.h"

#include "kelto_render_max/utils/cdl_array.h"

#include <cstdlib>
#include <cstring>

namespace tplib {

namespace {

// Turns static tables of controls and strings into the resource entries that the window system
// reads for this module. registerResources builds the section on first use: buildSection runs each
// dialog table through buildTemplate, which writes a binary template with TemplateWriter, and then
// adds the strings by pointer. The section pointer is the shared state; it stays in place for
// later registrations until releaseResources unregisters the module and frees it. findDialogTable
// and findString read the tables directly and need no section.
const WCHAR* const kStatic = u"STATIC";
const WCHAR* const kButton = u"BUTTON";
const WCHAR* const kCombo = u"COMBOBOX";
const WCHAR* const kEdit = u"CustEdit";
const WCHAR* const kSpinner = u"SpinnerControl";
const WCHAR* const kPick = u"CustButton";
const WCHAR* const kDiagram = u"DiagramControl";

// The auto styles let a button change its own check state on a click.
const DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
const DWORD kRadio = BS_AUTORADIOBUTTON;
const DWORD kPush = BS_PUSHBUTTON | WS_TABSTOP;
const DWORD kDiagramStyle = WS_TABSTOP | 4;

// The last four numbers are x, y, width and height in dialog units, which scale with the dialog
// font and are not pixels. Control ids need to be unique only within one dialog: 1091 is in all
// three tables.
const DialogItem kSampleItems[] = {
    {-1, kStatic, u"Cindral Simulator:", SS_CENTER, 0, 4, 107, 9},
    {1091, kPick, u"", 0, 4, 15, 101, 11},
};

const DialogItem kForceItems[] = {
    {-1, kStatic, u"Cindral Simulator:", SS_CENTER, 4, 4, 100, 9},
    {1091, kPick, u"", 0, 4, 15, 100, 11},
    {-1, kStatic, u"Influence (%)", SS_LEFT, 5, 34, 47, 9},
    {1092, kEdit, u"", 0, 57, 32, 36, 11},
    {1093, kSpinner, u"", 0, 96, 32, 7, 11},
    {-1, kStatic, u"Infl. Variation", SS_LEFT, 5, 52, 47, 9},
    {1094, kEdit, u"", 0, 57, 50, 36, 11},
    {1095, kSpinner, u"", 0, 96, 50, 7, 11},
    {-1, kStatic, u"Seed", SS_LEFT, 5, 67, 35, 9},
    {1142, kEdit, u"", 0, 57, 66, 36, 11},
    {1143, kSpinner, u"", 0, 96, 66, 7, 11},
    {1080, kButton, u"Ignore Time Scale", kCheck, 5, 84, 96, 10},
    {1081, kButton, u"Affect Orientation", kCheck, 5, 97, 91, 10},
    {1082, kButton, u"Delete Particles Outside", kCheck, 5, 109, 91, 10},
};

// The order of the items is also their tab order. The height of a combo box, 57 here, includes its
// dropped list.
const DialogItem kBirthItems[] = {
    {-1, kStatic, u"Cindral Simulator:", SS_CENTER, 0, 4, 107, 9},
    {1091, kPick, u"", 0, 4, 15, 101, 11},
    {-1, kStatic, u"Group", SS_LEFT, 4, 33, 35, 9},
    {1164, kCombo, u"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 46, 31, 60, 57},
    {1001, kButton, u"Rate (%)", kRadio, 4, 52, 46, 9},
    {1161, kEdit, u"", 0, 72, 50, 24, 11},
    {1162, kSpinner, u"", 0, 98, 50, 7, 11},
    {1002, kButton, u"Rate (max prt/s)", kRadio, 4, 68, 63, 9},
    {1168, kEdit, u"", 0, 72, 67, 24, 11},
    {1169, kSpinner, u"", 0, 98, 67, 7, 11},
    {-1, kStatic, u"Seed", SS_LEFT, 4, 89, 35, 9},
    {1142, kEdit, u"", 0, 46, 88, 50, 11},
    {1143, kSpinner, u"", 0, 98, 88, 7, 11},
    {-1, kStatic, u"Lifespan", SS_LEFT, 3, 106, 35, 9},
    {1144, kEdit, u"", 0, 53, 105, 42, 11},
    {1145, kSpinner, u"", 0, 97, 105, 7, 11},
    {-1, kStatic, u"Variation (%)", SS_LEFT, 3, 119, 47, 9},
    {1146, kEdit, u"", 0, 53, 118, 42, 11},
    {1147, kSpinner, u"", 0, 97, 118, 7, 11},
    {-1, kStatic, u"Size", SS_LEFT, 3, 134, 35, 9},
    {1148, kEdit, u"", 0, 53, 132, 42, 11},
    {1149, kSpinner, u"", 0, 97, 132, 7, 11},
    {-1, kStatic, u"Variation (%)", SS_LEFT, 3, 146, 47, 9},
    {1150, kEdit, u"", 0, 53, 146, 42, 11},
    {1151, kSpinner, u"", 0, 97, 146, 7, 11},
    {-1, kStatic, u"Mass", SS_LEFT, 3, 162, 35, 9},
    {1152, kEdit, u"", 0, 53, 160, 42, 11},
    {1153, kSpinner, u"", 0, 97, 160, 7, 11},
    {-1, kStatic, u"Variation (%)", SS_LEFT, 3, 175, 46, 9},
    {1154, kEdit, u"", 0, 53, 173, 42, 11},
    {1165, kSpinner, u"", 0, 97, 173, 7, 11},
    {-1, kStatic, u"Combine", SS_LEFT, 4, 190, 35, 9},
    {1163, kCombo, u"", CBS_DROPDOWNLIST | WS_TABSTOP, 46, 188, 60, 57},
    {1080, kButton, u"Temperature", kCheck, 5, 206, 59, 9},
    {1156, kButton, u"Reset", kPush, 75, 203, 31, 12},
    {1155, kDiagram, u"", kDiagramStyle, 3, 217, 101, 75},
    {1081, kButton, u"Smoke", kCheck, 5, 302, 59, 9},
    {1158, kButton, u"Reset", kPush, 75, 299, 31, 12},
    {1157, kDiagram, u"", kDiagramStyle, 3, 313, 101, 75},
    {1082, kButton, u"Speed", kCheck, 5, 398, 59, 9},
    {1160, kButton, u"Reset", kPush, 75, 398, 31, 12},
    {1159, kDiagram, u"", kDiagramStyle, 3, 411, 101, 75},
    {1083, kButton, u"Fuel", kCheck, 5, 494, 59, 9},
    {1167, kButton, u"Reset", kPush, 75, 491, 31, 12},
    {1166, kDiagram, u"", kDiagramStyle, 3, 505, 101, 75},
};

// Each id must match the dialog constant that the operator passes to openRollout, such as 1507 for
// kSampleDialog. The item counts come from the array sizes, so a control added to a table is
// counted without a change here.
const DialogTable kDialogs[] = {
    {1507, 108, 29, kSampleItems, int(sizeof kSampleItems / sizeof kSampleItems[0])},
    {1508, 108, 605, kBirthItems, int(sizeof kBirthItems / sizeof kBirthItems[0])},
    {1509, 108, 130, kForceItems, int(sizeof kForceItems / sizeof kForceItems[0])},
};

struct StringRow {
    int id;
    const WCHAR* text;
};

// 198, the name of the fuel curve, is not in the table: "F-Diagram" in
// the manner of the other three.
const StringRow kStrings[] = {
    {101, u"Parameters"}, {155, u"Biggest"}, {188, u"Rate"},        {189, u"Add"},
    {190, u"Multiply"},   {191, u"T-Diagram"}, {192, u"S-Diagram"}, {193, u"V-Diagram"},
    {198, u"F-Diagram"},  {261, u"Influence"}, {463, u"Delete particles Outside the Grid"},
};

// DS_SETFONT promises font fields in the template header. buildTemplate must therefore write the
// point size, weight, style bytes and typeface, or a reader would take the first control for them.
const DWORD kDialogStyle = WS_CHILD | WS_SYSMENU | DS_SETFONT | DS_FIXEDSYS;

// A dialog template (the extended layout) written from a table.
class TemplateWriter {
public:
    void u16(uint16_t v) { bytes(&v, 2); }
    void u32(uint32_t v) { bytes(&v, 4); }
    void text(const WCHAR* s) {
        int n = 0;
        while (s[n]) ++n;
        // The count n + 1 includes the terminating zero, which marks the end of a string in the
        // template.
        bytes(s, (n + 1) * int(sizeof(WCHAR)));
    }
    void align4() {
        static const unsigned char zeros[4] = {0, 0, 0, 0};
        // The outer remainder keeps aligned data as it is: 26 bytes get 2 more, while 28 get (4 -
        // 0) % 4 = 0 and not 4.
        bytes(zeros, (4 - out_.count % 4) % 4);
    }
    // The other writers all end here. The first failed growth clears ok_, and every later write
    // then does nothing, so buildTemplate can write without checks and learn of a failure from
    // finish.
    void bytes(const void* p, int n) {
        if (!ok_ || n <= 0) return;
        // The old end is kept before setSize changes the count; it is where the new bytes go.
        const int at = out_.count;
        if (!out_.setSize(at + n)) {
            ok_ = false;
            return;
        }
        std::memcpy(out_.data + at, p, size_t(n));
    }
    bool ok() const { return ok_; }
    // The bytes in a block of the C heap, kept for the life of the process.
    void* finish(DWORD* size) {
        if (!ok_) return nullptr;
        // The caller owns the block. It must come from malloc because freeSection releases it with
        // std::free.
        void* block = std::malloc(size_t(out_.count));
        if (block) std::memcpy(block, out_.data, size_t(out_.count));
        *size = DWORD(out_.count);
        return block;
    }

private:
    CDLUtils::CdlArray<unsigned char> out_;
    bool ok_ = true;
};

// The order and width of the fields follow the extended dialog template of Windows, which has no
// field names or tags: one value left out or written in another width shifts everything after it.
void* buildTemplate(const DialogTable& d, DWORD* size) {
    TemplateWriter w;
    w.u16(1);       // version
    // This mark in the second word tells a reader that the extended layout follows and not the
    // older one, which starts with the style.
    w.u16(0xFFFF);  // extended layout
    w.u32(0);       // help id
    w.u32(0);       // extended style
    w.u32(kDialogStyle);
    // Must equal the number of items written by the loop below, since a reader uses it to know
    // where to stop.
    w.u16(uint16_t(d.count));
    // The dialog's x and y, both 0; the size follows.
    w.u16(0);
    w.u16(0);
    w.u16(uint16_t(d.cx));
    w.u16(uint16_t(d.cy));
    w.u16(0);  // no menu
    w.u16(0);  // the dialog class
    w.text(u"");  // no caption
    w.u16(8);     // point size
    w.u16(400);   // weight
    // Two single-byte fields written together. The length is given because the first byte is zero
    // and would end a normal string.
    w.bytes("\0\1", 2);  // not italic, character set 1
    w.text(u"MS Shell Dlg");
    for (int i = 0; i < d.count; ++i) {
        const DialogItem& c = d.items[i];
        // Every item has to start on a 4-byte boundary, and the strings of the item before it can
        // end anywhere. The padding goes before the item, so none follows the last one.
        w.align4();
        w.u32(0);  // help id
        w.u32(0);  // extended style
        w.u32(c.style | WS_CHILD | WS_VISIBLE);
        w.u16(uint16_t(c.x));
        w.u16(uint16_t(c.y));
        w.u16(uint16_t(c.cx));
        w.u16(uint16_t(c.cy));
        // The extended layout has 32-bit ids, so the -1 of a label becomes 0xFFFFFFFF.
        w.u32(uint32_t(c.id));
        w.text(c.className);
        w.text(c.text);
        w.u16(0);  // no creation data
    }
    return w.finish(size);
}

const int kDialogCount = int(sizeof kDialogs / sizeof kDialogs[0]);
const int kStringCount = int(sizeof kStrings / sizeof kStrings[0]);

}  // namespace

// The result points into the static table, so the caller must not free it.
const DialogTable* findDialogTable(int dialogId) {
    for (const DialogTable& d : kDialogs)
        if (d.id == dialogId) return &d;
    return nullptr;
}

const WCHAR* findString(int id) {
    for (const StringRow& s : kStrings)
        if (s.id == id) return s.text;
    return nullptr;
}

namespace {

// Dialogs come first in the section and strings after them; freeSection and buildSection both rely
// on this order.
const int kEntryCount = kDialogCount + kStringCount;
// The section: the templates built from the tables, the strings in place.
winstub::ResourceEntry* section = nullptr;

void freeSection() {
    if (!section) return;
    // Only the dialog templates are heap blocks; the string entries point into kStrings and must
    // not be freed. After a partly failed build the remaining dialog entries are still zero from
    // calloc, and free accepts null.
    for (int i = 0; i < kDialogCount; ++i) std::free(const_cast<void*>(section[i].data));
    std::free(section);
    section = nullptr;
}

bool buildSection() {
    section = static_cast<winstub::ResourceEntry*>(std::calloc(size_t(kEntryCount), sizeof(winstub::ResourceEntry)));
    if (!section) return false;
    for (int i = 0; i < kDialogCount; ++i) {
        DWORD size = 0;
        void* data = buildTemplate(kDialogs[i], &size);
        if (!data) {
            // Frees the templates built so far and sets section back to null, so that a later
            // registerResources starts afresh.
            freeSection();
            return false;
        }
        section[i] = winstub::ResourceEntry{RT_DIALOG, UINT(kDialogs[i].id), data, size};
    }
    for (int i = 0; i < kStringCount; ++i) {
        const WCHAR* t = kStrings[i].text;
        DWORD n = 0;
        while (t[n]) ++n;
        // The size is in bytes and includes the terminator: "Rate" has 4 characters, which gives
        // (4 + 1) * 2 = 10.
        section[kDialogCount + i] =
            winstub::ResourceEntry{RT_STRING, UINT(kStrings[i].id), t, DWORD((n + 1) * sizeof(WCHAR))};
    }
    return true;
}

}  // namespace

bool registerResources(HINSTANCE module) {
    // An existing section is used again, so repeated calls do not build the templates twice.
    if (!section && !buildSection()) return false;
    return winstub::registerModuleResources(module, section, kEntryCount);
}

void releaseResources(HINSTANCE module) {
    // The window system was given a pointer to the section, so it has to let go before the memory
    // is freed.
    winstub::unregisterModuleResources(module);
    freeSection();
}

}  // namespace tplib
