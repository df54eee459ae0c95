// Strings that failed to get a block share one static empty text; many
// threads use such strings at once without touching it.
#include "kelto_render_max/utils/cdl_string.h"

#include "platform/kelto/kelto_alloc_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using CDLUtils::CdlString;

TEST(CdlStringThreads, SharedEmptyTextIsNeverWritten) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 200; ++i) {
                kelto_test::failAllocations(1);  // this thread only
                CdlString s("text");
                kelto_test::clearFaults();
                if (s.length() != 0 || s.str[0] != 0) ++wrong;
                s.setLength(-1);
                s.truncate(0);
                s.removeLast();
                s.toLower();
                s = nullptr;
                if (s.wide()[0] != 0) ++wrong;
                CdlString moved(static_cast<CdlString&&>(s));
                s += "abc";
                if (!(s == "abc") || moved.length() != 0) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}
