// Channel sampling of a volume against a slow reference written from the
// sampling formulas, on dense frames and on sparse frames imported through
// openvdbio; texture coordinates, displacement, the motion-blur shift, cell
// weights and the self-illumination map.
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/cache/grid_samplers.h"
#include "tools/fixtures/procedural_grids.h"
#include "tests/support/temp_dir.h"
#include "tools/fixtures/test_volume_shader.h"
#include "tests/support/reference_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using KUtils::Transform;
using KUtils::Vector;
using sampling_reference::Grid;
using fixtures::ShaderSetup;
using fixtures::TestVolumeShader;
typedef VolumeShader::Sample Sample;

const uint32_t kNoRemap = VolumeShader::kSampleNoRemap, kNoDisplacement = VolumeShader::kSampleNoDisplacement;
// Puts a three-bit wrap mask in its place within the sample mask; expected() takes the same three
// bits out again.
uint32_t wrap(uint32_t bits) { return bits << VolumeShader::kSampleWrapShift; }

// The channels of the reference frames and the slots they go to.
const int kSlotChannels[][2] = {
    {0, GridChannels::ChT},     {1, GridChannels::ChFuel},
    {2, GridChannels::ChSmoke}, {3, GridChannels::ChWaveletEnergy},
    {4, GridChannels::ChRed},   {5, GridChannels::ChGreen},
    {6, GridChannels::ChBlue},  {12, GridChannels::ChTexU},
    {13, GridChannels::ChTexV}, {14, GridChannels::ChTexW},
};

// Depends on both the coordinates and the point, so passing either one wrongly changes the result.
// For uvw (0.5, 0.25, 0.75) and p.y = 1 the colour is (1, 0.6, 0.5), whose average is 0.7.
KUtils::AColor surfaceTexture(const Vector& uvw, const Vector& p) {
    return KUtils::AColor(uvw.x * 2.0f, 0.5f + 0.1f * p.y, uvw.z - uvw.y, 1.0f);
}

// What the reference knows of a prepared shader.
struct Reference {
    int n[3];
    Grid slots[VolumeShader::kChannelSlots];
    // False for a slot whose channel the frame lacks; its grid is then never read.
    bool attached[VolumeShader::kChannelSlots] = {};
    VolumeShader::ChannelRemap remaps[VolumeShader::kRemaps];
    bool surfaceFromTexture = false;

    double sample(int slot, int order, int wrapMask, const Vector& p) const {
        const float q[3] = {p.x, p.y, p.z};
        return sampling_reference::reference(slots[slot], order, wrapMask, q);
    }

    // Slot 12 alone decides for all three texture slots, so they must be attached together. They
    // are read with wrap mask 0, whatever the sample's own mask says.
    Vector texCoords(const Vector& p, int order) const {
        // Without texture channels the coordinate is the point over the grid size: (1, 2, 3) in a
        // 4 x 4 x 4 grid gives (0.25, 0.5, 0.75).
        if (!attached[12]) return Vector(p.x / float(n[0]), p.y / float(n[1]), p.z / float(n[2]));
        return Vector(float(sample(12, order, 0, p)), float(sample(13, order, 0, p)),
                      float(sample(14, order, 0, p)));
    }

    // The sample record of p, step by step from the formulas.
    Sample expected(const Vector& p, uint32_t mask, int order) const {
        Sample s;
        for (float& v : s.values) v = 0.0f;
        s.gridPosition = p;
        s.texCoords = texCoords(p, order);
        // An empty mask still gets its position and texture coordinates; only the values stay 0.
        if (mask == 0) return s;
        const int wrapMask = int((mask >> VolumeShader::kSampleWrapShift) & 7);
        const float q[3] = {p.x, p.y, p.z};
        for (int i = 0; i < VolumeShader::kSampleValues; ++i) {
            if (!(mask & (1u << i)) || !attached[i]) continue;
            double v = sample(i, order, wrapMask, p);
            // Only order 1 weights the slots from 4 on, and it does so whenever slot 2 has a grid,
            // even if the mask does not ask for bit 2. Mask 0x71 covers that case.
            if (i >= 4 && order == 1 && attached[2]) {
                // Colour weighted by the opacity source; 0 without weight.
                if (!sampling_reference::weightedReference(slots[i], slots[2], wrapMask, q, v)) v = 0.0;
            }
            s.values[i] = float(v);
        }
        // Applies to each selected slot, attached or not: an empty slot goes from 0 to 0 * scale +
        // offset, which is the offset.
        if (!(mask & kNoRemap))
            for (int i = 0; i < VolumeShader::kRemaps; ++i)
                if (mask & (1u << i)) s.values[i] = s.values[i] * remaps[i].scale + remaps[i].offset;
        // The texture replaces slot 3 and brings its own remap, which kNoRemap does not switch
        // off. This has to follow the loop above, or the value would be remapped twice.
        if (surfaceFromTexture && (mask & 8)) {
            const KUtils::AColor a = surfaceTexture(s.texCoords, p);
            s.values[3] = (a.r + a.g + a.b) / 3.0f * remaps[3].scale + remaps[3].offset;
        }
        return s;
    }
};

