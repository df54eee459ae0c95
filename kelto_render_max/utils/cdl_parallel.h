// Parallel jobs: a CdlParallel object keeps one Job per thread, each a
// long-lived procedure on its own worker of the thread pool that sleeps until
// run releases it, calls the per-thread body with its share of the work and
// reports that it is done. Without a thread manager the same object runs its
// jobs one after another on the caller.
//
// The library-wide thread manager is counted (set/release) and every live
// job object is registered, so that the last release detaches them all.
#pragma once

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/critical_section.h"
#include "kelto_render_max/utils/event.h"
#include "kelto_render_max/utils/hash_bytes.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "platform/win/win32_base.h"

namespace KUtils {
class ProgressCallback;
}

namespace CDLUtils {

class CdlParallel;

// One thread's share of a run.
class Job : public KUtils::ThreadProcedure {
public:
    // The item range [start, end), count = end - start.
    long long start;
    long long count;
    long long end;
    // The parameter of the last run.
    int param;
    int threadIndex;
    CdlParallel* owner;
    // The jobs of one object in thread order.
    Job* next;
    HANDLE startEvent;   // manual reset
    HANDLE doneEvent;    // auto reset (the caller waits on the object's last-job event)
    HANDLE quitEvent;    // auto reset
    HANDLE exitedEvent;  // auto reset

    // Creates the four events; valid() tells whether they all exist.
    Job();
    // Deletes the rest of the chain first, then ends this job's thread and
    // waits until the thread has left the job for good and its worker is
    // free for new work.
    ~Job() override;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // The thread body (argument: the thread index).
    void run(void* argument) override;
    // The owner's name, or "MTJobWithoutOwner".
    const char* getName() override;

    // Enters the ordered section: waits until it is this thread's turn (the
    // threads pass in index order 0, 1, ..., threads-1, then from 0 again).
    // 1 when the run was stopped while waiting; 0 without an owner.
    int waitTurn();
    // Leaves the ordered section and hands the turn to the next thread.
    void passTurn();

    bool valid() const { return startEvent && doneEvent && quitEvent && exitedEvent; }

private:
    friend class CdlParallel;

    // Asks the thread to end (once it sleeps between runs).
    void requestQuit();
    // Waits for the next run; false when the job is to quit.
    bool waitForRun();

    // True once a pool worker was given this job.
    bool threadStarted;
    // The worker that runs the job, held until it has let go of the job,
    // and its count of finished procedures when it took the job.
    KUtils::ThreadData* worker;
    int workerDone;
    volatile int quitRequested;
    // The fields that the job's thread writes, on a cache line of their own
    // (apart from those the caller writes for every run).
    [[maybe_unused]] char padding[64];
    // Non-zero while the thread sleeps on startEvent.
    volatile int sleeping;
    // The last run generation this job has taken.
    volatile int seenGeneration;
};

// The per-thread body bound to another object's member function.
class TMTJobProcHolderInterface {
public:
    virtual ~TMTJobProcHolderInterface();  // 0
    virtual void call(Job* job) = 0;       // 1
};

template<class T>
class TMTJobProcHolder : public TMTJobProcHolderInterface {
public:
    typedef void (T::*Method)(Job*);
    TMTJobProcHolder(T* object, Method method) : object(object), method(method) {}
    void call(Job* job) override { (object->*method)(job); }

    T* object;
    Method method;
};

// Base of every parallel pass. Derived classes override doParallelJob and
// getName; the order of use is: construct, optionally initThreads, splitRange,
// run (or runHolder) once or several times, destroy.
//
// A body handles the items of [job->start, job->end), or every item whose
// number modulo threads equals job->threadIndex; it polls isAborted every
// 4096 of its own items (counting its items, not testing the item number:
// with the every-Nth form and a power-of-two thread count most threads never
// meet a number that is a multiple of 4096) and publishes progress only
// through the progress counter (addProgress per item or per block, or thread
// 0 storing its own count times threads with setProgressEstimate).
class CdlParallel {
public:
    // Shared progress counter, reset by every run. Change it atomically.
    int progress;
    // Number of jobs.
    int threads;
    // Owned; when set, jobs call it instead of doParallelJob.
    TMTJobProcHolderInterface* holder;
    // Free for the job class: shared data handed to the bodies.
    void* userData;
    // The progress callback of the current run (not owned).
    KUtils::ProgressCallback* callback;
    // Non-zero stops the run (a body sets it to stop and to report a
    // shortage; use requestAbort). Cleared by every run.
    int abortFlag;
    HANDLE barrierEventA;  // manual reset
    HANDLE barrierEventB;  // manual reset
    int barrierCount;
    // getName at the last initThreads.
    const char* cachedName;
    Job* firstJob;
    int turnCounter;
    // One auto-reset event per thread for the ordered sections.
    CdlArray<KUtils::Event> turnEvents;
    // Real handles of the job threads (null where none was had).
    CdlArray<HANDLE> threadHandles;
    // The manager the object runs on, or null.
    KUtils::WinThreadManager* manager;
    int startedCount;
    HANDLE allStartedEvent;  // auto reset

