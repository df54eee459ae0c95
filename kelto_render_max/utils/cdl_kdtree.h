// The library's kd-tree. A derived class owns the objects and describes them
// through the virtual getters; the tree keeps object indices only. Three
// build variants: boxes split by axis planes, points partitioned in place,
// and moving objects given as oriented boxes (axis or oblique planes).
// Built once from one thread (optionally dividing subtrees on the global
// thread manager's workers), then read by any number of threads at once.
#pragma once

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/critical_section.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "platform/kelto/kutils_math.h"
#include "platform/win/win32_base.h"

#include <cstdint>

namespace CDLUtils {

class CdlKDTree {
public:
    // State flags.
    enum : uint32_t {
        kMotionBlur = 0x1,  // objects are transforms
        kPoints = 0x2,      // objects are points
        kBuilt = 0x4,
        kAborted = 0x8,  // the progress hook asked to stop (or memory ran out)
    };
    // Error flags.
    enum : uint32_t { kErrorOutOfMemory = 0x2 };

    static const int kLeafAxis = -1;
    static const int kPlaneAxis = 3;
    static const int kPoolBlockNodes = 1024;
    // Progress units of a whole tree.
    static const int kFullProgress = 65536;
    // Fewer objects than these make a leaf.
    static const int kMinBoxSplit = 16;
    static const int kMinPointSplit = 32;
    // Nodes this deep stay leaves, so that no input recurses without bound.
    static const int kMaxDepth = 200;

    // One result of findNearest.
    struct PT {
        int index;
        float distSq;
    };

    // The ray of the ray queries. Distances are in units of direction (not
    // necessarily of unit length); queries shorten tmax as they find hits.
    struct KDRay {
        float tmin;
        float tmax;
        KUtils::Vector origin;
        KUtils::Vector direction;
        // 1 / direction per component, clamped to [-1e18, 1e18].
        KUtils::Vector invDirection;

        // Fills every field, the inverse direction included.
        void set(const KUtils::Vector& o, const KUtils::Vector& d, float nearT, float farT);
    };

    // The ray of nearestOnRay: a cone of radius baseRadius + radiusGrowth * t
    // around the ray.
    struct KDConeRay : KDRay {
        float baseRadius;
        float radiusGrowth;
        // 1 / |direction|^2.
        float invLengthSq;

        // set() plus the cone; invLengthSq from the direction (0 for a zero one).
        void setCone(const KUtils::Vector& o, const KUtils::Vector& d, float nearT, float farT, float base,
                     float growth);
    };

    // Query filter. The base filters nothing.
    class TraverseControl {
    public:
        virtual ~TraverseControl();            // 0
        // Once per leaf that a ray query enters.
        virtual void enterLeaf();              // 1
        // True excludes the object from the query.
        virtual bool skipItem(int index);      // 2
        // True discards a hit just found. code: the hit code in firstHit, the
        // bit pattern of the float squared distance from the axis in
        // nearestOnRay.
        virtual bool rejectHit(int index, float distance, int code);  // 3
    };

    // Skips one object (the surface a ray starts from).
    class Skip : public TraverseControl {
    public:
        explicit Skip(int skipIndex) : index(skipIndex) {}
        bool skipItem(int i) override { return i == index; }
        int index;
    };

    class MBNode;
    struct NodeRun;

    class KDNode {
    public:
        // Coordinate of the axis plane of an interior node.
        float split;
        // Object indices of a leaf.
        int32_t count;
        // A leaf's int32 object indices, or an interior node's first child
        // (the lower child, then the upper child, adjacent).
        void* list;
        KUtils::Box bounds;
        // 0, 1, 2 axis plane; 3 oblique plane (MBNode); negative: leaf.
        int8_t axis;
        // 1 in an MBNode.
        uint8_t mbKind;
        // 1 when the children are MBNodes.
        uint8_t childrenMB;
        // 1 when a leaf's list is its own heap block.
        uint8_t ownsList;

        KDNode();
        ~KDNode();
        KDNode(const KDNode&) = delete;
        KDNode& operator=(const KDNode&) = delete;