void expectSampleNear(const Sample& actual, const Sample& expected, const char* what) {
    for (int i = 0; i < VolumeShader::kSampleValues; ++i) {
        const float e = expected.values[i];
        // The tolerance has a fixed and a relative part: an expected value of 3 allows 0.0004, and
        // one of 0 still allows 0.0001.
        ASSERT_NEAR(actual.values[i], e, 1e-4f + 1e-4f * std::fabs(e)) << what << " value " << i;
    }
    for (int a = 0; a < 3; ++a) {
        ASSERT_NEAR(actual.gridPosition[a], expected.gridPosition[a], 1e-4f) << what << " position " << a;
        ASSERT_NEAR(actual.texCoords[a], expected.texCoords[a], 1e-4f) << what << " texture coordinate " << a;
    }
}

// Mixes three kinds of points in turn: anywhere including outside, strictly within the cell range,
// and exactly on whole or half coordinates, where rounding decides which cells are read.
std::vector<Vector> positions(const int n[3], std::mt19937& rng, int count) {
    std::vector<Vector> out;
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < count; ++i) {
        Vector p;
        for (int a = 0; a < 3; ++a) {
            const float span = float(n[a]) + 4.0f;
            switch (i % 3) {
                case 0:
                    p[a] = -2.0f + span * u(rng);
                    break;  // also outside
                case 1:
                    // Stays between the first and the last cell, so interpolation has neighbours
                    // on both sides.
                    p[a] = float(n[a] - 1) * u(rng);
                    break;
                default:
                    // The indices that come here are 2, 5, 8 and so on, alternately even and odd,
                    // so whole and half coordinates take turns. For 7 cells the whole part runs
                    // from -1 to 9.
                    p[a] = std::floor(-1.0f + span * u(rng)) + 0.5f * float(i % 2);
                    break;
            }
        }
        out.push_back(p);
    }
    return out;
}

class ChannelSampling : public ::testing::Test {
protected:
    // Frames made during a test are entered in this fixture's own array, which lets TearDown count
    // what is left.
    void SetUp() override { setFrameDataArray(&frames); }
    void TearDown() override {
        // The shader goes first, then the references held by the test; only after both can the
        // array be expected to be empty.
        shader.reset();
        for (CindralFrameData* f : held) releaseFrameData(f);
        EXPECT_EQ(frames.count, 0);
        // The array is a member of the fixture, so it must be detached before the fixture is
        // destroyed.
        setFrameDataArray(nullptr);
    }

    // Prepares a shader on frame with the slots of kSlotChannels that the
    // frame has, random remaps, and the reference beside it.
    void prepare(CindralFrameData* frame, uint32_t flags = 0, int sampler = 2) {
        ASSERT_NE(frame, nullptr);
        // Takes over the caller's reference, which TearDown releases; callers must not release the
        // frame themselves.
        held.push_back(frame);
        shader.reset(new TestVolumeShader());
        shader->textures[VolumeShader::kTexSurface] = surfaceTexture;
        ShaderSetup setup;
        setup.frame = frame;
        setup.settings.sampler = sampler;
        setup.renderFlags = flags;
        // Seeded from the grid size, so the remaps are random but repeat on every run: a 7 x 5 x 6
        // grid gives seed 923.
        std::mt19937 rng(frame->gridSize[0] * 131 + frame->gridSize[2]);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (VolumeShader::ChannelRemap& r : setup.remaps) r = VolumeShader::ChannelRemap{u(rng), 1.5f + u(rng)};
        for (int a = 0; a < 3; ++a) ref.n[a] = frame->gridSize[a];
        for (const auto& sc : kSlotChannels) {
            // A missing channel leaves the slot unassigned in the setup and unattached in the
            // reference, so both sides expect it empty. The flags in ref are not cleared here, so
            // a test calls prepare once.
            if (!frame->hasChannel(sc[1])) continue;
            setup.slotChannel[sc[0]] = sc[1];
            ref.attached[sc[0]] = true;
            Grid& g = ref.slots[sc[0]];
            for (int a = 0; a < 3; ++a) g.n[a] = frame->gridSize[a];
            // The reference works on its own flat list of cell values, so sparse and dense frames
            // are checked by the same code.
            g.v = fixtures::cellValues(frame->getChannel(sc[1]));
        }
        for (int i = 0; i < VolumeShader::kRemaps; ++i) ref.remaps[i] = setup.remaps[i];
        ref.surfaceFromTexture = (flags & VolumeShader::kFlagSurfaceTexture) != 0;
        ASSERT_TRUE(fixtures::prepareShader(*shader, setup));
    }

