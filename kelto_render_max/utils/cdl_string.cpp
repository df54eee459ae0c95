// CdlString: a UTF-8 text in one heap block with its capacity, length and
// UTF-16 copy in front of it.
#include "cdl_string.h"

#include "cdl_log.h"
#include "cdl_text.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace CDLUtils {

namespace {

// The text of strings that have no block: never written, never freed.
struct EmptyBlock {
    // Capacity 0 makes each "n < capacity()" test fail, so assign, append and reserve go on to a
    // new block instead of writing here.
    int capacity;
    int length;
    WCHAR* wide;
    char text[16];
};
alignas(16) EmptyBlock g_emptyBlock = {0, 0, nullptr, {0}};

const WCHAR kEmptyWide[1] = {0};

// Largest length whose block size still fits an int.
const long long kMaxLength = (long long)(INT_MAX - 64) * 8 / 9 - 16;

// Per thread, so a failure being logged on one thread does not silence the report of another.
thread_local bool t_reporting = false;

// The log writer may build strings of its own; a failure there is not
// reported again.
void reportFailure(const char* what, long long n) {
    if (t_reporting) return;
    t_reporting = true;
    logPrintf("[ERROR] CdlString: cannot allocate %s of %lld characters\n", what, n);
    t_reporting = false;
}

}  // namespace

char* CdlString::emptyText() { return g_emptyBlock.text; }

// Compares the address, not the length: a string with a block of its own can be empty without
// being shared.
bool CdlString::isShared() const { return str == g_emptyBlock.text; }

// Returns the address of the text, not of the block. The Header lies directly before it, and the
// other methods step back by sizeof(Header) to reach it. The length starts at 0, so the caller
// must set it after filling the text.
char* CdlString::allocBlock(int n) {
    if (n < 0 || n > kMaxLength) {
        reportFailure("a text", n);
        return nullptr;
    }
    // Leaves about one eighth spare, so that repeated appends do not reallocate each time: 100
    // gives 100 + 117/8 = 114. Even n = 0 gets 2, so the capacity is always above n.
    int cap = n + (n + 17) / 8;
    // The extra byte holds the terminator when setLength uses the whole capacity.
    char* block = new (std::nothrow) char[size_t(cap) + sizeof(Header) + 1];
    if (!block) {
        reportFailure("a text", n);
        return nullptr;
    }
    Header* h = new (block) Header;
    h->capacity = cap;
    h->length = 0;
    h->wide = nullptr;
    char* text = block + sizeof(Header);
    text[0] = 0;
    return text;
}

void CdlString::freeBlock(char* text) {
    if (text == g_emptyBlock.text) return;
    // The UTF-16 copy goes first, as the pointer to it lives in the block deleted next.
    delete[] reinterpret_cast<Header*>(text - sizeof(Header))->wide;
    delete[] (text - sizeof(Header));
}

// Takes ownership of a finished block from allocBlock and releases the old one. Callers copy
// whatever they need from the old text before this call.
void CdlString::adopt(char* block) {
    Header* h = reinterpret_cast<Header*>(block - sizeof(Header));
    if (!isShared()) {
        // The UTF-16 copy stays valid until the next wide().
        delete[] h->wide;
        h->wide = header()->wide;
        // Without this, freeBlock would delete the copy that was just handed to the new block.
        header()->wide = nullptr;
        freeBlock(str);
    }
    str = block;
}

CdlString::CdlString(int n, ReserveTag) {
    str = allocBlock(n);
    if (!str) str = emptyText();
}

// For constructors only: str is overwritten without freeing anything.
void CdlString::initFrom(const char* text, int n) {
    str = allocBlock(n);
    if (!str) {
        str = emptyText();
        return;
    }
    std::memcpy(str, text, size_t(n));
    str[n] = 0;
    header()->length = n;
}

// Even an empty string tries for its own block; the shared text is only the fallback when there is
// no memory.
CdlString::CdlString() {
    str = allocBlock(0);
    if (!str) str = emptyText();
}

