/*
 * Runs one body on a set of long-lived jobs, each on a worker thread of a thread manager, or on a
 * single job in the calling thread when there is no manager. initThreads builds the job list,
 * splitRange deals out the items, and run or runHolder starts a run by raising runGeneration and
 * waits until doneCount reaches the number of jobs. Between runs the jobs spin briefly, then sleep
 * on events. Within a run, bodies meet at barrier or take turns through waitTurn and passTurn. A
 * registry lets the last release of the global manager detach the listed objects.
 */
#include "kelto_render_max/utils/cdl_parallel.h"

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/progress_callback.h"

#include <climits>
#include <cstdint>
#include <new>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace CDLUtils {

namespace {

// Larger than any generation a barrier reaches, so the test barrierAbortGeneration <= generation
// stays false without a special case while nothing was aborted.
const int kNoAbort = INT_MAX;

// Spin rounds before a waiter blocks: a job between two runs, the caller
// waiting for short bodies, and threads at barriers and turns.
const int kJobSpin = 1 << 15;
const int kCallerSpin = 1 << 11;
const int kMeetSpin = 1 << 12;
// Time limits of the spins, in microseconds.
const int64_t kJobSpinUs = 1000;
const int64_t kCallerSpinUs = 100;
const int64_t kMeetSpinUs = 200;

// How long a Job's destructor waits before it reports a thread that does not
// end (it keeps waiting afterwards).
const DWORD kExitReportMs = 100;

inline int loadInt(const volatile int* p) { return CDLUtils::atomicRef(*p).load(); }
inline void storeInt(volatile int* p, int v) { CDLUtils::atomicRef(*p).store(v); }
// Gives the value after the addition, so the job that brings a counter up to threads can tell that
// it was the last.
inline int addInt(volatile int* p, int v) { return CDLUtils::atomicRef(*p).fetch_add(v) + v; }

// A bounded spin wait: next() spends one round and answers false once the
// rounds or the time are used up. Every 64th round yields the processor, so
// that a thread waiting for a core (the caller, or a job it displaced) gets
// it at once; the time is looked at there too, because yields can take long
// on a busy machine.
class Spin {
public:
    // Turns the time limit into performance counter ticks: 200 microseconds at 10,000,000 ticks
    // per second are 2000 ticks. With 0 rounds next() fails at once and needs no clock.
    Spin(int rounds, int64_t microseconds) : left_(rounds), round_(0), limit_(0), start_(0) {
        if (rounds > 0) {
            limit_ = microseconds * ticksPerSecond() / 1000000;
            start_ = now();
        }
    }
    bool next() {
        if (left_-- <= 0) return false;
        if ((++round_ & 63) == 0) {
            if (now() - start_ > limit_) {
                left_ = 0;
                return false;
            }
            Sleep(0);
            return true;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        return true;
    }

private:
    static int64_t ticksPerSecond() {
        static const int64_t frequency = [] {
            LARGE_INTEGER f;
            return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? int64_t(f.QuadPart) : int64_t(1000000);
        }();
        return frequency;
    }
    static int64_t now() {
        LARGE_INTEGER t;
        return QueryPerformanceCounter(&t) ? int64_t(t.QuadPart) : 0;
    }

    int left_;
    int round_;
    int64_t limit_;
    int64_t start_;
};

// Spinning only pays while every spinning thread has a processor.
int processorCount() {
    static const int count = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwNumberOfProcessors > 0 ? int(info.dwNumberOfProcessors) : 1;
    }();
    return count;
}

inline int spinRounds(int threads, int rounds) { return threads <= processorCount() ? rounds : 0; }

// Flush-to-zero and denormals-are-zero for the bodies.
inline void setFlushToZero() {
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
}

HANDLE newEvent(bool manualReset) { return CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr); }

void closeEvent(HANDLE& event) {
    if (event) CloseHandle(event);
    event = nullptr;
}

// --- library-wide state -----------------------------------------------------------
typedef CdlArray<CdlParallel*> Registry;

KUtils::WinThreadManager* g_manager = nullptr;
int g_setCount = 0;
Registry* g_registry = nullptr;  // guarded by the registry lock