    void compareWithReference(const char* what) {
        // Covers all seven low slots with and without remap, several wrap masks, colour without
        // its opacity bit, and bit 7, for which no grid is attached.
        const uint32_t masks[] = {
            0x7F, 0x7F | kNoRemap, 0x7F | wrap(5), 0x7F | wrap(2) | kNoRemap, 0x08 | wrap(3), 0x71, 0x03 | wrap(4),
            0x04, 0x8000 | 0x7F,   0x80,
        };
        std::mt19937 rng(9);
        const auto points = positions(ref.n, rng, 60);
        // Four orders, ten masks and 60 points make 2400 samples.
        for (int order = -1; order <= 2; ++order)
            for (uint32_t mask : masks)
                for (const Vector& p : points) {
                    SCOPED_TRACE(testing::Message() << what << " order " << order << " mask 0x" << std::hex << mask
                                                    << std::dec << " at " << p.x << ", " << p.y << ", " << p.z);
                    Sample s;
                    shader->sampleChannels(p, s, mask, nullptr, 0.3f, order);
                    // Order -1 stands for the shader's own sampler setting, so the reference has
                    // to be given that order instead.
                    const int used = order == -1 ? shader->settings.sampler : order;
                    expectSampleNear(s, ref.expected(p, mask, used), what);
                    // A fatal assertion only leaves the helper it is in. Without this return the
                    // loops would go on and report every later sample as well.
                    if (HasFailure()) return;
                }
    }

    FrameDataArray frames;
    std::vector<CindralFrameData*> held;
    std::unique_ptr<TestVolumeShader> shader;
    Reference ref;
};

// Random values; the opacity source is 0 or at least 0.1 (its weights).
CindralFrameData* randomDenseFrame(const int n[3], uint32_t seed, bool withColourAndUvw) {
    std::vector<int> channels = {GridChannels::ChT, GridChannels::ChFuel, GridChannels::ChSmoke,
                                 GridChannels::ChWaveletEnergy};
    if (withColourAndUvw)
        channels.insert(channels.end(), {GridChannels::ChRed, GridChannels::ChGreen, GridChannels::ChBlue,
                                         GridChannels::ChTexU, GridChannels::ChTexV, GridChannels::ChTexW});
    return fixtures::makeDenseFrame(n, channels, [seed](int ch, int x, int y, int z) {
        // The value depends only on cell, channel and seed, so the frame is the same in whatever
        // order the cells are filled.
        const uint32_t h = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u) ^ (uint32_t(z) * 83492791u) ^
                           (uint32_t(ch) * 2654435761u) ^ seed;
        // The shift leaves 24 bits, and dividing by 2^24 maps them to 0 up to just below 1, which
        // a float holds exactly.
        const float r = float((h * 2246822519u) >> 8) / 16777216.0f;
        // About three cells in ten become 0 and the others lie between 0.4 and 1.1. The zeros
        // produce places where weighted colours have no weight at all.
        if (ch == GridChannels::ChSmoke) return r < 0.3f ? 0.0f : 0.1f + r;
        if (ch >= GridChannels::ChTexU) return r;
        // Spreads the remaining channels over -2 to 3, so negative values are sampled too.
        return -2.0f + 5.0f * r;
    });
}

TEST_F(ChannelSampling, DenseSamplesMatchTheReference) {
    const int n[3] = {7, 5, 6};
    // Sampler 1 makes order -1 use the weighted colours. The next two tests prepare with samplers
    // 2 and 0, so each setting is reached through -1 once.
    prepare(randomDenseFrame(n, 1, true), 0, 1);
    compareWithReference("dense");
}

TEST_F(ChannelSampling, DenseWithoutColourOrTextureChannels) {
    // Unattached slots read 0; texture coordinates are the point over the
    // grid size; the surface value comes from texture map 3.
    const int n[3] = {4, 6, 5};
    prepare(randomDenseFrame(n, 2, false), VolumeShader::kFlagSurfaceTexture);
    compareWithReference("dense, no colour");
}

