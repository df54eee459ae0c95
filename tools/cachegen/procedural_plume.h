// A procedural fire-and-smoke plume as dense float grids: a source on the
// floor of the grid, fire (temperature, fuel) hot near it, smoke rising and
// widening above it, turbulence rising with the flow from frame to frame.
// Deterministic: the same options give the same bits. Cheap: lattice noise,
// evaluated only inside the plume's envelope (64^3 takes a few milliseconds).
//
// Space: cells are cubes; the grid is `width` world units wide along x, its
// floor centred on the world origin, z up. The frame transform takes a world
// point p to cell coordinates as p·M + t (M = (s,0,0 / 0,s,0 / 0,0,s) with
// s = nx / width, t = (nx/2, ny/2, 0)).
// Units: temperature, smoke and fuel from 0 to 1 (1: the hottest fire, the
// densest smoke, pure fuel); velocity in world units per second.
#pragma once

#include "tools/cachegen/qer_writer.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace cachegen {

// File channel numbers of the plume's grids.
constexpr int32_t kPlumeTemperature = 1;
constexpr int32_t kPlumeSmoke = 2;
constexpr int32_t kPlumeVelX = 4;
constexpr int32_t kPlumeVelY = 5;
constexpr int32_t kPlumeVelZ = 6;
constexpr int32_t kPlumeFuel = 10;
constexpr int32_t kPlumePackedColour = 18;

// The spark system's name and size.
extern const char* const kPlumeSparkName;
constexpr int kPlumeSparkCount = 400;

// Largest cell count along one axis.
constexpr int kPlumeMaxSide = 1024;

struct PlumeOptions {
    std::array<int32_t, 3> size{{64, 64, 64}};
    int32_t frame = 0;
    bool colour = false;  // also a soot colour (packed 0xRRGGBB per cell)
    // Also a particle system of kPlumeSparkCount sparks rising from the
    // source (see PlumeFrame::sparks).
    bool sparks = false;
    float width = 100.0f;
    float secondsPerFrame = 1.0f / 30.0f;
};

struct PlumeFrame {
    std::array<int32_t, 3> size{{0, 0, 0}};
    int32_t frame = 0;
    float secondsPerFrame = 1.0f / 30.0f;
    std::array<float, 12> transform{};
    // One value per cell, x fastest: cell x + nx * (y + ny * z).
    std::vector<float> temperature, smoke, velX, velY, velZ, fuel;
    std::vector<uint32_t> colour;  // empty unless asked for
    // Sparks (empty unless asked for): each rises from the source over a life
    // of kSparkLife frames and is born again with a new ID. Positions and
    // velocities (per second) in cells, three floats a spark; ages in
    // seconds; IDs unique over the sequence.
    static constexpr int kSparkLife = 24;
    std::vector<float> sparkPositions, sparkVelocities, sparkAges;
    std::vector<uint64_t> sparkIds;

    // The values of file channel `number` (1, 2, 4, 5, 6, 10); null otherwise.
    const std::vector<float>* channel(int32_t number) const;
    size_t cellCount() const { return size_t(size[0]) * size_t(size[1]) * size_t(size[2]); }
};

// The plume of one frame. False, out emptied, when a side is outside 1 to
// kPlumeMaxSide, the width is not positive and finite, or the seconds per
// frame are not.
bool makePlume(const PlumeOptions& options, PlumeFrame* out);

// The .qer content of a frame: channel mask, transform, grid (channels
// quantised to 1/4096 of their largest magnitude, in slabs of whole z
// slices), frame number, seconds per frame, frame time, an info text and the
// channel value ranges; the sparks, when made, as the particle system
// kPlumeSparkName (positions, velocities, ages and IDs, unpacked).
qer::FileContent plumeFileContent(const PlumeFrame& frame);
// Writes the frame as a .qer file; false when it cannot be written.
bool writePlumeFrame(const std::string& path, const PlumeFrame& frame);

// The sequence's file-name pattern and the file of one frame in it:
// "plume_####.qer", "plume_0007.qer".
extern const char* const kPlumePattern;
std::string plumeFileName(int32_t frame);

// Writes frames first .. first + count - 1 (options.frame is ignored) into
// folder, which must exist. False with a message when the options are bad or
// a file cannot be written; files written before stay.
bool writePlumeSequence(const std::string& folder, int32_t first, int32_t count, const PlumeOptions& options,
                        std::string* error);

}  // namespace cachegen
