// The allocator over the C heap: every block carries a 16-byte header with its
// size, so that live bytes can be counted and vrealloc knows what to copy.
#include "kelto_alloc.h"
#include "kelto_alloc_testing.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/mman.h>

namespace {

// Equals sizeof(Header), so a field added there needs a larger value here. As a multiple of 16 it
// keeps any 16-byte alignment the C heap gave the raw block.
constexpr size_t kHeader = 16;
constexpr uint64_t kMagic = 0x4B454C544F424C4Bull;

struct Header {
    uint64_t size;
    uint64_t magic;
};

std::atomic<int64_t> g_liveBlocks{0};
std::atomic<int64_t> g_liveBytes{0};
std::atomic<int64_t> g_totalAllocs{0};
std::atomic<int64_t> g_failedAllocs{0};

// Byte that fresh blocks of vmalloc are filled with (-1: left as they come).
std::atomic<int> g_fillByte{-1};
thread_local int t_failSkip = 0;
thread_local int t_failCount = 0;
thread_local size_t t_failAbove = 0;

// Decides an injected failure for one allocation of n bytes.
bool injectedFailure(size_t n) {
    if (t_failAbove != 0 && n > t_failAbove) return true;
    if (t_failCount == 0) return false;
    // After failAllocations(2, 1) the first call succeeds here, the next two fail and the count is
    // then 0, so later ones succeed. A negative count is not lowered and goes on failing. A
    // refusal by size, above, uses up neither number.
    if (t_failSkip > 0) {
        --t_failSkip;
        return false;
    }
    if (t_failCount > 0) --t_failCount;
    return true;
}

void* allocate(size_t n, bool zeroed) {
    // The second test keeps n + kHeader from wrapping: n = SIZE_MAX - 15 would ask the heap for 0
    // bytes. n = 0 passes and gives a block of the header alone, counted like the others.
    if (injectedFailure(n) || n > std::numeric_limits<size_t>::max() - kHeader) {
        g_failedAllocs.fetch_add(1, std::memory_order_relaxed);
        errno = ENOMEM;
        return nullptr;
    }
    void* raw = zeroed ? std::calloc(1, n + kHeader) : std::malloc(n + kHeader);
    if (!raw) {
        g_failedAllocs.fetch_add(1, std::memory_order_relaxed);
        errno = ENOMEM;
        return nullptr;
    }
    auto* header = static_cast<Header*>(raw);
    header->size = n;
    header->magic = kMagic;
    g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    g_liveBytes.fetch_add(int64_t(n), std::memory_order_relaxed);
    g_totalAllocs.fetch_add(1, std::memory_order_relaxed);
    const int fill = g_fillByte.load(std::memory_order_relaxed);
    if (!zeroed && fill >= 0) std::memset(static_cast<char*>(raw) + kHeader, fill, n);
    return static_cast<char*>(raw) + kHeader;
}

Header* headerOf(void* p) {
    auto* header = reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader);
    if (header->magic != kMagic) std::abort();  // not a block of this allocator
    return header;
}

}  // namespace

void* vmalloc(size_t n) { return allocate(n, false); }

void* vcalloc(size_t count, size_t size) {
    // Division finds an overflow before the product is formed, and a zero size skips it. allocate
    // is not reached on this path, so the failure is counted here.
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) {
        g_failedAllocs.fetch_add(1, std::memory_order_relaxed);
        errno = ENOMEM;
        return nullptr;
    }
    return allocate(count * size, true);
}

void vallocAdviseLargePages(void* p, size_t n) {
    constexpr uintptr_t kLarge = uintptr_t(2) << 20;
    // A block of 4 MiB holds at least one whole aligned 2 MiB page wherever it starts.
    if (!p || n < 2 * kLarge) return;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    if (begin > std::numeric_limits<uintptr_t>::max() - n) return;
    // Only whole large pages inside the block, so no neighbour is touched.
    const uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
    // A 6 MiB block starting at 3 MiB gives first = 4 MiB and last = 8 MiB, so the middle 4 MiB
    // are advised.
    const uintptr_t last = (begin + n) & ~(kLarge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void vfree(void* p) {
    if (!p) return;
    Header* header = headerOf(p);
    g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    g_liveBytes.fetch_sub(int64_t(header->size), std::memory_order_relaxed);
    header->magic = 0;
    std::free(header);
}

void* vrealloc(void* p, size_t n) {
    if (!p) return vmalloc(n);
    if (n == 0) {
        vfree(p);
        return nullptr;
    }
    Header* header = headerOf(p);
    // The new block is made before the old one is freed, so a failure leaves p valid; both are
    // live for a moment, even when shrinking. Going from 40 to 100 bytes copies 40 and leaves the
    // other 60 as vmalloc gave them.
    void* fresh = vmalloc(n);
    if (!fresh) return nullptr;
    std::memcpy(fresh, p, header->size < n ? header->size : n);
    vfree(p);
    return fresh;
}

namespace kelto_test {

AllocStats stats() {
    // Four separate loads: while other threads allocate, the numbers need not belong to one
    // moment.
    return AllocStats{g_liveBlocks.load(), g_liveBytes.load(), g_totalAllocs.load(), g_failedAllocs.load()};
}

void failAllocations(int count, int skip) {
    t_failCount = count;
    t_failSkip = skip;
}

void failAllocationsAbove(size_t bytes) { t_failAbove = bytes; }

void fillAllocations(int byte) { g_fillByte.store(byte < 0 ? -1 : byte & 0xFF); }

void clearFaults() {
    t_failCount = 0;
    t_failSkip = 0;
    t_failAbove = 0;
}

}  // namespace kelto_test
