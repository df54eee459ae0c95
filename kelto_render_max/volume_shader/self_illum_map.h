// The self-illumination propagation job: every emitting coarse cell (a
// light) carried outward through the coarse extinction grid, along the six
// axis directions, each direction covering the square pyramid whose apex is
// the light and whose axis is that direction. A pyramid is walked layer by
// layer away from the light; a cell takes its light from the four cells of
// the previous layer that the line from the light passes between (bilinear
// weights), then loses what its own cell absorbs along that line.
//
// Threads take the lights in turn (thread t: t, t + T, ...). Each thread owns
// two layer buffers of one grid plane each; the inputs are read-only and the
// additions into the shared map are atomic float additions.
#pragma once

#include "kelto_render_max/cache/grid_channel_record.h"
#include "kelto_render_max/utils/cdl_parallel.h"

#include <cstdint>

class VolumeShader;

struct Vec3i {
    int32_t x, y, z;
};

class MTCalcSelfIllumMap : public CDLUtils::CdlParallel {
public:
    enum { kTableSize = 100 };

    MTCalcSelfIllumMap();
    ~MTCalcSelfIllumMap() override { map.release(); }
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override { return "MTCalcSelfIllumMap"; }

    // Fills the scattering table from the per-channel albedo.
    void buildScatterTable(const KUtils::Color& albedo);

    long long cells = 0;
    int32_t size[3] = {0, 0, 0};
    int32_t sliceCells = 0;  // size[0] * size[1]
    VolumeShader* shader = nullptr;  // not owned
    // Inclusive box of the cells that hold matter (empty while min > max).
    int32_t boxMin[3] = {0, 0, 0};
    int32_t boxMax[3] = {-1, -1, -1};
    const Vec3i* lightPositions = nullptr;       // not owned
    const KUtils::Color* lightColours = nullptr;  // not owned
    int32_t lightCount = 0;
    // Natural log of the transmittance across one cell, 0 when clear.
    const float* extinction = nullptr;  // not owned
    // Non-zero where the cell and its 26 neighbours are clear: such cells
    // pass light on without receiving any. May be null.
    const unsigned char* emptyCells = nullptr;  // not owned
    // Shares the volume's map storage (dense, zero before the run).
    GridChannelProxy<KUtils::Color> map;
    bool scatter = false;
    float kappa = 1.0f;
    int32_t decayMode = 0;
    float stopLevel = 0.0f;
    // Cleared by a thread that cannot get its working memory; after the
    // barrier no thread propagates anything then.
    int ok = 1;
    KUtils::Color table[kTableSize];
    KUtils::Color tableDiff[kTableSize];

private:
    struct Scratch;
    void propagateLight(Scratch& scratch, const KUtils::Color& colour, const Vec3i& light);
    void propagateDirection(Scratch& scratch, const KUtils::Color& colour, const int light[3], int axis, int sign);
};
