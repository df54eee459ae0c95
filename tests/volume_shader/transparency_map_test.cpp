// The empty-cell map: which grids get one, which cells it marks empty under
// the opacity and emission settings, that a marked cell never hides smoke
// from the sampler, that sparse grids get the bits of each cell's own block,
// stops, shortages, and maps left from an earlier frame.
#include "kelto_render_max/volume_shader/transparency_map.h"

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/temp_dir.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

using KUtils::Color;
using KUtils::Vector;

// Each case sets up a fresh shader without a frame and reads the number buildTranspMap returns and
// the bit count. The size limits are tried one cell to either side: 4,999,999 cells are turned
// down and 5,000,000 accepted, and with flag 0x10 the step lies between 14,999,999 and 15,000,000.
TEST(TranspMapGrids, OnlyBigInterpolatedPlainGridsGetAMap) {
    struct Case {
        const char* name;
        int size[3];
        uint32_t flags;
        int sampler;
        int optimize;
        bool motionBlur;
        int result;
    };
    // The first row is the reference, 200 * 200 * 125 = 5,000,000 cells. From the nearest-cell row
    // down each row changes one field of it, so a 0 there can be traced to that one setting or
    // flag.
    const Case cases[] = {
        {"5M cells", {200, 200, 125}, 0, 2, 1, false, 2},
        {"5M cells trilinear", {5000000, 1, 1}, 0, 1, 1, false, 2},
        {"one cell short", {4999999, 1, 1}, 0, 2, 1, false, 0},
        {"atmospheric short", {14999999, 1, 1}, 0x10, 2, 1, false, 0},
        {"atmospheric 15M", {15000000, 1, 1}, 0x10, 2, 1, false, 2},
        {"above 1e9", {1000000001, 1, 1}, 0, 2, 1, false, 0},
        {"nearest cell", {200, 200, 125}, 0, 0, 1, false, 0},
        {"optvolpass off", {200, 200, 125}, 0, 2, 0, false, 0},
        {"motion blur", {200, 200, 125}, 0, 2, 1, true, 0},
        {"isosurface", {200, 200, 125}, 0x8, 2, 1, false, 0},
        {"displaced", {200, 200, 125}, 0x20, 2, 1, false, 0},
        {"emission texture", {200, 200, 125}, 0x40, 2, 1, false, 0},
        {"fire opacity texture", {200, 200, 125}, 0x80, 2, 1, false, 0},
        {"diffuse texture", {200, 200, 125}, 0x100, 2, 1, false, 0},
        {"opacity texture", {200, 200, 125}, 0x200, 2, 1, false, 0},
        {"surface texture", {200, 200, 125}, 0x400, 2, 1, false, 0},
        {"flag 0x800000", {200, 200, 125}, 0x800000, 2, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TestVolumeShader shader;
        shader.setGridSize(c.size);
        shader.renderFlags |= c.flags;
        shader.settings.sampler = c.sampler;
        shader.settings.optimizeVolumePasses = c.optimize;
        shader.settings.motionBlur = c.motionBlur;
        // Without channels no cell is looked at: a built map has no bit.
        EXPECT_EQ(shader.buildTranspMap(-1), c.result);
        EXPECT_EQ(shader.transpMap.bitCount, 0);
    }
}

// Exactly the smallest plain grid that gets a map. With one cell less the builds of this fixture
// would be turned down.
const int kSize[3] = {200, 200, 125};  // 5,000,000 cells
// Smoke 300 in box A; fire 0.6 without smoke in box B.
const int kSmokeLo[3] = {20, 20, 20}, kSmokeHi[3] = {39, 39, 39};
const int kFireLo[3] = {120, 120, 60}, kFireHi[3] = {139, 139, 79};
// The smoke and fire probes have at least 9 cells of their own box on every side, and the third
// lies outside both boxes, so a sampler footprint of a cell or two sees one uniform value at each
// probe.
const int kSmokeCell[3] = {30, 30, 30}, kFireCell[3] = {130, 130, 70}, kFarCell[3] = {80, 170, 110};

bool inBox(int x, int y, int z, const int lo[3], const int hi[3]) {
    return x >= lo[0] && x <= hi[0] && y >= lo[1] && y <= hi[1] && z >= lo[2] && z <= hi[2];
}

// The dense frame is made once and shared, because filling 5,000,000 cells through a callback is
// slow. The shader, the curves and the colours belong to one test. Members are public so that the
// lambdas of the case table, which are not members, can change them.
class TranspMapTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        frame_ = fixtures::makeDenseFrame(kSize, {GridChannels::ChT, GridChannels::ChSmoke},
                                              [](int ch, int x, int y, int z) {
                                                  if (ch == GridChannels::ChSmoke)
                                                      return inBox(x, y, z, kSmokeLo, kSmokeHi) ? 300.0f : 0.0f;
                                                  return inBox(x, y, z, kFireLo, kFireHi) ? 0.6f : 0.0f;
                                              });
    }
    static void TearDownTestSuite() {
        if (frame_) releaseFrameData(frame_);
        frame_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(frame_, nullptr);
        fixtures::ShaderSetup setup;
        setup.frame = frame_;
        setup.slotChannel[VolumeShader::kSlotFire] = GridChannels::ChT;
        setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
        // The scale brings smoke 300 to 0.3, which falls near entry 2400 of an 8000-entry curve;
        // the curve cases place their steps around that entry.
        setup.remaps[VolumeShader::kSlotOpacity] = VolumeShader::ChannelRemap{0.0f, 0.001f};
        setup.settings.channelMask = 0x5;
        ASSERT_TRUE(fixtures::prepareShader(shader, setup));
        // The shader is given bare pointers to these arrays, so they have to stay in place until
        // the build is over. Zeros mean no opacity and no emission until a case writes into them.
        curveA.assign(8000, 0.0f);
        curveB.assign(8000, 0.0f);
        colours.assign(8000, Color(0, 0, 0));
    }
    void TearDown() override { shader.releaseVolumeShader(); }

    // Bit index with x running fastest; 200 is the size in x and in y and has to follow kSize.
    // Cell (30, 30, 30) gives 30 + 200 * (30 + 200 * 30) = 1,206,030.
    bool empty(const int cell[3]) const {
        return shader.transpMap.test(cell[0] + 200LL * (cell[1] + 200LL * cell[2]));
    }

    static CindralFrameData* frame_;
    fixtures::TestVolumeShader shader;
    std::vector<float> curveA, curveB;
    std::vector<Color> colours;
};
CindralFrameData* TranspMapTest::frame_ = nullptr;

