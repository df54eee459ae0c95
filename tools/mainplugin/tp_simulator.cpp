/*
 * Answers the operator library's cache queries from a host object. GetInterface hands out the
 * object, getCacheTime maps scene time using the playback switch and parameters, and getCachePath
 * delivers the path by plain assignment or in a C heap block, as pathHeap selects.
 */
#include "tools/mainplugin/tp_simulator.h"

#include <cstdlib>
#include <cstring>

namespace mainplugin {

void writeCRuntimeString(CDLUtils::CdlString* out, const char* text) {
    if (!out) return;
    struct Header {
        int capacity;
        int length;
        WCHAR* wide;
    };
    static_assert(sizeof(Header) == 16, "the string block header is 16 bytes");
    const size_t n = text ? std::strlen(text) : 0;
    // One block holds header, text and terminator: "abc" takes 16 + 3 + 1 = 20 bytes, and str
    // points at byte 16.
    char* block = static_cast<char*>(std::malloc(sizeof(Header) + n + 1));
    // On failure out keeps its old text.
    if (!block) return;
    Header h{int(n), int(n), nullptr};
    std::memcpy(block, &h, sizeof h);
    if (n) std::memcpy(block + sizeof h, text, n);
    block[sizeof h + n] = 0;
    // The old text: a block of its own (capacity above 0) goes back to the
    // C heap; the shared empty text is never freed.
    char* old = out->str;
    if (old) {
        Header oh;
        std::memcpy(&oh, old - sizeof oh, sizeof oh);
        if (oh.capacity > 0) {
            std::free(oh.wide);
            std::free(old - sizeof oh);
        }
    }
    // Replaced last, after the copy, so text may point into the old string.
    out->str = block + sizeof h;
}

TPSimulatorObject::TPSimulatorObject(const char* cachePath) : path(cachePath ? cachePath : "") {}

TPSimulatorObject::~TPSimulatorObject() {}

// A class id of the main plug-in's simulator object for this stand-in.
Class_ID TPSimulatorObject::ClassID() {
    return Class_ID(0x4e3430ad, 0x1);
}

void* TPSimulatorObject::GetInterface(ULONG id) {
    // The cast matters: the interface is a second base, and a void* made from plain this would not
    // point at its part of the object.
    if (id == SIMULATOR_CACHE_INTERFACE_ID && answersCacheInfo) return static_cast<ISimulatorCacheInfo*>(this);
    if (id == SIMULATOR_PICK_INTERFACE_ID) return this;
    return Object::GetInterface(id);
}

int TPSimulatorObject::getCacheTime(double sceneTime, int mode, void*, void*) {
    ++cacheTimeCalls;
    lastTimeMode = mode;
    const int t = clampedFloatToInt(sceneTime, INT_MIN);
    return sceneTimeToCacheTime(t, GetTicksPerFrame(), playback, &params, nullptr, nullptr);
}

void TPSimulatorObject::getCachePath(CDLUtils::CdlString* out, int mode) {
    ++cachePathCalls;
    lastPathMode = mode;
    if (!out) return;
    // The block must come from the heap on which the receiving string will later free it.
    if (pathHeap == PathHeap::CRuntime)
        writeCRuntimeString(out, path.c_str());
    else
        *out = path;
}

}  // namespace mainplugin
