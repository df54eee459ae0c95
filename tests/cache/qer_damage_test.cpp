// Damage sweeps over small writer-made files: every prefix, every byte set to
// several values, and grid sizes the stored zones cannot fill. Each read ends
// with a result of the reader (0, 3, 4, 5 or 13), a log line for every
// failure, no path left registered and no block left behind; the sanitizers
// catch any access outside the data. Fresh blocks are filled with a pattern
// and every value handed out is checked against it, so that no cell or
// particle value that nobody wrote can pass.
#include "kelto_render_max/cache/qer_reader.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "tests/cache/qer_test_util.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tools/cachegen/codec_encoder.h"
#include "tests/support/log_capture.h"
#include "tools/cachegen/qer_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

using namespace cachegen;
using namespace test_support;

namespace {

qer::FileContent smallContent(int version, qer::ParticleStore store) {
    qer::FileContent content;
    content.version = version;
    content.channelMask = 6;
    content.transform = std::array<float, 12>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    content.gridSize = {2, 2, 2};
    qer::GridChannel smoke;
    smoke.number = 2;
    smoke.values = {0, 1, 2, 3, 4, 5, 6, 7};
    smoke.packing = qer::CodecPacking::quantised(2.0f, 0.0f, 1);
    qer::GridChannel colour;
    colour.number = 18;
    colour.rgb = {0xFF8000, 1, 2, 3, 4, 5, 6, 7};
    // Temperature: a raw zone of 7 values for the 8 cells, never valid.
    qer::GridChannel shortTemperature;
    shortTemperature.number = 1;
    const float seven[7] = {1, 2, 3, 4, 5, 6, 7};
    codec::ZoneLayout raw;
    raw.mode = 0;
    std::vector<uint8_t> stream = codec::encodeStream(seven, {{raw, 7}}, codec::kSingleZone);
    std::vector<uint32_t> words((stream.size() + 3) / 4, 0);
    std::memcpy(words.data(), stream.data(), stream.size());
    shortTemperature.payloadWords = words;
    content.gridChannels = {smoke, colour, shortTemperature};
    content.frameNumber = 3;
    content.settings = std::vector<uint8_t>(12, 9);
    content.infoText = "i";
    content.ranges = {{2, 0.0f, 7.0f}};
    content.particleStore = store;
    qer::ParticleSystem s;
    s.name = "p";
    s.particleCount = 3;
    qer::ParticleChannel pos;
    pos.type = 0;
    pos.values = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    pos.packing = qer::ParticlePacking::Zlib;
    pos.codec = qer::CodecPacking::quantised(4.0f);
    qer::ParticleChannel age;
    age.type = 2;
    age.values = {0.5f, 1.5f, 2.5f};
    age.packing = qer::ParticlePacking::BitPlanes;
    s.channels = {pos, age};
    s.ids = {5, 3, 9};
    content.particleSystems = {s};
    return content;
}

const int kFill = 0xA5;
const uint32_t kFillWord = 0xA5A5A5A5u;

class QerDamageTest : public ::testing::TestWithParam<std::pair<int, qer::ParticleStore>> {
protected:
    // Reads bytes from a file; checks the result, the log and the open set.
    void readDamaged(const std::vector<uint8_t>& bytes, bool headerOnly, const std::string& what) {
        ASSERT_TRUE(qer_test::writeFile(path, bytes));
        std::uintmax_t before = logSize();
        CindralFrameData* frame = new CindralFrameData();
        // A damaged count may ask for more than any test machine holds: such
        // blocks are refused like a shortage.
        kelto_test::failAllocationsAbove(64u << 20);
        kelto_test::fillAllocations(kFill);
        int32_t r = ImportQer(path.c_str(), frame, true, headerOnly, nullptr);
        // Touch what the frame holds, as a caller would, and look at every
        // value it hands out.
        for (int i = 0; i < frame->getNumParticleSystems(); ++i) {
            CindralFramePartSys* s = frame->getParticleSystem(i);
            float v[3];
            for (int t = 0; t < CindralFramePartSysMinimal::kChannelTypes; ++t) {
                if (s->particleCount > 0) s->getParticleValue(0, t, v);
                const void* data = s->getChannelData(t, false);
                if (data) expectWritten(data, s->channelData[t].decoded.count, what + " particle channel");
            }
            s->findParticleById(3);
            s->getNumParticles();
        }
        if (r == kQerRead && !headerOnly) {
            for (int ch = 1; ch < GridChannels::kFileChannels; ++ch) {
                const GridChannelProxy<float>& slot = frame->getChannel(ch);
                if (!slot.valid || !slot.data) continue;
                EXPECT_EQ(slot.data->values.count, cdlGridCellCount(frame->gridSize, 4)) << what << " channel " << ch;
                expectWritten(slot.data->values.data, slot.data->values.count * 4,
                              what + " channel " + std::to_string(ch));
            }
            EXPECT_FALSE(frame->getChannel(1).valid) << what << ": seven values fill eight cells";
        }
        kelto_test::fillAllocations(-1);
        kelto_test::clearFaults();
        delete frame;
        ASSERT_TRUE(r == kQerRead || r == kQerNoFile || r == kQerDamaged || r == kQerNoPlaceholder || r == kQerNoFooter) << what << ": " << r;
        if (r != kQerRead && r != kQerNoFile) {
            EXPECT_GT(logSize(), before) << what << ": no log line";
        }
        EXPECT_FALSE(qer_test::pathRegistered(path)) << what;
        lastResult = r;
        ++reads;
    }
    // No 32-bit word of bytes may still hold the fill pattern.
    void expectWritten(const void* data, long long bytes, const std::string& what) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (long long i = 0; i + 4 <= bytes; i += 4) {
            uint32_t w;
            std::memcpy(&w, p + i, 4);
            if (w == kFillWord) {
                ADD_FAILURE() << what << ": byte " << i << " was never written";
                return;
            }
        }
    }
    std::uintmax_t logSize() {
        std::error_code e;
        std::uintmax_t n = std::filesystem::file_size(log.path(), e);
        return e ? 0 : n;
    }

