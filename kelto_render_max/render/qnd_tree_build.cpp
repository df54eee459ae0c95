// Building the instance tree: the record array from the pending records, the
// binned surface-area build, the Morton-order build, the spatial-median
// build, the records sorted by generator and the OBJ dump of the levels.
#include "kelto_render_max/render/qnd_tree.h"

#include "kelto_render_max/render/qnd_tree_sort.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/cdl_platform.h"
#include "kelto_render_max/utils/obj_mesh.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Bounds of an inverted box: the minimum starts at 1e20 and the maximum at -1e20, so the first box
// added within that range replaces both.
const float kEmpty = 1e20f;
const float kGrow = 1e-4f;

struct Box6 {
    float v[6];

    static Box6 empty() {
        Box6 b;
        for (int a = 0; a < 3; ++a) {
            b.v[a] = kEmpty;
            b.v[3 + a] = -kEmpty;
        }
        return b;
    }
    void add(const float* o) {
        for (int a = 0; a < 3; ++a) {
            v[a] = std::min(v[a], o[a]);
            v[3 + a] = std::max(v[3 + a], o[3 + a]);
        }
    }
    void addPoint(const float* p) {
        for (int a = 0; a < 3; ++a) {
            v[a] = std::min(v[a], p[a]);
            v[3 + a] = std::max(v[3 + a], p[a]);
        }
    }
    // Half the surface area, enough because areas are only compared or weighed against each other.
    // A box of 1 x 2 x 3 gives 1 * (2 + 3) + 2 * 3 = 11, half of 22.
    float halfArea() const {
        const float dx = v[3] - v[0], dy = v[4] - v[1], dz = v[5] - v[2];
        return dx * (dy + dz) + dy * dz;
    }
    void storeGrown(float* out, float g) const {
        for (int a = 0; a < 3; ++a) {
            out[a] = v[a] - g;
            out[3 + a] = v[3 + a] + g;
        }
    }
};

inline float centroid(const QNDTreeRecord& r, int a) { return (r.box[a] + r.box[3 + a]) * 0.5f; }

// B encloses the record boxes, C only their centroids. Splits are placed within C, since partition
// sorts records by centroid. With n = 0 both stay inverted.
void rangeBoxes(const QNDTreeRecord* r, int n, Box6& B, Box6& C) {
    B = Box6::empty();
    C = Box6::empty();
    for (int i = 0; i < n; ++i) {
        B.add(r[i].box);
        const float c[3] = {centroid(r[i], 0), centroid(r[i], 1), centroid(r[i], 2)};
        C.addPoint(c);
    }
}

// Whether a range of n records stays together as a leaf.
bool leafTest(const QNDTreeRecord* r, int n, const Box6& B) {
    if (n == 1) return true;
    // Two records are always worth a node, and more than 8 never stay together by this test; only
    // 3 to 8 records reach the area quotient.
    if (n == 2 || n > 8) return false;
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
        Box6 b;
        std::memcpy(b.v, r[i].box, sizeof(b.v));
        s += b.halfArea();
    }
    // Sum of the record areas over the area of the common box: large when the boxes overlap much,
    // so that splitting would separate little.
    const float q = s / B.halfArea();
    // A common box without area gives 0/0 or a division by zero; such a range is split instead.
    if (!std::isfinite(q)) return false;
    // Any quotient of 8 or more makes a leaf of up to 8 records.
    const int l = int(std::min(q, 16.0f));
    const int base = n <= 4 ? 2 : 4;
    // The odd part rounds l up to an even number. Six records with q = 2.5 give l = 2 and 6 < 4 +
    // 2 fails, so they split; q = 3.2 gives 6 < 4 + 3 + 1, a leaf.
    return n < base + l + (l % 2);
}

// Whether the centroid extent along an axis is fine enough to split.
bool usableAxis(float a, float b) {
    const float d = b - a;
    if (d == 0.0f || !std::isfinite(d)) return false;
    int em, ed;
    std::frexp(std::max(std::fabs(a), std::fabs(b)), &em);
    const float m = std::frexp(std::fabs(d), &ed);
    // Refuses an extent that is a single rounding step of its end points. For a = 1 and b = 1 +
    // 2^-23, em is 1, ed is -22 and m is 0.5, so the axis is unusable; twice that extent gives em
    // - ed = 22 and passes.
    return em - ed < 23 || m != 0.5f;
}

