// The volume render-data reader over a loaded .qer frame: flags, curves,
// channel slots, remaps and the channel-use mask by the source parameters,
// the settings with their bad values, the transforms, the frame-less read,
// displacement failure, the value ranges, and the render-data record.
#include "tests/host/render_data/render_data_fixture.h"

#include "kelto_render_max/host/volume_render_data.h"
#include "kelto_render_max/utils/progress_wnd.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/test_volume_shader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

using namespace render_data_test;
using mainplugin::Simulator;

namespace {

// The bits that are set after a successful read whatever the parameters are. Tests add the bits
// they expect to it and compare the whole word, so a stray bit fails too.
const uint32_t kBase = VolumeShader::kFlagsReset | VolumeShader::kFlagDataPresent;

// Value of file channel c at cell i of the frame.
float channelValue(int c, int i) { return float(c * 100 + i); }

// Frame 1 with every channel the reader attaches: temperature, smoke,
// velocity, colour, fuel and texture coordinates (values c * 100 + i).
bool writeFullFrame(const CacheSequence& seq) {
    // The two vectors only satisfy the helper's arguments; the channels it makes from them are
    // cleared and replaced below.
    std::vector<float> t(kCells), s(kCells);
    qer::FileContent c = CacheSequence::qerContent(1, t, s);
    c.gridChannels.clear();
    int mask = 0;
    // The gaps are deliberate: numbers such as 11 and 22 stay absent, for the cases that ask for a
    // channel the frame does not have.
    for (int ch : {1, 2, 4, 5, 6, 7, 8, 9, 10, 23, 24, 25}) {
        qer::GridChannel g;
        g.number = ch;
        for (int i = 0; i < kCells; ++i) g.values.push_back(channelValue(ch, i));
        c.gridChannels.push_back(g);
        // Bit n announces channel n, so the mask has to be built from the same list as the
        // channels.
        mask |= 1 << ch;
    }
    c.channelMask = mask;
    return qer::writeQerFile(seq.path(1), c);
}

class RenderParams : public RenderDataTest {
protected:
    void SetUp() override {
        RenderDataTest::SetUp();
        ASSERT_TRUE(writeFullFrame(seq));
        use(seq, sim);
        // Frame 1 is loaded through the normal path, so the loader holds one reference. The
        // pointer kept by the fixture is borrowed and adds none.
        ASSERT_EQ(render(1), kLoadOk);
        frame = current();
        ASSERT_NE(frame, nullptr);
        RenderCurveRecord& r = sim.curves();
        // Curves must exist before a read, because the emission and diffuse slots stay empty
        // without them. The emission call builds two buffers, so there are four in all.
        ASSERT_TRUE(r.buildEmissionCurves(0) && r.buildColorGradient(0) && r.buildOpacityCurve(0));
    }
    void TearDown() override {
        // The shader's slots hold references to the frame. They are given back before the base
        // class takes down what the frame belongs to.
        shader.releaseVolumeShader();
        RenderDataTest::TearDown();
    }

    // A result of true means failure, which is why callers assert false. The time is in ticks, and
    // noFrame wins over a frame passed in. The first of the two fixed true arguments skips the
    // displacement pass, so these reads do not depend on it.
    bool read(bool volumetric = true, double t = 0, CindralFrameData* f = nullptr, bool noFrame = false) {
        return readVolumeRenderParams(&sim.curves(), &sim, &shader, noFrame ? nullptr : f ? f : frame, node, t, true,
                                      true, volumetric);
    }
    // An assertion failure leaves only this function, so the calling test goes on with the values
    // set up to that point.
    void setInts(std::initializer_list<std::pair<const WCHAR*, int>> values) {
        for (const auto& v : values) ASSERT_TRUE(sim.setInt(v.first, v.second)) << CDLUtils::CdlString(v.first).c_str();
    }
    // The frame channel a slot shares; 0 for an empty slot, -1 for a grid
    // that is no channel of the frame.
    int slotChannel(int slot) const {
        // Compares data addresses and not values, so it also shows that a slot shares the frame's
        // grid: a copy with equal cells would give -1.
        const GridChannelProxy<float>& s = shader.channels[slot];
        if (!s.valid || !s.data) return 0;
        for (int ch = 1; ch < GridChannels::kFrameSlots; ++ch)
            if (frame->channels[ch].data == s.data) return ch;
        return -1;
    }

