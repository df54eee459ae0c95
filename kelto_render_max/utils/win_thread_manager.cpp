// The worker-thread pool: worker records and their message queues, the
// worker thread, handing out workers, batch runs, started procedures and
// termination.
#include <pmmintrin.h>
#include <xmmintrin.h>

#include <cstring>
#include <new>

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_text.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/progress_callback.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "platform/kelto/kelto_memory.h"

namespace KUtils {

using CDLUtils::debugPrint;

// --- interfaces ---------------------------------------------------------------

ThreadProcedure::~ThreadProcedure() {}
const char* ThreadProcedure::getName() { return nullptr; }

// runThreads zeroes both fields again at its start, so one job object can be run repeatedly.
PoolJob::PoolJob() : progress(0), abortCode(0) {}
PoolJob::~PoolJob() {}
const char* PoolJob::getName() { return nullptr; }

ThreadManager::~ThreadManager() {}
MemoryTrackerTagDataProvider* ThreadManager::getMemoryTracked() { return nullptr; }

namespace {

// Indexed by priorityIndex without a check in applyPriority; setThreadPriority keeps that index
// within 0 to 2.
const int kPriorityTable[3] = {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_IDLE};

// Everything a batch run wakes on while the caller pumps messages.
const DWORD kRunWakeMask = 0x1DFF;

// Milliseconds, counted separately for each worker: three that do not end can hold
// terminateThreads for about six seconds.
const DWORD kTerminateTimeout = 2000;

// A job that raised an exception on a worker stops the run with this code.
const int kJobRaised = -4;

inline int loadInt(const volatile int* p) { return CDLUtils::atomicRef(*p).load(); }
inline void storeInt(volatile int* p, int v) { CDLUtils::atomicRef(*p).store(v); }
// Stores v when *p is 0 (an abort already set is kept).
inline void setAbortIfClear(int* p, int v) {
    // The exchange succeeds while the code is still 0, so of several workers failing together the
    // first one's code stays.
    int expected = 0;
    CDLUtils::atomicRef(*p).compare_exchange_strong(expected, v);
}

// FTZ and DAZ (MXCSR 0x8040).
void setFlushToZero() {
    // These modes belong to the calling thread, so each worker sets them itself, and does so
    // before every piece of work in case earlier work changed them.
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
}

// The record current for the allocator on this thread (null clears it),
// under the record's lock.
void makeCurrent(ThreadData* worker, bool current) {
    // The allocator is given pointers into the record, so every call with true is paired with one
    // that clears them after the work.
    worker->tagData.enter();
    if (current)
        vallocSetMemoryDataForCurrentThread(&worker->tagData, worker->tagData.allocationTag);
    else
        vallocSetMemoryDataForCurrentThread(nullptr, nullptr);
    worker->tagData.leave();
}

// The handing thread's allocation tag into the worker's record.
void copyCallerTag(ThreadData* worker) {
    // Has to run on the handing thread and before post: vallocGetTag answers for its caller, and
    // the worker passes the copied tag on in makeCurrent.
    worker->tagData.enter();
    vallocGetTag(worker->tagData.allocationTag);
    worker->tagData.leave();
}

// The name of the work handed to a worker, kept for its messages.
void copyWorkName(ThreadData* worker, const char* name) {
    // A missing name is stored as an empty string, which terminateThreads tests before printing
    // it.
    CDLUtils::copyStringN(worker->workName, name ? name : "", int(sizeof(worker->workName)));
}

}  // namespace

// Raises the exception by which debuggers learn a thread's name. The arguments carry the name
// pointer and, as thread id, the value for the calling thread, so name has to stay valid just for
// this call. The empty catch is for a run in which no debugger takes the exception.
void setThreadNameForDebugger(const char* name) {
    if (!name) return;
    const ULONG_PTR arguments[3] = {0x1000u, reinterpret_cast<ULONG_PTR>(name), ULONG_PTR(0xFFFFFFFFu)};
    try {
        RaiseException(0x406D1388u, 0, 3, arguments);
    } catch (...) {
    }
}

// --- worker records -------------------------------------------------------------

ThreadData* ThreadData::create(WinThreadManager* owner) {
    // The record is 128-byte aligned, so it comes from the aligned allocator and is built in
    // place; dropReference undoes both steps by hand.
    void* memory = CDLUtils::allocAligned(sizeof(ThreadData));
    if (!memory) return nullptr;
    ThreadData* data = new (memory) ThreadData();
    // The result can be ignored: without slots the map allocates on its first insert.
    data->tagData.initTagData();
    data->job = nullptr;
    data->abortCode = nullptr;
    data->progress = nullptr;
    data->threadIndex = 0;
    data->state = kWorkerCreating;
    data->thread = nullptr;
    data->completion = nullptr;
    data->threadCount = 0;
    data->manager = owner;
    data->procedure = nullptr;
    data->argument = nullptr;
    data->workName[0] = '\0';
    data->head = data->tail = data->freeNodes = nullptr;
    data->nodeCount = 0;
    // This first reference is the pool's. acquireThread adds the thread's own before starting it.
    data->refCount = 1;
    data->quitPending = 0;
    data->proceduresDone = 0;
    data->runNext = nullptr;
    initSpinCriticalSection(&data->queueLock);
    data->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The first block of queue nodes goes straight to the free list.
    QueueNode* block = data->nodes.tryAppend(100);
    // Tested after every field, the lock and the tag data are set up, because dropReference tears
    // all of them down.
    if (!data->wake || !block) {
        data->dropReference();
        return nullptr;
    }
    // Each node is pushed on the front, so the list ends up headed by block + 99 and the first
    // post takes that one.
    for (int i = 0; i < 100; ++i) {
        block[i].next = data->freeNodes;
        data->freeNodes = block + i;
    }
    return data;
}

// done is the count read while the procedure was still running: with 2, the wait ends once the
// counter leaves 2. Call this from another thread, because the worker cannot raise its own counter
// while it waits here.
void ThreadData::releaseAfterProcedure(int done) {
    // The worker is on its way back to idle and takes none of the caller's
    // locks meanwhile: yield first, then sleep, as a preempted worker may
    // need a while.
    for (int round = 0; loadInt(&proceduresDone) == done && getState() != kWorkerEnded; ++round)
        Sleep(round < 64 ? 0 : 1);
    dropReference();
}

int ThreadData::addReference() { return CDLUtils::atomicRef(refCount).fetch_add(1) + 1; }

void ThreadData::dropReference() {
    // fetch_sub answers the count before the subtraction, so 1 means this was the last reference
    // and no other holder can still be using the record.
    if (CDLUtils::atomicRef(refCount).fetch_sub(1) != 1) return;
    tagData.destroyTagData();
    nodes.clear();
    if (wake) CloseHandle(wake);
    if (thread) CloseHandle(thread);
    deleteCriticalSection(&queueLock);
    this->~ThreadData();
    CDLUtils::freeAligned(this);
}

// Messages are queued in order. Nodes are taken from the free list first and the sequence grows by
// one when that is empty, so a worker with few waiting messages needs no allocation here.
bool ThreadData::post(int code) {
    EnterCriticalSection(&queueLock);
    // Set before a node is looked for, so take can see the quit even when none is available.
    if (code == kMsgQuit) storeInt(&quitPending, 1);
    QueueNode* node = freeNodes;
    if (node) freeNodes = node->next;
    else node = nodes.tryAppend(1);
    if (node) {
        node->code = code;
        node->next = nullptr;
        if (tail) tail->next = node;
        else head = node;
        tail = node;
        ++nodeCount;
    }
    LeaveCriticalSection(&queueLock);
    // Signalled after the lock is released, so the woken worker does not run straight into it. The
    // pool's reference keeps the event open meanwhile.
    if (node || code == kMsgQuit) SetEvent(wake);
    return node != nullptr;
}

// Blocks until there is a message instead of returning on an empty queue. Queued messages come out
// before the pending quit, so work posted ahead of a quit is still run.
int ThreadData::take() {
    for (;;) {
        EnterCriticalSection(&queueLock);
        if (QueueNode* node = head) {
            head = node->next;
            // Without this, the next post would link its node behind one that is already on the
            // free list.
            if (!head) tail = nullptr;
            --nodeCount;
            const int code = node->code;
            node->next = freeNodes;
            freeNodes = node;
            LeaveCriticalSection(&queueLock);
            return code;
        }
        if (loadInt(&quitPending)) {
            LeaveCriticalSection(&queueLock);
            return kMsgQuit;
        }
        // Reset while the lock is held and the queue is known to be empty: a later post must take
        // the lock first and signals afterwards, so its wake-up is not lost. A signal left over
        // from a message already taken just costs one more round of the loop.
        ResetEvent(wake);
        LeaveCriticalSection(&queueLock);
        WaitForSingleObject(wake, INFINITE);
    }
}

// --- the worker thread -------------------------------------------------------------

void WinThreadManager::workerThreadProc(void* argument) {
    ThreadData* self = static_cast<ThreadData*>(argument);
    // The pool took this thread's reference before starting it.
    self->tagData.enter();
    // The record lock is held because terminateThreads clears manager under it. The slot value is
    // how getCurrentThreadIndex and holdCurrentWorker recognise a worker.
    if (WinThreadManager* owner = self->manager) {
        if (owner->tlsSlot != TLS_OUT_OF_INDEXES) TlsSetValue(owner->tlsSlot, self);
    }
    int creating = kWorkerCreating;
    // Moves on from kWorkerCreating alone. runThreads may already have set a worker it did not use
    // to idle, and a plain store would turn that back into reserved, leaving the worker
    // unavailable for good.
    CDLUtils::atomicRef(self->state).compare_exchange_strong(creating, int(kWorkerReserved));
    // Has to come before any work on this thread, and is paired with
    // vallocTerminateForCurrentThread at the end.
    vallocInitializeForCurrentThread();
    self->tagData.leave();

    for (;;) {
        // Work may have been posted before the thread got this far; it waits in the queue.
        const int code = self->take();
        if (code == kMsgQuit) break;
        if (code == kMsgRunJob) {
            self->setState(kWorkerRunning);
            PoolJob* job = self->job;
            int* abortCode = self->abortCode;
            // Taken from the record now, since another run may rewrite the record's fields once
            // the worker is idle.
            CompletionRecord* completion = self->completion;
            // A run that was aborted before this worker got going skips the job but still counts
            // down below, otherwise the caller would wait forever.
            if (loadInt(abortCode) == 0) {
                if (const char* name = job->getName()) setThreadNameForDebugger(name);
                setFlushToZero();
                makeCurrent(self, true);
                int localProgress = 0;
                // The job gets a valid slot even when the run does not count progress; what it
                // writes there is then discarded.
                int* slot = self->progress ? self->progress : &localProgress;
                try {
                    job->run(abortCode, slot, self->threadIndex, self->threadCount);
                } catch (...) {
                    debugPrint("[WinThreadManager] A job raised an exception\n");
                    // The other workers see this code through the shared pointer and can stop. A
                    // code set earlier is kept.
                    setAbortIfClear(abortCode, kJobRaised);
                }
                makeCurrent(self, false);
            }
            // Points into the array that runThreads deletes once the run is over.
            self->progress = nullptr;
            // Copied before the count goes down, because the caller may give the completion record
            // back as soon as the count reaches 0.
            HANDLE done = completion->event;
            // Idle before the count goes down, so that the finished run's
            // caller finds this worker free for its next run. Nothing of the
            // record is read after this.
            self->setState(kWorkerIdle);
            // With three workers the subtractions answer 3, 2 and 1, and the one that gets 1
            // signals the caller.
            if (CDLUtils::atomicRef(completion->remaining).fetch_sub(1) == 1) SetEvent(done);
        } else if (code == kMsgRunProcedure) {
            self->setState(kWorkerRunning);
            ThreadProcedure* procedure = self->procedure;
            if (const char* name = procedure->getName()) setThreadNameForDebugger(name);
            setFlushToZero();
            makeCurrent(self, true);
            try {
                procedure->run(self->argument);
            } catch (...) {
                // A started procedure has no abort code, so an exception is reported here and goes
                // no further; the worker stays usable.
                debugPrint("[WinThreadManager] A thread procedure raised an exception\n");
            }
            makeCurrent(self, false);
            self->setState(kWorkerIdle);
            // Counted after the state is idle, so when releaseAfterProcedure returns, this worker
            // can already be claimed again. The procedure object is not touched after its run.
            CDLUtils::atomicRef(self->proceduresDone).fetch_add(1);
        }
        // Other codes are dropped.
    }

    debugPrint("[WinThreadManager] Terminating thread %i\n", self->threadIndex);
    self->setState(kWorkerEnded);
    self->tagData.enter();
    vallocSetMemoryDataForCurrentThread(nullptr, nullptr);
    // job is null when the last work was a started procedure, so this merge is made by workers
    // whose last work was a batch job. The record lock keeps manager from being cleared halfway
    // through.
    if (self->job) {
        if (WinThreadManager* owner = self->manager) owner->mergeIntoAccumulated(&self->tagData.tagMap);
    }
    vallocTerminateForCurrentThread();
    self->tagData.leave();
    // May free the record, so self must not be used below.
    self->dropReference();
    // The allocator is ended for this thread: nothing below may allocate.
    static const char kLastLine[] = "[WinThreadManager] Thread is terminating\n";
    char line[sizeof(kLastLine)];
    std::memcpy(line, kLastLine, sizeof(kLastLine));
    OutputDebugStringA(line);
}

// --- the pool ------------------------------------------------------------------------

WinThreadManager::WinThreadManager(MemoryTracker* tracker)
    : PoolMemoryTracked(tracker, &workers, &poolLock), priorityIndex(0), stackSize(0),
      tlsSlot(TLS_OUT_OF_INDEXES) {
    initSpinCriticalSection(&poolLock);
    tlsSlot = TlsAlloc();
    if (tlsSlot == TLS_OUT_OF_INDEXES) debugPrint("[WinThreadManager] No TLS slot: thread indices are unknown\n");
    debugPrint("[WinThreadManager] Constructor.\n");
    // Resolves the entry points; the node table itself is filled by the first runThreads.
    topology.resolveEntryPoints();
}

WinThreadManager::~WinThreadManager() {
    debugPrint("[WinThreadManager] Destructor.\n");
    detachCurrentThread();
    // No tracker call may reach the pool while it is taken down.
    unregisterFromTracker();
    // Comes before the TLS slot, the lists and the lock are released, since workers that are still
    // ending may use them.
    terminateThreads(false);
    if (tlsSlot != TLS_OUT_OF_INDEXES) TlsFree(tlsSlot);
    // terminateThreads leaves the completion records alone while one is in use, so any left over
    // have their events closed here.
    completions.forEach([](CompletionRecord& record) {
        if (record.event) CloseHandle(record.event);
        record.event = nullptr;
    });
    completions.clear();
    workers.clear();
    topology.nodes.free();
    deleteCriticalSection(&poolLock);
}

void WinThreadManager::setThreadPriority(int index) {
    if (index < 0 || index > 2) {
        debugPrint("[WinThreadManager] Ignoring thread priority index %i\n", index);
        return;
    }
    // Workers already running keep their priority; the new one is applied by applyPriority at the
    // next hand-out.
    storeInt(&priorityIndex, index);
}

void WinThreadManager::setStackSize(int bytes) {
    if (bytes < 0) {
        debugPrint("[WinThreadManager] Ignoring stack size %i\n", bytes);
        return;
    }
    // Used when a thread is created, so existing workers keep their stack. 0 leaves the size to
    // the runtime.
    storeInt(&stackSize, bytes);
}

int WinThreadManager::getCurrentThreadIndex() {
    if (tlsSlot == TLS_OUT_OF_INDEXES) return -1;
    // Threads that are not workers of this pool have nothing stored in the slot, so they read null
    // and get -1.
    ThreadData* data = static_cast<ThreadData*>(TlsGetValue(tlsSlot));
    return data ? data->threadIndex : -1;
}

ThreadData* WinThreadManager::holdCurrentWorker(int* done) {
    if (!done || tlsSlot == TLS_OUT_OF_INDEXES) return nullptr;
    ThreadData* self = static_cast<ThreadData*>(TlsGetValue(tlsSlot));
    if (!self) return nullptr;
    // Keeps the record alive until releaseAfterProcedure, even if the pool lets go of the worker
    // in between. The count read next does not yet include the running procedure: during a
    // worker's third one it is 2.
    self->addReference();
    *done = loadInt(&self->proceduresDone);
    return self;
}

MemoryTrackerTagDataProvider* WinThreadManager::getMemoryTracked() {
    // The cast goes to the second base class, whose address inside the object differs from that of
    // the first.
    return static_cast<PoolMemoryTracked*>(this);
}

void WinThreadManager::applyPriority(ThreadData* worker) {
    const int index = loadInt(&priorityIndex);
    SetThreadPriority(worker->thread, kPriorityTable[index]);
    // TRUE switches the system's temporary priority boost off, so idle-priority workers stay at
    // that level. Both calls are made at every hand-out because a reused worker still has its
    // earlier settings.
    SetThreadPriorityBoost(worker->thread, index == 2 ? TRUE : FALSE);
}

// Answers a worker that nobody else can claim: an idle one if there is one, otherwise a new one
// with its thread started. The caller must then either post work to it or set it back to idle.
ThreadData* WinThreadManager::acquireThread(ProgressCallback* progress) {
    EnterCriticalSection(&poolLock);
    ThreadData** idle = workers.findIf([](ThreadData* worker) {
        int expected = kWorkerIdle;
        // The test also claims the worker. It is an atomic exchange because workers set themselves
        // idle without holding poolLock.
        return worker && CDLUtils::atomicRef(worker->state).compare_exchange_strong(expected, int(kWorkerReserved));
    });
    if (idle) {
        ThreadData* worker = *idle;
        LeaveCriticalSection(&poolLock);
        return worker;
    }
    ThreadData* worker = ThreadData::create(this);
    if (!worker || !workers.tryPush(worker)) {
        LeaveCriticalSection(&poolLock);
        // The push failed, so the single reference from create is dropped and the record freed.
        if (worker) worker->dropReference();
        debugPrint("[WinThreadManager] Could not allocate a worker\n");
        return nullptr;
    }
    worker->setState(kWorkerCreating);
    // The thread's own reference, taken before it can run.
    worker->addReference();
    LeaveCriticalSection(&poolLock);

    const uintptr_t handle = _beginthread(workerThreadProc, unsigned(loadInt(&stackSize)), worker);
    if (handle == uintptr_t(-1)) {
        debugPrint("[WinThreadManager] Could not start a worker thread\n");
        EnterCriticalSection(&poolLock);
        // Taken out of the list before its references are dropped, so the pool keeps no pointer to
        // a freed record.
        workers.removeValue(worker);
        LeaveCriticalSection(&poolLock);
        worker->setState(kWorkerEnded);
        worker->dropReference();  // the thread's
        worker->dropReference();  // the pool's
        return nullptr;
    }
    EnterCriticalSection(&poolLock);
    worker->thread = reinterpret_cast<HANDLE>(handle);
    LeaveCriticalSection(&poolLock);

    // Waits for the new thread to start while the callback keeps the interface responsive. Other
    // callers go on at once, and what they post waits in the queue.
    if (progress && progress->pumpsMessages()) {
        while (worker->getState() == kWorkerCreating) {
            progress->update();
            Sleep(1);
        }
    }
    return worker;
}

CompletionRecord* WinThreadManager::acquireCompletion(int count) {
    EnterCriticalSection(&poolLock);
    CompletionRecord* record = completions.findIf([](CompletionRecord& r) { return r.inUse == 0; });
    if (!record) record = completions.tryAppend(1);
    // The event is made once per record and kept for later runs. It is manual reset, so it stays
    // signalled until reset here or in the wait loop.
    if (record && !record->event) record->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!record || !record->event) {
        LeaveCriticalSection(&poolLock);
        debugPrint("[WinThreadManager] Could not allocate a completion record\n");
        return nullptr;
    }
    record->inUse = 1;
    // Set to the full count before any worker has the record, so early finishers cannot bring it
    // to 0 while others are still being handed the job.
    storeInt(&record->remaining, count);
    ResetEvent(record->event);
    LeaveCriticalSection(&poolLock);
    return record;
}