CdlString::CdlString(std::nullptr_t) : CdlString() {}

CdlString::CdlString(const CdlString& other) { initFrom(other.str, other.length()); }

// Needs no allocation: the source is left on the shared empty text, which its destructor skips.
CdlString::CdlString(CdlString&& other) noexcept : str(other.str) { other.str = emptyText(); }

CdlString::CdlString(const char* text) {
    if (!text) text = "";
    size_t n = std::strlen(text);
    // Tested as size_t, before the narrowing to int could turn a huge length into a small or
    // negative one.
    if (n > size_t(kMaxLength)) {
        reportFailure("a text", (long long)n);
        str = emptyText();
        return;
    }
    initFrom(text, int(n));
}

CdlString::CdlString(const WCHAR* text) {
    // Measures first, so that the block is sized once; the second call gets n + 1 to have room for
    // the terminator.
    int n = utf16ToUtf8(text, nullptr, 0);
    str = allocBlock(n);
    if (!str) {
        str = emptyText();
        return;
    }
    header()->length = utf16ToUtf8(text, str, n + 1);
    str[header()->length] = 0;
}

CdlString::~CdlString() { freeBlock(str); }

// On failure the old text stays as it was. Callers pass n >= 0.
bool CdlString::assign(const char* text, int n) {
    if (n < capacity()) {
        // The source may be a part of this same string, so the ranges can overlap.
        std::memmove(str, text, size_t(n));
        str[n] = 0;
        header()->length = n;
        return true;
    }
    if (n == 0) return true;  // the shared empty text is already empty
    char* block = allocBlock(n);
    if (!block) return false;
    std::memcpy(block, text, size_t(n));  // text may live in the old block
    block[n] = 0;
    reinterpret_cast<Header*>(block - sizeof(Header))->length = n;
    adopt(block);
    return true;
}

// The text may come from this string itself. In place, the terminator is written only after the
// copy; with a new block, the old one lives until adopt.
bool CdlString::append(const char* text, int n) {
    if (n <= 0) return true;
    int len = length();
    // Summed in 64 bits, since two valid lengths together can exceed an int.
    long long need = (long long)len + n;
    if (need > kMaxLength) {
        reportFailure("a text", need);
        return false;
    }
    if (need < capacity()) {
        std::memmove(str + len, text, size_t(n));
    } else {
        char* block = allocBlock(int(need));
        if (!block) return false;
        std::memcpy(block, str, size_t(len));
        std::memcpy(block + len, text, size_t(n));  // before the old block goes
        adopt(block);
    }
    // Serves both paths: after adopt, str is the new block, whose length is still 0 until the next
    // line.
    str[need] = 0;
    header()->length = int(need);
    return true;
}

// Makes room for n characters and keeps the text. With n = 0 a string on the shared text still
// gets a block of its own.
bool CdlString::reserve(int n) {
    if (n < 0) n = 0;
    if (n < capacity()) return true;
    char* block = allocBlock(n);
    if (!block) return false;
    int len = length();
    // One byte more than the length, to bring the terminator along.
    std::memcpy(block, str, size_t(len) + 1);
    reinterpret_cast<Header*>(block - sizeof(Header))->length = len;
    adopt(block);
    return true;
}

CdlString& CdlString::operator=(const CdlString& other) {
    assign(other.str, other.length());
    return *this;
}

// Swaps the blocks, so the old text is freed when other is destroyed or reassigned. Moving a
// string onto itself changes nothing.
CdlString& CdlString::operator=(CdlString&& other) noexcept {
    char* t = str;
    str = other.str;
    other.str = t;
    return *this;
}

CdlString& CdlString::operator=(const char* text) {
    if (!text) text = "";
    size_t n = std::strlen(text);
    if (n > size_t(kMaxLength)) {
        reportFailure("a text", (long long)n);
        return *this;
    }
    assign(text, int(n));
    return *this;
}

CdlString& CdlString::operator=(std::nullptr_t) {
    truncate(0);
    return *this;
}

