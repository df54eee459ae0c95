// The kd-tree: nodes, node pools, build, progress and the worker jobs.
#include "kelto_render_max/utils/cdl_kdtree.h"

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/cdl_parallel.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace CDLUtils {

using KUtils::Box;
using KUtils::Transform;
using KUtils::Vector;

namespace {

// Corners for an inverted box (min +1e20, max -1e20): the first point merged in by min and max
// replaces both.
const float kEmptyMin = 1e20f;
const float kEverything = 1e20f;

// Appends v; a failed growth leaves the array as it was.
template<class T>
bool appendKeeping(CdlArray<T*>& array, T* v) {
    // With a free slot setSize does not reallocate, so it cannot reach the failed growth that
    // would empty the array and lose the pointers already held.
    if (array.count < array.capacity) return array.setSize(array.count + 1, &v);
    // The larger block is built in a second array and swapped in only once complete. The old block
    // then leaves with grown's destructor. With the default divisor, a first append asks for 1 + 8
    // = 9 slots, so the next growth comes at the tenth element.
    CdlArray<T*> grown;
    grown.growDivisor = array.growDivisor;
    int want = array.count + 1;
    if (!grown.reserve(want, false)) return false;
    if (array.count > 0) std::memcpy(grown.data, array.data, sizeof(T*) * size_t(array.count));
    grown.data[array.count] = v;
    grown.count = want;
    std::swap(array.data, grown.data);
    std::swap(array.count, grown.count);
    std::swap(array.capacity, grown.capacity);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- rays

void CdlKDTree::KDRay::set(const Vector& o, const Vector& d, float nearT, float farT) {
    tmin = nearT;
    tmax = farT;
    origin = o;
    direction = d;
    for (int k = 0; k < 3; ++k) {
        // A zero component gives an infinity, which the clamp turns into 1e18 with the sign of the
        // zero. A finite value keeps 0 * inf from producing NaN in later products, and 1e18 times
        // a coordinate of 1e20 is 1e38, still within float range.
        float inv = 1.0f / d[k];
        if (inv > 1e18f)
            inv = 1e18f;
        else if (inv < -1e18f)
            inv = -1e18f;
        invDirection[k] = inv;
    }
}

void CdlKDTree::KDConeRay::setCone(const Vector& o, const Vector& d, float nearT, float farT, float base,
                                   float growth) {
    set(o, d, nearT, farT);
    baseRadius = base;
    radiusGrowth = growth;
    float lengthSq = KUtils::dot(d, d);
    // A zero-length direction gets 0 here instead of a division by zero.
    invLengthSq = lengthSq > 0 ? 1.0f / lengthSq : 0.0f;
}

// ---------------------------------------------------------------- controls

CdlKDTree::TraverseControl::~TraverseControl() = default;
// The default hooks change nothing: no item is skipped and no hit is rejected until a derived
// control overrides them.
void CdlKDTree::TraverseControl::enterLeaf() {}
bool CdlKDTree::TraverseControl::skipItem(int) { return false; }
bool CdlKDTree::TraverseControl::rejectHit(int, float, int) { return false; }

// ---------------------------------------------------------------- nodes

CdlKDTree::KDNode::KDNode()
    : split(0), count(0), list(nullptr), axis(kLeafAxis), mbKind(0), childrenMB(0), ownsList(1) {
    setEmptyBounds();
}

CdlKDTree::KDNode::~KDNode() { reset(); }

void CdlKDTree::KDNode::reset() {
    // Must run before axis and list are overwritten, since they decide whether there is a list to
    // delete. Inner nodes and leaves with ownsList 0 delete nothing, and a second reset finds a
    // null list.
    if (isLeaf() && ownsList && list) delete[] objects();
    count = 0;
    axis = kLeafAxis;
    list = nullptr;
}

void CdlKDTree::KDNode::setEmptyBounds() {
    bounds.pmin = Vector(kEmptyMin, kEmptyMin, kEmptyMin);
    bounds.pmax = Vector(-kEmptyMin, -kEmptyMin, -kEmptyMin);
}

// The base constructor has already set mbKind to 0, so this assignment has to follow it.
CdlKDTree::MBNode::MBNode() { mbKind = 1; }

// ---------------------------------------------------------------- pools

template<class NodeT>
NodeT* CdlKDTree::NodePool<NodeT>::take(int n) {
    // The nodes of one request are adjacent, so a request larger than a whole block cannot be met.
    if (n <= 0 || n > kPoolBlockNodes) return nullptr;
    lock.enter();
    KUtils::CriticalSectionGuard guard(lock);
    // The request must fit in the current block. If it does not, the remaining nodes of that block
    // stay unused until destroy, and a new block is started. Existing blocks do not move, so node
    // pointers already handed out remain valid.
    if (used + n > kPoolBlockNodes) {
        NodeT* block;
        if (!newArray(block, size_t(kPoolBlockNodes))) return nullptr;
        // The block is recorded before it becomes current. If that fails it is deleted here,
        // because destroy frees only the blocks in the list.
        if (!appendKeeping(blocks, block)) {
            delete[] block;
            return nullptr;
        }
        current = block;
        used = 0;
    }
    NodeT* nodes = current + used;
    used += n;
    return nodes;
}

template<class NodeT>
void CdlKDTree::NodePool<NodeT>::destroy() {
    // Deleting a block runs every node's destructor, used or not, which also releases the index
    // lists owned by its leaves.
    for (int i = 0; i < blocks.count; ++i) delete[] blocks.data[i];
    blocks.freeData();
    // Marks the pool as full, so the next take allocates a block instead of using the null current
    // pointer.
    used = kPoolBlockNodes;
    current = nullptr;
}

CdlKDTree::KDNode* CdlKDTree::allocNodes(int n) { return kdPool.take(n); }
CdlKDTree::MBNode* CdlKDTree::allocMBNodes(int n) { return mbPool.take(n); }

// The next pair of a run's nodes (next, left), refilled with kRunNodes from
// the pool when fewer than two are left; null when memory ran out.
template<class NodeT>
static NodeT* takeRunPair(CdlKDTree::NodePool<NodeT>& pool, NodeT*& next, int& left) {
    // Fetching kRunNodes at once enters the pool lock once per batch rather than once per pair.
    // The run itself has no lock, so each thread needs its own. After a failure left is 0, and the
    // next call asks the pool again.
    if (left < 2) {
        next = pool.take(CdlKDTree::kRunNodes);
        left = next ? CdlKDTree::kRunNodes : 0;
        if (!next) return nullptr;
    }
    NodeT* pair = next;
    next += 2;
    left -= 2;
    return pair;
}

CdlKDTree::KDNode* CdlKDTree::takePair(NodeRun* run) {
    if (!run) return allocNodes(2);
    return takeRunPair(kdPool, run->kd, run->kdLeft);
}

CdlKDTree::MBNode* CdlKDTree::takeMBPair(NodeRun* run) {
    if (!run) return allocMBNodes(2);
    return takeRunPair(mbPool, run->mb, run->mbLeft);
}

// ---------------------------------------------------------------- worker job

CdlKDTree::MTDivide::MTDivide(KDNode* divided, CdlKDTree* owner, int at)
    : node(divided), tree(owner), depth(at), busy(1), event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CdlKDTree::MTDivide::~MTDivide() {
    if (event) CloseHandle(event);
}

void CdlKDTree::MTDivide::run(void*) {
    NodeRun nodes;
    tree->divideNode(*node, depth, &nodes);
    // The waiter may destroy this object once the event is set.
    HANDLE done = event;
    // The release store pairs with the acquire loads in divideChildren: a thread that reads 0 also
    // sees the finished subtree.
    CDLUtils::atomicRef(busy).store(0, std::memory_order_release);
    if (done) SetEvent(done);
}

const char* CdlKDTree::MTDivide::getName() { return "CdlKDTree::MTDivide"; }

// ---------------------------------------------------------------- tree

CdlKDTree::CdlKDTree()
    : stateFlags(0),
      pointsIndex(nullptr),
      errorFlags(0),
      progressTotal(0),
      parallelDepth(-1),
      objectData(nullptr),
      threadManager(nullptr) {}

CdlKDTree::~CdlKDTree() { clear(); }

// getBox and getPoint are defined through each other, so a derived tree must override at least
// one; with neither, the calls recurse without end. From a point the box has zero size; from a box
// the point is its centre, for example 0 and 2 give 1.
void CdlKDTree::getBox(int index, Box& out) {
    Vector p;
    getPoint(p, index);
    out.pmin = p;
    out.pmax = p;
}

void CdlKDTree::getPoint(Vector& out, int index) {
    Box b;
    getBox(index, b);
    out = (b.pmin + b.pmax) * 0.5f;
}

float CdlKDTree::distanceSq(int index, const Vector& point) {
    Vector q;
    getPoint(q, index);
    Vector d = q - point;
    return KUtils::dot(d, d);
}

void CdlKDTree::getTransform(int, Transform&) {}
int CdlKDTree::intersect(int, KDRay&, float) { return 0; }
void CdlKDTree::getNormal(Vector& out, int, const Vector&) { out = Vector(1, 0, 0); }
// Zero lets the build continue; any other result makes the caller set the abort flag.
int CdlKDTree::progress(uint32_t) { return 0; }
bool CdlKDTree::getTriangle(int, Vector&, Vector&, Vector&) { return false; }

void CdlKDTree::setAborted() {
    CDLUtils::atomicRef(stateFlags).fetch_or(uint32_t(kAborted), std::memory_order_acq_rel);
}

void CdlKDTree::markOutOfMemory() {
    // The error is recorded before the abort, so a thread that acquires the abort flag can also
    // see its cause. build reads this flag to tell exhausted memory from an abort requested by
    // progress.
    CDLUtils::atomicRef(errorFlags).fetch_or(uint32_t(kErrorOutOfMemory), std::memory_order_acq_rel);
    setAborted();
}

void CdlKDTree::clear() {
    // The pools go first, while pointsIndex still exists. root.reset must come before ownsList
    // returns to 1: in a points build the root's list is pointsIndex, and it would otherwise be
    // deleted twice. errorFlags is left alone, so a failed build can still be queried after its
    // own clear.
    kdPool.destroy();
    mbPool.destroy();
    root.reset();
    root.childrenMB = 0;
    root.ownsList = 1;
    root.split = 0;
    root.planePoint = Vector();
    root.planeNormal = Vector();
    root.setEmptyBounds();
    delete[] pointsIndex;
    pointsIndex = nullptr;
    objectData = nullptr;
    threadManager = nullptr;
    CDLUtils::atomicRef(stateFlags).store(0u, std::memory_order_release);
}

int CdlKDTree::addProgress(int n) {
    // In a parallel build workers only add to the total and get 0 back even after an abort; they
    // have to read isAborted themselves. The progress hook is left to the thread that called
    // build.
    if (parallelDepth >= 0) {
        progressLock.enter();
        progressTotal += uint32_t(n);
        progressLock.leave();
        return 0;
    }
    progressTotal += uint32_t(n);
    if (!isAborted() && progress(progressTotal) != 0) setAborted();
    return isAborted() ? 1 : 0;
}

void CdlKDTree::divideNode(KDNode& node, int depth, NodeRun* run) {
    uint32_t flags = getFlags();
    if (flags & kMotionBlur)
        node.DivideMB(*this, depth, run);
    else if (flags & kPoints)
        node.DivideP(*this, depth, run);
    else
        node.Divide(*this, depth, run);
}

void CdlKDTree::divideChildren(KDNode& node, int depth, NodeRun* run) {
    KDNode* lower = node.child(0);
    KDNode* upper = node.child(1);
    if (depth > parallelDepth || !threadManager) {
        divideNode(*lower, depth + 1, run);
        divideNode(*upper, depth + 1, run);
        return;
    }
    // Both jobs live on this stack frame, so the function may not return until each has finished.
    // They do not use the caller's run, because each job creates its own in MTDivide::run.
    MTDivide lowerJob(lower, this, depth + 1);
    MTDivide upperJob(upper, this, depth + 1);
    MTDivide* jobs[2] = {&lowerJob, &upperJob};
    bool started[2];
    // Without an event there would be nothing to wait on, so such a job is not handed to a worker.
    for (int i = 0; i < 2; ++i) started[i] = jobs[i]->event && threadManager->startThread(jobs[i], nullptr) == 0;
    // A job that no worker took runs here.
    for (int i = 0; i < 2; ++i)
        if (!started[i]) jobs[i]->run(nullptr);

    if (depth == 0) {
        for (;;) {
            bool done = true;
            // The events are manual-reset: a job that has finished satisfies the wait again in
            // later rounds while the other still runs. With both running, a round takes about 2 *
            // 50 = 100 ms, which paces the progress calls.
            for (int i = 0; i < 2; ++i)
                if (started[i] && WaitForSingleObject(jobs[i]->event, 50) != WAIT_OBJECT_0) done = false;
            if (done) break;
            bool busy = CDLUtils::atomicRef(lowerJob.busy).load(std::memory_order_acquire) != 0 ||
                        CDLUtils::atomicRef(upperJob.busy).load(std::memory_order_acquire) != 0;
            if (busy && !isAborted()) {
                // The total is copied under the lock and the hook called outside it, so a slow
                // hook does not hold up workers in addProgress. After an abort the hook is no
                // longer called, but the waiting goes on.
                progressLock.enter();
                uint32_t total = progressTotal;
                progressLock.leave();
                if (progress(total) != 0) setAborted();
            }
        }
    } else {
        for (int i = 0; i < 2; ++i) {
            if (!started[i]) continue;
            if (WaitForSingleObject(jobs[i]->event, INFINITE) != WAIT_OBJECT_0) {
                while (CDLUtils::atomicRef(jobs[i]->busy).load(std::memory_order_acquire) != 0) Sleep(1);
            }
        }
    }
}

bool CdlKDTree::build(int count, bool motionBlur, bool parallel, bool points) {
    clear();
    if (count < 0) {
        logPrintf("[ERROR] CdlKDTree::build with a negative object count %d\n", count);
        return false;
    }
    uint32_t flags = 0;
    if (motionBlur)
        flags |= kMotionBlur;
    else if (points)
        flags |= kPoints;
    CDLUtils::atomicRef(stateFlags).store(flags, std::memory_order_release);

    int32_t* list;
    if (!newArray(list, size_t(count))) return false;
    for (int i = 0; i < count; ++i) list[i] = i;
    root.list = list;
    root.count = count;
    // In a points build pointsIndex owns this list and clear deletes it; otherwise the root owns
    // it while it is a leaf.
    root.ownsList = (flags & kPoints) ? 0 : 1;
    if (flags & kPoints) pointsIndex = list;

    progressTotal = 0;
    CDLUtils::atomicRef(errorFlags).store(0u, std::memory_order_release);
    parallelDepth = -1;
    threadManager = nullptr;
    if (parallel) {
        KUtils::WinThreadManager* manager = getGlobalThreadManager();
        int n = manager ? KUtils::getDefaultThreadCount() : 0;
        if (n > 1) {
            int halvings = 0;
            while (n > 1) {
                n /= 2;
                ++halvings;
            }
            // Depths 0 to parallelDepth hand out both children. 8 threads halve three times,
            // giving 2, so up to 2^3 = 8 subtrees start at depth 3; 6 threads halve twice (6, 3,
            // 1), giving 1 and up to 4 subtrees.
            parallelDepth = halvings - 1;
            threadManager = manager;
        }
    }

    root.bounds.pmin = Vector(-kEverything, -kEverything, -kEverything);
    root.bounds.pmax = Vector(kEverything, kEverything, kEverything);

    // The object data, fetched on this thread in index order.
    CdlArray<Transform> transforms;
    // Only the array for the chosen mode is filled. objectData borrows its block, so it has to be
    // cleared before these locals are destroyed. With count 0 setSize succeeds without allocating
    // and objectData stays null.
    CdlArray<Vector> pointData;
    CdlArray<Box> boxes;
    if (flags & kMotionBlur) {
        if (!transforms.setSize(count, nullptr, true)) {
            clear();
            return false;
        }
        for (int i = 0; i < count; ++i) getTransform(i, transforms.data[i]);
        objectData = transforms.data;
    } else if (flags & kPoints) {
        if (!pointData.setSize(count, nullptr, true)) {
            clear();
            return false;
        }
        for (int i = 0; i < count; ++i) getPoint(pointData.data[i], i);
        objectData = pointData.data;
    } else {
        if (!boxes.setSize(count, nullptr, true)) {
            clear();
            return false;
        }
        for (int i = 0; i < count; ++i) getBox(i, boxes.data[i]);
        objectData = boxes.data;
    }

    NodeRun nodes;
    divideNode(root, 0, &nodes);
    objectData = nullptr;

    // A parallel build asks the hook at least once, as a serial one does.
    if (parallelDepth >= 0 && !isAborted() && progress(progressTotal) != 0) setAborted();
    threadManager = nullptr;

    // Only exhausted memory fails the build here. After an abort by progress the tree is kept,
    // build returns true, and kAborted stays set beside kBuilt.
    if (getErrorFlags() & kErrorOutOfMemory) {
        clear();
        return false;
    }
    if (count > 0) {
        Vector diagonal = root.bounds.pmax - root.bounds.pmin;
        // The margin scales with the scene: extents 3, 4 and 0 have a diagonal of 5 and a pad of
        // 5e-5, so even the flat axis gains a thickness of 1e-4.
        float pad = 1e-5f * std::sqrt(KUtils::dot(diagonal, diagonal));
        root.bounds.pmin = root.bounds.pmin - Vector(pad, pad, pad);
        root.bounds.pmax = root.bounds.pmax + Vector(pad, pad, pad);
    }
    // Set last, with release order, so a thread that acquires the flags and finds kBuilt also sees
    // the finished nodes and bounds.
    CDLUtils::atomicRef(stateFlags).fetch_or(uint32_t(kBuilt), std::memory_order_acq_rel);
    return true;
}

// The pool's member templates are defined in this source file, so both node types are instantiated
// here for other files to link against.
template struct CdlKDTree::NodePool<CdlKDTree::KDNode>;
template struct CdlKDTree::NodePool<CdlKDTree::MBNode>;

}  // namespace CDLUtils