// Works in stages: reserve all the workers, fill in and post to each, wait for the count to reach
// 0, then free what the run shared. The job, its abort code and the progress slots are used by the
// workers throughout, so every path that posted work waits before returning.
int WinThreadManager::runThreads(int count, PoolJob* job, ProgressCallback* progress, int countProgress) {
    if (!job || count < 0) {
        debugPrint("[WinThreadManager] runThreads: no job or a negative thread count\n");
        return kThreadManagerBadArgument;
    }
    if (count == 0) count = getDefaultThreadCount();
    if (count > kMaxPoolThreads) count = kMaxPoolThreads;
    storeInt(&job->abortCode, 0);
    storeInt(&job->progress, 0);

    if (progress) {
        progress->info(ProgressCallback::kLevelPool, "Setting up %i thread(s)\n", count);
        progress->beginThreads();
    }
    EnterCriticalSection(&poolLock);
    // Under the lock because concurrent runs share the topology and the first one fills it.
    topology.detect();
    LeaveCriticalSection(&poolLock);

    int* slots = nullptr;
    if (countProgress && progress) {
        // One zeroed counter per worker. Without memory for them the run goes on, just without a
        // progress count.
        slots = new (std::nothrow) int[size_t(count)]();
        if (!slots) debugPrint("[WinThreadManager] No memory for progress slots: progress is not counted\n");
    }

    // Every thread of the run gets a worker of its own: all are reserved
    // before any is given the job, so that no worker takes two of its
    // indices one after the other.
    int failure = 0;
    ThreadData* reserved = nullptr;
    // Points at the link to fill next, first reserved and then the last worker's runNext, so the
    // chain keeps index order without a special case for the first worker.
    ThreadData** link = &reserved;
    for (int b = 0; b < count; ++b) {
        ThreadData* worker = acquireThread(progress);
        if (!worker) {
            failure = kThreadManagerNoThread;
            break;
        }
        worker->runNext = nullptr;
        *link = worker;
        link = &worker->runNext;
    }
    CompletionRecord* completion = failure ? nullptr : acquireCompletion(count);
    if (!completion && !failure) failure = kThreadManagerNoMemory;

    int started = 0;
    // s and k carry the position among the processors from one worker to the next, so the run is
    // spread over the nodes.
    int s = 0;
    int k = 0;
    ThreadData* worker = reserved;
    for (int b = 0; completion && worker && !failure; ++b) {
        // Read before post: once the worker has the job it can finish, be reserved by another run
        // and have runNext rewritten.
        ThreadData* next = worker->runNext;
        // All fields are written before post, whose queue lock makes them visible to the worker
        // before it takes the message.
        worker->job = job;
        worker->abortCode = &job->abortCode;
        worker->progress = slots ? slots + b : nullptr;
        worker->completion = completion;
        worker->threadCount = count;
        worker->threadIndex = b;
        worker->procedure = nullptr;
        worker->argument = nullptr;
        copyWorkName(worker, job->getName());
        copyCallerTag(worker);
        applyPriority(worker);
        topology.dealNode(worker->thread, s, k);
        if (!worker->post(kMsgRunJob)) {
            // worker still points at the one that did not get the message, so the loop below sets
            // it idle along with the rest.
            failure = kThreadManagerNoMemory;
            break;
        }
        ++started;
        worker = next;
    }
    // Workers reserved and not given the job are idle again.
    while (worker) {
        // Read first for the same reason: an idle worker can be claimed by another run
        // immediately.
        ThreadData* next = worker->runNext;
        worker->setState(kWorkerIdle);
        worker = next;
    }

    if (completion) {
        if (failure) {
            // Stop the workers already running and count off those that never
            // got the job.
            setAbortIfClear(&job->abortCode, failure);
            // With count 8 and 5 started, 3 are taken off. If the old value was 3 or less, all 5
            // had already finished and none is left to signal, so the caller sets the event
            // itself.
            if (CDLUtils::atomicRef(completion->remaining).fetch_sub(count - started) <=
                count - started)
                SetEvent(completion->event);
        }
        const bool pumps = progress && progress->pumpsMessages();
        for (;;) {
            // The count decides, not the event. The 200 ms limit on each wait also gives progress
            // and abort a regular turn when no signal comes.
            if (loadInt(&completion->remaining) <= 0) break;
            const DWORD woke = pumps ? MsgWaitForMultipleObjectsEx(1, &completion->event, 200, kRunWakeMask,
                                                                   MWMO_INPUTAVAILABLE)
                                     : WaitForSingleObject(completion->event, 200);
            if (woke == WAIT_OBJECT_0) {
                if (loadInt(&completion->remaining) <= 0) break;
                // A late signal of an earlier run of this record.
                ResetEvent(completion->event);
                continue;
            }
            if (!progress) continue;
            if (pumps) progress->update();
            if (slots) {
                // The job's own progress is the base: with 10 there and slots holding 3 and 4, 17
                // is reported.
                int sum = loadInt(&job->progress);
                for (int i = 0; i < count; ++i) sum += loadInt(slots + i);
                progress->setProgress(sum);
            }
            // Workers see the code through the pointer they were given. The loop still waits for
            // all of them, since they go on using the job and the slots until they stop.
            if (const int abort = progress->getAbort()) storeInt(&job->abortCode, abort);
        }
        EnterCriticalSection(&poolLock);
        // Released after the count reached 0, so no other run can be given a record that still has
        // workers to count.
        completion->inUse = 0;
        LeaveCriticalSection(&poolLock);
    }
    delete[] slots;

    if (progress) {
        progress->endThreads();
        progress->info(ProgressCallback::kLevelPool, "Threads completed\n");
        if (progress->pumpsMessages()) progress->update();
    }
    // A failed set-up takes precedence over any code that the workers or the callback stored
    // meanwhile.
    if (failure) storeInt(&job->abortCode, failure);
    return loadInt(&job->abortCode);
}

