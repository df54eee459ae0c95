// The displacement pass on the worker-thread pool: the spectrum's line jobs
// give the same values on any number of threads, and mode 1 stops cleanly on
// an abort at any report.
#include "kelto_render_max/volume_shader/cos_spectrum.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"
#include "tests/utils/parallel_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// The frame (and the registry's own blocks) outlive the pool's leak check.
class DisplacementPool : public parallel_test::PoolTest {
protected:
    // The grid has 30000 cells with values from 0 to 1690, so the level of 600 used below cuts
    // through it where x + 2y + 3z is 60.
    static void SetUpTestSuite() {
        const int size[3] = {40, 30, 25};
        frame_ = fixtures::makeDenseFrame(size, {GridChannels::ChT}, [](int, int x, int y, int z) {
            return float(x + 2 * y + 3 * z) * 10.0f;
        });
    }
    static void TearDownTestSuite() {
        if (frame_) releaseFrameData(frame_);
        frame_ = nullptr;
    }
    static CindralFrameData* frame_;
};
CindralFrameData* DisplacementPool::frame_ = nullptr;

// Sends one grid through the forward transform, the filter and the inverse. The thread count is
// set before setup, so it is in place when the grid is transformed.
std::vector<float> filtered(const std::vector<float>& grid, const int size[3], int threads) {
    CDLUtils::CosSpectrum<3> s;
    EXPECT_TRUE(s.initThreads(threads));
    EXPECT_TRUE(s.setup(grid.data(), size));
    s.lowPass(0.0063325744f);
    std::vector<float> out(grid.size());
    EXPECT_TRUE(s.readBack(out.data(), size));
    return out;
}

TEST_F(DisplacementPool, SpectrumIsTheSameOnAnyNumberOfThreads) {
    // No side is a power of two, so each axis has to be padded: 37 to 64, 20 to 32 and 33 to 64.
    const int size[3] = {37, 20, 33};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> grid(size_t(size[0]) * size[1] * size[2]);
    for (float& v : grid) v = u(rng);
    const std::vector<float> one = filtered(grid, size, 1);
    for (int threads : {3, 15}) {
        const std::vector<float> many = filtered(grid, size, threads);
        // Bytes are compared, with no tolerance, so even float additions done in another order on
        // more threads could fail here.
        EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0) << threads;
    }
}

TEST_F(DisplacementPool, ModeOneStopsOnAnAbortAtAnyReport) {
    CindralFrameData* frame = frame_;
    ASSERT_NE(frame, nullptr);
    {
        fixtures::RecordingProgress progress;
        fixtures::TestVolumeShader shader;
        fixtures::ShaderSetup setup;
        setup.frame = frame;
        setup.slotChannel[VolumeShader::kSlotSurface] = GridChannels::ChT;
        setup.settings.surfaceLevel = 600.0f;
        setup.settings.displacementMode = 1;
        ASSERT_TRUE(fixtures::prepareShader(shader, setup));
        shader.progress = &progress;
        shader.textures[VolumeShader::kTexDisplacement] = fixtures::wavyTexture;
        // True means the pass was stopped. One shader serves every round, so each run starts from
        // what the aborted one before it left behind.
        for (int k = 1; k <= 18; k += 2) {
            progress.abortAfterUpdates(k);
            EXPECT_TRUE(shader.prepareDisplacement(false)) << k;
            EXPECT_EQ(shader.displacementSource.count, 0) << k;
            EXPECT_EQ(shader.displacementNormals.count, 0) << k;
        }
        // After the aborted rounds the same shader must still complete a run and fill one normal
        // per cell.
        progress.abortAfterUpdates(0);
        EXPECT_FALSE(shader.prepareDisplacement(false));
        EXPECT_EQ(shader.displacementNormals.count, shader.cellCount());
        // The frame stays alive here, because it belongs to the suite and TearDownTestSuite
        // releases it.
        shader.releaseVolumeShaderInternal();
    }
}

}  // namespace