        bool isLeaf() const { return axis < 0; }
        int32_t* objects() const { return static_cast<int32_t*>(list); }
        // Child 0 (lower) or 1 (upper) of an interior node.
        inline KDNode* child(int i) const;

        // The nearest object that intersect reports within [tmin, tmax], or
        // -1; stores its code when hitCode is given; tmax is left at the hit.
        int firstHit(CdlKDTree& tree, KDRay& ray, TraverseControl* control, float time, int* hitCode) const;
        // The object whose point lies in the cone with the smallest distance
        // along the ray in (tmin, tmax], or -1; tmax is left at it.
        int nearestOnRay(CdlKDTree& tree, KDConeRay& ray, TraverseControl* control) const;
        // Slab test of the ray against the bounds (with a small tolerance).
        bool rayHitsBox(const KDRay& ray) const;
        // Whether the cone may reach a point of the bounds within [tmin, tmax]
        // (never false when it does).
        bool coneHitsBox(const KDConeRay& ray) const;

        // Recursive division of this node (boxes, moving objects, points).
        // run: the dividing thread's nodes (null: straight from the pools).
        void Divide(CdlKDTree& tree, int depth, NodeRun* run = nullptr);
        void DivideMB(CdlKDTree& tree, int depth, NodeRun* run = nullptr);
        void DivideP(CdlKDTree& tree, int depth, NodeRun* run = nullptr);
        // The end of every division: this node becomes the interior node over
        // children (a pair of MBNodes when mbChildren), split on splitAxis
        // (the caller has set the plane), and the children are divided in turn.
        void becomeInterior(CdlKDTree& tree, void* children, bool mbChildren, int splitAxis, int depth,
                            NodeRun* run);

        void setEmptyBounds();
        // Frees an owned leaf list; count 0, leaf, no list.
        void reset();
    };

    // Nodes that one dividing thread takes from the pools kRunNodes at a
    // time, so that a subtree divided on one thread lies together in memory.
    struct NodeRun {
        KDNode* kd = nullptr;
        int kdLeft = 0;
        MBNode* mb = nullptr;
        int mbLeft = 0;
    };
    static const int kRunNodes = 128;

    // A node that can split by an oblique plane: the upper side is where
    // (p - planePoint) . planeNormal > 0.
    class MBNode : public KDNode {
    public:
        KUtils::Vector planePoint;
        KUtils::Vector planeNormal;
        MBNode();
    };

    // Divides one subtree on a worker thread.
    class MTDivide : public KUtils::ThreadProcedure {
    public:
        MTDivide(KDNode* node, CdlKDTree* tree, int depth);
        ~MTDivide() override;
        MTDivide(const MTDivide&) = delete;
        MTDivide& operator=(const MTDivide&) = delete;
        void run(void* argument) override;
        const char* getName() override;

        KDNode* node;
        CdlKDTree* tree;
        int32_t depth;
        // 1 until the division returned.
        volatile int32_t busy;
        // Manual reset, set when the division returned (null when it could
        // not be created).
        HANDLE event;
    };

    CdlKDTree();
    CdlKDTree(const CdlKDTree&) = delete;
    CdlKDTree& operator=(const CdlKDTree&) = delete;

    // Object description, in slot order. getBox and getPoint are defined by
    // each other: a derived class overrides at least one.
    virtual void getBox(int index, KUtils::Box& out);                         // 0: zero-size box at getPoint
    virtual void getPoint(KUtils::Vector& out, int index);                    // 1: centre of getBox
    virtual float distanceSq(int index, const KUtils::Vector& point);         // 2: from getPoint
    // Oriented box of a moving object: half axes m[0..2], centre offs.
    virtual void getTransform(int index, KUtils::Transform& out);             // 3: nothing
    // 0 when not hit in [tmin, tmax]; else a hit code (2: back of the
    // surface) with tmax set to the hit distance.
    virtual int intersect(int index, KDRay& ray, float time);                 // 4: 0
    virtual void getNormal(KUtils::Vector& out, int index, const KUtils::Vector& hit);  // 5: (1, 0, 0)
    // Build progress in 1/65536 of the tree; non-zero asks to stop.
    virtual int progress(uint32_t total);                                     // 6: 0
    virtual bool getTriangle(int index, KUtils::Vector& a, KUtils::Vector& b, KUtils::Vector& c);  // 7: false
    virtual ~CdlKDTree();                                                     // 8

