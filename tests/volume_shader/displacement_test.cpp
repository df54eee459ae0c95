// The displacement pass: the cosine spectrum (padded sizes, exact inverse),
// the modes and their grids, progress, aborts and shortages.
#include "kelto_render_max/volume_shader/cos_spectrum.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using KUtils::Vector;
using fixtures::ShaderSetup;
using fixtures::TestVolumeShader;

// The seed is fixed, so a failing grid can be reproduced. The first factor is widened to size_t,
// which keeps the whole product out of int arithmetic.
std::vector<float> randomGrid(const int size[3], unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(size_t(size[0]) * size[1] * size[2]);
    for (float& x : v) x = u(rng);
    return v;
}

TEST(CosSpectrum, PadsToPowersOfTwoAndInvertsExactly) {
    test_support::LogCapture log;
    struct Case {
        // Each axis is padded on its own to the next power of two, and a side that already is one
        // stays: 17 x 2 x 9 becomes 32 x 2 x 16.
        int size[3];
        int padded[3];
    } cases[] = {{{100, 60, 40}, {128, 64, 64}}, {{1, 1, 1}, {1, 1, 1}}, {{17, 2, 9}, {32, 2, 16}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size[0]);
        const std::vector<float> grid = randomGrid(c.size, 7);
        CDLUtils::CosSpectrum<3> s;
        ASSERT_TRUE(s.setup(grid.data(), c.size));
        for (int a = 0; a < 3; ++a) EXPECT_EQ(s.size[a], c.padded[a]);
        EXPECT_EQ(s.total, (long long)c.padded[0] * c.padded[1] * c.padded[2]);
        // The z stride is one padded x-y layer, 128 * 64 = 8192 for the first case, so
        // coefficients are laid out over the padded sizes and not the caller's.
        EXPECT_EQ(s.stride[2], (long long)c.padded[0] * c.padded[1]);
        // 99 lies outside the random range of -1 to 1, so a cell that readBack left unwritten
        // would show up as a large error.
        std::vector<float> back(grid.size(), 99.0f);
        ASSERT_TRUE(s.readBack(back.data(), c.size));
        double worst = 0.0;
        for (size_t i = 0; i < grid.size(); ++i) worst = std::fmax(worst, std::fabs(back[i] - grid[i]));
        EXPECT_LT(worst, 1e-5);
    }
}

TEST(CosSpectrum, ConstantGridHasOnlyTheMeanAndSurvivesTheFilter) {
    test_support::LogCapture log;
    const int size[3] = {16, 8, 4};
    std::vector<float> grid(16 * 8 * 4, 2.5f);
    CDLUtils::CosSpectrum<3> s;
    ASSERT_TRUE(s.setup(grid.data(), size));
    // Coefficient 0 holds the mean itself, 2.5, and not the sum over the 512 cells, which would be
    // 1280. The sides are powers of two, so no padding takes part.
    EXPECT_NEAR(s.get(0), 2.5f, 1e-5f);
    for (long long i = 1; i < s.total; ++i) ASSERT_NEAR(s.get(i), 0.0f, 1e-5f) << i;
    // The filter has to leave coefficient 0 unscaled, or the constant would come back as another
    // value.
    s.lowPass(0.0063325744f);
    std::vector<float> back(grid.size());
    ASSERT_TRUE(s.readBack(back.data(), size));
    for (float v : back) ASSERT_NEAR(v, 2.5f, 1e-5f);
}

TEST(CosSpectrum, RefusesSizesItCannotPad) {
    test_support::LogCapture log;
    const float one = 1.0f;
    // The grid pointer leads to a single float, so setup has to refuse these sizes before it reads
    // the cells they ask for.
    const int sizes[][3] = {{0, 4, 4}, {4, -1, 4}, {1 << 30, 1, 1}};
    for (const auto& size : sizes) {
        CDLUtils::CosSpectrum<3> s;
        EXPECT_FALSE(s.setup(&one, size));
        EXPECT_EQ(s.data.count, 0);
    }
}

