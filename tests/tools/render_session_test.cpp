// The render session of emberon render in this process, over the library's
// exports: particles whose frame build runs short of memory, or is aborted,
// end with a clear outcome and leave both heaps as they were; a frame the
// driver read is the one the library renders.
#include "kelto_render_max/cache/frame_registry.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/temp_dir.h"
#include "tools/cachegen/qer_writer.h"
#include "tools/emberon/cache_access.h"
#include "tools/emberon/render_particles.h"
#include "tools/emberon/render_scene.h"
#include "tools/mainplugin/atmospheric_effect.h"
#include "tools/mainplugin/simulator.h"
#include "platform/max/max_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using emberon::RenderOptions;
using emberon::RenderSession;

// An 8^3 grid of thin smoke and a system of 60 particles inside it.
cachegen::qer::FileContent smallCloud() {
    const int n = 8;
    cachegen::qer::GridChannel smoke;
    smoke.number = 2;
    smoke.values.assign(size_t(n * n * n), 0.05f);
    cachegen::qer::FileContent c;
    c.version = 6;
    c.channelMask = 1 << 2;
    c.transform = std::array<float, 12>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    c.gridSize = {{n, n, n}};
    c.gridChannels = {smoke};
    c.frameNumber = 0;
    c.secondsPerFrame = 1.0f / 30.0f;
    cachegen::qer::ParticleSystem system;
    system.name = "Cloud";
    system.particleCount = 60;
    cachegen::qer::ParticleChannel positions;
    positions.type = 0;
    for (int i = 0; i < system.particleCount; ++i) {
        positions.values.push_back(2.0f + float(i % 4));
        positions.values.push_back(2.0f + float((i / 4) % 4));
        positions.values.push_back(2.0f + float(i / 16) * 0.8f);
        system.ids.push_back(uint64_t(i + 1));
    }
    system.channels = {positions};
    c.particleStore = cachegen::qer::ParticleStore::Record7;
    c.describeSystems = true;
    c.particleSystems = {system};
    return c;
}

class RenderSessionTest : public ::testing::Test {
protected:
    RenderSessionTest() : drive_("WINSTUB_DRIVE_C", dir.path().c_str()) {
        EXPECT_TRUE(cachegen::qer::writeQerFile(dir.file("cloud.qer"), smallCloud()));
    }

    RenderOptions options(int particleMode, bool volume) const {
        RenderOptions o;
        o.cache = dir.file("cloud.qer");
        o.width = o.height = 12;
        o.threads = 2;
        o.particles = true;
        o.particleMode = particleMode;
        o.volume = volume;
        o.params = {{"rendstep", "50"}};
        return o;
    }

    // A loaded session with its scene; false (and a failure) otherwise, or
    // when the library cannot render particles yet (skipped).
    bool open(RenderSession& session, const RenderOptions& o) {
        const std::string loaded = session.load(library, "", 0);
        EXPECT_EQ(loaded, "");
        if (!loaded.empty()) return false;
        if (!session.canRender(o)) {
            unavailable = session.missingExports();
            return false;
        }
        const float lo[3] = {0, 0, 0}, hi[3] = {8, 8, 8};
        const std::string built = session.buildScene(
            o, lo, hi,
            [&](mainplugin::Simulator& sim) {
                sim.setInt(u"rendMode", o.rendMode);
                sim.setInt(u"darg", 2);
                return std::string();
            },
            [&](emberon::DriverParticleHost& host) { return host.setLook(o); });
        EXPECT_EQ(built, "");
        return built.empty();
    }

    test_support::TempDir dir;
    // Made before a session and gone after it, so that the session's heap
    // check sees only its own blocks.
    const std::string library = EMBERON_LIBRARY;
    std::string unavailable;

private:
    test_support::ScopedEnv drive_;
};

// One allocation of the rendering thread fails, at every place in turn (the
// frame's particles read, the particle shader's build, the renderer's
// frame), in sphere and fog mode: the frame either renders the particles,
// or says why not; either way the session shuts down with every block of
// both heaps given back.
TEST_F(RenderSessionTest, AnAllocationFailureAnywhereInAFrameEndsCleanly) {
    for (int mode : {0, 4}) {
        SCOPED_TRACE(mode);
        int failed = 0, rendered = 0;
        for (int skip = 0; skip < 100000; skip += skip < 400 ? 1 : 1 + skip / 50) {
            const RenderOptions o = options(mode, false);
            RenderSession session;
            if (!open(session, o)) break;
            const int64_t before = kelto_test::stats().failedAllocs;
            bool hit, clean;
            {
                // The frame's blocks go before the heaps are checked.
                std::unique_ptr<RenderSession::FrameResult> r(new RenderSession::FrameResult);
                {
                    kelto_test::FaultScope fault(1, skip);
                    *r = session.renderFrame(0);
                }
                hit = kelto_test::stats().failedAllocs > before;
                clean = r->error.empty() && !r->aborted && r->particlesBuilt;
                if (!hit) {
                    EXPECT_TRUE(clean) << r->error;
                }
            }
            EXPECT_EQ(session.shutDown(), "") << "skip " << skip;
            if (!hit) {
                ++rendered;
                break;
            }
            if (!clean) ++failed;
        }
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        EXPECT_EQ(rendered, 1) << "the sweep reached a frame without failures";
        EXPECT_GT(failed, 0) << "some failures kept the particles out";
    }
}

