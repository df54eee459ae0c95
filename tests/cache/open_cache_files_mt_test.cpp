// Readers of this process on several threads: one path is read by one of them
// at a time, different paths side by side, and the set ends empty.
#include "kelto_render_max/cache/open_cache_files.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The set is shared by the whole process, so its count is read under its lock. The tests compare
// with a count taken before their threads start, so a path registered earlier does not disturb
// them.
int registeredCount() {
    EnterCriticalSection(openCacheFilesLock());
    int n = openCacheFiles().count();
    LeaveCriticalSection(openCacheFilesLock());
    return n;
}

std::string makeFile(const test_support::TempDir& dir, const std::string& name) {
    std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << "QERA";
    return path;
}

TEST(OpenCacheFilesMt, OnePathIsReadByOneThreadAtATime) {
    test_support::TempDir dir;
    const std::string path = makeFile(dir, "shared.qer");
    const int before = registeredCount();
    std::atomic<int> inside{0}, most{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 2; ++round) {
                // Each round opens its own stream. A successful lockCacheFile is paired with
                // unlockCacheFile, which also closes the stream, so only the failure path calls
                // fclose here.
                FILE* f = std::fopen(path.c_str(), "rb");
                if (!f || !lockCacheFile(nullptr, f, path.c_str(), false)) {
                    failures.fetch_add(1);
                    if (f) std::fclose(f);
                    continue;
                }
                int now = inside.fetch_add(1) + 1;
                // Raises the maximum without losing another thread's update: a failed exchange
                // loads the current value into m and the test runs again. With now 2 and most 1,
                // the loop stores 2 and the test later fails.
                for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                }
                // Holding the lock for a while gives a second thread time to get in, so that a
                // missing exclusion would show in most.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // The count drops before the unlock. The other way round, the next reader could
                // enter first and be counted as a second one inside.
                inside.fetch_sub(1);
                if (!unlockCacheFile(nullptr, f, path.c_str())) failures.fetch_add(1);
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(registeredCount(), before);
}

TEST(OpenCacheFilesMt, DifferentPathsProceedTogether) {
    test_support::TempDir dir;
    const int kThreads = 8, kFiles = 40;
    std::vector<std::string> paths;
    for (int i = 0; i < kThreads * kFiles; ++i) paths.push_back(makeFile(dir, "f" + std::to_string(i) + ".qer"));
    const int before = registeredCount();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread holds several of its own files at once, so the
            // set grows and shrinks while the others use it.
            std::vector<FILE*> open;
            for (int i = 0; i < kFiles; ++i) {
                // Every thread has its own slice of the paths: thread 3 uses indices 120 to 159,
                // so no two threads ask for the same file.
                const std::string& p = paths[size_t(t * kFiles + i)];
                FILE* f = std::fopen(p.c_str(), "rb");
                if (!f || !lockCacheFile(nullptr, f, p.c_str(), false)) {
                    failures.fetch_add(1);
                    if (f) std::fclose(f);
                    // A null entry keeps open[i] in step with path i, and the unlock loop skips
                    // it.
                    f = nullptr;
                }
                open.push_back(f);
            }
            for (int i = 0; i < kFiles; ++i) {
                const std::string& p = paths[size_t(t * kFiles + i)];
                if (open[size_t(i)] && !unlockCacheFile(nullptr, open[size_t(i)], p.c_str())) failures.fetch_add(1);
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(registeredCount(), before);
    // Up to 320 paths can be registered at once, so the set has to grow and then shrink back to
    // its starting size. All threads are joined, so no lock is taken.
    EXPECT_EQ(openCacheFiles().slotCount(), 16);
}

}  // namespace