    // Builds over objects 0 .. count-1: motionBlur selects transforms,
    // otherwise points selects points, otherwise boxes. parallel lets
    // subtrees be divided on the global thread manager. False when memory
    // ran out (or for a negative count); an aborted build returns true with
    // kAborted set and stays queryable.
    bool build(int count, bool motionBlur, bool parallel, bool points);
    // Frees every node and list; the tree is empty and unbuilt.
    void clear();

    // The leaf whose region holds the point (a point outside the tree ends
    // in a leaf too; an empty tree answers its root).
    KDNode& findLeaf(const KUtils::Vector& point);
    // Up to maxCount objects with distanceSq at most radius^2 (the nearest
    // ones when more qualify, unordered, each once even when it lies in
    // several leaves); answers how many.
    int findNearest(const KUtils::Vector& point, PT* results, int maxCount, float radius,
                    TraverseControl* control);
    // True when the first hit of a ray from the point along +Z is a back face.
    bool isInside(const KUtils::Vector& point, float time);

    // The root queries.
    int firstHit(KDRay& ray, TraverseControl* control, float time, int* hitCode) {
        return root.firstHit(*this, ray, control, time, hitCode);
    }
    int nearestOnRay(KDConeRay& ray, TraverseControl* control) { return root.nearestOnRay(*this, ray, control); }

    // Division helpers.
    int addProgress(int n);
    KDNode* allocNodes(int n);
    MBNode* allocMBNodes(int n);
    // A pair of adjacent nodes from the run (refilled from the pool), or
    // from the pool without a run; null when memory ran out.
    KDNode* takePair(NodeRun* run);
    MBNode* takeMBPair(NodeRun* run);

    uint32_t getFlags() const { return CDLUtils::atomicRef(stateFlags).load(std::memory_order_acquire); }
    bool isBuilt() const { return (getFlags() & kBuilt) != 0; }
    bool isAborted() const { return (getFlags() & kAborted) != 0; }
    uint32_t getErrorFlags() const { return CDLUtils::atomicRef(errorFlags).load(std::memory_order_acquire); }
    const KUtils::Box& getBounds() const { return root.bounds; }
    const MBNode& getRoot() const { return root; }

    // The running state of one findNearest.
    struct NearestState;

    template<class NodeT>
    struct NodePool {
        KUtils::CriticalSection lock;
        CdlArray<NodeT*> blocks;
        int used = kPoolBlockNodes;
        NodeT* current = nullptr;

        // n adjacent constructed nodes, or null.
        NodeT* take(int n);
        // Destroys every node and frees the blocks.
        void destroy();
    };

    uint32_t stateFlags;
    MBNode root;
    KUtils::CriticalSection progressLock;
    NodePool<KDNode> kdPool;
    NodePool<MBNode> mbPool;
    // A point tree's index array, shared by all its leaves.
    int32_t* pointsIndex;
    uint32_t errorFlags;
    uint32_t progressTotal;
    // -1: no parallel division; else the deepest depth whose children are
    // divided on worker threads.
    int32_t parallelDepth;
    // The boxes or transforms (by object index) or the points (in the order
    // of the points index array) of the running build.
    void* objectData;
    // The manager of the running parallel build.
    KUtils::ThreadManager* threadManager;

private:
    friend class KDNode;
    friend class MTDivide;

    void divideNode(KDNode& node, int depth, NodeRun* run);
    // Divides both children of node at depth + 1 (on workers down to the
    // parallel depth).
    void divideChildren(KDNode& node, int depth, NodeRun* run);
    void setAborted();
    // Error bit 1 and the abort bit (the caller logs which allocation failed).
    void markOutOfMemory();
    void nearest(const KDNode& node, const KUtils::Vector& p, NearestState& state);
};

inline CdlKDTree::KDNode* CdlKDTree::KDNode::child(int i) const {
    if (childrenMB) return static_cast<MBNode*>(list) + i;
    return static_cast<KDNode*>(list) + i;
}

}  // namespace CDLUtils