// A shader with the surface channel (cache channel 1 in slot 3) of a dense
// frame whose cells are value(x, y, z).
class DisplacementTest : public ::testing::Test {
protected:
    void prepare(const int size[3], const std::function<float(int, int, int)>& value, float level, int mode) {
        frame_ = fixtures::makeDenseFrame(size, {GridChannels::ChT},
                                              [&](int, int x, int y, int z) { return value(x, y, z); });
        ASSERT_NE(frame_, nullptr);
        ShaderSetup setup;
        setup.frame = frame_;
        setup.slotChannel[VolumeShader::kSlotSurface] = GridChannels::ChT;
        setup.settings.surfaceLevel = level;
        setup.settings.displacementMode = mode;
        setup.settings.sampler = 1;
        ASSERT_TRUE(fixtures::prepareShader(shader_, setup));
        shader_.progress = &progress_;
    }
    // The shader is released before the frame it was prepared from. Tests that release both
    // themselves set frame_ to null, so the frame is not released twice, while the shader's
    // release has to bear being repeated.
    void TearDown() override {
        shader_.releaseVolumeShaderInternal();
        if (frame_) releaseFrameData(frame_);
    }
    bool displaced() const { return (shader_.renderFlags & VolumeShader::kFlagDisplaced) != 0; }
    // x runs fastest, then y, then z. In the 12 x 10 x 14 grid, cell(5, 3, 6) is 5 + 12 * (3 + 10
    // * 6) = 761.
    long long cell(int x, int y, int z) const {
        return x + (long long)shader_.gridSize[0] * (y + (long long)shader_.gridSize[1] * z);
    }

    test_support::LogCapture log_;
    // Declared before the shader, which keeps a pointer to it, so it is destroyed after the
    // shader.
    fixtures::RecordingProgress progress_;
    TestVolumeShader shader_;
    CindralFrameData* frame_ = nullptr;
};

// The maps ignore their arguments, so a whole grid gets one uniform displacement and the expected
// sources can be worked out by hand.
KUtils::AColor zeroMap(const Vector&, const Vector&) { return KUtils::AColor(0, 0, 0, 1); }
KUtils::AColor shiftXMap(const Vector&, const Vector&) { return KUtils::AColor(1, 0, 0, 1); }
KUtils::AColor greyMap(const Vector&, const Vector&) { return KUtils::AColor(0.5f, 0.5f, 0.5f, 1); }

const int kSmall[3] = {12, 10, 14};
// Layer 6 holds 600 and layer 7 holds 700, so a level of 650 puts the surface at z = 6.5. The
// highest value in the small grid is 1300, at z = 13.
float risingZ(int, int, int z) { return float(z) * 100.0f; }