// Each case builds the map under other settings and reads three probe cells. A log transmittance
// of 0 is clear smoke and empties the cell, while minus infinity and NaN both keep it: a doubtful
// setting costs time but no smoke.
TEST_F(TranspMapTest, EmptinessFollowsTheThresholds) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    typedef std::function<void(TranspMapTest&)> Setup;
    struct Case {
        const char* name;
        Setup setup;
        bool smokeEmpty, fireEmpty;
    };
    const Case cases[] = {
        {"smoke only", [](TranspMapTest&) {}, false, true},
        {"opacity curve zero over the smoke values",
         [](TranspMapTest& t) {
             // Opacity starts at entry 4000, half way up the curve, while the smoke sits near
             // entry 2400, so the curve gives it nothing and the cell counts as empty.
             for (int i = 4000; i < 8000; ++i) t.curveA[size_t(i)] = -1.0f;
             t.shader.opacityCurve = t.curveA.data();
         },
         true, true},
        {"opacity curve reaching the smoke values",
         [](TranspMapTest& t) {
             // Here the step is at 2400 = 0.3 * 8000, the smoke's own place on the curve, so the
             // cell has to be kept. The two cases differ just in where the step lies.
             for (int i = 2400; i < 8000; ++i) t.curveA[size_t(i)] = -1.0f;
             t.shader.opacityCurve = t.curveA.data();
         },
         false, true},
        {"opaque entries (ln 0) in the opacity curve",
         [=](TranspMapTest& t) {
             // Entry 0 stays 0. Cells without smoke read it, and with minus infinity there the
             // fire and far cells would count as full.
             for (int i = 1; i < 8000; ++i) t.curveA[size_t(i)] = -inf;
             t.shader.opacityCurve = t.curveA.data();
         },
         false, true},
        {"clear smoke", [](TranspMapTest& t) { t.shader.settings.smokeLogTransmittance = 0.0f; }, true, true},
        {"opaque smoke", [=](TranspMapTest& t) { t.shader.settings.smokeLogTransmittance = -inf; }, false, true},
        {"smoke factor NaN", [=](TranspMapTest& t) { t.shader.settings.smokeLogTransmittance = nan; }, false,
         true},
        {"emission weighted by smoke",
         [](TranspMapTest& t) { t.shader.renderFlags |= VolumeShader::kFlagEmission; }, false, true},
        {"emission apart from smoke, emission curve",
         [](TranspMapTest& t) {
             t.shader.renderFlags |= VolumeShader::kFlagEmission;
             // With this mode fire shines where there is no smoke, so the emission curve alone
             // keeps the fire cell. Entry 0 stays black, which leaves the far cell, where fire is
             // 0, empty.
             t.shader.settings.fireOpacityMode = 1;
             for (int i = 1; i < 8000; ++i) t.colours[size_t(i)] = Color(1, 0.5f, 0);
             t.shader.emissionCurve = t.colours.data();
         },
         false, false},
        {"emission apart from smoke, no curve or colour",
         [](TranspMapTest& t) {
             t.shader.renderFlags |= VolumeShader::kFlagEmission;
             t.shader.settings.fireOpacityMode = 1;
         },
         false, true},
        {"fire opacity curve",
         [](TranspMapTest& t) {
             t.shader.renderFlags |= VolumeShader::kFlagEmission;
             t.shader.settings.fireOpacityMode = 2;
             for (int i = 1; i < 8000; ++i) t.curveB[size_t(i)] = -2.0f;
             t.shader.fireOpacityCurve = t.curveB.data();
         },
         false, false},
        {"fire opacity mode without its curve keeps the smoke",
         [](TranspMapTest& t) {
             t.shader.renderFlags |= VolumeShader::kFlagEmission;
             // No curve is set, so fire adds nothing to the opacity; the case checks that the
             // smoke still counts and is not lost along with it.
             t.shader.settings.fireOpacityMode = 2;
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest has already run SetUp once, so the shader is released before it is prepared
        // again. Each case then starts from the fixture's settings and not from what the case
        // before it left.
        TearDown();
        SetUp();
        c.setup(*this);
        ASSERT_EQ(shader.buildTranspMap(1), VolumeShader::kTranspBuilt);
        EXPECT_EQ(empty(kSmokeCell), c.smokeEmpty);
        EXPECT_EQ(empty(kFireCell), c.fireEmpty);
        EXPECT_TRUE(empty(kFarCell));
    }
}

// Both ends of the range on one shader. An offset of 1 gives even the cells without smoke some
// opacity, so none can be skipped; that result has its own code and keeps no bits. Clear smoke
// then marks all 5,000,000 cells, which also shows that a build without a map does not stand in
// the way of the next.
TEST_F(TranspMapTest, AllFullOrAllEmpty) {
    shader.remaps[VolumeShader::kSlotOpacity].offset = 1.0f;
    EXPECT_EQ(shader.buildTranspMap(1), VolumeShader::kTranspNoEmptyCell);
    EXPECT_EQ(shader.transpMap.bitCount, 0);

    shader.remaps[VolumeShader::kSlotOpacity].offset = 0.0f;
    shader.settings.smokeLogTransmittance = 0.0f;
    ASSERT_EQ(shader.buildTranspMap(1), VolumeShader::kTranspBuilt);
    ASSERT_EQ(shader.transpMap.bitCount, 5000000);
    for (long long b = 0; b < 5000000; ++b) ASSERT_TRUE(shader.transpMap.test(b)) << b;
}

// Every cell whose sampler footprint meets the smoke is kept, every other
// one is empty, and a skipped sample never has smoke.
TEST_F(TranspMapTest, MarkedCellsNeverHideSmoke) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (int sampler : {1, 2}) {
        SCOPED_TRACE(sampler);
        shader.settings.sampler = sampler;
        ASSERT_EQ(shader.buildTranspMap(1), VolumeShader::kTranspBuilt);
        long long b = 0;
        for (int z = 0; z < kSize[2]; ++z)
            for (int y = 0; y < kSize[1]; ++y)
                for (int x = 0; x < kSize[0]; ++x, ++b) {
                    const int c[3] = {x, y, z};
                    bool meets = true;
                    for (int a = 0; a < 3; ++a) {
                        // Trilinear sampling reads cells c and c + 1, quadratic c - 1 to c + 1.
                        // With smoke from 20 to 39 both keep cell 19, whose upper neighbour is 20.
                        // At the other end trilinear keeps 39 and marks 40, while quadratic still
                        // keeps 40, which reads 39, and marks 41.
                        const int lo = sampler == 2 ? c[a] - 1 : c[a], hi = c[a] + 1;
                        meets = meets && hi >= kSmokeLo[a] && lo <= kSmokeHi[a];
                    }
                    ASSERT_EQ(shader.transpMap.test(b), !meets) << x << " " << y << " " << z;
                }
        int skipped = 0;
        for (int i = 0; i < 20000; ++i) {
            Vector p;
            // Odd i scatters points about the low corner of the smoke and even i about the high
            // one, up to 3 cells away on each axis. That gives coordinates from 17 to 23 and from
            // 37 to 43, where marked and kept cells lie side by side.
            for (int a = 0; a < 3; ++a) p[a] = float(i % 2 ? kSmokeLo[a] : kSmokeHi[a] + 1) + u(rng);
            if (!shader.transpMapSkips(p)) continue;
            ++skipped;
            VolumeShader::Sample s;
            shader.sampleChannels(p, s, 0x4, nullptr, 0.0f);
            ASSERT_EQ(s.values[VolumeShader::kSlotOpacity], 0.0f) << p.x << " " << p.y << " " << p.z;
        }
        // Guards against a map that skips nothing, with which the loop above would pass without
        // testing anything.
        EXPECT_GT(skipped, 1000);
        // Outside the grid nothing is skipped.
        EXPECT_FALSE(shader.transpMapSkips(Vector(-1.5f, 5, 5)));
        EXPECT_FALSE(shader.transpMapSkips(Vector(5, 200.5f, 5)));
    }
}

