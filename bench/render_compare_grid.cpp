// Helper of render_compare.sh (not a benchmark): writes the smoke of the
// 256^3 plume as the .vdb file that vdb_render_bench renders (or of the
// plume of another side), the same smoke as a .qer cache framed as the .vdb
// is, or puts two PNG pictures side by side.
//   render_compare_grid OUT.vdb [SIDE]
//   render_compare_grid --qer OUT.qer [SIDE]
//   render_compare_grid --side-by-side LEFT.png RIGHT.png OUT.png
#include "bench/smoke_vdb.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "tools/cachegen/codec_encoder.h"
#include "tools/cachegen/png_writer.h"
#include "tools/cachegen/procedural_plume.h"
#include "tools/cachegen/qer_writer.h"
#include "tools/fixtures/procedural_grids.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int sideBySide(const char* left, const char* right, const char* out) {
    int w[2] = {0, 0}, h[2] = {0, 0};
    std::vector<uint32_t> px[2];
    if (!cachegen::readPng(left, &w[0], &h[0], &px[0]) || !cachegen::readPng(right, &w[1], &h[1], &px[1])) {
        std::fprintf(stderr, "render_compare_grid: cannot read %s or %s\n", left, right);
        return 1;
    }
    const int width = w[0] + w[1], height = std::max(h[0], h[1]);
    std::vector<uint32_t> all(size_t(width) * size_t(height), 0);
    for (int i = 0; i < 2; ++i)
        for (int y = 0; y < h[i]; ++y)
            for (int x = 0; x < w[i]; ++x)
                all[size_t(y) * size_t(width) + size_t(x + (i ? w[0] : 0))] = px[i][size_t(y) * size_t(w[i]) + size_t(x)];
    if (!cachegen::writePng(out, width, height, all.data())) {
        std::fprintf(stderr, "render_compare_grid: cannot write %s\n", out);
        return 1;
    }
    return 0;
}

// The plume of the fixtures (a fully risen frame) at side^3; only its smoke.
bool plumeSmoke(int side, std::vector<float>* smoke) {
    cachegen::PlumeOptions options;
    options.size = {{side, side, side}};
    options.frame = 12;
    cachegen::PlumeFrame plume;
    if (!cachegen::makePlume(options, &plume)) return false;
    smoke->swap(plume.smoke);
    return true;
}

// The smoke as channel 2 of a .qer frame (eight one-dimensional zones, deltas
// of order 1), placed as the .vdb places it: filling -1..1, rising along y.
int writeSmokeQer(const char* path, int side) {
    cachegen::qer::FileContent content;
    cachegen::qer::GridChannel channel;
    channel.number = 2;
    if (!plumeSmoke(side, &channel.values)) {
        std::fprintf(stderr, "render_compare_grid: no memory for the plume\n");
        return 1;
    }
    float peak = 0.0f, low = 0.0f;
    for (float v : channel.values) {
        peak = std::max(peak, std::fabs(v));
        low = std::min(low, v);
    }
    const float scale = peak > 0.0f ? 4096.0f / peak : 1.0f;
    channel.packing = cachegen::qer::CodecPacking::quantised(scale, 0.0f, 1, 8);
    int32_t qlo = 0, qhi = 0;
    if (cachegen::codec::quantise(low, scale, 0.0f, qlo) && cachegen::codec::quantise(peak, scale, 0.0f, qhi))
        content.ranges.push_back(
            {2, cachegen::codec::dequantise(qlo, scale, 0.0f), cachegen::codec::dequantise(qhi, scale, 0.0f)});
    // World p to cells: x = (px + 1) s, y = side - (pz + 1) s, z = (py + 1) s
    // with s = side / 2, as the .vdb's voxel (x, z, side - 1 - y) is placed.
    const float s = float(side) / 2.0f;
    content.transform = {{s, 0, 0, 0, 0, s, 0, -s, 0, s, float(side) - s, s}};
    content.gridSize = {{side, side, side}};
    content.channelMask = 1 << 2;
    content.frameNumber = 0;
    content.secondsPerFrame = 1.0f / 30.0f;
    content.gridChannels.push_back(std::move(channel));
    if (!cachegen::qer::writeQerFile(path, content)) {
        std::fprintf(stderr, "render_compare_grid: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

int sideOf(const char* text) {
    const int side = text ? std::atoi(text) : 256;
    return side >= 8 && side <= 1024 ? side : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--side-by-side") == 0) return sideBySide(argv[2], argv[3], argv[4]);
    const bool qer = argc >= 3 && std::strcmp(argv[1], "--qer") == 0;
    const int first = qer ? 2 : 1;
    const int side = argc == first + 2 ? sideOf(argv[first + 1]) : argc == first + 1 ? 256 : 0;
    if (side == 0) {
        std::fprintf(stderr,
                     "usage: render_compare_grid OUT.vdb [SIDE] | --qer OUT.qer [SIDE] | --side-by-side LEFT.png "
                     "RIGHT.png OUT.png (SIDE 8 to 1024, default 256)\n");
        return 2;
    }
    if (qer) return writeSmokeQer(argv[first], side);
    if (side != 256) {
        std::vector<float> smoke;
        if (!plumeSmoke(side, &smoke)) {
            std::fprintf(stderr, "render_compare_grid: no memory for the plume\n");
            return 1;
        }
        return bench_smoke::writeSmokeVdb(smoke, side, argv[1]) ? 0 : 1;
    }
    const int size[3] = {side, side, side};
    CindralFrameData* frame = fixtures::makeFirePlume(size);
    if (!frame) {
        std::fprintf(stderr, "render_compare_grid: no memory for the plume\n");
        return 1;
    }
    const bool ok = bench_smoke::writeSmokeVdb(fixtures::cellValues(frame->channels[GridChannels::ChSmoke]), side, argv[1]);
    releaseFrameData(frame);
    return ok ? 0 : 1;
}
