// Page and fault counts for tests of what memory a structure touches.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_pages {

// Pages of [p, p + bytes) that are mapped (resident or the shared zero page).
inline long long mappedPages(const void* p, size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = uintptr_t(p) / page * page;
    const size_t pages = (uintptr_t(p) + bytes - first + page - 1) / page;
    std::vector<unsigned char> in(pages);
    if (mincore(reinterpret_cast<void*>(first), pages * page, in.data()) != 0) return -1;
    long long n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}

// Sanitizers fault in shadow pages of their own beside the tested ones.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kShadowMemory = true;
#else
const bool kShadowMemory = false;
#endif

// Minor page faults of the calling thread so far.
inline long long threadFaults() {
    struct rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

}  // namespace test_pages
