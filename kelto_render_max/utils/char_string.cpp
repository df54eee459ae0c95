// The renderer SDK's reference-counted string over the renderer's allocator.
#include "char_string.h"

#include "cdl_text.h"
#include "platform/kelto/kelto_alloc.h"

#include <cstring>

namespace KUtils {

CharString* CharString::create(int size) {
    CharString* record = static_cast<CharString*>(vmalloc(sizeof(CharString)));
    if (!record) return nullptr;
    // The record carries its own allocator functions, and release and reserve go through them.
    record->reallocFn = vrealloc;
    record->freeFn = vfree;
    record->refCount = 1;
    record->text = size > 0 ? static_cast<char*>(vrealloc(nullptr, size_t(size))) : nullptr;
    return record;
}

void CharString::release(CharString*& handle) {
    CharString* record = handle;
    handle = nullptr;
    if (!record) return;
    // Other holders remain, so only the count drops; the caller's handle is null in either case.
    if (--record->refCount > 0) return;
    void (*freeFn)(void*) = record->freeFn;
    freeFn(record->text);
    freeFn(record);
}

CharString* CharString::addRef(CharString* handle) {
    if (handle) ++handle->refCount;
    return handle;
}

bool CharString::reserve(CharString*& handle, int length, bool keep) {
    if (length < 0) length = 0;
    size_t size = size_t(length) + 1;
    if (!handle) {
        handle = create(int(size));
        if (!handle) return false;
        if (!handle->text) return false;
        handle->text[0] = 0;
        return true;
    }
    // A private record is resized in place and keeps its text whatever keep says; keep matters
    // only when a shared text is copied.
    if (handle->refCount < 2) {
        bool fresh = handle->text == nullptr;
        char* text = static_cast<char*>(handle->reallocFn(handle->text, size));
        if (!text) {
            handle->freeFn(handle->text);
            handle->text = nullptr;
            return false;
        }
        // A fresh block has undefined contents, so it starts as the empty text. The zero at length
        // ends an old text that was longer: "abcdef" reserved to 3 becomes "abc".
        if (fresh) text[0] = 0;
        text[length] = 0;
        handle->text = text;
        return true;
    }
    // Shared: a record of our own; the old one keeps its other references.
    CharString* record = create(int(size));
    if (!record) return false;
    if (!record->text) {
        release(record);
        return false;
    }
    if (keep && handle->text)
        CDLUtils::copyStringN(record->text, handle->text, int(size));
    else
        record->text[0] = 0;
    // The count was at least 2, so the old record survives and needs no release.
    --handle->refCount;
    handle = record;
    return true;
}

CharString* makeCharString(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    // The size n + 1 is passed as an int and must not overflow it.
    if (n >= size_t(0x7FFFFFFF)) return nullptr;
    CharString* record = CharString::create(int(n) + 1);
    // If only the text block failed, the caller receives a record whose text is null.
    if (record && record->text) std::memcpy(record->text, s, n + 1);
    return record;
}

}  // namespace KUtils