    explicit CdlParallel(KUtils::WinThreadManager* manager = nullptr);
    virtual ~CdlParallel();                   // 0
    CdlParallel(const CdlParallel&) = delete;
    CdlParallel& operator=(const CdlParallel&) = delete;

    virtual void doParallelJob(Job* job);     // 1: nothing
    virtual const char* getName();            // 2: "CdlParallel"
    // abortFlag, or the callback's abort; once true it stays true for the run.
    virtual bool isAborted();                 // 3
    // A new Job with its events, or null.
    virtual Job* createJob();                 // 4
    // The pool's default thread count.
    virtual int getDefaultNumThreads();       // 5

    // Prepares threadCount jobs (-1: getDefaultNumThreads). Without any
    // manager the object gets one job that runs on the caller. The same count
    // on the same manager keeps the jobs. topology and selection (one byte
    // per NUMA node, non-zero = use it) may be null. False when the jobs
    // could not be created (logged); the object is then left without jobs.
    bool initThreads(int threadCount, const KUtils::ProcessorTopology* topology = nullptr,
                     const CdlArray<char>* selection = nullptr);
    // Job i of T (from 1) gets [n(i-1)/T, n·i/T). Makes the default jobs
    // first when there are none; false when that fails.
    bool splitRange(long long n);
    // Runs every job's body once with param and waits, passing the progress
    // counter to callback (may be null) while waiting. Deletes the holder.
    // False (logged) when the object has no jobs or the run could not be
    // set up; true once the bodies have run (aborted or not).
    bool run(int param = 0, KUtils::ProgressCallback* callback = nullptr);
    // The same through holder; param stays as it was.
    bool runHolder(KUtils::ProgressCallback* callback = nullptr);
    // Replaces (and deletes) the holder.
    void setHolder(TMTJobProcHolderInterface* newHolder);

    // All threads of the run meet. Every thread gets the same answer: 1 when
    // the run was stopped, and from then on every barrier of the run answers
    // 1 at once, so no thread waits for threads that already left.
    int barrier(Job* job);
    int waitTurn(Job* job) { return job ? job->waitTurn() : 0; }
    void passTurn(Job* job) {
        if (job) job->passTurn();
    }

    // Atomic helpers for bodies.
    void addProgress(int n) { CDLUtils::atomicRef(progress).fetch_add(n, std::memory_order_relaxed); }
    void setProgressEstimate(int n) { CDLUtils::atomicRef(progress).store(n, std::memory_order_relaxed); }
    int getProgressCount() const { return CDLUtils::atomicRef(progress).load(std::memory_order_relaxed); }
    void requestAbort() { CDLUtils::atomicRef(abortFlag).store(1); }

private:
    friend class Job;
    friend bool releaseGlobalThreadManager();

    bool runJobs(int param, bool setParam, KUtils::ProgressCallback* callback);
    void waitForJobs();
    // Between wait slices: progress to the callback, and on an abort the
    // threads waiting at barriers and turns are released.
    void onWaitSlice();
    void releaseWaiters();
    bool stopRequested() const { return CDLUtils::atomicRef(stopped).load() != 0; }
    void callBody(Job* job);
    void deleteJobs();
    void closeThreadHandles();
    void detach();
    void applyNodeSelection(const KUtils::ProcessorTopology* topology, const CdlArray<char>* selection);

    // Set by the last job of a run when the caller sleeps (auto reset).
    HANDLE allDoneEvent;
    // Jobs have worker threads (else they run on the caller).
    bool jobsOnThreads;
    bool registered;
    bool waitersReleased;
    // Bumped by every threaded run; jobs wait for it to change.
    volatile int runGeneration;
    // Jobs that sleep on their start events.
    volatile int sleepers;
    // Non-zero once the caller sleeps on the done events.
    volatile int callerWaiting;
    // The jobs count themselves done on a cache line apart from the one they
    // spin on.
    [[maybe_unused]] char padding[64];
    // Jobs done in the current run.
    volatile int doneCount;
    // Latched abort of the current run.
    volatile int stopped;
    volatile int barrierGeneration;
    // The first barrier generation that answers 1 (none: INT_MAX).
    volatile int barrierAbortGeneration;
    KUtils::CriticalSection barrierLock;
};

// The library-wide thread manager. Counts one more user; the first manager
// set stays. True only when the same manager was already set; a different
// non-null one is refused with a log line.
bool setGlobalThreadManager(KUtils::WinThreadManager* manager);
// Counts one user less (never below 0: an extra release is logged). At 0 the
// manager is forgotten and every live job object loses its jobs. True when
// this release brought the count to 0.
bool releaseGlobalThreadManager();
KUtils::WinThreadManager* getGlobalThreadManager();
// The current set count.
int getGlobalThreadManagerCount();
// Guards the registry of live job objects.
KUtils::CriticalSection& getParallelRegistryLock();
// Live job objects (for tests and diagnostics).
int getParallelRegistryCount();

}  // namespace CDLUtils
