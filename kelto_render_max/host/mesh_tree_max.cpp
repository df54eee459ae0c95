/*
 * Keeps a private triangle copy of a scene node and answers ray, distance and normal queries on it
 * through a kd-tree. A tree is found or made by walking the node's dependents, and change messages
 * merely flag it as stale. The next Update then copies the mesh again, precomputes one record per
 * face and builds the kd-tree, which reads the faces back through the index-based overrides. Face
 * index i means the same triangle in faces_ and in the copied mesh, and the queries depend on
 * that.
 */
#include "kelto_render_max/host/mesh_tree_max.h"

#include "kelto_render_max/utils/cdl_log.h"

#include <algorithm>
#include <cmath>
#include <new>

using KUtils::Vector;

namespace {

inline Vector cross(const Vector& a, const Vector& b) {
    return Vector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
inline Vector toVector(const Point3& p) { return Vector(p.x, p.y, p.z); }

// Shared by all trees: one registration serves the whole library.
std::atomic<bool> g_notificationRegistered{false};

// A scene object changed: its trees rebuild on their next Update.
void objectChanged(void*, NotifyInfo* info) {
    auto* object = info ? static_cast<ReferenceTarget*>(info->callParam) : nullptr;
    if (!object) return;
    // The changed object may hang under several nodes or modes, so the walk goes on after the
    // first tree it finds.
    DependentIterator it(object);
    while (ReferenceMaker* maker = it.Next())
        if (maker->ClassID() == MeshTreeMax::classID()) static_cast<MeshTreeMax*>(maker)->markOutOfDate();
}

// The squared distance from p to the segment ab.
float segmentDistanceSq(const Vector& p, const Vector& a, const Vector& b) {
    const Vector ab = b - a;
    const float len2 = KUtils::dot(ab, ab);
    // A segment of zero length gives s = 0, so the distance is taken to a. Example: a = (0,0,0), b
    // = (2,0,0), p = (3,1,0) gives s = 6 / 4 = 1.5, clamped to 1, and a squared distance of 2.
    float s = len2 > 0 ? KUtils::dot(p - a, ab) / len2 : 0.0f;
    s = std::min(1.0f, std::max(0.0f, s));
    const Vector d = p - (a + ab * s);
    return KUtils::dot(d, d);
}

}  // namespace

MeshTreeMax::MeshTreeMax(int mode)
    : state_(0), validity_(NEVER), faceCount_(0), faces_(nullptr), node_(nullptr), mode_(mode) {}

MeshTreeMax::~MeshTreeMax() {
    // Dependents are told and the node reference is dropped while the object is still whole; the
    // face array goes last.
    NotifyTargetDeleted();
    DeleteAllRefs();
    delete[] faces_;
}

MeshTreeMax* MeshTreeMax::get(INode* node, bool create, int mode) {
    if (!node) return nullptr;
    {
        DependentIterator it(node);
        while (ReferenceMaker* maker = it.Next())
            if (maker->ClassID() == classID()) {
                auto* tree = static_cast<MeshTreeMax*>(maker);
                // A tree of the other mode on the same node is passed over, and the walk
                // continues.
                if (tree->mode_ == mode) return tree;
            }
    }
    if (!create) return nullptr;
    MeshTreeMax* tree = new MeshTreeMax(mode);
    if (!tree) return nullptr;
    // The exchange lets one creator register. If registration fails the flag is put back, so the
    // next new tree tries again.
    if (!g_notificationRegistered.exchange(true) &&
        !RegisterNotification(objectChanged, nullptr, NOTIFY_SCENE_OBJECT_CHANGED))
        g_notificationRegistered.store(false);
    // This makes the tree a dependent of the node, which is how later calls to get find it. A tree
    // that could not be attached is deleted, since nothing else would hold it.
    if (!tree->ReplaceReference(0, node)) {
        delete tree;
        return nullptr;
    }
    return tree;
}

void MeshTreeMax::SetReference(int i, RefTargetHandle target) {
    if (i == 0) node_ = static_cast<INode*>(target);
}

RefResult MeshTreeMax::NotifyRefChanged(const Interval&, RefTargetHandle target, PartID&, RefMessage message, BOOL) {
    switch (message) {
        case REFMSG_TARGET_DELETED:
            return REF_AUTO_DELETE;
        case REFMSG_CHANGE:
            if (target == node_) markOutOfDate();
            return REF_SUCCEED;
        case REFMSG_REF_DELETED:
            if (NumDependents() <= 1) markOutOfDate();
            return REF_SUCCEED;
        default:
            return REF_SUCCEED;
    }
}

bool MeshTreeMax::Update(TimeValue t) {
    // The gate must be taken before the lock: while this thread waits for current readers to
    // finish, the held gate keeps new ones out.
    std::lock_guard<std::mutex> turn(gate_);
    std::unique_lock<std::shared_mutex> lock(lock_);
    // An empty or failed tree has no faces, so it is built again on each Update even when its flag
    // is clear.
    if (!isOutOfDate() && faceCount_ > 0 && validity_.InInterval(t)) return false;
    return rebuild(t);
}

bool MeshTreeMax::rebuild(TimeValue t) {
    clear();
    delete[] faces_;
    faces_ = nullptr;
    faceCount_ = 0;

    bool copied = true;
    validity_ = NEVER;
    ObjectState os = node_ ? node_->EvalWorldState(t) : ObjectState();
    if (os.obj) validity_ = os.Validity(t);
    Object* converted = os.obj ? os.obj->ConvertToType(t, triObjectClassID) : nullptr;
    if (converted) {
        copied = mesh_.DeepCopy(&static_cast<TriObject*>(converted)->GetMesh(), MESH_COPY_CHANNELS);
        // The conversion may return the object itself or a temporary one. Only the temporary
        // belongs to this function, and its mesh has been copied by now.
        if (converted != os.obj) converted->DeleteThis();
    } else {
        mesh_.FreeAll();
    }
    state_.fetch_and(~kOutOfDate, std::memory_order_acq_rel);

    const int count = copied ? mesh_.getNumFaces() : 0;
    bool ok = copied;
    if (ok && count > 0) {
        faces_ = new (std::nothrow) FaceData[size_t(count)];
        ok = faces_ != nullptr;
    }
    if (ok) {
        const int nv = mesh_.getNumVerts();
        for (int i = 0; i < count; ++i) {
            const Face& face = mesh_.faces[i];
            FaceData& f = faces_[i];
            // A face with a vertex index out of range is stored as three zero vectors instead of
            // being dropped, so later faces keep their index. Its edge terms are all zero, so no
            // ray hits it.
            const bool valid = face.v[0] < DWORD(nv) && face.v[1] < DWORD(nv) && face.v[2] < DWORD(nv);
            for (int k = 0; k < 3; ++k) f.v[k] = valid ? toVector(mesh_.verts[face.v[k]]) : Vector();
            f.normal = cross(f.v[1] - f.v[0], f.v[2] - f.v[0]);
            const float n2 = KUtils::dot(f.normal, f.normal);
            f.invNormalSq = n2 > 0 ? 1.0f / n2 : 0.0f;
            // The flags compare vertex indices, so two faces sharing an edge agree on its
            // direction. Example: indices 5, 2, 9 set bit 1 (2 < 5) and bit 4 (5 < 9), which gives
            // 5.
            f.edgeFlags = (face.v[1] < face.v[0] ? 1u : 0u) | (face.v[2] < face.v[1] ? 2u : 0u) |
                          (face.v[0] < face.v[2] ? 4u : 0u);
        }
        // The count is set before the build because getBox and the other face queries refuse any
        // index at or above it.
        faceCount_ = count;
        ok = build(count, false, false, false);
    }
    if (!ok) {
        CDLUtils::logPrintf("MeshTreeMax::Update out of memory\n");
        clear();
        delete[] faces_;
        faces_ = nullptr;
        faceCount_ = 0;
        buildFailed_ = true;
        return false;
    }
    buildFailed_ = false;
    if (count > 0) mesh_.buildRenderNormals();
    return true;
}

void MeshTreeMax::getBox(int index, KUtils::Box& out) {
    if (index < 0 || index >= faceCount_) {
        out.pmin = out.pmax = Vector();
        return;
    }
    const FaceData& f = faces_[index];
    for (int a = 0; a < 3; ++a) {
        out.pmin[a] = std::min(f.v[0][a], std::min(f.v[1][a], f.v[2][a]));
        out.pmax[a] = std::max(f.v[0][a], std::max(f.v[1][a], f.v[2][a]));
    }
}

void MeshTreeMax::weights(const FaceData& f, const Vector& p, float w[3]) const {
    // Sub-triangle areas against the face normal.
    w[0] = KUtils::dot(cross(f.v[1] - p, f.v[2] - p), f.normal) * f.invNormalSq;
    // Each weight belongs to the vertex left out of its sub-triangle. A degenerate face gets three
    // zero weights through invNormalSq.
    w[1] = KUtils::dot(cross(f.v[2] - p, f.v[0] - p), f.normal) * f.invNormalSq;
    w[2] = KUtils::dot(cross(f.v[0] - p, f.v[1] - p), f.normal) * f.invNormalSq;
}

float MeshTreeMax::distanceSq(int index, const Vector& point) {
    if (index < 0 || index >= faceCount_) return 1e30f;
    const FaceData& f = faces_[index];
    if (f.invNormalSq > 0) {
        const Vector projected =
            point - f.normal * (KUtils::dot(point - f.v[0], f.normal) * f.invNormalSq);
        float w[3];
        weights(f, projected, w);
        // The projected point lies inside when no weight is negative and they sum to about 1.
        // Example: for (0,0,0), (1,0,0), (0,1,0) and the point (0.25, 0.25, 2) the weights are
        // 0.5, 0.25, 0.25 and the result is 4. Outside points and degenerate faces fall through to
        // the nearest edge.
        if (w[0] >= 0 && w[1] >= 0 && w[2] >= 0 && std::fabs(w[0] + w[1] + w[2] - 1.0f) <= 0.001f) {
            const Vector d = point - projected;
            return KUtils::dot(d, d);
        }
    }
    return std::min(segmentDistanceSq(point, f.v[0], f.v[1]),
                    std::min(segmentDistanceSq(point, f.v[1], f.v[2]), segmentDistanceSq(point, f.v[2], f.v[0])));
}

int MeshTreeMax::intersect(int index, KDRay& ray, float) {
    if (index < 0 || index >= faceCount_) return 0;
    const FaceData& f = faces_[index];
    const Vector& o = ray.origin;
    const Vector& d = ray.direction;
    // Edge a -> b seen from the ray; an edge flagged is computed from b to a
    // and negated, so the two faces of a shared edge compute it alike.
    auto edge = [&](const Vector& a, const Vector& b, bool reversed) {
        return reversed ? -KUtils::dot(cross(b - o, a - b), d) : KUtils::dot(cross(a - o, b - a), d);
    };
    const float g = edge(f.v[0], f.v[1], (f.edgeFlags & 1) != 0);
    const float h = edge(f.v[1], f.v[2], (f.edgeFlags & 2) != 0);
    const float l = edge(f.v[2], f.v[0], (f.edgeFlags & 4) != 0);
    // The ray passes through the face when the three edge terms share a sign, whichever side it
    // comes from. A zero sum means an edge-on or degenerate face and is refused before the
    // division.
    if (g * h < 0) return 0;
    const float S = g + h + l;
    if (l * (g + h) < 0 || S == 0) return 0;
    const float inv = 1.0f / S;
    // Each vertex is weighted by the term of the edge opposite to it, so g, from edge v0 to v1,
    // goes with v2.
    const Vector P = f.v[0] * (h * inv) + f.v[1] * (l * inv) + f.v[2] * (g * inv);
    const float t = KUtils::dot(P - o, d) / KUtils::dot(d, d);
    // Written as a negated test so that a NaN distance is also a miss. A hit shortens the ray, so
    // a later face must be at least as near to count.
    if (!(t >= ray.tmin && t <= ray.tmax)) return 0;
    ray.tmax = t;
    // S < 0: the ray meets the side the face normal points to.
    return S < 0 ? 1 : 2;
}

void MeshTreeMax::getNormal(Vector& out, int index, const Vector& hit) {
    out = Vector(1, 0, 0);
    if (index < 0 || index >= faceCount_ || !mesh_.hasRenderNormals()) return;
    const FaceData& f = faces_[index];
    const Face& face = mesh_.faces[index];
    float w[3];
    weights(f, hit, w);
    Vector sum;
    for (int k = 0; k < 3; ++k) {
        RVertex* rv = mesh_.getRVertPtr(int(face.v[k]));
        if (!rv) continue;
        Point3 n;
        if (rv->normalCount == 1) {
            n = rv->rn;
        } else {
            // A vertex with several normals adds up those whose smoothing group the face shares,
            // which keeps hard edges hard. The blended result is not normalised.
            for (int j = 0; j < rv->normalCount; ++j)
                if (rv->ern[j].smGroup & face.smGroup) n += rv->ern[j].normal;
        }
        sum += toVector(n) * w[k];
    }
    out = sum;
}

bool MeshTreeMax::getTriangle(int index, Vector& a, Vector& b, Vector& c) {
    if (index < 0 || index >= faceCount_) return false;
    a = faces_[index].v[0];
    b = faces_[index].v[1];
    c = faces_[index].v[2];
    return true;
}
