// Shared helpers of the downsampling and fire-light tests: the fire shader of
// tools/fixtures and a pool fixture.
#pragma once

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "tools/fixtures/fire_shader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace downsampling_test {

using fixtures::downsampleColour;
using fixtures::FireShader;
using fixtures::makeFireSmokeFrame;
using fixtures::PreparedFire;
using fixtures::wavyFire;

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