// Appends object to the registry without ever losing the entries already in
// it (a failed growth of a CdlArray empties it).
// Frees the registry when a failed first registration left it empty.
bool dropEmptyRegistry() {
    if (g_registry && g_registry->count == 0) {
        delete g_registry;
        g_registry = nullptr;
    }
    return false;
}

// The caller holds the registry lock. A full list is copied into a larger one, which replaces it
// only once the room is reserved, so a shortage on the way leaves the old entries as they were.
bool registerObject(CdlParallel* object) {
    if (!g_registry) {
        Registry* made = nullptr;
        if (!newObject(made)) return false;
        made->growDivisor = 4;
        g_registry = made;
    }
    if (g_registry->count == g_registry->capacity) {
        Registry* grown = nullptr;
        if (!newObject(grown)) return dropEmptyRegistry();
        grown->growDivisor = 4;
        int want = g_registry->count + 1;
        if (!grown->reserve(want, false)) {
            delete grown;
            return dropEmptyRegistry();
        }
        for (int i = 0; i < g_registry->count; ++i) grown->setSize(grown->count + 1, &g_registry->data[i]);
        delete g_registry;
        g_registry = grown;
    }
    if (!g_registry->setSize(g_registry->count + 1, &object)) return dropEmptyRegistry();
    return true;
}

// False when object is not listed.
bool unregisterObject(CdlParallel* object) {
    if (!g_registry) return false;
    for (int i = 0; i < g_registry->count; ++i) {
        if (g_registry->data[i] != object) continue;
        g_registry->remove(i, 1, true);
        if (g_registry->count == 0) {
            delete g_registry;
            g_registry = nullptr;
        }
        return true;
    }
    return false;
}

}  // namespace

// --- Job ----------------------------------------------------------------------------

Job::Job()
    : start(0),
      count(1),
      end(0),
      param(0),
      threadIndex(0),
      owner(nullptr),
      next(nullptr),
      startEvent(newEvent(true)),
      doneEvent(newEvent(false)),
      quitEvent(newEvent(false)),
      exitedEvent(newEvent(false)),
      threadStarted(false),
      worker(nullptr),
      workerDone(0),
      quitRequested(0),
      padding(),
      sleeping(0),
      seenGeneration(0) {}

// Deleting the head deletes the whole chain, since each destructor deletes its successor before it
// waits for its own thread. The job must stay in memory until that thread has set exitedEvent,
// because it uses the flags and events until then.
Job::~Job() {
    deleteAndClear(&next);
    if (threadStarted) {
        requestQuit();
        if (WaitForSingleObject(exitedEvent, kExitReportMs) != WAIT_OBJECT_0) {
            // Uses the stored name because the owner may be in its own destructor, where a virtual
            // getName no longer reaches the derived class.
            logPrintf("[ERROR] Job of %s did not exit properly!\n",
                      owner && owner->cachedName ? owner->cachedName : "MTJobWithoutOwner");
            // The thread may still read this job: never free it before it left.
            while (WaitForSingleObject(exitedEvent, INFINITE) != WAIT_OBJECT_0) Sleep(1);
        }
        // The worker returns to idle just after the job: wait for it, so
        // that work handed out next finds it free instead of making a new one.
        if (worker) worker->releaseAfterProcedure(workerDone);
        worker = nullptr;
        threadStarted = false;
    }
    closeEvent(startEvent);
    closeEvent(doneEvent);
    closeEvent(quitEvent);
    closeEvent(exitedEvent);
}

const char* Job::getName() { return owner ? owner->getName() : "MTJobWithoutOwner"; }

// Both signals are needed: a job that spins or wakes in waitTurn reads the flag, a job asleep
// between runs is woken by the event.
void Job::requestQuit() {
    storeInt(&quitRequested, 1);
    SetEvent(quitEvent);
}

