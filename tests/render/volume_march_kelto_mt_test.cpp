// The renderer marching one volume on several threads at once: per-thread
// march records and light queries, the renderer's light cache filled by all
// threads; the image is the one a single thread renders.
#include "tests/render/volume_march_scene.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using march_test::MarchScene;

std::vector<float> render(uint32_t flags, int threads) {
    const int side = 40;
    MarchScene scene(march_support::makeSmokeSphere(side, 16.0f), side, flags, threads, 40);
    EXPECT_TRUE(scene.ready);
    if (!scene.ready) return {};
    KUtils::Image image;
    EXPECT_TRUE(scene.renderer.render(image));
    EXPECT_EQ(scene.renderer.badEventCount(), 0);
    return image.rgba;
}

TEST(VolumeMarchKeltoThreads, EightThreadsRenderTheSingleThreadImage) {
    for (uint32_t flags : {0u, uint32_t(VolumeShader::kFlagLightCache), uint32_t(VolumeShader::kFlagSingleStep)}) {
        SCOPED_TRACE(flags);
        const std::vector<float> one = render(flags, 1), eight = render(flags, 8);
        ASSERT_EQ(one.size(), eight.size());
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * sizeof(float)), 0);
        float sum = 0.0f;
        for (size_t i = 0; i < one.size(); i += 4) sum += one[i];
        EXPECT_GT(sum, 10.0f);  // the smoke is there
    }
}

}  // namespace
