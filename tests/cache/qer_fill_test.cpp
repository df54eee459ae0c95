// Damaged sizes in .qer files: a grid channel is handed out only when its
// stored zones fill every cell of the grid, a grid that no stored channel
// fits refuses the frame, and a particle count the stored channels cannot
// back is never shown or used. None of them may ask for memory by the
// damaged size.
#include "kelto_render_max/cache/qer_reader.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/cache/qer_test_util.h"
#include "tests/support/alloc_check.h"
#include "tools/cachegen/codec_encoder.h"
#include "tests/support/log_capture.h"
#include "tools/cachegen/qer_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

using namespace cachegen;
using namespace test_support;

namespace {

// Destroys the frame when the inner scope of a test closes. The leak checks depend on this:
// live.expectLeakFree() stands after that scope, so the frame must have given back its blocks by
// then.
struct FrameDeleter {
    void operator()(CindralFrameData* f) const { delete f; }
};
using FramePtr = std::unique_ptr<CindralFrameData, FrameDeleter>;

// Blocks above this size are refused while a damaged file is read: a damaged
// size must be caught before memory is sought by it.
const size_t kFailAbove = 1u << 20;

// Value i is i * step. The steps used here (0.25, 0.5, 1 and 2) are exact in a float, so a raw
// channel can be compared with EXPECT_EQ and needs no tolerance.
std::vector<float> ramp(size_t n, float step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(i) * step;
    return v;
}

// The words of a record-3 payload for a codec stream.
std::vector<uint32_t> payloadOf(const std::vector<uint8_t>& stream) {
    // Rounds up to whole 32-bit words: a stream of 5 bytes takes (5 + 3) / 4 = 2 words, and the 3
    // bytes left over stay zero.
    std::vector<uint32_t> words((stream.size() + 3) / 4, 0);
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of 0.
    if (!stream.empty()) std::memcpy(words.data(), stream.data(), stream.size());
    return words;
}

// A 2 x 3 x 4 grid with smoke (raw) and temperature (quantised, two zones).
qer::FileContent gridFile(int version) {
    // Both channels hold 24 values, one for each of the 2 * 3 * 4 cells. Their order matters: the
    // first test replaces the payload of gridChannels[1], the temperature, and expects the smoke
    // to stay whole.
    qer::FileContent content;
    content.version = version;
    content.channelMask = (1 << 1) | (1 << 2);
    content.gridSize = {2, 3, 4};
    qer::GridChannel smoke;
    smoke.number = 2;
    smoke.values = ramp(24, 0.5f);
    qer::GridChannel temperature;
    temperature.number = 1;
    temperature.values = ramp(24, 2.0f);
    temperature.packing = qer::CodecPacking::quantised(4.0f, 0.0f, 1, 2);
    content.gridChannels = {smoke, temperature};
    content.frameNumber = 1;
    return content;
}

// A one-dimensional stream of raw zones of these sizes, as a container when
// there is more than one.
std::vector<uint8_t> rawZones(const std::vector<size_t>& sizes) {
    // Each entry pairs a zone's layout with its number of values, and the values run on from zone
    // to zone: {12, 11} gives 23 values, the last 11 of them in the second zone.
    std::vector<std::pair<codec::ZoneLayout, size_t>> zones;
    size_t total = 0;
    for (size_t n : sizes) {
        codec::ZoneLayout z;
        z.mode = 0;
        zones.push_back({z, n});
        total += n;
    }
    std::vector<float> values = ramp(total, 1.0f);
    // An empty list also takes the container form, as its size is not 1: the result is a container
    // of no zones and no values.
    return codec::encodeStream(values.data(), zones, sizes.size() == 1 ? codec::kSingleZone : codec::kMultiZone);
}

class QerFillTest : public ::testing::Test {
protected:
    // Each call overwrites the same file. The allocation limit holds only during ImportQer and is
    // lifted before returning, so a test that wants later calls on the frame limited too must set
    // it again.
    int32_t read(const std::vector<uint8_t>& bytes, CindralFrameData* frame) {
        const std::string path = dir.file("frame.qer");
        EXPECT_TRUE(qer_test::writeFile(path, bytes));
        kelto_test::failAllocationsAbove(kFailAbove);
        int32_t r = ImportQer(path.c_str(), frame, true, false, nullptr);
        kelto_test::clearFaults();
        return r;
    }
    // Marks the log: logged() looks at what was written after the mark.
    void markLog() { mark_ = log.text().size(); }
    // Searching from the mark keeps a line logged by an earlier case of the same loop from
    // satisfying a later one. Call markLog() before the read under test.
    bool logged(const char* text) const { return log.text().find(text, mark_) != std::string::npos; }
    std::string logTail() const { return log.text().substr(mark_); }

