// The sample step on several threads at once: the dense roads a volume
// prepares on its first steps are shared by every thread, for several
// selections of slots racing to be prepared first.
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_illuminator.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using KUtils::Vector;

float smokeCell(int channel, int x, int y, int z) {
    return 0.5f + 0.5f * std::sin(0.9f * float(x) + 0.3f * float(channel)) * std::cos(0.7f * float(y)) *
                      std::sin(0.5f * float(z) + 0.2f);
}

// The opacity bits of every step of one ray's segment (lit or not).
std::vector<float> marchRay(VolumeShader& v, int ray, bool lit, bool diffuseOut) {
    fixtures::TestIlluminator il;
    VolumeSegment s{};
    const Vector dir(1.0f, 0.05f * float(ray % 7) - 0.15f, 0.04f * float(ray % 5) - 0.1f);
    s.state = lit ? uint32_t(VolumeSegment::kLit) : 0u;
    s.volume = &v;
    s.gridSpeed = std::sqrt(KUtils::dot(dir, dir));
    s.invGridSpeed = 1.0f / s.gridSpeed;
    s.origin = Vector(-1.0f, 1.0f + 0.3f * float(ray % 11), 1.0f + 0.25f * float(ray % 9));
    s.direction = dir;
    s.position = 0.0f;
    s.exit = 30.0f;
    s.axisSpeed = 1.0f;
    std::vector<float> out;
    for (int i = 0; i < 1000; ++i) {
        KUtils::Color diffuse;
        if (!v.traceSegment(s, &il, 0.0f, i == 0, diffuseOut ? &diffuse : nullptr)) break;
        out.push_back(s.opacity[0]);
        out.push_back(diffuse.r);
    }
    return out;
}

TEST(SampleStepThreads, ThreadsShareTheDenseRoads) {
    const int size[3] = {24, 16, 14};
    CindralFrameData* frame =
        fixtures::makeDenseFrame(size, {GridChannels::ChFuel, GridChannels::ChSmoke}, smokeCell);
    ASSERT_NE(frame, nullptr);
    auto prepare = [&](VolumeShader& v) {
        fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame);
        setup.settings.sampler = 1;
        setup.settings.renderStep = 0.6f;
        setup.settings.shadowStep = 1.1f;
        setup.settings.channelMask = 0x06;
        setup.renderFlags = VolumeShader::kFlagDiffuse;
        return fixtures::prepareShader(v, setup);
    };
    const int kRays = 60, kThreads = 8;
    // Single-threaded on a volume of its own: what every thread must see.
    fixtures::TestVolumeShader reference;
    ASSERT_TRUE(prepare(reference));
    std::vector<std::vector<float>> want;
    for (int r = 0; r < kRays; ++r) want.push_back(marchRay(reference, r, r % 3 == 0, r % 3 == 2));
    for (int round = 0; round < 4; ++round) {
        fixtures::TestVolumeShader shared;
        ASSERT_TRUE(prepare(shared));
        std::atomic<int> go{0}, wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                // Each thread starts at another ray, so the three kinds of
                // step (three selections of slots) race for the first call.
                for (int k = 0; k < kRays; ++k) {
                    const int r = (k + t * 7) % kRays;
                    if (marchRay(shared, r, r % 3 == 0, r % 3 == 2) != want[r]) ++wrong;
                }
            });
        go = 1;
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        shared.releaseVolumeShader();
    }
    reference.releaseVolumeShader();
    releaseFrameData(frame);
}

}  // namespace
