// Grid downsampling on the caller's thread: what a cell contributes in
// either mode, the cutter, and refused parameters.
#include "kelto_render_max/volume_shader/grid_downsampling.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tests/volume_shader/grid_downsampling_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

using downsampling_test::PreparedFire;
using KUtils::Color;

// Checks what downsampleGrid adds to the caller's buffer for a grid of 12 cells a side, small
// enough to work out the sums by hand. A function of channel and cell fills a PreparedFire, some
// tests then set textures, a curve or a cutter, and the output is summed or read cell by cell.
// Buffers start at zero because the call accumulates into them. The later tests cover runs that
// end early: an abort, an allocation failure and refused parameters.
const int kSize[3] = {12, 12, 12};

// One cell of fire f and smoke s, nothing elsewhere.
fixtures::CellValue oneCell(int cx, int cy, int cz, float f, float s) {
    // Captures by value, since the returned function outlives the arguments. Every channel other
    // than smoke gets f.
    return [=](int ch, int x, int y, int z) {
        if (x != cx || y != cy || z != cz) return 0.0f;
        return ch == GridChannels::ChSmoke ? s : f;
    };
}

// At factor 2 source cell 4 falls on destination 2 and cell 5 on 2.5, halfway between two cells.
// Trilinear weights add up to one, so the total over the grid does not depend on how many corners
// share the cell.
TEST(GridDownsampling, OneCellAddsItsMeanColourWithTrilinearWeights) {
    struct Case {
        int cell[3];
        float fire, smoke;
        int opacityMode;
        // Colour times opacity, divided by the 8 source cells of a destination cell. Fire 2 with
        // smoke 0.5 at (5, 5, 5) adds 0.125 in all, 0.015625 to each of its 8 corners.
        float expectRed;  // total red added
        int corners;      // destination cells reached
    } cases[] = {
        {{4, 4, 4}, 1.0f, 1.0f, 0, 1.0f / 8, 1},         // on a destination point
        {{5, 4, 4}, 1.0f, 1.0f, 0, 1.0f / 8, 2},         // between two along x
        {{5, 5, 5}, 2.0f, 0.5f, 0, 2.0f * 0.5f / 8, 8},  // weighted by opacity
        {{4, 4, 4}, 0.0f, 1.0f, 0, 0.0f, 0},             // black adds nothing
        {{4, 4, 4}, 3.0f, 0.005f, 0, 0.0f, 0},           // below the skip threshold
        {{4, 4, 4}, 3.0f, 0.005f, 1, 3.0f / 8, 1},       // opacity ignored
    };
    for (const Case& c : cases) {
        // Prints the cell as three digits, 544 for (5, 4, 4); the four cases at (4, 4, 4) share
        // the label 444.
        SCOPED_TRACE(c.cell[0] * 100 + c.cell[1] * 10 + c.cell[2]);
        VolumeRenderSettings settings;
        settings.fireOpacityMode = c.opacityMode;
        PreparedFire fire(kSize, oneCell(c.cell[0], c.cell[1], c.cell[2], c.fire, c.smoke), settings);
        ASSERT_TRUE(fire.ok);
        const int dest[3] = {6, 6, 6};
        bool result = false;
        const std::vector<float> out =
            downsampling_test::downsampleColour(fire.shader, dest, 2.0f, 1, nullptr, &result);
        EXPECT_TRUE(result);
        float red = 0, green = 0, blue = 0;
        int reached = 0;
        // Three floats per cell, red first. Red alone decides whether a cell was reached.
        for (size_t i = 0; i < out.size(); i += 3) {
            red += out[i];
            green += out[i + 1];
            blue += out[i + 2];
            if (out[i] != 0.0f) ++reached;
        }
        EXPECT_FLOAT_EQ(red, c.expectRed);
        // Green is expected at half of red and blue at a quarter, so the table needs to list only
        // red.
        EXPECT_FLOAT_EQ(green, c.expectRed * 0.5f);
        EXPECT_FLOAT_EQ(blue, c.expectRed * 0.25f);
        EXPECT_EQ(reached, c.corners);
    }
}

// Grey v at the cell (3, 3, 3), clear elsewhere.
KUtils::AColor atCell(const KUtils::Vector& p, float v) {
    // The comparison is exact, so the texture shows only if the shader samples the cell at
    // precisely (3, 3, 3).
    return p == KUtils::Vector(3, 3, 3) ? KUtils::AColor(v, v, v, 1.0f) : KUtils::AColor(0, 0, 0, 1.0f);
}

