// Division of kd-tree nodes: boxes by axis planes, points by in-place
// partition, moving objects by axis or oblique planes.
//
// Every division puts an object into the child whose region it reaches under
// the descent rule of the queries: at an axis plane the lower child holds
// coordinates at most the split value and the upper child larger ones, so a
// point on the plane always lives in the lower child.
#include "kelto_render_max/utils/cdl_kdtree.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"

#include <cmath>
#include <cstring>

namespace CDLUtils {

using KUtils::Box;
using KUtils::Transform;
using KUtils::Vector;

namespace {

const int kProgressDepth = 8;
const int kDepthProgress = 256;

// Relative slack that keeps objects near an oblique plane or near the
// rounded corners of an oriented box on both sides.
const float kSlack = 4e-6f;

// The best plane so far of one division (plane -1: none yet).
struct Choice {
    int plane = -1;
    int larger = 0;
    float extent = 0;
};

// The candidate rule: the larger list must be clearly below the count,
// counting straddling objects against the split.
bool isCandidate(int lower, int upper, int count) {
    int larger = lower > upper ? lower : upper;
    int straddling = lower + upper - count;
    return larger < count - straddling / 8 - 2;
}

// Replaces the best choice when this one has a smaller larger list per
// extent (ties keep the earlier one).
void consider(Choice& best, int plane, int lower, int upper, int count, float extent) {
    if (!isCandidate(lower, upper, count)) return;
    int larger = lower > upper ? lower : upper;
    if (best.plane < 0 || double(larger) * best.extent < double(best.larger) * extent) {
        best.plane = plane;
        best.larger = larger;
        best.extent = extent;
    }
}

void intersectBounds(Box& bounds, const Box& with) {
    for (int k = 0; k < 3; ++k) {
        if (with.pmin[k] > bounds.pmin[k]) bounds.pmin[k] = with.pmin[k];
        if (with.pmax[k] < bounds.pmax[k]) bounds.pmax[k] = with.pmax[k];
    }
}

void emptyBox(Box& b) {
    b.pmin = Vector(1e20f, 1e20f, 1e20f);
    b.pmax = Vector(-1e20f, -1e20f, -1e20f);
}

void growBox(Box& b, const Vector& lo, const Vector& hi) {
    for (int k = 0; k < 3; ++k) {
        if (lo[k] < b.pmin[k]) b.pmin[k] = lo[k];
        if (hi[k] > b.pmax[k]) b.pmax[k] = hi[k];
    }
}

float maxAbs(const Vector& v) {
    float m = std::fabs(v.x);
    if (std::fabs(v.y) > m) m = std::fabs(v.y);
    if (std::fabs(v.z) > m) m = std::fabs(v.z);
    return m;
}

Vector cross(const Vector& a, const Vector& b) {
    return Vector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// Unit length, unless the vector is too short to divide by (zero stays zero).
Vector normalised(const Vector& v) {
    float length = std::sqrt(KUtils::dot(v, v));
    if (maxAbs(v) >= 1e18f * length) return v;
    return v * (1.0f / length);
}

Vector halfExtent(const Transform& t) {
    Vector h;
    for (int k = 0; k < 3; ++k) h[k] = std::fabs(t.m[0][k]) + std::fabs(t.m[1][k]) + std::fabs(t.m[2][k]);
    return h;
}

// Rounding slack of an oriented box's extent on axis k.
float axisSlack(const Vector& centre, const Vector& half, int k) {
    return kSlack * (std::fabs(centre[k]) + half[k]);
}

bool copyList(int32_t*& out, const int32_t* from, int n) {
    if (!newArray(out, size_t(n))) return false;
    if (n > 0) std::memcpy(out, from, sizeof(int32_t) * size_t(n));
    return true;
}

// The side lists of one division: for each candidate plane the objects that
// reach its lower side and those that reach its upper side, all in one block
// of 2 * planes * n indices (planes 0 to 2 the axis planes, 3 the oblique one).
struct SideLists {
    int32_t* block = nullptr;
    int32_t* lower[4] = {};
    int32_t* upper[4] = {};
    int lowerCount[4] = {0, 0, 0, 0};
    int upperCount[4] = {0, 0, 0, 0};

    bool allocate(int planes, int n) {
        if (!newArray(block, size_t(2 * planes) * size_t(n))) return false;
        for (int k = 0; k < planes; ++k) {
            lower[k] = block + size_t(2 * k) * size_t(n);
            upper[k] = block + size_t(2 * k + 1) * size_t(n);
        }
        return true;
    }
    void addLower(int plane, int32_t id) { lower[plane][lowerCount[plane]++] = id; }
    void addUpper(int plane, int32_t id) { upper[plane][upperCount[plane]++] = id; }
    // Weighs the three axis planes, each over the extent of the bounds.
    void considerAxes(Choice& best, int n, const Box& bounds) const {
        for (int k = 0; k < 3; ++k)
            consider(best, k, lowerCount[k], upperCount[k], n, bounds.pmax[k] - bounds.pmin[k]);
    }
    // Gives the lower and the upper child their own copies of the plane's
    // lists and the node's bounds; false when memory ran out (the children
    // are left untouched).
    template <class NodeT>
    bool giveTo(NodeT* children, int plane, const Box& bounds) const {
        int32_t* lowerList;
        int32_t* upperList = nullptr;
        if (!copyList(lowerList, lower[plane], lowerCount[plane]) ||
            !copyList(upperList, upper[plane], upperCount[plane])) {
            delete[] lowerList;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            NodeT& c = children[i];
            c.list = i == 0 ? lowerList : upperList;
            c.count = i == 0 ? lowerCount[plane] : upperCount[plane];
            c.ownsList = 1;
            c.bounds = bounds;
        }
        return true;
    }
};

}  // namespace

// Makes this node a leaf and counts its share of the progress.
static void finishLeaf(CdlKDTree& tree, CdlKDTree::KDNode& node, int depth) {
    node.axis = CdlKDTree::kLeafAxis;
    if (depth < kProgressDepth) tree.addProgress(CdlKDTree::kFullProgress >> depth);
}

void CdlKDTree::KDNode::becomeInterior(CdlKDTree& tree, void* children, bool mbChildren, int splitAxis,
                                       int depth, NodeRun* run) {
    list = children;
    count = 0;
    childrenMB = mbChildren ? 1 : 0;
    axis = int8_t(splitAxis);

    if (depth == kProgressDepth && tree.addProgress(kDepthProgress) != 0) return;
    tree.divideChildren(*this, depth, run);
}

void CdlKDTree::KDNode::Divide(CdlKDTree& tree, int depth, NodeRun* run) {
    // Objects exist only while the tree builds.
    if (tree.isAborted() || (count > 0 && !tree.objectData)) return;
    const Box* boxes = static_cast<const Box*>(tree.objectData);
    const int n = count;
    int32_t* ids = objects();

    Box objectBounds;
    emptyBox(objectBounds);
    double sum[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const Box& b = boxes[ids[i]];
        growBox(objectBounds, b.pmin, b.pmax);
        for (int k = 0; k < 3; ++k) sum[k] += double((b.pmin[k] + b.pmax[k]) * 0.5f);
    }
    intersectBounds(bounds, objectBounds);
    if (n < kMinBoxSplit || depth >= kMaxDepth) {
        finishLeaf(tree, *this, depth);
        return;
    }
    float splits[3];
    for (int k = 0; k < 3; ++k) splits[k] = float(sum[k] * (1.0 / n));

    SideLists sides;
    if (!sides.allocate(3, n)) {
        logPrintf("#Out of memory in CdlKDTree::KDNode::Divide 1\n");
        tree.markOutOfMemory();
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (tree.isAborted()) {
            delete[] sides.block;
            return;
        }
        const int32_t id = ids[i];
        const Box& b = boxes[id];
        for (int k = 0; k < 3; ++k) {
            // Every object lands on some side, also an inverted or NaN box.
            const bool low = !(b.pmin[k] > splits[k]);
            if (low) sides.addLower(k, id);
            if (b.pmax[k] > splits[k] || !low) sides.addUpper(k, id);
        }
    }

    Choice best;
    sides.considerAxes(best, n, bounds);
    if (best.plane < 0) {
        delete[] sides.block;
        finishLeaf(tree, *this, depth);
        return;
    }

    KDNode* children = tree.takePair(run);
    if (!children) {
        delete[] sides.block;
        logPrintf("#Out of memory in CdlKDTree::KDNode::Divide 2\n");
        tree.markOutOfMemory();
        return;
    }
    const int a = best.plane;
    const bool given = sides.giveTo(children, a, bounds);
    delete[] sides.block;
    if (!given) {
        logPrintf("#Out of memory in CdlKDTree::KDNode::Divide 3\n");
        tree.markOutOfMemory();
        return;
    }
    split = splits[a];
    children[0].bounds.pmax[a] = split;
    children[1].bounds.pmin[a] = split;

    if (ownsList) delete[] ids;
    becomeInterior(tree, children, false, a, depth, run);
}

void CdlKDTree::KDNode::DivideP(CdlKDTree& tree, int depth, NodeRun* run) {
    // Objects exist only while the tree builds.
    if (tree.isAborted() || (count > 0 && !tree.objectData)) return;
    const int n = count;
    int32_t* ids = objects();
    // The points are kept in the order of the index array and partitioned
    // with it, so that every pass reads them one after another.
    Vector* points = static_cast<Vector*>(tree.objectData) + (ids - tree.pointsIndex);

    emptyBox(bounds);
    double sum[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const Vector& p = points[i];
        growBox(bounds, p, p);
        for (int k = 0; k < 3; ++k) sum[k] += double(p[k]);
    }
    const Vector& lo = bounds.pmin;
    const Vector& hi = bounds.pmax;
    double diagonalSq = 0, scale = 1;
    for (int k = 0; k < 3; ++k) {
        double e = double(hi[k]) - double(lo[k]);
        diagonalSq += e * e;
        scale += double(lo[k]) * double(lo[k]);
    }
    const bool degenerate = scale * 1e-10 > diagonalSq;
    if (n < kMinPointSplit || degenerate || depth >= kMaxDepth) {
        finishLeaf(tree, *this, depth);
        return;
    }

    int a = 0;
    float extents[3];
    for (int k = 0; k < 3; ++k) extents[k] = std::fabs(hi[k] - lo[k]);
    if (extents[1] > extents[0]) a = 1;
    if (extents[2] > extents[a]) a = 2;
    const float splitValue = float(sum[a] * (1.0 / n));

    // Lower part: coordinates at most the split value, as the descent has it.
    int i = 0, j = n - 1;
    for (;;) {
        while (i <= j && !(points[i][a] > splitValue)) ++i;
        while (i <= j && points[j][a] > splitValue) --j;
        if (i >= j) break;
        if (tree.isAborted()) return;
        int32_t t = ids[i];
        ids[i] = ids[j];
        ids[j] = t;
        Vector q = points[i];
        points[i] = points[j];
        points[j] = q;
        ++i;
        --j;
    }
    const int lowerCount = i;
    if (lowerCount == 0 || lowerCount == n) {
        logPrintf("#error in tree division n:%d \n", n);
        axis = kLeafAxis;
        return;
    }

    KDNode* children = tree.takePair(run);
    if (!children) {
        logPrintf("#Out of memory in CdlKDTree::KDNode::DivideP\n");
        tree.markOutOfMemory();
        return;
    }
    children[0].list = ids;
    children[0].count = lowerCount;
    children[1].list = ids + lowerCount;
    children[1].count = n - lowerCount;
    // The children's regions until their own division tightens them, so that
    // a division that stops early still finds every point.
    for (int c = 0; c < 2; ++c) {
        children[c].ownsList = 0;
        children[c].bounds = bounds;
    }
    children[0].bounds.pmax[a] = splitValue;
    children[1].bounds.pmin[a] = splitValue;

    split = splitValue;
    becomeInterior(tree, children, false, a, depth, run);
}

void CdlKDTree::KDNode::DivideMB(CdlKDTree& tree, int depth, NodeRun* run) {
    // Objects exist only while the tree builds.
    if (tree.isAborted() || (count > 0 && !tree.objectData)) return;
    const Transform* transforms = static_cast<const Transform*>(tree.objectData);
    const int n = count;
    int32_t* ids = objects();

    Box objectBounds;
    emptyBox(objectBounds);
    double sum[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const Transform& t = transforms[ids[i]];
        Vector h = halfExtent(t);
        Vector lo, hi;
        for (int k = 0; k < 3; ++k) {
            float slack = axisSlack(t.offs, h, k);
            lo[k] = t.offs[k] - h[k] - slack;
            hi[k] = t.offs[k] + h[k] + slack;
            sum[k] += double(t.offs[k]);
        }
        growBox(objectBounds, lo, hi);
    }
    intersectBounds(bounds, objectBounds);
    if (n < kMinBoxSplit || depth >= kMaxDepth) {
        finishLeaf(tree, *this, depth);
        return;
    }
    double mean[3];
    float splits[3];
    for (int k = 0; k < 3; ++k) {
        mean[k] = sum[k] * (1.0 / n);
        splits[k] = float(mean[k]);
    }
    const Vector meanPoint(splits[0], splits[1], splits[2]);

    SideLists sides;
    if (!sides.allocate(4, n)) {
        logPrintf("#Out of memory in CdlKDTree::KDNode::DivideMB 1\n");
        tree.markOutOfMemory();
        return;
    }

    // The oblique plane: across the dominant spread, turned away from the
    // dominant motion.
    Vector motion[3], spread[3];
    for (int i = 0; i < n; ++i) {
        const Transform& t = transforms[ids[i]];
        int longest = 0;
        float longestSq = KUtils::dot(t.m[0], t.m[0]);
        for (int r = 1; r < 3; ++r) {
            float sq = KUtils::dot(t.m[r], t.m[r]);
            if (sq > longestSq) {
                longest = r;
                longestSq = sq;
            }
        }
        const Vector& v = t.m[longest];
        Vector g(float(double(t.offs.x) - mean[0]), float(double(t.offs.y) - mean[1]),
                 float(double(t.offs.z) - mean[2]));
        for (int k = 0; k < 3; ++k) {
            if (v[k] > 0)
                motion[k] += v;
            else
                motion[k] = motion[k] - v;
            if (g[k] > 0)
                spread[k] += g;
            else
                spread[k] = spread[k] - g;
        }
    }
    int ai = 0, bi = 0;
    for (int k = 1; k < 3; ++k) {
        if (KUtils::dot(motion[k], motion[k]) > KUtils::dot(motion[ai], motion[ai])) ai = k;
        if (KUtils::dot(spread[k], spread[k]) > KUtils::dot(spread[bi], spread[bi])) bi = k;
    }
    const Vector& A = motion[ai];
    const Vector& B = spread[bi];
    int ei = 0;
    if (std::fabs(A.x) > std::fabs(A.y)) ei = 1;
    if (std::fabs(A[ei]) > std::fabs(A.z)) ei = 2;
    Vector e;
    e[ei] = 1;
    Vector w = normalised(cross(e, A)) * std::sqrt(KUtils::dot(A, A));
    const Vector normal = normalised(w + B);

    float planeHigh = 0, planeLow = 0;
    const float meanSlack = maxAbs(meanPoint);
    for (int i = 0; i < n; ++i) {
        if (tree.isAborted()) {
            delete[] sides.block;
            return;
        }
        const int32_t id = ids[i];
        const Transform& t = transforms[id];
        const Vector h = halfExtent(t);
        for (int k = 0; k < 3; ++k) {
            float slack = axisSlack(t.offs, h, k);
            if (!(t.offs[k] - h[k] - slack > splits[k])) sides.addLower(k, id);
            if (t.offs[k] + h[k] + slack > splits[k]) sides.addUpper(k, id);
        }
        Vector g(float(double(t.offs.x) - mean[0]), float(double(t.offs.y) - mean[1]),
                 float(double(t.offs.z) - mean[2]));
        float s = KUtils::dot(normal, g);
        float reach = std::fabs(KUtils::dot(normal, t.m[0])) + std::fabs(KUtils::dot(normal, t.m[1])) +
                      std::fabs(KUtils::dot(normal, t.m[2]));
        float slack = kSlack * (std::fabs(s) + reach + maxAbs(t.offs) + meanSlack);
        if (!(s - reach - slack > 0)) sides.addLower(kPlaneAxis, id);
        if (s + reach + slack > 0) sides.addUpper(kPlaneAxis, id);
        if (s + reach > planeHigh) planeHigh = s + reach;
        if (s - reach < planeLow) planeLow = s - reach;
    }

    Choice best;
    if (mbKind)
        consider(best, kPlaneAxis, sides.lowerCount[kPlaneAxis], sides.upperCount[kPlaneAxis], n,
                 planeHigh - planeLow);
    sides.considerAxes(best, n, bounds);
    if (best.plane < 0) {
        delete[] sides.block;
        finishLeaf(tree, *this, depth);
        return;
    }

    MBNode* children = tree.takeMBPair(run);
    if (!children) {
        delete[] sides.block;
        logPrintf("#Out of memory in CdlKDTree::KDNode::DivideMB 2\n");
        tree.markOutOfMemory();
        return;
    }
    const int a = best.plane;
    const bool given = sides.giveTo(children, a, bounds);
    delete[] sides.block;
    if (!given) {
        logPrintf("#Out of memory in CdlKDTree::KDNode::DivideMB 3\n");
        tree.markOutOfMemory();
        return;
    }
    if (a == kPlaneAxis) {
        MBNode& self = *static_cast<MBNode*>(this);
        self.planePoint = meanPoint;
        self.planeNormal = normal;
    } else {
        split = splits[a];
        children[0].bounds.pmax[a] = split;
        children[1].bounds.pmin[a] = split;
    }

    if (ownsList) delete[] ids;
    becomeInterior(tree, children, true, a, depth, run);
}

}  // namespace CDLUtils