// An abort asked for before a frame (with its particle build) stops that
// frame as aborted, and the session still shuts down cleanly.
TEST_F(RenderSessionTest, AnAbortStopsTheFrameAndShutsDownCleanly) {
    for (int mode : {0, 4}) {
        SCOPED_TRACE(mode);
        const RenderOptions o = options(mode, true);
        RenderSession session;
        if (!open(session, o)) {
            if (!unavailable.empty()) GTEST_SKIP() << unavailable;
            return;
        }
        {
            const RenderSession::FrameResult first = session.renderFrame(0);
            EXPECT_EQ(first.error, "");
            EXPECT_TRUE(first.particlesBuilt);
            session.abortRender();
            const RenderSession::FrameResult aborted = session.renderFrame(160);
            EXPECT_TRUE(aborted.aborted);
        }
        EXPECT_EQ(session.shutDown(), "");
    }
}

bool registered(const CindralFrameData* frame) {
    FrameRegistryLock lock;
    const FrameDataArray* frames = getFrameDataArray();
    for (int32_t i = 0; frames && i < frames->count; ++i)
        if (frames->data[i] == frame) return true;
    return false;
}

// A frame the driver read and lent to the session is the frame the library
// renders (no second frame of the file is registered), alone with the
// particles' read of it too; over a range the loan is gone before the next
// frame, so that one frame is registered at a time; the session shuts down
// cleanly.
TEST_F(RenderSessionTest, ALentFrameIsTheOneRenderedAndGoesBeforeTheNext) {
    for (const char* name : {"seq_0000.qer", "seq_0001.qer"})
        ASSERT_TRUE(cachegen::qer::writeQerFile(dir.file(name), smallCloud()));
    for (bool particles : {false, true}) {
        SCOPED_TRACE(particles ? "volume and particles" : "volume");
        RenderOptions o = options(0, true);
        o.particles = particles;
        o.cache = dir.file("seq_####.qer");
        RenderSession session;
        ASSERT_EQ(session.open(""), "");
        std::string error;
        CindralFrameData* checked = loadCacheFrame(o.cache.c_str(), 0, &error, nullptr, "");
        ASSERT_NE(checked, nullptr) << error;
        session.lendFrame(checked);
        if (!open(session, o)) {
            if (!unavailable.empty()) GTEST_SKIP() << unavailable;
            return;
        }
        {
            const RenderSession::FrameResult first = session.renderFrame(0);
            EXPECT_EQ(first.error, "");
            EXPECT_TRUE(registered(checked)) << "the library holds the lent frame";
            EXPECT_EQ(session.registeredFrames(), 1);
            const RenderSession::FrameResult second = session.renderFrame(160);
            EXPECT_EQ(second.error, "");
            EXPECT_FALSE(registered(checked));
            EXPECT_EQ(session.registeredFrames(), 1);
        }
        EXPECT_EQ(session.shutDown(), "");
    }
}

// The product's atmospheric effect of the session's scene, or null.
mainplugin::AtmosphericEffect* sceneAtmospheric() {
    Interface* host = GetCOREInterface();
    for (int i = 0; i < host->NumAtmospheric(); ++i)
        if (auto* a = dynamic_cast<mainplugin::AtmosphericEffect*>(host->GetAtmospheric(i))) return a;
    return nullptr;
}

// The library's atmospheric entry is asked about the rays' segments only
// while the effect lists a volume: a geometry-mode volume (a renderer
// primitive) renders the same without it, an atmospheric-mode one through it.
TEST_F(RenderSessionTest, TheAtmosphericEntryRunsOnlyForAListedVolume) {
    for (int rendMode : {1, 0}) {
        SCOPED_TRACE(rendMode);
        RenderOptions o = options(0, true);
        o.particles = false;
        o.rendMode = rendMode;
        RenderSession session;
        if (!open(session, o)) {
            if (!unavailable.empty()) GTEST_SKIP() << unavailable;
            return;
        }
        {
            const RenderSession::FrameResult r = session.renderFrame(0);
            ASSERT_EQ(r.error, "");
            mainplugin::AtmosphericEffect* effect = sceneAtmospheric();
            ASSERT_NE(effect, nullptr);
            const bool listed = effect->volumes.data && effect->volumes.count > 0;
            EXPECT_EQ(listed, rendMode == 0);
            if (listed)
                EXPECT_GT(effect->segmentTests.load(), 0);
            else
                EXPECT_EQ(effect->segmentTests.load(), 0);
            float alpha = 0;
            for (size_t i = 3; i < r.image.rgba.size(); i += 4) alpha = std::max(alpha, r.image.rgba[i]);
            EXPECT_GT(alpha, 0.05f) << "the smoke shows";
        }
        EXPECT_EQ(session.shutDown(), "");
    }
}

}  // namespace
