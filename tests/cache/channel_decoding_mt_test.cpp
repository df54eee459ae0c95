// Render threads asking one frame for channels at the same time: every
// channel is decoded once and every thread gets the same storage.
#include "kelto_render_max/cache/channel_decoding.h"

#include "tests/cache/channel_decoding_fixture.h"
#include "tests/utils/parallel_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using namespace channel_test;

// Twice the length of the asked table in the test below, so t % 8 hands each entry to two threads
// and even a channel listed once is requested concurrently.
const int kThreads = 16;
const int kSide = 24;
const int kCells = kSide * kSide * kSide;

class ChannelDecodingMt : public parallel_test::PoolTest {};

// Cuts the values into four zones and encodes them as one multi-zone stream. The zones are
// quantised, so the decoded floats may differ from the input; expected is therefore built zone by
// zone with codec::expectedOutput and joined in stream order.
std::vector<uint8_t> multiZoneStream(const std::vector<float>& values, std::vector<float>* expected) {
    codec::ZoneLayout zone;
    zone.mode = 2;
    zone.scale = 256.0f;
    zone.order = 1;
    const size_t part = values.size() / 4;
    std::vector<std::pair<codec::ZoneLayout, size_t>> zones;
    for (int i = 0; i < 3; ++i) zones.push_back({zone, part});
    // The last zone takes what the division leaves over, so the zone sizes add up to
    // values.size(). For 13824 cells the four zones have 3456 values each.
    zones.push_back({zone, values.size() - 3 * part});
    expected->clear();
    size_t at = 0;
    for (const auto& z : zones) {
        codec::ZoneLayout one = z.first;
        // Only the copy gets its length in nx, for the expectedOutput call; the zones given to the
        // encoder carry their length as the second member of the pair.
        one.nx = int(z.second);
        std::vector<float> e = codec::expectedOutput(values.data() + at, one);
        expected->insert(expected->end(), e.begin(), e.end());
        at += z.second;
    }
    return codec::encodeStream(values.data(), zones, codec::kMultiZone);
}

TEST_F(ChannelDecodingMt, SixteenThreadsGetOneDecodeOfEachChannel) {
    std::vector<float> temp, vx, vy, vz;
    const std::vector<float> t0 = ramp(kCells, 0.01f, 0), x0 = ramp(kCells, 0.02f, -1), y0 = ramp(kCells, -0.03f, 1),
                             z0 = ramp(kCells, 0.05f, 0);
    std::vector<uint32_t> colour(kCells);
    // The multiplication is done in unsigned arithmetic and wraps, which scatters the colours over
    // the cells; the mask keeps the 24 bits of red, green and blue.
    for (int i = 0; i < kCells; ++i) colour[i] = uint32_t(i * 2654435761u) & 0xFFFFFF;
    PackedRecords r;
    r.add(1, multiZoneStream(t0, &temp))
        .add(4, multiZoneStream(x0, &vx))
        .add(5, multiZoneStream(y0, &vy))
        .add(6, multiZoneStream(z0, &vz))
        .add(18, colourPayload(colour));
    // Every thread asks for one of these; 2 reads file channel 1 as well.
    const int asked[] = {1, 2, 3, 7, 8, 9, 4, 3};

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        FramePtr f = makeFrame(kSide, kSide, kSide, r);
        f->channelMap[2] = 1;
        std::atomic<int> ready{0};
        std::vector<GridChannelProxy<float>> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // A start barrier: no thread goes on until all sixteen have arrived, so the
                // requests meet a frame in which nothing is decoded yet.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                // Each thread writes its own element of a vector sized beforehand, so the results
                // need no lock. The copied proxy holds a reference, which the count at the end of
                // the round includes.
                got[t] = f->getChannel(asked[t % 8]);
            });
        }
        for (std::thread& t : threads) t.join();

        for (int t = 0; t < kThreads; ++t) {
            const int ch = asked[t % 8];
            ASSERT_TRUE(got[t].valid) << ch;
            ASSERT_EQ(got[t].data, f->channels[ch].data) << ch;
        }
        EXPECT_EQ(f->channels[2].data, f->channels[1].data);
        EXPECT_EQ(valuesOf(f->channels[1]), temp);
        const float* speed = f->channels[3].denseValues();
        for (int i = 0; i < kCells; i += 97)
            ASSERT_FLOAT_EQ(speed[i], std::sqrt(vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i])) << i;
        for (int i = 0; i < kCells; i += 89) {
            ASSERT_FLOAT_EQ(f->channels[7].denseValues()[i], float((colour[i] >> 16) & 255) * 0.003921569f);
            ASSERT_FLOAT_EQ(f->channels[9].denseValues()[i], float(colour[i] & 255) * 0.003921569f);
        }
        // One storage per decoded channel: the frame's two slots (three for
        // file channel 1, which slot 2 reads too) and the threads' copies.
        int copiesOf1 = 0;
        // Threads 0, 1, 8 and 9 ask for channel 1 or 2, which gives four copies and an expected
        // count of 3 + 4 = 7.
        for (int t = 0; t < kThreads; ++t)
            if (asked[t % 8] == 1 || asked[t % 8] == 2) ++copiesOf1;
        EXPECT_EQ(f->channels[1].data->refs, 3 + copiesOf1);
        EXPECT_EQ(f->channelLock, 0);
        EXPECT_EQ(f->channelLockDepth, 0);
    }
}

}  // namespace
