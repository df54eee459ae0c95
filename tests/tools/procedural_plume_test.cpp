// The procedural plume: repeatable, shaped like a fire plume, and read back
// from its .qer file as made.
#include "tools/cachegen/procedural_plume.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/qer_reader.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

using cachegen::PlumeFrame;
using cachegen::PlumeOptions;

// Checks the plume generator from its options through to the file read back. plume() builds a
// cubic frame and moments() boils a channel down to weighted averages, so that the shape test can
// compare heights and widths instead of single cells. The other tests compare frames made from
// equal or neighbouring options, or write a frame with writePlumeFrame, load it with ImportQer and
// compare it with the frame in memory. Checks that later steps rely on use ASSERT, which ends the
// test before a null pointer or an unread frame is used.
PlumeFrame plume(int side, int frame, bool colour = false) {
    PlumeOptions options;
    options.size = {{side, side, side}};
    options.frame = frame;
    options.colour = colour;
    PlumeFrame out;
    EXPECT_TRUE(cachegen::makePlume(options, &out));
    return out;
}

// Value-weighted mean height (in cells) and mean distance from the grid's
// vertical axis of the cells of values between heights z0 and z1.
struct Moments {
    double height = 0, spread = 0, weight = 0;
};
// Covers the layers from z0 up to but not including z1. The weight returned is the plain sum of
// the values; when it is not positive, height and spread stay undivided sums.
Moments moments(const PlumeFrame& p, const std::vector<float>& values, int z0, int z1) {
    const int nx = p.size[0], ny = p.size[1];
    Moments m;
    for (int z = z0; z < z1; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                // x runs fastest, then y, then z: in a 48-cell cube, cell (1, 2, 3) is 1 + 48 * (2
                // + 48 * 3) = 7009.
                double v = values[size_t(x + nx * (y + ny * z))];
                m.weight += v;
                m.height += v * z;
                // The added half measures from the cell's centre, so with nx = 48 the cells 23 and
                // 24 both lie 0.5 from the axis.
                m.spread += v * std::hypot(x + 0.5 - nx / 2.0, y + 0.5 - ny / 2.0);
            }
    if (m.weight > 0) m.height /= m.weight, m.spread /= m.weight;
    return m;
}

