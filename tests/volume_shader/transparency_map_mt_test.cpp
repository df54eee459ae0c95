// The empty-cell map on the worker pool: the same bits as on one thread
// (dense, and sparse where jobs share words), and stops at random moments
// that leave no map.
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "tests/support/alloc_check.h"
#include "tests/support/temp_dir.h"
#include "tests/utils/parallel_fixture.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds the empty-cell map with different thread counts and compares the raw words, then aborts
// builds part-way. The dense and the sparse frame are made once for the suite and shared by the
// tests. A fresh shader is prepared on one of them for each build, and its words are copied out
// before it is released. The abort test does the same steps by hand, because it needs a progress
// object on the shader and a count of live memory blocks around it.
class TranspMapThreads : public parallel_test::PoolTest {
protected:
    static void SetUpTestSuite() {
        // 5,017,600 cells, rows of a length that is not a multiple of 32.
        const int size[3] = {190, 160, 165};
        // A row has 190 = 5 * 32 + 30 cells, so its end falls inside a word.
        frame_ = fixtures::makeSphere(size, KUtils::Vector(95, 80, 82), 60.0f, 1.0f, {GridChannels::ChSmoke});
        dir_ = new test_support::TempDir;
        // May be null when the import fails. SetUp checks only the dense frame, so the test that
        // uses this one asserts it itself.
        sparseFrame_ = fixtures::makeSparseBlobs(dir_->file("blobs.vdb"), size, 4, 7, {GridChannels::ChSmoke});
    }
    static void TearDownTestSuite() {
        if (frame_) releaseFrameData(frame_);
        frame_ = nullptr;
        // The sparse frame goes before the directory that holds its file.
        if (sparseFrame_) releaseFrameData(sparseFrame_);
        sparseFrame_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(frame_, nullptr);
        parallel_test::PoolTest::SetUp();
    }
    // ASSERT_TRUE needs a void function, so the shader is filled through a reference instead of
    // being returned.
    static void prepare(fixtures::TestVolumeShader& shader, CindralFrameData* frame = frame_, int sampler = 2) {
        fixtures::ShaderSetup setup;
        setup.frame = frame;
        setup.settings.sampler = sampler;
        setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
        setup.settings.channelMask = 0x4;
        ASSERT_TRUE(fixtures::prepareShader(shader, setup));
    }
    static std::vector<int> build(int threads, CindralFrameData* frame = frame_, int sampler = 2) {
        fixtures::TestVolumeShader shader;
        prepare(shader, frame, sampler);
        // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal
        // form.
        EXPECT_EQ(shader.buildTranspMap(threads), VolumeShader::kTranspBuilt);
        // Copied before the release, which ends the shader's hold on the map.
        std::vector<int> words(shader.transpMap.words.data, shader.transpMap.words.data + shader.transpMap.words.count);
        shader.releaseVolumeShader();
        return words;
    }

    static CindralFrameData* frame_;
    static test_support::TempDir* dir_;
    static CindralFrameData* sparseFrame_;
};
CindralFrameData* TranspMapThreads::frame_ = nullptr;
test_support::TempDir* TranspMapThreads::dir_ = nullptr;
CindralFrameData* TranspMapThreads::sparseFrame_ = nullptr;

TEST_F(TranspMapThreads, SameMapOnAnyNumberOfThreads) {
    ASSERT_NE(sparseFrame_, nullptr) << "openvdbio could not be loaded or the import failed";
    // Rows of cells, and under the trilinear sampler groups of cells.
    const struct {
        CindralFrameData* frame;
        int sampler;
    } cases[] = {{frame_, 2}, {frame_, 1}, {sparseFrame_, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame == frame_ ? "dense" : "sparse");
        SCOPED_TRACE(c.sampler);
        const std::vector<int> one = build(1, c.frame, c.sampler);
        ASSERT_FALSE(one.empty());
        // Comparing the vectors checks length and words exactly: bits are set, not summed, so
        // thread order leaves no rounding to tolerate.
        for (int threads : {-1, 3, 7}) EXPECT_EQ(build(threads, c.frame, c.sampler), one) << threads;
    }
}

TEST_F(TranspMapThreads, StopAtRandomMomentsLeavesNoMap) {
    // The pool's workers keep records of their own once started.
    ASSERT_FALSE(build(-1).empty());
    for (int k = 1; k <= 3; ++k) {
        fixtures::RecordingProgress progress;
        progress.abortAfterUpdates(k);
        // Counting starts after the warm-up build above, so records the workers keep are not taken
        // for leaks.
        test_support::LiveBlocks blocks;
        {
            fixtures::TestVolumeShader shader;
            shader.progress = &progress;
            prepare(shader);
            const int result = shader.buildTranspMap(-1);
            // A build that finishes before the k-th update is accepted too, but then it must
            // report a complete map.
            if (result == VolumeShader::kTranspAborted) EXPECT_EQ(shader.transpMap.bitCount, 0);
            else EXPECT_EQ(result, VolumeShader::kTranspBuilt);
            shader.releaseVolumeShader();
        }
        // Checked after the inner block, when the shader has been released and destroyed.
        blocks.expectLeakFree();
    }
}

}  // namespace
