// Job objects on a real pool: coverage of the items, progress, abort,
// barriers and ordered turns under aborts at any moment, job set-up and its
// failures, and detaching at the last release of the global manager.
#include "kelto_render_max/utils/cdl_parallel.h"

#include "tools/fixtures/recording_progress.h"
#include "tests/utils/parallel_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

using namespace CDLUtils;
using parallel_test::countOf;
using parallel_test::PoolTest;

namespace {

// Counts every item it is handed: param 0 walks the job's range, param 1
// every item whose number modulo threads is the thread index. Range bodies
// publish exact block counts, every-Nth bodies let thread 0 publish its own
// count times threads.
class CoverJob : public CdlParallel {
public:
    explicit CoverJob(std::vector<uint8_t>& storage) : n((long long)storage.size()), hits(storage) {}
    const char* getName() override { return "CoverJob"; }
    void doParallelJob(Job* job) override {
        if (job->param == 0) {
            long long done = 0;
            for (long long i = job->start; i < job->end; ++i) {
                if ((done & 0xFFF) == 0 && isAborted()) return;
                ++hits[size_t(i)];
                if ((++done & 0xFFF) == 0) addProgress(0x1000);
            }
            addProgress(int(done & 0xFFF));
        } else {
            long long mine = 0;
            for (long long i = job->threadIndex; i < n; i += threads) {
                if ((mine & 0xFFF) == 0 && isAborted()) return;
                ++hits[size_t(i)];
                ++mine;
                if (job->threadIndex == 0 && (mine & 0xFFF) == 0) setProgressEstimate(int(mine * threads));
            }
            if (job->threadIndex == 0) setProgressEstimate(int(mine * threads));
        }
    }

    // Items not handled exactly once.
    long long wrongItems() const {
        long long wrong = 0;
        for (uint8_t h : hits) wrong += h != 1;
        return wrong;
    }

    long long n;
    std::vector<uint8_t>& hits;
};

TEST_F(PoolTest, TenMillionItemsOnFifteenThreadsAreEachHandledOnce) {
    const long long n = 10000000;
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form == 0 ? "range" : "every Nth");
        std::vector<uint8_t> hits(size_t(n), 0);
        CoverJob job(hits);
        ASSERT_TRUE(job.initThreads(15));
        ASSERT_TRUE(job.splitRange(n));
        EXPECT_EQ(job.threads, 15);
        fixtures::RecordingProgress progress;
        progress.setTotal(int(n));
        ASSERT_TRUE(job.run(form, &progress));
        EXPECT_EQ(job.wrongItems(), 0);
        EXPECT_FALSE(job.isAborted());
        if (form == 0)
            EXPECT_EQ(job.getProgressCount(), n);
        else
            EXPECT_NEAR(double(job.getProgressCount()), double(n), 15.0);
        ASSERT_FALSE(progress.progressValues().empty());
        EXPECT_EQ(progress.progressValues().back(), job.getProgressCount());
    }
}

