// emberon render as a child process: a cached smoke ball through the
// library's exports and the renderer, in both render modes; frame ranges;
// each frame file read once; grids found by their default names; Ctrl-C;
// and the mistakes that end a render with one clear line.
#include "tests/support/temp_dir.h"
#include "tests/tools/run_tool.h"
#include "tools/cachegen/f3d_writer.h"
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
#include <map>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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

// The ball with a particle system of n particles spread over the cells
// [lo, hi]^3 (fixed seed), with IDs.
cachegen::qer::FileContent withParticles(cachegen::qer::FileContent c, int n, const float lo[3], const float hi[3]) {
    cachegen::qer::ParticleSystem system;
    system.name = "Cluster";
    system.particleCount = n;
    cachegen::qer::ParticleChannel positions;
    positions.type = 0;
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return float((state >> 8) & 0xFFFF) / 65535.0f;
    };
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) positions.values.push_back(lo[k] + (hi[k] - lo[k]) * next());
        system.ids.push_back(uint64_t(7 * i + 3));
    }
    system.channels = {positions};
    c.particleStore = cachegen::qer::ParticleStore::Record7;
    c.describeSystems = true;
    c.particleSystems = {system};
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

    // The ball with a clump of particles above and to the right of it, where
    // it has no smoke (seen from the default camera: the picture's top
    // right quarter).
    std::string writeBallAndClump() {
        const std::string path = dir.file("clump.qer");
        const float lo[3] = {25, 13, 25}, hi[3] = {30, 19, 30};
        EXPECT_TRUE(cachegen::qer::writeQerFile(path, withParticles(smokeBall(), 400, lo, hi)));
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

// How often files are opened while it lives (inotify), files that are
// closed before they are opened again.
class OpenCounter {
public:
    explicit OpenCounter(const std::vector<std::string>& paths) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Closes too: inotify merges an event into an identical one unread.
        for (const std::string& p : paths) watches_[inotify_add_watch(fd_, p.c_str(), IN_OPEN | IN_CLOSE)] = p;
    }
    ~OpenCounter() { ::close(fd_); }
    bool ok() const { return fd_ >= 0 && watches_.count(-1) == 0; }
    // The opens of each path so far.
    std::map<std::string, int> opens() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->mask & IN_OPEN) ++counts_[watches_[e->wd]];
                at += ssize_t(sizeof(inotify_event)) + e->len;
            }
        return counts_;
    }

private:
    int fd_;
    std::map<int, std::string> watches_;
    std::map<std::string, int> counts_;
};

