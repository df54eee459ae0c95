// The pool's environment variables, one scenario per process: ctest runs this
// program with the variables set and the expected outcome in
// POOL_EXPECT_THREADS / POOL_EXPECT_PLACEMENT (see tests/utils/CMakeLists.txt).
#include "tests/utils/thread_pool_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

using namespace KUtils;
using namespace pool_test;

namespace {

std::string expectation(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int processorCount() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return int(info.dwNumberOfProcessors);
}

// "processors" or a number.
int expectedThreads() {
    const std::string want = expectation("POOL_EXPECT_THREADS");
    return want == "processors" ? processorCount() : std::atoi(want.c_str());
}

TEST(PoolEnvironment, DefaultThreadCount) {
    ASSERT_FALSE(expectation("POOL_EXPECT_THREADS").empty());
    EXPECT_EQ(getDefaultThreadCount(), expectedThreads());
    if (expectedThreads() > 64) return;
    // A run of count 0 uses it.
    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    std::atomic<int> runs{0};
    LambdaJob job([&](int*, int*, int, int) { runs.fetch_add(1); });
    EXPECT_EQ(pool->runThreads(0, &job, nullptr, 0), 0);
    EXPECT_EQ(runs.load(), expectedThreads());
    destroyThreadManager(pool);
}

// Nodes in two groups: 4 processors in group 0, 8 in group 1.
void setTwoGroupTopology() {
    winstub::FakeTopology layout;
    layout.nodes = {winstub::FakeNumaNode{0, 0, 0x0F, 0}, winstub::FakeNumaNode{1, 1, 0xFF, 0}};
    winstub::setTopology(layout);
}

TEST(PoolEnvironment, DefaultThreadCountOverNodes) {
    ASSERT_FALSE(expectation("POOL_EXPECT_THREADS").empty());
    setTwoGroupTopology();  // before the count is first computed
    EXPECT_EQ(getDefaultThreadCount(), expectedThreads());
    winstub::resetTopology();
}

// POOL_EXPECT_PLACEMENT: "off" (no affinity is ever set), "groups" (threads
// go to both processor groups), "masks" (thread masks are set, all in
// group 0).
TEST(PoolEnvironment, Placement) {
    const std::string want = expectation("POOL_EXPECT_PLACEMENT");
    ASSERT_TRUE(want == "off" || want == "groups" || want == "masks") << want;
    winstub::FakeTopology layout;
    layout.nodes = {winstub::FakeNumaNode{0, 0, 0x0F, 0}, winstub::FakeNumaNode{1, 1, 0x0F, 0}};
    winstub::setTopology(layout);

    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    std::mutex m;
    std::vector<winstub::ThreadInfo> seen;
    LambdaJob job([&](int*, int*, int, int) {
        winstub::ThreadInfo info = currentThreadInfo();
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(info);
    });
    ASSERT_EQ(pool->runThreads(8, &job, nullptr, 0), 0);
    Gate done;
    int procedureChanges = -1;
    LambdaProcedure procedure([&](void*) {
        procedureChanges = currentThreadInfo().affinityChanges;
        done.open();
    });
    ASSERT_EQ(pool->startThread(&procedure, nullptr), 0);
    ASSERT_TRUE(done.wait());
    destroyThreadManager(pool);
    winstub::resetTopology();

    ASSERT_EQ(seen.size(), 8u);
    int inGroupOne = 0;
    int changed = 0;
    for (const winstub::ThreadInfo& info : seen) {
        if (info.affinity.Group == 1) ++inGroupOne;
        if (info.affinityChanges > 0) ++changed;
    }
    if (want == "off") {
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(procedureChanges, 0);
    } else if (want == "groups") {
        EXPECT_EQ(changed, 8);
        EXPECT_EQ(inGroupOne, 4);
    } else {
        EXPECT_EQ(changed, 8);
        EXPECT_EQ(inGroupOne, 0);
        for (const winstub::ThreadInfo& info : seen) EXPECT_EQ(info.affinity.Mask, KAFFINITY(0x0F));
    }
}

}  // namespace
