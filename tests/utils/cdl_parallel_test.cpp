// Job objects without a thread manager, and the set/release bookkeeping of
// the library-wide manager.
#include "kelto_render_max/utils/cdl_parallel.h"

#include "tests/support/alloc_check.h"
#include "tests/utils/parallel_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace CDLUtils;
using parallel_test::countOf;
using parallel_test::NoManagerTest;

namespace {

// Drives job objects on the calling thread, with no thread manager behind them, and checks how
// sets and releases of the library-wide manager are counted. Recorder stores what its body was
// handed, and the tests compare these records with the job fields and with the text gathered in
// log_ and in the debug output stub. Jobs have to exist before run or runHolder: initThreads or
// splitRange makes them, and without them both calls are refused. The registry ties the two halves
// together, since the last release takes the jobs away from objects that are still alive.
const char kNoManagerDebug[] =
    "Using CdlParallel without a thread manager. The code will run in single threaded mode.\n"
    "Please check the Recorder implementation.\n";
// Added to the text above for a request other than -1, even for 1 thread. The comparison is on the
// whole text, so its spacing matters.
const char kForcedDebug[] =
    "Using CdlParallel without threadManager with 'threads' != -1!When the thread manager is missing 'threads' "
    "value is FORCED to 1.This may BREAK YOUR code!\n";
const char kNoManagerLog[] =
    "[WARNING] Using CdlParallel without a thread manager. The code will run in single threaded mode.\n";

// Records every body call: the thread, the job and what it was handed.
class Recorder : public CdlParallel {
public:
    // The values are copied because the next run reuses the same Job: two runs with 7 and 8 leave
    // two records with one job pointer but different params.
    struct Call {
        DWORD thread;
        Job* job;
        int param;
        long long start, end;
    };
    const char* getName() override { return "Recorder"; }
    void doParallelJob(Job* job) override {
        calls.push_back({GetCurrentThreadId(), job, job->param, job->start, job->end});
        // With a single job none of these calls may block, or the test would hang. The barrier's
        // answer is 1 once an abort was requested and 0 otherwise.
        barrierAnswer = barrier(job);
        turnAnswer = waitTurn(job);
        passTurn(job);
    }
    std::vector<Call> calls;
    int barrierAnswer = -1;
    int turnAnswer = -1;
};

TEST_F(NoManagerTest, InitThreadsWithoutManagerWarnsAndMakesOneJob) {
    struct Case {
        int threads;
        std::string debug;
    };
    const Case cases[] = {
        {4, std::string(kNoManagerDebug) + kForcedDebug},
        {-1, kNoManagerDebug},
        {1, std::string(kNoManagerDebug) + kForcedDebug},
    };
    // The log keeps growing over the cases while the debug output is cleared for each, so the
    // expected log count goes 1, 2, 3.
    int lines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threads);
        Recorder job;
        winstub::clearDebugOutput();
        ASSERT_TRUE(job.initThreads(c.threads));
        EXPECT_EQ(winstub::takeDebugOutput(), c.debug);
        EXPECT_EQ(countOf(log_.text(), kNoManagerLog), ++lines);
        EXPECT_EQ(job.threads, 1);
        ASSERT_NE(job.firstJob, nullptr);
        EXPECT_EQ(job.firstJob->next, nullptr);
        EXPECT_EQ(job.threadHandles.count, 0);
        EXPECT_EQ(job.manager, nullptr);
    }
    // Comparing the whole log also shows that nothing but the three warnings was written.
    EXPECT_EQ(log_.text(), std::string(kNoManagerLog) + kNoManagerLog + kNoManagerLog);
}

TEST_F(NoManagerTest, RunCallsEachJobOnTheCaller) {
    Recorder job;
    // No initThreads call is needed first: splitRange makes the job itself and gives it the range
    // 0 to 10, end excluded.
    ASSERT_TRUE(job.splitRange(10));
    ASSERT_TRUE(job.run(7));
    ASSERT_TRUE(job.run(8));
    ASSERT_EQ(job.calls.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(job.calls[i].thread, GetCurrentThreadId());
        EXPECT_EQ(job.calls[i].job, job.firstJob);
        EXPECT_EQ(job.calls[i].param, int(7 + i));
        EXPECT_EQ(job.calls[i].start, 0);
        EXPECT_EQ(job.calls[i].end, 10);
    }
    EXPECT_EQ(job.barrierAnswer, 0);
    EXPECT_EQ(job.turnAnswer, 0);
    EXPECT_STREQ(job.firstJob->getName(), "Recorder");
    EXPECT_STREQ(job.cachedName, "Recorder");
}

