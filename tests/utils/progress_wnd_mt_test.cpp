// The progress window's counters and abort state are read by worker threads
// while the window's own thread drives it and the user presses Cancel.
#include "kelto_render_max/utils/progress_wnd.h"
#include "platform/max/max_interface_testing.h"
#include "platform/win/win32_user_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace CDLUtils;

namespace {

TEST(ProgressWndThreads, WorkersSeeTheCancelOfTheWindowThread) {
    maxstub::resetHostInterface();
    CindralProgressWnd wnd(nullptr);
    ASSERT_NE(wnd.hWnd, nullptr);
    wnd.setAbort(0);
    wnd.open();
    wnd.setTotal(1000);

    std::atomic<int> sawAbort{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            // As job bodies poll: read the abort state and the counters only.
            while (!stop.load()) {
                if (wnd.getAbort()) {
                    sawAbort.fetch_add(1);
                    break;
                }
                (void)wnd.getProgress();
                (void)wnd.getTotal();
            }
        });
    for (int i = 0; i < 200; ++i) {
        wnd.setProgress(i);
        wnd.update();
    }
    ASSERT_TRUE(winstub::clickControl(wnd.hWnd, CindralProgressWnd::kCancelId));
    for (int i = 0; i < 50 && !wnd.getAbort(); ++i) wnd.update();
    EXPECT_EQ(wnd.getAbort(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sawAbort.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    stop.store(true);
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(sawAbort.load(), 4);
    EXPECT_FALSE(IsWindowVisible(wnd.hWnd));
    wnd.close();
}

}  // namespace