// True when a generation newer than the last one seen has started, false on a quit. Seeing
// quitRequested only ends the spin; the signalled quit event then ends the wait below.
bool Job::waitForRun() {
    CdlParallel* o = owner;
    const int seen = loadInt(&seenGeneration);
    for (Spin spin(spinRounds(o->threads, kJobSpin), kJobSpinUs); spin.next();) {
        if (loadInt(&o->runGeneration) != seen) return true;
        if (loadInt(&quitRequested)) break;
    }
    // The caller looks for sleepers after it bumped the generation and sets
    // the start event of every job that it sees sleeping, so a run is never
    // missed between our check and the wait; a signal left over from an
    // earlier run only wakes us early.
    storeInt(&sleeping, 1);
    // Counted after sleeping is set, so a caller that sees the count also finds the flag of this
    // job.
    addInt(&o->sleepers, 1);
    bool runs = true;
    while (loadInt(&o->runGeneration) == seen) {
        HANDLE events[2] = {startEvent, quitEvent};
        DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) {
            ResetEvent(startEvent);
            continue;
        }
        runs = false;  // quit (or the events are gone)
        break;
    }
    addInt(&o->sleepers, -1);
    storeInt(&sleeping, 0);
    return runs;
}

void Job::run(void* argument) {
    CdlParallel* o = owner;
    if (o) {
        const int index = int(reinterpret_cast<intptr_t>(argument));
        worker = o->manager ? o->manager->holdCurrentWorker(&workerDone) : nullptr;
        // GetCurrentThread gives a pseudo handle that means whichever thread uses it. The
        // duplicate is a real handle, with which another thread can set this one's affinity.
        HANDLE self = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            self = nullptr;
        if (index >= 0 && index < o->threadHandles.count)
            o->threadHandles.data[index] = self;
        else if (self)
            CloseHandle(self);
        // Comes after the handle is stored, because initThreads goes on to read the handles once
        // the last job has reported.
        if (addInt(&o->startedCount, 1) == o->threads) SetEvent(o->allStartedEvent);

        while (waitForRun()) {
            const int generation = loadInt(&o->runGeneration);
            storeInt(&seenGeneration, generation);
            setFlushToZero();
            o->callBody(this);
            // The last job wakes a sleeping caller. The caller publishes its
            // sleep before it reads the count, so one of the two always sees
            // the other.
            if (addInt(&o->doneCount, 1) == o->threads && loadInt(&o->callerWaiting)) SetEvent(o->allDoneEvent);
        }
    } else {
        WaitForSingleObject(quitEvent, INFINITE);
    }
    // The last touch of this job: its destructor may free it at once.
    SetEvent(exitedEvent);
}

// Lets jobs through one at a time in threadIndex order: 0 means it is this job's turn, 1 that the
// run was stopped or the job must quit. A job that got its turn must call passTurn, or the jobs
// after it keep waiting.
int Job::waitTurn() {
    CdlParallel* o = owner;
    if (!o) return 0;
    for (Spin spin(spinRounds(o->threads, kMeetSpin), kMeetSpinUs); spin.next();) {
        if (loadInt(&o->turnCounter) == threadIndex) return 0;
        if (o->stopRequested()) break;
    }
    while (loadInt(&o->turnCounter) != threadIndex) {
        if (loadInt(&quitRequested) || o->stopRequested() || o->isAborted()) return 1;
        if (threadIndex < 0 || threadIndex >= o->turnEvents.count) return 1;
        // Woken by passTurn, or by the caller when the run is stopped.
        o->turnEvents.data[threadIndex].wait(INFINITE);
    }
    return 0;
}

// For the job whose turn it is. With 4 threads, thread 3 raises the counter from 3 to 4, which is
// set back to 0, and thread 0 is woken for the next round.
void Job::passTurn() {
    CdlParallel* o = owner;
    if (!o) return;
    int n = addInt(&o->turnCounter, 1);
    if (n >= o->threads) {
        storeInt(&o->turnCounter, 0);
        n = 0;
    }
    if (n < o->turnEvents.count) o->turnEvents.data[n].set();
}

// --- holder -------------------------------------------------------------------------

TMTJobProcHolderInterface::~TMTJobProcHolderInterface() {}

// --- CdlParallel --------------------------------------------------------------------

