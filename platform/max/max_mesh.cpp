// Bit arrays and triangle meshes of the host SDK stand-in.
#include "max_internal.h"

#include <algorithm>

// BitArray

BitArray::BitArray() : words_(nullptr), size_(0) {}

BitArray::BitArray(int n) : words_(nullptr), size_(0) { SetSize(n); }

// words_ and size_ are set first because the assignment goes through SetSize, which frees the old
// words_.
BitArray::BitArray(const BitArray& o) : words_(nullptr), size_(0) { *this = o; }

BitArray& BitArray::operator=(const BitArray& o) {
    if (this == &o) return *this;
    // SetSize replaces the storage, so the old bits are lost even if the copy fails. An empty
    // source has no words, hence the size test.
    if (SetSize(o.size_) && size_) std::memcpy(words_, o.words_, size_t((size_ + 31) / 32) * 4);
    return *this;
}

BitArray::~BitArray() { std::free(words_); }

// Builds the new block before freeing the old one, so kept bits can be carried over. Sizes round
// up to whole 32-bit words: 33 bits take 2 words. A negative size counts as 0.
bool BitArray::SetSize(int n, int keep) {
    if (n < 0) n = 0;
    size_t words = size_t((n + 31) / 32);
    uint32_t* fresh = words ? static_cast<uint32_t*>(std::calloc(words, 4)) : nullptr;
    if (words && !fresh) {
        std::free(words_);
        words_ = nullptr;
        size_ = 0;
        return false;
    }
    // Copying bit by bit up to the smaller size leaves the unused bits of the last word clear when
    // the array shrinks.
    if (keep && words_)
        for (int i = 0; i < std::min(n, size_); ++i)
            if ((*this)[i]) fresh[i / 32] |= 1u << (i % 32);
    std::free(words_);
    words_ = fresh;
    size_ = n;
    return true;
}

void BitArray::Set(int i) {
    if (i >= 0 && i < size_) words_[i / 32] |= 1u << (i % 32);
}

void BitArray::Clear(int i) {
    if (i >= 0 && i < size_) words_[i / 32] &= ~(1u << (i % 32));
}

void BitArray::SetAll() {
    for (int i = 0; i < size_; ++i) Set(i);
}

void BitArray::ClearAll() {
    if (size_) std::memset(words_, 0, size_t((size_ + 31) / 32) * 4);
}

int BitArray::operator[](int i) const {
    return i >= 0 && i < size_ && (words_[i / 32] >> (i % 32)) & 1u ? 1 : 0;
}

int BitArray::NumberSet() const {
    int n = 0;
    for (int i = 0; i < size_; ++i) n += (*this)[i];
    return n;
}

// Mesh

Mesh::Mesh() : numVerts(0), numFaces(0), verts(nullptr), faces(nullptr), rVerts_(nullptr) {}

// Delegates to the default constructor first, since DeepCopy frees whatever the pointers hold.
Mesh::Mesh(const Mesh& o) : Mesh() { DeepCopy(&o, MESH_COPY_CHANNELS); }

Mesh& Mesh::operator=(const Mesh& o) {
    if (this != &o) DeepCopy(&o, MESH_COPY_CHANNELS);
    return *this;
}

Mesh::~Mesh() { FreeAll(); }

// Loops over numVerts to free each ern, so it must run before numVerts changes; the functions that
// resize or free the mesh call it first.
void Mesh::freeRenderNormals() {
    if (!rVerts_) return;
    for (int i = 0; i < numVerts; ++i) std::free(rVerts_[i].ern);
    std::free(rVerts_);
    rVerts_ = nullptr;
}

void Mesh::FreeAll() {
    freeRenderNormals();
    std::free(verts);
    std::free(faces);
    verts = nullptr;
    faces = nullptr;
    numVerts = numFaces = 0;
}