// The driver's check of the cache, the library and the driver's read of the
// particle systems share each frame: a render opens every frame file once,
// over one frame and over a range (the first frame is the one the check
// reads).
TEST_F(EmberonRender, EachFrameFileIsOpenedOnce) {
    const std::string folder = dir.file("sample");
    ASSERT_EQ(run({"sample", folder, "--frames", "2", "--size", "16"}).exitCode, 0);
    const std::string f0 = folder + "/plume_0000.qer", f1 = folder + "/plume_0001.qer";
    struct Case {
        std::vector<std::string> args;
        int opens0, opens1;
    };
    const Case cases[] = {
        {{f1}, 0, 1},
        {{f1, "--mode", "atmospheric"}, 0, 1},
        {{f1, "--particles", "spheres"}, 0, 1},
        {{folder + "/plume_####.qer", "--frames", "0..1"}, 1, 1},
        {{folder + "/plume_####.qer", "--time", "1", "--particles", "fog"}, 0, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", "-o", dir.file("out.png"), "--res", "16x16"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args[5] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        OpenCounter counter({f0, f1});
        ASSERT_TRUE(counter.ok());
        const Outcome r = run(args);
        SKIP_WHEN_UNAVAILABLE(r);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::map<std::string, int> opens = counter.opens();
        EXPECT_EQ(opens[f0], c.opens0);
        EXPECT_EQ(opens[f1], c.opens1);
    }
}

// Grids of .f3d files carrying the default names render without a mapping,
// as they read; a mapping that names no grid of the file is still refused,
// naming the grids it looks for.
TEST_F(EmberonRender, DefaultGridNamesRenderWithoutAMapping) {
    const int n = 16;
    cachegen::f3d::File f3d;
    f3d.size[0] = f3d.size[1] = f3d.size[2] = n;
    std::vector<float> smoke;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const float dx = float(x) + 0.5f - 8, dy = float(y) + 0.5f - 8, dz = float(z) + 0.5f - 8;
                const float r = std::sqrt(dx * dx + dy * dy + dz * dz) / 6.0f;
                smoke.push_back(r < 1 ? 1.0f - r * r : 0.0f);
            }
    f3d.grids.push_back({"Smoke_cdl", smoke});
    const std::string path = dir.file("ball.f3d"), out = dir.file("ball.png");
    ASSERT_TRUE(cachegen::f3d::write(path, f3d));
    const Outcome r = run({"render", path, "-o", out, "--res", "32x32"});
    SKIP_WHEN_UNAVAILABLE(r);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Rgba p = readPicture(out);
    ASSERT_EQ(p.width, 32);
    EXPECT_GT(int(p.at(16, 16)[3]), 128) << "the ball shows";
    EXPECT_EQ(p.at(0, 0)[3], 0);
    const Outcome unnamed = run({"render", path, "-o", dir.file("none.png"), "--param", "usrchmap=2,density;"});
    EXPECT_NE(unnamed.exitCode, 0);
    EXPECT_NE(unnamed.err.find("no grid of a known channel name; the file holds Smoke_cdl; the import looks for "
                               "density ("),
              std::string::npos)
        << unnamed.err;
}