// Each case puts smoke into one cell and expects a logarithm of transmittance, zero or negative.
// Smoke 2 gives 2 * log(0.5), about -1.386, and a texture multiplier of mean 0.5 halves that. The
// opacity texture of 0.5 gives the mean of three channel logarithms, log(0.125) / 3 = log(0.5).
TEST(GridDownsampling, OpticalDepthOfACell) {
    static float curve[8000];
    // A straight line makes the entry that was read visible in the result: the expected -4 for
    // smoke 0.5 is entry 4000, the middle of the table.
    for (int i = 0; i < 8000; ++i) curve[i] = -float(i) / 1000.0f;
    struct Case {
        const char* name;
        float smoke;
        uint32_t flags;
        bool useCurve;
        fixtures::TextureFunction texture;
        float expect;  // total added, factor 1
    } cases[] = {
        {"transparent", 0.0f, 0, false, nullptr, 0.0f},
        {"smoke factor", 2.0f, 0, false, nullptr, 2.0f * -0.6931472f},
        {"curve", 0.5f, 0, true, nullptr, -4.0f},
        {"texture multiplier of mean 0.5", 2.0f, VolumeShader::kFlagModOpacity, false,
         [](const KUtils::Vector&, const KUtils::Vector&) { return KUtils::AColor(0.2f, 0.5f, 0.8f, 1.0f); },
         2.0f * -0.6931472f * 0.5f},
        {"opacity texture", 1.0f, VolumeShader::kFlagOpacityTexture, false,
         [](const KUtils::Vector&, const KUtils::Vector& p) { return atCell(p, 0.5f); }, std::log(0.125f) / 3.0f},
        // An opaque texel stays a finite depth.
        {"opaque texture", 1.0f, VolumeShader::kFlagOpacityTexture, false,
         [](const KUtils::Vector&, const KUtils::Vector& p) { return atCell(p, 1.0f); },
         std::log(1.0f - (1.0f - 1e-6f))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreparedFire fire(kSize, oneCell(3, 3, 3, 0.0f, c.smoke), VolumeRenderSettings(), c.flags);
        ASSERT_TRUE(fire.ok);
        // Set after the preparation and before the run. Cases without a texture store an empty
        // function here.
        fire.shader.textures[VolumeShader::kTexOpacity] = c.texture;
        if (c.useCurve) fire.shader.opacityCurve = curve;
        std::vector<float> out(size_t(12 * 12 * 12), 0.0f);
        // With factor 1 and equal source and destination sizes, each source cell has a destination
        // cell of its own and nothing is spread.
        EXPECT_TRUE(fire.shader.downsampleGrid(VolumeShader::kDownsampleOpticalDepth, out.data(), nullptr, kSize, kSize,
                                               1.0f, 1.0f, 0, 0, 1, nullptr));
        const float total = std::accumulate(out.begin(), out.end(), 0.0f);
        ASSERT_TRUE(std::isfinite(total));
        // The tolerance has an absolute and a relative part: 1e-4 for an expected 0, 5e-4 for -4.
        EXPECT_NEAR(total, c.expect, 1e-4f * (1.0f + std::fabs(c.expect)));
        // Only the cell itself.
        EXPECT_EQ(out[3 + 12 * (3 + 12 * 3)], total);
    }
}

TEST(GridDownsampling, CutterRemovesCellsOutsideOrInside) {
    fixtures::GizmoMesh gizmo;
    // The faces lie halfway between cell points, so no cell sits on the boundary and rounding
    // cannot decide whether it is cut. In y and z the box holds all 12 cells.
    gizmo.addBox(KUtils::Vector(-0.5f, -0.5f, -0.5f), KUtils::Vector(5.5f, 11.5f, 11.5f));  // x 0 to 5
    ASSERT_TRUE(gizmo.build());
    // Every channel is 1 in every cell, so a zero in the output can come only from the cutter.
    const auto everywhere = [](int, int, int, int) { return 1.0f; };
    for (bool inverted : {false, true}) {
        SCOPED_TRACE(inverted);
        PreparedFire fire(kSize, everywhere, VolumeRenderSettings(),
                          inverted ? uint32_t(VolumeShader::kFlagInvertedGizmo) : 0u, &gizmo);
        ASSERT_TRUE(fire.ok);
        std::vector<float> colour(size_t(12 * 12 * 12) * 3, 0.0f), depth(size_t(12 * 12 * 12), 0.0f);
        ASSERT_TRUE(fire.shader.downsampleGrid(VolumeShader::kDownsampleColour, colour.data(), nullptr, kSize, kSize,
                                               1.0f, 1.0f, 0, 1, 1, nullptr));
        ASSERT_TRUE(fire.shader.downsampleGrid(VolumeShader::kDownsampleOpticalDepth, depth.data(), nullptr, kSize,
                                               kSize, 1.0f, 1.0f, 0, 1, 1, nullptr));
        for (int x = 0; x < 12; ++x) {
            // Reads the row y = 6, z = 6, which crosses the box face between x = 5 and x = 6.
            const size_t i = size_t(x + 12 * (6 + 12 * 6));
            // The inequality acts as an exclusive or: x = 5 is kept by the plain cutter and
            // removed by the inverted one, x = 6 the other way round.
            const bool kept = (x <= 5) != inverted;
            EXPECT_EQ(colour[i * 3] != 0.0f, kept) << x;
            EXPECT_EQ(depth[i] != 0.0f, kept) << x;
        }
    }
}

TEST(GridDownsampling, StopsWhenTheCallbackAborts) {
    PreparedFire fire(kSize, downsampling_test::wavyFire, VolumeRenderSettings());
    ASSERT_TRUE(fire.ok);
    fixtures::RecordingProgress progress;
    progress.setAbort(1);
    const int dest[3] = {6, 6, 6};
    bool result = true;
    downsampling_test::downsampleColour(fire.shader, dest, 2.0f, 1, &progress, &result);
    EXPECT_FALSE(result);
    ASSERT_FALSE(progress.totals().empty());
    // The total counts the 1728 source cells, not the 216 destination cells.
    EXPECT_EQ(progress.totals().front(), 12 * 12 * 12);
}

TEST(GridDownsampling, ShortageEndsWithFailureAndNoLeak) {
    PreparedFire fire(kSize, downsampling_test::wavyFire, VolumeRenderSettings());
    ASSERT_TRUE(fire.ok);
    const int dest[3] = {6, 6, 6};
    // Run without a fault before any blocks are counted, so records made once by a first run are
    // not taken for leaks.
    const std::vector<float> expected = downsampling_test::downsampleColour(fire.shader, dest, 2.0f, 1);
    bool failedOnce = false;
    for (int skip = 0; skip < 20; ++skip) {
        SCOPED_TRACE(skip);
        std::vector<float> out(expected.size(), 0.0f);
        // Made after out, so that the buffer, still alive at the check, does not count as a leak.
        test_support::LiveBlocks blocks;
        bool ok;
        {
            // Each round moves the failing allocation one further. Once skip passes the last
            // allocation of the run, the run succeeds and must give the full grid.
            kelto_test::FaultScope fault(1, skip);
            ok = fire.shader.downsampleGrid(0, out.data(), nullptr, dest, kSize, 2.0f, 8.0f, 0, 1, 4, nullptr);
        }
        blocks.expectLeakFree();
        if (ok)
            EXPECT_EQ(out, expected);
        else
            failedOnce = true;
    }
    EXPECT_TRUE(failedOnce);
}

TEST(GridDownsampling, RefusesBadParameters) {
    PreparedFire fire(kSize, downsampling_test::wavyFire, VolumeRenderSettings());
    ASSERT_TRUE(fire.ok);
    std::vector<float> out(size_t(12 * 12 * 12) * 3, 0.0f);
    // One cell too many on a single axis, or one negative size, must be enough for a refusal.
    const int tooBig[3] = {12, 12, 13}, negative[3] = {6, -1, 6}, dest[3] = {6, 6, 6};
    // Each case spoils one parameter and leaves the others valid, so a refusal can be traced to
    // it. NaN needs its own case because a check such as factor <= 0 is false for it.
    struct Case {
        const char* name;
        int mode;
        float* output;
        const int* dest;
        const int* source;
        float factor;
    } cases[] = {
        {"mode", 1, out.data(), dest, kSize, 2.0f},
        {"no output", 0, nullptr, dest, kSize, 2.0f},
        {"source beyond the grid", 0, out.data(), dest, tooBig, 2.0f},
        {"negative size", 0, out.data(), negative, kSize, 2.0f},
        {"zero factor", 0, out.data(), dest, kSize, 0.0f},
        {"NaN factor", 2, out.data(), dest, kSize, std::nanf("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so an earlier message cannot satisfy a later check.
        test_support::LogCapture log;
        EXPECT_FALSE(
            fire.shader.downsampleGrid(c.mode, c.output, nullptr, c.dest, c.source, c.factor, 8.0f, 0, 1, 1, nullptr));
        EXPECT_NE(log.text().find("[ERROR] Grid downsampling"), std::string::npos);
    }
    // The cases share this buffer, so a refused call that still wrote to it shows up here.
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

}  // namespace
