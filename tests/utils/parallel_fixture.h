// Shared pieces of the job-system tests: a fixture that owns a real pool set
// as the global thread manager and checks that nothing outlives it, and a
// fixture without any manager.
#pragma once

#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/win/win32_testing.h"
#include "platform/win/win32_threads_testing.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace parallel_test {

// Counts occurrences of needle in text.
inline int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Every test starts and ends without a global manager, with the set count at
// 0 and no live job object.
class NoManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CDLUtils::getGlobalThreadManager(), nullptr);
        ASSERT_EQ(CDLUtils::getGlobalThreadManagerCount(), 0);
        ASSERT_EQ(CDLUtils::getParallelRegistryCount(), 0);
        winstub::clearDebugOutput();
    }
    void TearDown() override {
        EXPECT_EQ(CDLUtils::getGlobalThreadManager(), nullptr);
        EXPECT_EQ(CDLUtils::getGlobalThreadManagerCount(), 0);
        EXPECT_EQ(CDLUtils::getParallelRegistryCount(), 0);
        winstub::clearDebugOutput();
    }

    test_support::LogCapture log_;
};

// A pool set as the global manager for the test. At the end the manager is
// released, the pool destroyed, and every block and handle made since the
// start must be gone again (workers free their own records as they end, so
// the check waits for them a little). A fixture whose workers or libraries
// keep blocks at their own pace clears countBlocks_ and keeps the other
// checks.
class PoolTest : public NoManagerTest {
protected:
    void SetUp() override {
        NoManagerTest::SetUp();
        warmUpOnce();
        startBlocks_ = kelto_test::stats().liveBlocks;
        startHandles_ = winstub::liveHandleCount();
        pool_ = KUtils::createThreadManager();
        ASSERT_NE(pool_, nullptr);
        CDLUtils::setGlobalThreadManager(pool_);
        ASSERT_EQ(CDLUtils::getGlobalThreadManager(), pool_);
    }
    void TearDown() override {
        EXPECT_TRUE(CDLUtils::releaseGlobalThreadManager());
        KUtils::destroyThreadManager(pool_);
        pool_ = nullptr;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (((countBlocks_ && kelto_test::stats().liveBlocks != startBlocks_) ||
                winstub::liveHandleCount() != startHandles_) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (countBlocks_) {
            EXPECT_EQ(kelto_test::stats().liveBlocks, startBlocks_) << "blocks leaked";
        }
        EXPECT_EQ(winstub::liveHandleCount(), startHandles_) << "handles leaked";
        NoManagerTest::TearDown();
    }

    // The first pool of the process makes a few blocks that live as long as
    // the process (the renderer core's memory tracker); make them before
    // counting.
    static void warmUpOnce() {
        static bool done = false;
        if (done) return;
        done = true;
        {
            // Test traces keep their per-thread list once it exists.
            SCOPED_TRACE("warm-up");
            SCOPED_TRACE("warm-up");
        }
        KUtils::WinThreadManager* pool = KUtils::createThreadManager();
        if (!pool) return;
        {
            CDLUtils::CdlParallel job(pool);
            if (job.initThreads(2)) job.run(0);
        }
        KUtils::destroyThreadManager(pool);
    }

    KUtils::WinThreadManager* pool_ = nullptr;
    bool countBlocks_ = true;
    int64_t startBlocks_ = 0;
    size_t startHandles_ = 0;
};

}  // namespace parallel_test