CdlParallel::CdlParallel(KUtils::WinThreadManager* manager)
    : progress(0),
      threads(0),
      holder(nullptr),
      userData(nullptr),
      callback(nullptr),
      abortFlag(0),
      barrierEventA(newEvent(true)),
      barrierEventB(newEvent(true)),
      barrierCount(0),
      cachedName(nullptr),
      firstJob(nullptr),
      turnCounter(0),
      manager(manager),
      startedCount(0),
      allStartedEvent(newEvent(false)),
      allDoneEvent(newEvent(false)),
      jobsOnThreads(false),
      registered(false),
      waitersReleased(false),
      runGeneration(0),
      sleepers(0),
      callerWaiting(0),
      padding(),
      doneCount(0),
      stopped(0),
      barrierGeneration(0),
      barrierAbortGeneration(kNoAbort) {
    KUtils::CriticalSection& lock = getParallelRegistryLock();
    lock.enter();
    registered = registerObject(this);
    lock.leave();
    if (!registered) logPrintf("[ERROR] CdlParallel could not register a job object!\n");
}

// The jobs go before the events and arrays, because their threads use them. The object leaves the
// registry under the lock that releaseGlobalThreadManager holds while it walks the list.
CdlParallel::~CdlParallel() {
    closeThreadHandles();
    deleteJobs();
    threads = 0;
    manager = nullptr;
    KUtils::CriticalSection& lock = getParallelRegistryLock();
    lock.enter();
    bool found = unregisterObject(this);
    lock.leave();
    if (!found && registered) logPrintf("[ERROR] Job not found when deleting!\n");
    closeThreadHandles();
    closeEvent(allStartedEvent);
    closeEvent(allDoneEvent);
    turnEvents.freeData();
    threadHandles.freeData();
    closeEvent(barrierEventA);
    closeEvent(barrierEventB);
    deleteAndClear(&holder);
}

void CdlParallel::doParallelJob(Job*) {}

const char* CdlParallel::getName() { return "CdlParallel"; }

// Whichever source reports the abort, it is kept in stopped until the next run, so later tests
// skip the callback. Jobs get here through waitTurn and barrier, so getAbort can be called on
// worker threads.
bool CdlParallel::isAborted() {
    if (loadInt(&stopped) || CDLUtils::atomicRef(abortFlag).load()) {
        storeInt(&stopped, 1);
        return true;
    }
    if (callback && callback->getAbort()) {
        storeInt(&stopped, 1);
        return true;
    }
    return false;
}

Job* CdlParallel::createJob() {
    Job* job = new (std::nothrow) Job();
    if (job && !job->valid()) {
        delete job;
        job = nullptr;
    }
    return job;
}

int CdlParallel::getDefaultNumThreads() { return KUtils::getDefaultThreadCount(); }

void CdlParallel::callBody(Job* job) {
    if (holder)
        holder->call(job);
    else
        doParallelJob(job);
}

void CdlParallel::closeThreadHandles() {
    for (int i = 0; i < threadHandles.count; ++i) {
        if (threadHandles.data[i]) CloseHandle(threadHandles.data[i]);
        threadHandles.data[i] = nullptr;
    }
}

void CdlParallel::deleteJobs() {
    // Ask every thread to end first, so that they end side by side.
    for (Job* job = firstJob; job; job = job->next)
        if (job->threadStarted) job->requestQuit();
    deleteAndClear(&firstJob);
    jobsOnThreads = false;
}

void CdlParallel::detach() {
    deleteJobs();
    closeThreadHandles();
    threadHandles.setSize(0);
    threads = 0;
    manager = nullptr;
}

