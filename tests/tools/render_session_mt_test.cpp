// Light-cache renders of the driver's render session in this process: the
// cached light of a voxel does not depend on which render thread or which
// camera ray reaches it first, and the session gives back every renderer
// block after such a render (the rendering thread here is the caller's).
#include "tests/support/temp_dir.h"
#include "tools/cachegen/qer_writer.h"
#include "tools/emberon/render_scene.h"
#include "tools/mainplugin/simulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using emberon::RenderOptions;
using emberon::RenderSession;

// A ball of smoke 38 cells across, densest in the middle, so that each voxel's light
// depends on its own place in the shadow.
cachegen::qer::FileContent smokeBall() {
    const int n = 40;
    cachegen::qer::GridChannel smoke;
    smoke.number = 2;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const float dx = x - 19.5f, dy = y - 19.5f, dz = z - 19.5f;
                const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
                smoke.values.push_back(r < 19.0f ? 0.3f * (1.0f - r / 19.0f) : 0.0f);
            }
    cachegen::qer::FileContent c;
    c.version = 6;
    c.channelMask = 1 << 2;
    c.transform = std::array<float, 12>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    c.gridSize = {{n, n, n}};
    c.gridChannels = {smoke};
    c.frameNumber = 0;
    c.secondsPerFrame = 1.0f / 30.0f;
    return c;
}

class LightCacheSession : public ::testing::Test {
protected:
    LightCacheSession() : drive_("WINSTUB_DRIVE_C", dir.path().c_str()) {
        EXPECT_TRUE(cachegen::qer::writeQerFile(dir.file("ball.qer"), smokeBall()));
    }

    // The pixels of the frame rendered with the light cache on threads
    // threads in the given mode (empty when it failed); the session's
    // shutdown message in shutdown. The pixels' block is taken before the
    // session and the frame's blocks go before it shuts down, so that its
    // heap check sees only its own.
    std::vector<float> render(int threads, int rendMode, std::string& shutdown) {
        RenderOptions o;
        o.cache = dir.file("ball.qer");
        o.width = kWidth;
        o.height = kHeight;
        o.threads = threads;
        o.rendMode = rendMode;
        o.lightCache = true;
        std::vector<float> pixels;
        pixels.reserve(size_t(kWidth * kHeight * 4));
        shutdown.reserve(200);
        {
            RenderSession session;
            const std::string loaded = session.load(library, "", 0);
            EXPECT_EQ(loaded, "");
            if (loaded.empty()) {
                const float lo[3] = {0, 0, 0}, hi[3] = {40, 40, 40};
                const std::string built = session.buildScene(o, lo, hi, [&](mainplugin::Simulator& sim) {
                    sim.setInt(u"rendMode", o.rendMode);
                    sim.setInt(u"darg", 2);
                    sim.setInt(u"lightcache", 1);
                    return std::string();
                });
                EXPECT_EQ(built, "");
                if (built.empty()) {
                    const RenderSession::FrameResult r = session.renderFrame(0);
                    EXPECT_EQ(r.error, "");
                    if (r.error.empty() && r.image.rgba.size() == pixels.capacity())
                        pixels.assign(r.image.rgba.begin(), r.image.rgba.end());
                }
            }
            shutdown = session.shutDown();
        }
        return pixels;
    }

    static const int kWidth = 96, kHeight = 64;
    test_support::TempDir dir;
    const std::string library = EMBERON_LIBRARY;

private:
    test_support::ScopedEnv drive_;
};

// One thread, eight threads and eight threads again give the same bits in
// both render modes, the picture is lit, and every session shuts down
// without renderer blocks left over.
TEST_F(LightCacheSession, RendersTheSameBitsOnAnyThreadCountAndLeavesNoBlocks) {
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        std::string shutdown;
        const std::vector<float> one = render(1, mode, shutdown);
        EXPECT_EQ(shutdown, "") << "one thread";
        ASSERT_EQ(one.size(), size_t(kWidth * kHeight * 4));
        float lit = 0;
        for (size_t i = 0; i < one.size(); i += 4) lit += one[i];
        EXPECT_GT(lit, 0.0f);
        for (int run = 0; run < 2; ++run) {
            const std::vector<float> eight = render(8, mode, shutdown);
            EXPECT_EQ(shutdown, "") << "run " << run;
            ASSERT_EQ(eight.size(), one.size()) << "run " << run;
            size_t differ = 0;
            for (size_t i = 0; i < one.size(); ++i)
                if (std::memcmp(&one[i], &eight[i], sizeof(float)) != 0) ++differ;
            EXPECT_EQ(differ, 0u) << "values differing from the one-thread render, run " << run;
        }
    }
}

}  // namespace
