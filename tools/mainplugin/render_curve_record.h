// The render curve record of a simulator, embedded in the main plug-in's
// simulator object: the grid size and transform used while no frame is
// loaded, the four curve tables built from the simulator's curves, and the
// value ranges of the three source channels. The library reads and frees
// the tables; the plug-in builds them through the record's operations.
#pragma once

#include "platform/kelto/kutils_math.h"
#include "platform/max/max_types.h"

#include <cstdint>

// Entries of every curve table.
const int kRenderCurveEntries = 8000;

// Which value range of the record: the emission, diffuse and transparency
// sources.
enum RenderCurveRange { kRangeEmission = 0, kRangeDiffuse = 1, kRangeTransparency = 2 };

struct RenderCurveRecord {
    virtual ~RenderCurveRecord() = default;  // 0
    // Build the tables at t when they are missing; false when memory runs
    // out (the table stays null).
    virtual bool buildEmissionCurves(TimeValue t) = 0;  // 1: both emission curves
    virtual bool buildColorGradient(TimeValue t) = 0;   // 2
    virtual bool buildOpacityCurve(TimeValue t) = 0;    // 3

    // The grid while no frame is loaded: voxels along x, y, z and the
    // object-to-grid transform (three axis rows, then the translation).
    int32_t gridSize[3] = {0, 0, 0};
    float transform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    // Tables of kRenderCurveEntries from the renderer's allocator (vmalloc),
    // or null: the emitted colour and the fire opacity over the emission
    // source, the smoke colour over the diffuse source, the opacity over the
    // transparency source.
    KUtils::Color* emissionCurve = nullptr;
    float* fireOpacityCurve = nullptr;
    KUtils::Color* colorGradient = nullptr;
    float* opacityCurve = nullptr;
    // (min, max - min) of the source channel of each RenderCurveRange.
    float ranges[3][2] = {{0, 1}, {0, 1}, {0, 1}};
};
