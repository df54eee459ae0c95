// The worker-thread pool on real threads: batch runs, started procedures,
// aborts and progress, failures of thread creation and memory, termination
// of busy workers, and what is left after the pool is gone.
#include "tests/utils/thread_pool_fixture.h"

#include "kelto_render_max/utils/progress_callback.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tools/fixtures/recording_progress.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <string>

using namespace KUtils;
using namespace pool_test;

namespace {

class ThreadPool : public ::testing::Test {
protected:
    void SetUp() override {
        // Taking the text also empties the buffer, so later searches don't find messages of an
        // earlier test.
        winstub::takeDebugOutput();
        pool = createThreadManager();
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override {
        // Real time again first, so that the workers get their real
        // 2000 ms to end.
        winstub::removeFakeClock();
        destroyThreadManager(pool);
        // A failure that was requested but not used up would otherwise hit the next test's pool.
        winstub::failThreadCreations(0);
    }
    // The list is counted under the pool's own lock. The result is a snapshot: a busy worker
    // counts as well as an idle one, and a worker that was let go no longer does.
    int workerCount() {
        EnterCriticalSection(&pool->poolLock);
        int n = pool->workers.count();
        LeaveCriticalSection(&pool->poolLock);
        return n;
    }
    WinThreadManager* pool = nullptr;
};

TEST_F(ThreadPool, RunsEveryIndexOnceWithTheRunsThreadCount) {
    const int n = 6;
    std::atomic<int> seen[n] = {};
    std::atomic<int> wrong{0};
    LambdaJob job([&](int* abortCode, int* slot, int index, int count) {
        // The index is checked before it is used on seen, and the early return keeps a bad one
        // from writing outside the array. Errors are only counted here and are asserted on the
        // test's thread after the run.
        if (index < 0 || index >= n || count != n || !abortCode || !slot) {
            wrong.fetch_add(1);
            return;
        }
        if (pool->getCurrentThreadIndex() != index) wrong.fetch_add(1);
        seen[index].fetch_add(1);
    });
    EXPECT_EQ(pool->runThreads(n, &job, nullptr, 0), 0);
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << "index " << i;
    // The calling thread is not a worker, so it has no index even just after a run.
    EXPECT_EQ(pool->getCurrentThreadIndex(), -1);
    // Workers stay in the list after the run, ready for the next one.
    EXPECT_EQ(workerCount(), n);
}

TEST_F(ThreadPool, CountZeroRunsTheDefaultCount) {
    std::atomic<int> runs{0};
    std::atomic<int> reportedCount{0};
    LambdaJob job([&](int*, int*, int, int count) {
        runs.fetch_add(1);
        // Each worker stores the same count, so it does not matter which store comes last.
        reportedCount.store(count);
    });
    EXPECT_EQ(pool->runThreads(0, &job, nullptr, 0), 0);
    EXPECT_EQ(runs.load(), getDefaultThreadCount());
    EXPECT_EQ(reportedCount.load(), getDefaultThreadCount());
}

TEST_F(ThreadPool, IdleWorkersAreReused) {
    LambdaJob job([](int*, int*, int, int) {});
    ASSERT_EQ(pool->runThreads(4, &job, nullptr, 0), 0);
    // Four workers exist from here on. The later requests need 4, 2 and 1 of them, so none may
    // create a thread.
    const int64_t created = winstub::threadsCreated();
    ASSERT_EQ(pool->runThreads(4, &job, nullptr, 0), 0);
    ASSERT_EQ(pool->runThreads(2, &job, nullptr, 0), 0);
    Gate done;
    LambdaProcedure procedure([&](void*) { done.open(); });
    ASSERT_EQ(pool->startThread(&procedure, nullptr), 0);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(winstub::threadsCreated(), created);
    EXPECT_EQ(workerCount(), 4);
}

TEST_F(ThreadPool, LeftoverAbortCodeIsResetAtTheStart) {
    // The -1 tells a body that never ran from one that saw a cleared code of 0.
    std::atomic<int> seenAbort{-1};
    LambdaJob job([&](int* abortCode, int*, int, int) { seenAbort.store(atomicLoad(abortCode)); });
    // Both fields hold leftovers, as after an earlier run. If the 5 were not cleared before the
    // workers look at it, they would take the job as aborted and skip its body.
    job.abortCode = 5;
    job.progress = 77;
    EXPECT_EQ(pool->runThreads(1, &job, nullptr, 0), 0);
    EXPECT_EQ(seenAbort.load(), 0);
    EXPECT_EQ(job.progress, 0);
}

TEST_F(ThreadPool, AbortAnsweredByTheProgressIsSeenByWorkersAndReturned) {
    fixtures::RecordingProgress progress;
    progress.setAbort(1);
    std::atomic<int> stopped{0};
    LambdaJob job([&](int* abortCode, int*, int, int) {
        // Each body stays until it sees the code, so the run can't finish before the progress
        // object has been asked. The wait is bounded, so an abort that never arrives shows as a
        // stopped count below 3.
        if (eventually([&] { return atomicLoad(abortCode) != 0; })) stopped.fetch_add(1);
    });
    EXPECT_EQ(pool->runThreads(3, &job, &progress, 0), 1);
    EXPECT_EQ(stopped.load(), 3);
}

// A progress object that aborts the job after the run was set up and before
// any worker got it.
class AbortAtBegin : public fixtures::RecordingProgress {
public:
    // The job is borrowed and must outlive this object.
    explicit AbortAtBegin(PoolJob* j) : job(j) {}
    void beginThreads() override {
        RecordingProgress::beginThreads();
        // The 9 survives only because the run clears the leftover code before it calls
        // beginThreads. The store is atomic because workers read the same plain int.
        atomicStore(&job->abortCode, 9);
    }
    PoolJob* job;
};

TEST_F(ThreadPool, WorkersSkipAnAbortedJobAndStillCountDown) {
    std::atomic<int> runs{0};
    LambdaJob job([&](int*, int*, int, int) { runs.fetch_add(1); });
    AbortAtBegin progress(&job);
    // Getting a result at all shows that a worker which skips the body still counts down;
    // otherwise this call would wait for ever.
    EXPECT_EQ(pool->runThreads(4, &job, &progress, 0), 9);
    EXPECT_EQ(runs.load(), 0);
    // The workers are idle again.
    LambdaJob next([&](int*, int*, int, int) { runs.fetch_add(1); });
    EXPECT_EQ(pool->runThreads(4, &next, nullptr, 0), 0);
    EXPECT_EQ(runs.load(), 4);
}

TEST_F(ThreadPool, ProgressSlotsAreAddedToTheJobsBase) {
    fixtures::RecordingProgress progress;
    const int n = 3;
    // The base of 100 plus the slots 1, 2 and 3 of the three workers gives 106.
    const int expected = 100 + 1 + 2 + 3;
    std::atomic<int> sawSum{0};
    std::atomic<int> nullSlots{0};
    // The body needs the job's own progress field, but the job does not exist yet when the lambda
    // is written. The pointer is captured by reference and must be set before the run.
    PoolJob* self = nullptr;
    LambdaJob job([&](int*, int* slot, int index, int) {
        if (!slot) {
            nullSlots.fetch_add(1);
            return;
        }
        // The base is written from inside the run because the start of a run sets progress to 0.
        // One worker does it for all.
        if (index == 0) atomicStore(&self->progress, 100);
        atomicStore(slot, index + 1);
        // Every body holds on until 106 has been reported, so all three slots keep their values
        // while the sum is sampled. If a worker left early, the others could miss the total.
        bool seen = eventually([&] {
            for (int v : progress.progressValues())
                if (v == expected) return true;
            return false;
        });
        if (seen) sawSum.fetch_add(1);
    });
    self = &job;
    EXPECT_EQ(pool->runThreads(n, &job, &progress, 1), 0);
    EXPECT_EQ(nullSlots.load(), 0);
    EXPECT_EQ(sawSum.load(), n);
    EXPECT_EQ(progress.threadBatches(), 1);
    EXPECT_EQ(progress.threadBatchesEnded(), 1);
    // Other lines may come between, so only the first and the last are compared.
    auto lines = progress.infoLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().level, 30000);
    EXPECT_STREQ(lines.front().text.c_str(), "Setting up 3 thread(s)\n");
    EXPECT_EQ(lines.back().level, 30000);
    EXPECT_STREQ(lines.back().text.c_str(), "Threads completed\n");
}

// A run is complete only when every worker counted down, whatever the event
// of its reused completion record says.
TEST_F(ThreadPool, ALateSignalOfAReusedRecordDoesNotEndTheNextRun) {
    // This run leaves one completion record behind, whose event the next run will wait on again.
    LambdaJob warm([](int*, int*, int, int) {});
    ASSERT_EQ(pool->runThreads(3, &warm, nullptr, 0), 0);
    ASSERT_EQ(pool->completions.count(), 1);
    HANDLE event = pool->completions.at(0)->event;
    std::atomic<int> finished{0};
    Gate signalled;
    LambdaJob job([&](int*, int*, int index, int) {
        if (index == 0) {
            // The event is set while the other two workers have not counted down, so the caller
            // wakes too early and has to go back to waiting.
            SetEvent(event);  // as a worker of the earlier run would, late
            signalled.open();
        } else {
            signalled.wait();
            // This gives the caller time to return wrongly. If it trusted the event alone,
            // finished would still be below 3 when it is checked.
            Sleep(50);
        }
        finished.fetch_add(1);
    });
    ASSERT_EQ(pool->runThreads(3, &job, nullptr, 0), 0);
    EXPECT_EQ(finished.load(), 3);
    // Still one record, so the second run did reuse the one whose event was set.
    EXPECT_EQ(pool->completions.count(), 1);
}

// The index goes to setThreadPriority; the other two fields are what a worker must then find on
// its own thread.
struct PriorityCase {
    int index;
    int priority;
    bool boostDisabled;
};

TEST_F(ThreadPool, WorkersRunWithThePriorityNameAndFloatModeOfTheirJob) {
    // Index 0 comes last on purpose: it shows that reused workers get back from idle priority and
    // a disabled boost, and it leaves the normal priority that the out-of-range check below relies
    // on.
    const PriorityCase cases[] = {{1, THREAD_PRIORITY_BELOW_NORMAL, false},
                                  {2, THREAD_PRIORITY_IDLE, true},
                                  {0, THREAD_PRIORITY_NORMAL, false}};
    for (const PriorityCase& c : cases) {
        pool->setThreadPriority(c.index);
        std::atomic<int> bad{0};
        LambdaJob job(
            [&](int*, int*, int, int) {
                winstub::ThreadInfo info = currentThreadInfo();
                if (info.priority != c.priority || info.priorityBoostDisabled != c.boostDisabled) bad.fetch_add(1);
                if (std::string(info.name) != "pool job") bad.fetch_add(1);
                // The mask holds the flush-to-zero and denormals-are-zero bits of MXCSR. Comparing
                // with the whole mask demands both, and the register is per thread, so it has to
                // be read inside the job.
                if ((_mm_getcsr() & 0x8040u) != 0x8040u) bad.fetch_add(1);
            },
            "pool job");
        EXPECT_EQ(pool->runThreads(2, &job, nullptr, 0), 0);
        EXPECT_EQ(bad.load(), 0) << "priority index " << c.index;
    }
    // Out of range: ignored.
    pool->setThreadPriority(7);
    std::atomic<int> priority{99};
    LambdaJob job([&](int*, int*, int, int) { priority.store(currentThreadInfo().priority); });
    EXPECT_EQ(pool->runThreads(1, &job, nullptr, 0), 0);
    EXPECT_EQ(priority.load(), THREAD_PRIORITY_NORMAL);
}

TEST_F(ThreadPool, StartedProceduresRunWithTheirIndexAndArgument) {
    pool->setThreadPriority(1);
    Gate done;
    // The start value is not -1, because that is what a thread outside the pool gets as its index.
    std::atomic<int> index{-2};
    std::atomic<void*> argument{nullptr};
    std::atomic<int> priority{99};
    std::atomic<bool> named{false};
    std::atomic<bool> flushToZero{false};
    LambdaProcedure procedure(
        [&](void* arg) {
            index.store(pool->getCurrentThreadIndex());
            argument.store(arg);
            winstub::ThreadInfo info = currentThreadInfo();
            priority.store(info.priority);
            named.store(std::string(info.name) == "divide");
            flushToZero.store((_mm_getcsr() & 0x8040u) == 0x8040u);
            // The gate opens last, so all the values above are stored before the test reads them.
            done.open();
        },
        "divide");
    int token = 0;
    ASSERT_EQ(pool->startThreadWithIndex(&procedure, &token, 5), 0);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(index.load(), 5);
    EXPECT_EQ(argument.load(), &token);
    EXPECT_EQ(priority.load(), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_TRUE(named.load());
    EXPECT_TRUE(flushToZero.load());

    Gate again;
    LambdaProcedure second([&](void*) {
        // The variable still holds 5 from the first procedure, so the 0 expected below can only
        // come from this one. A start without an index must not show the index of earlier work.
        index.store(pool->getCurrentThreadIndex());
        again.open();
    });
    ASSERT_EQ(pool->startThread(&second, nullptr), 0);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(index.load(), 0);
}

TEST_F(ThreadPool, BadArgumentsAreRefused) {
    LambdaJob job([](int*, int*, int, int) {});
    EXPECT_EQ(pool->runThreads(2, nullptr, nullptr, 0), kThreadManagerBadArgument);
    // A negative count is refused, while 0 is valid and means the default count.
    EXPECT_EQ(pool->runThreads(-1, &job, nullptr, 0), kThreadManagerBadArgument);
    EXPECT_EQ(pool->startThread(nullptr, nullptr), kThreadManagerBadArgument);
    EXPECT_EQ(pool->startThreadWithIndex(nullptr, nullptr, 3), kThreadManagerBadArgument);
    // The arguments are checked before any worker is made, so refused calls leave the list empty.
    EXPECT_EQ(workerCount(), 0);
}

TEST_F(ThreadPool, AWorkerThatCannotStartIsDroppedAndReported) {
    // Just the next creation fails; the second startThread below already succeeds.
    winstub::failThreadCreations(1);
    Gate done;
    LambdaProcedure procedure([&](void*) { done.open(); });
    EXPECT_EQ(pool->startThread(&procedure, nullptr), kThreadManagerNoThread);
    EXPECT_EQ(workerCount(), 0);
    EXPECT_EQ(pool->startThread(&procedure, nullptr), 0);
    EXPECT_TRUE(done.wait());

    // One idle worker is reused, the second cannot be created: the run stops
    // and reports it instead of waiting for a worker that never comes, and
    // nothing of it runs.
    std::atomic<int> runs{0};
    LambdaJob job([&](int*, int*, int, int) { runs.fetch_add(1); });
    // The gate opens inside the procedure, so the worker may still be busy for a moment. The run
    // below can count on reusing it only once its state is 0.
    ASSERT_TRUE(eventually([&] { return pool->workers.at(0) && (*pool->workers.at(0))->getState() == 0; }));
    winstub::failThreadCreations(1);
    EXPECT_EQ(pool->runThreads(3, &job, nullptr, 0), kThreadManagerNoThread);
    // The reused worker stays and the one that failed to start is dropped, which leaves 1 of the 3
    // requested.
    EXPECT_EQ(workerCount(), 1);
    EXPECT_EQ(runs.load(), 0);

    runs.store(0);
    // The same request now reuses one worker and creates two, so the failed run left the idle
    // worker usable.
    EXPECT_EQ(pool->runThreads(3, &job, nullptr, 0), 0);
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(workerCount(), 3);
}

// The Windows stand-in's debugger output allocates through the global heap
// and cannot take a failed allocation, so faults are injected by size: the
// pool's own blocks (worker records, queue and completion blocks, tag map
// slots, the pool itself) are larger than any debug text.
TEST(ThreadPoolMemory, ShortMemoryOnTheCallerGivesAFailureResultAndNoLeak) {
    {
        // Room in the debug buffer, so that appending to it does not allocate.
        std::string filler(1 << 20, 'x');
        OutputDebugStringA(filler.c_str());
    }
    winstub::clearDebugOutput();
    fixtures::RecordingProgress progress;
    std::atomic<int> runs{0};
    LambdaJob job([&](int*, int*, int, int) { runs.fetch_add(1); });
    Gate started;
    LambdaProcedure procedure([&](void*) { started.open(); });
    int failures = 0;
    int successes = 0;
    // A pass lets only blocks of up to this size through: 256, 272 and so on to 2048, 113 passes
    // in all. As the limit rises, the failure moves from one allocation of the pool to another.
    for (size_t above = 256; above <= 2048; above += 16) {
        // The count of live blocks starts before the pool exists, so the pool must be destroyed
        // before the check at the end of the pass.
        test_support::LiveBlocks blocks;
        WinThreadManager* pool = nullptr;
        // Faults are on only around a single pool call, so that the test's own allocations and
        // those of the assertions are not hit.
        kelto_test::failAllocationsAbove(above);
        pool = createThreadManager();
        kelto_test::clearFaults();
        if (!pool) {
            ++failures;
            winstub::clearDebugOutput();
            // A creation that failed halfway must have freed what it had already got. The pool is
            // then created without faults, so that the rest of the pass can still test the other
            // calls.
            blocks.expectLeakFree();
            pool = createThreadManager();
            ASSERT_NE(pool, nullptr);
        }
        runs.store(0);
        int runResult = 0;
        int startResult = 0;
        kelto_test::failAllocationsAbove(above);
        EXPECT_NO_THROW(runResult = pool->runThreads(3, &job, &progress, 1));
        kelto_test::clearFaults();
        if (runResult == 0) {
            EXPECT_EQ(runs.load(), 3);
        } else {
            EXPECT_TRUE(runResult == kThreadManagerNoThread || runResult == kThreadManagerNoMemory) << runResult;
            // A run is all or nothing: when one worker can't be had, the ones already found must
            // not run the body either.
            EXPECT_EQ(runs.load(), 0);
        }
        kelto_test::failAllocationsAbove(above);
        EXPECT_NO_THROW(startResult = pool->startThread(&procedure, nullptr));
        kelto_test::clearFaults();
        if (startResult == 0) {
            EXPECT_TRUE(started.wait());
        } else {
            EXPECT_TRUE(startResult == kThreadManagerNoThread || startResult == kThreadManagerNoMemory);
        }
        (runResult == 0 && startResult == 0 ? successes : failures) += 1;
        // The pool works again once memory is back.
        runs.store(0);
        EXPECT_EQ(pool->runThreads(3, &job, nullptr, 0), 0);
        EXPECT_EQ(runs.load(), 3);
        destroyThreadManager(pool);
        winstub::clearDebugOutput();
        blocks.expectLeakFree();
    }
    // Both must occur, or the range of sizes no longer straddles the pool's blocks and the loop
    // proves nothing. A pass whose creation failed is counted there and once more after the calls,
    // so the two don't add up to the number of passes.
    EXPECT_GT(failures, 0);
    EXPECT_GT(successes, 0);
}

TEST_F(ThreadPool, TerminateReportsABusyWorkerAndKeepsItsRecordAlive) {
    Gate release;
    std::atomic<bool> finished{false};
    LambdaProcedure procedure(
        [&](void*) {
            release.wait();
            finished.store(true);
        },
        "long divide");
    ASSERT_EQ(pool->startThread(&procedure, nullptr), 0);
    winstub::takeDebugOutput();
    // Sleeping now only advances the clock, so the time allowed for the blocked worker runs out
    // without a real wait. The clock goes in after the start and stays until TearDown.
    winstub::installFakeClock(1000, winstub::FakeSleep::advance);
    pool->terminateThreads(false);
    std::string out = winstub::takeDebugOutput();
    EXPECT_NE(out.find("[WinThreadManager] Terminating 1 threads\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[WinThreadManager] Thread with name \"long divide\" did not terminate for the timeout "
                       "interval.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[WinThreadManager] All threads terminated\n"), std::string::npos);
    // The worker is still blocked in its procedure but has left the list, which is why the next
    // call finds 0 threads to end.
    EXPECT_EQ(workerCount(), 0);

    pool->terminateThreads(false);
    EXPECT_NE(winstub::takeDebugOutput().find("[WinThreadManager] Terminating 0 threads\n"), std::string::npos);

    // The let-go worker finishes its procedure, then ends on its own.
    release.open();
    std::string later;
    // Each take empties the buffer, so the pieces are joined before the search. The wait also
    // protects the locals: the worker uses release and finished by reference and must be done with
    // them before this scope ends.
    EXPECT_TRUE(eventually([&] {
        later += winstub::takeDebugOutput();
        return later.find("[WinThreadManager] Thread is terminating\n") != std::string::npos;
    }));
    EXPECT_TRUE(finished.load());
    // The pool still works.
    std::atomic<int> runs{0};
    LambdaJob job([&](int*, int*, int, int) { runs.fetch_add(1); });
    EXPECT_EQ(pool->runThreads(2, &job, nullptr, 0), 0);
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(ThreadPool, ForcedTerminateKillsABusyWorker) {
    Gate release;
    std::atomic<int> terminatedFlag{-1};
    Gate checked;
    LambdaProcedure procedure([&](void*) {
        release.wait();
        terminatedFlag.store(currentThreadInfo().terminated ? 1 : 0);
        checked.open();
    });
    ASSERT_EQ(pool->startThread(&procedure, nullptr), 0);
    winstub::installFakeClock(1000, winstub::FakeSleep::advance);
    pool->terminateThreads(true);
    // This procedure has no name, so the message is the form without one, unlike that of the named
    // procedure in the test before.
    EXPECT_NE(winstub::takeDebugOutput().find("[WinThreadManager] Thread did not terminate for the timeout "
                                              "interval.\n"),
              std::string::npos);
    release.open();
    // The worker still uses both gates and the flag, so the test must not leave before this.
    ASSERT_TRUE(checked.wait());
    EXPECT_EQ(terminatedFlag.load(), 1);
}

TEST(ThreadPoolLifetime, DestroyingThePoolLetsGoOfABusyWorkerSafely) {
    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    Gate release;
    Gate finished;
    LambdaProcedure procedure([&](void*) {
        release.wait();
        finished.open();
    });
    ASSERT_EQ(pool->startThread(&procedure, nullptr), 0);
    winstub::installFakeClock(1000, winstub::FakeSleep::advance);
    // The worker is still inside its procedure here, so whatever it needs to finish has to outlive
    // the pool.
    destroyThreadManager(pool);
    winstub::removeFakeClock();
    // The text of the destruction is dropped, so the message searched for below must come from the
    // worker after the pool is gone.
    winstub::takeDebugOutput();
    release.open();
    EXPECT_TRUE(finished.wait());
    std::string out;
    EXPECT_TRUE(eventually([&] {
        out += winstub::takeDebugOutput();
        return out.find("[WinThreadManager] Thread is terminating\n") != std::string::npos;
    }));
}

TEST(ThreadPoolLifetime, NothingIsLeftAfterThePoolIsDestroyed) {
    winstub::takeDebugOutput();
    // Handles and blocks are counted before the inner scope. The gates own event handles and must
    // be closed by the end of that scope for the numbers to match again.
    const size_t handles = winstub::liveHandleCount();
    test_support::LiveBlocks blocks;
    {
        WinThreadManager* pool = createThreadManager();
        ASSERT_NE(pool, nullptr);
        fixtures::RecordingProgress progress;
        std::atomic<int> runs{0};
        LambdaJob job([&](int*, int* slot, int, int) {
            runs.fetch_add(1);
            // The second run has no progress object, yet it executes this line too, so a slot must
            // be given in both cases.
            atomicStore(slot, 1);
        });
        EXPECT_EQ(pool->runThreads(4, &job, &progress, 1), 0);
        EXPECT_EQ(pool->runThreads(2, &job, nullptr, 0), 0);
        Gate release;
        Gate a;
        Gate b;
        // Both procedures block on the same gate, so one worker can't serve them in turn; two must
        // be busy at once.
        LambdaProcedure first([&](void*) {
            a.open();
            release.wait();
        });
        LambdaProcedure second([&](void*) {
            b.open();
            release.wait();
        });
        EXPECT_EQ(pool->startThreadWithIndex(&first, nullptr, 1), 0);
        EXPECT_EQ(pool->startThreadWithIndex(&second, nullptr, 2), 0);
        EXPECT_TRUE(a.wait());
        EXPECT_TRUE(b.wait());
        // Opened before the destruction, so that the workers can end within the time allowed and
        // no timeout message appears.
        release.open();
        destroyThreadManager(pool);
        // Four bodies from the first run and two from the second.
        EXPECT_EQ(runs.load(), 6);
    }
    {
        // The text lives in a scope of its own, so that its memory is freed before the leak check.
        std::string out = winstub::takeDebugOutput();
        EXPECT_EQ(countOf(out, "[WinThreadManager] Constructor.\n"), 1);
        EXPECT_EQ(countOf(out, "[WinThreadManager] Destructor.\n"), 1);
        // Still four: the second run and both procedures took idle workers instead of adding any.
        EXPECT_EQ(countOf(out, "[WinThreadManager] Terminating 4 threads\n"), 1) << out;
        EXPECT_EQ(countOf(out, "[WinThreadManager] Waiting for KGL thread to finish...\n"), 4);
        EXPECT_EQ(countOf(out, "[WinThreadManager] Thread is terminating\n"), 4);
        EXPECT_EQ(countOf(out, "[WinThreadManager] All threads terminated\n"), 1);
        EXPECT_EQ(countOf(out, "did not terminate"), 0);
    }
    blocks.expectLeakFree();
    EXPECT_EQ(winstub::liveHandleCount(), handles);
}

}  // namespace
