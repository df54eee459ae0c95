// Grid channel numbers of a frame, shared with the import libraries, the main
// plug-in and the operator library.
#pragma once

namespace GridChannels {
enum Enum {
    ChNone = 0,
    ChT = 1,
    ChSmoke = 2,
    ChSpeed = 3,
    ChVelX = 4,
    ChVelY = 5,
    ChVelZ = 6,
    ChRed = 7,
    ChGreen = 8,
    ChBlue = 9,
    ChFuel = 10,
    ChReserved11 = 11,
    ChReserved12 = 12,
    ChReserved13 = 13,
    ChWaveletEnergy = 14,
    ChAdvOriginX = 15,
    ChAdvOriginY = 16,
    ChAdvOriginZ = 17,
    ChRGB32 = 18,
    ChWaveletU = 19,
    ChWaveletV = 20,
    ChWaveletW = 21,
    ChVisc = 22,
    ChTexU = 23,
    ChTexV = 24,
    ChTexW = 25,
};
// Channels a file can hold (0 to 25).
const int kFileChannels = 26;
// Channel slots a frame hands out (0 to 31; 26 to 31 are never filled).
const int kFrameSlots = 32;
}  // namespace GridChannels
