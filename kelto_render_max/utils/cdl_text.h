// UTF-8 / UTF-16 conversion and small bounded text helpers.
//
// Text inside the library is UTF-8. Bytes that are not valid UTF-8 are carried
// through UTF-16 as the surrogate pairs of U+100080..U+1000FF and come back
// unchanged, so a name in any encoding survives the trip to UTF-16 and back.
#pragma once

#include "platform/win/win32_base.h"

#include <cstdarg>

namespace CDLUtils {

// Both conversions return the units written (or needed, when out is null),
// without the terminator. A too small output stops at a whole sequence; the
// terminator is written only when it fits. Measure first, then convert into a
// buffer of the measured size plus one.
int utf8ToUtf16(const char* s, WCHAR* out, int capacity);
int utf16ToUtf8(const WCHAR* s, char* out, int capacity);

// Copies at most size - 1 characters and terminates; returns the number copied
// plus 1, or 0 (nothing written) when size <= 0 or dst is null.
int copyStringN(char* dst, const char* src, int size);

// value in base 2..16 (digits "0123456789ABCDEF"), at most size - 1 characters;
// a number that does not fit keeps its lowest digits. Negative values get a '-'
// in base 10 only (when there is room). Returns dst.
char* intToString(long long value, char* dst, int base, int size);

// Bounded printf. The buffer is always terminated. Returns 0 for size <= 0,
// -1 on a format error or when the text and its terminator do not fit, else
// the length of the text.
int safeSnprintf(char* buf, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int safeVsnprintf(char* buf, int size, const char* format, va_list args);

// Tokens of a ';'-separated list. Tokens of 0 or 1 characters before a ';'
// are skipped; the last token (after the final ';') counts from 1 character.
// The returned text is the tokenizer's own buffer, overwritten by the next call.
class StringTokenizer {
public:
    static const int kMaxText = 51200;
    static const int kMaxToken = 1023;

    explicit StringTokenizer(const char* text);
    // Restarts at the beginning; the first token or null.
    const char* first();
    // The next token or null.
    const char* next();

private:
    const char* source_;
    char token_[1028];
    int pos_;
    int length_;
};

// A growable text over an optional caller buffer.
// flags: kCallerOwned (1) the buffer is the caller's and is never freed (without
// it the buffer must come from new[] and is taken over); kKeepText (2) the text
// already in the caller's buffer is kept. Once the text outgrows the caller's
// buffer it moves to a block of its own.
class TextBuffer {
public:
    enum { kCallerOwned = 1, kKeepText = 2 };

    TextBuffer(char* buffer = nullptr, long long size = 0, int flags = 0);
    ~TextBuffer();
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    // False (text unchanged) when the block cannot grow.
    bool append(const char* text);
    bool appendInt(long long v, int base = 10);
    void clear();
    // Never null.
    const char* text() const { return buffer_ ? buffer_ : ""; }
    char* data() { return buffer_; }
    long long length() const { return length_; }
    long long capacity() const { return capacity_; }
    void setGrowthFactor(float factor) { growthFactor_ = factor; }

private:
    bool grow(long long n, long long offset);

    long long blockSize_;
    float growthFactor_;
    int flags_;
    long long capacity_;
    long long length_;
    char* buffer_;
};

// A UTF-16 copy of a UTF-8 text made on first use. The text is not owned.
class Utf16Temp {
public:
    explicit Utf16Temp(const char* text) : text_(text), wide_(nullptr), size_(0) {}
    ~Utf16Temp();
    Utf16Temp(const Utf16Temp&) = delete;
    Utf16Temp& operator=(const Utf16Temp&) = delete;

    // Never null: an empty text when the copy cannot be allocated.
    const WCHAR* get();
    // Units of the copy including the terminator (0 before get()).
    int size() const { return size_; }

private:
    const char* text_;
    WCHAR* wide_;
    int size_;
};

}  // namespace CDLUtils
