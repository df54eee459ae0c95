// Shared helpers of the downsampling and fire-light tests: the fire shader of
// tools/fixtures and a pool fixture.
#pragma once

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "tests/utils/parallel_fixture.h"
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

// The shared pool fixture without its block count: blocks are counted by the
// caller-thread tests, because the pool's workers start and keep records of
// their own at moments of their choosing.
class PoolFixture : public parallel_test::PoolTest {
protected:
    PoolFixture() { countBlocks_ = false; }
    static void SetUpTestSuite() { downsampling_test::warmUpOnce(); }
};

}  // namespace downsampling_test
