// Frames with dense channels built in memory for the blending tests, and the
// blob that moves along x between two of them.
#pragma once

#include "kelto_render_max/cache/frame_blending.h"
#include "kelto_render_max/cache/frame_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace blend_test {

using FramePtr = std::unique_ptr<CindralFrameData>;
using CellValue = std::function<float(int x, int y, int z)>;

// A frame of n cells whose cell space is object space scaled by scale and
// moved by t (cell = p·scale + t).
inline FramePtr makeFrame(int nx, int ny, int nz, float tx = 0, float ty = 0, float tz = 0, float scale = 1) {
    FramePtr f(new CindralFrameData());
    f->reset(false);
    f->gridSize[0] = nx;
    f->gridSize[1] = ny;
    f->gridSize[2] = nz;
    const float m[12] = {scale, 0, 0, 0, scale, 0, 0, 0, scale, tx, ty, tz};
    for (int i = 0; i < 12; ++i) f->transform[i] = m[i];
    return f;
}

// Dense channel k filled from value, with its mask bit.
inline void addChannel(CindralFrameData& f, int k, const CellValue& value) {
    ASSERT_TRUE(f.channels[k].allocate(f.gridSize));
    float* v = f.channels[k].denseValues();
    const int* n = f.gridSize;
    for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
            for (int x = 0; x < n[0]; ++x) v[x + n[0] * (y + n[1] * z)] = value(x, y, z);
    f.channelMask |= 1 << k;
}

inline void addConstant(CindralFrameData& f, int k, float c) {
    addChannel(f, k, [c](int, int, int) { return c; });
}

inline float cellOf(const CindralFrameData& f, int k, int x, int y, int z) {
    const int* n = f.gridSize;
    return f.channels[k].denseValues()[x + n[0] * (y + n[1] * z)];
}

// The blended frame of one call; deleted, or released when it was
// registered.
struct Blended {
    CacheLoadResult result;
    CindralFrameData* frame = new CindralFrameData();
    bool registered = false;

    Blended() = default;
    Blended(const Blended&) = delete;
    Blended& operator=(const Blended&) = delete;
    ~Blended() {
        if (registered)
            releaseFrameData(frame);
        else
            delete frame;
    }
};

// Runs blendFrames into b and notes whether C joined the registry.
inline void blend(Blended& b, CindralFrameData* A, CindralFrameData* B, float w, int mode, bool recompute = true,
                  float** buffers = nullptr) {
    FrameDataArray* frames = getFrameDataArray();
    const int before = frames ? frames->count : 0;
    blendFrames(&b.result, A, B, b.frame, w, mode, recompute, buffers);
    b.registered = frames && frames->count == before + 1 && frames->data[before] == b.frame;
    EXPECT_EQ(b.registered, b.result.code != kLoadBlendFailed) << b.result.message.c_str();
}

// A Gaussian blob of smoke (sigma 1.5 cells) centred between cells, moved
// by shift cells along x from A to B with a uniform velocity that covers the
// move in one frame.
struct MovingBlob {
    static constexpr int nx = 32, ny = 8, nz = 8;
    static constexpr float x0 = 10.5f, y0 = 3.5f, z0 = 3.5f;
    static constexpr float spf = 1.0f / 30.0f;
    FramePtr A, B;

    explicit MovingBlob(int shift) : A(makeFrame(nx, ny, nz)), B(makeFrame(nx, ny, nz)) {
        fill(*A, x0);
        fill(*B, x0 + float(shift));
        for (CindralFrameData* f : {A.get(), B.get()}) {
            f->secondsPerFrame = spf;
            addConstant(*f, GridChannels::ChVelX, float(shift) / spf);
            addConstant(*f, GridChannels::ChVelY, 0.0f);
            addConstant(*f, GridChannels::ChVelZ, 0.0f);
        }
    }
    static float density(float x, float y, float z, float cx) {
        const float d2 = (x - cx) * (x - cx) + (y - y0) * (y - y0) + (z - z0) * (z - z0);
        return std::exp(-d2 / (2.0f * 1.5f * 1.5f));
    }
    static void fill(CindralFrameData& f, float cx) {
        addChannel(f, GridChannels::ChSmoke,
                   [cx](int x, int y, int z) { return density(float(x), float(y), float(z), cx); });
    }
    // Smoke along x through the blob (on the line where y and z do not
    // change the value from one cell to the next).
    static std::vector<float> line(const CindralFrameData& f) {
        std::vector<float> v(nx);
        for (int x = 0; x < nx; ++x) v[x] = cellOf(f, GridChannels::ChSmoke, x, 3, 3);
        return v;
    }
};

// Every test works on a registry of its own, as the main plug-in's would be.
class BlendTest : public ::testing::Test {
protected:
    void SetUp() override { setFrameDataArray(&frames); }
    void TearDown() override { setFrameDataArray(nullptr); }

    FrameDataArray frames;
};

}  // namespace blend_test