// Returns as soon as the message is queued, so procedure and argument must stay alive until the
// worker has finished with them.
int WinThreadManager::startThreadWithIndex(ThreadProcedure* procedure, void* argument, int threadIndex) {
    if (!procedure) {
        debugPrint("[WinThreadManager] startThread: no procedure\n");
        return kThreadManagerBadArgument;
    }
    ThreadData* worker = acquireThread(nullptr);
    if (!worker) return kThreadManagerNoThread;
    worker->procedure = procedure;
    worker->argument = argument;
    // Also tells the worker, should this be its last work, to skip the merge it makes after a
    // batch job.
    worker->job = nullptr;
    worker->abortCode = nullptr;
    worker->progress = nullptr;
    worker->completion = nullptr;
    worker->threadCount = 1;
    worker->threadIndex = threadIndex;
    copyWorkName(worker, procedure->getName());
    copyCallerTag(worker);
    applyPriority(worker);
    if (topology.affinityEnabled) {
        // Undo the node affinity of an earlier run.
        DWORD_PTR processMask = 0;
        DWORD_PTR systemMask = 0;
        if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask))
            SetThreadAffinityMask(worker->thread, processMask);
    }
    if (!worker->post(kMsgRunProcedure)) {
        // Nothing was queued, so the worker goes back to idle; otherwise it would stay reserved
        // and out of use.
        worker->setState(kWorkerIdle);
        debugPrint("[WinThreadManager] startThread: no memory for the message\n");
        return kThreadManagerNoMemory;
    }
    return kThreadManagerOk;
}

