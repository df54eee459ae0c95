// emberon render as a child process: a cached smoke ball through the
// library's exports and the renderer, in both render modes; frame ranges;
// Ctrl-C; and the mistakes that end a render with one clear line.
#include "tests/support/temp_dir.h"
#include "tests/tools/run_tool.h"
#include "tools/cachegen/png_writer.h"
#include "tools/cachegen/procedural_plume.h"
#include "tools/cachegen/qer_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using tools_test::Outcome;
using tools_test::readFile;

// The driver's exit status when this build of the library cannot render yet.
const int kUnavailable = 3;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A ball of smoke of radius 12 cells in a 32^3 grid (one unit a cell, the
// grid's corner at the origin), its core hot.
cachegen::qer::FileContent smokeBall() {
    const int n = 32;
    cachegen::qer::GridChannel temperature, smoke;
    temperature.number = 1;
    smoke.number = 2;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const float dx = float(x) + 0.5f - 16, dy = float(y) + 0.5f - 16, dz = float(z) + 0.5f - 16;
                const float r = std::sqrt(dx * dx + dy * dy + dz * dz) / 12.0f;
                smoke.values.push_back(r < 1 ? 1.0f - r * r : 0.0f);
                temperature.values.push_back(r < 0.4f ? 1.0f - r / 0.4f : 0.0f);
            }
    cachegen::qer::FileContent c;
    c.version = 6;
    c.channelMask = (1 << 1) | (1 << 2);
    c.transform = std::array<float, 12>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    c.gridSize = {{n, n, n}};
    c.gridChannels = {temperature, smoke};
    c.frameNumber = 0;
    c.secondsPerFrame = 1.0f / 30.0f;
    return c;
}

