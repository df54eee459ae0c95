// PNG files of pictures (COLORREF pixels 0x00BBGGRR, rows from the top), for a
// person to look at and for programs that read them back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cachegen {

// Writes width x height pixels as an 8-bit RGB PNG. False, with nothing left
// behind, when the file cannot be written or the size is empty or too large.
bool writePng(const std::string& path, int width, int height, const uint32_t* pixels);

// Reads a PNG (any colour type libpng can expand to 8-bit RGB) into width x
// height pixels; alpha is dropped. False, outputs unchanged, for a missing or
// bad file.
bool readPng(const std::string& path, int* width, int* height, std::vector<uint32_t>* pixels);

// Reads a PNG as 8-bit RGBA (4 bytes a pixel, rows from the top; opaque
// where the file has no alpha). False, outputs unchanged, for a missing or
// bad file.
bool readPngRgba(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgba);

}  // namespace cachegen
