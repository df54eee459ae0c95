/*
 * Checks the frame reader against files built in two ways: byte by byte, to pin down the layout,
 * and by the writer tool, to compare whole frames with their source content. The fixture puts the
 * bytes in a temporary directory, reads them back and checks after its reads that the path has
 * left the set of open files. Writer-made content passes through one comparison routine, which is
 * shared by the store, version, skipped-channel and memory-image tests. The later tests damage the
 * file, inflate its counts, or make unlocks and allocations fail, then look at the result code,
 * the log and the blocks still alive.
 */
#include "kelto_render_max/cache/qer_reader.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/open_cache_files.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/win/win32_filelock_testing.h"
#include "tests/cache/qer_test_util.h"
#include "tests/support/alloc_check.h"
#include "tools/cachegen/codec_encoder.h"
#include "tests/support/log_capture.h"
#include "tools/cachegen/qer_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace cachegen;
using namespace test_support;
using qer_test::Bytes;

namespace {

struct FrameDeleter {
    void operator()(CindralFrameData* f) const { delete f; }
};
using FramePtr = std::unique_ptr<CindralFrameData, FrameDeleter>;

FramePtr newFrame() { return FramePtr(new CindralFrameData()); }

// Each test gets its own directory and log. The put overloads write a file and return its path,
// and read adds the check on open files to the plain import call.
class QerReaderTest : public ::testing::Test {
protected:
    std::string put(const std::vector<uint8_t>& bytes, const char* name = "frame.qer") {
        std::string path = dir.file(name);
        EXPECT_TRUE(qer_test::writeFile(path, bytes));
        return path;
    }
    std::string put(const qer::FileContent& content, const qer::Damage& damage = {}, const char* name = "frame.qer") {
        std::vector<uint8_t> bytes = qer::writeQer(content, damage);
        // An empty image is accepted only when the damage cuts the file at 0; otherwise it means
        // that the writer refused the content.
        EXPECT_TRUE(!bytes.empty() || damage.truncateAt == 0);
        return put(bytes, name);
    }
    // Tests that need a null path, an empty path or the other value of the third argument call
    // ImportQer directly, as this helper fixes that argument to true.
    int32_t read(const std::string& path, CindralFrameData* frame, bool headerOnly = false,
                 const char* mapping = nullptr) {
        int32_t r = ImportQer(path.c_str(), frame, true, headerOnly, mapping);
        EXPECT_FALSE(qer_test::pathRegistered(path)) << "path left in the set of open files";
        return r;
    }