// Aborting stays in force for the rest of the run; the next run starts clean.
TEST_F(NoManagerTest, AbortIsSeenByBarriersAndClearedByTheNextRun) {
    class Aborter : public Recorder {
        void doParallelJob(Job* job) override {
            // Requested before the recording body, so that its barrier call already sees the
            // abort.
            requestAbort();
            Recorder::doParallelJob(job);
        }
    } job;
    ASSERT_TRUE(job.initThreads(-1));
    ASSERT_TRUE(job.run(0));
    EXPECT_EQ(job.barrierAnswer, 1);
    EXPECT_TRUE(job.isAborted());

    Recorder plain;
    ASSERT_TRUE(plain.initThreads(-1));
    // Requested outside a run, so run has to clear it before it calls the body; the barrier then
    // answers 0.
    plain.requestAbort();
    EXPECT_TRUE(plain.isAborted());
    ASSERT_TRUE(plain.run(0));
    EXPECT_FALSE(plain.isAborted());
    EXPECT_EQ(plain.barrierAnswer, 0);
}

struct Target {
    void body(Job* job) { seen.push_back(job->end - job->start); }
    std::vector<long long> seen;
};

// Counts its own destruction.
template<class T>
class CountedHolder : public TMTJobProcHolder<T> {
public:
    CountedHolder(T* object, typename TMTJobProcHolder<T>::Method method, int& deleted)
        : TMTJobProcHolder<T>(object, method), deleted_(deleted) {}
    ~CountedHolder() override { ++deleted_; }

private:
    int& deleted_;
};

TEST_F(NoManagerTest, HolderRunsTheBoundMemberUntilRunReplacesIt) {
    Target target;
    // Declared before job, so a holder that is destroyed together with job still has a counter to
    // write to.
    int deleted = 0;
    Recorder job;
    ASSERT_TRUE(job.splitRange(5));
    // The job object takes the holder over: the test never deletes it, and repeated runHolder
    // calls keep it.
    job.setHolder(new CountedHolder<Target>(&target, &Target::body, deleted));
    ASSERT_TRUE(job.runHolder());
    ASSERT_TRUE(job.runHolder());
    EXPECT_EQ(target.seen, std::vector<long long>({5, 5}));
    EXPECT_TRUE(job.calls.empty());
    EXPECT_EQ(deleted, 0);

    // A plain run deletes the holder and calls the object's own body again.
    ASSERT_TRUE(job.run(3));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(job.holder, nullptr);
    EXPECT_EQ(job.calls.size(), 1u);

    job.setHolder(new CountedHolder<Target>(&target, &Target::body, deleted));
    // Replacing a holder deletes the old one: the count goes from 1 to 2, and the new holder stays
    // alive.
    job.setHolder(new CountedHolder<Target>(&target, &Target::body, deleted));
    EXPECT_EQ(deleted, 2);
}

TEST_F(NoManagerTest, BadCallsAreRefusedWithALogLine) {
    Recorder job;
    EXPECT_FALSE(job.run(0));
    EXPECT_FALSE(job.runHolder());
    EXPECT_EQ(countOf(log_.text(), "[ERROR] Recorder has no jobs to run!\n"), 2);
    EXPECT_TRUE(job.calls.empty());

    EXPECT_FALSE(job.initThreads(0));
    EXPECT_FALSE(job.initThreads(-5));
    EXPECT_EQ(countOf(log_.text(), "[ERROR] Recorder: initThreads with 0 threads!\n"), 1);
    EXPECT_EQ(countOf(log_.text(), "[ERROR] Recorder: initThreads with -5 threads!\n"), 1);
    EXPECT_EQ(job.firstJob, nullptr);

    // A negative item count is logged but not refused: the job is made with an empty range, 0 to
    // 0.
    ASSERT_TRUE(job.splitRange(-3));
    EXPECT_EQ(countOf(log_.text(), "[ERROR] Recorder: splitRange with -3 items!\n"), 1);
    EXPECT_EQ(job.firstJob->start, 0);
    EXPECT_EQ(job.firstJob->end, 0);
}

TEST_F(NoManagerTest, JobWithoutOwnerIsNamedAndNeverWaits) {
    Job job;
    ASSERT_TRUE(job.valid());
    EXPECT_STREQ(job.getName(), "MTJobWithoutOwner");
    EXPECT_EQ(job.start, 0);
    EXPECT_EQ(job.count, 1);
    EXPECT_EQ(job.end, 0);
    EXPECT_EQ(job.waitTurn(), 0);
    job.passTurn();
}

TEST_F(NoManagerTest, ObjectsAreRegisteredWhileTheyLive) {
    {
        Recorder a;
        EXPECT_EQ(getParallelRegistryCount(), 1);
        {
            // The vector builds its 20 elements in place and each registers itself: 1 + 20 = 21.
            std::vector<Recorder> many(20);
            EXPECT_EQ(getParallelRegistryCount(), 21);
        }
        EXPECT_EQ(getParallelRegistryCount(), 1);
    }
    EXPECT_EQ(getParallelRegistryCount(), 0);
    EXPECT_EQ(log_.text().find("[ERROR]"), std::string::npos);
}

// A first registration that cannot store its entry leaves no empty registry behind.
TEST_F(NoManagerTest, FailedFirstRegistrationKeepsNoRegistry) {
    test_support::LiveBlocks blocks;
    {
        // Lets one allocation succeed and fails the next one; the object must still be destroyed
        // without leaving a block.
        kelto_test::FaultScope fault(1, 1);
        Recorder job;
        EXPECT_EQ(getParallelRegistryCount(), 0);
        EXPECT_EQ(countOf(log_.text(), "[ERROR] CdlParallel could not register a job object!\n"), 1);
    }
    blocks.expectLeakFree();
}