TEST_F(ChannelSampling, SparseSamplesMatchTheReference) {
    test_support::TempDir dir;
    const int n[3] = {9, 7, 8};
    CindralFrameData* frame = fixtures::makeSparseBlobs(
        dir.file("blobs.vdb"), n, 5, 3,
        {GridChannels::ChT, GridChannels::ChSmoke, GridChannels::ChRed, GridChannels::ChGreen,
         GridChannels::ChBlue, GridChannels::ChTexU, GridChannels::ChTexV, GridChannels::ChTexW});
    ASSERT_NE(frame, nullptr) << "openvdbio could not be loaded or the import failed";
    // Makes sure the import really kept sparse storage; otherwise the test would only repeat the
    // dense one.
    ASSERT_TRUE(frame->channels[GridChannels::ChSmoke].data->sparse);
    for (int a = 0; a < 3; ++a) ASSERT_EQ(frame->gridSize[a], n[a]);
    prepare(frame, VolumeShader::kFlagSurfaceTexture, 0);
    compareWithReference("sparse");
}

TEST_F(ChannelSampling, ReleasedShadersAndEmptyMasks) {
    // Never prepared, so it has no grid to sample. Even the position comes back as zero, unlike
    // the empty mask on a prepared shader below, which returns the point.
    TestVolumeShader released;
    Sample s;
    // Filled with 5 beforehand, so a 0 afterwards proves that the call wrote it.
    for (float& v : s.values) v = 5.0f;
    released.sampleChannels(Vector(1, 2, 3), s, 0x7F, nullptr, 0.0f);
    for (float v : s.values) EXPECT_EQ(v, 0.0f);
    EXPECT_TRUE(s.gridPosition == Vector(0, 0, 0));
    EXPECT_TRUE(s.texCoords == Vector(0, 0, 0));

    const int n[3] = {4, 4, 4};
    prepare(randomDenseFrame(n, 3, false));
    for (float& v : s.values) v = 5.0f;
    shader->sampleChannels(Vector(1, 2, 3), s, 0, nullptr, 0.0f);
    for (float v : s.values) EXPECT_EQ(v, 0.0f);
    EXPECT_TRUE(s.gridPosition == Vector(1, 2, 3));
    EXPECT_FLOAT_EQ(s.texCoords.z, 0.75f);
    // A mask of only bits outside 0 to 14 fills no values either.
    shader->sampleChannels(Vector(1, 2, 3), s, kNoRemap | wrap(7), nullptr, 0.0f);
    for (float v : s.values) EXPECT_EQ(v, 0.0f);
    // A sampler setting outside 0 to 2 is clamped into that range.
    shader->settings.sampler = 9;
    Sample a, b;
    shader->sampleChannels(Vector(1.3f, 2.2f, 0.6f), a, 0xF, nullptr, 0.0f);
    shader->sampleChannels(Vector(1.3f, 2.2f, 0.6f), b, 0xF, nullptr, 0.0f, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.values[i], b.values[i]);
}

// ---------------------------------------------------------------------------

