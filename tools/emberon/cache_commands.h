// The driver's cache commands. Each prints its result on stdout, or one line
// "emberon: ..." on stderr, and returns the process exit code (0 done, 1 a
// failure). info and slice run inside a CacheSession.
#pragma once

#include <string>

namespace emberon {

// Writes frames 0 .. frames - 1 of the procedural plume (size^3 cells) into
// folder (made when missing) as plume_####.qer.
int runSample(const std::string& folder, int frames, int size, bool colour);

// Prints the frame of path at time as JSON: file, frame number, grid size,
// transform, seconds per frame, the channels with their minimum, maximum and
// mean, and the particle systems with their counts.
int runInfo(const std::string& path, double time);

// Writes the middle slice across axis ('x', 'y' or 'z') of the channel named
// channel as a grey PNG (the channel's minimum black, its maximum white).
int runSlice(const std::string& path, double time, const std::string& channel, const std::string& out, char axis);

}  // namespace emberon