// New vertices are zero bytes from calloc; with keep, the old ones up to the smaller count are
// copied over them. A failure empties the faces too, not just the vertices.
bool Mesh::setNumVerts(int n, BOOL keep) {
    freeRenderNormals();
    if (n < 0) n = 0;
    Point3* fresh = n ? static_cast<Point3*>(std::calloc(size_t(n), sizeof(Point3))) : nullptr;
    if (n && !fresh) {
        FreeAll();
        return false;
    }
    if (keep && verts) std::memcpy(fresh, verts, size_t(std::min(n, numVerts)) * sizeof(Point3));
    std::free(verts);
    verts = fresh;
    numVerts = n;
    return true;
}

bool Mesh::setNumFaces(int n, BOOL keep) {
    freeRenderNormals();
    if (n < 0) n = 0;
    Face* fresh = n ? static_cast<Face*>(std::calloc(size_t(n), sizeof(Face))) : nullptr;
    if (n && !fresh) {
        FreeAll();
        return false;
    }
    if (keep && faces) std::memcpy(fresh, faces, size_t(std::min(n, numFaces)) * sizeof(Face));
    std::free(faces);
    faces = fresh;
    numFaces = n;
    return true;
}

// Copies vertices and faces whatever the channel mask says. Render normals are not copied, so the
// target needs its own buildRenderNormals. A null source empties the mesh.
bool Mesh::DeepCopy(const Mesh* from, ChannelMask) {
    if (from == this) return true;
    if (!from) {
        FreeAll();
        return true;
    }
    if (!setNumVerts(from->numVerts) || !setNumFaces(from->numFaces)) return false;
    if (numVerts) std::memcpy(verts, from->verts, size_t(numVerts) * sizeof(Point3));
    if (numFaces) std::memcpy(faces, from->faces, size_t(numFaces) * sizeof(Face));
    return true;
}

Point3 Mesh::FaceNormal(int face) const {
    if (face < 0 || face >= numFaces) return Point3();
    const Face& f = faces[face];
    // The modulo wraps an index that is too large back into the array: with 4 vertices, index 5
    // reads vertex 1.
    const Point3& a = verts[f.v[0] % DWORD(numVerts)];
    const Point3& b = verts[f.v[1] % DWORD(numVerts)];
    const Point3& c = verts[f.v[2] % DWORD(numVerts)];
    // The length is twice the triangle's area. For (0,0,0), (1,0,0), (0,1,0) it is (1,0,0) x
    // (-1,1,0) = (0,0,1).
    return (b - a) ^ (c - b);
}

