/*
 * Checks the decoder on streams of many zones when threads share the work: the same bits on 1 and
 * 15 threads, a damaged zone, two decoders side by side, and a thread manager taken away and put
 * back. Frame builds the input, the encoded stream and the output the test encoder predicts; run
 * decodes it and checks the result code, and sameBits compares outputs. A manager must be set for
 * a decode to use more than one thread, and the fixture's pool serves as that manager.
 */
#include "kelto_render_max/cache/sg_compressor.h"

#include "tools/cachegen/codec_encoder.h"
#include "tests/utils/parallel_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace codec = cachegen::codec;

namespace {

// A 48 x 40 x 36 grid cut into slabs of one to three z layers, the way the
// simulator stores a channel: empty slabs constant, some raw, the rest
// quantised with different orders and coders.
struct Frame {
    static const int nx = 48, ny = 40, nz = 36;
    std::vector<float> values;
    std::vector<uint8_t> stream;
    std::vector<float> expected;

    explicit Frame(unsigned seed, bool breakOneZone = false) : values(size_t(nx) * ny * nz) {
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const float r = std::hypot(float(x - nx / 2), float(y - ny / 2));
                    // The plume falls from 1 at the centre (24, 20) to 0 at a radius of 6 + 0.3 z,
                    // so 9 cells at z = 10; the max keeps the cells outside at 0.
                    const float plume = std::max(0.0f, 1.0f - r / (6.0f + float(z) * 0.3f));
                    values[x + size_t(nx) * (y + size_t(ny) * z)] =
                        z < 4 ? 0.0f : plume * (1.0f + 0.3f * std::sin(float(x * 7 + y * 3 + z + int(seed))));
                }
        std::vector<std::pair<codec::ZoneLayout, size_t>> zones;
        int z = 0, k = 0;
        while (z < nz) {
            // Slabs of 1, 2 and 3 layers take 6 planes a round, so 36 planes give 18 zones, k = 0
            // to 17.
            const int layers = std::min(1 + k % 3, nz - z);
            codec::ZoneLayout zoneLayout;
            zoneLayout.dims = 3;
            zoneLayout.nx = nx, zoneLayout.ny = ny, zoneLayout.nz = layers;
            // A constant zone holds a single value, so the slab must lie wholly within the zero
            // planes 0 to 3: zones 0 and 1 do, while zone 2 spans planes 3 to 5 and is quantised.
            // Zones 3, 10 and 17 are raw.
            zoneLayout.mode = z + layers <= 4 ? 1 : k % 7 == 3 ? 0 : 2;
            zoneLayout.scale = 1000.0f;
            zoneLayout.order = k % 3;
            zoneLayout.fixedWidth = k % 5 == 4;
            // Zone 11 covers planes 21 to 23, is quantised and has other zones on both sides of
            // it.
            zoneLayout.dropTailBytes = breakOneZone && k == 11 ? 3 : 0;
            zones.push_back({zoneLayout, size_t(nx) * ny * layers});
            z += layers;
            ++k;
        }
        stream = codec::encodeStream(values.data(), zones, 0xFC02);
        size_t at = 0;
        for (const auto& zone : zones) {
            std::vector<float> part = codec::expectedOutput(values.data() + at, zone.first);
            expected.insert(expected.end(), part.begin(), part.end());
            at += zone.second;
        }
    }
};

std::vector<float> run(CDLUtils::SGCompressor<3>& compressor, const Frame& frame, int64_t expectedResult = 0) {
    // No frame value is negative, so a cell left at -1 would show as a mismatch.
    std::vector<float> out(frame.values.size(), -1.0f);
    EXPECT_EQ(compressor.decompress(frame.stream.data(), int64_t(frame.stream.size()), out.data(),
                                    int64_t(out.size())),
              expectedResult);
    return out;
}

// Comparing bytes is stricter than == on floats: 0.0 and -0.0 differ here.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class SGCompressorPoolTest : public parallel_test::PoolTest {};

TEST_F(SGCompressorPoolTest, MultiZoneStreamDecodesIdenticallyOnOneAnd15Threads) {
    const Frame frame(1);
    ASSERT_FALSE(frame.stream.empty());
    CDLUtils::SGCompressor<3> single;
    single.setThreadCount(1);
    const std::vector<float> one = run(single, frame);
    EXPECT_EQ(single.threads, 1);

    CDLUtils::SGCompressor<3> many;
    many.setThreadCount(15);
    for (int repeat = 0; repeat < 5; ++repeat) {
        const std::vector<float> fifteen = run(many, frame);
        EXPECT_EQ(many.threads, 15);
        ASSERT_TRUE(sameBits(one, fifteen)) << "repeat " << repeat;
    }
    EXPECT_TRUE(sameBits(one, frame.expected));
    // The bound is one step of the quantisation, 1 / scale with scale 1000.
    for (size_t i = 0; i < one.size(); ++i) ASSERT_LE(std::fabs(one[i] - frame.values[i]), 1e-3f) << i;
}

TEST_F(SGCompressorPoolTest, AFailingZoneStopsTheRun) {
    const Frame good(2), broken(2, true);
    CDLUtils::SGCompressor<3> compressor;
    compressor.setThreadCount(15);
    for (int repeat = 0; repeat < 10; ++repeat) {
        run(compressor, broken, 2);
        // The object decodes the next stream as if nothing had happened.
        EXPECT_TRUE(sameBits(run(compressor, good), good.expected));
    }
}

TEST_F(SGCompressorPoolTest, DecodersOfDifferentChannelsRunAtOnce) {
    const Frame a(3), b(4);
    bool okA = true, okB = true;
    auto worker = [](const Frame* frame, bool* ok) {
        CDLUtils::SGCompressor<3> compressor;
        // The loop ends at the first failure, so a later good pass cannot hide it. Each flag is
        // written by one thread and read after join.
        for (int repeat = 0; repeat < 8 && *ok; ++repeat) {
            std::vector<float> out(frame->values.size());
            *ok = compressor.decompress(frame->stream.data(), int64_t(frame->stream.size()), out.data(),
                                        int64_t(out.size())) == 0 &&
                  sameBits(out, frame->expected);
        }
    };
    std::thread first(worker, &a, &okA), second(worker, &b, &okB);
    first.join();
    second.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
}

// The decoder follows the library's manager: without one it decodes on the
// caller, with one again on the pool.
TEST_F(SGCompressorPoolTest, FollowsTheGlobalThreadManager) {
    const Frame frame(5);
    CDLUtils::SGCompressor<3> compressor;
    compressor.setThreadCount(4);
    EXPECT_TRUE(sameBits(run(compressor, frame), frame.expected));
    EXPECT_EQ(compressor.threads, 4);

    EXPECT_TRUE(CDLUtils::releaseGlobalThreadManager());
    EXPECT_TRUE(sameBits(run(compressor, frame), frame.expected));
    EXPECT_EQ(compressor.threads, 1);
    EXPECT_TRUE(sameBits(run(compressor, frame), frame.expected));

    CDLUtils::setGlobalThreadManager(pool_);
    // The 4 asked for above is remembered: no new setThreadCount is needed once a manager is back.
    EXPECT_TRUE(sameBits(run(compressor, frame), frame.expected));
    EXPECT_EQ(compressor.threads, 4);
}

}  // namespace
