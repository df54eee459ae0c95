// UTF-8 / UTF-16 conversion and small bounded text helpers.
#include "cdl_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace CDLUtils {

namespace {

// Raw bytes that are not valid UTF-8 travel as U+100000 + byte. Only bytes
// 0x80..0xFF are ever escaped (a byte below 0x80 is never part of an invalid
// sequence), so only that half of the range turns back into single bytes.
const uint32_t kEscapeBase = 0x100000;
// A byte b from 0x80 up travels as the pair 0xDBC0, 0xDC00 + b, which is the UTF-16 form of
// kEscapeBase + b: byte 0xC3 becomes 0xDBC0 0xDCC3.
const uint32_t kEscapeFirstByte = kEscapeBase + 0x80;
const uint32_t kEscapeLast = kEscapeBase + 0xFF;

// Largest value of the next shorter form, by sequence length 2..7.
const uint64_t kShorterMax[8] = {0, 0, 0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};

// A count stays within int even for texts of gigabytes.
const int kMaxUnits = 0x7FFFFFF0 - 16;

// The number of one bits before the first zero is the sequence length a lead byte announces: 0xE2
// gives 3. A stray continuation byte gives 1, 0xFF gives 8.
int leadingOnes(unsigned char b) {
    int k = 0;
    while (k < 8 && (b & (0x80 >> k))) ++k;
    return k;
}

}  // namespace

