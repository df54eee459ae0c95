// Helper of vdb_render_side_by_side.sh (not a benchmark): writes the smoke of
// the plume as a .vdb file, puts the two renders side by side, or compares
// them.
//   render_compare_grid OUT.vdb [SIDE]       SIDE^3 cells (default 256)
//   render_compare_grid --side-by-side PEER.png OURS.png OUT.png
//   render_compare_grid --psnr PEER.png OURS.png
// PEER.png is vdb_render's picture: linear 8-bit RGB over black. OURS.png is
// `emberon render`'s: straight (not premultiplied) colour with gamma 2.2 and
// an alpha channel. Ours is brought to the peer's encoding (linear, over
// black) before it is shown or compared.
#include "bench/smoke_vdb.h"
#include "tools/cachegen/png_writer.h"
#include "tools/cachegen/procedural_plume.h"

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

int writeGrid(const char* path, const char* sideText) {
    char* end = nullptr;
    const long side = sideText ? std::strtol(sideText, &end, 10) : 256;
    if ((sideText && *end) || side < 8 || side > cachegen::kPlumeMaxSide) {
        std::fprintf(stderr, "render_compare_grid: SIDE must be a whole number from 8 to %d\n",
                     cachegen::kPlumeMaxSide);
        return 2;
    }
    // The risen plume of tools/fixtures' makeFirePlume (frame 13), only its
    // smoke kept.
    cachegen::PlumeOptions options;
    options.size = {{int32_t(side), int32_t(side), int32_t(side)}};
    options.frame = 13;
    std::vector<float> smoke;
    {
        cachegen::PlumeFrame plume;
        if (!cachegen::makePlume(options, &plume)) {
            std::fprintf(stderr, "render_compare_grid: no plume of %ld^3 cells (out of memory?)\n", side);
            return 1;
        }
        smoke.swap(plume.smoke);
    }
    return bench_smoke::writeSmokeVdb(smoke, int(side), path) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--side-by-side") == 0) return sideBySide(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "--psnr") == 0) return psnr(argv[2], argv[3]);
    if ((argc == 2 || argc == 3) && argv[1][0] != '-') return writeGrid(argv[1], argc == 3 ? argv[2] : nullptr);
    std::fprintf(stderr,
                 "usage: render_compare_grid OUT.vdb [SIDE] | --side-by-side PEER.png OURS.png OUT.png |"
                 " --psnr PEER.png OURS.png\n");
    return 2;
}