// Makes threadCount jobs, or the default number for -1, and returns once their threads have
// reported. Without a manager it makes one job that runs in the caller. If the jobs cannot be
// made, none is left and threads is 0.
bool CdlParallel::initThreads(int threadCount, const KUtils::ProcessorTopology* topology,
                              const CdlArray<char>* selection) {
    if (threadCount < 1 && threadCount != -1) {
        logPrintf("[ERROR] %s: initThreads with %i threads!\n", getName(), threadCount);
        return false;
    }
    if (!manager) manager = getGlobalThreadManager();
    if (!manager) {
        debugPrint("Using CdlParallel without a thread manager. The code will run in single threaded mode.\n");
        debugPrint("Please check the %s implementation.\n", getName());
        logPrintf("[WARNING] Using CdlParallel without a thread manager. The code will run in single threaded "
                  "mode.\n");
        if (threadCount != -1)
            debugPrint("Using CdlParallel without threadManager with 'threads' != -1!When the thread manager is "
                       "missing 'threads' value is FORCED to 1.This may BREAK YOUR code!\n");
        threadCount = 1;
    } else if (threadCount == -1) {
        threadCount = getDefaultNumThreads();
        if (threadCount < 1) threadCount = 1;
    }

    const bool onThreads = manager != nullptr;
    if (onThreads && !registered) {
        // Jobs on a manager must be reachable by the last release.
        KUtils::CriticalSection& lock = getParallelRegistryLock();
        lock.enter();
        registered = registerObject(this);
        lock.leave();
        if (!registered) {
            logPrintf("[ERROR] %s could not create its %i jobs!\n", getName(), threadCount);
            deleteJobs();
            threads = 0;
            return false;
        }
    }
    // The same number of jobs in the same mode is reused without new threads. Only the affinity is
    // set again, and a null topology or selection leaves that as it was.
    if (firstJob && threadCount == threads && jobsOnThreads == onThreads) {
        applyNodeSelection(topology, selection);
        return true;
    }

    deleteJobs();
    cachedName = getName();
    if (manager) manager->setThreadPriority(1);
    closeThreadHandles();
    threads = threadCount;
    storeInt(&startedCount, 0);
    if (allStartedEvent) ResetEvent(allStartedEvent);

    const HANDLE none = nullptr;
    bool ok = allStartedEvent && allDoneEvent && barrierEventA && barrierEventB;
    // Emptied first so that every slot counts as new and starts as null. The array needs its full
    // size before a thread starts, because each thread stores its handle in its own slot.
    if (ok) ok = threadHandles.setSize(0) && threadHandles.setSize(onThreads ? threadCount : 0, &none);
    Job** tail = &firstJob;
    for (int i = 0; ok && i < threadCount; ++i) {
        Job* job = createJob();
        if (!job) {
            ok = false;
            break;
        }
        job->owner = this;
        job->threadIndex = i;
        job->next = nullptr;
        // A new job starts level with the current generation; otherwise it would take an earlier
        // run for a new one and call the body at once.
        storeInt(&job->seenGeneration, loadInt(&runGeneration));
        *tail = job;
        tail = &job->next;
        if (onThreads) {
            int started;
            try {
                started = manager->startThreadWithIndex(job, reinterpret_cast<void*>(intptr_t(i)), i);
            } catch (...) {
                started = KUtils::kThreadManagerNoMemory;
            }
            if (started != KUtils::kThreadManagerOk) {
                ok = false;
                break;
            }
            // Set only after a successful start: the destructor then waits for exitedEvent, and
            // without a thread that wait would not end.
            job->threadStarted = true;
        }
    }
    if (!ok) {
        logPrintf("[ERROR] %s could not create its %i jobs!\n", getName(), threadCount);
        deleteJobs();
        closeThreadHandles();
        threadHandles.setSize(0);
        threads = 0;
        storeInt(&startedCount, 0);
        if (allStartedEvent) ResetEvent(allStartedEvent);
        return false;
    }
    jobsOnThreads = onThreads;
    if (onThreads) {
        WaitForSingleObject(allStartedEvent, INFINITE);
        applyNodeSelection(topology, selection);
    }
    storeInt(&startedCount, 0);
    ResetEvent(allStartedEvent);
    return true;
}

