// The worker-thread pool: the renderer SDK's abstract ThreadManager interface
// and its implementation on Windows threads, WinThreadManager.
#pragma once

#include <cstdint>

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/critical_section.h"
#include "kelto_render_max/utils/memory_tracked.h"
#include "kelto_render_max/utils/sequence_st.h"
#include "kelto_render_max/utils/step_table.h"
#include "platform/win/win32_threads.h"

namespace KUtils {

class ProgressCallback;
class MemoryTracker;
class WinThreadManager;

// Results of the pool's start and run calls besides 0 (success) and the abort
// codes of a job.
enum ThreadManagerResult : int {
    kThreadManagerOk = 0,
    // A worker could not be created (record or thread).
    kThreadManagerNoThread = -1,
    // Bookkeeping memory of the pool ran out.
    kThreadManagerNoMemory = -2,
    // A null procedure or job, or a negative count.
    kThreadManagerBadArgument = -3,
};

// Upper bound of the default worker count and of one run's thread count.
const int kMaxPoolThreads = 1024;

// A unit of work of startThread / startThreadWithIndex.
class ThreadProcedure {
public:
    virtual ~ThreadProcedure();                 // 0
    virtual void run(void* argument) = 0;       // 1
    // A non-null name is given to the worker thread before run.
    virtual const char* getName();              // 2: null
};

// A unit of work of runThreads: every worker of a run calls run with the
// shared abort code, its progress slot, its index and the run's thread count.
// The abort code and the progress slot are shared with the waiting caller
// while the job runs: read and write them atomically (CDLUtils::atomicRef).
class PoolJob {
public:
    PoolJob();
    virtual ~PoolJob();                                                              // 0
    virtual void run(int* abortCode, int* progress, int threadIndex, int threadCount) = 0;  // 1
    virtual const char* getName();                                                   // 2: null

    // Base of the reported progress count.
    int progress;
    // Non-zero asks every worker to stop; also the result of runThreads.
    int abortCode;
};

// The pool interface. The slot order is a fixed contract shared with the
// import libraries that receive the pool.
class ThreadManager {
public:
    virtual ~ThreadManager();                                                         // 0
    virtual void terminateThreads(bool force) = 0;                                    // 1
    // Runs job on count workers (0: getDefaultThreadCount) and waits; answers
    // the job's abort code (a ThreadManagerResult when the run could not be
    // set up).
    virtual int runThreads(int count, PoolJob* job, ProgressCallback* progress, int countProgress) = 0;  // 2
    virtual void setThreadPriority(int priorityIndex) = 0;                            // 3
    // 0 when the procedure was handed to a worker, else a ThreadManagerResult.
    virtual int startThreadWithIndex(ThreadProcedure* procedure, void* argument, int threadIndex) = 0;  // 4
    virtual int startThread(ThreadProcedure* procedure, void* argument) = 0;          // 5
    virtual void setStackSize(int bytes) = 0;                                         // 6
    // The calling worker's thread index, -1 on other threads.
    virtual int getCurrentThreadIndex() = 0;                                          // 7
    virtual MemoryTrackerTagDataProvider* getMemoryTracked();                         // 8: null
};

// Completion of one runThreads call; reused by later calls.
struct CompletionRecord {
    volatile int remaining;
    HANDLE event;  // manual reset, made on first use
    int inUse;
};

// Worker states.
enum WorkerState : int {
    kWorkerIdle = 0,
    kWorkerRunning = 1,
    kWorkerEnded = 2,
    kWorkerReserved = 3,
    kWorkerCreating = 4,
};

// Worker message codes.
enum WorkerMessage : int {
    kMsgRunJob = 0x1000,
    kMsgQuit = 0x1001,
    kMsgRunProcedure = 0x1002,
};

// One worker. 128-byte aligned, never moved; freed when its last reference
// (the pool's or the worker thread's) is dropped.
struct alignas(128) ThreadData {
    struct QueueNode {
        int code;
        QueueNode* next;
    };
    typedef SequenceST<QueueNode, 100, 0, DefaultAllocator<QueueNode, IntCounter>> NodeSequence;

    // The worker's memory-data record.
    ThreadTagDataProvider tagData;
    PoolJob* job;
    int* abortCode;
    int* progress;
    int threadIndex;
    volatile int state;
    HANDLE thread;
    CompletionRecord* completion;
    int threadCount;
    // Cleared (under the record lock) when the pool lets go of a worker that
    // did not end in time.
    WinThreadManager* manager;
    ThreadProcedure* procedure;
    void* argument;
    // The name of the last work handed out, copied at hand-out: the job or
    // procedure may be gone when a worker that did not end is reported.
    char workName[64];
    // Message queue.
    NodeSequence nodes;
    QueueNode* head;
    QueueNode* tail;
    QueueNode* freeNodes;
    int nodeCount;
    HANDLE wake;  // auto reset
    CRITICAL_SECTION queueLock;
    volatile int refCount;
    // Next worker reserved for the same run (used by the run's caller only).
    ThreadData* runNext;
    // Set by a quit request, so that a quit is seen even when no queue node
    // could be allocated for it.
    volatile int quitPending;
    // Started procedures that have returned, counted once the worker is idle
    // again.
    volatile int proceduresDone;

