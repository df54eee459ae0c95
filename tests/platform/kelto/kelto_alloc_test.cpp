/*
 * Asks for large pages on blocks from vmalloc and reads back from the kernel which addresses took
 * the hint. The reader finds the mapping that holds an address in /proc/self/smaps and looks for
 * its hg flag, which marks memory advised for huge pages. The tests probe both edges of the
 * advised range, and sizes too small to hold a whole page.
 */
#include "platform/kelto/kelto_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// 2 MiB. The rounding masks below need a power of two.
constexpr uintptr_t kLarge = uintptr_t(2) << 20;

// The VmFlags of the mapping that holds address, from /proc/self/smaps
// (empty when no mapping holds it).
std::string mappingFlags(uintptr_t address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        // A mapping's header has a space before its first colon, while a field such as "Size: 4
        // kB" has the colon first. The upper address is exclusive.
        if (line.find(':') > line.find(' ') && (head >> std::hex >> lo >> dash >> hi) && dash == '-') {
            inside = address >= lo && address < hi;
        } else if (inside && line.compare(0, 8, "VmFlags:") == 0) {
            // The added space lets " hg " match even as the last flag.
            return line.substr(8) + " ";
        }
    }
    return std::string();
}

bool largePagesAdvised(uintptr_t address) { return mappingFlags(address).find(" hg ") != std::string::npos; }

}  // namespace

// The hint covers the whole large pages inside a block and nothing before
// them, and the block stays an ordinary block.
TEST(LargePages, AdviceCoversWholePagesInsideTheBlockOnly) {
    const size_t n = 9 * kLarge + 12345;
    auto* block = static_cast<unsigned char*>(vmalloc(n));
    ASSERT_NE(block, nullptr);
    vallocAdviseLargePages(block, n);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
    // The start is rounded up and the end down. A block that begins 1 MiB past a boundary has its
    // first whole page 1 MiB in, and 8 whole pages in total.
    const uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
    const uintptr_t last = (begin + n) & ~(kLarge - 1);
    if (mappingFlags(first).empty()) {
        vfree(block);
        GTEST_SKIP() << "no /proc/self/smaps here";
    }
    EXPECT_TRUE(largePagesAdvised(first));
    EXPECT_TRUE(largePagesAdvised(last - 1));
    if (first > begin) {
        EXPECT_FALSE(largePagesAdvised(first - 1));
    }
    EXPECT_FALSE(largePagesAdvised(last));
    // The stride is just under 4096, so each 4 KiB page is written.
    for (size_t i = 0; i < n; i += 4093) block[i] = static_cast<unsigned char>(i);
    for (size_t i = 0; i < n; i += 4093) ASSERT_EQ(block[i], static_cast<unsigned char>(i)) << i;
    vfree(block);
}

TEST(LargePages, NullAndSmallBlocksAreLeftAlone) {
    vallocAdviseLargePages(nullptr, size_t(64) << 20);
    void* small = vmalloc(3 * kLarge);
    ASSERT_NE(small, nullptr);
    // The block really spans three large pages, so a hint reaching past the given length would
    // show at the address checked below.
    vallocAdviseLargePages(small, 100);
    vallocAdviseLargePages(small, 0);
    EXPECT_FALSE(largePagesAdvised(reinterpret_cast<uintptr_t>(small) + kLarge));
    vfree(small);
}
