// field3dio: reads .f3d caches of our own small dense format into frames.
//
// The format (little-endian):
//   0   4 bytes  "KF3D"
//   4   uint32   version, 1
//   8   int32[3] cells along x, y, z (each at least 1)
//   20  float[12] grid transform, axis rows then translation
//   68  int32    frame number
//   72  int32    number of grids g (0 to 1024)
//   76  g times: uint32 name length n (1 to 255), n bytes of name, then one
//       float per cell, x fastest, then y, then z.
//
// Controls read at each call: FIELD3DIO_INIT_RESULT (Initialize's result) and
// FIELD3DIO_IMPORT_RESULT (a nonzero value that ImportFrameF3D returns at
// once), so that the host's handling of every code can be tried.
#include "kelto_render_max/cache/cache_records.h"
#include "platform/importlibs/import_results.h"

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FIELD3DIO_API extern "C" __attribute__((visibility("default")))

using CacheIO::GridMapping;

namespace {

enum Result {
    kOk = importlibs::kF3DOk,
    kNoMemory = importlibs::kF3DNoMemory,
    kCannotOpen = importlibs::kF3DCannotOpen,
    kDamaged = importlibs::kF3DDamaged,
    kNoGrid = importlibs::kF3DNoGrid,
    kBadArgument = importlibs::kF3DBadArgument,
};

const int kMaxGrids = 1024;
const uint32_t kMaxName = 255;

int envResult(const char* name) {
    const char* text = std::getenv(name);
    return text && text[0] ? std::atoi(text) : 0;
}

class Reader {
public:
    explicit Reader(FILE* f) : f_(f) {
        if (std::fseek(f, 0, SEEK_END) == 0) size_ = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
    }
    bool read(void* out, long n) {
        if (n < 0 || pos_ + n > size_ || std::fread(out, 1, size_t(n), f_) != size_t(n)) return false;
        pos_ += n;
        return true;
    }
    bool skip(long long n) {
        if (n < 0 || pos_ + n > size_ || std::fseek(f_, long(n), SEEK_CUR) != 0) return false;
        pos_ += long(n);
        return true;
    }
    long remaining() const { return size_ - pos_; }

private:
    FILE* f_;
    long size_ = 0;
    long pos_ = 0;
};

struct Header {
    int32_t size[3];
    float transform[12];
    int32_t frameNumber;
    int32_t gridCount;
    long long cells;
};

bool readHeader(Reader& r, Header& h) {
    char magic[4];
    uint32_t version;
    if (!r.read(magic, 4) || std::memcmp(magic, "KF3D", 4) != 0) return false;
    if (!r.read(&version, 4) || version != 1) return false;
    if (!r.read(h.size, sizeof h.size) || !r.read(h.transform, sizeof h.transform)) return false;
    if (!r.read(&h.frameNumber, 4) || !r.read(&h.gridCount, 4)) return false;
    if (h.gridCount < 0 || h.gridCount > kMaxGrids) return false;
    h.cells = cdlGridCellCount(h.size, sizeof(float));
    if (h.size[0] < 1 || h.size[1] < 1 || h.size[2] < 1 || h.cells <= 0) return false;
    // Every grid's values must fit into the file.
    return h.gridCount == 0 || h.cells <= r.remaining() / 4 / h.gridCount;
}

bool readName(Reader& r, char* name) {
    uint32_t n;
    if (!r.read(&n, 4) || n < 1 || n > kMaxName || !r.read(name, long(n))) return false;
    name[n] = 0;
    return true;
}

// The first mapping of name whose channel can take a grid and is still free.
int channelFor(const char* name, const GridMapping* mappings, int32_t count, int taken) {
    for (int32_t i = 0; i < count; ++i) {
        const int ch = mappings[i].channel;
        if (ch < 1 || ch >= GridChannels::kFileChannels || ch == GridChannels::ChRGB32 || (taken & (1 << ch))) continue;
        if (mappings[i].name.str && std::strcmp(mappings[i].name.str, name) == 0) return ch;
    }
    return -1;
}

float scaleFor(int ch, const GridMapping* mappings, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        if (mappings[i].channel == ch) return mappings[i].scale;
    return 1.0f;
}

int importFile(FILE* f, CindralFrameData* frame, bool headerOnly, const GridMapping* mappings, int32_t count) {
    Reader r(f);
    Header h;
    if (!readHeader(r, h)) return kDamaged;
    int taken = 0;
    for (int32_t g = 0; g < h.gridCount; ++g) {
        char name[kMaxName + 1];
        if (!readName(r, name)) return kDamaged;
        const int ch = channelFor(name, mappings, count, taken);
        if (ch < 0 || headerOnly) {
            if (!r.skip(h.cells * 4)) return kDamaged;
            if (ch >= 0) taken |= 1 << ch;
            continue;
        }
        float* values = cdlAttachDenseChannel(&frame->channels[ch], h.size);
        if (!values) return kNoMemory;
        if (!r.read(values, long(h.cells * 4))) return kDamaged;
        const float scale = scaleFor(ch, mappings, count);
        float mn = FLT_MAX, mx = -FLT_MAX;
        for (long long i = 0; i < h.cells; ++i) {
            float v = values[i] * scale;
            values[i] = v;
            if (!(v >= mn)) mn = v;
            if (v > mx) mx = v;
        }
        GridChannelProxy<float>& slot = frame->channels[ch];
        slot.min = slot.data->min = mn;
        slot.max = slot.data->max = mx;
        taken |= 1 << ch;
    }
    if (!taken) return kNoGrid;
    for (int k = 0; k < 3; ++k) frame->gridSize[k] = h.size[k];
    std::memcpy(frame->transform, h.transform, sizeof h.transform);
    frame->frameNumber = h.frameNumber;
    frame->channelMask |= taken;
    return kOk;
}

}  // namespace

FIELD3DIO_API int32_t Initialize() { return envResult("FIELD3DIO_INIT_RESULT"); }

FIELD3DIO_API int32_t ImportFrameF3D(const char* path, CindralFrameData* frame, bool headerOnly,
                                     const GridMapping* mappings, int32_t count) {
    if (!path || !frame || count < 0 || (count > 0 && !mappings)) return kBadArgument;
    if (int forced = envResult("FIELD3DIO_IMPORT_RESULT")) return forced;
    FILE* f = std::fopen(path, "rb");
    if (!f) return kCannotOpen;
    int result = importFile(f, frame, headerOnly, mappings, count);
    std::fclose(f);
    return result;
}

FIELD3DIO_API int32_t GetAvailableChannels(const char* path, char* out, int32_t size) {
    if (!path) return -kBadArgument;
    if (out && size > 0) out[0] = 0;
    FILE* f = std::fopen(path, "rb");
    if (!f) return -kCannotOpen;
    Reader r(f);
    Header h;
    int32_t n = 0;
    int32_t used = 0;
    bool ok = readHeader(r, h);
    for (int32_t g = 0; ok && g < h.gridCount; ++g) {
        char name[kMaxName + 1];
        ok = readName(r, name) && r.skip(h.cells * 4);
        if (!ok) break;
        ++n;
        int32_t len = int32_t(std::strlen(name));
        if (out && used + len + 2 <= size) {
            std::memcpy(out + used, name, size_t(len));
            out[used + len] = ';';
            used += len + 1;
            out[used] = 0;
        }
    }
    std::fclose(f);
    return ok ? n : -kDamaged;
}