    TempDir dir;
    LogCapture log;
    std::string path = dir.file("damaged.qer");
    int reads = 0;
    int32_t lastResult = -1;
};

TEST_P(QerDamageTest, EveryPrefixIsReadSafely) {
    std::vector<uint8_t> bytes = qer::writeQer(smallContent(GetParam().first, GetParam().second));
    ASSERT_FALSE(bytes.empty());
    LiveBlocks live;
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
        readDamaged(prefix, n % 2 == 1, "prefix " + std::to_string(n));
        if (HasFatalFailure()) return;
    }
    live.expectLeakFree();
}

TEST_P(QerDamageTest, EveryByteFlipIsReadSafely) {
    std::vector<uint8_t> bytes = qer::writeQer(smallContent(GetParam().first, GetParam().second));
    ASSERT_FALSE(bytes.empty());
    LiveBlocks live;
    for (size_t i = 0; i < bytes.size(); ++i) {
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(bytes[i] ^ 0x01), uint8_t(0x80)}) {
            if (v == bytes[i]) continue;
            std::vector<uint8_t> damaged = bytes;
            damaged[i] = v;
            readDamaged(damaged, (i + v) % 3 == 0, "byte " + std::to_string(i) + " = " + std::to_string(v));
            if (HasFatalFailure()) return;
        }
    }
    live.expectLeakFree();
}

// A grid larger than the stored zones, and each grid dimension with a high
// bit flipped: no stored channel fits, the frame is refused; their prefixes
// are read safely as well.
TEST_P(QerDamageTest, GridSizesTheZonesCannotFillAreRefused) {
    qer::Layout layout;
    const std::vector<uint8_t> bytes = qer::writeQer(smallContent(GetParam().first, GetParam().second), {}, &layout);
    ASSERT_NE(layout.positionOf(3), SIZE_MAX);
    const size_t sizeAt = layout.positionOf(3) + 4;
    LiveBlocks live;
    for (int axis = 0; axis < 3; ++axis) {
        for (int bit = 0; bit <= 30; ++bit) {
            // Bit 0 stands for the grid grown by one: 2 becomes 3.
            const int32_t value = bit == 0 ? 3 : 2 | int32_t(1u << bit);
            if (value == 2) continue;
            std::vector<uint8_t> damaged = bytes;
            std::memcpy(&damaged[sizeAt + 4 * size_t(axis)], &value, 4);
            const std::string what = "axis " + std::to_string(axis) + " size " + std::to_string(value);
            readDamaged(damaged, false, what);
            if (HasFatalFailure()) return;
            EXPECT_EQ(lastResult, kQerDamaged) << what;
            if (bit == 0 || bit == 30) {
                for (size_t n = sizeAt; n < damaged.size(); n += 7) {
                    readDamaged(std::vector<uint8_t>(damaged.begin(), damaged.begin() + std::ptrdiff_t(n)), n % 2 == 1,
                                what + " prefix " + std::to_string(n));
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
    live.expectLeakFree();
}

INSTANTIATE_TEST_SUITE_P(Files, QerDamageTest,
                         ::testing::Values(std::make_pair(6, qer::ParticleStore::Record13),
                                           std::make_pair(6, qer::ParticleStore::Chunk1002),
                                           std::make_pair(3, qer::ParticleStore::Record7)));

}  // namespace
