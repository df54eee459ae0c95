// A frame sequence on disk, a registry of the test's own and checks of the
// loader's references, shared by the frame loader tests.
#pragma once

#include "kelto_render_max/cache/frame_loader.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "tools/cachegen/qer_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace frame_loader_test {

namespace qer = cachegen::qer;

const int kTicks = 160;

// Frame n of the sequence: a 2x2x2 temperature grid of value 10 n.
inline qer::FileContent frameContent(int n) {
    qer::FileContent c;
    c.version = 6;
    c.channelMask = 1 << 1;
    c.transform = std::array<float, 12>{1, 2, 3, 4, 5, 6, 7, 8, 10, 10, 11, 12};
    c.gridSize = {{2, 2, 2}};
    qer::GridChannel t;
    t.number = 1;
    t.values.assign(8, 10.0f * float(n));
    c.gridChannels = {t};
    c.frameNumber = n;
    c.secondsPerFrame = 1.0f / 30.0f;
    return c;
}

class Sequence {
public:
    std::string pattern() const { return dir.file("smoke_####.qer"); }
    std::string path(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "smoke_%04d.qer", n);
        return dir.file(name);
    }
    void write(int n, const qer::Damage& damage = {}) {
        ASSERT_TRUE(qer::writeQerFile(path(n), frameContent(n), damage)) << n;
    }
    // Good frames, a frame with a damaged footer and one damaged inside.
    void writeFrames(const std::vector<int>& good, int badFooter = -1, int badInside = -1) {
        for (int n : good) write(n);
        if (badFooter >= 0) {
            qer::Damage d;
            d.wrongMagic = true;
            write(badFooter, d);
        }
        if (badInside >= 0) {
            qer::Damage d;
            d.wrongRecordMagic = true;
            write(badInside, d);
        }
    }

    test_support::TempDir dir;
};

// Loads with the frame preparation's fixed arguments.
inline int load(CacheFrameLoader& l, int time, const std::string& pattern, bool exact = true, int mode = 0,
                const char* mapping = "", int blendMode = 0) {
    CacheLoadResult r;
    const float zero[3] = {0, 0, 0};
    l.loadFrame(&r, time, pattern.c_str(), blendMode, kTicks, zero, 1.0f, true, false, exact, mode, mapping);
    return r.code;
}

inline bool registered(const FrameDataArray& frames, const CindralFrameData* f) {
    for (int32_t i = 0; i < frames.count; ++i)
        if (frames.data[i] == f) return true;
    return false;
}

// Every frame the loaders point at is registered and counted once per
// pointer; source aliases current or the first blend source.
inline void expectReferences(const FrameDataArray& frames, const std::vector<const CacheFrameLoader*>& loaders) {
    std::map<const CindralFrameData*, int> held;
    for (const CacheFrameLoader* l : loaders) {
        for (const CindralFrameData* f : {l->current, l->blendSourceA, l->blendSourceB})
            if (f) ++held[f];
        EXPECT_TRUE(l->source == nullptr || l->source == l->current || l->source == l->blendSourceA);
        if (!l->current) {
            EXPECT_EQ(l->source, nullptr);
        }
    }
    for (const auto& h : held) {
        EXPECT_TRUE(registered(frames, h.first));
        EXPECT_EQ(h.first->refCount, h.second) << h.first->path.c_str();
    }
    EXPECT_EQ(size_t(frames.count), held.size());
}

// The registry is handed in as the main plug-in would, so each test has its own.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override { setFrameDataArray(&frames); }
    void TearDown() override {
        a.releaseAll();
        b.releaseAll();
        EXPECT_EQ(frames.count, 0);
        setFrameDataArray(nullptr);
    }

    Sequence seq;
    FrameDataArray frames;
    CacheFrameLoader a, b;
};

}  // namespace frame_loader_test