struct Rgba {
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    const uint8_t* at(int x, int y) const { return &px[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

Rgba readPicture(const std::string& path) {
    Rgba p;
    EXPECT_TRUE(cachegen::readPngRgba(path, &p.width, &p.height, &p.px)) << path;
    return p;
}

// The checksum the driver prints for a picture it wrote.
std::string checksumOf(const std::string& out) {
    const size_t at = out.find("checksum ");
    return at == std::string::npos ? "" : out.substr(at + 9, 16);
}

class EmberonRender : public ::testing::Test {
protected:
    EmberonRender() : drive_("WINSTUB_DRIVE_C", dir.path().c_str()) {}

    // Runs the driver; with interrupt, sends it SIGINT once it says that it
    // renders.
    Outcome run(const std::vector<std::string>& args, bool interrupt = false) {
        if (!interrupt) return tools_test::runTool(EMBERON_TOOL, args, dir);
        return tools_test::runTool(EMBERON_TOOL, args, dir, [](pid_t pid, const std::string& outPath) {
            for (int i = 0; i < 1000 && tools_test::readFile(outPath).find("rendering frame") == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(pid, SIGINT);
        });
    }

    std::string writeBall() {
        const std::string path = dir.file("ball.qer");
        EXPECT_TRUE(cachegen::qer::writeQerFile(path, smokeBall()));
        return path;
    }

    TempDir dir;

private:
    ScopedEnv drive_;
};

#define SKIP_WHEN_UNAVAILABLE(outcome)                                                  \
    if ((outcome).exitCode == kUnavailable) GTEST_SKIP() << (outcome).err;

void expectBallPicture(const Rgba& p, const char* mode) {
    ASSERT_EQ(p.width, 64) << mode;
    ASSERT_EQ(p.height, 64) << mode;
    EXPECT_EQ(p.at(32, 32)[3], 255) << mode << ": the centre is opaque";
    for (int corner = 0; corner < 4; ++corner)
        EXPECT_EQ(p.at(corner & 1 ? 63 : 0, corner & 2 ? 63 : 0)[3], 0) << mode << ": corner " << corner;
    EXPECT_GT(int(p.at(32, 32)[0]), 0) << mode << ": the ball is lit or glows";
}

// The smoke ball at 64x64 as a primitive of the renderer (rendMode 1) and
// along the rays' segments through atmosVolumeShadeKelto (rendMode 0): the
// centre is opaque, the corners are empty, and a second run gives the same
// checksum and the same bytes.
TEST_F(EmberonRender, SmokeBallInEachModeIsOpaqueInTheCentreAndRepeats) {
    const std::string ball = writeBall();
    for (const char* mode : {"geometry", "atmospheric"}) {
        const std::string first = dir.file(std::string(mode) + ".png"), second = dir.file(std::string(mode) + "2.png");
        const Outcome a = run({"render", ball, "-o", first, "--res", "64x64", "--mode", mode, "--threads", "3"});
        SKIP_WHEN_UNAVAILABLE(a);
        ASSERT_EQ(a.exitCode, 0) << mode << ": " << a.err;
        EXPECT_EQ(a.err, "") << mode;
        EXPECT_NE(a.out.find("wrote " + first + " (64x64, checksum "), std::string::npos) << a.out;
        expectBallPicture(readPicture(first), mode);
        const Outcome b = run({"render", ball, "-o", second, "--res", "64x64", "--mode", mode, "--threads", "2"});
        ASSERT_EQ(b.exitCode, 0) << mode << ": " << b.err;
        EXPECT_FALSE(checksumOf(a.out).empty());
        EXPECT_EQ(checksumOf(b.out), checksumOf(a.out)) << mode;
        EXPECT_EQ(readFile(second), readFile(first)) << mode;
    }
}

// The two modes give the same ball: within 3 8-bit steps on average and 48
// at most (they place their march samples differently at the ball's edge).
TEST_F(EmberonRender, SmokeBallAgreesBetweenTheModes) {
    const std::string ball = writeBall();
    Rgba pictures[2];
    const char* modes[2] = {"geometry", "atmospheric"};
    for (int m = 0; m < 2; ++m) {
        const std::string out = dir.file(std::string(modes[m]) + ".png");
        const Outcome r = run({"render", ball, "-o", out, "--res", "64x64", "--mode", modes[m]});
        SKIP_WHEN_UNAVAILABLE(r);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        pictures[m] = readPicture(out);
    }
    ASSERT_EQ(pictures[0].px.size(), pictures[1].px.size());
    long sum = 0;
    int worst = 0;
    for (size_t i = 0; i < pictures[0].px.size(); ++i) {
        const int d = std::abs(int(pictures[0].px[i]) - int(pictures[1].px[i]));
        sum += d;
        worst = std::max(worst, d);
    }
    EXPECT_LE(double(sum) / double(pictures[0].px.size()), 3.0);
    EXPECT_LE(worst, 48);
}

// A frame range writes one numbered picture per frame beside the cache by
// default, and render elements beside each picture.
TEST_F(EmberonRender, FrameRangeWritesNumberedPicturesAndElements) {
    const std::string folder = dir.file("sample");
    ASSERT_EQ(run({"sample", folder, "--frames", "3", "--size", "16"}).exitCode, 0);
    Outcome r = run({"render", folder + "/plume_####.qer", "--frames", "1..2", "--res", "24x16", "--elements",
                     "emission,diffuse"});
    EXPECT_NE(r.out.find("rendering frame 2 (24x16)"), std::string::npos) << r.out;
    SKIP_WHEN_UNAVAILABLE(r);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {"plume_0001.png", "plume_0002.png", "plume_0001_emission.png",
                             "plume_0002_diffuse.png"}) {
        EXPECT_TRUE(exists(folder + "/" + name)) << name << "\n" << r.out;
        EXPECT_NE(r.out.find(folder + "/" + name), std::string::npos) << r.out;
    }
    EXPECT_FALSE(exists(folder + "/plume_0000.png"));
    const Rgba p = readPicture(folder + "/plume_0002.png");
    EXPECT_EQ(p.width, 24);
    EXPECT_EQ(p.height, 16);
}

// Ctrl-C stops the render through the progress callback; the driver still
// shuts everything down (no heap complaint) and says so.
TEST_F(EmberonRender, CtrlCAbortsCleanly) {
    const std::string ball = writeBall();
    const std::string out = dir.file("slow.png");
    Outcome r = run({"render", ball, "-o", out, "--res", "2048x2048", "--threads", "1", "--param", "rendstep=5"},
                    true);
    SKIP_WHEN_UNAVAILABLE(r);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("emberon: render aborted (Ctrl-C)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("heap"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
}

// Each mistake gives one line on stderr, a non-zero status, nothing on
// stdout and no picture.
TEST_F(EmberonRender, BadInputIsOneClearLine) {
    const std::string ball = writeBall();
    std::vector<uint8_t> bytes = cachegen::qer::writeQer(smokeBall());
    bytes.resize(bytes.size() / 2);
    const std::string damaged = dir.file("damaged.qer");
    std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    std::streamsize(bytes.size()));
    const std::string out = dir.file("out.png");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{dir.file("missing.qer")}, "no such file"},
        {{dir.file("none_####.qer")}, "no file of the sequence"},
        {{damaged}, "damaged.qer"},
        {{ball, "--param", "targ=heat"}, "unknown channel \"heat\""},
        {{ball, "--param", "heat=3"}, "unknown parameter \"heat\""},
        {{ball, "--param", "rendstep=fast"}, "--param rendstep takes a whole number"},
        {{ball, "--param", "rendstep"}, "--param takes NAME=VALUE"},
        {{ball, "--res", "0x64"}, "at least one pixel"},
        {{ball, "--res", "64"}, "--res takes WIDTHxHEIGHT"},
        {{ball, "--res", "20000x10"}, "at most 16384"},
        {{ball, "--frames", "3..1"}, "the last frame comes before the first"},
        {{ball, "--frames", "1..2", "--time", "1"}, "do not go together"},
        {{ball, "--mode", "fast"}, "--mode takes geometry or atmospheric"},
        {{ball, "--threads", "0"}, "--threads takes 1 to 256"},
        {{ball, "--camera", "1,2"}, "--camera takes"},
        {{ball, "--camera", "1,1,1,1,1,1"}, "are the same"},
        {{ball, "--light", "0,0,0"}, "no direction"},
        {{ball, "--elements", "glow"}, "unknown render element \"glow\""},
        {{ball, ball}, "one cache only"},
        {{ball, "--fast"}, "unknown option --fast"},
        {{ball, "-o"}, "-o needs a value"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (std::find(c.args.begin(), c.args.end(), "-o") == c.args.end()) {
            args.push_back("-o");
            args.push_back(out);
        }
        const Outcome r = run(args);
        const std::string what = c.says;
        EXPECT_NE(r.exitCode, 0) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
        EXPECT_EQ(r.err.rfind("emberon: ", 0), 0u) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
    }
    EXPECT_FALSE(exists(out));
}

}  // namespace
