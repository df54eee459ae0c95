// The per-frame particle build on the worker pool: the collection runs on
// the pool's threads, the host is read only on the preparing thread, and
// the records do not depend on the thread count.
#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/particle_render_data.h"
#include "tests/host/particles/particle_build_fixture.h"
#include "tests/utils/parallel_fixture.h"
#include "tools/mainplugin/fake_particle_host.h"
#include "tools/mainplugin/plugin_records.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using mainplugin::FakeParticleHost;
using mainplugin::ScriptedParticleGroup;
using particle_build_test::TestBuildShader;

namespace {

class ParticleBuildMtTest : public parallel_test::PoolTest {
protected:
    void SetUp() override {
        // Process-wide records made on first use stay for the process.
        particlePrepareLock();
        getSharedRenderState();
        PoolTest::SetUp();
    }
};

std::vector<float> sphereNumbers(const ParticleShaderCommon& s) {
    std::vector<float> out;
    for (int i = 0; i < s.spheres.count; ++i) {
        const PRT& p = s.spheres.data[i];
        out.insert(out.end(), {p.position.x, p.position.y, p.position.z, p.radius, p.variedRadius});
    }
    out.insert(out.end(), s.particleBounds, s.particleBounds + 6);
    return out;
}

TEST_F(ParticleBuildMtTest, PoolAndOneThreadGiveTheSameRecords) {
    getSharedRenderState()->outOfMemoryLatch = 0;
    ScriptedParticleGroup a, b;
    ScriptedParticleGroup::fillCloud(a, 4000, 3, -5.0f, 5.0f, 0.1f, 0.4f, 1.0f);
    ScriptedParticleGroup::fillCloud(b, 3000, 5, 0.0f, 8.0f, 0.1f, 0.4f, 1.0f);
    INode shaderNode(u"PShader"), nodeA(u"A"), nodeB(u"B");
    std::vector<float> results[2];
    for (int oneThread = 0; oneThread < 2; ++oneThread) {
        SCOPED_TRACE(oneThread);
        FakeParticleHost h;
        h.addSystem(&nodeA, &a, "Splash");
        h.addSystem(&nodeB, &b, "Spray");
        for (auto& s : h.systems) s.oneThread = oneThread == 1;
        h.values[u"cntmul"] = 1.5f;
        h.values[u"pvar"] = 0.2f;
        h.values[u"szvar"] = 0.3f;
        TestBuildShader s;
        s.renderData.node = &shaderNode;
        s.mode = 0;
        buildPerFrameData(&h, &s, 0);
        EXPECT_GT(s.getParticleCount(), 7000);
        EXPECT_EQ(h.liveProviders.load(), 0);
        for (int i = 0; i < h.readCount; ++i) EXPECT_EQ(h.readThreads[i], std::this_thread::get_id());
        results[oneThread] = sphereNumbers(s);
    }
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace
