// A plume frame of the sample cache (written as `emberon sample` writes it,
// read back through the .qer reader) rendered through the stand-in renderer
// with the volume as its primitive, against the stored image and against
// the test render of the core's marcher on the same camera and light.
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/cache/qer_reader.h"
#include "tests/render/volume_march_scene.h"
#include "tests/support/temp_dir.h"
#include "tools/cachegen/png_writer.h"
#include "tools/cachegen/procedural_plume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using KUtils::Color;
using KUtils::Vector;

// Both renders, the written PNG and the stored reference share this size. After a change here the
// size checks on the stored image fail until a new reference is written.
const int kWidth = 96;
const int kHeight = 64;
const int kPlumeSide = 48;
// Not a unit vector: its squared length is 1.25. Both renders get it exactly as it stands.
const Vector kTowardsSun(-0.5f, -0.6f, 0.8f);
const Color kSun(1.0f, 0.95f, 0.9f);

// Frame 9 of a ten-frame sample cache of kPlumeSide^3 cells.
CindralFrameData* loadSamplePlume(const std::string& folder) {
    cachegen::PlumeOptions options;
    options.size = {{kPlumeSide, kPlumeSide, kPlumeSide}};
    std::string error;
    if (!cachegen::writePlumeSequence(folder, 0, 10, options, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    CindralFrameData* frame = new CindralFrameData();
    const std::string path = folder + "/" + cachegen::plumeFileName(9);
    // The frame is acquired only after the import returned 0. On failure the object is deleted
    // here and the caller gets null; on success the caller must give it back with
    // releaseFrameData.
    if (ImportQer(path.c_str(), frame, true, false, nullptr) != 0 || !acquireFrameData(frame)) {
        ADD_FAILURE() << "cannot read " << path;
        delete frame;
        return nullptr;
    }
    return frame;
}

// Holds two shaders set up from one frame: primitive is marched by the renderer, direct by the
// core's marcher. The frame is borrowed and must outlive this object.
class PlumeRender {
public:
    explicit PlumeRender(CindralFrameData* frame, int threads) : frame_(frame) {
        emission_.resize(8000);
        for (size_t i = 0; i < emission_.size(); ++i) {
            // The first twentieth of the table stays black, then t climbs towards 1. Entry 4200
            // gives (0.525 - 0.05) / 0.95 = 0.5, so its colour is (3, 1, 0.1875): red leads and
            // blue comes last.
            const float t = std::max(0.0f, (float(i) / 8000.0f - 0.05f) / 0.95f);
            emission_[i] = Color(6.0f * t, 4.0f * t * t, 1.5f * t * t * t);
        }
        KUtils::SequenceSettings& s = renderer.getSettings();
        s.threadCount = threads;
        // A camera ray takes one hit per march step, so a low limit would end the ray inside the
        // plume.
        s.maxTranspLevels = 1 << 20;
        s.progressLine = 0;
        sun.reset(new KUtils::DirectionalLight(kTowardsSun, KUtils::AColor(kSun.r, kSun.g, kSun.b, 1)));
        renderer.addLight(sun.get());
        // The chain stops at the first failure, so a null frame never reaches prepare, and the
        // primitive joins the renderer only once both shaders are set up. Only direct carries the
        // atmospheric flag, because the camera would not see a primitive that has it.
        ready = frame_ && prepare(primitive, 0) && prepare(direct, VolumeShader::kFlagAtmospheric) &&
                fixtures::beginVolumeRender(primitive, renderer);
        // One camera, framed on the volume at an aspect of 1.5, serves both renders; otherwise
        // their pixels could not be compared one by one.
        camera = march_support::frameVolume(&direct, float(kWidth) / float(kHeight));
        renderer.getView() =
            fixtures::pinholeView(camera.eye, camera.forward, camera.right, camera.up, camera.tanHalfHeight, kWidth,
                                  kHeight);
    }
    ~PlumeRender() {
        // The primitive leaves the renderer before its shader data is released. The members,
        // emission_ included, are still alive while this body runs.
        fixtures::endVolumeRender(primitive, renderer);
        primitive.releaseVolumeShader();
        direct.releaseVolumeShader();
    }

    std::vector<Color> throughRenderer() {
        KUtils::Image image;
        std::vector<Color> out;
        // A failed render gives an empty vector, which the caller can tell by its size.
        if (!renderer.render(image)) return out;
        out.resize(size_t(kWidth) * kHeight);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = Color(image.rgba[4 * i], image.rgba[4 * i + 1], image.rgba[4 * i + 2]);
        return out;
    }
    std::vector<Color> throughCore(int threads) {
        return march_support::renderDirectional(&direct, camera, kWidth, kHeight, kTowardsSun, kSun, threads);
    }

    KUtils::KeltoRenderer renderer;
    VolumeShaderKelto primitive, direct;
    std::unique_ptr<KUtils::DirectionalLight> sun;
    march_support::Camera camera;
    bool ready = false;

private:
    bool prepare(VolumeShaderKelto& shader, uint32_t flags) {
        fixtures::bindToRenderer(shader, renderer);
        fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame_);
        setup.slotChannel[VolumeShader::kSlotDiffuse] = 0;
        VolumeRenderSettings& s = setup.settings;
        s.fireOpacityMode = 1;
        s.channelMask = 0x5;  // temperature and smoke
        s.constantColor = Color(0.7f, 0.7f, 0.75f);
        s.smokeLogTransmittance = -0.5f;
        s.renderStep = 1.0f;
        s.shadowStep = 2.0f;
        s.skipThreshold = 0.0f;
        s.scatterMode = 1;
        s.brdfScatterNoGI = 1.0f;
        setup.renderFlags = VolumeShader::kFlagEmission | VolumeShader::kFlagDiffuse | flags;
        if (!fixtures::prepareShader(shader, setup)) return false;
        // Both shaders point into the same table without owning it, so emission_ must be filled
        // before prepare runs and not resized afterwards.
        shader.emissionCurve = emission_.data();
        shader.giFlags |= 0x10;
        return true;
    }

    CindralFrameData* frame_;
    std::vector<Color> emission_;
};

std::string goldenPath(const char* name) { return std::string(EMBERON_SOURCE_DIR) + "/tests/render/golden/" + name; }

TEST(PlumeThroughRenderer, MatchesTheCoreRenderAndTheStoredImage) {
    test_support::TempDir dir;
    CindralFrameData* frame = loadSamplePlume(dir.path());
    ASSERT_NE(frame, nullptr);
    {
        // The inner block destroys the scene before the frame is released below.
        PlumeRender scene(frame, 4);
        ASSERT_TRUE(scene.ready);
        const std::vector<uint32_t> viaRenderer = march_support::toPixels(scene.throughRenderer());
        const std::vector<uint32_t> viaCore = march_support::toPixels(scene.throughCore(4));
        ASSERT_EQ(viaRenderer.size(), size_t(kWidth) * kHeight);
        EXPECT_EQ(scene.renderer.badEventCount(), 0);
        // Written to the working directory ahead of the comparisons, so the picture is there to
        // look at when one of them fails.
        const std::string out = (std::filesystem::current_path() / "plume_kelto_96x64.png").string();
        EXPECT_TRUE(cachegen::writePng(out, kWidth, kHeight, viaRenderer.data())) << out;
        std::printf("plume through the renderer: %s\n", out.c_str());

        // The two marchers differ only where shadow rays start and stop.
        const march_support::Difference d = march_support::compare(viaRenderer, viaCore);
        std::printf("renderer vs core marcher: mean %.3f max %d (8-bit steps)\n", d.meanAbs, d.maxAbs);
        EXPECT_GE(d.maxAbs, 0);
        EXPECT_LE(d.meanAbs, 0.5);

        // Fire and lit smoke are there.
        int fire = 0, smoke = 0;
        for (uint32_t p : viaRenderer) {
            // Red is the low byte and blue the third. With red 200 and blue 32 a pixel counts as
            // fire, since 200 > 92. No pixel counts as both, as fire needs a gap above 60 and
            // smoke one below 40.
            const int r = p & 0xFF, b = (p >> 16) & 0xFF;
            if (r > 150 && r > b + 60) ++fire;
            if (b > 40 && std::abs(r - b) < 40) ++smoke;
        }
        EXPECT_GT(fire, 20);
        EXPECT_GT(smoke, 100);

        // EMBERON_UPDATE_GOLDEN=1 stores this run's image as the new reference.
        const std::string golden = goldenPath("plume_kelto_96x64.png");
        if (const char* update = std::getenv("EMBERON_UPDATE_GOLDEN")) {
            // Only the exact value 1 overwrites the reference. The checks below still run then, on
            // the file just written.
            if (std::strcmp(update, "1") == 0) {
                ASSERT_TRUE(cachegen::writePng(golden, kWidth, kHeight, viaRenderer.data()));
            }
        }
        int w = 0, h = 0;
        std::vector<uint32_t> stored;
        ASSERT_TRUE(cachegen::readPng(golden, &w, &h, &stored)) << golden;
        ASSERT_EQ(w, kWidth);
        ASSERT_EQ(h, kHeight);
        // Float noise of other compilers and libraries only.
        const march_support::Difference g = march_support::compare(viaRenderer, stored);
        // Limits the largest difference, because a mean over 6144 pixels would hide a few wrong
        // ones.
        EXPECT_LE(g.maxAbs, 2) << "mean " << g.meanAbs;
    }
    releaseFrameData(frame);
}

}  // namespace