// A map can stop matching its shader through another sampler, another grid shape or a new frame.
// For the first two the bits stay and transpMapSkips refuses them at query time, so putting the
// old value back makes the same map work again without a rebuild. Preparing a new frame drops the
// map itself.
TEST_F(TranspMapTest, MapOfAnEarlierFrameIsNeverConsulted) {
    const Vector far(80.2f, 170.2f, 110.2f);
    ASSERT_EQ(shader.buildTranspMap(1), VolumeShader::kTranspBuilt);
    EXPECT_TRUE(shader.transpMapSkips(far));
    // Another sampler reads other cells.
    shader.settings.sampler = 1;
    EXPECT_FALSE(shader.transpMapSkips(far));
    shader.settings.sampler = 2;
    // Nor is it read for a grid of another shape.
    shader.gridSize[0] = 250;
    EXPECT_FALSE(shader.transpMapSkips(far));
    shader.gridSize[0] = 200;
    EXPECT_TRUE(shader.transpMapSkips(far));
    // The next frame's preparation drops the map, whether or not the new
    // grid qualifies.
    fixtures::ShaderSetup setup;
    setup.frame = frame_;
    setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
    ASSERT_TRUE(fixtures::prepareShader(shader, setup));
    EXPECT_EQ(shader.transpMap.bitCount, 0);
    EXPECT_FALSE(shader.transpMapSkips(far));
    shader.settings.optimizeVolumePasses = 0;
    EXPECT_EQ(shader.buildTranspMap(1), VolumeShader::kTranspNotBuilt);
    EXPECT_FALSE(shader.transpMapSkips(far));
}

