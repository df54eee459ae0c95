// Frames and half grids for the liquid-to-grid tests.
#pragma once

#include "kelto_render_max/cache/liquid_to_grid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace liquid_test {

// A blended frame with a "Liquid" system and every present flag set.
struct LiquidFrame {
    std::unique_ptr<CindralFrameData> frame{new CindralFrameData};
    bool present[GridChannels::kFileChannels];

    // positions and colours hold three floats per particle, viscosity one. An empty vector leaves
    // its channel unset and its mask bit clear, which is how a test describes a system without
    // colour or viscosity.
    LiquidFrame(int nx, int ny, int nz, const std::vector<float>& positions, const std::vector<float>& colours = {},
                const std::vector<float>& viscosity = {}, const char* name = "Liquid") {
        frame->gridSize[0] = nx;
        frame->gridSize[1] = ny;
        frame->gridSize[2] = nz;
        for (bool& p : present) p = true;
        EXPECT_TRUE(frame->setNumParticleSystems(1));
        CindralFramePartSys& s = *frame->getParticleSystem(0);
        s.name = name;
        s.particleCount = int32_t(positions.size() / 3);
        auto set = [&s](int type, const std::vector<float>& v) {
            if (v.empty()) return;
            // The length is in bytes, 4 per float.
            EXPECT_TRUE(s.setChannelData(type, v.data(), (long long)v.size() * 4));
            // Positions with viscosity but no colours give bits 0 and 17, a mask of 0x20001.
            s.channelMask |= 1 << type;
        };
        set(0, positions);
        set(4, colours);
        set(17, viscosity);
    }
    // x runs fastest: in a 10 x 10 x 10 grid, cell (4, 5, 6) is at 4 + 10 * (5 + 10 * 6) = 654.
    float at(int ch, int x, int y, int z) const {
        const int32_t* n = frame->gridSize;
        return frame->channels[ch].denseValues()[x + n[0] * (y + n[1] * z)];
    }
};

// Bucket lists of the half grid, built from positions.
struct HalfGrid {
    ParticlesToGrid::BasePrtHolder holder;
    CDLUtils::CdlArray<int32_t> next;
    std::vector<VoxelFLIP> cells;
    int32_t half[3];

    HalfGrid(const int32_t h[3], const std::vector<float>& positions, int threads = -1) : half{h[0], h[1], h[2]} {
        cells.resize(size_t(h[0]) * h[1] * h[2]);
        // The array is sized in floats, while buildHalfGrid below takes particles: 33 floats are
        // 11 particles.
        EXPECT_TRUE(holder.arrays[0].setSize(int(positions.size())));
        if (!positions.empty()) std::memcpy(holder.arrays[0].data, positions.data(), positions.size() * 4);
        EXPECT_TRUE(buildHalfGrid(holder, (long long)positions.size() / 3, next, cells.data(), half, threads));
    }
    // Follows one bucket from its head through next until a negative index ends the list, and
    // keeps the order of the links.
    std::vector<int32_t> list(int x, int y, int z) const {
        std::vector<int32_t> out;
        for (int32_t p = cells[size_t(x + half[0] * (y + half[1] * z))].head; p >= 0; p = next.data[p])
            out.push_back(p);
        return out;
    }
};

// n particles in a ball of radius r around c (fine cells), with colours and
// viscosities, from a fixed seed.
struct Blob {
    std::vector<float> positions, colours, viscosity;

    Blob(int n, float cx, float cy, float cz, float r, unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        // viscosity gets one entry per accepted particle, so its size is the particle count.
        while (int(viscosity.size()) < n) {
            const float x = u(random), y = u(random), z = u(random);
            // Points outside the unit ball are drawn again; about 52% of the cube's points pass.
            if (x * x + y * y + z * z > 1.0f) continue;
            positions.insert(positions.end(), {cx + r * x, cy + r * y, cz + r * z});
            // Maps -1..1 to 0..1 on each axis. The viscosity below stays within 0.5..1.5, since x
            // * y is at most 0.5 in size inside the unit ball.
            colours.insert(colours.end(), {0.5f + 0.5f * x, 0.5f + 0.5f * y, 0.5f + 0.5f * z});
            viscosity.push_back(1.0f + x * y);
        }
    }
};

}  // namespace liquid_test
