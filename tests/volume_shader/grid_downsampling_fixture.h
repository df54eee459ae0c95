// Shared helpers of the downsampling and fire-light tests: a shader whose
// emission and opacity come straight from its fire and smoke slots, and
// dense frames of those two channels.
#pragma once

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "tests/support/procedural_grids.h"
#include "tests/support/test_volume_shader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace downsampling_test {

// Emission (f, f / 2, f / 4) of fire f, opacity s of smoke s; spin > 0
// makes every emission cost some work, so that runs last long enough to be
// stopped.
class FireShader : public test_support::TestVolumeShader {
public:
    KUtils::Color& getEmission(KUtils::Color& out, const Sample& s, float) override {
        if (spin > 0) {
            volatile float sink = 0.0f;
            for (int i = 0; i < spin; ++i) sink = sink + float(i);
        }
        const float f = s.values[kSlotFire];
        out = KUtils::Color(f, 0.5f * f, 0.25f * f);
        return out;
    }
    KUtils::Color& getOpacity(KUtils::Color& out, const Sample& s, float) override {
        const float v = s.values[kSlotOpacity];
        out = KUtils::Color(v, v, v);
        return out;
    }
    int spin = 0;
};

// A frame of fire (channel ChT) and smoke (ChSmoke) values.
inline CindralFrameData* makeFireSmokeFrame(const int size[3], const test_support::CellValue& value) {
    return test_support::makeDenseFrame(size, {GridChannels::ChT, GridChannels::ChSmoke}, value);
}

// A frame and a shader prepared on it; the frame is given back at the end.
struct PreparedFire {
    PreparedFire(const int size[3], const test_support::CellValue& value, const VolumeRenderSettings& settings,
                 uint32_t flags = 0, CDLUtils::CdlKDTree* gizmo = nullptr,
                 const KUtils::Transform* worldToGrid = nullptr) {
        frame = makeFireSmokeFrame(size, value);
        if (!frame) return;
        test_support::ShaderSetup setup = test_support::ShaderSetup::fire(frame);
        setup.settings = settings;
        setup.renderFlags = flags;
        setup.gizmo = gizmo;
        if (worldToGrid) setup.worldToGrid[0] = setup.worldToGrid[1] = *worldToGrid;
        ok = test_support::prepareShader(shader, setup);
    }
    ~PreparedFire() {
        shader.releaseVolumeShader();
        if (frame) releaseFrameData(frame);
    }
    PreparedFire(const PreparedFire&) = delete;
    PreparedFire& operator=(const PreparedFire&) = delete;

    CindralFrameData* frame = nullptr;
    FireShader shader;
    bool ok = false;
};

// A smooth fire with full smoke over the whole grid, different in every cell.
inline float wavyFire(int channel, int x, int y, int z) {
    if (channel == GridChannels::ChSmoke) return 1.0f;
    return 0.5f + 0.25f * float((x * 7 + y * 13 + z * 5) % 17) / 17.0f + 0.001f * float(z);
}

// Runs the colour mode into a fresh grid (three floats per cell).
inline std::vector<float> downsampleColour(VolumeShader& shader, const int dest[3], float factor, int threads,
                                           KUtils::ProgressCallback* callback = nullptr, bool* result = nullptr) {
    std::vector<float> out(size_t(dest[0]) * dest[1] * dest[2] * 3, 0.0f);
    const bool r = shader.downsampleGrid(VolumeShader::kDownsampleColour, out.data(), nullptr, dest, shader.gridSize,
                                         factor, factor * factor * factor, 0.0f, 1.0f, threads, callback);
    if (result) *result = r;
    return out;
}

// Makes the process-wide records of the first frame (the frame registry)
// and of the first pass, so that leak counts start after them.
inline void warmUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    const int size[3] = {8, 8, 8};
    PreparedFire fire(size, wavyFire, VolumeRenderSettings());
    const int dest[3] = {4, 4, 4};
    downsampleColour(fire.shader, dest, 2.0f, 2);
}

// A pool set as the global manager for the test. Leaks are counted by the
// caller-thread tests: the pool's workers start and keep records of their
// own at moments of their choosing.
class PoolFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { warmUpOnce(); }
    void SetUp() override {
        pool_ = KUtils::createThreadManager();
        ASSERT_NE(pool_, nullptr);
        CDLUtils::setGlobalThreadManager(pool_);
    }
    void TearDown() override {
        EXPECT_TRUE(CDLUtils::releaseGlobalThreadManager());
        KUtils::destroyThreadManager(pool_);
        EXPECT_EQ(CDLUtils::getParallelRegistryCount(), 0);
    }
    KUtils::WinThreadManager* pool_ = nullptr;
};

}  // namespace downsampling_test