// Under the trilinear sampler cells are judged a group at a time; every bit
// of a sparse grid and of its dense copy must still be what the cell's own
// block gives, also
// where NaN, infinities and negative values lie in the blocks (a NaN after
// a block's low values and before its high ones), at leaf borders and at the far faces of a
// grid of odd sizes. The negative scale is looked at cell by cell.
class TranspMapGroups : public ::testing::Test {
public:
    // Prepares two frames with the same values, one sparse and one dense, so that both kinds of
    // storage are judged by the same rule. If the import fails, both pointers stay null and the
    // test body reports it.
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir;
        frame_ = fixtures::makeSparseBlobs(dir_->file("blobs.vdb"), kOddSize, 6, 3,
                                           {GridChannels::ChT, GridChannels::ChSmoke});
        if (!frame_) return;
        const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
        struct Voxel {
            int x, y, z;
            float value;
        };
        // The places matter as much as the values: x 7 and 8 straddle a leaf border, (202, 198,
        // 124) is the last cell of the grid, and the eight NaN at 150 to 151, 20 to 21, 100 to 101
        // fill the whole trilinear block of cell (150, 20, 100).
        const Voxel voxels[] = {
            {6, 8, 15, -2.0f},  {7, 8, 15, nan},     {8, 8, 15, 0.3f},      {40, 3, 3, nan},
            {41, 3, 3, 0.0f},   {39, 3, 3, 0.5f},    {40, 4, 3, nan},       {101, 99, 62, nan},
            {0, 100, 50, -inf}, {202, 198, 124, inf}, {202, 0, 0, nan},     {201, 197, 123, 0.2f},
            {150, 20, 100, nan}, {150, 21, 100, nan}, {150, 20, 101, nan},  {150, 21, 101, nan},
            {151, 20, 100, nan}, {151, 21, 100, nan}, {151, 20, 101, nan},  {151, 21, 101, nan},
            {120, 180, 7, -1.0f}, {121, 180, 7, nan}, {122, 180, 7, -3.0f}, {16, 16, 16, inf},
        };
        std::vector<Voxel> all(std::begin(voxels), std::end(voxels));
        // A patch of 0.5 whose cube about (61, 61, 61) reads 0 first and a
        // NaN late: the cube's minimum then misses the 0.
        for (int z = 60; z <= 62; ++z)
            for (int y = 60; y <= 62; ++y)
                for (int x = 56; x <= 62; ++x) all.push_back({x, y, z, 0.5f});
        // These two come after the patch because the values are written in list order and the last
        // write to a voxel stands. Placed earlier, they would be overwritten with 0.5.
        all.push_back({60, 60, 60, 0.0f});
        all.push_back({62, 62, 61, nan});
        for (int ch : {GridChannels::ChT, GridChannels::ChSmoke}) {
            const GridChannelData<float>& d = *frame_->channels[ch].data;
            for (const Voxel& v : all)
                CacheIO::WriteVDBvoxel(d.sparseGrid, d.sparseAccessor,
                                       v.x + (long long)kOddSize[0] * (v.y + (long long)kOddSize[1] * v.z), v.value);
        }
        // The same values dense.
        const std::vector<float> fire = fixtures::cellValues(frame_->channels[GridChannels::ChT]);
        const std::vector<float> smoke = fixtures::cellValues(frame_->channels[GridChannels::ChSmoke]);
        denseFrame_ = fixtures::makeDenseFrame(kOddSize, {GridChannels::ChT, GridChannels::ChSmoke},
                                               [&](int ch, int x, int y, int z) {
                                                   const size_t i = size_t(
                                                       x + (long long)kOddSize[0] * (y + (long long)kOddSize[1] * z));
                                                   return ch == GridChannels::ChT ? fire[i] : smoke[i];
                                               });
    }
    static void TearDownTestSuite() {
        if (frame_) releaseFrameData(frame_);
        frame_ = nullptr;
        if (denseFrame_) releaseFrameData(denseFrame_);
        denseFrame_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    static const int kOddSize[3];
    static test_support::TempDir* dir_;
    static CindralFrameData* frame_;
    static CindralFrameData* denseFrame_;
};
// No size is a multiple of 8, so the outermost VDB leaves stick out past the grid, and the total
// still clears the 5,000,000 cells a map needs.
const int TranspMapGroups::kOddSize[3] = {203, 199, 125};  // 5,049,625 cells
test_support::TempDir* TranspMapGroups::dir_ = nullptr;
CindralFrameData* TranspMapGroups::frame_ = nullptr;
CindralFrameData* TranspMapGroups::denseFrame_ = nullptr;

