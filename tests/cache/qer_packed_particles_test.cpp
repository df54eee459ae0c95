// Record 13 keeps its codec-packed particle channels packed until they are
// first read; positions that the frame's bounds need are decoded at once.
#include "kelto_render_max/cache/qer_reader.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "tests/cache/qer_test_util.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tools/cachegen/qer_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace cachegen;
using namespace test_support;

namespace {

struct FrameDeleter {
    void operator()(CindralFrameData* f) const { delete f; }
};
using FramePtr = std::unique_ptr<CindralFrameData, FrameDeleter>;

// Two systems, each with positions, velocities (two zones) and age, in one
// record-13 block.
qer::FileContent twoSystems(bool describe) {
    qer::FileContent content;
    content.version = 6;
    content.particleStore = qer::ParticleStore::Record13;
    content.describeSystems = describe;
    for (int s = 0; s < 2; ++s) {
        qer::ParticleSystem system;
        system.name = s == 0 ? "liquid" : "foam";
        system.particleCount = 40 + 10 * s;
        for (int32_t type : {0, 1, 2}) {
            qer::ParticleChannel c;
            c.type = type;
            const int k = qer::particleComponents(type);
            for (int i = 0; i < k * system.particleCount; ++i) c.values.push_back(float(i % 17) * 0.5f + float(s));
            c.codec = qer::CodecPacking::quantised(8.0f, 0.0f, 1, type == 1 ? 2 : 1);
            system.channels.push_back(c);
        }
        for (int i = 0; i < system.particleCount; ++i) system.ids.push_back(uint64_t(100 * s + i));
        content.particleSystems.push_back(system);
    }
    return content;
}

TEST(QerPackedParticles, ChannelsStayPackedUntilFirstReadAndThenHoldTheirValues) {
    TempDir dir;
    LogCapture log;
    for (bool describe : {true, false}) {
        SCOPED_TRACE(describe ? "described by chunk 1000" : "bounds from the positions");
        const qer::FileContent content = twoSystems(describe);
        const std::string path = dir.file("particles.qer");
        ASSERT_TRUE(qer::writeQerFile(path, content));
        test_support::LiveBlocks live;
        {
            FramePtr frame(new CindralFrameData());
            ASSERT_EQ(ImportQer(path.c_str(), frame.get(), true, false, nullptr), kQerRead);
            ASSERT_EQ(frame->getNumParticleSystems(), 2);
            for (int s = 0; s < 2; ++s) {
                CindralFramePartSys* system = frame->getParticleSystem(s);
                for (const qer::ParticleChannel& c : content.particleSystems[size_t(s)].channels) {
                    const CindralFramePartSysChannel& channel = system->channelData[c.type];
                    // Only the positions the bounds need are decoded by the read.
                    const bool decodedByRead = !describe && c.type == 0;
                    EXPECT_EQ(channel.decoded.count > 0, decodedByRead) << "type " << c.type;
                    EXPECT_EQ(channel.packed.count > 0, !decodedByRead) << "type " << c.type;
                    const std::vector<float> expected = qer::expectedParticleValues(content, c);
                    const float* values = static_cast<const float*>(system->getChannelData(c.type, false));
                    ASSERT_NE(values, nullptr) << "type " << c.type;
                    ASSERT_EQ(channel.decoded.count, (long long)(expected.size() * 4)) << "type " << c.type;
                    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(values[i], expected[i]) << c.type << " " << i;
                }
                EXPECT_EQ(system->findParticleById(100 * s + 7), 7);
                EXPECT_EQ(system->getNumParticles(), content.particleSystems[size_t(s)].particleCount);
            }
            const std::array<float, 6> a = qer::positionBounds(content.particleSystems[0]);
            const std::array<float, 6> b = qer::positionBounds(content.particleSystems[1]);
            if (!describe)
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(frame->boundsMin[k], std::min(a[size_t(k)], b[size_t(k)]));
                    EXPECT_EQ(frame->boundsMax[k], std::max(a[size_t(3 + k)], b[size_t(3 + k)]));
                }
        }
        live.expectLeakFree();
    }
}

// A stream damaged inside its entropy-coded symbols is found on first read:
// the channel is emptied and logged, the frame and the other channels stay.
TEST(QerPackedParticles, AStreamDamagedInsideIsFoundOnFirstRead) {
    TempDir dir;
    LogCapture log;
    qer::FileContent content = twoSystems(true);
    qer::Layout layout;
    std::vector<uint8_t> bytes = qer::writeQer(content, {}, &layout);
    ASSERT_GT(layout.particleBlockPos, 0u);
    // The age channel of the first system: find its stream start among the
    // record's offsets by reading the frame once.
    FramePtr frame(new CindralFrameData());
    ASSERT_EQ(ImportQerFromMemory(bytes.data(), bytes.size(), "particles.qer", frame.get(), false, nullptr), kQerRead);
    const CindralFramePartSysChannel& age = frame->getParticleSystem(0)->channelData[2];
    ASSERT_GT(age.packed.count, 20);
    // Find the stream in the file and cut its entropy header (width 0 with
    // an empty table) so that no symbol can be read.
    const std::vector<char> stream(age.packed.data, age.packed.data + age.packed.count);
    size_t at = layout.particleBlockPos;
    while (at + stream.size() <= bytes.size() && std::memcmp(&bytes[at], stream.data(), stream.size()) != 0) at += 4;
    ASSERT_LT(at + stream.size(), bytes.size());
    // Zone header: marker, mode, n, scale, offset, base, order (2+1+4+4+4+4+1).
    const size_t entropy = at + 20;
    std::memset(&bytes[entropy], 0, 5);
    frame.reset(new CindralFrameData());
    ASSERT_EQ(ImportQerFromMemory(bytes.data(), bytes.size(), "particles.qer", frame.get(), false, nullptr), kQerRead);
    CindralFramePartSys* system = frame->getParticleSystem(0);
    EXPECT_EQ(system->getChannelData(2, false), nullptr);
    EXPECT_FALSE(system->hasChannel(2));
    EXPECT_NE(log.text().find("[ERROR] Error decompressing particle channel 2 with method 2\n"), std::string::npos);
    EXPECT_NE(system->getChannelData(0, false), nullptr);
    EXPECT_NE(frame->getParticleSystem(1)->getChannelData(2, false), nullptr);
}

}  // namespace