// The modes that build no grids, one case each: whether displacement is
// active afterwards and what is left of grids that held entries before.
TEST_F(DisplacementTest, ModesThatBuildNoGrids) {
    // The level of 1e6 lies far above the grid's highest value, so no cell is inside. Where a
    // count is 0 before and after, the row checks that nothing was built.
    const struct Case {
        const char* what;
        int mode;
        float level;
        bool map;
        int sourcesBefore, normalsBefore;
        bool active;
        int sourcesAfter, normalsAfter;
    } cases[] = {
        {"mode 0 with the map builds nothing and activates", 0, 650.0f, true, 3, 0, true, 0, 0},
        {"without the map the grids are emptied", 1, 650.0f, false, 0, 3, false, 0, 0},
        {"mode 1 without inside cells", 1, 1e6f, true, 0, 0, true, 0, 0},
        {"mode 3 keeps the grids", 3, 650.0f, true, 4, 0, true, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare(kSmall, risingZ, c.level, c.mode);
        if (c.map) shader_.textures[VolumeShader::kTexDisplacement] = greyMap;
        // The entries only make the grids non-empty. Their values don't matter, as the counts
        // alone are compared.
        Vector v(1, 2, 3);
        if (c.sourcesBefore) {
            ASSERT_TRUE(shader_.displacementSource.setSize(c.sourcesBefore, &v));
        }
        if (c.normalsBefore) {
            ASSERT_TRUE(shader_.displacementNormals.setSize(c.normalsBefore, &v));
        }
        // False means the pass was not stopped. It is also the result without a map, so whether
        // displacement is active has to be read from the flag.
        EXPECT_FALSE(shader_.prepareDisplacement(false));
        EXPECT_EQ(displaced(), c.active);
        EXPECT_EQ(shader_.displacementSource.count, c.sourcesAfter);
        EXPECT_EQ(shader_.displacementNormals.count, c.normalsAfter);
        shader_.releaseVolumeShaderInternal();
        // Without this reset the second row, which has no map, would still see the grey map of the
        // first.
        shader_.textures[VolumeShader::kTexDisplacement] = nullptr;
        shader_.displacementSource.freeData();
        shader_.displacementNormals.freeData();
        releaseFrameData(frame_);
        frame_ = nullptr;
    }
}

TEST_F(DisplacementTest, ModeOneNormalsOfAPlanePointDownAndSourcesLieOnIt) {
    // Inside above z = 6.5.
    prepare(kSmall, risingZ, 650.0f, 1);
    shader_.textures[VolumeShader::kTexDisplacement] = greyMap;
    // With true the pass opens no progress slot, while the tests below that pass false in mode 1
    // see four.
    EXPECT_FALSE(shader_.prepareDisplacement(true));
    EXPECT_TRUE(displaced());
    const long long n = shader_.cellCount();
    ASSERT_EQ(shader_.displacementSource.count, n);
    ASSERT_EQ(shader_.displacementNormals.count, n);
    // These are the two layers next to the surface at 6.5. Values grow with z and inside is above,
    // so the outward normal is (0, 0, -1).
    for (int z : {6, 7})
        for (int y = 0; y < kSmall[1]; ++y)
            for (int x = 0; x < kSmall[0]; ++x) {
                const Vector nrm = shader_.displacementNormals.data[cell(x, y, z)];
                const Vector src = shader_.displacementSource.data[cell(x, y, z)];
                ASSERT_NEAR(nrm.x, 0.0f, 1e-3f) << x << " " << y << " " << z;
                ASSERT_NEAR(nrm.y, 0.0f, 1e-3f);
                ASSERT_NEAR(nrm.z, -1.0f, 1e-3f);
                ASSERT_NEAR(src.z, 6.5f, 1.0f);
            }
    // No progress slot was opened.
    EXPECT_EQ(progress_.opens(), 0);
}

TEST_F(DisplacementTest, ModeOneReportsEachPassEveryTenThousandCells) {
    const int size[3] = {30, 30, 30};  // 27000 cells
    // The level lies halfway between layers 14 and 15, so the surface runs through the middle of
    // the grid.
    prepare(size, risingZ, 1450.0f, 1);
    shader_.textures[VolumeShader::kTexDisplacement] = greyMap;
    EXPECT_FALSE(shader_.prepareDisplacement(false));
    const int n = 27000;
    // The four passes share one range of 27000, a quarter each. A pass over cells reports at cells
    // 0, 10000 and 20000, scaled by 1/4: pass 1 gives 0, 2500, 5000 and pass 2 gives 6750, 9250,
    // 11750.
    std::vector<int> expected = {0, 2500, 5000, n / 4, n / 4 + 2500, n / 4 + 5000};
    // Pass 3 reports six equal steps of 1125 after the work of each, from 14625 to 20250. Pass 4
    // then starts at 20250 again, so that value appears twice in a row.
    for (int k = 1; k <= 6; ++k) expected.push_back(n / 2 + k * (n / 24));
    for (int i : {0, 10000, 20000}) expected.push_back(3 * (n / 4) + i / 4);
    const auto values = progress_.progressValues();
    EXPECT_EQ(std::vector<int>(values.begin(), values.end()), expected);
    for (int t : progress_.totals()) EXPECT_EQ(t, n);
    const auto texts = progress_.statusTexts();
    ASSERT_EQ(texts.size(), 4u);
    for (int p = 0; p < 4; ++p)
        EXPECT_EQ(std::string(texts[p].c_str()),
                  "Calculating displacement (level 2), pass " + std::to_string(p + 1));
    EXPECT_EQ(progress_.opens(), 4);
}

TEST_F(DisplacementTest, ModeOneStopsOnAnyAbortWithEmptyGridsAndNoLeaks) {
    const int size[3] = {30, 30, 30};
    prepare(size, risingZ, 1450.0f, 1);
    shader_.textures[VolumeShader::kTexDisplacement] = greyMap;
    // The same grid makes 3 + 3 + 6 + 3 = 15 reports in the test above, so each of them gets its
    // turn as the one that aborts.
    for (int k = 1; k <= 15; ++k) {
        SCOPED_TRACE(k);
        test_support::LiveBlocks blocks;
        progress_.abortAfterUpdates(k);
        EXPECT_TRUE(shader_.prepareDisplacement(false));
        EXPECT_FALSE(displaced());
        EXPECT_EQ(shader_.displacementSource.count, 0);
        EXPECT_EQ(shader_.displacementNormals.count, 0);
        // Both arrays are freed before the block count is compared, so a block still alive then
        // would be one the pass itself left behind.
        shader_.displacementSource.freeData();
        shader_.displacementNormals.freeData();
        blocks.expectLeakFree();
    }
}

TEST_F(DisplacementTest, ShortagesStopEveryModeWithEmptyGridsAndNoLeaks) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        shader_.releaseVolumeShaderInternal();
        if (frame_) releaseFrameData(frame_);
        frame_ = nullptr;
        prepare(kSmall, risingZ, 650.0f, mode);
        shader_.textures[VolumeShader::kTexDisplacement] = greyMap;
        bool completed = false;
        // Each round lets one more allocation succeed before the failure, until a round runs
        // through without meeting it.
        for (int skip = 0; skip < 400 && !completed; ++skip) {
            test_support::LiveBlocks blocks;
            const int64_t failedBefore = kelto_test::stats().failedAllocs;
            bool stopped;
            {
                // The scope covers the pass alone, so allocations made by the checks can't use up
                // the failure.
                kelto_test::FaultScope fault(1, skip);
                stopped = shader_.prepareDisplacement(true);
            }
            const bool hit = kelto_test::stats().failedAllocs != failedBefore;
            // A shortage the job system absorbs (its registry) still ends
            // with complete grids; any other stops with empty ones.
            const long long expected = stopped ? 0 : shader_.cellCount();
            EXPECT_EQ(shader_.displacementSource.count, expected) << skip;
            // Mode 2 builds no normals, so their count is 0 even when the run completes.
            EXPECT_EQ(shader_.displacementNormals.count, mode == 1 ? expected : 0) << skip;
            EXPECT_EQ(displaced(), !stopped) << skip;
            // The counter did not move, so skip has passed the last allocation of the run. Nothing
            // failed, and the pass must have finished.
            if (!hit) {
                completed = true;
                EXPECT_FALSE(stopped);
            }
            // The flag is cleared by hand, so that displaced() in the next round can't report the
            // result of this one.
            shader_.renderFlags &= ~uint32_t(VolumeShader::kFlagDisplaced);
            shader_.displacementSource.freeData();
            shader_.displacementNormals.freeData();
            blocks.expectLeakFree();
        }
        EXPECT_TRUE(completed);
    }
}

