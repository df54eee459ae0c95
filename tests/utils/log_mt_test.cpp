#include "kelto_render_max/utils/cdl_log.h"

#include "platform/win/win32_testing.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace CDLUtils;

namespace {

// Sixteen threads start logging at the same moment (the first texts of the
// process, so the log mutex is made under contention) and every text must
// land whole. A text is longer than the C library's file buffer, so that an
// unlocked writer would hand it to the system in pieces.
TEST(LogConcurrency, SixteenThreadsInterleaveWholeTextsOnly) {
    test_support::TempDir dir;
    test_support::ScopedEnv drive("SystemDrive", dir.path().c_str());
    std::string savedPath = getLogFilePath();
    initLogFile(false);

    const int kThreads = 16;
    const int kTexts = 60;
    const std::string payload(10000, 'p');
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kTexts; ++i) {
                if (i % 10 == 0)
                    logPrintf("#%02d:%04d %s\n", t, i, payload.c_str());
                else
                    logPrintf("[INFO] %02d:%04d %s\n", t, i, payload.c_str());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    setLogFilePath(savedPath.c_str());
    winstub::clearDebugOutput();

    std::ifstream in(dir.path() + "/Emberon/Emberon 3ds Max 2018.log", std::ios::binary);
    std::vector<int> next(kThreads, 0);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        int t = -1, i = -1;
        ASSERT_TRUE(line.rfind("#", 0) == 0 || line.rfind("[INFO] ", 0) == 0) << "line " << lines;
        const char* rest = line.c_str() + (line[0] == '#' ? 1 : 7);
        ASSERT_EQ(std::sscanf(rest, "%d:%d", &t, &i), 2) << "line " << lines;
        ASSERT_TRUE(t >= 0 && t < kThreads) << "line " << lines;
        // Each thread's texts keep their order.
        ASSERT_EQ(i, next[t]) << "thread " << t;
        char expected[64];
        std::snprintf(expected, sizeof(expected), i % 10 == 0 ? "#%02d:%04d " : "[INFO] %02d:%04d ", t, i);
        ASSERT_EQ(line, expected + payload) << "line " << lines;
        ++next[t];
    }
    EXPECT_EQ(lines, kThreads * kTexts);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kTexts) << "thread " << t;
}

}  // namespace
