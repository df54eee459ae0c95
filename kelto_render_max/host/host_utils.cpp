/*
 * Gives the host classes fault-tolerant access to parameters, user properties, texture maps and
 * the progress window. Parameter and property lookups report failure and leave the caller's output
 * alone, which lets readNodeRenderProperties set defaults first and override them with whatever
 * the node defines. The progress functions share one window through the caller's slot and do
 * nothing off the UI thread, so worker code can call them too.
 */
#include "kelto_render_max/host/host_utils.h"

#include "kelto_render_max/host/camera_math.h"

#include "kelto_render_max/utils/cdl_string.h"
#include "kelto_render_max/utils/param_logger.h"
#include "kelto_render_max/utils/progress_wnd.h"
#include "kelto_render_max/utils/ui_threads.h"

#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>

using CDLUtils::CdlString;

bool findParamByName(const WCHAR* name, Animatable* object, IParamBlock2** outBlock, ParamID* outId) {
    if (!name || !object) return false;
    const int blocks = object->NumParamBlocks();
    for (int b = 0; b < blocks; ++b) {
        IParamBlock2* block = object->GetParamBlock(b);
        if (!block) continue;
        ParamBlockDesc2* desc = block->GetDesc();
        if (!desc) continue;
        const int index = desc->NameToIndex(name);
        ParamID id = -1;
        const bool inBlock = index >= 0 && index < block->NumParams();
        if (inBlock) id = desc->IndexToId(index);
        // The descriptor is given back before any of the exits below, so the index has to be
        // turned into an id first.
        block->ReleaseDesc(desc);
        if (!inBlock) continue;
        // A block that knows the name but yields no id ends the search; later blocks are not
        // tried.
        if (id == -1) return false;
        if (outBlock) *outBlock = block;
        if (outId) *outId = id;
        return true;
    }
    return false;
}

bool readIntParamByName(Animatable* object, const WCHAR* name, TimeValue t, int* out) {
    IParamBlock2* block = nullptr;
    ParamID id = -1;
    if (!object || !findParamByName(name, object, &block, &id)) return false;
    const int type = block->GetParameterType(id);
    if (type == TYPE_FLOAT)
        *out = cameras::truncToInt(block->GetFloat(id, t));
    else if (type == TYPE_INT || type == TYPE_BOOL)
        *out = block->GetInt(id, t);
    else
        return false;
    return true;
}

CDLUtils::CindralProgressWnd* getProgressWindow(CDLUtils::CindralProgressWnd** slot) {
    if (!slot || !CDLUtils::isUIThread()) return nullptr;
    Interface* ip = GetCOREInterface();
    // Quiet mode blocks only the creation; a window already in the slot is still returned. A
    // failed allocation leaves the slot null, so the next call tries again.
    if (!*slot && !ip->GetQuietMode()) *slot = new (std::nothrow) CDLUtils::CindralProgressWnd(ip->GetMAXHWnd());
    return *slot;
}

KUtils::ProgressCallback* openProgressWindow(CDLUtils::CindralProgressWnd** slot) {
    CDLUtils::CindralProgressWnd* window = getProgressWindow(slot);
    if (!window) return nullptr;
    // Without this, a cancel left from an earlier job would be reported by the first
    // updateProgressWindow of the new one.
    window->setAbort(0);
    window->open();
    return window;
}

void setProgressWindowText(CDLUtils::CindralProgressWnd* window, const char* text) {
    if (window && CDLUtils::isUIThread()) window->setStatusText(text);
}

int updateProgressWindow(CDLUtils::CindralProgressWnd* window, int done, int total) {
    // Off the UI thread the answer is 0 even if the user has cancelled, so a worker cannot learn
    // of an abort from this call.
    if (!window || !CDLUtils::isUIThread()) return 0;
    window->setTotal(total);
    window->setProgress(done);
    window->update();
    return window->getAbort();
}

void closeProgressWindow(CDLUtils::CindralProgressWnd* window) {
    if (window && CDLUtils::isUIThread()) window->close();
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Reads a whole number text (blanks around it allowed) in the C locale of
// the calling thread only.
bool parseFloatC(const char* text, float* out) {
    // Under a locale with a decimal comma, strtof would stop at the point and read "1.5" as 1.
    // uselocale switches the calling thread alone, where setlocale would affect the whole process.
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    if (!c) return false;
    locale_t previous = uselocale(c);
    char* end = nullptr;
    float value = std::strtof(text, &end);
    // The previous locale must be back in force before c is freed, since a locale in use may not
    // be freed.
    uselocale(previous);
    freelocale(c);
    if (end == text) return false;
    while (blank(*end)) ++end;
    if (*end) return false;
    *out = value;
    return true;
}

}  // namespace