// Records with their centroid below the plane first; the count of those.
int partition(QNDTreeRecord* r, int n, int axis, float plane) {
    int left = 0, right = n - 1;
    while (right >= left) {
        // Works in place from both ends. After a swap the left record is below the plane, so the
        // next pass steps over it; each pass moves one end, which guarantees the loop finishes.
        if (centroid(r[left], axis) >= plane) {
            if (centroid(r[right], axis) < plane) std::swap(r[left], r[right]);
            --right;
        } else {
            ++left;
        }
    }
    return left;
}

struct Bin {
    int count;
    Box6 box;
};

// A range of records still to be built. Its result goes into child word and box number slot of
// parent; the root range has no parent.
struct Range {
    QNDTreeNode* parent;
    int slot;
    int first;
    int count;
    int depth;
};

// Code and record travel together through the sort, so that both arrays can be written back in the
// same order.
struct MortonPair {
    uint64_t code;
    QNDTreeRecord record;
};

uint64_t spreadBits(uint32_t q) {
    uint64_t out = 0;
    // Moves bit b to position 3b, leaving two gaps for the other axes. q = 5 (binary 101) becomes
    // bits 0 and 6, which is 65.
    for (int b = 0; b < 21; ++b) out |= uint64_t((q >> b) & 1u) << (3 * b);
    return out;
}

}  // namespace

bool QNDTreeKelto::build() {
    const size_t n = size_t(recordCount) + pending.count;
    if (n == 0) {
        recordCount = 0;
        return true;
    }
    // A leaf word keeps its first record in 31 bits and recordCount is a signed 32-bit number.
    if (n > 0x7fffffffu) return false;
    // A rebuild keeps the records of the earlier build and adds the pending
    // ones behind them.
    QNDTreeRecord* merged = nullptr;
    // Nothing has been released yet, so a failure here leaves the old records and the pending ones
    // as they were.
    if (!CDLUtils::newArray(merged, n)) return false;
    size_t k = 0;
    for (int i = 0; i < recordCount; ++i) merged[k++] = records[i];
    for (auto* b = pending.first; b; b = b->next)
        for (int i = 0; i < b->used; ++i) merged[k++] = b->items[i];
    pending.freeAll();
    delete[] records;
    records = merged;
    recordCount = int32_t(n);
    // These entries point into the array just deleted; sortGeneratorRecords fills them again for
    // the new one.
    generatorRecords.setSize(0);
    // Nodes of an earlier build go.
    if (nodeBlocks.count > 0 || root != 0) {
        // Counting nodes also catches those of a build that failed before it set root; testing
        // root also catches a tree that was one leaf word without nodes.
        nodeBlocks.freeAll();
        root = 0;
    }

    bool ok = true;
    switch (buildMode) {
        case 0:
        case 1:
            ok = buildBinned(false);
            break;
        case 2:
            ok = buildMorton();
            break;
        case 3:
            ok = buildBinned(true);
            break;
        default:
            break;
    }
    // Must follow the build, which reorders the records that the sorted pointers refer to.
    ok = ok && sortGeneratorRecords();
    if (!ok) return false;
    if (!dumpPath.isEmpty()) writeDump();
    return true;
}