TEST(CellWeights, KnownPointsAndNonNegativeWeights) {
    TestVolumeShader shader;
    const int size[3] = {5, 4, 3};
    // The weights need nothing but the grid size, so no frame is prepared.
    shader.setGridSize(size);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        Vector p;
        int cell[3];
        float frac[3];
        // One bit per axis that has no upper neighbour: 1 for x, 2 for y, 4 for z.
        int edges;
    };
    // In a 5 x 4 x 3 grid, x = 4.5 lies in the last cell, so its fraction becomes 0 and bit 1 is
    // set. The point (-7, 3, 2) clamps x to 0 and sits on the last y and z cells, giving 2 + 4 =
    // 6. NaN goes to cell 0 and 1e30 to the last cell.
    const Case cases[] = {
        {Vector(4.5f, 0.5f, 0.5f), {4, 0, 0}, {0, 0.5f, 0.5f}, 1},
        {Vector(1.25f, 2.5f, 0.75f), {1, 2, 0}, {0.25f, 0.5f, 0.75f}, 0},
        // Between -1 and 0: the first cell with full weight.
        {Vector(-0.25f, -0.999f, -0.5f), {0, 0, 0}, {0, 0, 0}, 0},
        {Vector(-7.0f, 3.0f, 2.0f), {0, 3, 2}, {0, 0, 0}, 6},
        {Vector(nan, 1e30f, -1e30f), {0, 3, 0}, {0, 0, 0}, 2},
        {Vector(3.999f, 2.0f, 1.0f), {3, 2, 1}, {0.999f, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        float frac[3];
        Vector low;
        int cell[3], edges = -1;
        const long long index = shader.getCellWeights(c.p, frac, low, cell, edges);
        EXPECT_EQ(edges, c.edges) << c.p.x;
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(cell[a], c.cell[a]) << c.p.x << " axis " << a;
            EXPECT_NEAR(frac[a], c.frac[a], 1e-5f) << c.p.x << " axis " << a;
            EXPECT_FLOAT_EQ(low[a], 1.0f - frac[a]);
        }
        // The index runs along x first, then y, then z: cell (1, 2, 0) is 1 + 5 * 2 = 11.
        EXPECT_EQ(index, c.cell[0] + 5LL * (c.cell[1] + 4LL * c.cell[2]));
    }
    // An axis of one cell never has an upper neighbour, also below 0.
    const int flat[3] = {5, 1, 3};
    shader.setGridSize(flat);
    float frac[3];
    Vector low;
    int edges = 0;
    // The cell is (1, 0, 1), and with a single row in y one step in z is 5 cells, so the index is
    // 6. The cell output is optional and may be null.
    EXPECT_EQ(shader.getCellWeights(Vector(1.5f, -0.5f, 1.0f), frac, low, nullptr, edges), 1 + 5);
    EXPECT_EQ(edges, 2);

    // Anywhere: weights in [0, 1], and the corners that exist sum to 1.
    shader.setGridSize(size);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-3.0f, 8.0f);
    for (int i = 0; i < 2000; ++i) {
        const Vector p(u(rng), u(rng), u(rng));
        int cell[3];
        shader.getCellWeights(p, frac, low, cell, edges);
        float total = 0;
        for (int k = 0; k < 8; ++k) {
            // Bit k of a corner means the upper neighbour on that axis. With edges = 1 only
            // corners 0, 2, 4 and 6 are left, and the fraction of 0 on x means that nothing is
            // lost from the sum.
            if (k & edges) continue;
            const float w =
                ((k & 1) ? frac[0] : low.x) * ((k & 2) ? frac[1] : low.y) * ((k & 4) ? frac[2] : low.z);
            ASSERT_GE(w, 0.0f) << p.x << ", " << p.y << ", " << p.z;
            total += w;
        }
        ASSERT_NEAR(total, 1.0f, 1e-5f);
        for (int a = 0; a < 3; ++a) {
            ASSERT_GE(cell[a], 0);
            // Where the edge bit is clear, the cell after this one is read too and must also be
            // inside the grid.
            ASSERT_LT(cell[a] + ((edges >> a) & 1 ? 0 : 1), size[a]);
        }
    }
}

// ---------------------------------------------------------------------------
// Displacement.

KUtils::AColor displacementTexture(const Vector& uvw, const Vector&) {
    // Each component differs in how it follows the coordinates, so swapped axes or components give
    // another offset.
    return KUtils::AColor(0.2f + uvw.x, 0.4f, 0.1f * uvw.z, 1.0f);
}

// Adds a displaced shader on a sphere to the sampling fixture. The modes under test share the map,
// the multiplier 1.5 and the node transform set here.
class Displacement : public ChannelSampling {
protected:
    // A sphere in the surface slot, the rest from a random frame.
    void prepareSphere(int mode) {
        const int n[3] = {12, 12, 12};
        CindralFrameData* frame = fixtures::makeSphere(n, Vector(5.5f, 6.0f, 6.5f), 5.0f, 2.0f,
                                                           {GridChannels::ChWaveletEnergy, GridChannels::ChSmoke});
        prepare(frame, VolumeShader::kFlagDisplaced);
        shader->textures[VolumeShader::kTexDisplacement] = displacementTexture;
        shader->settings.displacementMode = mode;
        shader->settings.displacementMultiplier = 1.5f;
        // Two cells per world unit along x.
        Transform w = fixtures::identityTransform();
        // This scale is the factor 2 in the expected amounts of modes 0 and 1, which move along a
        // normal. Modes 2 and 3 take the offset straight from the map and do not use it.
        w.m[0] = Vector(2, 0, 0);
        shader->setNodeTransforms(w, w, w);
    }

    float surface(const Vector& p) {
        Sample s;
        // Bit 8 selects the surface slot and 0x8000 keeps the point in place; otherwise the value
        // would already contain the displacement it is used to check.
        shader->sampleChannels(p, s, 0x8008, nullptr, 0.0f);
        return s.values[3];
    }
};