CdlString& CdlString::operator=(const WCHAR* text) {
    int n = utf16ToUtf8(text, nullptr, 0);
    // The source may be this string's own wide() result: if the block is replaced, adopt carries
    // the UTF-16 copy over, so it can still be read below.
    if (!reserve(n)) return *this;
    if (isShared()) return *this;  // n == 0 and no block
    header()->length = utf16ToUtf8(text, str, n + 1);
    str[header()->length] = 0;
    return *this;
}

// Null equals the empty text. The lengths are compared first, so memcmp stays within both texts.
bool CdlString::operator==(const char* text) const {
    if (!text) return length() == 0;
    size_t n = std::strlen(text);
    return n == size_t(length()) && std::memcmp(str, text, n) == 0;
}

CdlString& CdlString::operator+=(const CdlString& other) {
    append(other.str, other.length());
    return *this;
}

CdlString& CdlString::operator+=(char c) {
    append(&c, 1);
    return *this;
}

CdlString& CdlString::operator+=(const char* text) {
    if (!text || !*text) return *this;
    size_t n = std::strlen(text);
    if (n > size_t(kMaxLength)) {
        reportFailure("a text", (long long)n);
        return *this;
    }
    append(text, int(n));
    return *this;
}

CdlString& CdlString::operator+=(const WCHAR* text) {
    int n = utf16ToUtf8(text, nullptr, 0);
    if (n == 0) return *this;
    int len = length();
    if ((long long)len + n > kMaxLength) {
        reportFailure("a text", (long long)len + n);
        return *this;
    }
    // As in the assignment from UTF-16, a source taken from this string's own wide() survives a
    // change of block.
    if (!reserve(len + n)) return *this;
    int written = utf16ToUtf8(text, str + len, n + 1);
    header()->length = len + written;
    str[len + written] = 0;
    return *this;
}

namespace {

// Null counts as 0. A text over the limit gives kMaxLength + 1, which is enough to make the total
// in joined fail its test.
long long lengthOf(const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    return n > size_t(kMaxLength) ? kMaxLength + 1 : (long long)n;
}

}  // namespace

// a followed by b in a block sized once; empty when that block cannot be had.
CdlString CdlString::joined(const char* a, long long la, const char* b, long long lb) {
    long long total = la + lb;
    if (total > kMaxLength) {
        reportFailure("a text", total);
        return CdlString(0, ReserveTag{});
    }
    CdlString r(int(total), ReserveTag{});
    // The reservation failed. Going on would let each append try again on its own and could leave
    // only one of the two parts.
    if (total > 0 && r.isShared()) return r;
    r.append(a, int(la));
    r.append(b, int(lb));
    return r;
}

CdlString operator+(const CdlString& a, const CdlString& b) {
    return CdlString::joined(a.str, a.length(), b.str, b.length());
}

CdlString operator+(const char* a, const CdlString& b) {
    return CdlString::joined(a, lengthOf(a), b.str, b.length());
}

CdlString operator+(const CdlString& a, const char* b) {
    return CdlString::joined(a.str, a.length(), b, lengthOf(b));
}

// For callers that wrote into str directly. -1 takes the length up to the first zero byte, looking
// no further than the capacity; other values are clamped to 0..capacity. A larger length does not
// fill the added bytes.
void CdlString::setLength(int n) {
    if (isShared()) return;
    int cap = capacity();
    if (n == -1) n = int(strnlen(str, size_t(cap)));
    if (n < 0) n = 0;
    if (n > cap) n = cap;
    str[n] = 0;
    header()->length = n;
}

void CdlString::truncate(int n) {
    if (n < 0) n = 0;
    // Only shortens. This return also protects the shared text, whose length is 0.
    if (n >= length()) return;
    str[n] = 0;
    header()->length = n;
}

void CdlString::removeLast() {
    if (length() > 0) truncate(length() - 1);
}

char CdlString::lastChar() const {
    int len = length();
    return len > 0 ? str[len - 1] : 0;
}