TEST_F(DisplacementTest, ModeTwoInverseMap) {
    // The source is the place whose content shows up in cell x, so it lies against the shift: x -
    // shift * multiplier. A shift of 1 gives 5 - 1 = 4, and a multiplier of 0.25 gives 4.75. No
    // cell lands on x = 0, so it takes source 0 of its neighbour at x = 1, less the shift of 1,
    // which is -1.
    struct Case {
        KUtils::AColor (*map)(const Vector&, const Vector&);
        float multiplier;
        int x;
        float sourceX;
    } cases[] = {
        {zeroMap, 1.0f, 0, 0.0f},  {zeroMap, 1.0f, 5, 5.0f},  {shiftXMap, 1.0f, 5, 4.0f},
        {shiftXMap, 1.0f, 0, -1.0f},  // no landing: the neighbour's, shifted back
        {shiftXMap, 0.25f, 5, 5.0f - 0.25f},
    };
    // One prepared shader serves all cases, so each run has to replace the sources of the one
    // before.
    prepare(kSmall, risingZ, 650.0f, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        shader_.textures[VolumeShader::kTexDisplacement] = c.map;
        shader_.settings.displacementMultiplier = c.multiplier;
        EXPECT_FALSE(shader_.prepareDisplacement(false));
        EXPECT_TRUE(displaced());
        ASSERT_EQ(shader_.displacementSource.count, shader_.cellCount());
        EXPECT_EQ(shader_.displacementNormals.count, 0);
        for (int z = 0; z < kSmall[2]; z += 3)
            for (int y = 0; y < kSmall[1]; y += 3) {
                const Vector s = shader_.displacementSource.data[cell(c.x, y, z)];
                ASSERT_NEAR(s.x, c.sourceX, 1e-5f);
                // The maps shift along x at most, so y and z have to come back exactly.
                ASSERT_EQ(s.y, float(y));
                ASSERT_EQ(s.z, float(z));
            }
    }
    // Mode 2 reports no progress, even though false was passed in each run.
    EXPECT_EQ(progress_.updates(), 0);
}

}  // namespace
