// RGBA float images and their PNG and PFM files.
#include "platform/kelto/kelto_alloc.h"
#include "platform/kelto/kelto_renderer.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace KUtils {

// Holds RGBA float pixels row by row and writes them as 8-bit PNG or three-channel float PFM.
// resize sets the dimensions by which the other methods index, and zeroes the pixels; a side above
// 16384 or a failed memory probe leaves a 0 by 0 image and answers false, while a negative side
// counts as 0 and succeeds. Both savers refuse an empty image and remove their file when writing
// or closing it fails.
bool Image::resize(int w, int h) {
    if (w > 16384 || h > 16384) {
        width = height = 0;
        rgba.clear();
        return false;
    }
    width = std::max(0, w);
    height = std::max(0, h);
    // The pixels come from the renderer's allocator, which answers null when
    // memory is short: ask it first.
    const size_t bytes = size_t(width) * size_t(height) * 4 * sizeof(float);
    if (void* probe = bytes ? vmalloc(bytes) : nullptr) {
        vfree(probe);
    } else if (bytes) {
        width = height = 0;
        rgba.clear();
        return false;
    }
    rgba.assign(size_t(width) * size_t(height) * 4, 0.0f);
    return true;
}

AColor Image::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return AColor();
    // Four floats per pixel: in an image 10 wide, x 3 and y 2 start at float (20 + 3) * 4 = 92.
    const float* p = &rgba[(size_t(y) * width + x) * 4];
    return AColor(p[0], p[1], p[2], p[3]);
}

bool Image::savePng(const std::string& path) const {
    if (width <= 0 || height <= 0) return false;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<unsigned char> row(size_t(width) * 4);
    bool ok = false;
    // A libpng error jumps back here with a nonzero value, which skips the block and goes on to
    // the cleanup; ok is set after png_write_end, so it is still false then.
    if (png && info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, f);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < height; ++y) {
            for (int i = 0; i < width * 4; ++i) {
                float v = rgba[size_t(y) * width * 4 + i];
                v = v > 0 ? (v < 1 ? v : 1) : 0;  // NaN becomes 0
                // Adding 0.5 rounds to the nearest step: 0.5 gives 128, and 1 gives 255.5, cut to
                // 255.
                row[i] = (unsigned char)(v * 255.0f + 0.5f);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    // Closing flushes what stdio still buffers, so a full disk may show up just here.
    if (fclose(f) != 0) ok = false;
    if (!ok) remove(path.c_str());
    return ok;
}

bool Image::savePfm(const std::string& path) const {
    if (width <= 0 || height <= 0) return false;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fprintf(f, "PF\n%d %d\n-1.0\n", width, height) > 0;
    std::vector<float> row(size_t(width) * 3);
    // PFM stores the bottom row first, hence the walk from the last row up.
    for (int y = height - 1; ok && y >= 0; --y) {
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + c] = rgba[(size_t(y) * width + x) * 4 + c];
        ok = fwrite(row.data(), sizeof(float), row.size(), f) == row.size();
    }
    if (fclose(f) != 0) ok = false;
    if (!ok) remove(path.c_str());
    return ok;
}

}  // namespace KUtils