// Ctrl-C stops the render through the progress callback, of the volume or of
// fine particle fog; the driver still shuts everything down (no heap
// complaint) and says so.
TEST_F(EmberonRender, CtrlCAbortsCleanly) {
    const std::string ball = writeBall(), clump = writeBallAndClump();
    const std::string out = dir.file("slow.png");
    const std::vector<std::string> cases[] = {
        {ball, "--param", "rendstep=5"},
        {clump, "--particles", "fog", "--no-volume", "--pparam", "fogres=0.02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        std::vector<std::string> args = {"render", "-o", out, "--res", "2048x2048", "--threads", "1"};
        args.insert(args.end(), c.begin(), c.end());
        Outcome r = run(args, true);
        SKIP_WHEN_UNAVAILABLE(r);
        EXPECT_EQ(r.exitCode, 130) << r.err;
        EXPECT_NE(r.err.find("emberon: render aborted (Ctrl-C)"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("heap"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(out));
    }
}

// The clump's particles as spheres and as fog, alone and with the ball: alone
// they cover only the top right quarter of the picture; with the ball, they
// add opacity there and take none away anywhere (the ball's centre stays
// opaque).
TEST_F(EmberonRender, ParticlesAddOpacityWhereTheyAre) {
    const std::string clump = writeBallAndClump();
    const std::string ballOnly = dir.file("ball.png");
    const Outcome v = run({"render", clump, "-o", ballOnly, "--res", "64x64"});
    ASSERT_EQ(v.exitCode, 0) << v.err;
    const Rgba ball = readPicture(ballOnly);
    for (const char* mode : {"spheres", "fog"}) {
        for (bool alone : {true, false}) {
            SCOPED_TRACE(std::string(mode) + (alone ? " alone" : " with the ball"));
            const std::string out = dir.file(std::string(mode) + (alone ? "_alone.png" : "_ball.png"));
            std::vector<std::string> args = {"render", clump, "-o", out, "--res", "64x64", "--particles", mode};
            if (alone) args.push_back("--no-volume");
            const Outcome r = run(args);
            SKIP_WHEN_UNAVAILABLE(r);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const Rgba p = readPicture(out);
            ASSERT_EQ(p.width, 64);
            int clumpAlpha = 0, elsewhere = 0, lessThanBall = 0;
            long lit = 0;
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x) {
                    const int a = p.at(x, y)[3], without = alone ? 0 : ball.at(x, y)[3];
                    if (x >= 32 && y < 32) {
                        clumpAlpha = std::max(clumpAlpha, a - without);
                        if (a > without) lit += p.at(x, y)[0] + p.at(x, y)[1] + p.at(x, y)[2];
                    } else if (alone) {
                        elsewhere = std::max(elsewhere, a);
                    }
                    if (a + 2 < without) ++lessThanBall;
                }
            EXPECT_GT(clumpAlpha, 64) << "the particles are opaque where they are";
            EXPECT_GT(lit, 0) << "and lit";
            EXPECT_EQ(elsewhere, 0) << "and nowhere else";
            EXPECT_EQ(lessThanBall, 0) << "they hide none of the ball";
            if (!alone) {
                EXPECT_EQ(p.at(32, 32)[3], 255);
            }
        }
    }
}

// 10k particles render to the same bytes at every run, as spheres and as
// fog, and on one thread as on several.
TEST_F(EmberonRender, TenThousandParticlesRenderTheSameEveryRun) {
    const std::string path = dir.file("cloud.qer");
    const float lo[3] = {4, 4, 4}, hi[3] = {28, 28, 28};
    ASSERT_TRUE(cachegen::qer::writeQerFile(path, withParticles(smokeBall(), 10000, lo, hi)));
    for (const char* mode : {"spheres", "fog"}) {
        SCOPED_TRACE(mode);
        std::string pictures[3];
        const char* threads[3] = {"4", "4", "1"};
        for (int i = 0; i < 3; ++i) {
            const std::string out = dir.file(std::string(mode) + std::to_string(i) + ".png");
            const Outcome r = run({"render", path, "-o", out, "--res", "48x48", "--particles", mode, "--no-volume",
                                   "--pparam", "szmul=0.4", "--threads", threads[i]});
            SKIP_WHEN_UNAVAILABLE(r);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            pictures[i] = readFile(out);
            const Rgba p = readPicture(out);
            int covered = 0;
            for (size_t k = 3; k < p.px.size(); k += 4) covered += p.px[k] > 0;
            ASSERT_GT(covered, 48 * 48 / 8) << "the cloud covers the picture's middle";
        }
        EXPECT_EQ(pictures[1], pictures[0]) << "two runs";
        EXPECT_EQ(pictures[2], pictures[0]) << "one thread and four";
    }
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
        {{ball, "--particles", "dots"}, "--particles takes spheres or fog"},
        {{ball, "--no-volume"}, "--no-volume needs --particles"},
        {{ball, "--pparam", "szmul=2"}, "--pparam needs --particles"},
        {{ball, "--particles", "fog", "--pparam", "glow=1"}, "unknown particle parameter \"glow\""},
        {{ball, "--particles", "fog", "--pparam", "fogres=0"}, "a voxel size above 0"},
        {{ball, "--particles", "fog", "--pparam", "mode=7"}, "--pparam mode takes 0 to 4"},
        {{ball, "--particles", "fog", "--pparam", "geommode=0"}, "does not play"},
        {{ball, "--particles", "fog", "--pparam", "szmul=big"}, "--pparam szmul takes a number"},
        {{ball, "--particles", "fog", "--pparam", "optimize=2"}, "--pparam optimize takes 0 or 1"},
        {{ball, "--particles", "spheres", "--pparam", "color=1,2"}, "--pparam color takes R,G,B"},
        {{ball, "--particles", "spheres", "--pparam", "szmul"}, "--pparam takes NAME=VALUE"},
        {{ball, "--particles", "spheres", "--no-volume"}, "holds no particle system to render"},
        {{dir.file("cloud.vdb"), "--particles", "fog"}, "only .qer caches hold particle systems"},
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