    TempDir dir;
    LogCapture log;

private:
    // Offset into the log text; 0 until the first markLog(), so that the whole log is searched.
    size_t mark_ = 0;
};

TEST_F(QerFillTest, AChannelWhoseZonesDoNotFillTheGridIsNotValid) {
    struct Case {
        const char* name;
        int version;
        std::vector<uint8_t> temperature;
    };
    // The grid has 24 cells; these payloads hold 23, 12 + 11 = 23, 12 + 13 = 25, 0 and 23 values.
    // Too many must be refused just as too few.
    const Case cases[] = {
        {"one zone, a cell short", 6, rawZones({23})},
        {"two zones, the last a cell short", 6, rawZones({12, 11})},
        {"two zones, a cell too many", 6, rawZones({12, 13})},
        {"an empty container", 6, rawZones({})},
        {"three-dimensional form, a cell short", 4, rawZones({23})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        markLog();
        qer::FileContent content = gridFile(c.version);
        content.gridChannels[1].payloadWords = payloadOf(c.temperature);
        LiveBlocks live;
        {
            FramePtr frame(new CindralFrameData());
            kelto_test::fillAllocations(0xA5);
            ASSERT_EQ(read(qer::writeQer(content), frame.get()), kQerRead);
            // read() has lifted the limit, so it is set again for the getChannel calls: looking up
            // a channel must not seek a large block either.
            kelto_test::failAllocationsAbove(kFailAbove);
            const GridChannelProxy<float>& temperature = frame->getChannel(1);
            const GridChannelProxy<float>& smoke = frame->getChannel(2);
            kelto_test::clearFaults();
            kelto_test::fillAllocations(-1);
            EXPECT_FALSE(temperature.valid);
            EXPECT_EQ(temperature.data, nullptr);
            float range[2];
            EXPECT_FALSE(frame->getChannelRange(1, range));
            // The channel beside it is whole.
            ASSERT_TRUE(smoke.valid);
            // Stops the test on a wrong count, so that the loop below cannot index past the stored
            // values.
            ASSERT_EQ(smoke.data->values.count, 24);
            for (int i = 0; i < 24; ++i) EXPECT_EQ(smoke.data->values.data[i], 0.5f * float(i)) << i;
            EXPECT_TRUE(logged("[ERROR] Cache channel 1 does not fill the 2 x 3 x 4 grid\n"));
            EXPECT_TRUE(logged("[ERROR] Invalid cache file!\n"));
        }
        live.expectLeakFree();
    }
}

TEST_F(QerFillTest, AGridNoStoredChannelFitsRefusesTheFrame) {
    qer::Layout layout;
    const std::vector<uint8_t> good = qer::writeQer(gridFile(6), {}, &layout);
    // The three grid dimensions are consecutive 32-bit values starting 4 bytes into record 3; axis
    // 2 is therefore at sizeAt + 8.
    const size_t sizeAt = layout.positionOf(3) + 4;
    ASSERT_NE(layout.positionOf(3), SIZE_MAX);
    struct Case {
        std::string name;
        int axis;
        int32_t value;
    };
    // Five slices make 2 * 3 * 5 = 30 cells and x = 1 leaves 12, while both channels store 24
    // values, so neither channel fits.
    std::vector<Case> cases = {{"z grown by one slice", 2, 5}, {"x shrunk by one", 0, 1}};
    const int32_t sizes[3] = {2, 3, 4};
    // None of these bits is set in 2, 3 or 4, so each OR enlarges the axis: x with bit 8 becomes
    // 258. Bit 30 is the highest that keeps an int32_t positive.
    for (int axis = 0; axis < 3; ++axis)
        for (int bit : {8, 16, 20, 24, 30})
            cases.push_back({"axis " + std::to_string(axis) + " bit " + std::to_string(bit), axis,
                             sizes[axis] | int32_t(1u << bit)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        std::memcpy(&bytes[sizeAt + 4 * size_t(c.axis)], &c.value, 4);
        markLog();
        LiveBlocks live;
        {
            FramePtr frame(new CindralFrameData());
            EXPECT_EQ(read(bytes, frame.get()), kQerDamaged);
            EXPECT_EQ(frame->packedGridData, nullptr);
        }
        live.expectLeakFree();
        // The result alone does not tell why the frame was refused. The log must name the mismatch
        // with the stored channels and no failed allocation, which a size such as x = 2^30 + 2
        // would cause if memory were sought first.
        EXPECT_TRUE(logged("stored channels!\n")) << logTail();
        EXPECT_FALSE(logged("bad memory allocation")) << logTail();
    }
    // The undamaged file reads and decodes.
    FramePtr frame(new CindralFrameData());
    // The control: the same bytes without the patched dimension are accepted, so the refusals
    // above come from that one value.
    ASSERT_EQ(read(good, frame.get()), kQerRead);
    EXPECT_TRUE(frame->getChannel(1).valid);
    EXPECT_TRUE(frame->getChannel(2).valid);
}

// 200 particles stored; the file's particle counts are set to 2^31 - 1.
TEST_F(QerFillTest, AParticleCountTheStoredChannelsCannotBackIsNeverUsed) {
    using P = qer::ParticlePacking;
    using S = qer::ParticleStore;
    struct Case {
        const char* name;
        S store;
        P packing;
        int zones;
        int32_t result;
    };
    // The store decides the outcome: with chunk 1002 the file still reads and its system shows no
    // particles, while records 7 and 13 make the whole read fail.
    const Case cases[] = {
        {"chunk 1002, raw", S::Chunk1002, P::Raw, 1, kQerRead},
        {"chunk 1002, zlib", S::Chunk1002, P::Zlib, 1, kQerRead},
        {"chunk 1002, codec interleaved", S::Chunk1002, P::CodecInterleaved, 1, kQerRead},
        {"chunk 1002, codec planar, two zones", S::Chunk1002, P::CodecPlanar, 2, kQerRead},
        {"chunk 1002, bit planes", S::Chunk1002, P::BitPlanes, 1, kQerRead},
        {"record 7", S::Record7, P::Raw, 1, kQerDamaged},
        {"record 13", S::Record13, P::Raw, 1, kQerDamaged},
        {"record 13, two zones", S::Record13, P::Raw, 2, kQerDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qer::FileContent content;
        content.version = 6;
        content.particleStore = c.store;
        qer::ParticleSystem system;
        system.name = "liquid";
        system.particleCount = 200;
        qer::ParticleChannel position;
        position.type = 0;
        // Three floats for each of the 200 particles.
        position.values = ramp(600, 0.25f);
        position.packing = c.packing;
        position.codec = qer::CodecPacking::quantised(4.0f, 0.0f, 0, c.zones);
        system.channels = {position};
        content.particleSystems = {system};
        qer::Damage damage;
        damage.oversize = qer::Oversize::ParticleCount;
        // At three floats each, this count would need about 24 GiB, against the 2400 bytes of
        // position values stored, and count * 3 no longer fits in 32 bits.
        damage.oversizeValue = 0x7FFFFFFF;
        std::vector<uint8_t> bytes = qer::writeQer(content, damage);
        markLog();
        LiveBlocks live;
        {
            FramePtr frame(new CindralFrameData());
            ASSERT_EQ(read(bytes, frame.get()), c.result);
            // Asking for a value must not seek memory by the damaged count either, so the limit is
            // set again after read() lifted it.
            kelto_test::failAllocationsAbove(kFailAbove);
            for (int i = 0; i < frame->getNumParticleSystems(); ++i) {
                CindralFramePartSys* s = frame->getParticleSystem(i);
                // The count falls to 0, not back to the 200 stored, and so even particle 0 has no
                // value to give.
                EXPECT_EQ(s->getNumParticles(), 0);
                float p[3];
                EXPECT_FALSE(s->getParticleValue(0, 0, p));
            }
            kelto_test::clearFaults();
        }
        live.expectLeakFree();
        // A refused allocation could also end in zero particles; the log shows that the count was
        // rejected before any memory was sought by it.
        EXPECT_FALSE(logged("Out of memory")) << logTail();
        EXPECT_FALSE(logged("bad memory allocation")) << logTail();
    }
}

}  // namespace