void CdlParallel::applyNodeSelection(const KUtils::ProcessorTopology* topology, const CdlArray<char>* selection) {
    if (!topology || !selection || topology->nonEmptyNodes < 2 || !jobsOnThreads) return;
    const int nodes = topology->nodes.count;
    const int total = topology->totalProcessors;
    if (nodes < 1 || !topology->nodes.items || total < 1) return;
    const KUtils::ProcessorTopology::NodeEntry* table = topology->nodes.items;
    auto selected = [&](int k) { return k < selection->count && selection->data[k] != 0; };
    int selectedCount = 0;
    for (int k = 0; k < topology->nonEmptyNodes && k < selection->count; ++k)
        if (selection->data[k]) ++selectedCount;

    // Thread t is bound to the whole node of processor s, not to s alone. Take two nodes of 8
    // processors, with cumulative 8 and 16, and only node 1 selected: thread 0 skips from s 0 to 8
    // and lands on node 1, threads 1 to 7 take s 9 to 15, and thread 8 wraps to 0 and skips to 8
    // again.
    int s = 0, k = 0;
    for (int t = 0; t < threadHandles.count; ++t) {
        // The node of processor s; an unselected node is skipped with all
        // its processors. Bounded, so that a selection of empty nodes ends.
        bool found = false;
        for (int step = 0; step < 2 * nodes + 2 && !found; ++step) {
            while (k < nodes && s >= table[k].cumulative) ++k;
            if (k >= nodes) {
                s = 0;
                k = 0;
            } else if (selectedCount > 0 && !selected(k)) {
                s = table[k].cumulative;
                if (s >= total) s = 0, k = 0;
            } else {
                found = true;
            }
        }
        HANDLE thread = threadHandles.data[t];
        if (found && thread && table[k].mask) {
            if (topology->setThreadGroupAffinity) {
                GROUP_AFFINITY affinity = {};
                affinity.Mask = KAFFINITY(table[k].mask);
                affinity.Group = table[k].group;
                topology->setThreadGroupAffinity(thread, &affinity, nullptr);
            } else {
                SetThreadAffinityMask(thread, DWORD_PTR(table[k].mask));
            }
        }
        if (++s >= total) s = 0, k = 0;
    }
}

// Creates the jobs with the default count when there are none. With fewer items than jobs some
// ranges are empty, so a body must cope with count 0.
bool CdlParallel::splitRange(long long n) {
    if (!firstJob && !initThreads(-1, nullptr, nullptr)) return false;
    if (n < 0) {
        logPrintf("[ERROR] %s: splitRange with %lld items!\n", getName(), n);
        n = 0;
    }
    const long long total = threads > 0 ? threads : 1;
    long long i = 1;
    for (Job* job = firstJob; job; job = job->next, ++i) {
        // n·i/T without overflow for any n below 2^63.
        const long long q = n / total, r = n % total;
        // The start uses the formula of the previous job's end, so no gap can arise. For 10 items
        // and 4 jobs, q and r are both 2 and the jobs get 0 to 2, 2 to 5, 5 to 7 and 7 to 10, end
        // excluded.
        job->start = q * (i - 1) + r * (i - 1) / total;
        job->end = job->next ? q * i + r * i / total : n;
        job->count = job->end - job->start;
    }
    return true;
}

void CdlParallel::setHolder(TMTJobProcHolderInterface* newHolder) {
    if (holder == newHolder) return;
    deleteAndClear(&holder);
    holder = newHolder;
}

bool CdlParallel::run(int param, KUtils::ProgressCallback* callbackIn) {
    deleteAndClear(&holder);
    return runJobs(param, true, callbackIn);
}

bool CdlParallel::runHolder(KUtils::ProgressCallback* callbackIn) { return runJobs(0, false, callbackIn); }