bool readUserPropFloat(INode* node, const WCHAR* key, float* out) {
    if (!node || !key || !key[0] || !out) return false;
    MSTR buffer;
    node->GetUserPropBuffer(buffer);
    CdlString text(buffer.data());
    const CdlString wanted(key);
    const int keyLength = wanted.length();
    const char* p = text.c_str();
    while (*p) {
        const char* lineEnd = std::strchr(p, '\n');
        if (!lineEnd) lineEnd = p + std::strlen(p);
        const char* q = p;
        while (q < lineEnd && blank(*q)) ++q;
        // This compares only the start of the line; the '=' test below rejects longer keys.
        // Looking for "Kelto_GI" in "Kelto_GI_Generate = 1" leaves r on '_', so the line is passed
        // over.
        if (lineEnd - q >= keyLength && std::strncmp(q, wanted.c_str(), size_t(keyLength)) == 0) {
            const char* r = q + keyLength;
            while (r < lineEnd && blank(*r)) ++r;
            if (r < lineEnd && *r == '=') {
                const char* v = r + 1;
                const char* vEnd = lineEnd;
                // With "\r\n" line ends the '\r' would count as trailing text and make parseFloatC
                // refuse the number.
                if (vEnd > v && vEnd[-1] == '\r') --vEnd;
                CdlString value = text.substr(int(v - text.c_str()), int(vEnd - v));
                value.replaceAll(",", ".");
                // The first line with the key decides, even if its value is no number; later
                // duplicates are not read.
                return parseFloatC(value.c_str(), out);
            }
        }
        p = *lineEnd ? lineEnd + 1 : lineEnd;
    }
    return false;
}

namespace {

void setBit(uint32_t& flags, int bit, bool on) {
    if (on)
        flags |= 1u << bit;
    else
        flags &= ~(1u << bit);
}

}  // namespace

void readNodeRenderProperties(KeltoObjectProperties& props, INode* node, TimeValue t, Interval* valid) {
    // Sets bits 0, 1, 3 and 4 and leaves the others as the caller had them; for a null node
    // nothing more happens.
    props.flags |= 0x1 | 0x2 | 0x8 | 0x10;
    if (!node) return;
    setBit(props.flags, 5, !(node->GetVisibility(t, valid) > 0.0f));
    props.giMultiplier = 1.0f;
    props.generatedGIMultiplier = 1.0f;
    BOOL b = FALSE;
    if (node->GetUserPropBool(u"Kelto_GI_Generate", b)) setBit(props.flags, 0, b != FALSE);
    if (node->GetUserPropBool(u"Kelto_GI_Receive", b)) setBit(props.flags, 1, b != FALSE);
    // A missing or unreadable property leaves the 1.0 set above.
    readUserPropFloat(node, u"Kelto_GI_Multipier", &props.giMultiplier);
    readUserPropFloat(node, u"Kelto_GI_GenerateMultipier", &props.generatedGIMultiplier);
    setBit(props.flags, 2, !node->CastShadows());
    if (node->GetUserPropBool(u"Kelto_Caustics_Generate", b)) setBit(props.flags, 3, b != FALSE);
    if (node->GetUserPropBool(u"Kelto_Caustics_Receive", b)) setBit(props.flags, 4, b != FALSE);
    // The property says visible but the bit means invisible, so the test is reversed from here on.
    // Without the property the bit keeps its former value.
    if (node->GetUserPropBool(u"Kelto_GI_VisibleToReflections", b)) setBit(props.flags, 6, b == FALSE);
    if (node->GetUserPropBool(u"Kelto_GI_VisibleToRefractions", b)) setBit(props.flags, 7, b == FALSE);
    if (node->GetUserPropBool(u"Kelto_GI_VisibleToGI", b)) setBit(props.flags, 8, b == FALSE);
    readUserPropFloat(node, u"Kelto_Caustics_Multipier", &props.causticsMultiplier);
}

Interval getTexmapValidity(Texmap* map, TimeValue t) {
    // Starts from the widest interval because each step can only narrow it: a map valid over 0 to
    // 100 with a sub-map valid over 50 to 200 gives 50 to 100. Empty sub-map slots do not narrow
    // it.
    Interval valid = FOREVER;
    if (!map) return valid;
    map->LoadMapFiles(t);
    map->Update(t, valid);
    const int subs = map->NumSubTexmaps();
    for (int i = 0; i < subs; ++i)
        if (Texmap* sub = map->GetSubTexmap(i)) valid &= getTexmapValidity(sub, t);
    return valid;
}
