// Result codes of the two import libraries (0 success), part of their binary
// interface: the host passes them on as its loader's last error. They stay
// clear of the host's own 2, 3, 7, 9 and 10.
#pragma once

#include <cstdint>

namespace importlibs {

enum Field3DResult : int32_t {
    kF3DOk = 0,
    kF3DNoMemory = 6,
    kF3DCannotOpen = 30,   // no such file, or it cannot be opened
    kF3DDamaged = 31,      // not a .f3d file of this layout, or damaged
    kF3DNoGrid = 32,       // none of the mapped grids is in the file
    kF3DBadArgument = 33,
};

enum OpenVDBResult : int32_t {
    kVDBOk = 0,
    kVDBNoMemory = 6,         // memory or the grid's size ran out
    kVDBCannotOpen = 20,      // no such file, or it cannot be opened
    kVDBDamaged = 21,         // not a .vdb file, or damaged
    kVDBNoGrid = 22,          // none of the mapped grids is a float grid of the file
    kVDBUnsupported = 23,     // a transform that is not linear, or grids of different transforms
    kVDBBadArgument = 24,
    kVDBNotInitialized = 25,
};

}  // namespace importlibs
