/*
 * Serialises a grid file into a byte vector and then puts that vector on disk, so the whole layout
 * exists in memory before any file is opened.
 */
#include "tools/cachegen/f3d_writer.h"

#include <cstdio>
#include <cstring>

namespace cachegen {
namespace f3d {
namespace {

void put(std::vector<unsigned char>& out, const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    out.insert(out.end(), b, b + n);
}

void putU32(std::vector<unsigned char>& out, uint32_t v) {
    // The low byte goes first whatever the host's byte order, so 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back((unsigned char)(v >> (8 * i)));
}

void putF32(std::vector<unsigned char>& out, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    putU32(out, v);
}

}  // namespace

std::vector<unsigned char> bytes(const File& file) {
    std::vector<unsigned char> out;
    put(out, "KF3D", 4);
    putU32(out, 1);
    for (int32_t s : file.size) putU32(out, uint32_t(s));
    for (float t : file.transform) putF32(out, t);
    putU32(out, uint32_t(file.frameNumber));
    putU32(out, uint32_t(file.grids.size()));
    for (const Grid& g : file.grids) {
        // The length must precede the name because no terminator is written. The values get no
        // count of their own.
        putU32(out, uint32_t(g.name.size()));
        put(out, g.name.data(), g.name.size());
        for (float v : g.values) putF32(out, v);
    }
    return out;
}

bool writeBytes(const std::string& path, const std::vector<unsigned char>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Closing comes first so that the handle is released even after a short write.
    return std::fclose(f) == 0 && ok;
}

bool write(const std::string& path, const File& file) { return writeBytes(path, bytes(file)); }

}  // namespace f3d
}  // namespace cachegen
