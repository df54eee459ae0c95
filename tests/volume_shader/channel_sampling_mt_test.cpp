// Render threads sample one prepared volume at once: dense and sparse
// channels, displacement through a texture, and the motion-blur shift give
// every thread the same samples as one thread alone.
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "tools/fixtures/procedural_grids.h"
#include "tests/support/temp_dir.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using KUtils::Vector;
typedef VolumeShader::Sample Sample;

// The arguments of one sampling call, kept so that every thread can repeat exactly the same calls.
struct Query {
    Vector p;
    uint32_t mask;
    float time;
    int order;
};

// Writes only to the caller's vector, so threads share nothing but the shader and the queries.
void sampleAll(VolumeShader& shader, const std::vector<Query>& queries, std::vector<Sample>& out) {
    out.resize(queries.size());
    for (size_t i = 0; i < queries.size(); ++i)
        shader.sampleChannels(queries[i].p, out[i], queries[i].mask, nullptr, queries[i].time, queries[i].order);
}

// Exact comparison, without tolerance: the same query must take the same arithmetic path on every
// thread. A NaN would count as a difference.
bool same(const Sample& a, const Sample& b) {
    for (int i = 0; i < VolumeShader::kSampleValues; ++i)
        if (a.values[i] != b.values[i]) return false;
    return a.gridPosition == b.gridPosition && a.texCoords == b.texCoords;
}

void checkConcurrentSampling(CindralFrameData* frame, uint32_t flags) {
    ASSERT_NE(frame, nullptr);
    fixtures::TestVolumeShader shader;
    shader.textures[VolumeShader::kTexDisplacement] = fixtures::wavyTexture;
    fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame);
    setup.renderFlags = flags;
    setup.settings.displacementMode = 3;
    setup.settings.moving = true;
    setup.settings.motionBlurDuration = 1.0f;
    setup.settings.frameDuration = 0.04f;
    ASSERT_TRUE(fixtures::prepareShader(shader, setup));
    shader.velocityFrame = frame;

    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Query> queries;
    // The last mask asks for bits 0 and 4 to 6 without bit 2, and the third carries 0x8000, which
    // turns displacement off for that sample.
    const uint32_t masks[] = {0x77, 0x7F | (3u << 17), 0x8007, 0x71};
    for (int i = 0; i < 4000; ++i) {
        Vector p;
        // Positions run from -0.1 to 1.1 times the grid size, so some lie outside: -2.4 to 26.4
        // for 24 cells.
        for (int a = 0; a < 3; ++a) p[a] = (0.5f + 0.6f * u(rng)) * float(frame->gridSize[a]);
        // Four masks and three orders pair up in all 12 ways every 12 queries.
        queries.push_back({p, masks[i % 4], 0.5f + 0.5f * u(rng), i % 3});
    }
    std::vector<Sample> expected;
    // The single-thread answers are taken before any other thread exists.
    sampleAll(shader, queries, expected);

    const int threads = 8;
    std::vector<std::vector<Sample>> results(threads);
    std::vector<std::thread> pool;
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Each thread counts itself in and waits for all eight, so that the sampling overlaps
            // instead of running one thread after another.
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            sampleAll(shader, queries, results[size_t(t)]);
        });
    // All threads are joined before the first assertion, because returning with a joinable thread
    // would terminate the process.
    for (std::thread& t : pool) t.join();
    for (int t = 0; t < threads; ++t)
        for (size_t i = 0; i < queries.size(); ++i)
            ASSERT_TRUE(same(results[size_t(t)][i], expected[i])) << "thread " << t << " query " << i;
    // The shader lets go before the caller releases the frame.
    shader.releaseVolumeShader();
}

TEST(ChannelSamplingThreads, DenseFramesSampleTheSameOnEveryThread) {
    const int n[3] = {24, 20, 28};
    CindralFrameData* frame = fixtures::makeFirePlume(n, 2);
    checkConcurrentSampling(frame, VolumeShader::kFlagDisplaced);
    releaseFrameData(frame);
}

TEST(ChannelSamplingThreads, SparseFramesSampleTheSameOnEveryThread) {
    test_support::TempDir dir;
    const int n[3] = {16, 12, 14};
    CindralFrameData* frame =
        fixtures::makeSparseBlobs(dir.file("blobs.vdb"), n, 6, 8,
                                      {GridChannels::ChT, GridChannels::ChSmoke, GridChannels::ChFuel,
                                       GridChannels::ChVelX, GridChannels::ChVelY, GridChannels::ChVelZ});
    ASSERT_NE(frame, nullptr) << "openvdbio could not be loaded or the import failed";
    // Without the displaced flag only the motion-blur shift moves the points here.
    checkConcurrentSampling(frame, 0);
    releaseFrameData(frame);
}

}  // namespace
