// PNG files of window pictures (the Windows stand-in's captures) through the
// cache tools' PNG writer.
#pragma once

#include "platform/win/win32.h"
#include "platform/win/win32_user_testing.h"
#include "tools/cachegen/png_writer.h"

#include <string>

namespace test_support {

inline bool writePng(const std::string& path, const winstub::Picture& picture) {
    if (picture.pixels.size() != size_t(picture.width) * size_t(picture.height)) return false;
    return cachegen::writePng(path, picture.width, picture.height, picture.pixels.data());
}

// False, picture unchanged, for a missing or bad file.
inline bool readPng(const std::string& path, winstub::Picture* out) {
    return out && cachegen::readPng(path, &out->width, &out->height, &out->pixels);
}

}  // namespace test_support