TEST_F(Displacement, TextureModeMovesThePointByTheMap) {
    prepareSphere(3);
    const Vector p(3.3f, 4.4f, 5.5f);
    VolumeShader::DisplacementSample d;
    Sample s;
    shader->sampleChannels(p, s, 0x7F, &d, 0.0f);
    const KUtils::AColor a = displacementTexture(Vector(p.x / 12, p.y / 12, p.z / 12), p);
    // The map's colour is subtracted. Here it is about (0.475, 0.4, 0.046), so the offset is about
    // (-0.713, -0.6, -0.069) and x moves from 3.3 to about 2.59.
    const Vector offset = Vector(-a.r, -a.g, -a.b) * 1.5f;
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(d.offset[k], offset[k], 1e-5f);
        EXPECT_NEAR(d.texturePosition[k], p[k] + offset[k], 1e-5f);
        EXPECT_NEAR(s.gridPosition[k], p[k] + offset[k], 1e-5f);
        // Texture coordinates belong to the moved point, not to the one passed in.
        EXPECT_NEAR(s.texCoords[k], (p[k] + offset[k]) / 12.0f, 1e-5f);
    }
    // The values are those of the moved point.
    Sample moved;
    shader->sampleChannels(s.gridPosition, moved, 0x7F | kNoDisplacement, nullptr, 0.0f);
    // Exact equality holds because the second call starts at the reported position and is not
    // displaced again.
    for (int i = 0; i < VolumeShader::kSampleValues; ++i) EXPECT_EQ(s.values[i], moved.values[i]);
    // Mask bit 0x8000 and a shader without the flag do not displace.
    shader->sampleChannels(p, s, 0x7F | kNoDisplacement, nullptr, 0.0f);
    EXPECT_TRUE(s.gridPosition == p);
    shader->renderFlags &= ~uint32_t(VolumeShader::kFlagDisplaced);
    shader->sampleChannels(p, s, 0x7F, nullptr, 0.0f);
    EXPECT_TRUE(s.gridPosition == p);
}

TEST_F(Displacement, WithoutGridsAlongTheSurfaceGradient) {
    prepareSphere(0);
    for (const Vector& p : {Vector(3.2f, 6.1f, 6.4f), Vector(7.5f, 4.0f, 8.25f)}) {
        // Forward differences over one whole cell per axis. The remap's offset cancels in each
        // difference, and the normalisation below removes the length.
        Vector n(surface(p + Vector(1, 0, 0)) - surface(p), surface(p + Vector(0, 1, 0)) - surface(p),
                 surface(p + Vector(0, 0, 1)) - surface(p));
        n = n * (1.0f / std::sqrt(KUtils::dot(n, n)));
        const KUtils::AColor a = displacementTexture(Vector(p.x / 12, p.y / 12, p.z / 12), p);
        // The average of the colour, times the node scale 2 and the multiplier 1.5. These factors
        // cancel the division by 3, so the first point gives 0.467 + 0.4 + 0.053 = 0.92.
        const float amount = 2.0f * (a.r + a.g + a.b) / 3.0f * 1.5f;
        VolumeShader::DisplacementSample d;
        shader->getDisplacement(p, d, 0.0f);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(d.normal[k], n[k], 1e-5f);
            EXPECT_NEAR(d.offset[k], n[k] * amount, 1e-5f);
            EXPECT_NEAR(d.texturePosition[k], p[k], 1e-6f);
        }
        EXPECT_NEAR(d.baseAmount, amount, 1e-5f);
        // Inward: the sphere's value grows towards its centre.
        EXPECT_LT(KUtils::dot(n, p - Vector(5.5f, 6.0f, 6.5f)), 0.0f);
    }
    // Outside the sphere the surface is flat: no displacement.
    VolumeShader::DisplacementSample d;
    // Set to 9 first, so the 0 below must have been written by the call.
    d.baseAmount = 9;
    shader->getDisplacement(Vector(0.5f, 0.5f, 0.5f), d, 0.0f);
    EXPECT_TRUE(d.offset == Vector(0, 0, 0));
    // A zero gradient has no direction to normalise, so the normal must come back as zero rather
    // than NaN.
    EXPECT_TRUE(d.normal == Vector(0, 0, 0));
    EXPECT_EQ(d.baseAmount, 0.0f);
}

