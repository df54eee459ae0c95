/*
 * Formats and scans text with the calling thread switched to the C locale, so the decimal
 * separator is a point, and converts between narrow and wide text. A scoped object makes the
 * switch around each C library call and restores the previous locale on return. Other threads keep
 * theirs.
 */
#include "thinking_particles/curves/c_text.h"

#include <clocale>
#include <cstdio>
#include <locale.h>

namespace CDLUtils {

namespace {

locale_t cLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

// Switches the calling thread to the C locale for its lifetime.
class ThreadCLocale {
public:
    // If the locale could not be created, old_ stays null and the thread's locale is left alone.
    ThreadCLocale() : old_(cLocale() ? uselocale(cLocale()) : nullptr) {}
    ~ThreadCLocale() {
        if (old_) uselocale(old_);
    }

private:
    locale_t old_;
};

}  // namespace

int cFormatV(char* buffer, int size, const char* format, va_list args) {
    if (!buffer || size <= 0) return -1;
    ThreadCLocale c;
    int n = std::vsnprintf(buffer, size_t(size), format, args);
    buffer[size - 1] = 0;
    // Size 4 and the text 1.25 leave 1.2 in the buffer and answer -1.
    return n < 0 || n >= size ? -1 : n;
}

int cFormat(char* buffer, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = cFormatV(buffer, size, format, args);
    va_end(args);
    return n;
}

int cScan(const char* text, const char* format, ...) {
    if (!text) return 0;
    ThreadCLocale c;
    va_list args;
    va_start(args, format);
    int n = std::vsscanf(text, format, args);
    va_end(args);
    return n;
}

void toWide(const char* text, WCHAR* out, int size) {
    if (!out || size <= 0) return;
    int i = 0;
    // The unsigned step prevents sign extension: byte 0xE9 becomes 0x00E9.
    for (; text && text[i] && i < size - 1; ++i) out[i] = WCHAR(static_cast<unsigned char>(text[i]));
    out[i] = 0;
}

void toNarrow(const WCHAR* text, char* out, int size) {
    if (!out || size <= 0) return;
    int i = 0;
    for (; text && text[i] && i < size - 1; ++i) out[i] = text[i] < 0x80 ? char(text[i]) : '?';
    out[i] = 0;
}

}  // namespace CDLUtils