TEST(ProceduralPlume, RepeatableAndChecked) {
    PlumeFrame a = plume(24, 3, true), b = plume(24, 3, true), later = plume(24, 4, true);
    // Each channel must match between equal options and differ one frame later, so a channel that
    // ignored the frame number would fail too.
    for (int32_t ch : {1, 2, 4, 5, 6, 10}) {
        EXPECT_EQ(*a.channel(ch), *b.channel(ch)) << ch;
        EXPECT_NE(*a.channel(ch), *later.channel(ch)) << ch;
    }
    EXPECT_EQ(a.colour, b.colour);
    EXPECT_EQ(a.channel(3), nullptr);

    struct Bad {
        std::array<int32_t, 3> size;
        float width;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case spoils one field and leaves the rest usable, so a refusal can be traced to that
    // field. NaN has its own case because a test such as width <= 0 is false for it.
    for (const Bad& bad : {Bad{{{0, 8, 8}}, 100}, Bad{{{8, -1, 8}}, 100}, Bad{{{8, 8, 1025}}, 100},
                           Bad{{{8, 8, 8}}, 0}, Bad{{{8, 8, 8}}, nan}}) {
        PlumeOptions options;
        options.size = bad.size;
        options.width = bad.width;
        // Starts from a full frame, so the checks below prove that a refused call empties out and
        // does not merely leave it alone.
        PlumeFrame out = a;
        EXPECT_FALSE(cachegen::makePlume(options, &out));
        EXPECT_TRUE(out.smoke.empty());
        EXPECT_EQ(out.cellCount(), 0u);
    }
}

TEST(ProceduralPlume, RisesWidensAndBurnsNearTheSource) {
    const int n = 48;
    PlumeFrame p = plume(n, 10);
    for (const std::vector<float>* v : {&p.temperature, &p.smoke, &p.fuel}) {
        EXPECT_GE(*std::min_element(v->begin(), v->end()), 0.0f);
        EXPECT_LE(*std::max_element(v->begin(), v->end()), 1.0f);
    }
    // Fire: the hottest cell and the fuel sit near the floor, below the smoke.
    const size_t hottest = size_t(std::max_element(p.temperature.begin(), p.temperature.end()) - p.temperature.begin());
    // Dividing the index by the cells in a layer gives the height: 7009 / 2304 is layer 3. The
    // hottest cell must lie in layers 0 to 11 of 48.
    EXPECT_LT(int(hottest / size_t(n * n)), n / 4);
    EXPECT_GT(*std::max_element(p.temperature.begin(), p.temperature.end()), 0.5f);
    Moments fuel = moments(p, p.fuel, 0, n), heat = moments(p, p.temperature, 0, n),
            smoke = moments(p, p.smoke, 0, n);
    EXPECT_LT(fuel.height, heat.height);
    EXPECT_LT(heat.height, smoke.height);
    // The smoke widens as it rises, carried up by the flow.
    EXPECT_GT(moments(p, p.smoke, n / 2, n).spread, 1.5 * moments(p, p.smoke, 0, n / 4).spread);
    // The weight is the signed sum of velZ, so downward flow counts against it, while lateral adds
    // up magnitudes. The rise must still be more than twice the sideways flow.
    Moments up = moments(p, p.velZ, 0, n);
    EXPECT_GT(up.weight, 0);
    double lateral = 0;
    for (size_t i = 0; i < p.cellCount(); ++i) lateral += std::fabs(p.velX[i]) + std::fabs(p.velY[i]);
    EXPECT_GT(up.weight, 2 * lateral);
    // Young plumes have not reached as high.
    EXPECT_LT(moments(plume(n, 0), plume(n, 0).smoke, 0, n).height, smoke.height);
}

TEST(ProceduralPlume, FileHoldsTheFrame) {
    test_support::TempDir dir;
    PlumeOptions options;
    // Three different sides, so that a mix-up of axes in the writer or the reader would show.
    options.size = {{20, 16, 24}};
    options.frame = 7;
    options.colour = true;
    options.width = 40.0f;
    PlumeFrame p;
    ASSERT_TRUE(cachegen::makePlume(options, &p));
    const std::string path = dir.file(cachegen::plumeFileName(7));
    EXPECT_EQ(cachegen::plumeFileName(7), "plume_0007.qer");
    ASSERT_TRUE(cachegen::writePlumeFrame(path, p));

    std::unique_ptr<CindralFrameData> frame(new CindralFrameData);
    ASSERT_EQ(ImportQer(path.c_str(), frame.get(), true, false, nullptr), kQerRead);
    EXPECT_EQ(frame->frameNumber, 7);
    EXPECT_FLOAT_EQ(frame->secondsPerFrame, 1.0f / 30.0f);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frame->gridSize[i], p.size[size_t(i)]);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(frame->transform[i], p.transform[size_t(i)]);
    // The first entry is the cells along x over the width: 20 / 40 = 0.5.
    EXPECT_FLOAT_EQ(p.transform[0], 20.0f / 40.0f);
    // Bits 7 to 9 are not in the mask, although the colour is read back below through channels 7
    // to 9.
    EXPECT_EQ(frame->channelMask, (1 << 1) | (1 << 2) | (1 << 4) | (1 << 5) | (1 << 6) | (1 << 10) | (1 << 18));

    for (int32_t ch : {1, 2, 4, 5, 6, 10}) {
        const std::vector<float>& made = *p.channel(ch);
        // The tolerance follows the channel's largest magnitude: half of one 4096th of it, with a
        // little room for float rounding. A peak of 1 allows about 0.000122; an all-zero channel
        // must come back exactly.
        float peak = 0;
        for (float v : made) peak = std::max(peak, std::fabs(v));
        const GridChannelProxy<float>& slot = frame->getChannel(ch);
        ASSERT_TRUE(slot.valid) << ch;
        const float* read = slot.denseValues();
        ASSERT_NE(read, nullptr);
        for (size_t i = 0; i < p.cellCount(); ++i)
            ASSERT_NEAR(read[i], made[i], 0.5f * peak / 4096.0f * 1.001f) << ch << " cell " << i;
    }
    // Channels 7, 8 and 9 take the packed colour's bytes from bit 16, bit 8 and bit 0, scaled to
    // 0..1. For 0xFF8000 they read 1, about 0.502 and 0.
    const int shifts[3] = {16, 8, 0};
    for (int c = 0; c < 3; ++c) {
        const float* read = frame->getChannel(7 + c).denseValues();
        ASSERT_NE(read, nullptr);
        for (size_t i = 0; i < p.cellCount(); ++i)
            ASSERT_NEAR(read[i], float((p.colour[i] >> shifts[c]) & 255) / 255.0f, 1e-6f) << c << " cell " << i;
    }
}

