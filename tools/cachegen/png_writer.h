// PNG files of window pictures, for a person to look at and for tests that
// read them back.
#pragma once

#include "platform/win/win32.h"
#include "platform/win/win32_user_testing.h"

#include <cstdint>
#include <string>

namespace test_support {

// Writes width x height pixels (COLORREF 0x00BBGGRR, rows from the top) as an
// 8-bit RGB PNG. False, with nothing left behind, when the file cannot be
// written or the size is empty or too large.
bool writePng(const std::string& path, int width, int height, const uint32_t* pixels);
bool writePng(const std::string& path, const winstub::Picture& picture);

// Reads a PNG (any colour type libpng can expand to 8-bit RGB) into a picture
// of COLORREF pixels; alpha is dropped. False for a missing or bad file.
bool readPng(const std::string& path, winstub::Picture* out);

}  // namespace test_support
