// Leak checks over the allocator stand-in's counters.
#pragma once

#include "platform/kelto/kelto_alloc_testing.h"

#include <gtest/gtest.h>

namespace test_support {

// Records the live blocks at construction; expectLeakFree() checks that the
// same number are live again.
class LiveBlocks {
public:
    LiveBlocks() : start_(kelto_test::stats()) {}
    int64_t blocksSinceStart() const { return kelto_test::stats().liveBlocks - start_.liveBlocks; }
    int64_t bytesSinceStart() const { return kelto_test::stats().liveBytes - start_.liveBytes; }
    void expectLeakFree() const {
        EXPECT_EQ(blocksSinceStart(), 0) << "blocks leaked";
        EXPECT_EQ(bytesSinceStart(), 0) << "bytes leaked";
    }

private:
    kelto_test::AllocStats start_;
};

}  // namespace test_support
