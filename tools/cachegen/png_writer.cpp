// PNG writing and reading over libpng.
#include "tools/cachegen/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

namespace cachegen {
namespace {

// 32768 pixels a side; writing and reading both refuse anything larger before they size a buffer.
const int kMaxSide = 1 << 15;

// Owns the handle, so that each early return closes it. A null from a failed fopen is allowed and
// left alone.
struct File {
    explicit File(FILE* f) : f(f) {}
    ~File() {
        if (f) std::fclose(f);
    }
    FILE* f;
};

// libpng reports errors by longjmp; these frames hold no objects with
// destructors between setjmp and the calls that may jump.
bool writeRows(FILE* f, int width, int height, png_bytep* rows) {
    // Null error callbacks select libpng's default handler, which jumps to the point set through
    // png_jmpbuf.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // setjmp returns 0 when called directly. An error in a later libpng call comes back here with
    // a nonzero value, so this branch is the clean-up for everything below.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// channels: 3 (alpha dropped) or 4 (opaque where the file has no alpha).
bool readInfo(FILE* f, png_structp png, png_infop info, png_uint_32* width, png_uint_32* height, int channels) {
    // Sets a jump point for this step alone; it dies when the function returns. The structs stay
    // with readPixels, which destroys them on failure too.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_read_info(png, info);
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    // Palette entries, low-bit grey and transparency chunks become full 8-bit samples. With 16-bit
    // samples reduced and grey tripled below, each colour type ends as RGB, with or without alpha.
    png_set_expand(png);
    png_set_strip_16(png);
    if (channels == 3) png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    if (channels == 4) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    // Checks the row size the transforms really give: 10 pixels of 3 channels must take 30 bytes.
    // The caller sizes its buffer from channels, so a different size would not fit it.
    return png_get_rowbytes(png, info) == size_t(*width) * size_t(channels);
}

bool readRows(png_structp png, png_bytep* rows) {
    // The jump point from readInfo is no longer valid, so a new one is needed before libpng is
    // called again.
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

bool writePng(const std::string& path, int width, int height, const uint32_t* pixels) {
    if (!pixels || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
    std::vector<png_byte> data(size_t(width) * size_t(height) * 3);
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    if (data.empty() || rows.empty()) return false;  // allocation failed
    for (int y = 0; y < height; ++y) {
        // The row pointers refer into data, which must not be resized until libpng has used them.
        rows[size_t(y)] = &data[size_t(y) * size_t(width) * 3];
        for (int x = 0; x < width; ++x) {
            uint32_t c = pixels[size_t(y) * size_t(width) + size_t(x)];
            png_bytep p = rows[size_t(y)] + size_t(x) * 3;
            // Red sits in the lowest byte: pixel 0x00112233 is written as 33 22 11, and the top
            // byte is dropped.
            p[0] = png_byte(c & 0xFF);
            p[1] = png_byte((c >> 8) & 0xFF);
            p[2] = png_byte((c >> 16) & 0xFF);
        }
    }
    bool ok;
    {
        // The inner block closes the file before the remove below, since some platforms refuse to
        // delete an open file.
        File file(std::fopen(path.c_str(), "wb"));
        if (!file.f) return false;
        ok = writeRows(file.f, width, height, rows.data());
        // The destructor ignores what fclose returns, so buffered data is flushed here, where a
        // full disk can still turn the result into false.
        ok = std::fflush(file.f) == 0 && ok;
    }
    if (!ok) std::remove(path.c_str());
    return ok;
}

namespace {

// The file's pixels as 8-bit values of channels per pixel.
bool readPixels(const std::string& path, int channels, int* outWidth, int* outHeight, std::vector<png_byte>* data) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file.f) return false;
    png_byte signature[8];
    if (std::fread(signature, 1, 8, file.f) != 8 || png_sig_cmp(signature, 0, 8) != 0) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // The signature check has already consumed these 8 bytes, so libpng must not expect them
    // again.
    png_set_sig_bytes(png, 8);
    png_uint_32 width = 0, height = 0;
    // The size is tested only once readInfo has succeeded, and before any memory is sized from it.
    bool ok = readInfo(file.f, png, info, &width, &height, channels) && width > 0 && height > 0 &&
              width <= kMaxSide && height <= kMaxSide;
    std::vector<png_bytep> rows;
    if (ok) {
        data->resize(size_t(width) * size_t(height) * size_t(channels));
        rows.resize(height);
        ok = !data->empty() && !rows.empty();
    }
    if (ok) {
        // Pointers are taken after the resize, which may have moved the buffer.
        for (png_uint_32 y = 0; y < height; ++y) rows[y] = &(*data)[size_t(y) * width * size_t(channels)];
        ok = readRows(png, rows.data());
    }
    // Success and failure both pass through here, so the structs are released exactly once.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return false;
    *outWidth = int(width);
    *outHeight = int(height);
    return true;
}

}  // namespace

bool readPng(const std::string& path, int* outWidth, int* outHeight, std::vector<uint32_t>* out) {
    if (!outWidth || !outHeight || !out) return false;
    std::vector<png_byte> data;
    int width = 0, height = 0;
    // Reading into locals first is what leaves the caller's outputs unchanged on failure.
    if (!readPixels(path, 3, &width, &height, &data)) return false;
    *outWidth = width;
    *outHeight = height;
    out->resize(size_t(width) * size_t(height));
    // Packs the bytes as writePng unpacks them: 33 22 11 gives 0x00112233.
    for (size_t i = 0; i < out->size(); ++i) {
        const png_byte* p = &data[i * 3];
        (*out)[i] = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    }
    return true;
}

bool readPngRgba(const std::string& path, int* outWidth, int* outHeight, std::vector<uint8_t>* rgba) {
    if (!outWidth || !outHeight || !rgba) return false;
    std::vector<png_byte> data;
    int width = 0, height = 0;
    if (!readPixels(path, 4, &width, &height, &data)) return false;
    *outWidth = width;
    *outHeight = height;
    rgba->assign(data.begin(), data.end());
    return true;
}

}  // namespace cachegen