int WinThreadManager::startThread(ThreadProcedure* procedure, void* argument) {
    // Procedures started this way all report thread index 0.
    return startThreadWithIndex(procedure, argument, 0);
}

// Hands over the statistics, detaches the list of workers, asks each to quit, then waits for them
// in turn. The pool stays usable: later requests create new workers and completion records.
void WinThreadManager::terminateThreads(bool force) {
    EnterCriticalSection(&poolLock);
    const int count = workers.count();
    LeaveCriticalSection(&poolLock);
    debugPrint("[WinThreadManager] Terminating %i threads\n", count);

    if (getTracker()) {
        // Done before the swap empties workers, the list that the constructor gave to the base
        // class.
        collectOwnTags();
        collectWorkerTags();
        handAccumulatedToTracker();
    }

    // Take the workers out of the pool; new requests meanwhile get new ones.
    WorkerSequence ending;
    EnterCriticalSection(&poolLock);
    // The waiting below works on this private list without poolLock, so other threads can still
    // acquire workers during it.
    ending.swap(workers);
    LeaveCriticalSection(&poolLock);

    // Every worker is told first, so that they end together rather than one
    // after another.
    ending.forEach([](ThreadData*& worker) {
        if (worker) worker->post(kMsgQuit);
    });
    ending.forEach([force](ThreadData*& worker) {
        if (!worker) return;
        debugPrint("[WinThreadManager] Waiting for KGL thread to finish...\n");
        const DWORD start = GetTickCount();
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100
        // gives 512 ms.
        while (worker->getState() != kWorkerEnded && GetTickCount() - start < kTerminateTimeout) {
            if (!force) {
                MSG msg;
                // Handles messages while waiting, so a worker that sends one to a window of this
                // thread can complete the call and end.
                if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    TranslateMessage(&msg);
                    DispatchMessageA(&msg);
                }
            }
            Sleep(1);
        }
        if (worker->getState() == kWorkerEnded) {
            // After its state the worker only hands its statistics over and
            // returns; its thread holds no lock of ours meanwhile.
            if (worker->thread) WaitForSingleObject(worker->thread, INFINITE);
        } else {
            if (worker->workName[0])
                debugPrint("[WinThreadManager] Thread with name \"%s\" did not terminate for the timeout interval.\n",
                           worker->workName);
            else
                debugPrint("[WinThreadManager] Thread did not terminate for the timeout interval.\n");
            if (force) {
                TerminateThread(worker->thread, DWORD(-1));
                worker->setState(kWorkerEnded);
            }
            // Let go of the worker: it keeps its record alive through its own
            // reference and no longer reaches this pool.
            worker->tagData.enter();
            worker->manager = nullptr;
            worker->tagData.leave();
        }
        // Drops the pool's reference; the record is freed here if the thread has already dropped
        // its own.
        worker->dropReference();
        worker = nullptr;
    });
    ending.clear();

    EnterCriticalSection(&poolLock);
    // A runThreads call on another thread may still be waiting on its record and event, in which
    // case all the records are kept.
    const bool completionsFree = completions.findIf([](CompletionRecord& r) { return r.inUse != 0; }) == nullptr;
    if (completionsFree) {
        completions.forEach([](CompletionRecord& record) {
            if (record.event) CloseHandle(record.event);
            record.event = nullptr;
        });
        completions.clear();
    }
    LeaveCriticalSection(&poolLock);
    debugPrint("[WinThreadManager] All threads terminated\n");
}

// --- creation -------------------------------------------------------------------------

WinThreadManager* createThreadManager() {
    WinThreadManager* manager = new (std::nothrow) WinThreadManager(getGlobalMemoryTracker());
    if (!manager) debugPrint("[WinThreadManager] Could not allocate the thread manager\n");
    return manager;
}

// Deleting null does nothing. The destructor ends the workers without force, so it handles window
// messages of the calling thread while it waits.
void destroyThreadManager(WinThreadManager* manager) { delete manager; }

}  // namespace KUtils