// splitRange cuts n into T ranges n(i-1)/T .. n·i/T, the last ending at n.
TEST_F(PoolTest, SplitRangeCutsTheItemsByThreadIndex) {
    struct Case {
        long long n;
        int threads;
        std::vector<std::pair<long long, long long>> ranges;
    };
    const Case cases[] = {
        {10, 3, {{0, 3}, {3, 6}, {6, 10}}},
        {2, 4, {{0, 0}, {0, 1}, {1, 1}, {1, 2}}},
        {0, 2, {{0, 0}, {0, 0}}},
        {7, 1, {{0, 7}}},
        {(1LL << 62) + 3, 3, {{0, 1537228672809129302LL}, {1537228672809129302LL, 3074457345618258604LL},
                              {3074457345618258604LL, (1LL << 62) + 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        CdlParallel job;
        ASSERT_TRUE(job.initThreads(c.threads));
        ASSERT_TRUE(job.splitRange(c.n));
        std::vector<std::pair<long long, long long>> got;
        for (Job* j = job.firstJob; j; j = j->next) {
            got.emplace_back(j->start, j->end);
            EXPECT_EQ(j->count, j->end - j->start);
        }
        EXPECT_EQ(got, c.ranges);
    }
}

// Without jobs splitRange makes the default number first.
TEST_F(PoolTest, SplitRangeWithoutJobsMakesTheDefaultCount) {
    std::vector<uint8_t> hits(1000, 0);
    CoverJob job(hits);
    ASSERT_TRUE(job.splitRange(1000));
    EXPECT_EQ(job.threads, KUtils::getDefaultThreadCount());
    ASSERT_TRUE(job.run(0));
    EXPECT_EQ(job.wrongItems(), 0);
}

// Records, per thread, the thread it ran on and the MXCSR inside the body.
class ProbeJob : public CdlParallel {
public:
    const char* getName() override { return "ProbeJob"; }
    void doParallelJob(Job* job) override {
        size_t t = size_t(job->threadIndex);
        threadIds[t] = GetCurrentThreadId();
#if defined(__SSE__)
        mxcsr[t] = _mm_getcsr();
#endif
        params[t] = job->param;
    }
    std::vector<DWORD> threadIds = std::vector<DWORD>(64, 0);
    std::vector<unsigned> mxcsr = std::vector<unsigned>(64, 0);
    std::vector<int> params = std::vector<int>(64, -1);
};

TEST_F(PoolTest, BodiesRunBelowNormalWithFlushToZeroOnOwnThreads) {
    ProbeJob job;
    ASSERT_TRUE(job.initThreads(6));
    ASSERT_TRUE(job.run(41));
    const DWORD caller = GetCurrentThreadId();
    for (int t = 0; t < 6; ++t) {
        SCOPED_TRACE(t);
        EXPECT_NE(job.threadIds[size_t(t)], caller);
        for (int u = 0; u < t; ++u) EXPECT_NE(job.threadIds[size_t(t)], job.threadIds[size_t(u)]);
        EXPECT_EQ(job.params[size_t(t)], 41);
#if defined(__SSE__)
        EXPECT_EQ(job.mxcsr[size_t(t)] & 0x8040u, 0x8040u);
#endif
        winstub::ThreadInfo info;
        ASSERT_EQ(job.threadHandles.count, 6);
        ASSERT_TRUE(winstub::threadInfo(job.threadHandles.data[t], &info));
        EXPECT_EQ(info.id, job.threadIds[size_t(t)]);
        EXPECT_EQ(info.priority, THREAD_PRIORITY_BELOW_NORMAL);
    }
    EXPECT_EQ(pool_->priorityIndex, 1);
}

TEST_F(PoolTest, InitThreadsAgainWithTheSameCountKeepsJobsAndThreads) {
    ProbeJob job;
    ASSERT_TRUE(job.initThreads(4));
    ASSERT_TRUE(job.run(1));
    Job* first = job.firstJob;
    std::vector<DWORD> ids(job.threadIds.begin(), job.threadIds.begin() + 4);
    const int64_t created = winstub::threadsCreated();

    ASSERT_TRUE(job.initThreads(4));
    EXPECT_EQ(job.firstJob, first);
    ASSERT_TRUE(job.run(2));
    EXPECT_EQ(std::vector<DWORD>(job.threadIds.begin(), job.threadIds.begin() + 4), ids);
    EXPECT_EQ(winstub::threadsCreated(), created);

    // Another count makes new jobs.
    ASSERT_TRUE(job.initThreads(3));
    EXPECT_EQ(job.threads, 3);
    EXPECT_NE(job.firstJob, nullptr);
    ASSERT_TRUE(job.run(3));
    EXPECT_EQ(job.params[2], 3);
}

// Many short runs one after another, each with all its items.
TEST_F(PoolTest, BackToBackRunsNeverMissOrRepeatAJob) {
    std::vector<uint8_t> hits(64, 0);
    CoverJob job(hits);
    ASSERT_TRUE(job.initThreads(8));
    ASSERT_TRUE(job.splitRange(64));
    for (int r = 0; r < 2000; ++r) {
        ASSERT_TRUE(job.run(0));
        ASSERT_EQ(job.getProgressCount(), 64) << "run " << r;
    }
    for (uint8_t h : job.hits) EXPECT_EQ(h, 2000 % 256);
}

// --- abort ------------------------------------------------------------------------------

// Runs until stopped. Every thread counts the items it handles after it has
// seen the stop request; the poll every 4096 items bounds that count.
class EndlessJob : public CdlParallel {
public:
    const char* getName() override { return "EndlessJob"; }
    void doParallelJob(Job* job) override {
        long long after = 0;
        uint32_t sink = 0;
        for (long long i = 0;; ++i) {
            if ((i & 0xFFF) == 0 && isAborted()) break;
            if (after > 0 || requested.load(std::memory_order_acquire)) ++after;
            sink = sink * 1664525u + uint32_t(i);
            if (job->threadIndex == 0 && requestAfter >= 0 && i == requestAfter) {
                requestAbort();
                requested.store(true, std::memory_order_release);
            }
        }
        afterRequest[size_t(job->threadIndex)] = after;
        sinks[size_t(job->threadIndex)] = sink;
    }
    long long requestAfter = -1;
    std::atomic<bool> requested{false};
    std::vector<long long> afterRequest = std::vector<long long>(64, -1);
    std::vector<uint32_t> sinks = std::vector<uint32_t>(64, 0);
};

// Aborts on its first update and tells the job that it did.
class AbortingProgress : public fixtures::RecordingProgress {
public:
    explicit AbortingProgress(std::atomic<bool>& told) : told_(told) {}
    void update() override {
        RecordingProgress::update();
        setAbort(1);
        told_.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool>& told_;
};

TEST_F(PoolTest, AbortStopsEveryThreadWithin4096Items) {
    for (int source = 0; source < 2; ++source) {
        SCOPED_TRACE(source == 0 ? "abort flag" : "progress callback");
        EndlessJob job;
        ASSERT_TRUE(job.initThreads(15));
        AbortingProgress progress(job.requested);
        if (source == 0) job.requestAfter = 300000;
        ASSERT_TRUE(job.run(0, source == 1 ? &progress : nullptr));
        EXPECT_TRUE(job.isAborted());
        EXPECT_EQ(job.abortFlag != 0, source == 0);
        for (int t = 0; t < 15; ++t) {
            EXPECT_GE(job.afterRequest[size_t(t)], 0) << t;
            EXPECT_LE(job.afterRequest[size_t(t)], 4096) << t;
        }
        // The next run starts clean.
        job.requestAfter = 10;
        job.requested = false;
        ASSERT_TRUE(job.run(0));
        EXPECT_EQ(job.abortFlag, 1);
    }
}

// --- barriers -----------------------------------------------------------------------

// Each round every thread writes its slot, meets the others, reads every
// slot, and meets them again.
class BarrierJob : public CdlParallel {
public:
    explicit BarrierJob(int rounds) : rounds(rounds) {}
    const char* getName() override { return "BarrierJob"; }
    void doParallelJob(Job* job) override {
        const size_t t = size_t(job->threadIndex);
        for (int r = 0; r < rounds; ++r) {
            slots[t] = r;
            if (barrier(job)) {
                aborted.fetch_add(1);
                return;
            }
            for (int u = 0; u < threads; ++u)
                if (slots[size_t(u)] != r) wrong.fetch_add(1);
            if (barrier(job)) {
                aborted.fetch_add(1);
                return;
            }
        }
    }
    int rounds;
    std::vector<int> slots = std::vector<int>(16, -1);
    std::atomic<int> wrong{0};
    std::atomic<int> aborted{0};
};

TEST_F(PoolTest, BarriersHoldEveryThreadFromOneToSixteen) {
    for (int threads = 1; threads <= 16; ++threads) {
        SCOPED_TRACE(threads);
        BarrierJob job(100);
        ASSERT_TRUE(job.initThreads(threads));
        ASSERT_TRUE(job.run(0));
        EXPECT_EQ(job.wrong.load(), 0);
        EXPECT_EQ(job.aborted.load(), 0);
    }
}

// Several barriers in a row with an abort at a random moment: a random thread
// requests it (and may leave at once), or the progress callback answers it.
// Threads poll the abort while they work between barriers. Every thread that
// reaches a barrier must get the same answer there, and after a 1 nobody
// reaches a further barrier.
class AbortingBarrierJob : public CdlParallel {
public:
    static const int kMaxBarriers = 4000;
    const char* getName() override { return "AbortingBarrierJob"; }
    void doParallelJob(Job* job) override {
        const int t = job->threadIndex;
        std::minstd_rand random(uint32_t(seed * 131 + t));
        std::vector<int>& mine = answers[size_t(t)];
        // Runs until stopped; the first kMaxBarriers answers are kept.
        for (int b = 0;; ++b) {
            int work = int(random() % 3000);
            for (int i = 0; i < work; ++i) {
                if ((i & 63) == 0 && isAborted()) return;
                sink[size_t(t)] += uint32_t(i);
            }
            if (t == abortThread && b == abortBarrier) {
                requestAbort();
                if (leaveAtOnce) return;
            }
            int a = barrier(job);
            if (b < kMaxBarriers) mine[size_t(b)] = a;
            if (a) return;
        }
    }
    int seed = 0;
    int abortThread = -1;
    int abortBarrier = -1;
    bool leaveAtOnce = false;
    std::vector<std::vector<int>> answers;
    std::vector<uint32_t> sink = std::vector<uint32_t>(16, 0);
};

TEST_F(PoolTest, AbortAtAnyMomentNeverLeavesAThreadAtABarrier) {
    std::minstd_rand random(20240611u);
    for (int iteration = 0; iteration < 24; ++iteration) {
        const int threads = 2 + int(random() % 15);
        SCOPED_TRACE("iteration " + std::to_string(iteration) + ", threads " + std::to_string(threads));
        AbortingBarrierJob job;
        ASSERT_TRUE(job.initThreads(threads));
        job.seed = iteration;
        job.answers.assign(size_t(threads), std::vector<int>(AbortingBarrierJob::kMaxBarriers, -1));
        fixtures::RecordingProgress progress;
        const bool byCallback = iteration % 3 == 2;
        if (byCallback) {
            progress.abortAfterUpdates(1 + int(random() % 3));
        } else {
            job.abortThread = int(random() % unsigned(threads));
            job.abortBarrier = int(random() % 40);
            job.leaveAtOnce = random() % 2 == 0;
        }
        ASSERT_TRUE(job.run(0, byCallback ? &progress : nullptr));
        EXPECT_TRUE(job.isAborted());

        int stoppedAt = AbortingBarrierJob::kMaxBarriers;
        for (int b = 0; b < AbortingBarrierJob::kMaxBarriers; ++b) {
            int answer = -1;
            for (int t = 0; t < threads; ++t) {
                int a = job.answers[size_t(t)][size_t(b)];
                if (a < 0) continue;
                if (answer < 0) answer = a;
                EXPECT_EQ(a, answer) << "barrier " << b << " thread " << t;
            }
            if (answer == 1 && stoppedAt > b) stoppedAt = b;
            if (b > stoppedAt) {
                for (int t = 0; t < threads; ++t) EXPECT_EQ(job.answers[size_t(t)][size_t(b)], -1) << b;
            }
        }
    }
}

// --- ordered turns -----------------------------------------------------------------------

class TurnJob : public CdlParallel {
public:
    explicit TurnJob(int rounds) : rounds(rounds) {}
    const char* getName() override { return "TurnJob"; }
    void doParallelJob(Job* job) override {
        for (int r = 0; r < rounds; ++r) {
            if (waitTurn(job)) {
                stopped.fetch_add(1);
                return;
            }
            order.push_back(job->threadIndex);
            passTurn(job);
        }
    }
    int rounds;
    std::vector<int> order;
    std::atomic<int> stopped{0};
};

TEST_F(PoolTest, TurnsPassInThreadOrderFromOneToSixteen) {
    for (int threads = 1; threads <= 16; ++threads) {
        SCOPED_TRACE(threads);
        TurnJob job(30);
        job.order.reserve(size_t(threads * 30));
        ASSERT_TRUE(job.initThreads(threads));
        for (int run = 0; run < 2; ++run) {
            job.order.clear();
            ASSERT_TRUE(job.run(0));
            std::vector<int> expected;
            for (int r = 0; r < 30; ++r)
                for (int t = 0; t < threads; ++t) expected.push_back(t);
            EXPECT_EQ(job.order, expected);
            EXPECT_EQ(job.stopped.load(), 0);
        }
    }
}

// Thread 0 takes the first turn and never passes it; the others wait until
// the run is stopped and must then give up their wait.
class StuckTurnJob : public CdlParallel {
public:
    const char* getName() override { return "StuckTurnJob"; }
    void doParallelJob(Job* job) override {
        if (waitTurn(job)) {
            gaveUp.fetch_add(1);
            return;
        }
        if (job->threadIndex != 0) {
            wrongTurn.fetch_add(1);
            return;
        }
        if (byFlag) {
            requestAbort();
            return;
        }
        while (!isAborted()) Sleep(1);
    }
    bool byFlag = true;
    std::atomic<int> gaveUp{0};
    std::atomic<int> wrongTurn{0};
};

TEST_F(PoolTest, WaitTurnGivesUpWhenTheRunIsStopped) {
    for (int source = 0; source < 2; ++source) {
        SCOPED_TRACE(source == 0 ? "abort flag" : "progress callback");
        StuckTurnJob job;
        job.byFlag = source == 0;
        ASSERT_TRUE(job.initThreads(8));
        fixtures::RecordingProgress progress;
        progress.abortAfterUpdates(2);
        ASSERT_TRUE(job.run(0, source == 1 ? &progress : nullptr));
        EXPECT_EQ(job.gaveUp.load(), 7);
        EXPECT_EQ(job.wrongTurn.load(), 0);
    }
}

// --- holder, progress ---------------------------------------------------------------------

struct Gatherer {
    void body(Job* job) { sums[size_t(job->threadIndex)] = job->end - job->start; }
    std::vector<long long> sums = std::vector<long long>(8, 0);
};

TEST_F(PoolTest, RunHolderCallsTheBoundMemberOnEveryThread) {
    Gatherer gatherer;
    CdlParallel job;
    ASSERT_TRUE(job.initThreads(5));
    ASSERT_TRUE(job.splitRange(101));
    job.setHolder(new TMTJobProcHolder<Gatherer>(&gatherer, &Gatherer::body));
    ASSERT_TRUE(job.runHolder());
    long long total = 0;
    for (long long s : gatherer.sums) total += s;
    EXPECT_EQ(total, 101);
    EXPECT_NE(job.holder, nullptr);
    ASSERT_TRUE(job.run(0));
    EXPECT_EQ(job.holder, nullptr);
}

// Thread 0 publishes its estimate while the caller waits; the callback sees
// it rise between slices.
class SlowCountJob : public CdlParallel {
public:
    const char* getName() override { return "SlowCountJob"; }
    void doParallelJob(Job* job) override {
        for (int i = 1; i <= 40; ++i) {
            Sleep(2);
            if (job->threadIndex == 0) setProgressEstimate(i * threads);
        }
    }
};

TEST_F(PoolTest, ThreadZeroPublishesProgressWhileTheCallerWaits) {
    SlowCountJob job;
    ASSERT_TRUE(job.initThreads(3));
    fixtures::RecordingProgress progress;
    progress.setTotal(120);
    ASSERT_TRUE(job.run(0, &progress));
    auto values = progress.progressValues();
    ASSERT_GE(values.size(), 2u);
    bool between = false;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(values[i - 1], values[i]);
        }
        between = between || (values[i] > 0 && values[i] < 120);
    }
    EXPECT_TRUE(between);
    EXPECT_EQ(values.back(), 120);
    EXPECT_GE(progress.updates(), 1);
}

// --- set-up failures and teardown -----------------------------------------------------------

TEST_F(PoolTest, ThreadCreationFailureLeavesTheObjectWithoutJobs) {
    std::vector<uint8_t> hits(100, 0);
    CoverJob job(hits);
    winstub::failThreadCreations(2);
    EXPECT_FALSE(job.initThreads(4));
    winstub::failThreadCreations(0);
    EXPECT_EQ(job.firstJob, nullptr);
    EXPECT_EQ(job.threads, 0);
    EXPECT_EQ(countOf(log_.text(), "[ERROR] CoverJob could not create its 4 jobs!\n"), 1);
    EXPECT_FALSE(job.run(0));
    EXPECT_EQ(countOf(log_.text(), "[ERROR] CoverJob has no jobs to run!\n"), 1);

    ASSERT_TRUE(job.initThreads(4));
    ASSERT_TRUE(job.splitRange(100));
    ASSERT_TRUE(job.run(0));
    EXPECT_EQ(job.wrongItems(), 0);
}

// Every allocation of the set-up and the first run fails in turn. Each step
// either works or answers false; nothing crashes, hangs or leaks, and a
// successful run handles every item.
TEST_F(PoolTest, AllocationFailuresDuringSetUpAreReportedCleanly) {
    std::vector<uint8_t> hits(5000, 0);
    bool clean = false;
    int refused = 0;
    for (int skip = 0; skip < 400 && !clean; ++skip) {
        SCOPED_TRACE(skip);
        std::fill(hits.begin(), hits.end(), 0);
        const int64_t failedBefore = kelto_test::stats().failedAllocs;
        kelto_test::FaultScope fault(1, skip);
        CoverJob job(hits);
        if (job.initThreads(6) && job.splitRange(5000) && job.run(0)) {
            clean = kelto_test::stats().failedAllocs == failedBefore;
        } else {
            // The one failure is spent: the same steps work now.
            ++refused;
            EXPECT_NE(kelto_test::stats().failedAllocs, failedBefore);
            std::fill(hits.begin(), hits.end(), 0);
            ASSERT_TRUE(job.initThreads(6));
            ASSERT_TRUE(job.splitRange(5000));
            ASSERT_TRUE(job.run(0));
        }
        EXPECT_EQ(job.wrongItems(), 0);
    }
    EXPECT_TRUE(clean) << "no run without an injected failure";
    EXPECT_GT(refused, 0);
}

// A derived name that takes its time on the worker threads, which name
// themselves before they run a job: the first job's thread cannot confirm its
// exit within 100 ms when set-up fails and the job is deleted at once. The
// test runs it on the fake clock (block mode): the worker sleeps until the
// test advances the clock, which it does once the wait has been reported.
class SlowStartJob : public CdlParallel {
public:
    const char* getName() override {
        if (GetCurrentThreadId() != creator) {
            Sleep(250);
            late.store(true);
        }
        return "SlowStartJob";
    }
    DWORD creator = GetCurrentThreadId();
    std::atomic<bool> late{false};
};

TEST_F(PoolTest, JobIsFreedOnlyAfterItsThreadHasLeftIt) {
    {
        // Leaves one idle worker in the pool.
        CdlParallel warm;
        ASSERT_TRUE(warm.initThreads(1));
    }
    // The worker turns idle just after its job has let go of it.
    auto allIdle = [&] {
        for (int i = 0; i < pool_->workers.count(); ++i) {
            KUtils::ThreadData* worker = *pool_->workers.at(i);
            if (worker && worker->getState() != KUtils::kWorkerIdle) return false;
        }
        return true;
    };
    for (int i = 0; i < 5000 && !allIdle(); ++i) Sleep(1);
    ASSERT_TRUE(allIdle());
    SlowStartJob job;
    const char* const report = "[ERROR] Job of SlowStartJob did not exit properly!\n";
    winstub::installFakeClock(0, winstub::FakeSleep::block);
    std::thread releaser([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (countOf(log_.text(), report) == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        winstub::advanceFakeClock(250);
    });
    winstub::failThreadCreations(1);
    EXPECT_FALSE(job.initThreads(2));
    winstub::failThreadCreations(0);
    releaser.join();
    winstub::removeFakeClock();
    EXPECT_TRUE(job.late.load());
    EXPECT_EQ(countOf(log_.text(), report), 1);
    EXPECT_EQ(job.firstJob, nullptr);
}

// Holds a job's worker back after the job has ended and before the worker is
// idle again, as a preempted worker would be.
struct WorkerGate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
};

class HeldJob : public Job {
public:
    explicit HeldJob(WorkerGate& gate) : gate_(&gate) {}
    void run(void* argument) override {
        WorkerGate* gate = gate_;  // the job may be freed once Job::run returns
        Job::run(argument);
        std::unique_lock<std::mutex> hold(gate->lock);
        gate->changed.wait(hold, [&] { return gate->open; });
    }

private:
    WorkerGate* gate_;
};

class HeldJobs : public CdlParallel {
public:
    explicit HeldJobs(WorkerGate& gate) : gate(gate) {}
    Job* createJob() override {
        Job* job = new (std::nothrow) HeldJob(gate);
        if (job && !job->valid()) {
            delete job;
            job = nullptr;
        }
        return job;
    }
    WorkerGate& gate;
};

// Deleting a job object waits until its workers are idle again, so the next
// object takes them instead of making new ones.
TEST_F(PoolTest, NextObjectReusesTheWorkersOfADeletedOne) {
    WorkerGate gate;
    std::unique_ptr<HeldJobs> held(new HeldJobs(gate));
    ASSERT_TRUE(held->initThreads(1));
    const int workers = pool_->workers.count();
    // The deleting thread sleeps (on the fake clock) only while it waits.
    winstub::installFakeClock(0, winstub::FakeSleep::block);
    std::atomic<int> workersAfter{-1};
    std::thread deleter([&] {
        held.reset();
        CdlParallel next;
        workersAfter = next.initThreads(1) ? pool_->workers.count() : -2;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (workersAfter.load() == -1 && winstub::fakeClockSleepers() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(workersAfter.load(), -1) << "the object was gone while its worker was busy";
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.open = true;
    }
    gate.changed.notify_all();
    winstub::removeFakeClock();
    deleter.join();
    EXPECT_EQ(workersAfter.load(), workers);
}

TEST_F(PoolTest, LastReleaseDetachesLiveObjectsWhichThenRunOnTheCaller) {
    std::vector<uint8_t> hits(1000, 0);
    CoverJob job(hits);
    ASSERT_TRUE(job.initThreads(3));
    ASSERT_TRUE(job.splitRange(1000));
    ASSERT_TRUE(job.run(0));
    // A second set keeps the jobs through one release.
    setGlobalThreadManager(pool_);
    EXPECT_FALSE(releaseGlobalThreadManager());
    EXPECT_EQ(job.threads, 3);

    EXPECT_TRUE(releaseGlobalThreadManager());
    EXPECT_EQ(job.threads, 0);
    EXPECT_EQ(job.firstJob, nullptr);
    EXPECT_EQ(job.manager, nullptr);
    EXPECT_FALSE(job.run(0));

    winstub::clearDebugOutput();
    ASSERT_TRUE(job.splitRange(1000));
    EXPECT_EQ(job.threads, 1);
    EXPECT_NE(winstub::takeDebugOutput().find("single threaded mode"), std::string::npos);
    ASSERT_TRUE(job.run(0));
    for (uint8_t h : job.hits) EXPECT_EQ(h, 2);

    // Back on a manager for the fixture's own release.
    setGlobalThreadManager(pool_);
    ASSERT_TRUE(job.initThreads(2));
    ASSERT_TRUE(job.splitRange(1000));
    ASSERT_TRUE(job.run(0));
    for (uint8_t h : job.hits) EXPECT_EQ(h, 3);
}

// Jobs made on the caller (no manager yet) are not kept once a manager is
// there: they have no threads to release.
TEST_F(PoolTest, JobsMadeWithoutAManagerAreRemadeOnTheManager) {
    ASSERT_TRUE(releaseGlobalThreadManager());
    ProbeJob job;
    ASSERT_TRUE(job.initThreads(1));
    EXPECT_EQ(job.threadHandles.count, 0);
    setGlobalThreadManager(pool_);
    ASSERT_TRUE(job.initThreads(1));
    EXPECT_EQ(job.threadHandles.count, 1);
    ASSERT_TRUE(job.run(5));
    EXPECT_NE(job.threadIds[0], GetCurrentThreadId());
    EXPECT_EQ(job.params[0], 5);
}

// --- node selection --------------------------------------------------------------------------

TEST_F(PoolTest, NodeSelectionDealsThreadsOverTheSelectedNodes) {
    KUtils::ProcessorTopology topology;
    ASSERT_TRUE(topology.nodes.setCount(2, true));
    topology.nodes.items[0] = {0, 0x3u, 2};
    topology.nodes.items[1] = {0, 0xCu, 4};
    topology.nodeCount = 2;
    topology.nonEmptyNodes = 2;
    topology.totalProcessors = 4;
    struct Case {
        char first, second;
        bool groupCall;
        std::vector<KAFFINITY> masks;
    };
    const Case cases[] = {
        {1, 1, false, {0x3, 0x3, 0xC, 0xC, 0x3}},
        {0, 1, true, {0xC, 0xC, 0xC, 0xC, 0xC}},
        {1, 0, false, {0x3, 0x3, 0x3, 0x3, 0x3}},
        {0, 0, true, {0x3, 0x3, 0xC, 0xC, 0x3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + std::to_string(c.second));
        topology.setThreadGroupAffinity = c.groupCall ? &SetThreadGroupAffinity : nullptr;
        CdlArray<char> selection;
        ASSERT_TRUE(selection.setSize(2));
        selection.data[0] = c.first;
        selection.data[1] = c.second;
        CdlParallel job;
        ASSERT_TRUE(job.initThreads(5, &topology, &selection));
        for (int t = 0; t < 5; ++t) {
            winstub::ThreadInfo info;
            ASSERT_TRUE(winstub::threadInfo(job.threadHandles.data[t], &info));
            EXPECT_EQ(info.affinity.Mask, c.masks[size_t(t)]) << t;
        }
    }
}

}  // namespace