    CacheSequence seq{Format::Qer};
    CindralFrameData* frame = nullptr;
    test_support::TestVolumeShader shader;
    Matrix3 node;
};

// --- sources by table ----------------------------------------------------------------------

struct SourceRow {
    // A row names what differs from the reset state. For "earg 5", flags 0x1 mark emission, slots
    // 4 to 6 hold the colour channels 7, 8 and 9, and the mask 0x71 is bit 0 with bits 4 to 6.
    const char* name;
    std::vector<std::pair<const WCHAR*, int>> params;
    std::vector<int> maps;  // texture maps the shader has
    bool volumetric;
    uint32_t flags;   // beyond the reset bit and data present
    int slots[7];     // channels of slots 0 to 6 (0: empty)
    uint32_t mask;    // channel-use mask
    int curves;       // bits: 1 emission curves, 2 gradient, 4 opacity curve
};

TEST_F(RenderParams, SourcesGiveFlagsSlotsCurvesAndMask) {
    // Slots 0 to 3 take the emission, diffuse, transparency and surface channels. In the first row
    // "earg" 1 and "darg" 2 fill slots 0 and 1, and "targ" 0 means smoke, so slot 2 also gets
    // channel 2.
    const SourceRow rows[] = {
        {"fire, smoke gradient, smoke transparency", {{u"earg", 1}, {u"darg", 2}}, {}, true, 0x3,
         {1, 2, 2, 1, 0, 0, 0}, 3, 3},
        {"no sources", {}, {}, true, 0x0, {0, 0, 2, 1, 0, 0, 0}, 0, 3},
        {"earg 4 without the fire map", {{u"earg", 4}}, {}, true, 0x0, {0, 0, 2, 1, 0, 0, 0}, 0, 3},
        {"earg 4 with the fire map", {{u"earg", 4}}, {0}, true, 0x41, {0, 0, 2, 1, 7, 8, 9}, 0x71, 3},
        {"earg 5: colour emission, no curves", {{u"earg", 5}}, {}, true, 0x1, {0, 0, 2, 1, 7, 8, 9}, 0x71, 2},
        {"darg 5: constant colour", {{u"darg", 5}}, {}, true, 0x2, {0, 0, 2, 1, 0, 0, 0}, 0, 1},
        {"darg 6: colour grid", {{u"darg", 6}}, {}, true, 0x2, {0, 0, 2, 1, 7, 8, 9}, 0x70, 1},
        {"darg 4 with the diffuse map", {{u"darg", 4}}, {1}, true, 0x102, {0, 0, 2, 1, 7, 8, 9}, 0x70, 1},
        {"darg 4 without the diffuse map", {{u"darg", 4}}, {}, true, 0x0, {0, 0, 2, 1, 0, 0, 0}, 0, 3},
        {"targ 4 with the opacity map", {{u"targ", 4}}, {2}, true, 0x200, {0, 0, 0, 1, 7, 8, 9}, 0x70, 7},
        {"targ 4 without the map counts as 0", {{u"targ", 4}}, {}, true, 0x0, {0, 0, 2, 1, 0, 0, 0}, 0, 3},
        {"targ 10: fuel through the opacity curve", {{u"targ", 10}}, {}, true, 0x0, {0, 0, 10, 1, 0, 0, 0}, 0, 7},
        {"isosurface", {{u"earg", 1}, {u"darg", 2}, {u"rendMode", 3}}, {}, false, 0xB, {0, 0, 0, 1, 0, 0, 0}, 3, 3},
        {"mode 3 volumetric", {{u"earg", 1}, {u"darg", 2}, {u"rendMode", 3}}, {}, true, 0x3,
         {1, 2, 2, 1, 0, 0, 0}, 3, 3},
        {"mode 2", {{u"rendMode", 2}}, {}, true, 0x4, {0, 0, 2, 1, 0, 0, 0}, 0, 3},
        {"mode 0", {{u"rendMode", 0}}, {}, true, 0x10, {0, 0, 2, 1, 0, 0, 0}, 0, 3},
        {"sarg 0 with the surface map", {{u"sarg", 0}}, {3}, true, 0x400, {0, 0, 2, 0, 0, 0, 0}, 0, 3},
        {"sarg 0 without the map", {{u"sarg", 0}}, {}, true, 0x0, {0, 0, 2, 0, 0, 0, 0}, 0, 3},
        {"fire and fire opacity from maps", {{u"earg", 4}, {u"mod_et", 2}}, {0, 11}, true, 0xC1,
         {0, 0, 2, 1, 7, 8, 9}, 0x70, 3},
        {"fire opacity mode 2 without map 11", {{u"earg", 1}, {u"fire_opacity_mode", 2}, {u"mod_et", 2}}, {}, true,
         0x0, {0, 0, 2, 1, 0, 0, 0}, 0, 3},
        {"modulators",
         {{u"earg", 1}, {u"darg", 2}, {u"targ", 2}, {u"mod_e", 1}, {u"mod_et", 1}, {u"mod_d", 1}, {u"mod_t", 1}},
         {0, 1, 2, 11}, true, 0x3C003, {1, 2, 2, 1, 0, 0, 0}, 3, 7},
        {"switches",
         {{u"lightcache", 1}, {u"pmbounces", 1}, {u"pmprimary", 1}, {u"jitter", 1}, {u"invgizmo", 1},
          {u"al_enable", 1}},
         {}, true, 0x5141800, {0, 0, 2, 1, 0, 0, 0}, 0, 3},
        {"channel numbers that name no channel", {{u"earg", 12}, {u"darg", 26}, {u"targ", -1}, {u"sarg", 13}}, {},
         true, 0x3, {0, 0, 0, 0, 0, 0, 0}, 3, 7},
    };
    // The parameters that the rows change. They are set back before each row because one simulator
    // serves the whole table; a name missing here would carry its value into the rows after it.
    const WCHAR* const names[] = {u"earg", u"darg", u"targ", u"sarg", u"rendMode", u"mod_e", u"mod_et", u"mod_d",
                                  u"mod_t", u"fire_opacity_mode", u"lightcache", u"pmbounces", u"pmprimary",
                                  u"jitter", u"invgizmo", u"al_enable"};
    for (const SourceRow& row : rows) {
        SCOPED_TRACE(row.name);
        for (const WCHAR* n : names) sim.setInt(n, 0);
        // These two do not start from 0: surface channel 1 and mode 1 are the base that the rows
        // are written against, so a row that wants 0 says so.
        sim.setInt(u"sarg", 1);
        sim.setInt(u"rendMode", 1);
        for (const auto& p : row.params) ASSERT_TRUE(sim.setInt(p.first, p.second));
        // The maps are cleared as well, since several rows differ only in whether the map for a
        // source is present.
        for (auto& t : shader.textures) t = nullptr;
        for (int m : row.maps) shader.textures[m] = test_support::wavyTexture;

        // The shader is not reset between rows. Each read has to drop the slots, curves and flags
        // of the row before it, and a leftover would show in the checks below.
        ASSERT_FALSE(read(row.volumetric));
        EXPECT_EQ(shader.renderFlags, kBase | row.flags) << std::hex << shader.renderFlags;
        for (int slot = 0; slot < 7; ++slot) EXPECT_EQ(slotChannel(slot), row.slots[slot]) << "slot " << slot;
        // Texture coordinates are attached whatever the sources are, in slots 12 to 14.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(slotChannel(12 + k), 23 + k) << "texture coordinates";
        for (int slot = 7; slot < 12; ++slot) EXPECT_EQ(slotChannel(slot), 0);
        // The mask follows the chosen sources and not the filled slots: the last row finds no
        // channel for its numbers and still has 3, and smoke in slot 2 adds no bit.
        EXPECT_EQ(shader.settings.channelMask, row.mask);
        const RenderCurveRecord& r = sim.curves();
        // The shader points at the record's buffers and does not copy them, so the record must
        // keep them for as long as the shader uses them.
        EXPECT_EQ(shader.emissionCurve, (row.curves & 1) ? r.emissionCurve : nullptr);
        EXPECT_EQ(shader.fireOpacityCurve, (row.curves & 1) ? r.fireOpacityCurve : nullptr);
        EXPECT_EQ(shader.diffuseGradient, (row.curves & 2) ? r.colorGradient : nullptr);
        EXPECT_EQ(shader.opacityCurve, (row.curves & 4) ? r.opacityCurve : nullptr);
        // Every attached slot holds one frame reference.
        for (int slot = 0; slot < VolumeShader::kChannelSlots; ++slot)
            EXPECT_EQ(shader.channelFrames[slot], slotChannel(slot) ? frame : nullptr) << "slot " << slot;
    }
    EXPECT_TRUE(sim.unknownNames.empty());
    // The last row fills no slot from 0 to 6, so three slots and the loader hold the frame. A
    // higher count would mean that an earlier row's references were not given back.
    EXPECT_EQ(frame->refCount, 1 + 3) << "the loader's and those of the last row's texture-coordinate slots";
    EXPECT_NE(log.text().find("\"earg\" 12 names no grid channel"), std::string::npos);
    EXPECT_NE(log.text().find("\"darg\" 26 names no grid channel"), std::string::npos);
    EXPECT_NE(log.text().find("\"targ\" -1 names no grid channel"), std::string::npos);
    EXPECT_NE(log.text().find("\"sarg\" 13 names no grid channel"), std::string::npos);
}

// Compares exactly, which works because the colours are copied and not computed.
bool sameColour(const KUtils::Color& a, const KUtils::Color& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

TEST_F(RenderParams, ConstantColourAndColourGridSwitch) {
    sim.setPoint3(u"simple_color", Point3(0.2f, 0.4f, 0.6f));
    setInts({{u"darg", 5}});
    ASSERT_FALSE(read());
    EXPECT_TRUE(sameColour(shader.settings.constantColor, KUtils::Color(0.2f, 0.4f, 0.6f)));
    EXPECT_FALSE(shader.settings.diffuseFromColorGrid);
    // With the gradient as source the constant colour is still filled, so the value of the read
    // before must not stay behind.
    setInts({{u"darg", 2}});
    ASSERT_FALSE(read());
    EXPECT_TRUE(sameColour(shader.settings.constantColor, sim.curves().colorGradient[0])) << "the gradient's first";
    setInts({{u"darg", 6}});
    ASSERT_FALSE(read());
    EXPECT_TRUE(shader.settings.diffuseFromColorGrid);
}

// --- remaps and ranges ------------------------------------------------------------------------

TEST_F(RenderParams, RemapsFromTheValueRanges) {
    setInts({{u"earg", 1}, {u"darg", 2}, {u"targ", 10}});
    RenderCurveRecord& r = sim.curves();
    // The pairs are minimum and range, not minimum and maximum. For {2, 4} the remap is value *
    // 0.25 - 0.5, which takes 2 to 0 and 6 to 1.
    const float ranges[3][2] = {{2.0f, 4.0f}, {1.0f, 0.0f}, {-3.0f, -1.0f}};
    for (int k = 0; k < 3; ++k) std::copy(ranges[k], ranges[k] + 2, r.ranges[k]);
    ASSERT_FALSE(read());
    EXPECT_EQ(shader.remaps[0].scale, 0.25f);
    EXPECT_EQ(shader.remaps[0].offset, -0.5f);
    // A range of 0 must not be divided by. The scale becomes 0, so the remapped value is the
    // constant 0.
    EXPECT_EQ(shader.remaps[1].scale, 0.0f) << "a zero range";
    EXPECT_EQ(shader.remaps[1].offset, 0.0f);
    EXPECT_EQ(shader.remaps[2].scale, 0.0f) << "a negative range";
    // The surface channel has no range of its own and passes through unchanged until solid below
    // is switched on.
    EXPECT_EQ(shader.remaps[3].offset, 0.0f);
    EXPECT_EQ(shader.remaps[3].scale, 1.0f);

    // Smoke transparency: identity, whatever the range.
    setInts({{u"targ", 0}, {u"solidbelow", 1}});
    sim.setFloat(u"surflevel", 3.5f);
    ASSERT_FALSE(read());
    EXPECT_EQ(shader.remaps[2].offset, 0.0f);
    EXPECT_EQ(shader.remaps[2].scale, 1.0f);
    // The remap is 7 - value, a reflection about the surface level 3.5: a value of 5 becomes 2 and
    // 3.5 stays. Low and high change sides while the level itself does not move.
    EXPECT_EQ(shader.remaps[3].offset, 7.0f) << "solid below the surface level";
    EXPECT_EQ(shader.remaps[3].scale, -1.0f);
}

TEST_F(RenderParams, ChannelSelectionFillsTheThreeRanges) {
    RenderCurveRecord& r = sim.curves();
    // The last two numbers are the minimum and the range expected afterwards. Temperature is
    // channel 1, so its cells run from 100 to 123 and give 100 and 23. A source without a value
    // channel gives 0 and 1, which leaves values as they are.
    struct Case {
        const char* name;
        int earg, darg, targ;
        int index;
        bool withFrame, reset;
        float min, range;
    } cases[] = {
        {"emission from temperature", 1, 0, 0, 0, true, false, 100, 23},
        {"emission from a texture", 4, 0, 0, 0, true, false, 0, 1},
        {"emission from colour", 5, 0, 0, 0, true, false, 0, 1},
        {"reset", 1, 0, 0, 0, true, true, 0, 1},
        {"no frame", 1, 0, 0, 0, false, false, 0, 0},
        {"a channel the frame lacks", 22, 0, 0, 0, true, false, 0, 0},
        {"a reserved channel", 11, 0, 0, 0, true, false, 0, 1},
        {"diffuse from fuel", 0, 10, 0, 1, true, false, 1000, 23},
        {"diffuse constant", 0, 5, 0, 1, true, false, 0, 1},
        {"diffuse colour grid", 0, 6, 0, 1, true, false, 0, 1},
        {"transparency 0 is smoke", 0, 0, 0, 2, true, false, 200, 23},
        {"transparency from a texture", 0, 0, 4, 2, true, false, 0, 1},
        {"transparency beyond the channels", 0, 0, 40, 2, true, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setInts({{u"earg", c.earg}, {u"darg", c.darg}, {u"targ", c.targ}});
        // The -7 occurs in no expected result, so a case in which the function leaves a value
        // unwritten fails.
        r.ranges[c.index][0] = r.ranges[c.index][1] = -7.0f;
        readChannelSelection(&r, c.index, &sim, c.withFrame ? frame : nullptr, c.reset);
        EXPECT_EQ(r.ranges[c.index][0], c.min);
        EXPECT_EQ(r.ranges[c.index][1], c.range);
    }
    // There are three ranges, so index 3 is out of bounds. This call and the one with a null
    // record must return without writing anything and leave an error line.
    readChannelSelection(&r, 3, &sim, frame, false);
    readChannelSelection(nullptr, 0, &sim, frame, false);
    EXPECT_NE(log.text().find("[ERROR] readChannelSelection"), std::string::npos);
}

// --- settings ----------------------------------------------------------------------------------

TEST_F(RenderParams, SettingsFromTheParameters) {
    // A scale other than 1 makes its effect visible in the smoke logarithm checked at the end.
    sim.cellScale = 2.0f;
    setInts({{u"bounces", 0}, {u"rendstep", 50}, {u"rendshadstep", 150}, {u"al_enable", 1}, {u"selfshadow", 2},
             {u"usebias", 1}, {u"fire_opacity_mode", 2}, {u"sampler", 1}, {u"noscatter", 3}, {u"mbgrid", 1},
             {u"mbsmooth", 5}, {u"optvolpass", 0}, {u"al_decay", 1}, {u"fadebyvel", 1}, {u"volnorm", 1},
             {u"volzdepth", 1}});
    sim.setFloat(u"hhfactor", 300.0f);
    sim.setFloat(u"subred", 2.0f);
    sim.setFloat(u"gridreduct", 50.0f);
    sim.setFloat(u"bias", 0.25f);
    sim.setFloat(u"self_illum_map_min_pow", 0.5f);
    sim.setFloat(u"displvelfade", 0.75f);
    // Two keys at different times: the read at frame 20 must give 3, while a read at time 0 would
    // give 2.
    sim.setFloat(u"play_speed", 2.0f, 0);
    sim.setFloat(u"play_speed", 3.0f, 20 * kTicks);
    sim.setFloat(u"shad_strength", 0.5f);
    ASSERT_FALSE(read(true, 20 * kTicks));
    const VolumeRenderSettings& s = shader.settings;
    // Zero bounces stands for no limit, so it becomes the largest int. Passing 0 on would have
    // allowed none.
    EXPECT_EQ(s.bounces, INT_MAX);
    // The steps are percentages: 50 gives 0.5 and 150 gives 1.5, so values above 100 are not cut
    // off.
    EXPECT_FLOAT_EQ(s.renderStep, 0.5f);
    EXPECT_FLOAT_EQ(s.shadowStep, 1.5f);
    EXPECT_FLOAT_EQ(s.heatHazeFactor, -0.000293f);
    // The 2 is cut to just below 1.
    EXPECT_EQ(s.lightCacheReduction, 0.999f);
    // The reduction is turned from a percentage into a factor: 100 / 50 gives 2, which is why a
    // value of 0 needs the special case tested further down.
    EXPECT_FLOAT_EQ(s.gridReduction, 2.0f);
    // Self illumination follows from "selfshadow" 2. With 1 in the second read it is off, so the
    // parameter is not a plain switch.
    EXPECT_TRUE(s.selfIllumination);
    EXPECT_EQ(s.bias, 0.25f);
    EXPECT_EQ(s.fireOpacityMode, 2);
    EXPECT_FLOAT_EQ(s.selfIllumMinPower, 0.25f) << "squared in fire opacity mode 2";
    EXPECT_EQ(s.sampler, 1);
    EXPECT_EQ(s.scatterMode, 3);
    EXPECT_TRUE(s.motionBlurGrid);
    EXPECT_EQ(s.motionBlurSmoothing, 5);
    EXPECT_EQ(s.optimizeVolumePasses, 0);
    EXPECT_EQ(s.lightDecay, 1);
    EXPECT_TRUE(s.fadeByVelocity);
    EXPECT_EQ(s.fadeByVelocityAmount, 0.75f);
    EXPECT_EQ(s.playSpeed, 3.0f) << "read at the time";
    EXPECT_EQ(s.frameDuration, 1.0f / 30.0f);
    EXPECT_EQ(s.shadowStrength, 0.5f);
    EXPECT_EQ(s.volumeNormals, 1);
    EXPECT_EQ(s.volumeZDepth, 1);
    // transpmode 0: the skip transparency turns, ln of the smoke one times
    // the frame's cell scale.
    EXPECT_FLOAT_EQ(s.skipThreshold, 1.0f - 0.99f);
    // Mode 0 and mode 1 turn different thresholds round: mode 0 gives 0.01 for both, and mode 1
    // gives 0.99 for both.
    EXPECT_FLOAT_EQ(s.stopTransparency, 0.01f);
    EXPECT_FLOAT_EQ(s.smokeLogTransmittance, std::log(0.5f) * 2.0f);

    // The second read uses the same shader, and s is a reference into it, so the checks below see
    // the new values.
    setInts({{u"bounces", 7}, {u"selfshadow", 1}, {u"usebias", 0}, {u"transpmode", 1}});
    sim.setFloat(u"smoketransp", 0.25f);
    ASSERT_FALSE(read());
    EXPECT_EQ(s.bounces, 7);
    EXPECT_FALSE(s.selfIllumination);
    // With "usebias" off the result is 0, although the parameter itself still holds 0.25.
    EXPECT_EQ(s.bias, 0.0f);
    EXPECT_FLOAT_EQ(s.stopTransparency, 0.99f);
    EXPECT_FLOAT_EQ(s.skipThreshold, 0.99f);
    // In mode 1 the parameter counts as opacity: 0.25 becomes a transparency of 0.75, whose
    // logarithm is multiplied by the cell scale 2.
    EXPECT_FLOAT_EQ(s.smokeLogTransmittance, std::log(0.75f) * 2.0f);
    EXPECT_TRUE(sim.unknownNames.empty());
}

TEST_F(RenderParams, BadValuesGiveSafeSettingsAndALogLine) {
    // The field is a pointer to a member, so one loop can check a different setting in each case.
    // The log text is a part of the line, enough to name the parameter and in some cases the
    // replacement.
    struct Case {
        const char* name;
        std::vector<std::pair<const WCHAR*, int>> ints;
        std::vector<std::pair<const WCHAR*, float>> floats;
        const char* line;  // expected in the log
        float VolumeRenderSettings::*field;
        float value;
    } cases[] = {
        {"step 0", {{u"rendstep", 0}}, {}, "\"rendstep\" 0; the smallest step 1 is used", &VolumeRenderSettings::renderStep,
         0.01f},
        {"negative step", {{u"rendstep", -30}}, {}, "\"rendstep\" -30", &VolumeRenderSettings::renderStep, 0.01f},
        {"shadow step 0", {{u"rendshadstep", 0}}, {}, "\"rendshadstep\" 0", &VolumeRenderSettings::shadowStep, 0.01f},
        {"no smoke transparency", {{u"transpmode", 1}}, {{u"smoketransp", 1.0f}}, "smoke transparency 0; 1e-12 is used",
         &VolumeRenderSettings::smokeLogTransmittance, std::log(1e-12f)},
        {"negative smoke transparency", {}, {{u"smoketransp", -0.5f}}, "smoke transparency -0.5",
         &VolumeRenderSettings::smokeLogTransmittance, std::log(1e-12f)},
        {"smoke transparency above 1", {}, {{u"smoketransp", 3.0f}}, "smoke transparency 3; 1 is used",
         &VolumeRenderSettings::smokeLogTransmittance, 0.0f},
        {"smoke transparency not a number", {}, {{u"smoketransp", std::nanf("")}}, "\"smoketransp\" is not a number",
         &VolumeRenderSettings::smokeLogTransmittance, std::log(0.5f)},
        {"grid reduction 0", {}, {{u"gridreduct", 0.0f}}, "\"gridreduct\" is not above 0",
         &VolumeRenderSettings::gridReduction, 1.0f},
        {"surface level not a number", {}, {{u"surflevel", std::nanf("")}}, "\"surflevel\" is not a number",
         &VolumeRenderSettings::surfaceLevel, 1500.0f},
        {"negative border fade", {}, {{u"borderFade", -2.0f}}, "\"borderFade\" is out of range",
         &VolumeRenderSettings::borderFade, 0.0f},
        {"infinite heat haze", {}, {{u"hhfactor", INFINITY}}, "\"hhfactor\" is not a number",
         &VolumeRenderSettings::heatHazeFactor, -0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator for each case, so that the bad value of one does not reach the next.
        Simulator fresh;
        for (const auto& v : c.ints) ASSERT_TRUE(fresh.setInt(v.first, v.second));
        for (const auto& v : c.floats) ASSERT_TRUE(fresh.setFloat(v.first, v.second));
        fresh.setCachePath(seq.pattern().c_str());
        // The frame belongs to the fixture's simulator and the parameters to the new one. The
        // reader takes them separately, so the cases need no load of their own.
        ASSERT_FALSE(readVolumeRenderParams(&fresh.curves(), &fresh, &shader, frame, node, 0, true, true, true));
        EXPECT_FLOAT_EQ(shader.settings.*c.field, c.value);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        // Checked for each case because a transparency of 0 has a logarithm of minus infinity.
        // With opacity 1 in mode 1 the transparency is 1 - 1 = 0, and 1e-12 takes its place.
        EXPECT_TRUE(std::isfinite(shader.settings.smokeLogTransmittance));
    }

    // Unknown modes.
    setInts({{u"sampler", 7}, {u"noscatter", 9}, {u"fire_opacity_mode", 5}, {u"rendMode", 12}, {u"bounces", -3}});
    // Bad modes are no failure: the read still returns false and goes on with a replacement for
    // each of them.
    ASSERT_FALSE(read());
    EXPECT_EQ(shader.settings.sampler, 2);
    EXPECT_EQ(shader.settings.scatterMode, 2);
    EXPECT_EQ(shader.settings.fireOpacityMode, 0);
    EXPECT_EQ(shader.settings.bounces, INT_MAX);
    EXPECT_NE(shader.renderFlags & VolumeShader::kFlagAtmospheric, 0u);
    for (const char* line : {"unknown \"sampler\" 7; 2 is used", "unknown \"noscatter\" 9; 2 is used",
                             "unknown \"fire_opacity_mode\" 5; 0 is used", "unknown \"rendMode\" 12",
                             "negative \"bounces\" -3"})
        EXPECT_NE(log.text().find(line), std::string::npos) << line;
    // A cell scale that is not a number.
    sim.cellScale = std::nanf("");
    ASSERT_FALSE(read());
    // The scale counts as 1, so the plain logarithm of 0.5 is left. Multiplying by the NaN would
    // have spoiled the result.
    EXPECT_FLOAT_EQ(shader.settings.smokeLogTransmittance, std::log(0.5f));
    // No simulator, no shader.
    EXPECT_FALSE(readVolumeRenderParams(&sim.curves(), nullptr, &shader, frame, node, 0, true, true, true));
    // Without a simulator the shader is released and the result is still false. A false result
    // therefore does not prove that the shader was filled; the data present bit does.
    EXPECT_EQ(shader.renderFlags & VolumeShader::kFlagDataPresent, 0u) << "released";
    EXPECT_FALSE(readVolumeRenderParams(&sim.curves(), &sim, nullptr, frame, node, 0, true, true, true));
}

TEST_F(RenderParams, SwitchesAreReadAtTheirTimes) {
    sim.setInt(u"jitter", 0, 0);
    sim.setInt(u"jitter", 1, 10 * kTicks);
    sim.setInt(u"lightcache", 0, 0);
    sim.setInt(u"lightcache", 1, 10 * kTicks);
    // Both switches turn on at frame 10, and the read is at frame 10. They end up different
    // because one is read at the given time and the other at time 0.
    ASSERT_FALSE(read(true, 10 * kTicks));
    EXPECT_NE(shader.renderFlags & VolumeShader::kFlagJitter, 0u) << "jitter at the time";
    EXPECT_EQ(shader.renderFlags & VolumeShader::kFlagLightCache, 0u) << "the light cache at time 0";
}

// --- transforms and the frame-less read ------------------------------------------------------

void expectTransform(const KUtils::Transform& t, const Matrix3& m) {
    // The turning and scaling part is compared more closely than the translation below, whose
    // numbers are larger and so carry larger rounding errors.
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(t.m[r][k], m[r][k], 1e-5f) << r << "," << k;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(t.offs[k], m[3][k], 1e-4f) << "translation " << k;
}

TEST_F(RenderParams, GridToWorldFromTheFrameAndTheNode) {
    // The three axes have different scales, so exchanged or wrongly turned rows cannot pass
    // unnoticed.
    const float grid[12] = {2, 0, 0, 0, 4, 0, 0, 0, 8, 1, 2, 3};  // object to grid
    std::copy(grid, grid + 12, frame->transform);
    // The rotation makes the order of the products matter: multiplying the node and grid
    // transforms the wrong way round would give another result.
    node = RotateZMatrix(0.5f) * TransMatrix(Point3(10, -5, 2));
    ASSERT_FALSE(read());
    const Matrix3 g(Point3(2, 0, 0), Point3(0, 4, 0), Point3(0, 0, 8), Point3(1, 2, 3));
    // The frame stores object to grid, so it is inverted first. Products apply from left to right:
    // grid to object, then object to world.
    const Matrix3 gridToWorld = Inverse(g) * node;
    expectTransform(shader.gridToWorld[0], gridToWorld);
    expectTransform(shader.gridToWorld[1], gridToWorld);
    expectTransform(shader.worldToGrid[0], Inverse(gridToWorld));
    expectTransform(shader.frameTransform, g);
    // Nothing moves in this test, so both transform entries are equal and no translation is left
    // between them.
    EXPECT_EQ(shader.motionTranslation, KUtils::Vector(0, 0, 0));

    // The simulator's Y/Z orientation turns the transform, not the frame.
    sim.setInt(u"ifyz", 1);
    ASSERT_FALSE(read());
    // Rows 1 and 2 are exchanged and the new row 1 is negated, so the 8 becomes -8. The
    // translation row is not touched.
    const Matrix3 turned(Point3(2, 0, 0), Point3(0, 0, -8), Point3(0, 4, 0), Point3(1, 2, 3));
    expectTransform(shader.frameTransform, turned);
    expectTransform(shader.gridToWorld[0], Inverse(turned) * node);
    // The frame may be shared with other simulators, so its own matrix must still hold the 4 where
    // it was read.
    EXPECT_EQ(frame->transform[4], 4.0f);
    EXPECT_FALSE(frame->yzSwapped);

    // Singular transforms are replaced.
    Matrix3 flat = node;
    // A row of zeros makes the determinant 0, so the matrix has no inverse. The reader needs that
    // inverse for world to grid and has to replace the transform first.
    flat.SetRow(2, Point3());
    node = flat;
    ASSERT_FALSE(read());
    EXPECT_NE(log.text().find("the node transform is singular"), std::string::npos);
    for (float& v : frame->transform) v = 0.0f;
    ASSERT_FALSE(read());
    EXPECT_NE(log.text().find("the grid transform is singular"), std::string::npos);
    // The node is still flat here and the grid is now all zeros, so both replacements are needed
    // for finite numbers.
    for (int r = 0; r < 3; ++r) EXPECT_TRUE(std::isfinite(shader.worldToGrid[0].m[r].x));
}

TEST_F(RenderParams, WithoutAFrameTheShaderIsReleasedAndKeepsTheRecordsGrid) {
    setInts({{u"earg", 1}, {u"darg", 2}, {u"lightcache", 0}, {u"jitter", 0}, {u"pmbounces", 1}});
    ASSERT_FALSE(read());
    // Makes sure that there is something to release; with an empty slot the checks below would
    // pass without proving it.
    ASSERT_NE(slotChannel(0), 0);
    const int32_t refs = frame->refCount;
    ASSERT_GT(refs, 1);

    RenderCurveRecord& r = sim.curves();
    // The size differs from that of the loaded frame, so the checks can tell the record's values
    // from leftovers.
    const int32_t size[3] = {5, 6, 7};
    std::copy(size, size + 3, r.gridSize);
    r.transform[9] = 3.0f;
    ASSERT_FALSE(read(true, 0, nullptr, true));
    // Released first: the flags are those of the parameters, bit 21 kept,
    // nothing left of the release's own bits.
    EXPECT_EQ(shader.renderFlags, kBase | 0x3 | VolumeShader::kFlagProbabilisticBounces) << std::hex
                                                                                          << shader.renderFlags;
    for (int a = 0; a < 3; ++a) EXPECT_EQ(shader.gridSize[a], size[a]);
    for (int slot = 0; slot < VolumeShader::kChannelSlots; ++slot) {
        EXPECT_FALSE(shader.channels[slot].valid) << slot;
        EXPECT_EQ(shader.channelFrames[slot], nullptr) << slot;
    }
    // A read without a frame must give back the references of the read before it. Slots that kept
    // theirs would hold the frame in memory after the loader has dropped it.
    EXPECT_EQ(frame->refCount, 1) << "only the loader's reference is left";
    // The record's matrix starts as the identity, and element 9 is its x translation, so only the
    // 3 set above shows.
    expectTransform(shader.frameTransform, Matrix3(Point3(1, 0, 0), Point3(0, 1, 0), Point3(0, 0, 1), Point3(3, 0, 0)));

    // A record with a negative size: logged, grown to 0.
    r.gridSize[0] = -4;
    ASSERT_FALSE(read(true, 0, nullptr, true));
    // Only the negative axis is replaced. The log line gives the size as it was found, with the
    // other two axes beside it.
    EXPECT_EQ(shader.gridSize[0], 0);
    EXPECT_NE(log.text().find("negative grid size -4 6 7"), std::string::npos);
}

// --- displacement ------------------------------------------------------------------------------

TEST_F(RenderParams, AFailedDisplacementPassIsReported) {
    // The pass needs this map as well as the switch, so it is set first; the cases below then
    // differ only in the skip argument and the multiplier.
    shader.textures[VolumeShader::kTexDisplacement] = test_support::wavyTexture;
    setInts({{u"displacement", 1}, {u"displ2d", 2}, {u"darg", 2}});
    // Skipped, or a multiplier of 0: no pass.
    ASSERT_FALSE(readVolumeRenderParams(&sim.curves(), &sim, &shader, frame, node, 0, true, true, true));
    EXPECT_EQ(shader.renderFlags & VolumeShader::kFlagDisplaced, 0u);
    sim.setFloat(u"displmul", 0.0f);
    // This read asks for the pass, with the skip argument false, so the multiplier of 0 is the
    // only thing that stops it.
    ASSERT_FALSE(readVolumeRenderParams(&sim.curves(), &sim, &shader, frame, node, 0, false, true, true));
    EXPECT_EQ(shader.renderFlags & VolumeShader::kFlagDisplaced, 0u);

    sim.setFloat(u"displmul", 1.0f);
    ASSERT_FALSE(readVolumeRenderParams(&sim.curves(), &sim, &shader, frame, node, 0, false, true, true));
    EXPECT_NE(shader.renderFlags & VolumeShader::kFlagDisplaced, 0u);
    EXPECT_EQ(shader.settings.displacementMode, 2);
    // Only bit 1 is set, for the diffuse channel of "darg" 2. The value is checked here so that
    // the failing read below can be seen to leave another one alone.
    EXPECT_EQ(shader.settings.channelMask, 2u);

    // Out of memory in the pass: true at once, the mask as it was.
    shader.settings.channelMask = 0x5A;
    // Like the mask, this gets a value that a completed read would replace: "volnorm" is 0, so a 9
    // left afterwards shows that the reader stopped early.
    shader.settings.volumeNormals = 9;
    sim.setInt(u"volnorm", 0);
    bool failed;
    {
        // Allocations above 200 bytes fail and smaller ones succeed, so the read gets through its
        // small requests and fails at the pass's large buffers.
        kelto_test::failAllocationsAbove(200);
        failed = readVolumeRenderParams(&sim.curves(), &sim, &shader, frame, node, 0, false, true, true);
        // The faults are cleared before the checks, so they stay limited to the one call.
        kelto_test::clearFaults();
    }
    EXPECT_TRUE(failed);
    // The reader returns from the failed pass before it writes the mask, so after a true result
    // the settings are a mixture of old and new values and must not be used.
    EXPECT_EQ(shader.settings.channelMask, 0x5Au);
    EXPECT_EQ(shader.settings.volumeNormals, 9);
}

// --- buffers and the record ---------------------------------------------------------------------

TEST_F(RenderParams, ChannelBuffersAreFreed) {
    RenderCurveRecord& r = sim.curves();
    ASSERT_NE(r.emissionCurve, nullptr);
    const int64_t before = kelto_test::stats().liveBlocks;
    freeChannelBuffers(&r);
    // Exactly four blocks go: two emission curves, the gradient and the opacity curve.
    EXPECT_EQ(kelto_test::stats().liveBlocks, before - 4);
    EXPECT_EQ(r.emissionCurve, nullptr);
    EXPECT_EQ(r.fireOpacityCurve, nullptr);
    EXPECT_EQ(r.colorGradient, nullptr);
    EXPECT_EQ(r.opacityCurve, nullptr);
    // The pointers were set to null by the first call, so a second one frees nothing twice. A null
    // record is accepted too.
    freeChannelBuffers(&r);
    freeChannelBuffers(nullptr);
    // Without curves nothing reaches the shader.
    setInts({{u"earg", 1}, {u"darg", 2}, {u"targ", 10}});
    ASSERT_FALSE(read());
    EXPECT_EQ(shader.emissionCurve, nullptr);
    // The temperature channel exists in the frame, but without its curve the slot stays empty, so
    // the shader never has a channel that it could not look up.
    EXPECT_EQ(slotChannel(0), 0);
    EXPECT_EQ(slotChannel(1), 0);
    EXPECT_EQ(slotChannel(2), 10) << "the transparency channel needs no curve";
}

TEST(VolumeRenderDataRecord, FieldsInTheirOrderWithTheirFirstValues) {
    // The window class and the window list stay once made.
    delete new CDLUtils::CindralProgressWnd(nullptr);
    // The count starts after the window has been made and deleted once. Started earlier, it would
    // report what the first window leaves behind as a leak.
    test_support::LiveBlocks live;
    {
        int marker = 0;
        VolumeShader core;
        VolumeRenderData d(&core, nullptr, nullptr, &marker);
        const char* base = reinterpret_cast<const char*>(&d);
        // Measures from the start of the record in bytes, so the numbers below fix the layout
        // itself and not only the order. A field added in the middle moves those after it.
        auto at = [base](const void* field) { return reinterpret_cast<const char*>(field) - base; };
        EXPECT_EQ(at(&d.shader), 0);
        EXPECT_EQ(at(&d.iface), 8);
        EXPECT_EQ(at(&d.node), 16);
        EXPECT_EQ(at(&d.hostData), 24);
        EXPECT_EQ(at(&d.explicitMotionBlur), 32);
        EXPECT_EQ(at(&d.texmaps), 40);
        // The 120 bytes between the maps and this matrix are 15 pointers of 8 bytes, and the
        // matrix takes 48 bytes, or twelve floats.
        EXPECT_EQ(at(&d.gridToWorld), 160);
        EXPECT_EQ(at(&d.gridToObject), 208);
        EXPECT_EQ(at(&d.preparedTime), 256);
        EXPECT_EQ(at(&d.fireLightNodes), 264);
        EXPECT_EQ(at(&d.fireLights), 296);
        EXPECT_EQ(at(&d.progressWindow), 328);
        // The last pointer starts at 328 and ends at 336, so there is no padding after it.
        EXPECT_EQ(sizeof(VolumeRenderData), 336u);

        EXPECT_EQ(d.shader, &core);
        EXPECT_EQ(d.hostData, &marker);
        EXPECT_EQ(d.explicitMotionBlur, nullptr);
        for (Texmap* m : d.texmaps) EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(d.gridToWorld.IsIdentity());
        EXPECT_TRUE(d.gridToObject.IsIdentity());
        EXPECT_EQ(d.preparedTime, INT_MIN);
        EXPECT_EQ(d.fireLightNodes.count, 0);
        EXPECT_EQ(d.fireLightNodes.growDivisor, 4);
        EXPECT_EQ(d.fireLights.growDivisor, 4);
        EXPECT_EQ(d.progressWindow, nullptr);

        // What the record owns goes with it.
        d.explicitMotionBlur = static_cast<CdlMotionBlurOverride*>(vmalloc(sizeof(CdlMotionBlurOverride)));
        ASSERT_NE(d.explicitMotionBlur, nullptr);
        d.progressWindow = new CDLUtils::CindralProgressWnd(nullptr);
        ASSERT_NE(d.progressWindow, nullptr);
        INode* none = nullptr;
        // Fills the new elements with null nodes, so the table owns memory but refers to no node
        // that would have to exist.
        ASSERT_TRUE(d.fireLightNodes.setSize(3, &none));
        FireLightProps light{};
        ASSERT_TRUE(d.fireLights.setSize(20, &light));
    }
    // Checked outside the inner block, after the destructor has run. The motion blur settings, the
    // window and both tables must all be gone by then.
    live.expectLeakFree();
}

}  // namespace