// Binned surface-area build (and, with spatialMedian, the split at the middle
// of the widest centroid extent), range by range with an explicit stack.
bool QNDTreeKelto::buildBinned(bool spatialMedian) {
    maxDepth = 1;
    CDLUtils::CdlArray<Range> stack;
    int reserve = std::max(depthLimit, 0) + 5;
    if (!stack.reserve(reserve, true)) return false;
    Range cur = {nullptr, 0, 0, recordCount, 1};
    Bin bins[3][kBins];
    bool anyNode = false;
    for (;;) {
        QNDTreeRecord* r = records + cur.first;
        const int n = cur.count;
        Box6 B, C;
        rangeBoxes(r, n, B, C);
        int axis = -1;
        float plane = 0.0f;
        // Depths start at 1, so a limit of 0 or less never matches and sets no limit.
        bool leaf = cur.depth == depthLimit;
        if (!leaf && spatialMedian) {
            if (n > 1) {
                const float ex = C.v[3] - C.v[0], ey = C.v[4] - C.v[1], ez = C.v[5] - C.v[2];
                int a = 0;
                if (ey > ex) a = 1;
                if (ez > std::max(ex, ey)) a = 2;
                // When even the widest extent is unusable, axis stays -1 and the whole range
                // becomes a leaf, whatever its count.
                if (usableAxis(C.v[a], C.v[3 + a])) {
                    axis = a;
                    plane = (C.v[a] + C.v[3 + a]) * 0.5f;
                }
            }
        } else if (!leaf && !leafTest(r, n, B)) {
            // The bin count grows with the range: 2 records get 4 bins, 100 get 9, and from about
            // 1200 on it stays at 64.
            const int w = std::min(kBins, int(float(n) * 0.05f + 4.0f));
            float scale[3] = {0, 0, 0};
            bool usable[3];
            for (int a = 0; a < 3; ++a) {
                usable[a] = usableAxis(C.v[a], C.v[3 + a]);
                if (usable[a]) scale[a] = float(w) / (C.v[3 + a] - C.v[a]);
                for (int j = 0; j < w; ++j) bins[a][j] = Bin{0, Box6::empty()};
            }
            for (int i = 0; i < n; ++i)
                for (int a = 0; a < 3; ++a) {
                    if (!usable[a]) continue;
                    // With centroids from 0 to 8 and w = 4 the scale is 0.5: centroid 3 falls in
                    // bin 1, while centroid 8 gives 4 and is clamped to bin 3. The negated test
                    // below also sends a NaN to bin 0.
                    float f = std::floor((centroid(r[i], a) - C.v[a]) * scale[a]);
                    if (!(f >= 0.0f)) f = 0.0f;
                    if (f > float(w - 1)) f = float(w - 1);
                    Bin& bin = bins[a][int(f)];
                    ++bin.count;
                    bin.box.add(r[i].box);
                }
            // Right sides per axis, then the splits in increasing order.
            Bin right[3][kBins];
            for (int a = 0; a < 3; ++a) {
                if (!usable[a]) continue;
                Bin acc{0, Box6::empty()};
                // right[a][j] sums bins j to w - 1. Entry 0 is not filled, as a split before bin 0
                // would leave the left side empty.
                for (int j = w - 1; j >= 1; --j) {
                    acc.count += bins[a][j].count;
                    acc.box.add(bins[a][j].box.v);
                    right[a][j] = acc;
                }
            }
            Bin left[3] = {{0, Box6::empty()}, {0, Box6::empty()}, {0, Box6::empty()}};
            float best = 3.4028235e38f;
            int bestJ = 0;
            for (int j = 1; j < w; ++j) {
                for (int a = 0; a < 3; ++a) {
                    if (!usable[a]) continue;
                    // Accumulated before the empty-side test below, so that a skipped split still
                    // counts towards the later ones.
                    left[a].count += bins[a][j - 1].count;
                    left[a].box.add(bins[a][j - 1].box.v);
                    const int nl = left[a].count, nr = right[a][j].count;
                    // Besides being no split, an empty side has an inverted box whose area means
                    // nothing.
                    if (nl == 0 || nr == 0) continue;
                    // Each side's area is weighted by the square root of its count, not the count:
                    // 4 records of half area 10 and 9 of half area 6 cost 2 * 10 + 3 * 6 = 38.
                    const float cost = std::sqrt(float(nl)) * left[a].box.halfArea() +
                                       std::sqrt(float(nr)) * right[a][j].box.halfArea();
                    // On equal cost the later candidate wins up to split 32, and the earlier one
                    // is kept after that. An infinite or NaN cost is never taken; if no split
                    // qualifies, axis stays -1 and the range becomes a leaf.
                    if (cost < best || (cost == best && j <= 32)) {
                        best = cost;
                        axis = a;
                        bestJ = j;
                    }
                }
            }
            // Lower edge of bin bestJ: with centroids from 0 to 8, w = 4 and bestJ = 1 the plane
            // is 2.
            if (axis >= 0) plane = C.v[axis] + float(bestJ) * (C.v[3 + axis] - C.v[axis]) / float(w);
        }
        // No axis means a leaf. Its word and box go into the parent's slot, then the most recently
        // deferred right range is taken up; an empty stack ends the build.
        if (axis < 0) {
            if (cur.parent) {
                cur.parent->child[cur.slot] = qndLeafWord(uint32_t(cur.first), uint32_t(n));
                B.storeGrown(cur.parent->box[cur.slot], kGrow);
            }
            maxDepth = std::max(maxDepth, cur.depth);
            if (stack.count == 0) break;
            cur = stack.data[--stack.count];
            continue;
        }
        // Counts the left side anew, because rounding can put a centroid on the other side of the
        // plane than its bin. Records move only within the range, so both children stay
        // contiguous.
        int nl = partition(r, n, axis, plane);
        // A plane that rounding put beside every centroid: halves by order.
        if (nl == 0 || nl == n) nl = n / 2;
        QNDTreeNode* node = nodeBlocks.take();
        if (!node) return false;
        anyNode = true;
        if (cur.parent) {
            cur.parent->child[cur.slot] = reinterpret_cast<uint64_t>(node);
            // B is computed afresh from the records for each range, so the margin does not add up
            // from level to level.
            B.storeGrown(cur.parent->box[cur.slot], kGrow);
        }
        // The right side waits on the stack while the loop goes down the left, so at most one
        // range per level is waiting.
        const Range rightRange = {node, 1, cur.first + nl, n - nl, cur.depth + 1};
        if (!stack.setSize(stack.count + 1, &rightRange)) return false;
        cur = Range{node, 0, cur.first, nl, cur.depth + 1};
    }
    // The root range is split before all others, so its node is the first item of the first block.
    // Without any node the whole tree is one leaf. Set last, so that a failed build leaves root at
    // 0.
    root = anyNode ? reinterpret_cast<uint64_t>(nodeBlocks.first->items)
                   : qndLeafWord(0, uint32_t(recordCount));
    return true;
}