TEST_F(Displacement, WithGridsFromTheSourcePositionsAndNormals) {
    prepareSphere(1);
    const long long cells = 12 * 12 * 12;
    const Vector zero(0, 0, 0);
    ASSERT_TRUE(shader->displacementSource.setSize(cells, &zero));
    ASSERT_TRUE(shader->displacementNormals.setSize(cells, &zero));
    const Vector shift(0.1f, 0.2f, 0.3f);
    for (long long i = 0; i < cells; ++i) {
        // Undoes the x-first cell order: index 1000 is cell (4, 11, 6), since 4 + 12 * (11 + 12 *
        // 6) = 1000.
        const Vector cell(float(i % 12), float(i / 12 % 12), float(i / 144));
        // The stored positions grow linearly with the cell, so interpolating between cells gives
        // the point plus the shift exactly.
        shader->displacementSource.data[i] = cell + shift;
        // All normals point along -z but differ in length. The expected +1 in z therefore shows
        // that the result is both turned round and normalised.
        shader->displacementNormals.data[i] = Vector(0, 0, -3.0f - cell.x);
    }
    // Inside, at the last cell of x (its upper corners are left out) and below
    // the first cell: the base is the clamped point plus the shift.
    const Vector points[] = {Vector(2.5f, 3.25f, 4.75f), Vector(11.5f, 1.5f, 1.5f), Vector(-0.5f, 0.25f, 11.0f)};
    // x = 11.5 has no cell above it and falls back to 11, and -0.5 falls back to 0; with the shift
    // the second base is (11.1, 1.7, 1.8).
    const Vector clamped[] = {Vector(2.5f, 3.25f, 4.75f), Vector(11.0f, 1.5f, 1.5f), Vector(0.0f, 0.25f, 11.0f)};
    for (int i = 0; i < 3; ++i) {
        const Vector base = clamped[i] + shift;
        const KUtils::AColor a = displacementTexture(Vector(base.x / 12, base.y / 12, base.z / 12), base);
        const float amount = 2.0f * (a.r + a.g + a.b) / 3.0f * 1.5f;
        VolumeShader::DisplacementSample d;
        shader->getDisplacement(points[i], d, 0.0f);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(d.texturePosition[k], base[k], 1e-5f) << i;
            EXPECT_NEAR(d.normal[k], k == 2 ? 1.0f : 0.0f, 1e-6f) << i;
            EXPECT_NEAR(d.offset[k], k == 2 ? amount : 0.0f, 1e-5f) << i;
        }
    }
    // Mode 2 offsets by the map at the base and leaves normal and amount.
    shader->settings.displacementMode = 2;
    VolumeShader::DisplacementSample d;
    // Values of 7 that mode 2 must leave as they are.
    d.normal = Vector(7, 7, 7);
    d.baseAmount = 7;
    shader->getDisplacement(points[0], d, 0.0f);
    const Vector base = clamped[0] + shift;
    const KUtils::AColor a = displacementTexture(Vector(base.x / 12, base.y / 12, base.z / 12), base);
    // Each axis takes its own colour component, subtracted and scaled by the multiplier alone.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(d.offset[k], -1.5f * (&a.r)[k], 1e-5f);
    EXPECT_EQ(d.baseAmount, 7.0f);
    EXPECT_EQ(d.normal.x, 7.0f);
}

// ---------------------------------------------------------------------------
// The motion-blur shift.

TEST_F(ChannelSampling, MotionBlurShiftsByVelocityAndStopsAtTheCutter) {
    const int n[3] = {10, 10, 10};
    prepare(randomDenseFrame(n, 4, false));
    shader->settings.moving = true;
    shader->settings.frameDuration = 0.5f;
    shader->velocityConstant = Vector(4, -2, 1);  // cells per second
    struct Case {
        float time, duration, centre;
        float frames;  // the sample's time in frames
    };
    // The frame time is (time - 0.5) * duration + centre: (1 - 0.5) * 2 + 0.5 = 1.5 and (0.1 -
    // 0.5) * 0.5 - 0.25 = -0.45. In the first case this would give -0.2, but time 0 switches the
    // shift off.
    const Case cases[] = {
        {0.0f, 1.0f, 0.3f, 0.0f},  // time 0: never
        {0.5f, 1.0f, 0.0f, 0.0f},  // the middle of a centred shutter
        {0.75f, 1.0f, 0.0f, 0.25f}, {1.0f, 2.0f, 0.5f, 1.5f}, {0.1f, 0.5f, -0.25f, -0.45f},
    };
    const Vector p(4.0f, 5.0f, 6.0f);
    for (const Case& c : cases) {
        shader->settings.motionBlurDuration = c.duration;
        shader->settings.motionBlurCenter = c.centre;
        Vector q = p;
        shader->applyMotionBlurOffset(q, c.time);
        // The point moves against the velocity by frame duration times frames. For 0.25 frames the
        // factor is -0.125, so (4, 5, 6) becomes (3.5, 5.25, 5.875).
        const Vector expected = p + shader->velocityConstant * (-0.5f * c.frames);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(q[a], expected[a], 1e-5f) << c.time;
        Sample s;
        // Sampling must apply the same shift itself and take the texture coordinates from the
        // shifted point.
        shader->sampleChannels(p, s, 0x1, nullptr, c.time);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(s.gridPosition[a], expected[a], 1e-5f);
            EXPECT_NEAR(s.texCoords[a], expected[a] / 10.0f, 1e-6f);
        }
    }

    // The motion-blur grid replaces the velocity: the shift is its value
    // times the sample's time in frames.
    shader->settings.motionBlurDuration = 1.0f;
    shader->settings.motionBlurCenter = 0.0f;
    ASSERT_TRUE(shader->motionBlurVelocity.allocate(n));
    // At time 1 the sample lies half a frame from the middle, so the shift is (1, 0, -0.5): added,
    // not subtracted, and without the frame duration.
    for (long long i = 0; i < 1000; ++i) shader->motionBlurVelocity.data->values.data[i] = KUtils::Color(2, 0, -1);
    Vector q = p;
    shader->applyMotionBlurOffset(q, 1.0f);
    EXPECT_NEAR(q.x, p.x + 1.0f, 1e-5f);
    EXPECT_NEAR(q.z, p.z - 0.5f, 1e-5f);
    KUtils::Color c;
    // x = 11 lies outside the 10 cells, where the velocity reads 0.
    shader->sampleMotionBlurVelocity(c, Vector(11, 0, 0));
    EXPECT_EQ(c.r, 0.0f);
    // Released so that the cutter checks below use the constant velocity again.
    shader->motionBlurVelocity.release();

    // A cutter box ending at x = 5 (grid and world coincide): a shift across
    // its face stops on it; one inside goes the whole way.
    fixtures::GizmoMesh gizmo;
    // The other faces are far off at 20 and -20, so only the one at x = 5 can be reached.
    gizmo.addBox(Vector(-20, -20, -20), Vector(5, 20, 20));
    ASSERT_TRUE(gizmo.build());
    shader->gizmoTree = &gizmo;
    shader->velocityConstant = Vector(-6, 0, 0);  // shift +x: 6 * 0.5 * 0.5 * 2 = 3 cells at time 1
    shader->settings.motionBlurDuration = 2.0f;
    // From x = 4 the full shift would end at 7, beyond the face, so the point stops at 5. From x =
    // 1 it ends at 4 and is not cut short.
    q = Vector(4, 5, 6);
    shader->applyMotionBlurOffset(q, 1.0f);
    EXPECT_NEAR(q.x, 5.0f, 1e-4f);
    q = Vector(1, 5, 6);
    shader->applyMotionBlurOffset(q, 1.0f);
    EXPECT_NEAR(q.x, 4.0f, 1e-4f);
    // The gizmo is local to this test while the shader lives until TearDown, so the pointer must
    // not outlast it.
    shader->gizmoTree = nullptr;
}

