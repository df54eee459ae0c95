// Particle channels read by many threads at once: unpacked once, by one of
// them, and look-ups by ID from every thread.
#include "kelto_render_max/cache/cache_records.h"

#include "tests/cache/particle_pack.h"
#include "tests/utils/parallel_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace particle_pack;

namespace {

// Checks that many threads can read one particle system at once while its channels are still
// packed. Each test packs known words, starts the threads together so that their first reads
// collide, and compares what they read with the source. Threads only count mismatches in an
// atomic; the main thread checks the total after joining them.
const int kThreads = 16;

// The unpacking jobs (codec zones, bit planes) run on a real pool.
class ParticleSystemMt : public parallel_test::PoolTest {};

// Runs body(t) on kThreads threads released together.
template<class F>
void onThreads(F body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread reports in and then waits for the rest, so none gets through its work
            // before the last one has started.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            body(t);
        });
    for (std::thread& th : threads) th.join();
}

std::vector<uint32_t> randomWords(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> w(n);
    // Clearing the top two bits keeps the exponent at 127 or less, so no word is an infinity or
    // NaN.
    for (uint32_t& x : w) x = uint32_t(random()) & 0x3FFFFFFFu;  // finite floats
    return w;
}

TEST_F(ParticleSystemMt, ChannelUnpacksOnceForSixteenThreads) {
    const int32_t n = 3000;
    for (int method = 1; method <= 4; ++method) {
        SCOPED_TRACE(method);
        const std::vector<uint32_t> words = randomWords(size_t(n) * 3, unsigned(method));
        auto s = makeSystem(n);
        setPacked(*s, 0, method, pack(method, words, 3));
        std::vector<const void*> seen(kThreads, nullptr);
        std::atomic<int> wrong{0};
        onThreads([&](int t) {
            uint32_t v[3];
            // Thread t starts at particle t and steps by 112, so no two threads read the same
            // particle.
            for (int32_t i = t; i < n; i += kThreads * 7) {
                if (!s->getParticleValue(i, 0, v) || std::memcmp(v, &words[size_t(i) * 3], 12) != 0)
                    wrong.fetch_add(1);
            }
            // Not dropping the packed form keeps it for the check on packed.count below.
            seen[size_t(t)] = s->getChannelData(0, false);
        });
        EXPECT_EQ(wrong.load(), 0);
        // One unpacked block for everybody, and the packed form still there.
        for (const void* p : seen) EXPECT_EQ(p, seen[0]);
        EXPECT_NE(seen[0], nullptr);
        EXPECT_EQ(s->channelData[0].decoded.count, (long long)n * 12);
        EXPECT_GT(s->channelData[0].packed.count, 0);
    }
}

TEST_F(ParticleSystemMt, ChannelsOfOneSystemUnpackSideBySide) {
    const int32_t n = 2000;
    auto s = makeSystem(n);
    std::vector<std::vector<uint32_t>> words(CindralFramePartSysMinimal::kChannelTypes);
    for (int t = 0; t < CindralFramePartSysMinimal::kChannelTypes; ++t) {
        const int k = CindralFramePartSysMinimal::wordsPerParticle(t);
        if (k == 0) continue;
        words[size_t(t)] = randomWords(size_t(n) * size_t(k), unsigned(100 + t));
        // The methods 1 to 4 take turns over the channel types, so different decoders run at the
        // same time.
        setPacked(*s, t, 1 + t % 4, pack(1 + t % 4, words[size_t(t)], k));
    }
    std::atomic<int> wrong{0};
    onThreads([&](int thread) {
        for (int step = 0; step < CindralFramePartSysMinimal::kChannelTypes; ++step) {
            // Each thread starts at another channel, so several are unpacked at once instead of
            // all threads queueing for the first.
            const int t = (thread + step) % CindralFramePartSysMinimal::kChannelTypes;
            const int k = CindralFramePartSysMinimal::wordsPerParticle(t);
            if (k == 0) continue;
            // Even threads ask for the packed form to be dropped and odd ones do not; the decoded
            // data must stay readable either way.
            const void* data = s->getChannelData(t, thread % 2 == 0);
            if (!data || std::memcmp(data, words[size_t(t)].data(), words[size_t(t)].size() * 4) != 0)
                wrong.fetch_add(1);
            if (!s->hasChannel(t) || s->getNumParticles() != n) wrong.fetch_add(1);
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ParticleSystemMt, LookUpsFromEveryThread) {
    for (bool shuffle : {false, true}) {
        SCOPED_TRACE(shuffle);
        std::vector<long long> ids(4000);
        // The shift spreads the IDs over both 32-bit words, and every ID is a multiple of 2^20, so
        // 7 is never among them.
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = (long long)(i * 5 + 1) << 20;
        if (shuffle) std::shuffle(ids.begin(), ids.end(), std::mt19937(3));
        auto s = makeSystem(int32_t(ids.size()));
        setPacked(*s, 10, 2, pack(2, idWords(ids), 2));
        std::atomic<int> wrong{0};
        onThreads([&](int t) {
            for (size_t i = size_t(t); i < ids.size(); i += kThreads * 3)
                if (s->findParticleById(ids[i]) != int(i)) wrong.fetch_add(1);
            if (s->findParticleById(7) != -1) wrong.fetch_add(1);
        });
        EXPECT_EQ(wrong.load(), 0);
        // Only the shuffled IDs need an index, and it holds one entry per particle however many
        // threads asked for it.
        EXPECT_EQ(s->IDORD.count, shuffle ? 4000 : 0);
    }
}

}  // namespace