    // A record with one reference, or null when memory, the event or the
    // first queue block is short.
    static ThreadData* create(WinThreadManager* manager);
    // The new count.
    int addReference();
    // Frees the record on the last reference.
    void dropReference();
    // Appends code under the queue lock and wakes the worker; false when no
    // queue node could be had (a quit is still delivered).
    bool post(int code);
    // The first message, or 0 when the queue is empty.
    int take();
    // Waits until the worker has finished more procedures than done (or has
    // ended), then drops a reference taken by holdCurrentWorker.
    void releaseAfterProcedure(int done);

    int getState() const { return CDLUtils::atomicRef(state).load(); }
    void setState(int s) { CDLUtils::atomicRef(state).store(s); }

private:
    ThreadData() = default;
    ~ThreadData() = default;
};

// NUMA nodes and processor groups of the machine, as the pool uses them.
struct ProcessorTopology {
    typedef BOOL (*GetNumaHighestNodeNumberFn)(PULONG highestNode);
    typedef BOOL (*GetNumaNodeProcessorMaskFn)(UCHAR node, PULONGLONG mask);
    typedef BOOL (*GetLogicalProcessorInformationExFn)(LOGICAL_PROCESSOR_RELATIONSHIP relation,
                                                       PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer,
                                                       PDWORD length);
    typedef BOOL (*SetThreadGroupAffinityFn)(HANDLE thread, const GROUP_AFFINITY* affinity,
                                             PGROUP_AFFINITY previous);

    struct NodeEntry {
        uint16_t group;
        uint64_t mask;
        // Usable processors of this node and of every node before it.
        int cumulative;
    };

    GetNumaHighestNodeNumberFn getNumaHighestNodeNumber;
    GetNumaNodeProcessorMaskFn getNumaNodeProcessorMask;
    GetLogicalProcessorInformationExFn getLogicalProcessorInformationEx;
    SetThreadGroupAffinityFn setThreadGroupAffinity;
    StepTable<NodeEntry> nodes;
    // False when KELTO_USE_THREAD_AFFINITY turned affinity off.
    bool affinityEnabled;
    int nonEmptyNodes;
    int totalProcessors;
    // -1 until detection ran, 0 when it found no table.
    int nodeCount;

    ProcessorTopology();
    // Reads KELTO_USE_THREAD_AFFINITY and KELTO_USE_CPU_GROUPS and resolves
    // the kernel32 entry points they allow.
    void resolveEntryPoints();
    // Fills the node table (when nodeCount is -1).
    void detect();
    // Gives thread the affinity of the node that processor counter s falls
    // into (node index k), then advances s, wrapping at the last node.
    void dealNode(HANDLE thread, int& s, int& k) const;
};

typedef SequenceST<ThreadData*, 10, 0, DefaultAllocator<ThreadData*, IntCounter>> WorkerSequence;
typedef MemoryTrackedDefaultImpl<ThreadData, kWorkerEnded, WorkerSequence> PoolMemoryTracked;

// The pool on Windows threads.
class WinThreadManager : public ThreadManager, public PoolMemoryTracked {
public:
    // Registers with tracker when it is not null.
    explicit WinThreadManager(MemoryTracker* tracker);
    ~WinThreadManager() override;

    void terminateThreads(bool force) override;
    int runThreads(int count, PoolJob* job, ProgressCallback* progress, int countProgress) override;
    void setThreadPriority(int priorityIndex) override;
    int startThreadWithIndex(ThreadProcedure* procedure, void* argument, int threadIndex) override;
    int startThread(ThreadProcedure* procedure, void* argument) override;
    void setStackSize(int bytes) override;
    int getCurrentThreadIndex() override;
    MemoryTrackerTagDataProvider* getMemoryTracked() override;

    // For a started procedure: the calling worker of this pool with one more
    // reference and, in done, its count of finished procedures; null on
    // other threads. The procedure's owner hands both to
    // releaseAfterProcedure before it frees the procedure, so that the
    // worker is free for new work by then.
    ThreadData* holdCurrentWorker(int* done);

    WinThreadManager(const WinThreadManager&) = delete;
    WinThreadManager& operator=(const WinThreadManager&) = delete;

    ProcessorTopology topology;
    WorkerSequence workers;
    SequenceST<CompletionRecord, 10, 0, DefaultAllocator<CompletionRecord, IntCounter>> completions;
    CRITICAL_SECTION poolLock;
    int priorityIndex;
    int stackSize;
    DWORD tlsSlot;

private:
    friend struct ThreadData;
    static void workerThreadProc(void* record);

    // A reserved worker (state 3), or null when none could be created.
    ThreadData* acquireThread(ProgressCallback* progress);
    CompletionRecord* acquireCompletion(int count);
    void applyPriority(ThreadData* worker);
    void releaseAllWorkers(bool force);
};

// The default worker count: KELTO_NUM_THREADS when it is a positive integer
// (at most kMaxPoolThreads), else the processors of all NUMA nodes or the
// system's processor count. Computed once per process.
int getDefaultThreadCount();

// A new pool registered with the renderer core's memory tracker, or null.
WinThreadManager* createThreadManager();
// Ends the pool's threads and frees it; null is ignored.
void destroyThreadManager(WinThreadManager* manager);

// Names the calling thread for the debugger.
void setThreadNameForDebugger(const char* name);

}  // namespace KUtils
