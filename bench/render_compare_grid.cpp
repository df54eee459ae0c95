// Helper of vdb_render_side_by_side.sh (not a benchmark): writes the smoke of
// the plume as a .vdb file or as a .qer cache framed as the .vdb is, puts the
// two renders side by side, or compares them.
//   render_compare_grid OUT.vdb [SIDE]       SIDE^3 cells (default 256)
//   render_compare_grid --qer OUT.qer [SIDE]
//   render_compare_grid --side-by-side PEER.png OURS.png OUT.png
//   render_compare_grid --psnr PEER.png OURS.png
// PEER.png is vdb_render's picture: linear 8-bit RGB over black. OURS.png is
// `emberon render`'s: straight (not premultiplied) colour with gamma 2.2 and
// an alpha channel. Ours is brought to the peer's encoding (linear, over
// black) before it is shown or compared.
#include "bench/smoke_vdb.h"
#include "tools/cachegen/codec_encoder.h"
#include "tools/cachegen/png_writer.h"
#include "tools/cachegen/procedural_plume.h"
#include "tools/cachegen/qer_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel, linear, over black
};

uint8_t to8(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 1.0) return 255;
    return uint8_t(std::lround(255.0 * v));
}

bool readPeer(const char* path, Picture* out) {
    std::vector<uint8_t> rgba;
    if (!cachegen::readPngRgba(path, &out->width, &out->height, &rgba)) return false;
    out->rgb.resize(rgba.size() / 4 * 3);
    for (size_t i = 0; i < rgba.size() / 4; ++i)
        for (int c = 0; c < 3; ++c) out->rgb[i * 3 + size_t(c)] = rgba[i * 4 + size_t(c)];
    return true;
}

bool readOurs(const char* path, Picture* out) {
    std::vector<uint8_t> rgba;
    if (!cachegen::readPngRgba(path, &out->width, &out->height, &rgba)) return false;
    out->rgb.resize(rgba.size() / 4 * 3);
    for (size_t i = 0; i < rgba.size() / 4; ++i) {
        const double a = rgba[i * 4 + 3] / 255.0;
        for (int c = 0; c < 3; ++c)
            out->rgb[i * 3 + size_t(c)] = to8(std::pow(rgba[i * 4 + size_t(c)] / 255.0, 2.2) * a);
    }
    return true;
}

bool readBoth(const char* peer, const char* ours, Picture* a, Picture* b) {
    if (!readPeer(peer, a)) {
        std::fprintf(stderr, "render_compare_grid: cannot read %s\n", peer);
        return false;
    }
    if (!readOurs(ours, b)) {
        std::fprintf(stderr, "render_compare_grid: cannot read %s\n", ours);
        return false;
    }
    return true;
}

int sideBySide(const char* peer, const char* ours, const char* out) {
    Picture p[2];
    if (!readBoth(peer, ours, &p[0], &p[1])) return 1;
    const int width = p[0].width + p[1].width, height = std::max(p[0].height, p[1].height);
    std::vector<uint32_t> all(size_t(width) * size_t(height), 0);
    for (int i = 0; i < 2; ++i)
        for (int y = 0; y < p[i].height; ++y)
            for (int x = 0; x < p[i].width; ++x) {
                const uint8_t* c = &p[i].rgb[(size_t(y) * size_t(p[i].width) + size_t(x)) * 3];
                all[size_t(y) * size_t(width) + size_t(x + (i ? p[0].width : 0))] =
                    uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16;
            }
    if (!cachegen::writePng(out, width, height, all.data())) {
        std::fprintf(stderr, "render_compare_grid: cannot write %s\n", out);
        return 1;
    }
    return 0;
}

// PSNR over the RGB bytes, and the brightness of ours against the peer's
// where the peer's picture is lit (mean of its channels at least 48 of 255).
int psnr(const char* peer, const char* ours) {
    Picture a, b;
    if (!readBoth(peer, ours, &a, &b)) return 1;
    if (a.width != b.width || a.height != b.height) {
        std::fprintf(stderr, "render_compare_grid: %s is %dx%d, %s is %dx%d\n", peer, a.width, a.height, ours,
                     b.width, b.height);
        return 1;
    }
    double squares = 0.0, litPeer[3] = {0, 0, 0}, litOurs[3] = {0, 0, 0};
    long long lit = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3) {
        const int mean = (a.rgb[i] + a.rgb[i + 1] + a.rgb[i + 2]) / 3;
        for (int c = 0; c < 3; ++c) {
            const double d = double(a.rgb[i + size_t(c)]) - double(b.rgb[i + size_t(c)]);
            squares += d * d;
            if (mean >= 48) {
                litPeer[c] += a.rgb[i + size_t(c)];
                litOurs[c] += b.rgb[i + size_t(c)];
            }
        }
        if (mean >= 48) ++lit;
    }
    const double mse = squares / double(a.rgb.size());
    if (mse > 0.0)
        std::printf("psnr=%.2f dB\n", 10.0 * std::log10(255.0 * 255.0 / mse));
    else
        std::printf("psnr=inf dB\n");
    if (lit > 0)
        std::printf("lit pixels=%lld brightness ours/peer r=%.4f g=%.4f b=%.4f\n", lit, litOurs[0] / litPeer[0],
                    litOurs[1] / litPeer[1], litOurs[2] / litPeer[2]);
    else
        std::printf("lit pixels=0\n");
    return 0;
}

// The risen plume of tools/fixtures' makeFirePlume (frame 13), only its
// smoke kept.
bool plumeSmoke(int side, std::vector<float>* smoke) {
    cachegen::PlumeOptions options;
    options.size = {{side, side, side}};
    options.frame = 13;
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

// SIDE as a number of cells, 0 (with a message) when it is not one.
int sideOf(const char* text) {
    char* end = nullptr;
    const long side = text ? std::strtol(text, &end, 10) : 256;
    if ((text && *end) || side < 8 || side > cachegen::kPlumeMaxSide) {
        std::fprintf(stderr, "render_compare_grid: SIDE must be a whole number from 8 to %d\n",
                     cachegen::kPlumeMaxSide);
        return 0;
    }
    return int(side);
}

int writeGrid(const char* path, int side) {
    std::vector<float> smoke;
    if (!plumeSmoke(side, &smoke)) {
        std::fprintf(stderr, "render_compare_grid: no plume of %d^3 cells (out of memory?)\n", side);
        return 1;
    }
    return bench_smoke::writeSmokeVdb(smoke, side, path) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--side-by-side") == 0) return sideBySide(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "--psnr") == 0) return psnr(argv[2], argv[3]);
    const bool qer = argc >= 3 && std::strcmp(argv[1], "--qer") == 0;
    const int first = qer ? 2 : 1;
    if ((argc == first + 1 || argc == first + 2) && argv[first][0] != '-') {
        const int side = sideOf(argc == first + 2 ? argv[first + 1] : nullptr);
        if (side == 0) return 2;
        return qer ? writeSmokeQer(argv[first], side) : writeGrid(argv[first], side);
    }
    std::fprintf(stderr,
                 "usage: render_compare_grid OUT.vdb [SIDE] | --qer OUT.qer [SIDE] |"
                 " --side-by-side PEER.png OURS.png OUT.png | --psnr PEER.png OURS.png\n");
    return 2;
}
