// Number text of the curve editors, always in the C locale whatever the
// process locale is, and ASCII to UTF-16.
#pragma once

#include "platform/win/win32.h"

#include <cstdarg>

namespace CDLUtils {

// vsnprintf in the C locale; the buffer is always terminated. Answers the
// length written, or -1 on an error or when the text was cut.
int cFormatV(char* buffer, int size, const char* format, va_list args);
int cFormat(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// sscanf in the C locale.
int cScan(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));
// Converts narrow text (bytes as they are) into at most size - 1 units.
void toWide(const char* text, WCHAR* out, int size);
// Converts UTF-16 units below 0x80 into bytes ('?' for the others).
void toNarrow(const WCHAR* text, char* out, int size);

}  // namespace CDLUtils