    TempDir dir;
    LogCapture log;
};

// A hand-assembled version 6 file: every simple record, a grid record whose
// word count comes from chunk 1006, an unknown chunk to skip and the info text.
std::vector<uint8_t> handMadeV6(int32_t record3Words, int64_t chunkWords) {
    // The caller chooses the two counts apart: record 3 states record3Words, but chunkWords words
    // follow it. With 1 and 3, a reader that believed record 3 would take the word 1001 for the
    // next record's number.
    Bytes f;
    f.text("QERA");
    f.i32(1).i32(int32_t(0x80000016u));
    f.i32(2);
    for (int i = 0; i < 12; ++i) f.f32(float(i) + 0.5f);
    f.i32(3).i32(2).i32(3).i32(4).i32(record3Words);
    for (int i = 0; i < chunkWords; ++i) f.i32(1000 + i);
    f.i32(4).i32(42);
    f.i32(5).f32(0.25f);
    f.i32(6).fill(48, 0x6A);
    f.i32(9).i32(-7).f32(3.5f);
    f.i32(10).f64(12.5).f64(-4.25);
    f.i32(0);  // ends the records; also the 4 bytes skipped at the data offset
    // The footer's offset points at the zero that ends the records, not behind it, so the first
    // chunk begins 4 bytes after the offset.
    const size_t dataOffset = f.size() - 4;
    f.i32(4242).i64(5).fill(5, 0xEE);  // unknown chunk
    // The size covers the payload: 4 bytes of string length and 5 characters.
    f.i32(1001).i64(4 + 5).str("hello");
    // The payload is a count of 2 and then two entries of a 4-byte index and an 8-byte value, 4 +
    // 12 * 2 = 28 bytes. The first entry puts -99 at index 3.
    f.i32(1004).i64(4 + 12 * 2).i32(2).i32(3).i64(-99).i32(40).i64(7);
    f.i32(1005).i64(24).fill(24, 0x55);
    f.i32(1006).i64(8).i64(chunkWords);
    f.i32(9999999);
    f.footer(int64_t(dataOffset), 6);
    return f.b;
}

TEST_F(QerReaderTest, HandMadeVersion6FileReadsEveryField) {
    std::string path = put(handMadeV6(1, 3));
    FramePtr frame = newFrame();
    ASSERT_EQ(read(path, frame.get()), kQerRead);
    EXPECT_EQ(frame->fileVersion, 6);
    EXPECT_EQ(frame->channelMask, int32_t(0x80000016u));
    // Bit 31 of the mask 0x80000016 is set, which is why its flag is expected beside the one for
    // the ended stream.
    EXPECT_EQ(frame->flags, CindralFrameDataMinimal::kFlagMaskBit31 | CindralFrameDataMinimal::kFlagStreamEnded);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(frame->transform[i], float(i) + 0.5f);
    EXPECT_EQ(frame->gridSize[0], 2);
    EXPECT_EQ(frame->gridSize[1], 3);
    EXPECT_EQ(frame->gridSize[2], 4);
    ASSERT_EQ(frame->packedGridDataSzInts, 3);  // from chunk 1006, not record 3
    EXPECT_EQ(frame->packedGridData[0], 1000);
    EXPECT_EQ(frame->packedGridData[2], 1002);
    EXPECT_EQ(frame->frameNumber, 42);
    EXPECT_EQ(frame->secondsPerFrame, 0.25f);
    // Index 47 is the last of the record's 48 bytes, so a block that was read short would show
    // here.
    EXPECT_EQ(frame->auxBlockA[47], 0x6A);
    EXPECT_EQ(frame->settingsBlock.settingsValueB, -7);
    EXPECT_EQ(frame->settingsValueD, 3.5f);
    EXPECT_EQ(frame->settingsBlock.frameTime, 12.5);
    EXPECT_EQ(frame->settingsBlock.settingsValueA, -4.25);
    EXPECT_STREQ(frame->infoText.c_str(), "hello");
    EXPECT_EQ(frame->channelValues64[3], -99);
    // No entry of chunk 1004 names index 0, so it keeps its starting value of -1.
    EXPECT_EQ(frame->channelValues64[0], -1);
    EXPECT_EQ(frame->chunk1005Data[23], 0x55);
}

TEST_F(QerReaderTest, HandMadeVersion3FileUsesInt32SizesAndRecord3Words) {
    Bytes f;
    f.text("QERA");
    // The grid is 1 by 1 by 2 with a word count of 2, followed by the words 7 and 8. Here record
    // 3's own count is the one that holds, unlike in version 6.
    f.i32(3).i32(1).i32(1).i32(2).i32(2).i32(7).i32(8);
    // Record 8 carries a float, yet it ends up in the same double field that record 10 fills in
    // the version 6 file.
    f.i32(8).f32(2.5f);
    f.i32(0);
    const size_t dataOffset = f.size() - 4;
    // Chunk sizes take 4 bytes here instead of 8. Reading 8 would swallow the payload and lose
    // every chunk after this one.
    f.i32(4242).i32(3).fill(3, 1);
    f.i32(1006).i32(8).i64(99);  // ignored below version 6
    f.i32(1001).i32(7).str("abc");
    f.i32(9999999);
    f.footer(int64_t(dataOffset), 3);
    FramePtr frame = newFrame();
    ASSERT_EQ(read(put(f.b), frame.get()), kQerRead);
    EXPECT_EQ(frame->fileVersion, 3);
    ASSERT_EQ(frame->packedGridDataSzInts, 2);
    EXPECT_EQ(frame->packedGridData[1], 8);
    EXPECT_EQ(frame->settingsBlock.frameTime, 2.5);
    EXPECT_STREQ(frame->infoText.c_str(), "abc");
}

TEST_F(QerReaderTest, BelowVersion3TheChunkListEndsAfterChunk1000) {
    Bytes f;
    f.text("QERA").i32(4).i32(5).i32(0);
    const size_t dataOffset = f.size() - 4;
    // After the chunk's number and a zero come one system, its name, 9 particles, channel mask 3
    // and system value 4.
    f.i32(1000).i32(0).i32(1).str("sys").i32(9).i32(3).i32(4);
    // The bounds are six floats, 0 to 5, with the minimum corner first: the third one is
    // boundsMin[2] = 2 and the fourth is boundsMax[0] = 3.
    for (int i = 0; i < 6; ++i) f.f32(float(i));
    f.i32(0);
    f.fill(11, 0xFF);  // not a chunk: never read
    f.footer(int64_t(dataOffset), 2);
    FramePtr frame = newFrame();
    ASSERT_EQ(read(put(f.b), frame.get()), kQerRead);
    ASSERT_EQ(frame->getNumParticleSystems(), 1);
    CindralFramePartSys* s = frame->getParticleSystem(0);
    EXPECT_STREQ(s->getName(), "sys");
    EXPECT_EQ(s->particleCount, 9);
    EXPECT_EQ(s->channelMask, 3);
    EXPECT_EQ(s->systemValue, 4);
    EXPECT_EQ(frame->boundsMin[2], 2.0f);
    EXPECT_EQ(frame->boundsMax[0], 3.0f);
    EXPECT_EQ(frame->frameNumber, 5);
}

// Record 7 by hand: three particles with positions, a system value, extra
// bytes and IDs 5, 3, 9 (differences 5, -2, 6).
TEST_F(QerReaderTest, HandMadeRecord7ReadsPositionsIdsAndOrder) {
    const float pos[9] = {1, 2, 3, -4, 5, 6, 50000, 50000, 1};  // the last is bad
    Bytes f;
    f.text("QERA");
    // The block is 9 words long, three particles with three coordinates each, and the count of
    // systems follows it.
    f.i32(7).i32(9).raw(pos, sizeof pos).i32(1);
    f.str("liquid").i32(3);
    // There is one entry for each of 32 channel types, giving the channel's place in the block or
    // -1 when it is absent. Only type 0, the positions, is present, at offset 0.
    for (int t = 0; t < 32; ++t) f.i32(t == 0 ? 0 : -1);
    std::vector<uint8_t> ids = codec::encodeParticleIds({5, 3, 9});
    // Tagged sub-chunks follow: 1 brings the system value 77, 3 brings eight extra bytes, and 2
    // brings a byte count with the encoded IDs. Tag 0 ends the list.
    f.i32(1).i32(77).i32(3).fill(8, 0x33).i32(2).i32(int32_t(ids.size())).append(ids).i32(0);
    f.i32(0);
    const size_t dataOffset = f.size() - 4;
    f.i32(9999999);
    f.footer(int64_t(dataOffset), 6);
    FramePtr frame = newFrame();
    ASSERT_EQ(read(put(f.b), frame.get()), kQerRead);
    ASSERT_EQ(frame->getNumParticleSystems(), 1);
    CindralFramePartSys* s = frame->getParticleSystem(0);
    EXPECT_EQ(s->systemValue, 77);
    EXPECT_EQ(s->systemExtra[7], 0x33);
    EXPECT_EQ(s->getNumParticles(), 3);
    float v[3];
    ASSERT_TRUE(s->getParticleValue(1, 0, v));
    EXPECT_EQ(v[0], -4.0f);
    long long id[3];
    // Channel 10 holds the decoded IDs as 8-byte integers, so three particles take 24 bytes.
    ASSERT_EQ(s->channelData[10].decoded.count, 24);
    std::memcpy(id, s->channelData[10].decoded.data, 24);
    EXPECT_EQ(id[0], 5);
    EXPECT_EQ(id[1], 3);
    EXPECT_EQ(id[2], 9);
    ASSERT_EQ(s->IDORD.count, 3);
    // IDORD lists particle indices by rising ID. The IDs 5, 3, 9 sort to 3, 5, 9, which sit at
    // indices 1, 0 and 2.
    EXPECT_EQ(s->IDORD.data[0], 1);
    EXPECT_EQ(s->IDORD.data[1], 0);
    EXPECT_EQ(s->IDORD.data[2], 2);
    EXPECT_EQ(s->findParticleById(9), 2);
    // Bounds from the two good particles; the third is logged.
    EXPECT_EQ(frame->boundsMin[0], -4.0f);
    // The larger z of the two good particles is 6. The x and y of 50000 in the third must not
    // widen the box, although that particle still counts among the three.
    EXPECT_EQ(frame->boundsMax[2], 6.0f);
    EXPECT_NE(log.text().find("#bad particles found in group liquid, count:1\n"), std::string::npos);
}

TEST_F(QerReaderTest, Record12LongerThanTheSettingsBlockIsCutAndTheNextRecordRead) {
    Bytes f;
    f.text("QERA").i32(12).i32(400);
    // The bytes count up and wrap at 256, so each place can be told from its neighbours; byte 391
    // holds 391 - 256 = 135.
    for (int i = 0; i < 400; ++i) f.fill(1, uint8_t(i));
    // Record 4 stands behind all 400 bytes. Its 31 arrives only if the reader also steps over the
    // part of record 12 that it does not keep.
    f.i32(4).i32(31).i32(0);
    const size_t dataOffset = f.size() - 4;
    f.i32(9999999).footer(int64_t(dataOffset), 5);
    FramePtr frame = newFrame();
    ASSERT_EQ(read(put(f.b), frame.get()), kQerRead);
    const uint8_t* block = reinterpret_cast<const uint8_t*>(&frame->settingsBlock);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[391], uint8_t(391));
    EXPECT_EQ(frame->frameNumber, 31);
}

