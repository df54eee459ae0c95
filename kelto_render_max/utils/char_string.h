// The renderer SDK's reference-counted string. A CharString is handled by
// pointer; a null pointer is the null string. Records and texts come from the
// renderer core's allocator. Reference counts are not atomic: one thread at a
// time.
#pragma once

#include <cstddef>

namespace KUtils {

struct CharString {
    void* (*reallocFn)(void*, size_t);
    void (*freeFn)(void*);
    char* text;
    int refCount;

    // A record with refCount 1 and a block of size bytes (text null when
    // size <= 0 or the block cannot be allocated); null when the record itself
    // cannot be allocated.
    static CharString* create(int size);
    // Drops one reference; at zero frees the text and the record. The handle
    // becomes null.
    static void release(CharString*& handle);
    // Makes the handle's record private and able to hold length characters and
    // a terminator. Returns false when no block could be had: a private
    // record's text is then freed and null; a shared record stays shared and
    // untouched; a null handle gets a record with a null text, or stays null.
    static bool reserve(CharString*& handle, int length, bool keep);
    // Adds a reference and returns the handle (null stays null).
    static CharString* addRef(CharString* handle);
};

// A copy of s, or null for a null s.
CharString* makeCharString(const char* s);

}  // namespace KUtils