// ---------------------------------------------------------------------------

TEST(SelfIllumination, ReadsTheMapInsideItOnly) {
    TestVolumeShader shader;
    KUtils::Color c;
    EXPECT_EQ(shader.sampleSelfIllumination(c, Vector(1, 1, 1)).g, 0.0f);  // no map
    const int size[3] = {4, 4, 4};
    ASSERT_TRUE(shader.selfIllumMap.allocate(size));
    // Red follows x and blue follows z, while green is the same everywhere, so it must come out as
    // 0.5 for any weights that sum to 1.
    for (int i = 0; i < 64; ++i)
        shader.selfIllumMap.data->values.data[i] = KUtils::Color(1.0f + float(i % 4), 0.5f, float(i / 16));
    for (int a = 0; a < 3; ++a) shader.selfIllumSize[a] = 4;
    // Map points are grid points divided by 2, so the 4 map cells cover grid coordinates up to 8:
    // 7.9 becomes 3.95 and is inside, 8 becomes 4 and is not.
    shader.selfIllumReduction = 2.0f;
    struct Case {
        Vector p;
        bool inside;
    };
    // The lower border lies at map point -1, not 0, because the integer part of -0.5 is still 0.
    // NaN counts as outside.
    const Case cases[] = {
        {Vector(-1.0f, 0.0f, 0.0f), true},  // map point -0.5: integer part 0
        {Vector(-2.0f, 0.0f, 0.0f), false}, {Vector(3.0f, 7.9f, 5.0f), true},
        {Vector(3.0f, 8.0f, 5.0f), false},  {Vector(std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f), false},
    };
    for (const Case& k : cases) {
        shader.sampleSelfIllumination(c, k.p);
        if (!k.inside) {
            // The colour still holds the result of the case before, so a point outside must
            // overwrite it with black.
            EXPECT_EQ(c.r + c.g + c.b, 0.0f) << k.p.x << ", " << k.p.y;
            continue;
        }
        const float q[3] = {k.p.x / 2, k.p.y / 2, k.p.z / 2};
        float expected[3] = {0, 0, 0};
        // The expected colour comes from the triquadratic sampler called directly at the reduced
        // point, so this checks the scaling and the bounds, not the filter itself.
        sampleTriquadraticColor(&shader.selfIllumMap, q, expected, 1, 1, 0, 0);
        EXPECT_FLOAT_EQ(c.r, expected[0]);
        EXPECT_FLOAT_EQ(c.g, 0.5f);
        EXPECT_FLOAT_EQ(c.b, expected[2]);
    }
}

}  // namespace