// ---------------------------------------------------------------------------
// Writer-made files read back exactly.

qer::ParticleSystem makeSystem(const std::string& name, int count, bool unsortedIds, bool forChunk1002) {
    // Builds one system with channels of one and of three components. The values repeat every 97
    // steps and are shifted by the type, so a channel read in another's place gives different
    // numbers.
    qer::ParticleSystem s;
    s.name = name;
    s.particleCount = count;
    s.systemValue = 11 + count;
    s.systemExtra = {1, 2, 3, 4, 5, 6, 7, 8};
    const int types[] = {0, 1, 2, 12, 17};
    int method = 0;
    for (int t : types) {
        qer::ParticleChannel c;
        c.type = t;
        int k = qer::particleComponents(t);
        for (int i = 0; i < count * k; ++i) c.values.push_back(float(i % 97) * 0.25f - float(t));
        // Five types and five methods mean that each packing is used once per system. The other
        // stores leave the packing at its default.
        if (forChunk1002) c.packing = qer::ParticlePacking(method++ % 5);
        if (c.packing == qer::ParticlePacking::CodecInterleaved || c.packing == qer::ParticlePacking::CodecPlanar)
            c.codec = qer::CodecPacking::quantised(4.0f, 0.0f, 1, 2);
        s.channels.push_back(c);
    }
    // The unsorted IDs start 0, 856, 703 above 2^40, so they need both a real sort and more than
    // 32 bits. They do not repeat, because 1009 is prime and the counts used here stay below it.
    // The other IDs, 0, 3, 6 and so on, are already in order.
    for (int i = 0; i < count; ++i) s.ids.push_back(unsortedIds ? uint64_t((i * 7919) % 1009) + (1ull << 40) : uint64_t(i * 3));
    return s;
}