// The sparks: repeatable, inside the grid, rising with their age, one
// frame's move the velocity of a frame, a new ID once reborn; the file holds
// them as made.
TEST(ProceduralPlume, SparksRiseInsideTheGridAndReadBack) {
    PlumeOptions options;
    options.size = {{20, 16, 24}};
    options.width = 40.0f;
    options.sparks = true;
    PlumeFrame a, b;
    options.frame = 5;
    ASSERT_TRUE(cachegen::makePlume(options, &a));
    ASSERT_TRUE(cachegen::makePlume(options, &b));
    EXPECT_EQ(a.sparkPositions, b.sparkPositions);
    EXPECT_EQ(a.sparkIds, b.sparkIds);
    ASSERT_EQ(a.sparkIds.size(), size_t(cachegen::kPlumeSparkCount));
    // plume() leaves the sparks option alone, so this also checks that sparks are off by default.
    EXPECT_TRUE(plume(20, 5).sparkIds.empty());
    options.frame = 6;
    PlumeFrame next;
    ASSERT_TRUE(cachegen::makePlume(options, &next));

    int moved = 0, reborn = 0;
    // lowAge and highAge count the sparks younger than 0.4 seconds and the others; the two heights
    // sum their z. Dividing gives each group's mean height at the end.
    double lowAge = 0, lowHeight = 0, highAge = 0, highHeight = 0;
    for (size_t i = 0; i < a.sparkIds.size(); ++i) {
        const float* p = &a.sparkPositions[3 * i];
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(p[k], 0.0f) << i;
            EXPECT_LT(p[k], float(options.size[size_t(k)])) << i;
        }
        const float age = a.sparkAges[i];
        EXPECT_GE(age, 0.0f);
        // kSparkLife is in frames, so it is multiplied by the seconds per frame to bound an age in
        // seconds.
        EXPECT_LT(age, PlumeFrame::kSparkLife * options.secondsPerFrame);
        (age < 0.4f ? lowAge : highAge) += 1;
        (age < 0.4f ? lowHeight : highHeight) += p[2];
        // Index i is the same slot in both frames, and a changed ID means a new spark took it
        // over. Its jump is not motion, so the velocity check is skipped and only its age must
        // have dropped.
        if (next.sparkIds[i] != a.sparkIds[i]) {
            ++reborn;
            EXPECT_LT(next.sparkAges[i], age);
            continue;
        }
        ++moved;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(next.sparkPositions[3 * i + size_t(k)] - p[k],
                        a.sparkVelocities[3 * i + size_t(k)] * options.secondsPerFrame, 0.05f)
                << i << " axis " << k;
    }
    // Together these two make sure that both branches of the loop ran, with moving sparks in the
    // majority.
    EXPECT_GT(moved, reborn);
    EXPECT_GT(reborn, 0);
    ASSERT_GT(lowAge, 0);
    ASSERT_GT(highAge, 0);
    EXPECT_LT(lowHeight / lowAge, highHeight / highAge) << "older sparks fly higher";
    // Sorting brings equal IDs side by side, where adjacent_find can see them. It works on a copy
    // because a.sparkIds must keep its order for the comparison with the file.
    std::vector<uint64_t> ids = a.sparkIds;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "IDs are unique";

    test_support::TempDir dir;
    const std::string path = dir.file("sparks.qer");
    ASSERT_TRUE(cachegen::writePlumeFrame(path, a));
    std::unique_ptr<CindralFrameData> frame(new CindralFrameData);
    ASSERT_EQ(ImportQer(path.c_str(), frame.get(), true, false, nullptr), kQerRead);
    ASSERT_EQ(frame->getNumParticleSystems(), 1);
    CindralFramePartSys* system = frame->getParticleSystem(0);
    ASSERT_NE(system, nullptr);
    EXPECT_STREQ(system->getName(), cachegen::kPlumeSparkName);
    ASSERT_EQ(system->getNumParticles(), cachegen::kPlumeSparkCount);
    // Pairs each particle channel type with the values it was made from. Unlike the grid channels,
    // these must come back exactly, with no tolerance.
    const struct {
        int type;
        const std::vector<float>* made;
    } channels[] = {{0, &a.sparkPositions}, {1, &a.sparkVelocities}, {3, &a.sparkAges}};
    for (const auto& c : channels) {
        const float* read = static_cast<const float*>(system->getChannelData(c.type, false));
        ASSERT_NE(read, nullptr) << c.type;
        EXPECT_EQ(std::vector<float>(read, read + c.made->size()), *c.made) << c.type;
    }
    // Each ID takes two 32-bit entries with the low half first, so spark 3 is read at index 6. The
    // comparison covers the low 32 bits.
    const int32_t* ids32 = static_cast<const int32_t*>(system->getChannelData(10, false));
    ASSERT_NE(ids32, nullptr);
    for (size_t i = 0; i < a.sparkIds.size(); ++i)
        EXPECT_EQ(uint32_t(ids32[2 * i]), uint32_t(a.sparkIds[i] & 0xFFFFFFFFu)) << i;
}

}  // namespace
