// Counters and fault injection of the renderer core's allocator, for tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto_test {

struct AllocStats {
    int64_t liveBlocks;   // blocks allocated and not yet freed
    int64_t liveBytes;    // bytes of those blocks
    int64_t totalAllocs;  // successful allocations since the process started
    int64_t failedAllocs; // allocations refused (injected or by the C heap)
};

__attribute__((visibility("default"))) AllocStats stats();

// Fault injection for the calling thread only: after `skip` further successful
// allocations, the next `count` allocations fail (count < 0: all of them).
__attribute__((visibility("default"))) void failAllocations(int count, int skip = 0);
// Allocations of more than `bytes` fail on the calling thread (0 turns it off).
__attribute__((visibility("default"))) void failAllocationsAbove(size_t bytes);
// Fills every later uninitialised block (of any thread) with byte, so that a
// read of memory nobody wrote shows; -1 turns it off.
__attribute__((visibility("default"))) void fillAllocations(int byte);
// Ends every injection of the calling thread.
__attribute__((visibility("default"))) void clearFaults();

// Ends the calling thread's injection when it leaves the scope.
class FaultScope {
public:
    FaultScope(int count, int skip = 0) { failAllocations(count, skip); }
    ~FaultScope() { clearFaults(); }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

}  // namespace kelto_test
