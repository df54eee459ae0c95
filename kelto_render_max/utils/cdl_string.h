// CdlString: the library's UTF-8 string.
//
// The string holds one pointer, to its text; the text sits in a heap block
// whose header precedes it:
//   str - 16  int     capacity (characters before the block must grow)
//   str - 12  int     length
//   str - 8   WCHAR*  the UTF-16 copy made by wide(), or null
//   str       char[capacity + 1], terminated at length
// A block for n characters gets capacity n + (n + 17) / 8. When a block cannot
// be allocated the string stays valid: a growth keeps the old text, and a
// string that got no block at all shares a static empty text (capacity 0) that
// is never written or freed. Each failure is logged once.
#pragma once

#include "platform/win/win32_base.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace CDLUtils {

class CdlString {
public:
    char* str;

    CdlString();
    CdlString(const CdlString& other);
    CdlString(CdlString&& other) noexcept;
    CdlString(const char* text);
    CdlString(const WCHAR* text);
    CdlString(std::nullptr_t);
    ~CdlString();

    CdlString& operator=(const CdlString& other);
    CdlString& operator=(CdlString&& other) noexcept;
    CdlString& operator=(const char* text);
    CdlString& operator=(const WCHAR* text);
    CdlString& operator=(std::nullptr_t);

    const char* c_str() const { return str; }
    operator const char*() const { return str; }
    int length() const { return header()->length; }
    int capacity() const { return header()->capacity; }
    bool isEmpty() const { return length() == 0; }

    // Equal texts; a null pointer equals the empty string.
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }

    CdlString& operator+=(const CdlString& other);
    CdlString& operator+=(char c);
    CdlString& operator+=(const char* text);
    CdlString& operator+=(const WCHAR* text);

    // Room for at least n characters, text kept. False when the block cannot
    // grow.
    bool reserve(int n);
    // Terminates at n and stores n as the length (n = -1: up to the first zero
    // byte); n is clipped to the capacity. For text written into str directly.
    void setLength(int n);
    // Cuts to n characters (negative n gives 0); longer n changes nothing.
    void truncate(int n);
    void removeLast();
    // The last character, 0 for the empty string.
    char lastChar() const;
    // First index at or after start, -1 when absent; an empty s is found at
    // start (when start is inside the text or at its end).
    int find(char c, int start = 0) const;
    int find(const char* s, int start = 0) const;
    CdlString substr(int pos, int len) const;
    // Replaces every non-overlapping occurrence, left to right; the count.
    int replaceAll(const char* from, const char* to);
    // ASCII A-Z only.
    void toLower();

    // Replaces the text with the printf result; false (text unchanged) on a
    // format error or when the block cannot grow.
    bool format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool vformat(const char* fmt, va_list args);
    static CdlString fromFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    // A UTF-16 copy of the current text, valid until the next wide() or the
    // string's end. Never null.
    const WCHAR* wide();

    // Reads a 32-bit little-endian length n, then n bytes as the text. False,
    // string unchanged, when the length is negative, runs past the end of the
    // file, cannot be allocated, or the bytes cannot be read.
    bool readFromFile(FILE* file);

    friend CdlString operator+(const CdlString& a, const CdlString& b);
    friend CdlString operator+(const char* a, const CdlString& b);
    friend CdlString operator+(const CdlString& a, const char* b);

private:
    struct Header {
        int capacity;
        int length;
        WCHAR* wide;
    };
    static_assert(sizeof(Header) == 16, "the header is 16 bytes");

    Header* header() const { return reinterpret_cast<Header*>(str - sizeof(Header)); }
    struct ReserveTag {};
    // An empty string with room for n characters.
    CdlString(int n, ReserveTag);
    bool isShared() const;
    static char* emptyText();
    // A block for n characters with an empty text, or null (failure logged).
    static char* allocBlock(int n);
    static void freeBlock(char* text);
    // Replaces the block by another one; the UTF-16 copy moves along.
    void adopt(char* block);
    void initFrom(const char* text, int n);
    // Both accept text inside the string's own block. False when the block
    // cannot grow (string unchanged).
    bool assign(const char* text, int n);
    bool append(const char* text, int n);
    static CdlString joined(const char* a, long long la, const char* b, long long lb);
};

// Records of fixed layout hold a CdlString as one pointer.
static_assert(sizeof(CdlString) == sizeof(char*), "a CdlString is its text pointer");

}  // namespace CDLUtils