namespace {

// The Morton build of one range: its box and child word.
struct MortonBuilder {
    QNDTreeKelto& tree;
    // Cleared when no node can be had; the returned words are then meaningless and the recursion
    // unwinds.
    bool ok;

    uint64_t buildRange(int first, int end, int depth, Box6& box) {
        QNDTreeRecord* r = tree.records + first;
        const int n = end - first;
        Box6 C;
        rangeBoxes(r, n, box, C);
        bool leaf = depth == tree.depthLimit;
        if (!leaf && n <= 8) leaf = leafTest(r, n, box);
        const uint64_t* codes = tree.mortonCodes;
        // The codes are sorted, so equal ends mean that all are equal. Such a range cannot be
        // divided and becomes a leaf of any size.
        if (!leaf && codes[first] != codes[end - 1]) {
            const uint64_t diff = codes[first] ^ codes[end - 1];
            // The highest bit in which the ends differ. All codes of the range agree above it, so
            // those without the bit come first. The difference is not zero here, as
            // __builtin_clzll requires.
            const uint64_t bit = uint64_t(1) << (63 - __builtin_clzll(diff));
            int lo = first, hi = end - 1;  // codes[hi] has the bit
            // Finds the first code with the bit. For codes 2, 3, 6, 7 the bit is 4: mid = 1 moves
            // lo to 2, mid = 2 moves hi to 2, and the split is 2. Both sides keep at least one
            // record.
            while (lo < hi) {
                const int mid = lo + (hi - lo) / 2;
                if (codes[mid] & bit)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            const int split = lo;
            QNDTreeNode* node = tree.nodeBlocks.take();
            if (!node) {
                ok = false;
                return 0;
            }
            Box6 lb, rb;
            // The node pointer stays valid during the recursion because blocks never move. Each
            // level uses up at least one of the 63 code bits, which bounds the depth even without
            // a limit.
            node->child[0] = buildRange(first, split, depth + 1, lb);
            if (!ok) return 0;
            node->child[1] = buildRange(split, end, depth + 1, rb);
            if (!ok) return 0;
            std::memcpy(node->box[0], lb.v, sizeof(lb.v));
            std::memcpy(node->box[1], rb.v, sizeof(rb.v));
            box = lb;
            box.add(rb.v);
            return reinterpret_cast<uint64_t>(node);
        }
        tree.maxDepth = std::max(tree.maxDepth, depth);
        return qndLeafWord(uint32_t(first), uint32_t(n));
    }
};

}  // namespace

bool QNDTreeKelto::buildMorton() {
    maxDepth = 1;
    const int n = recordCount;
    Box6 B, C;
    rangeBoxes(records, n, B, C);
    MortonPair* pairs = nullptr;
    if (!CDLUtils::newArray(pairs, size_t(n))) return false;
    for (int i = 0; i < n; ++i) {
        uint64_t code = 0;
        for (int a = 0; a < 3; ++a) {
            const float extent = C.v[3 + a] - C.v[a];
            uint32_t q = 0;
            // Without extent along an axis its bits stay 0, which avoids a division by zero.
            if (extent != 0.0f) {
                const float u = (centroid(records[i], a) - C.v[a]) / extent;
                const float scaled = u * 2097152.0f;
                // 2097152 is 2^21. The largest centroid has u = 1 and would need a 22nd bit, so it
                // is clamped to 2097151.
                if (scaled >= 2097151.0f)
                    q = 2097151u;
                else if (scaled > 0.0f)
                    q = uint32_t(scaled);
            }
            // Interleaves the axes with x lowest and z highest, so at equal precision a z bit
            // decides the split before y and x.
            code |= spreadBits(q) << a;
        }
        pairs[i].code = code;
        pairs[i].record = records[i];
    }
    qnd_sort::sort(pairs, n, [](const MortonPair& a, const MortonPair& b) { return a.code < b.code; });
    delete[] mortonCodes;
    mortonCodes = nullptr;
    if (!CDLUtils::newArray(mortonCodes, size_t(n))) {
        delete[] pairs;
        return false;
    }
    for (int i = 0; i < n; ++i) {
        records[i] = pairs[i].record;
        mortonCodes[i] = pairs[i].code;
    }
    delete[] pairs;
    MortonBuilder builder{*this, true};
    Box6 box;
    const uint64_t word = builder.buildRange(0, n, 1, box);
    // The codes serve only buildRange and are freed whether it succeeded or not.
    delete[] mortonCodes;
    mortonCodes = nullptr;
    if (!builder.ok) return false;
    root = word;
    return true;
}

// Collects pointers to the records that have a generator, ordered by its address, so that records
// sharing a generator lie next to each other.
bool QNDTreeKelto::sortGeneratorRecords() {
    generatorRecords.setSize(0);
    int withGenerator = 0;
    for (int i = 0; i < recordCount; ++i) withGenerator += records[i].generator != nullptr;
    if (!generatorRecords.setSize(withGenerator, nullptr, true)) return false;
    int k = 0;
    for (int i = 0; i < recordCount; ++i)
        if (records[i].generator) generatorRecords.data[k++] = records + i;
    qnd_sort::sort(generatorRecords.data, withGenerator, [](const QNDTreeRecord* a, const QNDTreeRecord* b) {
        return reinterpret_cast<uintptr_t>(a->generator) < reinterpret_cast<uintptr_t>(b->generator);
    });
    return true;
}

// Writes one OBJ file per level. It returns nothing, so a failed dump does not fail the build.
void QNDTreeKelto::writeDump() {
    const int meshCount = std::max(maxDepth, 1) + 5;
    KUtils::ObjMesh** meshes = nullptr;
    if (!CDLUtils::newArray(meshes, size_t(meshCount))) return;
    bool ok = true;
    for (int i = 0; i < meshCount; ++i) {
        // The loop goes on after a failure so that every slot is set, to a mesh or null, before
        // the cleanup deletes them all.
        meshes[i] = new (std::nothrow) KUtils::ObjMesh(false, false);
        ok = ok && meshes[i];
    }
    int highest = 0;
    if (ok) {
        KUtils::Box b;
        for (int a = 0; a < 3; ++a) {
            b.pmin[a] = bounds[a];
            b.pmax[a] = bounds[3 + a];
        }
        meshes[0]->addBox(b);
        struct Item {
            const QNDTreeNode* node;
            int level;
        };
        CDLUtils::CdlArray<Item> walk;
        // A root that is a leaf word has no node to walk; only the overall bounds are then
        // written.
        if (root > 1 && !(root & 1)) {
            const Item top = {reinterpret_cast<const QNDTreeNode*>(root), 1};
            ok = walk.setSize(1, &top);
        }
        while (ok && walk.count > 0) {
            const Item it = walk.data[--walk.count];
            // A node holds the boxes of its children, so they go to the mesh one level further
            // down. This matches the depth the builders count, with the root at 1.
            const int level = it.level + 1;
            if (level >= meshCount) continue;
            for (int c = 0; c < 2; ++c) {
                const uint64_t word = it.node->child[c];
                if (word <= 1) continue;
                KUtils::Box b;
                for (int a = 0; a < 3; ++a) {
                    b.pmin[a] = it.node->box[c][a];
                    b.pmax[a] = it.node->box[c][3 + a];
                }
                meshes[level]->addBox(b);
                highest = std::max(highest, level);
                if (!(word & 1)) {
                    const Item child = {reinterpret_cast<const QNDTreeNode*>(word), level};
                    ok = walk.setSize(walk.count + 1, &child);
                }
            }
        }
    }
    if (!ok) {
        CDLUtils::logPrintf("[ERROR] QNDTree: out of memory writing the tree dump\n");
    } else {
        for (int level = 0; level <= highest; ++level) {
            CDLUtils::CdlString name = CDLUtils::CdlString::fromFormat("%s_%d.obj", dumpPath.c_str(), level);
            FILE* file = CDLUtils::fopenUtf8(name.c_str(), "w");
            // A level whose file cannot be opened is skipped and the others are still written.
            if (!file) continue;
            meshes[level]->writeObj(file);
            std::fclose(file);
        }
    }
    for (int i = 0; i < meshCount; ++i) delete meshes[i];
    delete[] meshes;
}
