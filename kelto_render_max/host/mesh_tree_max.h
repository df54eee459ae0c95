// A triangle-mesh copy of a host node with a kd-tree over its faces, for
// rays and inside tests against the volume cutter and the particle glass
// object. The tree hangs off its node as a dependent (one per node and
// mode), lives in the host heap and goes with the node.
//
// Update runs on preparing threads, serialised per tree; the queries run on
// render threads after it. Readers that may meet an Update of another
// preparation hold readLock() while they query.
#pragma once

#include "kelto_render_max/utils/cdl_kdtree.h"
#include "platform/max/max_sdk.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

class MeshTreeMax : public CDLUtils::CdlKDTree, public ReferenceTarget {
public:
    static Class_ID classID() { return Class_ID(0x18071679, 0x145247eb); }
    // State flag: the mesh copy must be rebuilt.
    static const uint32_t kOutOfDate = 0x2;
    // Modes of the trees that the shaders hang off a node: a node used both
    // as a volume's cutter and as a particle glass object keeps two trees.
    static const int kModeCutter = 1;
    static const int kModeGlass = 2;

    // The node's tree of this mode; with create, a new one when it has none.
    // Null for a null node, without create, or when memory runs out.
    static MeshTreeMax* get(INode* node, bool create, int mode);

    // Rebuilds the mesh copy and the tree unless the copy is up to date and
    // valid at t. True after a rebuild; false when nothing was to be done or
    // memory ran out (the tree is then empty).
    bool Update(TimeValue t);

    // The last rebuild ran out of memory (the tree is empty).
    bool buildFailed() const { return buildFailed_; }
    int mode() const { return mode_; }
    bool isOutOfDate() const { return (state_.load(std::memory_order_acquire) & kOutOfDate) != 0; }
    void markOutOfDate() { state_.fetch_or(kOutOfDate, std::memory_order_acq_rel); }
    Interval validity() const { return validity_; }
    int faceCount() const { return faceCount_; }
    Mesh& mesh() { return mesh_; }
    INode* node() const { return node_; }
    // Shared against Update. A waiting Update goes before new readers.
    std::shared_lock<std::shared_mutex> readLock() const {
        std::lock_guard<std::mutex> turn(gate_);
        return std::shared_lock<std::shared_mutex>(lock_);
    }

    // Host reference target.
    Class_ID ClassID() override { return classID(); }
    SClass_ID SuperClassID() override { return REF_TARGET_CLASS_ID; }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? node_ : nullptr; }
    RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle target, PartID& part, RefMessage message,
                               BOOL propagate) override;

    // The faces as kd-tree objects.
    void getBox(int index, KUtils::Box& out) override;
    float distanceSq(int index, const KUtils::Vector& point) override;
    int intersect(int index, KDRay& ray, float time) override;
    void getNormal(KUtils::Vector& out, int index, const KUtils::Vector& hit) override;
    bool getTriangle(int index, KUtils::Vector& a, KUtils::Vector& b, KUtils::Vector& c) override;
    ~MeshTreeMax() override;

    // One face as the queries read it, made at build time.
    struct FaceData {
        KUtils::Vector v[3];
        KUtils::Vector normal;  // (v1 - v0) x (v2 - v0)
        float invNormalSq;      // 1 / |normal|^2, 0 for a degenerate face
        uint32_t edgeFlags;     // bit k: edge k is evaluated from its other end
    };

protected:
    void SetReference(int i, RefTargetHandle target) override;

private:
    explicit MeshTreeMax(int mode);
    bool rebuild(TimeValue t);
    // Barycentric weights of a point in the face's plane.
    void weights(const FaceData& f, const KUtils::Vector& p, float w[3]) const;

    std::atomic<uint32_t> state_;
    Interval validity_;
    Mesh mesh_;
    int faceCount_;
    FaceData* faces_;
    INode* node_;
    int mode_;
    bool buildFailed_ = false;
    mutable std::shared_mutex lock_;
    mutable std::mutex gate_;  // held by Update throughout, taken by readers to enter
};