int utf8ToUtf16(const char* s, WCHAR* out, int capacity) {
    if (!s) {
        if (out && capacity > 0) out[0] = 0;
        return 0;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    int n = 0;
    while (*p) {
        if (out && n >= capacity) break;
        // One round adds at most 16 units (eight escaped bytes), so stopping past kMaxUnits keeps
        // n below the int limit.
        if (n > kMaxUnits) break;
        unsigned char lead = *p;
        if (lead < 0x80) {
            if (out) out[n] = WCHAR(lead);
            ++n;
            ++p;
            continue;
        }
        int k = leadingOnes(lead);
        int consumed = 1;
        bool valid = false;
        uint64_t c = 0;
        // k = 1 is a continuation byte without a lead. It stays invalid and is escaped alone.
        if (k >= 2) {
            // The lead keeps its low 7 - k bits, and each continuation byte adds six. E2 82 AC
            // runs through 0x2, 0x82 and 0x20AC. For k = 8 the shift count would be negative,
            // hence the separate 0.
            c = k < 8 ? (lead & ((1u << (7 - k)) - 1)) : 0;
            valid = true;
            for (int i = 1; i < k; ++i) {
                unsigned char b = p[i];
                if ((b & 0xC0) != 0x80) {  // also stops at the terminator
                    valid = false;
                    break;
                }
                c = (c << 6) | (b & 0x3F);
                ++consumed;
            }
            // Rejects overlong forms: C0 80 yields 0, which one byte can hold. The test for k == 8
            // must come first, because kShorterMax ends at index 7.
            if (valid && (k == 8 || c <= kShorterMax[k])) valid = false;
            // Real text in the escape range is escaped byte by byte. Passed through as one pair,
            // U+100080 would come back from utf16ToUtf8 as the single byte 0x80.
            if (valid && c >= kEscapeBase && c <= kEscapeLast) valid = false;
            if (valid && c > 0x10FFFF) valid = false;
        }
        if (valid && c <= 0xFFFF) {
            if (out) out[n] = WCHAR(c);
            ++n;
        } else if (valid) {
            // A pair is written only if a unit for the terminator stays free behind it, while a
            // single unit may take the very last place, leaving the output unterminated.
            if (out && n + 2 >= capacity) break;
            if (out) {
                // U+1F600: 0xF600 >> 10 is 0x3D, giving 0xD83D, and the low ten bits 0x200 give
                // 0xDE00. The low half needs no subtraction, since 0x10000 has no bits there.
                out[n] = WCHAR(0xD800 + ((c - 0x10000) >> 10));
                out[n + 1] = WCHAR(0xDC00 + (c & 0x3FF));
            }
            n += 2;
        } else {
            // Every consumed byte becomes the pair of U+100000 + byte; the
            // whole sequence is written or none of it.
            if (out && n + 2 * consumed >= capacity) break;
            for (int i = 0; i < consumed; ++i) {
                if (out) {
                    out[n] = WCHAR(0xDBC0);
                    out[n + 1] = WCHAR(0xDC00 + p[i]);
                }
                n += 2;
            }
        }
        // On a broken sequence only the bytes accepted so far are skipped. In C3 41 the C3 is
        // escaped alone and the 41 is read next as a plain 'A'.
        p += consumed;
    }
    if (out && n < capacity) out[n] = 0;
    return n;
}

int utf16ToUtf8(const WCHAR* s, char* out, int capacity) {
    if (!s) {
        if (out && capacity > 0) out[0] = 0;
        return 0;
    }
    int n = 0;
    while (*s) {
        if (out && n >= capacity) break;
        if (n > kMaxUnits) break;
        uint32_t u = *s;
        uint32_t c = u;
        int units = 1;
        // Reading s[1] stays inside the text: *s is not zero, so s[1] is at worst the terminator.
        // A surrogate without its partner is encoded by itself in three bytes.
        if (u >= 0xD800 && u <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            c = ((u - 0xD800) << 10) + (uint32_t(s[1]) - 0xDC00) + 0x10000;
            units = 2;
        }
        // This test has to precede the general encoding, which would turn an escaped byte into a
        // four-byte sequence.
        if (c >= kEscapeFirstByte && c <= kEscapeLast) {
            if (out) out[n] = char(c - kEscapeBase);
            ++n;
        } else if (c <= 0x7F) {
            if (out) out[n] = char(c);
            ++n;
        } else {
            // m is the number of continuation bytes. The sequence fills out[n] to out[n + m], so
            // it may end exactly at the capacity, and then no terminator is written.
            int m = c <= 0x7FF ? 1 : c <= 0xFFFF ? 2 : 3;
            if (out && n + m >= capacity) break;
            if (out) {
                // The shift builds the length marker in the low byte: for m = 2, 0xFF00 >> 3 ends
                // in 0xE0. With 0x20AC the lead is 0xE0 | 2 = 0xE2, followed by 0x82 and 0xAC.
                out[n] = char((0xFF00u >> (m + 1)) | (c >> (6 * m)));
                for (int i = 1; i <= m; ++i) out[n + i] = char(0x80 | ((c >> (6 * (m - i))) & 0x3F));
            }
            n += m + 1;
        }
        s += units;
    }
    if (out && n < capacity) out[n] = 0;
    return n;
}

int copyStringN(char* dst, const char* src, int size) {
    if (!dst || size <= 0) return 0;
    int i = 0;
    if (src)
        for (; i < size - 1 && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
    return i + 1;
}

char* intToString(long long value, char* dst, int base, int size) {
    if (!dst || size <= 0) return dst;
    dst[0] = 0;
    if (base < 2 || base > 16 || size < 2) return dst;
    static const char kDigits[] = "0123456789ABCDEF";
    // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude has
    // no signed counterpart.
    unsigned long long magnitude =
        value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    int room = size - 1;
    int n = 0;
    // Digits come out lowest first and are reversed at the end. With size 4, -1234 yields 4, 3, 2,
    // leaves no room for the sign and ends as "234". The loop runs at least once, so 0 prints "0".
    do {
        dst[n++] = kDigits[magnitude % unsigned(base)];
        magnitude /= unsigned(base);
    } while (magnitude && n < room);
    if (value < 0 && base == 10 && n < room) dst[n++] = '-';
    dst[n] = 0;
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        char t = dst[i];
        dst[i] = dst[j];
        dst[j] = t;
    }
    return dst;
}

int safeVsnprintf(char* buf, int size, const char* format, va_list args) {
    if (size <= 0) return 0;
    if (!buf) return -1;
    if (!format) {
        buf[0] = 0;
        return -1;
    }
    int r = std::vsnprintf(buf, size_t(size), format, args);
    buf[size - 1] = 0;
    if (r < 0) {
        buf[0] = 0;
        return -1;
    }
    // When the text is too long, the cut text stays in the buffer although the result is -1; only
    // a format error empties it. With size 10, nine characters return 9 and ten return -1.
    return r >= size ? -1 : r;
}

int safeSnprintf(char* buf, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = safeVsnprintf(buf, size, format, args);
    va_end(args);
    return r;
}

// --- StringTokenizer ---------------------------------------------------------

StringTokenizer::StringTokenizer(const char* text) : source_(text), pos_(0), length_(0) {
    token_[0] = 0;
    // The list is measured once and only its pointer is kept, so the text must stay alive and
    // unchanged while tokens are read.
    if (text) length_ = int(strnlen(text, size_t(kMaxText)));
}

const char* StringTokenizer::first() {
    pos_ = 0;
    return next();
}

// "ab;c;;d" gives "ab", then "d": "c" and the empty token are too short before a ';', while "d"
// has no ';' behind it.
const char* StringTokenizer::next() {
    if (!source_) return nullptr;
    while (pos_ < length_) {
        const char* start = source_ + pos_;
        const void* hit = std::memchr(start, ';', size_t(length_ - pos_));
        int tokenLength = hit ? int(static_cast<const char*>(hit) - start) : length_ - pos_;
        // The position moves past the whole token before the copy is cut to kMaxToken, so the rest
        // of an overlong token is dropped instead of appearing as the next one.
        pos_ = hit ? pos_ + tokenLength + 1 : length_;
        if (hit && tokenLength < 2) continue;
        int copied = tokenLength < kMaxToken ? tokenLength : kMaxToken;
        std::memcpy(token_, start, size_t(copied));
        token_[copied] = 0;
        return token_;
    }
    return nullptr;
}

// --- TextBuffer -------------------------------------------------------------

TextBuffer::TextBuffer(char* buffer, long long size, int flags)
    : blockSize_(1024), growthFactor_(0), flags_(0), capacity_(0), length_(0), buffer_(nullptr) {
    if (buffer && size > 0) {
        buffer_ = buffer;
        capacity_ = size;
        flags_ = flags & (kCallerOwned | kKeepText);
        if (flags_ & kKeepText) {
            length_ = (long long)strnlen(buffer, size_t(size));
            if (length_ == size) length_ = size - 1;  // not terminated inside: cut
        }
        buffer_[length_] = 0;
    } else if (buffer && !(flags & kCallerOwned)) {
        delete[] buffer;  // an owned buffer of no size is of no use
    }
}

TextBuffer::~TextBuffer() {
    if (!(flags_ & kCallerOwned)) delete[] buffer_;
}

// Moves the text into a block that holds n bytes, placing it at offset.
bool TextBuffer::grow(long long n, long long offset) {
    // The text and its terminator take length_ + 1 bytes from offset on, and these must fit into
    // n.
    if (n <= 0 || offset < 0 || offset > n - 1 - length_) return false;
    const long long kLimit = (1ll << 62);
    if (n > kLimit) return false;
    // Rounds up to whole blocks: with 1024, n = 1025 gives 2048. A growth factor above 1 can only
    // raise this result.
    long long newCapacity = (n + blockSize_ - 1) / blockSize_ * blockSize_;
    if (growthFactor_ > 1 && capacity_ < kLimit / 4) {
        long long scaled = (long long)((double)capacity_ * growthFactor_);
        scaled = (scaled + blockSize_ - 1) / blockSize_ * blockSize_;
        if (scaled > newCapacity) newCapacity = scaled;
    }
    if (newCapacity < 0 || (unsigned long long)newCapacity > (unsigned long long)SIZE_MAX) return false;
    char* block = new (std::nothrow) char[size_t(newCapacity)];
    if (!block) return false;
    if (buffer_)
        std::memcpy(block + offset, buffer_, size_t(length_ + 1));
    else
        block[offset] = 0;
    length_ += offset;
    if (!(flags_ & kCallerOwned)) delete[] buffer_;
    // The new block comes from new[], so the destructor has to free it. Keeping kCallerOwned would
    // leak it.
    flags_ &= ~(kCallerOwned | kKeepText);
    buffer_ = block;
    capacity_ = newCapacity;
    return true;
}

// text must lie outside this buffer, because grow may free the old block before the copy is made.
bool TextBuffer::append(const char* text) {
    if (!text || !*text) return true;
    long long add = (long long)std::strlen(text);
    long long needed = length_ + add + 1;
    if (needed > capacity_ && !grow(needed, 0)) return false;
    std::memcpy(buffer_ + length_, text, size_t(add + 1));
    length_ += add;
    return true;
}

bool TextBuffer::appendInt(long long v, int base) {
    // The longest result is 64 binary digits plus the terminator. A base outside 2..16 yields an
    // empty text, so nothing is appended.
    char digits[72];
    return append(intToString(v, digits, base, int(sizeof(digits))));
}

void TextBuffer::clear() {
    length_ = 0;
    if (buffer_) buffer_[0] = 0;
}

// --- Utf16Temp --------------------------------------------------------------

Utf16Temp::~Utf16Temp() { delete[] wide_; }

const WCHAR* Utf16Temp::get() {
    static const WCHAR kEmpty[1] = {0};
    if (wide_) return wide_;
    // The first pass measures, the second writes into n + 1 units. After a failed allocation wide_
    // stays null, so the next get() tries again.
    int n = utf8ToUtf16(text_, nullptr, 0);
    wide_ = new (std::nothrow) WCHAR[size_t(n) + 1];
    if (!wide_) return kEmpty;
    size_ = utf8ToUtf16(text_, wide_, n + 1) + 1;
    return wide_;
}

}  // namespace CDLUtils
