// The pool's fixed contracts (interface slot orders, record layouts) and its
// placement of workers on NUMA nodes and processor groups, over the Windows
// stand-in's fake topologies.
#include "tests/utils/thread_pool_fixture.h"

#include "kelto_render_max/utils/memory_tracked.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace KUtils;
using namespace pool_test;

namespace {

// The vtable index of a virtual member function (Itanium C++ ABI: the
// pointer holds 1 + the byte offset of the entry). A virtual destructor takes
// two entries at the start.
template<class M>
long vtableIndex(M member) {
    // The pointer is read below as two words, entry offset first, so any ABI with another size
    // must stop the build here.
    static_assert(sizeof(M) == 2 * sizeof(ptrdiff_t), "Itanium member function pointer");
    ptrdiff_t words[2];
    std::memcpy(words, &member, sizeof words);
    // Takes off the 1 that marks a virtual function and turns bytes into entries: with 8-byte
    // pointers the third entry sits at byte 16, is held as 17 and gives (17 - 1) / 8 = 2.
    return (words[0] - 1) / long(sizeof(void*));
}

TEST(ThreadPoolContract, InterfaceSlotsKeepTheirOrder) {
    // Slot 0 of each is the destructor (entries 0 and 1).
    const long manager[] = {vtableIndex(&ThreadManager::terminateThreads),
                            vtableIndex(&ThreadManager::runThreads),
                            vtableIndex(&ThreadManager::setThreadPriority),
                            vtableIndex(&ThreadManager::startThreadWithIndex),
                            vtableIndex(&ThreadManager::startThread),
                            vtableIndex(&ThreadManager::setStackSize),
                            vtableIndex(&ThreadManager::getCurrentThreadIndex),
                            vtableIndex(&ThreadManager::getMemoryTracked)};
    // The two destructor entries push the first listed method to index 2 and the eighth,
    // getMemoryTracked, to 9. Inserting or swapping a virtual function in the interface shifts
    // every later index and fails here.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(manager[i], 2 + i) << "slot " << i + 1;
    EXPECT_EQ(vtableIndex(&ThreadProcedure::run), 2);
    EXPECT_EQ(vtableIndex(&ThreadProcedure::getName), 3);
    EXPECT_EQ(vtableIndex(&PoolJob::run), 2);
    EXPECT_EQ(vtableIndex(&PoolJob::getName), 3);
    // No destructor slot here.
    EXPECT_EQ(vtableIndex(&MemoryTrackerTagDataProvider::attachCurrentThread), 0);
    EXPECT_EQ(vtableIndex(&MemoryTrackerTagDataProvider::detachCurrentThread), 1);
    EXPECT_EQ(vtableIndex(&MemoryTrackerTagDataProvider::isAttached), 2);
    EXPECT_EQ(vtableIndex(&MemoryTrackerTagDataProvider::isAttachedToCurrentThread), 3);
    EXPECT_EQ(vtableIndex(&MemoryTrackerTagDataProvider::collectTagData), 4);
}

TEST(ThreadPoolContract, RecordLayouts) {
    // The job's two fields follow its interface.
    EXPECT_EQ(sizeof(PoolJob), sizeof(void*) + 2 * sizeof(int));
    EXPECT_EQ(sizeof(ThreadData::QueueNode), 16u);
    EXPECT_EQ(sizeof(ProcessorTopology::NodeEntry), 24u);
    EXPECT_EQ(SequenceDetail::Block<int>::kHeaderBytes, 32u);
    // The alignment binds the allocation too, so the address that create() returns is tested
    // against 128 below.
    EXPECT_EQ(alignof(ThreadData), 128u);

    ThreadData* record = ThreadData::create(nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record) % 128, 0u);
    // The tag data must be the first thing in the record, so that both share one address.
    EXPECT_EQ(static_cast<void*>(&record->tagData), static_cast<void*>(record));
    EXPECT_EQ(record->refCount, 1);
    EXPECT_EQ(record->getState(), kWorkerCreating);
    // Gives back the single reference that create() handed out, so the count goes from 1 to 0.
    record->dropReference();

    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    // The pool's own record starts its tracking part, right after the
    // interface.
    PoolMemoryTracked* tracked = pool;
    // The offset is measured from the converted base pointer, not from the pool, because the
    // tracking part need not start where the pool starts. One pointer of distance leaves room for
    // the vtable pointer alone.
    EXPECT_EQ(reinterpret_cast<char*>(tracked->record()) - reinterpret_cast<char*>(tracked),
              ptrdiff_t(sizeof(void*)));
    EXPECT_EQ(pool->priorityIndex, 0);
    EXPECT_EQ(pool->stackSize, 0);
    // A new pool has not looked at the nodes yet and holds -1. The placement tests read a real
    // count only after runThreads.
    EXPECT_EQ(pool->topology.nodeCount, -1);
    destroyThreadManager(pool);
    // A null pool must be accepted; the check is that the call returns.
    destroyThreadManager(nullptr);
}