// Returns when all bodies have returned. The result is false only when nothing was started; an
// aborted run gives true as well, so a caller who needs to know must ask isAborted.
bool CdlParallel::runJobs(int param, bool setParam, KUtils::ProgressCallback* callbackIn) {
    if (!firstJob) {
        logPrintf("[ERROR] %s has no jobs to run!\n", getName());
        return false;
    }
    callback = callbackIn;
    storeInt(&turnCounter, 0);
    bool eventsOk = turnEvents.setSize(threads);
    for (int i = 0; eventsOk && i < turnEvents.count; ++i) eventsOk = turnEvents.data[i].valid();
    if (!eventsOk) {
        logPrintf("[ERROR] %s could not create the events of its run!\n", getName());
        turnEvents.setSize(0);
        callback = nullptr;
        return false;
    }
    // The barrier events are only ever set by a barrier or a stop of the
    // last run.
    const bool barriersUsed = loadInt(&barrierGeneration) != 0 || waitersReleased;
    CDLUtils::atomicRef(progress).store(0);
    CDLUtils::atomicRef(abortFlag).store(0);
    storeInt(&stopped, 0);
    storeInt(&barrierCount, 0);
    storeInt(&barrierGeneration, 0);
    storeInt(&barrierAbortGeneration, kNoAbort);
    waitersReleased = false;
    // A barrier leaves its event set for its slow waiters. Generations start at 0 again here, and
    // a leftover signal would make the new waiters loop instead of block.
    if (barriersUsed) {
        ResetEvent(barrierEventA);
        ResetEvent(barrierEventB);
    }

    if (setParam)
        for (Job* job = firstJob; job; job = job->next) job->param = param;

    if (jobsOnThreads) {
        // The state of the run must be written before runGeneration is raised, because spinning
        // jobs start on the new generation at once. Clearing doneCount later could lose jobs that
        // have already finished.
        storeInt(&doneCount, 0);
        storeInt(&callerWaiting, 0);
        addInt(&runGeneration, 1);
        if (loadInt(&sleepers) > 0)
            for (Job* job = firstJob; job; job = job->next)
                if (loadInt(&job->sleeping)) SetEvent(job->startEvent);
        waitForJobs();
    } else {
        for (Job* job = firstJob; job; job = job->next) callBody(job);
    }
    if (callback) callback->setProgress(getProgressCount());
    return true;
}

void CdlParallel::waitForJobs() {
    for (Spin spin(kCallerSpin, kCallerSpinUs); spin.next();)
        if (loadInt(&doneCount) >= threads) return;
    storeInt(&callerWaiting, 1);
    while (loadInt(&doneCount) < threads) {
        // Woken at once by the last job; the 10 ms slices only serve the
        // progress callback and the abort test.
        DWORD r = WaitForSingleObject(allDoneEvent, 10);
        // The signal may be left over from the end of an earlier run, so the count is tested again
        // instead of returning here.
        if (r == WAIT_OBJECT_0) continue;
        if (r != WAIT_TIMEOUT) Sleep(1);
        onWaitSlice();
    }
}

// Runs in the calling thread, about every 10 ms. Jobs blocked at a barrier or a turn wait without
// a timeout, so this is where an abort wakes them, once per run.
void CdlParallel::onWaitSlice() {
    if (callback) {
        callback->setProgress(getProgressCount());
        callback->update();
    }
    if (!waitersReleased && isAborted()) {
        waitersReleased = true;
        releaseWaiters();
    }
}

void CdlParallel::releaseWaiters() {
    storeInt(&stopped, 1);
    barrierLock.enter();
    // Fixes the first generation that counts as aborted. If generation 3 is open, jobs still
    // leaving barrier 2 answer 0 and those at 3 or later answer 1. The lock keeps the last thread
    // of a barrier from deciding at the same moment.
    if (loadInt(&barrierAbortGeneration) == kNoAbort)
        storeInt(&barrierAbortGeneration, loadInt(&barrierGeneration));
    SetEvent(barrierEventA);
    SetEvent(barrierEventB);
    barrierLock.leave();
    for (int i = 0; i < turnEvents.count; ++i) turnEvents.data[i].set();
}