int CdlString::find(char c, int start) const {
    if (start < 0) start = 0;
    int len = length();
    for (int i = start; i < len; ++i)
        if (str[i] == c) return i;
    return -1;
}

int CdlString::find(const char* s, int start) const {
    if (!s) return -1;
    if (start < 0) start = 0;
    int len = length();
    if (start > len) return -1;
    size_t m = std::strlen(s);
    // An empty pattern is found at start, even when start equals the length.
    if (m == 0) return start;
    // Once this has passed, m fits an int and the casts in the loop lose nothing.
    if (m > size_t(len - start)) return -1;
    for (int i = start; i + int(m) <= len; ++i)
        if (str[i] == s[0] && std::memcmp(str + i, s, m) == 0) return i;
    return -1;
}

// Clamps the range to the text: from "hello", position 3 and length 10 give "lo".
CdlString CdlString::substr(int pos, int len) const {
    if (pos < 0) pos = 0;
    int total = length();
    if (len <= 0 || pos >= total) return CdlString();
    if (len > total - pos) len = total - pos;
    CdlString r(len, ReserveTag{});
    r.append(str + pos, len);
    return r;
}

// Replaces matches from left to right without overlap: "aa" to "b" turns "aaa" into "ba" and
// returns 1. The result 0 means no match, bad arguments or a failed allocation, with the text
// unchanged.
int CdlString::replaceAll(const char* from, const char* to) {
    if (!from || !*from || !to) return 0;
    const int lf = int(std::strlen(from));
    const long long lt = (long long)std::strlen(to);
    int len = length();
    if (lf > len) return 0;
    // Equal lengths need no new block, so the matches are overwritten in place.
    if (lt == lf) {
        int count = 0;
        for (int i = 0; i + lf <= len;) {
            if (std::memcmp(str + i, from, size_t(lf)) == 0) {
                std::memcpy(str + i, to, size_t(lf));
                ++count;
                i += lf;
            } else {
                ++i;
            }
        }
        return count;
    }
    // Counts first, so that the new block can be sized exactly; the copy loop below must find
    // matches by the same rule.
    int count = 0;
    for (int i = 0; i + lf <= len;) {
        if (std::memcmp(str + i, from, size_t(lf)) == 0) {
            ++count;
            i += lf;
        } else {
            ++i;
        }
    }
    if (count == 0) return 0;
    // For "a,b,c" with "," replaced by ", " this is 5 + (2 - 1) * 2 = 7.
    long long newLength = len + (lt - lf) * count;
    if (newLength > kMaxLength) {
        reportFailure("a text", newLength);
        return 0;
    }
    char* block = allocBlock(int(newLength));
    if (!block) return 0;
    char* out = block;
    for (int i = 0; i < len;) {
        if (i + lf <= len && std::memcmp(str + i, from, size_t(lf)) == 0) {
            std::memcpy(out, to, size_t(lt));
            out += lt;
            i += lf;
        } else {
            *out++ = str[i++];
        }
    }
    *out = 0;
    reinterpret_cast<Header*>(block - sizeof(Header))->length = int(newLength);
    adopt(block);
    return count;
}

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters lie outside A to Z, so they
// and the length stay the same.
void CdlString::toLower() {
    int len = length();
    for (int i = 0; i < len; ++i)
        if (str[i] >= 'A' && str[i] <= 'Z') str[i] = char(str[i] - 'A' + 'a');
}

bool CdlString::vformat(const char* fmt, va_list args) {
    if (!fmt) return false;
    va_list measure;
    // An argument list can be walked only once, so the measuring pass uses up a copy and args is
    // left for the real one.
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n < 0) return false;
    // The arguments may point into this string's own text, so the result is
    // made apart from it first.
    char small[512];
    // Strictly less, as the terminator needs a place too: 511 characters still fit.
    if (n < int(sizeof(small))) {
        // A count that differs from the measured one is a failure, and the string keeps its old
        // text.
        if (std::vsnprintf(small, sizeof(small), fmt, args) != n) return false;
        return assign(small, n);
    }
    if (n > kMaxLength) {
        reportFailure("a text", n);
        return false;
    }
    char* block = allocBlock(n);
    if (!block) return false;
    if (std::vsnprintf(block, size_t(n) + 1, fmt, args) != n) {
        freeBlock(block);
        return false;
    }
    reinterpret_cast<Header*>(block - sizeof(Header))->length = n;
    adopt(block);
    return true;
}