TEST(ThreadPoolContract, DefaultThreadCountIsSaneAndStable) {
    // The value may differ between machines, so only its range is fixed, together with the rule
    // that a second call repeats it.
    const int n = getDefaultThreadCount();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, kMaxPoolThreads);
    EXPECT_EQ(getDefaultThreadCount(), n);
}

TEST(ThreadPoolContract, ThreadsAreNamedForTheDebugger) {
    std::string name;
    // The naming happens on a thread of its own, so the test runner's thread keeps its name.
    std::thread t([&] {
        setThreadNameForDebugger("worker seven");
        setThreadNameForDebugger(nullptr);
        // Read before the thread ends, because the information belongs to the calling thread. The
        // null name set just before must have left the earlier one in place.
        name = currentThreadInfo().name;
    });
    t.join();
    EXPECT_EQ(name, "worker seven");
}

// --- placement on nodes ------------------------------------------------------------

struct Placement {
    KAFFINITY mask;
    WORD group;
    // How often the thread's affinity was set: 0 means it was left alone.
    int changes;
};

// Runs jobs under a fake topology. The topology and the hidden entries live outside the fixture,
// so TearDown puts them back before another test can see them.
class ThreadPlacement : public ::testing::Test {
protected:
    void TearDown() override {
        winstub::resetTopology();
        winstub::resetKernel32Entries();
    }

    // Runs count threads on a new pool and answers each index's recorded
    // affinity.
    std::vector<Placement> place(int count) {
        // The count starts at -1, which neither a placed thread (1 or more) nor an unplaced one
        // (0) reports, so an index that never ran fails both kinds of test.
        std::vector<Placement> out(size_t(count), Placement{0, 0, -1});
        std::mutex m;
        // A fresh pool for each call, so that node data read under an earlier topology cannot
        // carry over.
        WinThreadManager* pool = createThreadManager();
        EXPECT_NE(pool, nullptr);
        if (!pool) return out;
        LambdaJob job([&](int*, int*, int index, int) {
            winstub::ThreadInfo info = currentThreadInfo();
            std::lock_guard<std::mutex> lock(m);
            // Stored by thread index, so the result does not depend on the order in which the
            // workers get here.
            out[size_t(index)] = Placement{info.affinity.Mask, info.affinity.Group, info.affinityChanges};
        });
        EXPECT_EQ(pool->runThreads(count, &job, nullptr, 0), 0);
        // The count lives in the pool and has to be copied out before the pool is destroyed.
        lastNodeCount = pool->topology.nodeCount;
        destroyThreadManager(pool);
        return out;
    }

    // A nonzero padding makes this node's record longer than a plain one.
    static winstub::FakeNumaNode node(DWORD number, WORD group, KAFFINITY mask, DWORD padding = 0) {
        return winstub::FakeNumaNode{number, group, mask, padding};
    }

    int lastNodeCount = 0;
};

void expectPlacements(const std::vector<Placement>& got, const std::vector<std::pair<KAFFINITY, WORD>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].mask, want[i].first) << "thread " << i;
        EXPECT_EQ(got[i].group, want[i].second) << "thread " << i;
        // At least one change shows that the mask was really set and is not a default that happens
        // to match.
        EXPECT_GE(got[i].changes, 1) << "thread " << i;
    }
}

TEST_F(ThreadPlacement, ThreadsAreDealtToNodesByTheirProcessorsAndWrap) {
    winstub::FakeTopology layout;
    layout.nodes = {node(0, 0, 0x0F), node(1, 0, 0xF0)};
    winstub::setTopology(layout);
    // Each mask has four bits, so threads 0 to 3 go to node 0 and 4 to 7 to node 1; threads 8 and
    // 9 start again at node 0.
    expectPlacements(place(10), {{0x0F, 0}, {0x0F, 0}, {0x0F, 0}, {0x0F, 0}, {0xF0, 0},
                                 {0xF0, 0}, {0xF0, 0}, {0xF0, 0}, {0x0F, 0}, {0x0F, 0}});
    EXPECT_EQ(lastNodeCount, 2);
}

TEST_F(ThreadPlacement, NodesInSeveralGroupsGetGroupAffinity) {
    winstub::FakeTopology layout;
    layout.nodes = {node(0, 0, 0x3), node(1, 1, 0x7), node(2, 1, 0x0)};
    winstub::setTopology(layout);
    // Two processors, then three, then none: the empty node gets no thread, and thread 5 wraps to
    // node 0. The empty node still counts in nodeCount, hence 3.
    expectPlacements(place(6), {{0x3, 0}, {0x3, 0}, {0x7, 1}, {0x7, 1}, {0x7, 1}, {0x3, 0}});
    EXPECT_EQ(lastNodeCount, 3);
}