// An object whose registration failed gets no jobs on a manager: the last
// release could not reach them.
TEST_F(NoManagerTest, UnregisteredObjectRegistersBeforeItGetsThreads) {
    KUtils::WinThreadManager* pool = KUtils::createThreadManager();
    ASSERT_NE(pool, nullptr);
    {
        kelto_test::FaultScope fault(1);
        Recorder job;
        EXPECT_EQ(getParallelRegistryCount(), 0);
        EXPECT_EQ(countOf(log_.text(), "[ERROR] CdlParallel could not register a job object!\n"), 1);
        // Each call fails one allocation: the first hits the constructor's registration, the
        // second the new attempt in initThreads. Only the third attempt registers the object, and
        // then it gets its jobs.
        kelto_test::failAllocations(1);
        CdlParallel other(pool);
        kelto_test::failAllocations(1);
        EXPECT_FALSE(other.initThreads(2));
        EXPECT_EQ(other.firstJob, nullptr);
        EXPECT_TRUE(other.initThreads(2));
        EXPECT_EQ(getParallelRegistryCount(), 1);
    }
    EXPECT_EQ(getParallelRegistryCount(), 0);
    KUtils::destroyThreadManager(pool);
}

// --- the global manager ------------------------------------------------------------------

TEST_F(NoManagerTest, SetAndReleaseCountEveryCallAndKeepTheFirstManager) {
    KUtils::WinThreadManager* a = KUtils::createThreadManager();
    KUtils::WinThreadManager* b = KUtils::createThreadManager();
    ASSERT_TRUE(a && b);
    const char kDifferent[] =
        "[ERROR] A different thread manager was set from the one already in use by this DLL!\n";

    // Only a repeated set of the manager in use gives true here. A different manager or null gives
    // false, yet all four calls are counted.
    EXPECT_FALSE(setGlobalThreadManager(a));
    EXPECT_TRUE(setGlobalThreadManager(a));
    EXPECT_FALSE(setGlobalThreadManager(b));
    EXPECT_EQ(countOf(log_.text(), kDifferent), 1);
    EXPECT_FALSE(setGlobalThreadManager(nullptr));
    EXPECT_EQ(countOf(log_.text(), kDifferent), 1);
    EXPECT_EQ(getGlobalThreadManager(), a);
    EXPECT_EQ(getGlobalThreadManagerCount(), 4);

    // Four sets need four releases: three give false and keep the manager, the fourth gives true
    // and clears it.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(releaseGlobalThreadManager());
    EXPECT_EQ(getGlobalThreadManager(), a);
    EXPECT_TRUE(releaseGlobalThreadManager());
    EXPECT_EQ(getGlobalThreadManager(), nullptr);
    EXPECT_EQ(getGlobalThreadManagerCount(), 0);
    // The count does not own the managers: the test that created them destroys them.
    KUtils::destroyThreadManager(a);
    KUtils::destroyThreadManager(b);
}

// An extra release is logged and changes nothing: the count never goes
// below 0, so the next set and release pair works as usual.
TEST_F(NoManagerTest, ExtraReleaseIsLoggedAndChangesNothing) {
    KUtils::WinThreadManager* pool = KUtils::createThreadManager();
    ASSERT_NE(pool, nullptr);
    const char kMore[] = "[ERROR] More releases than sets of the global thread manager!\n";
    setGlobalThreadManager(pool);
    EXPECT_TRUE(releaseGlobalThreadManager());
    EXPECT_FALSE(releaseGlobalThreadManager());
    EXPECT_EQ(countOf(log_.text(), kMore), 1);
    EXPECT_EQ(getGlobalThreadManagerCount(), 0);
    EXPECT_EQ(getGlobalThreadManager(), nullptr);

    setGlobalThreadManager(pool);
    EXPECT_EQ(getGlobalThreadManager(), pool);
    EXPECT_TRUE(releaseGlobalThreadManager());
    EXPECT_EQ(countOf(log_.text(), kMore), 1);
    KUtils::destroyThreadManager(pool);
}

TEST_F(NoManagerTest, NullManagerCountsAndLeavesJobsOnTheCaller) {
    EXPECT_FALSE(setGlobalThreadManager(nullptr));
    EXPECT_EQ(getGlobalThreadManagerCount(), 1);
    Recorder job;
    ASSERT_TRUE(job.initThreads(-1));
    EXPECT_EQ(job.threads, 1);
    ASSERT_TRUE(job.run(0));
    EXPECT_EQ(job.calls.size(), 1u);
    // Null was counted like a manager, so this is the last release, and the object needs new jobs
    // before it can run again.
    EXPECT_TRUE(releaseGlobalThreadManager());
    EXPECT_EQ(job.firstJob, nullptr);
}

}  // namespace