// Returns 0 when all jobs have arrived and 1 when the run is stopped, with the same answer for all
// jobs at one barrier. Every job must pass the same barriers, or the others wait for it until a
// stop.
int CdlParallel::barrier(Job*) {
    if (threads <= 1 || !jobsOnThreads) return isAborted() ? 1 : 0;
    if (loadInt(&barrierAbortGeneration) != kNoAbort) return 1;
    // Read before arriving: the barrier cannot complete without this thread, so this is the number
    // of the barrier it joins.
    const int generation = loadInt(&barrierGeneration);
    // Two events alternate, A for even and B for odd generations, so a signal still set for one
    // barrier does not disturb the next.
    HANDLE mine = (generation & 1) ? barrierEventB : barrierEventA;
    if (addInt(&barrierCount, 1) == threads) {
        // The last thread decides for all of them, under the lock that an
        // abort from the caller takes too.
        barrierLock.enter();
        if (loadInt(&barrierAbortGeneration) == kNoAbort && isAborted())
            storeInt(&barrierAbortGeneration, generation);
        // Cleared before the new generation is visible, because jobs that see it may enter the
        // next barrier and count themselves at once.
        storeInt(&barrierCount, 0);
        // Every job has arrived here, so none still needs the event of the barrier before; it is
        // cleared for the next one.
        ResetEvent((generation & 1) ? barrierEventA : barrierEventB);
        storeInt(&barrierGeneration, generation + 1);
        SetEvent(mine);
        // Read under the lock: an abort that comes later is recorded with a higher generation and
        // cannot change the answer of this barrier.
        const int answer = loadInt(&barrierAbortGeneration) <= generation ? 1 : 0;
        barrierLock.leave();
        return answer;
    }
    auto resolved = [&] {
        return loadInt(&barrierGeneration) != generation || loadInt(&barrierAbortGeneration) <= generation;
    };
    for (Spin spin(spinRounds(threads, kMeetSpin), kMeetSpinUs); !resolved() && spin.next();) {
    }
    while (!resolved()) WaitForSingleObject(mine, INFINITE);
    return loadInt(&barrierAbortGeneration) <= generation ? 1 : 0;
}

// --- library-wide manager -------------------------------------------------------------

bool setGlobalThreadManager(KUtils::WinThreadManager* manager) {
    // Every call counts, also one that is refused or passes null, so each needs its own release.
    // True means that the same manager was already in place; the first set returns false.
    CDLUtils::atomicRef(g_setCount).fetch_add(1);
    KUtils::WinThreadManager* current = CDLUtils::atomicRef(g_manager).load();
    if (current) {
        if (current == manager) return true;
        if (manager)
            logPrintf("[ERROR] A different thread manager was set from the one already in use by this DLL!\n");
        return false;
    }
    CDLUtils::atomicRef(g_manager).store(manager);
    return false;
}

bool releaseGlobalThreadManager() {
    int count = CDLUtils::atomicRef(g_setCount).load();
    for (;;) {
        if (count <= 0) {
            logPrintf("[ERROR] More releases than sets of the global thread manager!\n");
            return false;
        }
        if (CDLUtils::atomicRef(g_setCount).compare_exchange_strong(count, count - 1))
            break;
    }
    // count is the value before this release: after two sets the first release sees 2 and stops
    // here, the second sees 1 and goes on.
    if (count != 1) return false;
    // Cleared before the objects are detached, so that a later initThreads on one of them does not
    // pick up the old manager.
    CDLUtils::atomicRef(g_manager).store(static_cast<KUtils::WinThreadManager*>(nullptr));
    KUtils::CriticalSection& lock = getParallelRegistryLock();
    // Held for the whole walk, so no object can leave the list while it is detached. Each detach
    // waits for its threads to end, so the lock can be held for long.
    lock.enter();
    if (g_registry)
        for (int i = 0; i < g_registry->count; ++i) g_registry->data[i]->detach();
    lock.leave();
    return true;
}

KUtils::WinThreadManager* getGlobalThreadManager() { return CDLUtils::atomicRef(g_manager).load(); }

int getGlobalThreadManagerCount() { return CDLUtils::atomicRef(g_setCount).load(); }

KUtils::CriticalSection& getParallelRegistryLock() {
    // Made on first use, so objects constructed before main in other files can register too.
    static KUtils::CriticalSection lock;
    return lock;
}

int getParallelRegistryCount() {
    KUtils::CriticalSection& lock = getParallelRegistryLock();
    lock.enter();
    int n = g_registry ? g_registry->count : 0;
    lock.leave();
    return n;
}

}  // namespace CDLUtils