// Fills nearly every field the comparison looks at. The four grid channels differ in form:
// quantised, left at the default packing, constant and packed colour. Each has 6 * 5 * 4 = 120
// cells.
qer::FileContent fullContent(int version, qer::ParticleStore store) {
    qer::FileContent content;
    content.version = version;
    content.channelMask = int32_t(0x80040416u);
    content.transform = std::array<float, 12>{2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 3};
    content.gridSize = {6, 5, 4};
    const int n = 6 * 5 * 4;
    qer::GridChannel smoke;
    smoke.number = 2;
    for (int i = 0; i < n; ++i) smoke.values.push_back(float(i % 13) * 0.5f);
    smoke.packing = qer::CodecPacking::quantised(8.0f, 0.0f, 1, 2);
    qer::GridChannel temp;
    temp.number = 1;
    for (int i = 0; i < n; ++i) temp.values.push_back(std::sin(float(i)));
    qer::GridChannel fuel;
    fuel.number = 10;
    fuel.values.assign(n, 0.75f);
    fuel.packing = qer::CodecPacking::constant();
    qer::GridChannel colour;
    colour.number = 18;
    // The three bytes of a cell grow at different rates, so swapped colour components would show:
    // cell 2 is 0x020406.
    for (int i = 0; i < n; ++i) colour.rgb.push_back(uint32_t(i * 0x010203) & 0xFFFFFF);
    content.gridChannels = {smoke, temp, fuel, colour};
    content.frameNumber = 12;
    content.secondsPerFrame = 0.02f;
    content.record9 = std::make_pair(5, 0.125f);
    content.record10 = std::make_pair(3.5, 7.25);
    content.infoText = "writer frame";
    // The range for channel 30 has no grid channel to go with it in this content.
    content.ranges = {{2, -1.0f, 6.0f}, {1, 0.0f, 1.0f}, {30, 5.0f, 6.0f}};
    content.values64 = {{4, 1234567890123ll}};
    content.particleStore = store;
    // Only with chunk 1002 do the particle channels get varied packings.
    bool chunk = store == qer::ParticleStore::Chunk1002;
    content.particleSystems = {makeSystem("liquid", 70, true, chunk), makeSystem("foam", 33, false, chunk)};
    return content;
}