// The expected bits come from MTBuildTranspMap asked about one cell at a time: getCellRange gives
// the range over that cell's own block and isCellEmpty judges it. The built map may take cells in
// groups, but each bit has to agree. This tests the grouping; the rule for a single cell is tested
// by EmptinessFollowsTheThresholds.
TEST_F(TranspMapGroups, EveryCellAsItsOwnBlockGives) {
    ASSERT_NE(frame_, nullptr) << "openvdbio could not be loaded or the import failed";
    ASSERT_TRUE(frame_->channels[GridChannels::ChSmoke].data->sparse);
    std::vector<float> lowOpacity(8000, 0.0f), fireOpacity(8000, 0.0f);
    std::vector<Color> emission(8000, Color(0, 0, 0));
    for (int i = 0; i < 800; ++i) lowOpacity[size_t(i)] = -1.0f;  // values up to 0.1 have smoke
    for (int i = 2000; i < 8000; ++i) {
        fireOpacity[size_t(i)] = -2.0f;
        emission[size_t(i)] = Color(1, 0.5f, 0);
    }
    typedef std::function<void(fixtures::TestVolumeShader&)> Setup;
    struct Case {
        const char* name;
        uint32_t mask;
        VolumeShader::ChannelRemap opacityRemap;
        Setup setup;
        bool sparseToo;  // the sparse reference is slow: the cases that matter
        int sampler = 1;
    };
    // A scale of 1e-38 shrinks finite smoke to nearly nothing, which the offset of -10 outweighs,
    // while infinity stays infinite. The voxels holding plus infinity are then what is left to
    // keep.
    const Case cases[] = {
        {"smoke factor", 0x4, {0.0f, 1.0f}, [](fixtures::TestVolumeShader&) {}, false},
        {"smoke above 0.2", 0x4, {-0.2f, 1.0f}, [](fixtures::TestVolumeShader&) {}, true},
        {"opacity curve on low values", 0x4, {0.0f, 0.5f},
         [&](fixtures::TestVolumeShader& s) { s.opacityCurve = lowOpacity.data(); }, true},
        {"emission curve apart from smoke", 0x5, {0.0f, 1.0f},
         [&](fixtures::TestVolumeShader& s) {
             s.renderFlags |= VolumeShader::kFlagEmission;
             s.settings.fireOpacityMode = 1;
             s.emissionCurve = emission.data();
         },
         false},
        {"fire opacity curve", 0x5, {0.0f, 1.0f},
         [&](fixtures::TestVolumeShader& s) {
             s.renderFlags |= VolumeShader::kFlagEmission;
             s.settings.fireOpacityMode = 2;
             s.fireOpacityCurve = fireOpacity.data();
         },
         true},
        {"negative scale", 0x4, {1.0f, -1.0f}, [](fixtures::TestVolumeShader&) {}, false},
        // Blocks of NaN alone are empty; infinite smoke is not.
        {"a scale that leaves only infinite smoke", 0x4, {-10.0f, 1e-38f}, [](fixtures::TestVolumeShader&) {}, false},
        {"quadratic, smoke factor", 0x4, {0.0f, 1.0f}, [](fixtures::TestVolumeShader&) {}, false, 2},
        {"quadratic, only infinite smoke", 0x4, {-10.0f, 1e-38f}, [](fixtures::TestVolumeShader&) {}, false, 2},
        {"quadratic, no remaps", 0x10004, {-10.0f, 1e-38f}, [](fixtures::TestVolumeShader&) {}, false, 2},
    };
    ASSERT_NE(denseFrame_, nullptr);
    for (const Case& c : cases)
        for (CindralFrameData* frame : {frame_, denseFrame_}) {
            if (frame == frame_ && !c.sparseToo) continue;
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(frame == frame_ ? "sparse" : "dense");
            fixtures::TestVolumeShader shader;
            fixtures::ShaderSetup setup;
            setup.frame = frame;
            setup.slotChannel[VolumeShader::kSlotFire] = GridChannels::ChT;
            setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
            setup.remaps[VolumeShader::kSlotOpacity] = c.opacityRemap;
            setup.settings.sampler = c.sampler;
            setup.settings.channelMask = c.mask;
            setup.settings.smokeLogTransmittance = -0.05f;
            ASSERT_TRUE(fixtures::prepareShader(shader, setup));
            c.setup(shader);
            ASSERT_EQ(shader.buildTranspMap(1), VolumeShader::kTranspBuilt);
            MTBuildTranspMap reference;
            // Shares the shader that built the map, so it judges with the same curves, remaps and
            // flags. channelMask tells which channels getCellRange has to cover.
            reference.shader = &shader;
            const uint32_t mask = reference.channelMask();
            long long b = 0, empty = 0;
            for (int z = 0; z < kOddSize[2]; ++z)
                for (int y = 0; y < kOddSize[1]; ++y)
                    for (int x = 0; x < kOddSize[0]; ++x, ++b) {
                        const int cell[3] = {x, y, z};
                        const bool expected = reference.isCellEmpty(reference.getCellRange(cell, mask));
                        ASSERT_EQ(shader.transpMap.test(b), expected) << x << " " << y << " " << z;
                        empty += expected;
                    }
            // Both kinds of cell are there.
            EXPECT_GT(empty, 0);
            EXPECT_LT(empty, b);
            shader.releaseVolumeShader();
        }
}

