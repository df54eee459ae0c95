// Helper of render_compare.sh (not a benchmark): writes the smoke of the
// 256^3 plume as the .vdb file that vdb_render_bench renders, or puts two
// PNG pictures side by side.
//   render_compare_grid OUT.vdb
//   render_compare_grid --side-by-side LEFT.png RIGHT.png OUT.png
#include "bench/smoke_vdb.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "tools/cachegen/png_writer.h"
#include "tools/fixtures/procedural_grids.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--side-by-side") == 0) return sideBySide(argv[2], argv[3], argv[4]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_compare_grid OUT.vdb | --side-by-side LEFT.png RIGHT.png OUT.png\n");
        return 2;
    }
    const int side = 256;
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
