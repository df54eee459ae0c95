// A test-only writer of .dgm curve files, written from the file layout, with
// the knobs that make damaged files.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace curves_test {

// Builds the bytes of a .dgm file in memory, so a test can pin the layout or break one chosen part
// of it. A test fills a DgmFile, calls bytes and hands the result to writeBytes. Counts and the
// chunk length normally follow from the data; an override that is not negative replaces the number
// written, while the data stays as it is.
struct DgmPoint {
    float x, y;
    int32_t flags;
};

struct DgmTrack {
    uint32_t flags = 0;
    std::vector<float> knots;  // four floats per knot: a, b, c, value
    int32_t countOverride = -1;  // written in place of the knot count when >= 0
};

struct DgmFile {
    uint32_t magic = 0xDC00;
    std::vector<DgmPoint> points;
    // Wider than the field in the file, so 0xFFFFFFFF can be written while a negative value still
    // means no override.
    int64_t countOverride = -1;  // written in place of the point count when >= 0
    float xSpan = 1, ySpan = 1, xMin = 0, yMin = 0;
    uint16_t flags = 0;
    float stored[4] = {1.0f, 1.0f, 0.0625f, 0.25f};
    bool tracks = false;  // chunk 1
    DgmTrack a, b;
    int64_t lengthOverride = -1;
    bool endChunk = true;
    std::vector<uint8_t> extraChunk;  // raw bytes before the end chunk

    // Copies the value in the machine's own byte order. Callers name T because the field's width
    // in the file is its size: a flags word put as int would shift everything after it.
    template <class T>
    static void put(std::vector<uint8_t>& out, T v) {
        uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        out.insert(out.end(), b, b + sizeof(T));
    }
    static void putTrack(std::vector<uint8_t>& out, const DgmTrack& t) {
        put<uint32_t>(out, t.countOverride >= 0 ? uint32_t(t.countOverride) : uint32_t(t.knots.size() / 4));
        put<uint32_t>(out, t.flags);
        for (float f : t.knots) put<float>(out, f);
    }
    // The part before the chunks takes 42 bytes plus 12 per point: 8 for magic and count, 16 for
    // the view, 2 for the flags and 16 for the stored floats.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        put<uint32_t>(out, magic);
        put<uint32_t>(out, countOverride >= 0 ? uint32_t(countOverride) : uint32_t(points.size()));
        for (const DgmPoint& p : points) {
            put<float>(out, p.x);
            put<float>(out, p.y);
            put<int32_t>(out, p.flags);
        }
        put<float>(out, xSpan);
        put<float>(out, ySpan);
        put<float>(out, xMin);
        put<float>(out, yMin);
        put<uint16_t>(out, flags);
        for (float f : stored) put<float>(out, f);
        if (tracks) {
            // Built apart so that its size is known before the chunk header is written: two tracks
            // of two knots give 2 * (8 + 32) = 80.
            std::vector<uint8_t> body;
            putTrack(body, a);
            putTrack(body, b);
            put<uint32_t>(out, 1);
            put<uint32_t>(out, lengthOverride >= 0 ? uint32_t(lengthOverride) : uint32_t(body.size()));
            out.insert(out.end(), body.begin(), body.end());
        }
        out.insert(out.end(), extraChunk.begin(), extraChunk.end());
        if (endChunk) put<uint32_t>(out, 0);
        return out;
    }
};

inline bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// A file that can't be opened gives an empty vector, so compare the content or size rather than
// expecting an error.
inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace curves_test