// Rows longer than a job's piece of a row, of a length that is not a
// multiple of 32: every bit is what the cell's own block gives.
TEST(TranspMapRows, LongRowsSplitAmongJobs) {
    // 40,001 = 1250 * 32 + 1, so the second row starts one bit past a multiple of 32 and
    // neighbouring rows share a group of 32 bits. Jobs that split the work by rows or pieces of
    // rows have to keep each other's bits in such a group.
    const int size[3] = {40001, 5, 25};  // 5,000,125 cells
    CindralFrameData* frame =
        fixtures::makeSphere(size, Vector(20000.0f, 2.0f, 12.0f), 9.0f, 1.0f, {GridChannels::ChSmoke});
    ASSERT_NE(frame, nullptr);
    for (int sampler : {1, 2}) {
        SCOPED_TRACE(sampler);
        fixtures::TestVolumeShader shader;
        fixtures::ShaderSetup setup;
        setup.frame = frame;
        setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
        setup.settings.sampler = sampler;
        setup.settings.channelMask = 0x4;
        ASSERT_TRUE(fixtures::prepareShader(shader, setup));
        ASSERT_EQ(shader.buildTranspMap(1), VolumeShader::kTranspBuilt);
        MTBuildTranspMap reference;
        reference.shader = &shader;
        long long b = 0, full = 0;
        for (int z = 0; z < size[2]; ++z)
            for (int y = 0; y < size[1]; ++y)
                for (int x = 0; x < size[0]; ++x, ++b) {
                    const int cell[3] = {x, y, z};
                    const bool expected = reference.isCellEmpty(reference.getCellRange(cell, 0x4));
                    ASSERT_EQ(shader.transpMap.test(b), expected) << x << " " << y << " " << z;
                    full += !expected;
                }
        EXPECT_GT(full, 0);
        shader.releaseVolumeShader();
    }
    releaseFrameData(frame);
}

