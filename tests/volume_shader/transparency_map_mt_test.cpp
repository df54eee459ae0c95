// The empty-cell map on the worker pool: the same bits as on one thread, and
// stops at random moments that leave no map.
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "tests/support/alloc_check.h"
#include "tests/utils/parallel_fixture.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class TranspMapThreads : public parallel_test::PoolTest {
protected:
    static void SetUpTestSuite() {
        // 5,017,600 cells, rows of a length that is not a multiple of 32.
        const int size[3] = {190, 160, 165};
        frame_ = fixtures::makeSphere(size, KUtils::Vector(95, 80, 82), 60.0f, 1.0f, {GridChannels::ChSmoke});
    }
    static void TearDownTestSuite() {
        if (frame_) releaseFrameData(frame_);
        frame_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(frame_, nullptr);
        parallel_test::PoolTest::SetUp();
    }
    static void prepare(fixtures::TestVolumeShader& shader) {
        fixtures::ShaderSetup setup;
        setup.frame = frame_;
        setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
        setup.settings.channelMask = 0x4;
        ASSERT_TRUE(fixtures::prepareShader(shader, setup));
    }
    static std::vector<int> build(int threads) {
        fixtures::TestVolumeShader shader;
        prepare(shader);
        EXPECT_EQ(shader.buildTranspMap(threads), VolumeShader::kTranspBuilt);
        std::vector<int> words(shader.transpMap.words.data, shader.transpMap.words.data + shader.transpMap.words.count);
        shader.releaseVolumeShader();
        return words;
    }

    static CindralFrameData* frame_;
};
CindralFrameData* TranspMapThreads::frame_ = nullptr;

TEST_F(TranspMapThreads, SameMapOnAnyNumberOfThreads) {
    const std::vector<int> one = build(1);
    ASSERT_FALSE(one.empty());
    for (int threads : {-1, 3, 7}) EXPECT_EQ(build(threads), one) << threads;
}

TEST_F(TranspMapThreads, StopAtRandomMomentsLeavesNoMap) {
    // The pool's workers keep records of their own once started.
    ASSERT_FALSE(build(-1).empty());
    for (int k = 1; k <= 3; ++k) {
        fixtures::RecordingProgress progress;
        progress.abortAfterUpdates(k);
        test_support::LiveBlocks blocks;
        {
            fixtures::TestVolumeShader shader;
            shader.progress = &progress;
            prepare(shader);
            const int result = shader.buildTranspMap(-1);
            if (result == VolumeShader::kTranspAborted) EXPECT_EQ(shader.transpMap.bitCount, 0);
            else EXPECT_EQ(result, VolumeShader::kTranspBuilt);
            shader.releaseVolumeShader();
        }
        blocks.expectLeakFree();
    }
}

}  // namespace