TEST_F(ThreadPlacement, RecordsAreWalkedByTheirOwnSize) {
    // The first record is longer than the others: dividing the total by its
    // size would lose a node.
    winstub::FakeTopology layout;
    // With R bytes for a plain record, the total is 3R + 72 and the first record takes R + 64, so
    // the division would give less than 3.
    layout.nodes = {node(0, 0, 0x3, 64), node(1, 1, 0x3), node(2, 2, 0x3, 8)};
    winstub::setTopology(layout);
    expectPlacements(place(7), {{0x3, 0}, {0x3, 0}, {0x3, 1}, {0x3, 1}, {0x3, 2}, {0x3, 2}, {0x3, 0}});
    EXPECT_EQ(lastNodeCount, 3);
}

TEST_F(ThreadPlacement, TheNodeMaskFallbackDealsInGroupZero) {
    winstub::FakeTopology layout;
    layout.nodes = {node(0, 0, 0x0C), node(1, 0, 0x03)};
    winstub::setTopology(layout);
    // With the processor-information query gone, node masks come from
    // GetNumaNodeProcessorMask, which tells no group.
    winstub::setKernel32EntryHidden("GetLogicalProcessorInformationEx", true);
    expectPlacements(place(5), {{0x0C, 0}, {0x0C, 0}, {0x03, 0}, {0x03, 0}, {0x0C, 0}});
}

TEST_F(ThreadPlacement, WithoutGroupAffinityTheThreadMaskIsSet) {
    winstub::FakeTopology layout;
    layout.nodes = {node(0, 0, 0x0C), node(1, 0, 0x03)};
    winstub::setTopology(layout);
    winstub::setKernel32EntryHidden("SetThreadGroupAffinity", true);
    // Both nodes are in group 0, so a plain mask is enough to express the placement.
    expectPlacements(place(3), {{0x0C, 0}, {0x0C, 0}, {0x03, 0}});
}

struct NoAffinityCase {
    const char* what;
    std::vector<winstub::FakeNumaNode> nodes;
    const char* failingCall;  // or null
    std::vector<const char*> hiddenEntries;
};

TEST_F(ThreadPlacement, NoAffinityWithoutSeveralUsableNodes) {
    const NoAffinityCase cases[] = {
        {"one node", {node(0, 0, 0xFF)}, nullptr, {}},
        {"one non-empty node", {node(0, 0, 0xFF), node(1, 0, 0x0)}, nullptr, {}},
        {"query gone, mask call fails",
         {node(0, 0, 0x0F), node(1, 0, 0xF0)},
         "GetNumaNodeProcessorMask",
         {"GetLogicalProcessorInformationEx"}},
        {"query gone, process mask unknown",
         {node(0, 0, 0x0F), node(1, 0, 0xF0)},
         "GetProcessAffinityMask",
         {"GetLogicalProcessorInformationEx"}},
        {"query fails, mask call fails",
         {node(0, 0, 0x0F), node(1, 0, 0xF0)},
         "GetLogicalProcessorInformationEx",
         {"GetNumaNodeProcessorMask"}},
        {"no node functions",
         {node(0, 0, 0x0F), node(1, 0, 0xF0)},
         nullptr,
         {"GetLogicalProcessorInformationEx", "GetNumaHighestNodeNumber"}},
    };
    for (const NoAffinityCase& c : cases) {
        // TearDown runs only after the whole loop, so entries hidden for one case must be restored
        // here before the next.
        winstub::resetKernel32Entries();
        winstub::FakeTopology layout;
        layout.nodes = c.nodes;
        winstub::setTopology(layout);
        if (c.failingCall) {
            // If the failure cannot be set up the test ends, since the case would otherwise run
            // without its condition.
            ASSERT_TRUE(winstub::setTopologyCallFails(c.failingCall, true));
        }
        for (const char* entry : c.hiddenEntries) ASSERT_TRUE(winstub::setKernel32EntryHidden(entry, true));
        for (const Placement& p : place(4)) EXPECT_EQ(p.changes, 0) << c.what;
    }
}

TEST_F(ThreadPlacement, AStartedProcedureRunsOnTheWholeProcess) {
    winstub::FakeTopology layout;
    layout.nodes = {node(0, 0, 0x0F), node(1, 0, 0xF0)};
    winstub::setTopology(layout);
    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    LambdaJob job([](int*, int*, int, int) {});
    // Six threads on two nodes of four leave workers with both masks, so whichever one takes the
    // procedure has only half of the processors until its affinity is widened.
    ASSERT_EQ(pool->runThreads(6, &job, nullptr, 0), 0);
    // Every worker carries a node's mask now; a procedure gets the process's.
    Gate done;
    KAFFINITY mask = 0;
    LambdaProcedure procedure([&](void*) {
        mask = currentThreadInfo().affinity.Mask;
        done.open();
    });
    ASSERT_EQ(pool->startThread(&procedure, nullptr), 0);
    // The procedure runs on a worker, so its mask may be read only after the gate opens.
    ASSERT_TRUE(done.wait());
    // The process mask is the union of both nodes: 0x0F | 0xF0 = 0xFF.
    EXPECT_EQ(mask, KAFFINITY(0xFF));
    destroyThreadManager(pool);
}

}  // namespace