// Stops at its first look at the abort.
class StoppingShader : public fixtures::TestVolumeShader {
public:
    // Lets the base class start the progress first and sets the abort right after, so
    // buildTranspMap has begun its work when it finds the abort. If no callback comes back,
    // nothing is set.
    KUtils::ProgressCallback* progressBegin() override {
        KUtils::ProgressCallback* c = TestVolumeShader::progressBegin();
        if (c) progress->setAbort(1);
        return c;
    }
};

TEST_F(TranspMapTest, StopsAndShortagesLeaveNoMap) {
    fixtures::RecordingProgress progress;
    {
        StoppingShader stopping;
        stopping.progress = &progress;
        fixtures::ShaderSetup setup;
        setup.frame = frame_;
        setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
        setup.settings.channelMask = 0x4;
        ASSERT_TRUE(fixtures::prepareShader(stopping, setup));
        // Counting starts after prepareShader, so blocks that belong to the prepared shader are
        // not taken for leaks. What the stopped build took has to be back before
        // releaseVolumeShader could free it.
        test_support::LiveBlocks blocks;
        EXPECT_EQ(stopping.buildTranspMap(1), VolumeShader::kTranspAborted);
        EXPECT_EQ(stopping.transpMap.bitCount, 0);
        blocks.expectLeakFree();
        stopping.releaseVolumeShader();
    }
    ASSERT_FALSE(progress.statusTexts().empty());
    EXPECT_EQ(progress.statusTexts().back(), "Optimizing Volumetrics");

    int result = 0;
    // Moves one refused allocation along the build: first none is let through before it, then one,
    // then two, until skip exceeds the number of allocations and the build succeeds. A build that
    // gives up must report kTranspNotBuilt with no bits and no leak. The limit of 100 ends the
    // loop if success does not come.
    for (int skip = 0; result != VolumeShader::kTranspBuilt && skip < 100; ++skip) {
        SCOPED_TRACE(skip);
        test_support::LiveBlocks blocks;
        {
            kelto_test::FaultScope fault(1, skip);
            result = shader.buildTranspMap(1);
        }
        if (result == VolumeShader::kTranspNotBuilt) EXPECT_EQ(shader.transpMap.bitCount, 0);
        else EXPECT_EQ(result, VolumeShader::kTranspBuilt);
        // A finished map owns memory. Dropping it first lets the leak check count just what the
        // build itself left behind.
        shader.transpMap.clear();
        blocks.expectLeakFree();
    }
    EXPECT_EQ(result, VolumeShader::kTranspBuilt);
}

}  // namespace