bool CdlString::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    bool ok = vformat(fmt, args);
    va_end(args);
    return ok;
}

// When formatting fails, the result is an empty string.
CdlString CdlString::fromFormat(const char* fmt, ...) {
    CdlString r;
    va_list args;
    va_start(args, fmt);
    r.vformat(fmt, args);
    va_end(args);
    return r;
}

// Builds the copy anew on each call, since the text may have changed in between. The string owns
// the result, which ends with the next call or with the string. Never null: without memory the
// answer is an empty text.
const WCHAR* CdlString::wide() {
    if (isShared()) return kEmptyWide;
    Header* h = header();
    delete[] h->wide;
    h->wide = nullptr;
    int n = utf8ToUtf16(str, nullptr, 0);
    WCHAR* w = new (std::nothrow) WCHAR[size_t(n) + 1];
    if (!w) {
        reportFailure("a wide copy", n);
        return kEmptyWide;
    }
    utf8ToUtf16(str, w, n + 1);
    h->wide = w;
    return w;
}

// Reads a 4-byte length, low byte first, then that many bytes of text. On failure the string keeps
// its old text, but the stream is not set back.
bool CdlString::readFromFile(FILE* file) {
    if (!file) return false;
    unsigned char raw[4];
    if (std::fread(raw, 1, 4, file) != 4) return false;
    // Put together byte by byte, so the result does not depend on the byte order of the machine:
    // 5, 1, 0, 0 gives 261.
    uint32_t bits = uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 | uint32_t(raw[3]) << 24;
    int32_t n;
    // A set top bit turns into a negative length, which the next test rejects.
    std::memcpy(&n, &bits, sizeof(n));
    if (n < 0 || n > kMaxLength) return false;

    // The length is trusted only as far as the file reaches.
    long pos = std::ftell(file);
    bool measured = false;
    if (pos >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        long end = std::ftell(file);
        // Without the way back to the text, nothing more can be read from the right place.
        if (std::fseek(file, pos, SEEK_SET) != 0) return false;
        if (end >= pos) {
            // Tested before allocating: a length of 1000 with 20 bytes left fails here at no cost.
            if ((long long)n > (long long)(end - pos)) return false;
            measured = true;
        }
    }
    if (measured) {
        char* block = allocBlock(n);
        if (!block) return false;
        if (std::fread(block, 1, size_t(n), file) != size_t(n)) {
            freeBlock(block);
            return false;
        }
        block[n] = 0;
        reinterpret_cast<Header*>(block - sizeof(Header))->length = n;
        adopt(block);
        return true;
    }
    // A stream that cannot be measured is read in slices, so that a bad
    // length costs no more memory than the bytes that really arrive.
    CdlString text;
    const int kSlice = 1 << 16;
    while (text.length() < n) {
        int part = n - text.length() < kSlice ? n - text.length() : kSlice;
        int len = text.length();
        if (!text.reserve(len + part)) return false;
        size_t got = std::fread(text.str + len, 1, size_t(part), file);
        // Terminated after every slice, because reserve copies the length plus one byte when the
        // text grows.
        text.str[len + int(got)] = 0;
        text.header()->length = len + int(got);
        if (got != size_t(part)) return false;
    }
    // Reached when n is 0 and the local string got no block. The shared text must not be adopted,
    // as it has no block to own.
    if (text.isShared()) return false;
    adopt(text.str);
    // The block now belongs to this string, so the local one must let go of it before its
    // destructor runs.
    text.str = emptyText();
    return true;
}

}  // namespace CDLUtils