// Collects normals per vertex in temporary lists, then stores them unit length in rVerts_. Later
// changes to vertices or faces made directly do not update them.
bool Mesh::buildRenderNormals() {
    freeRenderNormals();
    if (!numVerts) return true;
    // Zeroed memory gives each vertex normalCount 0 and a null ern, so freeRenderNormals can clean
    // up after a failure at any point. Vertices used by no face keep normalCount 0.
    rVerts_ = static_cast<RVertex*>(std::calloc(size_t(numVerts), sizeof(RVertex)));
    if (!rVerts_) return false;
    // Per vertex: one entry per set of smoothing groups that share bits
    // (merged as faces join), faces without groups on their own.
    maxstub::Vec<maxstub::Vec<RNormal>> lists;
    try {
        lists.resize(size_t(numVerts));
        for (int fi = 0; fi < numFaces; ++fi) {
            const Face& f = faces[fi];
            // Unit length makes each face weigh the same in the sum, whatever its area.
            Point3 n = FaceNormal(fi).Normalize();
            for (int k = 0; k < 3; ++k) {
                if (f.v[k] >= DWORD(numVerts)) continue;
                auto& list = lists[f.v[k]];
                RNormal* hit = nullptr;
                // Entries with groups never share a bit with each other. If entries 1 and 2 exist
                // and a face with groups 3 arrives, entry 1 takes the face's normal and groups 3,
                // then absorbs entry 2, leaving one normal summed from all three faces.
                if (f.smGroup)
                    for (RNormal& e : list)
                        if (e.smGroup & f.smGroup) {
                            if (!hit) {
                                hit = &e;
                                e.normal += n;
                                e.smGroup |= f.smGroup;
                            } else {
                                hit->normal += e.normal;
                                hit->smGroup |= e.smGroup;
                                // Blanked rather than erased, because erasing here would
                                // invalidate hit and the running loop; the sweep below removes it.
                                e.smGroup = 0;
                                e.normal = Point3();
                            }
                        }
                if (!hit) list.push_back(RNormal{n, f.smGroup});
            }
        }
    } catch (const std::bad_alloc&) {
        freeRenderNormals();
        return false;
    }
    for (int v = 0; v < numVerts; ++v) {
        auto& list = lists[size_t(v)];
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const RNormal& e) { return e.smGroup == 0 && e.normal == Point3(); }),
                   list.end());
        RVertex& rv = rVerts_[v];
        // A single normal goes into rn and ern stays null, so readers must check normalCount
        // before choosing between them.
        if (list.size() == 1) {
            rv.normalCount = 1;
            rv.rn = list[0].normal.Normalize();
        } else if (list.size() > 1) {
            rv.ern = static_cast<RNormal*>(std::malloc(list.size() * sizeof(RNormal)));
            if (!rv.ern) {
                freeRenderNormals();
                return false;
            }
            rv.normalCount = int(list.size());
            for (size_t i = 0; i < list.size(); ++i)
                rv.ern[i] = RNormal{list[i].normal.Normalize(), list[i].smGroup};
        }
    }
    return true;
}

RVertex* Mesh::getRVertPtr(int vertex) {
    return rVerts_ && vertex >= 0 && vertex < numVerts ? &rVerts_[vertex] : nullptr;
}

Box3 Mesh::getBoundingBox() const {
    Box3 box;
    for (int i = 0; i < numVerts; ++i) box += verts[i];
    return box;
}

// Sorts all edges by their vertex pair and marks those that occur once. For faces (0,1,2) and
// (2,1,3), edges 1 and 3 are both the pair (1,2), so bits 0, 2, 4 and 5 are set.
bool Mesh::FindOpenEdges(BitArray& edges) const {
    const int n = numFaces > 0 ? numFaces : 0;
    // The bound keeps 3 * n within int: 3 * 2^29 = 1610612736.
    if (n > (1 << 29) || !edges.SetSize(3 * n)) {
        edges.SetSize(0);
        return false;
    }
    // Undirected edges as (low, high, index), sorted so that shared ones meet.
    struct Edge {
        DWORD lo, hi;
        int index;
    };
    // The extra byte keeps the request above zero for a mesh without faces, where malloc could
    // return null and look like a failure.
    Edge* list = static_cast<Edge*>(std::malloc(sizeof(Edge) * size_t(3 * n) + 1));
    if (!list) {
        edges.SetSize(0);
        return false;
    }
    for (int f = 0; f < n; ++f)
        for (int k = 0; k < 3; ++k) {
            // Ordering the two vertices makes an edge equal to its twin running the other way in a
            // neighbouring face.
            const DWORD a = faces[f].v[k], b = faces[f].v[(k + 1) % 3];
            list[3 * f + k] = Edge{std::min(a, b), std::max(a, b), 3 * f + k};
        }
    std::sort(list, list + 3 * n, [](const Edge& x, const Edge& y) { return x.lo != y.lo ? x.lo < y.lo : x.hi < y.hi; });
    // Each pass covers one run of equal edges, i to j - 1; a run of two or more is shared and
    // leaves its bits clear.
    for (int i = 0; i < 3 * n;) {
        int j = i + 1;
        while (j < 3 * n && list[j].lo == list[i].lo && list[j].hi == list[i].hi) ++j;
        if (j - i == 1) edges.Set(list[i].index);
        i = j;
    }
    std::free(list);
    return true;
}
