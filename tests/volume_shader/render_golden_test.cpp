// Whole images through the ray marchers: the lit fire plume against the
// stored image, the grid light cache against direct lighting, and sparse
// grids marched with and without the transparency map.
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "tests/support/picture_png.h"
#include "tools/fixtures/procedural_grids.h"
#include "tests/support/render_image.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using test_support::PlumeScene;
using test_support::RenderedImage;

std::string goldenPath(const char* name) {
    return std::string(EMBERON_SOURCE_DIR) + "/tests/volume_shader/golden/" + name;
}

// Writes pixels into the working folder (the build's test folder).
std::string writeOutput(const char* name, const std::vector<uint32_t>& pixels) {
    const std::string path = (std::filesystem::current_path() / name).string();
    EXPECT_TRUE(cachegen::writePng(path, PlumeScene::kWidth, PlumeScene::kHeight, pixels.data())) << path;
    return path;
}

TEST(PlumeImage, MatchesTheStoredImage) {
    PlumeScene scene;
    ASSERT_TRUE(scene.ready());
    const std::vector<uint32_t> pixels = test_support::toPixels(scene.render(1));
    const std::string out = writeOutput("plume_96x64.png", pixels);
    std::printf("plume image: %s\n", out.c_str());

    // The plume is visible: fire (red over blue) and lit smoke.
    int fire = 0, smoke = 0;
    for (uint32_t p : pixels) {
        const int r = p & 0xFF, b = (p >> 16) & 0xFF;
        if (r > 150 && r > b + 60) ++fire;
        if (b > 40 && std::abs(r - b) < 40) ++smoke;
    }
    EXPECT_GT(fire, 20);
    EXPECT_GT(smoke, 200);

    // EMBERON_UPDATE_GOLDEN=1 stores this run's image as the new reference.
    const std::string golden = goldenPath("plume_96x64.png");
    if (const char* update = std::getenv("EMBERON_UPDATE_GOLDEN")) {
        if (std::strcmp(update, "1") == 0) {
            ASSERT_TRUE(cachegen::writePng(golden, PlumeScene::kWidth, PlumeScene::kHeight, pixels.data()));
        }
    }
    winstub::Picture stored;
    ASSERT_TRUE(test_support::readPng(golden, &stored)) << golden;
    ASSERT_EQ(stored.width, PlumeScene::kWidth);
    ASSERT_EQ(stored.height, PlumeScene::kHeight);
    // Float noise of other compilers and libraries only.
    const test_support::PixelDifference d = test_support::comparePixels(pixels, stored.pixels);
    EXPECT_LE(d.maxAbs, 2) << "mean " << d.meanAbs;
}

TEST(PlumeImage, SameOnEveryRun) {
    PlumeScene scene;
    ASSERT_TRUE(scene.ready());
    EXPECT_TRUE(test_support::identicalImages(scene.render(1), scene.render(1)));
}

// The light cache interpolates voxel light: close to direct lighting, not
// equal at shadow edges.
TEST(PlumeImage, LightCacheIsCloseToDirectLight) {
    PlumeScene direct, cached(true);
    ASSERT_TRUE(direct.ready());
    ASSERT_TRUE(cached.ready());
    ASSERT_TRUE(cached.shader.usesGridLightCache());
    const std::vector<uint32_t> a = test_support::toPixels(direct.render(1));
    const std::vector<uint32_t> b = test_support::toPixels(cached.render(1));
    writeOutput("plume_96x64_light_cache.png", b);
    const test_support::PixelDifference d = test_support::comparePixels(a, b);
    EXPECT_GE(d.maxAbs, 0);  // same size
    EXPECT_LE(d.meanAbs, 1.0);  // mean abs difference per channel, in 8-bit steps
    std::printf("light cache vs direct: mean %.3f max %d\n", d.meanAbs, d.maxAbs);
}