// Works only for content from fullContent, perhaps with small changes: it reads optional fields
// without testing them and has that content's record 9 and 10 values, info text and ranges written
// in.
void expectMatches(const qer::FileContent& content, CindralFrameData& frame) {
    EXPECT_EQ(frame.fileVersion, content.version);
    EXPECT_EQ(frame.channelMask, *content.channelMask);
    EXPECT_EQ(frame.flags & 1, 1);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(frame.transform[i], (*content.transform)[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frame.gridSize[i], content.gridSize[i]);
    EXPECT_EQ(frame.frameNumber, *content.frameNumber);
    EXPECT_EQ(frame.secondsPerFrame, *content.secondsPerFrame);
    EXPECT_EQ(frame.settingsBlock.settingsValueB, 5);
    EXPECT_EQ(frame.settingsValueD, 0.125f);
    EXPECT_EQ(frame.settingsBlock.frameTime, 3.5);
    EXPECT_EQ(frame.settingsBlock.settingsValueA, 7.25);
    EXPECT_STREQ(frame.infoText.c_str(), "writer frame");
    EXPECT_EQ(frame.channelValues64[4], 1234567890123ll);
    EXPECT_EQ(frame.channels[2].min, -1.0f);
    EXPECT_EQ(frame.channels[2].max, 6.0f);
    EXPECT_EQ(frame.channels[1].max, 1.0f);
    for (const qer::GridChannel& g : content.gridChannels) {
        if (g.number == 18) {
            // Colour cells are packed integers, so they are compared as such and skip the float
            // path below.
            EXPECT_EQ(qer_test::decodePackedColour(frame), g.rgb);
            continue;
        }
        // The wanted values come from the writer's side and not from the source numbers, since a
        // quantised channel need not give those back exactly. Comparing bits also tells 0 from -0.
        std::vector<float> want = qer::expectedGridValues(content, g);
        std::vector<float> got = qer_test::decodeGridChannel(frame, g.number);
        ASSERT_EQ(got.size(), want.size()) << "channel " << g.number;
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(qer_test::bitsOf(got[i]), qer_test::bitsOf(want[i])) << "channel " << g.number << " cell " << i;
    }
    ASSERT_EQ(frame.getNumParticleSystems(), int(content.particleSystems.size()));
    for (size_t si = 0; si < content.particleSystems.size(); ++si) {
        const qer::ParticleSystem& want = content.particleSystems[si];
        CindralFramePartSys* s = frame.getParticleSystem(int(si));
        EXPECT_STREQ(s->getName(), want.name.c_str());
        EXPECT_EQ(s->particleCount, want.particleCount);
        EXPECT_EQ(s->systemValue, want.systemValue);
        EXPECT_EQ(std::memcmp(s->systemExtra, want.systemExtra.data(), 8), 0);
        for (const qer::ParticleChannel& c : want.channels) {
            std::vector<float> values = qer::expectedParticleValues(content, c);
            const int k = qer::particleComponents(c.type);
            for (int i = 0; i < want.particleCount; ++i) {
                // Three floats are room enough for the widest channel used here; k says how many
                // of them count.
                float v[3];
                ASSERT_TRUE(s->getParticleValue(i, c.type, v)) << want.name << " type " << c.type;
                for (int j = 0; j < k; ++j)
                    ASSERT_EQ(qer_test::bitsOf(v[j]), qer_test::bitsOf(values[size_t(i * k + j)]))
                        << want.name << " type " << c.type << " particle " << i;
            }
        }
        for (int i = 0; i < want.particleCount; ++i) {
            // An ID is read as two 32-bit words with the low one first.
            uint32_t w[2];
            ASSERT_TRUE(s->getParticleValue(i, 10, w));
            ASSERT_EQ((uint64_t(w[1]) << 32) | w[0], want.ids[size_t(i)]) << want.name << " id " << i;
            // The lookup is judged by the ID of the particle it finds, not by its index, so the
            // check would also hold if two particles shared an ID.
            int found = s->findParticleById((long long)want.ids[size_t(i)]);
            ASSERT_GE(found, 0);
            uint32_t f[2];
            ASSERT_TRUE(s->getParticleValue(found, 10, f));
            ASSERT_EQ((uint64_t(f[1]) << 32) | f[0], want.ids[size_t(i)]);
        }
    }
}

struct StoreCase {
    int version;
    qer::ParticleStore store;
};

class QerWriterFileTest : public QerReaderTest, public ::testing::WithParamInterface<StoreCase> {};

// Each store is written and read with no damage, over versions 3 to 6. Record 7 appears at both
// ends of that span, record 13 in versions 4 to 6 and chunk 1002 in version 6 alone.
TEST_P(QerWriterFileTest, ReadsBackExactly) {
    qer::FileContent content = fullContent(GetParam().version, GetParam().store);
    FramePtr frame = newFrame();
    ASSERT_EQ(read(put(content), frame.get()), kQerRead);
    expectMatches(content, *frame);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, QerWriterFileTest,
    ::testing::Values(StoreCase{6, qer::ParticleStore::Record7}, StoreCase{6, qer::ParticleStore::Record13},
                      StoreCase{6, qer::ParticleStore::Chunk1002}, StoreCase{5, qer::ParticleStore::Record13},
                      StoreCase{4, qer::ParticleStore::Record13}, StoreCase{3, qer::ParticleStore::Record7}));

TEST_F(QerReaderTest, GridCodecFormFollowsTheVersion) {
    // A three-dimensional stream read with the one-dimensional form (or the
    // reverse) would not decode to the same cells with order > 0.
    for (int version : {4, 5}) {
        qer::FileContent content = fullContent(version, qer::ParticleStore::None);
        // With no particle store the file has no place for systems, so the content drops them as
        // well.
        content.particleSystems.clear();
        FramePtr frame = newFrame();
        ASSERT_EQ(read(put(content), frame.get()), kQerRead) << version;
        std::vector<float> want = qer::expectedGridValues(content, content.gridChannels[0]);
        EXPECT_EQ(qer_test::decodeGridChannel(*frame, 2), want) << version;
    }
}

TEST_F(QerReaderTest, ChannelTypesAbove17AreSkipped) {
    for (qer::ParticleStore store : {qer::ParticleStore::Record7, qer::ParticleStore::Record13,
                                     qer::ParticleStore::Chunk1002}) {
        qer::FileContent content = fullContent(6, store);
        qer::ParticleChannel extra;
        extra.type = 25;
        extra.values.assign(size_t(content.particleSystems[0].particleCount), 1.0f);
        content.particleSystems[0].channels.push_back(extra);
        FramePtr frame = newFrame();
        ASSERT_EQ(read(put(content), frame.get()), kQerRead);
        // The extra channel is taken out again before the comparison. The frame must look as if
        // type 25 had never been in the file, and the channels around it must be unharmed.
        content.particleSystems[0].channels.pop_back();
        expectMatches(content, *frame);
    }
}

TEST_F(QerReaderTest, MappingTextSendsChannelsAndTheirRanges) {
    qer::FileContent content = fullContent(6, qer::ParticleStore::None);
    content.particleSystems.clear();
    FramePtr frame = newFrame();
    // The text pairs a slot with a grid name. Slot 1 asks for the smoke grid, which is file
    // channel 2, while slot 4 names a grid that does not exist and stays at 0.
    ASSERT_EQ(read(put(content), frame.get(), false, "1,Smoke_cdl;4,NoSuchGrid;"), kQerRead);
    EXPECT_EQ(frame->channelMap[1], 2);
    EXPECT_EQ(frame->channelMap[2], 0);
    EXPECT_EQ(frame->channelMap[4], 0);
    // The smoke range (file channel 2) belongs to slot 1, which reads it.
    EXPECT_EQ(frame->channels[1].min, -1.0f);
    // The file also has a range for its own channel 1, 0 to 1. A maximum of 6 shows that slot 1
    // took the range of the channel it reads and not the one with its number.
    EXPECT_EQ(frame->channels[1].max, 6.0f);
    EXPECT_FALSE(frame->channels[2].rangeKnown());
}

// ---------------------------------------------------------------------------
// Header only and bounds.

TEST_F(QerReaderTest, HeaderOnlyKeepsDescriptionsAndSkipsData) {
    qer::FileContent content = fullContent(6, qer::ParticleStore::Chunk1002);
    // The names and counts checked below come from this description, as the particle data itself
    // is not loaded.
    content.describeSystems = true;
    FramePtr frame = newFrame();
    ASSERT_EQ(read(put(content), frame.get(), true), kQerRead);
    EXPECT_EQ(frame->flags & CindralFrameDataMinimal::kFlagHeaderOnly, CindralFrameDataMinimal::kFlagHeaderOnly);
    // A header-only frame still has a grid pointer that is not null, with one word behind it in
    // place of the real data.
    EXPECT_EQ(frame->packedGridDataSzInts, 1);
    ASSERT_NE(frame->packedGridData, nullptr);
    ASSERT_EQ(frame->getNumParticleSystems(), 2);
    CindralFramePartSys* s = frame->getParticleSystem(0);
    EXPECT_STREQ(s->getName(), "liquid");
    EXPECT_EQ(s->particleCount, 70);
    EXPECT_FALSE(s->hasChannel(0));  // chunk 1002 was skipped
    EXPECT_EQ(frame->gridSize[0], 6);
}

TEST_F(QerReaderTest, HeaderOnlyLoadsTheParticleBlockOnlyWhenNothingDescribedTheSystems) {
    for (bool describe : {false, true}) {
        qer::FileContent content = fullContent(6, qer::ParticleStore::Record13);
        content.describeSystems = describe;
        FramePtr frame = newFrame();
        ASSERT_EQ(read(put(content), frame.get(), true), kQerRead);
        CindralFramePartSys* s = frame->getParticleSystem(0);
        // Without a description the reader has to load the block to learn about the systems, so
        // the positions are there; with one it leaves the block alone.
        EXPECT_EQ(s->hasChannel(0), !describe);
        EXPECT_FALSE(s->hasChannel(10));  // the ID sub-chunks are skipped
        EXPECT_EQ(frame->packedGridDataSzInts, 1);
    }
}

TEST_F(QerReaderTest, BoundsComeFromChunk1000OrFromThePositions) {
    qer::FileContent content = fullContent(6, qer::ParticleStore::Record13);
    content.particleSystems[0].channels[0].values[0] = 1e6f;  // a bad particle
    // Raw packing carries the 1e6 into the file without quantising it.
    content.particleSystems[0].channels[0].codec = qer::CodecPacking::raw();
    content.describeSystems = true;
    // The real positions lie between 0 and 24 apart from the bad one, so a minimum of -9 can only
    // have come from the description.
    content.describedBounds = std::array<float, 6>{-9, -8, -7, 7, 8, 9};
    FramePtr frame = newFrame();
    ASSERT_EQ(read(put(content), frame.get()), kQerRead);
    EXPECT_EQ(frame->boundsMin[0], -9.0f);
    EXPECT_EQ(frame->boundsMax[2], 9.0f);
    // No bad particle is reported because the positions were not searched. This has to be checked
    // before the second read, which does report it.
    EXPECT_EQ(log.text().find("#bad particles"), std::string::npos);

    content.describeSystems = false;
    content.describedBounds.reset();
    FramePtr computed = newFrame();
    ASSERT_EQ(read(put(content, {}, "b.qer"), computed.get()), kQerRead);
    std::array<float, 6> a = qer::positionBounds(content.particleSystems[0]);
    std::array<float, 6> b = qer::positionBounds(content.particleSystems[1]);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(computed->boundsMin[k], std::min(a[size_t(k)], b[size_t(k)]));
        EXPECT_EQ(computed->boundsMax[k], std::max(a[size_t(3 + k)], b[size_t(3 + k)]));
    }
    // The bad x of 1e6 would push the maximum past this limit if it were counted.
    EXPECT_LT(computed->boundsMax[0], 1e5f);
    EXPECT_NE(log.text().find("#bad particles found in group liquid, count:1\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Damaged files, missing files and the file lock.

struct DamageCase {
    // A case pairs one kind of damage with the result and the log text it must lead to. A null
    // message means that the log is not checked.
    const char* name;
    int version;
    qer::ParticleStore store;
    qer::Damage damage;
    int32_t result;
    const char* message;
};

// Takes a plain function pointer, which a lambda without captures converts to, so each row of the
// table can set the one field it needs.
qer::Damage damageOf(void (*set)(qer::Damage&)) {
    qer::Damage d;
    set(d);
    return d;
}

TEST_F(QerReaderTest, DamagedFilesGiveTheirResultsAndMessages) {
    using S = qer::ParticleStore;
    // The version is part of a case: a negative offset gives kQerNoFile in version 3, where it is
    // an int32, but kQerDamaged in version 6, where it is an int64.
    const DamageCase cases[] = {
        {"footer magic", 6, S::Record13, damageOf([](qer::Damage& d) { d.wrongMagic = true; }), kQerNoFooter,
         "Failed reading the qera2 file footer!\nThe file is damaged, incomplete or in unsupported file format.\n"},
        {"record magic", 6, S::Record13, damageOf([](qer::Damage& d) { d.wrongRecordMagic = true; }), kQerDamaged,
         "[ERROR] No qera header!\n"},
        {"negative int32 offset", 3, S::Record7, damageOf([](qer::Damage& d) { d.negativeOffset = true; }),
         kQerNoFile, nullptr},
        {"negative int64 offset", 6, S::Record13, damageOf([](qer::Damage& d) { d.negativeOffset = true; }),
         kQerDamaged, "ImportQer broken file. File is: "},
        {"sub-chunk tag", 6, S::Record13, damageOf([](qer::Damage& d) { d.unknownSubChunkTag = 9; }), kQerDamaged,
         "[ERROR] Unknown data chunk!\n"},
        {"codec word", 6, S::Record13, damageOf([](qer::Damage& d) { d.badCodecWord = true; }), kQerDamaged,
         "ImportQer broken file. File is: "},
        {"record 7 past its block", 6, S::Record7, damageOf([](qer::Damage& d) { d.particleOffsetDelta = 5000; }),
         kQerDamaged, "ImportQer particle channel past its block!\n"},
        {"record 13 past its block", 6, S::Record13,
         damageOf([](qer::Damage& d) { d.particleOffsetDelta = 5000; }), kQerDamaged,
         "ImportQer particle channel past its block!\n"},
        {"negative grid words", 5, S::None, damageOf([](qer::Damage& d) {
             d.oversize = qer::Oversize::GridWords;
             d.oversizeValue = -2;
         }),
         kQerDamaged, "ImportQer bad packedGridDataSzInts!\n"},
        {"empty file", 6, S::None, damageOf([](qer::Damage& d) { d.truncateAt = 0; }), kQerDamaged,
         "Failed while seeking to qera2 magic!\n"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        qer::FileContent content = fullContent(c.version, c.store);
        if (c.store == S::None) content.particleSystems.clear();
        std::string path = put(content, c.damage);
        // Counting starts after the file is written, and the inner block destroys the frame before
        // the check. Whatever is left then was lost by the reader or the frame.
        LiveBlocks live;
        {
            FramePtr frame = newFrame();
            EXPECT_EQ(read(path, frame.get()), c.result);
            if (c.result == kQerDamaged) {
                // A damaged read must leave no grid data behind, and the pointer and the count
                // have to agree on that.
                EXPECT_EQ(frame->packedGridData, nullptr);
                EXPECT_EQ(frame->packedGridDataSzInts, 0);
            }
        }
        live.expectLeakFree();
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos);
        }
    }
}

TEST_F(QerReaderTest, OversizedCountsAreDamageWithoutHugeAllocations) {
    const qer::Oversize kinds[] = {
        qer::Oversize::SystemCount,  qer::Oversize::ParticleCount, qer::Oversize::BlockWords,
        qer::Oversize::NameLength,   qer::Oversize::SettingsSize,  qer::Oversize::IdBytes,
        qer::Oversize::ChannelBytes, qer::Oversize::ChannelCount,  qer::Oversize::RangeCount,
        qer::Oversize::Values64Count, qer::Oversize::ChunkSize,    qer::Oversize::GridSize,
        qer::Oversize::GridWords,
    };
    for (qer::ParticleStore store : {qer::ParticleStore::Record7, qer::ParticleStore::Record13,
                                     qer::ParticleStore::Chunk1002}) {
        for (qer::Oversize kind : kinds) {
            // The two values are the largest int32, which invites a huge allocation or an
            // overflow, and a negative one. With 13 kinds and 3 stores this makes 78 reads.
            for (int64_t value : {int64_t(0x7FFFFFFF), int64_t(-5)}) {
                SCOPED_TRACE(::testing::Message() << "store " << int(store) << " kind " << int(kind) << " value "
                                                  << value);
                qer::FileContent content = fullContent(6, store);
                content.describeSystems = true;
                qer::Damage d;
                d.oversize = kind;
                d.oversizeValue = value;
                std::string path = put(content, d);
                // No single block of 64 MiB or more may be asked for.
                kelto_test::failAllocationsAbove(64u << 20);
                FramePtr frame = newFrame();
                int32_t r = read(path, frame.get());
                kelto_test::clearFaults();
                EXPECT_TRUE(r == kQerRead || r == kQerDamaged) << r;
            }
        }
    }
}

TEST_F(QerReaderTest, MissingPathOrFileGivesResult3) {
    FramePtr frame = newFrame();
    EXPECT_EQ(ImportQer(nullptr, frame.get(), true, false, nullptr), kQerNoFile);
    EXPECT_EQ(ImportQer("", frame.get(), true, false, nullptr), kQerNoFile);
    EXPECT_EQ(read(dir.file("absent.qer"), frame.get()), kQerNoFile);
    EXPECT_EQ(read(dir.file("absent.qer"), frame.get()), kQerNoFile);  // and retried: EINVAL only
    EXPECT_EQ(ImportQer(dir.file("absent.qer").c_str(), frame.get(), false, false, nullptr), kQerNoFile);
}

TEST_F(QerReaderTest, AFailedUnlockStillGivesThePathBack) {
    qer::FileContent content = fullContent(6, qer::ParticleStore::Record13);
    std::string path = put(content);
    FramePtr frame = newFrame();
    // The helper's own check shows that the path is given back although the unlock failed. The
    // second read, with unlocks working again, shows that the file is not left blocked.
    winstub::failFileUnlocks(1);
    EXPECT_EQ(read(path, frame.get()), kQerRead);
    winstub::failFileUnlocks(0);
    FramePtr again = newFrame();
    EXPECT_EQ(read(path, again.get()), kQerRead);
}

TEST_F(QerReaderTest, AllocationFailuresGiveResult4Or5AndLeakNothing) {
    qer::FileContent content = fullContent(6, qer::ParticleStore::Record13);
    std::string path = put(content);
    for (bool headerOnly : {false, true}) {
        int failures = 0;
        // Each round lets one more allocation succeed before one fails, so the failure moves step
        // by step through the whole read until a round gets by without any.
        for (int skip = 0; skip < 20000; ++skip) {
            LiveBlocks live;
            int32_t r;
            // Comparing the count of failed allocations before and after tells whether the fault
            // was really hit, which the result code alone cannot, as some shortages still end in
            // kQerRead.
            int64_t failedBefore = kelto_test::stats().failedAllocs;
            bool injected;
            {
                FramePtr frame = newFrame();
                // The frame is made before the fault begins, so only allocations of the import
                // itself can fail.
                kelto_test::FaultScope fault(1, skip);
                r = ImportQer(path.c_str(), frame.get(), true, headerOnly, nullptr);
                injected = kelto_test::stats().failedAllocs != failedBefore;
            }
            EXPECT_FALSE(qer_test::pathRegistered(path));
            live.expectLeakFree();
            // Past the last allocation of the read nothing fails any more.
            if (!injected) {
                EXPECT_EQ(r, kQerRead);
                break;
            }
            if (r == kQerRead) continue;  // a shortage the reader works around
            ++failures;
            EXPECT_TRUE(r == kQerDamaged || r == kQerNoPlaceholder || r == kQerNoFile) << "skip " << skip << ": " << r;
        }
        // Without this the test would pass even if no injected failure ever reached the result.
        EXPECT_GT(failures, 0);
    }
}

TEST_F(QerReaderTest, MemoryImageReadsLikeTheFile) {
    qer::FileContent content = fullContent(6, qer::ParticleStore::Record13);
    std::vector<uint8_t> bytes = qer::writeQer(content);
    FramePtr frame = newFrame();
    // The import from memory is given the same bytes a file would hold, with "image" in place of a
    // path, and has to fill the frame in the same way.
    ASSERT_EQ(ImportQerFromMemory(bytes.data(), bytes.size(), "image", frame.get(), false, nullptr), kQerRead);
    expectMatches(content, *frame);
}

}  // namespace