// Counts the channel samples the marchers take, and how many of them the
// map of `mapped` would skip.
class CountingShader : public fixtures::TestVolumeShader {
public:
    void sampleChannels(const KUtils::Vector& p, Sample& out, uint32_t mask, DisplacementSample* displacement,
                        float time, int order) override {
        ++samples;
        if (mapped && mapped->transpMapSkips(p)) ++skippable;
        VolumeShader::sampleChannels(p, out, mask, displacement, time, order);
    }
    const VolumeShader* mapped = nullptr;
    long long samples = 0;
    long long skippable = 0;
};

// Skipping the cells the map marks empty changes no pixel of a sparse grid,
// camera rays lit with shadow rays through the same volume, on both
// interpolating samplers; the map does skip samples.
TEST(TranspMapMarching, SkipsEmptyCellsWithoutChangingThePixels) {
    test_support::TempDir dir;
    const int size[3] = {200, 200, 125};  // big enough for a map
    CindralFrameData* frame =
        fixtures::makeSparseBlobs(dir.file("blobs.vdb"), size, 5, 11, {GridChannels::ChT, GridChannels::ChSmoke});
    ASSERT_NE(frame, nullptr) << "openvdbio could not be loaded or the import failed";
    ASSERT_TRUE(frame->channels[GridChannels::ChSmoke].data->sparse);
    std::vector<KUtils::Color> emission(8000);
    for (size_t i = 0; i < emission.size(); ++i) {
        const float t = float(i) / 8000.0f;
        emission[i] = KUtils::Color(0.02f * t, 0.01f * t, 0.004f * t);
    }
    for (int sampler : {1, 2}) {
        SCOPED_TRACE(sampler);
        CountingShader withMap, withoutMap;
        for (CountingShader* shader : {&withMap, &withoutMap}) {
            fixtures::ShaderSetup setup;
            setup.frame = frame;
            setup.slotChannel[VolumeShader::kSlotFire] = GridChannels::ChT;
            setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
            setup.settings.sampler = sampler;
            setup.settings.fireOpacityMode = 1;
            setup.settings.channelMask = 0x5;
            setup.settings.smokeLogTransmittance = -0.05f;
            setup.settings.renderStep = 2.0f;
            setup.settings.shadowStep = 4.0f;
            setup.renderFlags = VolumeShader::kFlagEmission | VolumeShader::kFlagDiffuse;
            ASSERT_TRUE(fixtures::prepareShader(*shader, setup));
            shader->emissionCurve = emission.data();
        }
        ASSERT_EQ(withMap.buildTranspMap(-1), VolumeShader::kTranspBuilt);
        ASSERT_GT(withMap.transpMap.bitCount, 0);
        withoutMap.mapped = &withMap;
        RenderedImage images[2];
        CountingShader* shaders[2] = {&withMap, &withoutMap};
        for (int k = 0; k < 2; ++k) {
            const std::vector<VolumeShader*> volumes = {shaders[k]};
            shaders[k]->samples = 0;
            images[k] = test_support::renderVolumes(
                volumes, test_support::frameVolumes(volumes, 1.5f), 24, 16,
                [volumes](fixtures::TestIlluminator& il) {
                    il.mode = fixtures::TestIlluminator::kLights;
                    fixtures::TestIlluminator::Light sun;
                    sun.directional = true;
                    sun.direction = KUtils::Vector(0.3f, -0.4f, 0.85f);
                    il.lights = {sun};
                    il.shadows = fixtures::volumeShadows(volumes);
                    il.rayFlags = VolumeShader::Illuminator::kRayCamera;
                });
        }
        EXPECT_TRUE(test_support::identicalImages(images[0], images[1]));
        float alphaSum = 0.0f;
        for (const KUtils::Color& a : images[1].alpha) alphaSum += a.g;
        EXPECT_GT(alphaSum, 1.0f);  // the rays met smoke
        EXPECT_GT(withoutMap.skippable, 0);
        EXPECT_EQ(withMap.samples, withoutMap.samples - withoutMap.skippable);
        std::printf("sampler %d: %lld samples, %lld skipped with the map\n", sampler, withoutMap.samples,
                    withoutMap.skippable);
    }
    releaseFrameData(frame);
}

}  // namespace
